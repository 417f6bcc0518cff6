// Bytes across the transport between two gateways, through the real binary on
// loopback.

#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "support.h"

namespace e2e {
namespace {

// A pair with a TCP server behind it, and one client connection through it.
class Through : public ::testing::Test {
 protected:
  void Open(const PairOptions &options = {}) {
    pair = std::make_unique<GatewayPair>(server_port, options);
    ASSERT_TRUE(pair->ready()) << pair->Outputs();
  }
  // Stops both gateways; each must end with 0.
  void StopBoth() {
    EXPECT_EQ(pair->near->Stop(), 0) << pair->Outputs();
    EXPECT_EQ(pair->far->Stop(), 0) << pair->Outputs();
  }
  void TearDown() override { Close(listener); }

  const uint16_t server_port = FreePort();
  int listener = Listen(server_port);
  std::unique_ptr<GatewayPair> pair;
};

// A reset at either end reaches the other end as a reset, after the bytes
// that did arrive, so that it cannot take a cut stream for a whole one. A
// reset server is a session error on both gateways; a reset client is none.
TEST_F(Through, ResetsCrossTheTransportAsResets) {
  Open();
  struct Row {
    const char *name;
    bool client_resets;
    int session_errors;
  };
  for (const Row &row :
       {Row{"reset by the server", false, 1}, Row{"reset by the client", true, 0}}) {
    SCOPED_TRACE(row.name);
    const std::string uid = std::to_string(row.client_resets ? 3 : 2);
    int client = Connect(pair->near_port);
    int server = Accept(listener);
    ASSERT_GE(server, 0) << pair->Outputs();
    const int resetting = row.client_resets ? client : server;
    const int far = row.client_resets ? server : client;
    const auto bytes = RandomBytes(256 << 10, 24);
    ASSERT_TRUE(SendAll(resetting, bytes.data(), bytes.size()));
    ASSERT_EQ(ReadAll(far, bytes.size()), bytes);
    Reset(resetting);
    std::vector<uint8_t> more;
    EXPECT_EQ(ReadToEnd(far, more), End::reset) << pair->Outputs();
    EXPECT_TRUE(more.empty());
    Close(far);
    ASSERT_TRUE(pair->near->process->WaitForOutput("s2s|debug|" + uid + ":Closed\n"));
    ASSERT_TRUE(pair->far->process->WaitForOutput("s2s|debug|" + uid + ":Closed\n"));
    for (const auto *gw : {pair->near.get(), pair->far.get()})
      EXPECT_EQ(Count(gw->Out(), "|" + uid + ":Session error"), row.session_errors) << gw->Out();
  }
  StopBoth();
}

}  // namespace
}  // namespace e2e
