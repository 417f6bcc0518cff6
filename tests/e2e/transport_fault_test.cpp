// Faults between two gateways on loopback, through the real binary: an
// impairing relay between them loses, reorders, duplicates and changes
// datagrams; a gateway is killed in the middle of a transfer; a peer floods
// the transport's ports with garbage. Bytes arrive whole or the session ends
// with an error; nothing hangs, crashes or grows.

#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "support.h"
#include "udp_impair.h"

namespace e2e {
namespace {

using Relay = UdpImpairRelay;

// What one end of a transfer saw: the bytes and how the stream ended.
struct Seen {
  std::vector<uint8_t> bytes;
  End end = End::timeout;
};

// Sends `out` and half-closes while reading until the peer's end; `seen`
// receives what arrived and how it ended.
Seen ExchangeUntilEnd(int fd, const std::vector<uint8_t> &out, std::chrono::milliseconds timeout) {
  auto sender = std::async(std::launch::async, [&] {
    if (SendAll(fd, out.data(), out.size())) ShutdownWrite(fd);
  });
  Seen seen;
  seen.end = ReadToEnd(fd, seen.bytes, timeout);
  sender.get();
  return seen;
}

class Faults : public ::testing::Test {
 protected:
  void Open(PairOptions options = {}) {
    options.near_forward_port = relay.port();
    pair = std::make_unique<GatewayPair>(server_port, options);
    ASSERT_TRUE(pair->ready()) << pair->Outputs();
    relay.Start(pair->far_port);
  }
  // up bytes from the client and down bytes from the server, both at once;
  // each end half-closes after sending and reads to the other's end.
  void Transfer(std::size_t up_size, std::size_t down_size, uint32_t seed,
                std::chrono::milliseconds timeout, Seen &at_client, Seen &at_server) {
    up = RandomBytes(up_size, seed);
    down = RandomBytes(down_size, seed + 1);
    auto server = std::async(std::launch::async, [&] {
      int fd = Accept(listener, timeout);
      if (fd < 0) return Seen{};
      auto seen = ExchangeUntilEnd(fd, down, timeout);
      Close(fd);
      return seen;
    });
    int client = Connect(pair->near_port);
    at_client = ExchangeUntilEnd(client, up, timeout);
    at_server = server.get();
    Close(client);
  }
  void TearDown() override { Close(listener); }

  const uint16_t server_port = FreePort();
  int listener = Listen(server_port);
  Relay relay;
  std::unique_ptr<GatewayPair> pair;
  std::vector<uint8_t> up, down;
};

struct ImpairCase {
  const char *name;
  friend void PrintTo(const ImpairCase &c, std::ostream *os) { *os << c.name; }
  Impairment imp;
};

class Impaired : public Faults, public ::testing::WithParamInterface<ImpairCase> {};

TEST_P(Impaired, TransfersArriveWhole) {
  const auto &c = GetParam();
  relay.Set(Relay::kToFar, c.imp);
  relay.Set(Relay::kToNear, c.imp);
  Open();
  Seen at_client, at_server;
  const auto t0 = std::chrono::steady_clock::now();
  Transfer(2 << 20, 2 << 20, 31, 30s, at_client, at_server);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  std::cerr << c.name << ": " << ms << " ms; to far passed " << relay.counts(Relay::kToFar).passed
            << " dropped " << relay.counts(Relay::kToFar).dropped << " corrupted "
            << relay.counts(Relay::kToFar).corrupted << "\n";
  std::cerr << "  server end " << (int)at_server.end << " size " << at_server.bytes.size() << " exact " << (at_server.bytes == up) << " client end " << (int)at_client.end << " size " << at_client.bytes.size() << " exact " << (at_client.bytes==down) << "\n";
  if (getenv("EXPLORE")) { std::cerr << pair->Outputs().substr(0, 20000); return; }
  EXPECT_EQ(at_server.end, End::eof);
  EXPECT_EQ(at_client.end, End::eof);
  EXPECT_EQ(Sha256(at_server.bytes), Sha256(up));
  EXPECT_EQ(Sha256(at_client.bytes), Sha256(down));
}

Impairment Loss(double p) {
  Impairment i;
  i.loss = p;
  return i;
}

Impairment Corrupt(double p, size_t from, size_t to, uint8_t mask, uint8_t kind) {
  Impairment i;
  i.corrupt = p;
  i.corrupt_from = from;
  i.corrupt_to = to;
  i.kind_mask = mask;
  i.kind = kind;
  return i;
}

INSTANTIATE_TEST_SUITE_P(Table, Impaired,
                         ::testing::Values(ImpairCase{"loss_5", Loss(0.05)},
ImpairCase{"x_payload", Corrupt(0.01, 12, SIZE_MAX, 0xD8, 0x58)},
ImpairCase{"x_type", Corrupt(0.01, 0, 1, 0xD8, 0x58)},
ImpairCase{"x_sid", Corrupt(0.01, 1, 2, 0xD8, 0x58)},
ImpairCase{"x_hdr", Corrupt(0.01, 2, 12, 0xD8, 0x58)},
ImpairCase{"x_any", Corrupt(0.01, 0, SIZE_MAX, 0, 0)},
ImpairCase{"x_nondata", Corrupt(0.05, 0, SIZE_MAX, 0xD8, 0x53)},
                                           ImpairCase{"loss_30", Loss(0.30)}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
namespace e2e {
namespace {
TEST_F(Faults, ExploreFlood) {
  Open();
  Seen at_client, at_server;
  auto flood = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    relay.Flood(Relay::kToFar, true);
    relay.Flood(Relay::kToNear, true);
    std::this_thread::sleep_for(2s);
    relay.Flood(Relay::kToFar, false);
    relay.Flood(Relay::kToNear, false);
  });
  const auto t0 = std::chrono::steady_clock::now();
  Transfer(4 << 20, 4 << 20, 41, 30s, at_client, at_server);
  flood.get();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
  std::cerr << ms << " ms flooded " << relay.counts(Relay::kToFar).flooded << "/" << relay.counts(Relay::kToNear).flooded << "\n";
  std::cerr << "  server end " << (int)at_server.end << " size " << at_server.bytes.size() << " exact " << (at_server.bytes == up) << " client end " << (int)at_client.end << " size " << at_client.bytes.size() << " exact " << (at_client.bytes==down) << "\n";
  { std::ofstream("/tmp/fx/flood.txt") << pair->Outputs(); }
}
}
}
