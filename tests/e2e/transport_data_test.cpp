// Bytes across the transport between two gateways, through the real binary on
// loopback: bulk both ways, half-close each way, resets passed on, TLS on the
// TCP sides, and one connection through each kind of session.

#include <csignal>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "support.h"
#include "tls_peer.h"

namespace e2e {
namespace {

std::string Text(const std::vector<uint8_t> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A pair with a TCP server behind it, and one client connection through it.
class Through : public ::testing::Test {
 protected:
  // Starts the pair. A pair that is not ready fails the test; each call is
  // wrapped in ASSERT_NO_FATAL_FAILURE, so that the test ends there rather
  // than go on with a gateway missing.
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

// Several MiB both ways at once arrive whole, and both gateways count them.
TEST_F(Through, BulkBothWaysAtOnceArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto up = RandomBytes(6 << 20, 21), down = RandomBytes((5 << 20) + 13, 22);
  auto server = std::async(std::launch::async, [&] {
    int fd = Accept(listener);
    auto got = Exchange(fd, down);
    Close(fd);
    return got;
  });
  int client = Connect(pair->near_port);
  ASSERT_GE(client, 0);
  auto at_client = Exchange(client, up);
  auto at_server = server.get();
  Close(client);
  EXPECT_EQ(at_server.size(), up.size());
  EXPECT_EQ(Sha256(at_server), Sha256(up));
  EXPECT_EQ(at_client.size(), down.size());
  EXPECT_EQ(Sha256(at_client), Sha256(down));
  ASSERT_TRUE(pair->near->process->WaitForOutput("s2s|info|2:Stats")) << pair->Outputs();
  ASSERT_TRUE(pair->far->process->WaitForOutput("s2s|info|2:Stats")) << pair->Outputs();
  StopBoth();
  const auto stats = StatsLine(2, up.size(), down.size());
  for (const auto *gw : {pair->near.get(), pair->far.get()}) {
    EXPECT_EQ(Count(gw->Out(), stats), 1) << gw->Out();
    EXPECT_EQ(Count(gw->Out(), "Session error"), 0) << gw->Out();
  }
}

// Whichever end half-closes first, the other direction goes on to its own
// end, and both sessions close without an error.
TEST_F(Through, HalfCloseEachWay) {
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client half-closes first" : "server half-closes first");
    int client = Connect(pair->near_port);
    int server = Accept(listener);
    ASSERT_GE(server, 0) << pair->Outputs();
    const int first = client_first ? client : server, second = client_first ? server : client;
    ASSERT_TRUE(SendAll(first, "hello", 5));
    ShutdownWrite(first);
    EXPECT_EQ(Text(ReadAll(second)), "hello");
    // The half-closed end still receives.
    const auto back = RandomBytes(300 << 10, 23);
    ASSERT_TRUE(SendAll(second, back.data(), back.size()));
    ShutdownWrite(second);
    EXPECT_EQ(Sha256(ReadAll(first)), Sha256(back));
    Close(client);
    Close(server);
  }
  ASSERT_TRUE(pair->near->process->WaitForOutput("s2s|debug|3:Closed\n"));
  ASSERT_TRUE(pair->far->process->WaitForOutput("s2s|debug|3:Closed\n"));
  StopBoth();
  for (const auto *gw : {pair->near.get(), pair->far.get()}) {
    const auto out = gw->Out();
    EXPECT_EQ(Count(out, "state=HalfClosed"), 2) << out;
    EXPECT_EQ(Count(out, "Session error"), 0) << out;
  }
}

// A reset at either end reaches the other end as a reset, after the bytes
// that did arrive, so that it cannot take a cut stream for a whole one. A
// reset server is a session error on both gateways; a reset client is none.
TEST_F(Through, ResetsCrossTheTransportAsResets) {
  ASSERT_NO_FATAL_FAILURE(Open());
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

class TlsThrough : public Through {
 protected:
  static void SetUpTestSuite() {
    pki_dir = new TempDir;
    pki = new TestPki(pki_dir->path().string());
  }
  static void TearDownTestSuite() {
    delete pki;
    delete pki_dir;
  }
  static std::string P(const std::string &name) { return pki->Path(name); }
  // The keys of a side on which the gateway is a TLS server or client.
  static std::string TlsKeys(bool server) {
    const std::string who = server ? "server" : "client";
    return fmt::format(
        "tls_enabled = true\ncert_chain = \"{}\"\ncert_key = \"{}\"\nverify = \"{}\"\n",
        P(who + ".pem"), P(who + "-key.pem"), P("ca.pem"));
  }

  static TempDir *pki_dir;
  static TestPki *pki;
};

TempDir *TlsThrough::pki_dir = nullptr;
TestPki *TlsThrough::pki = nullptr;

// TLS on the first gateway's accepted side and on the second gateway's
// forward side, the transport between them: bytes both ways arrive whole,
// and each TLS side ends with close_notify.
TEST_F(TlsThrough, OnTheAcceptedAndTheForwardTcpSides) {
  PairOptions options;
  options.near_local_tls = TlsKeys(true);
  options.far_forward_tls = TlsKeys(false);
  ASSERT_NO_FATAL_FAILURE(Open(options));
  const auto up = RandomBytes(3 << 20, 25), down = RandomBytes(4 << 20, 26);
  auto server = std::async(std::launch::async, [&] {
    TlsPeer peer(true, Accept(listener), P("server.pem"), P("server-key.pem"), P("ca.pem"));
    if (!peer.Handshake()) return "handshake: " + peer.error();
    auto request = peer.ReadAll();
    if (!peer.closed_cleanly()) return std::string("request not closed cleanly");
    peer.Write(down);
    peer.SendCloseNotify();
    return Sha256(request);
  });
  TlsPeer client(false, Connect(pair->near_port), P("client.pem"), P("client-key.pem"),
                 P("ca.pem"));
  ASSERT_TRUE(client.Handshake()) << client.error();
  ASSERT_TRUE(client.Write(up));
  client.SendCloseNotify();
  auto at_client = client.ReadAll();
  EXPECT_EQ(server.get(), Sha256(up));
  EXPECT_EQ(Sha256(at_client), Sha256(down));
  EXPECT_TRUE(client.closed_cleanly());
  ASSERT_TRUE(pair->near->process->WaitForOutput("s2s|debug|2:Closed\n"));
  ASSERT_TRUE(pair->far->process->WaitForOutput("s2s|debug|2:Closed\n"));
  StopBoth();
  // Each gateway secures the side that faces the TLS peer, and only that one.
  for (const auto &[gw, side, secured] :
       {std::tuple{pair->near.get(), "Downstream",
                   "downstream_secured=true, upstream_secured=false"},
        std::tuple{pair->far.get(), "Upstream",
                   "downstream_secured=false, upstream_secured=true"}}) {
    const std::string out = gw->Out(), s = side;
    EXPECT_EQ(Count(out, secured), 1) << out;
    EXPECT_EQ(Count(out, "2:" + s + "Handshake: TLS Handshake successful"), 1) << out;
    EXPECT_EQ(Count(out, "2:" + s + "SecureShutdown: TLS shutdown successful"), 1) << out;
    EXPECT_EQ(Count(out, "Session error"), 0) << out;
  }
}

struct KindCase {
  const char *name;
  friend void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }
  // Two gateways joined by the transport, or one TCP-to-TCP gateway.
  bool pair;
  // TLS between the client and the gateway, and between the gateway and the
  // server.
  bool client_tls, server_tls;
};

class SessionKinds : public TlsThrough, public ::testing::WithParamInterface<KindCase> {};

// Each of the seven kinds of session carries one connection: a request, the
// client's half-close, an answer and the server's end. The pair rows run two
// kinds at once, one in each gateway.
TEST_P(SessionKinds, CarryOneConnection) {
  const auto &c = GetParam();
  std::unique_ptr<OneBridge> single;
  std::vector<OneBridge *> gateways;
  uint16_t entry = 0;
  if (c.pair) {
    PairOptions options;
    if (c.client_tls) options.near_local_tls = TlsKeys(true);
    if (c.server_tls) options.far_forward_tls = TlsKeys(false);
    ASSERT_NO_FATAL_FAILURE(Open(options));
    gateways = {pair->near.get(), pair->far.get()};
    entry = pair->near_port;
  } else {
    entry = FreePort();
    single = std::make_unique<OneBridge>(
        Side("tcp", "\"127.0.0.1\"", entry, c.client_tls ? TlsKeys(true) : ""),
        Side("tcp", "\"127.0.0.1\"", server_port, c.server_tls ? TlsKeys(false) : ""));
    ASSERT_TRUE(single->ready) << single->Out();
    gateways = {single.get()};
  }
  const std::string request = "request";
  const auto answer = RandomBytes(100 << 10, 27);
  auto server = std::async(std::launch::async, [&] {
    int fd = Accept(listener);
    if (!c.server_tls) {
      auto got = Text(ReadAll(fd));
      SendAll(fd, answer.data(), answer.size());
      Close(fd);
      return got;
    }
    TlsPeer peer(true, fd, P("server.pem"), P("server-key.pem"), P("ca.pem"));
    if (!peer.Handshake()) return "handshake: " + peer.error();
    auto got = Text(peer.ReadAll());
    peer.Write(answer);
    peer.SendCloseNotify();
    return got;
  });
  std::vector<uint8_t> at_client;
  if (c.client_tls) {
    TlsPeer client(false, Connect(entry), P("client.pem"), P("client-key.pem"), P("ca.pem"));
    ASSERT_TRUE(client.Handshake()) << client.error();
    client.Write({request.begin(), request.end()});
    client.SendCloseNotify();
    at_client = client.ReadAll();
  } else {
    int client = Connect(entry);
    at_client = Exchange(client, {request.begin(), request.end()});
    Close(client);
  }
  EXPECT_EQ(server.get(), request);
  EXPECT_EQ(Sha256(at_client), Sha256(answer));
  for (auto *gw : gateways) {
    ASSERT_TRUE(gw->process->WaitForOutput("s2s|debug|2:Closed\n")) << gw->Out();
    EXPECT_EQ(gw->Stop(), 0);
    EXPECT_EQ(Count(gw->Out(), "Session error"), 0) << gw->Out();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SessionKinds,
                         ::testing::Values(KindCase{"tcp_to_tcp", false, false, false},
                                           KindCase{"tls_to_tcp", false, true, false},
                                           KindCase{"tcp_to_tls", false, false, true},
                                           KindCase{"tcp_to_zelt_to_tcp", true, false, false},
                                           KindCase{"tls_to_zelt_to_tcp", true, true, false},
                                           KindCase{"tcp_to_zelt_to_tls", true, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
