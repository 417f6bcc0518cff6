// Faults between two gateways on loopback, through the real binary: an
// impairing relay between them loses, reorders, duplicates and changes
// datagrams; a gateway is killed in the middle of a transfer; a peer floods
// the transport's ports with garbage. Bytes arrive whole or the session ends
// with an error; nothing hangs, crashes or grows.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "support.h"
#include "tls_peer.h"
#include "udp_impair.h"

namespace e2e {
namespace {

using Relay = UdpImpairRelay;
using Clock = std::chrono::steady_clock;

// The first byte of every data packet, final blocks included, matches
// (b & kDataMask) == kDataKind; the payload follows a 12-byte header.
constexpr uint8_t kDataMask = 0xD8, kDataKind = 0x58;
constexpr std::size_t kDataHeader = 12;

// What one end of a transfer saw: the bytes and how the stream ended.
struct Seen {
  std::vector<uint8_t> bytes;
  End end = End::timeout;
};

// Sends `out` and half-closes while reading until the peer's end.
Seen ExchangeUntilEnd(int fd, const std::vector<uint8_t> &out, std::chrono::milliseconds timeout) {
  auto sender = std::async(std::launch::async, [&] {
    if (SendAll(fd, out.data(), out.size())) ShutdownWrite(fd);
  });
  Seen seen;
  seen.end = ReadToEnd(fd, seen.bytes, timeout);
  // A stream that ended early may leave the sender blocked on a full socket:
  // closing our side of the reading ends it.
  if (seen.end != End::eof) shutdown(fd, SHUT_RDWR);
  sender.get();
  return seen;
}

// Blocking calls on `fd` give up after `timeout`, so that a peer that never
// answers fails a test rather than hanging it.
void BoundBlocking(int fd, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A pair with a TCP server behind it; the relay stands between the two
// gateways unless a test opens the pair without it.
class Faults : public ::testing::Test {
 protected:
  // Starts the pair, and the relay unless `through_relay` is false. A pair
  // that is not ready fails the test; each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE, so that the test ends there rather than go on
  // with a gateway missing.
  void Open(PairOptions options = {}, bool through_relay = true) {
    if (through_relay) options.near_forward_port = relay.port();
    pair = std::make_unique<GatewayPair>(server_port, options);
    ASSERT_TRUE(pair->ready()) << pair->Outputs();
    if (through_relay) relay.Start(pair->far_port);
  }
  // up bytes from the client and down bytes from the server, both at once;
  // each end half-closes after sending and reads to the other's end.
  void Transfer(std::size_t up_size, std::size_t down_size, uint32_t seed,
                std::chrono::milliseconds timeout, Seen &at_client, Seen &at_server) {
    up = RandomBytes(up_size, seed);
    down = RandomBytes(down_size, seed + 1);
    // A connection that fails before the far gateway takes it never reaches
    // the server: it stops waiting once the client's stream has ended.
    std::atomic<bool> client_done{false};
    auto server = std::async(std::launch::async, [&] {
      const auto deadline = Clock::now() + timeout;
      int fd = -1;
      while (fd < 0 && !client_done && Clock::now() < deadline) fd = Accept(listener, 100ms);
      if (fd < 0) return Seen{{}, client_done ? End::reset : End::timeout};
      auto seen = ExchangeUntilEnd(fd, down, timeout);
      Close(fd);
      return seen;
    });
    int client = Connect(pair->near_port);
    at_client = ExchangeUntilEnd(client, up, timeout);
    client_done = true;
    at_server = server.get();
    Close(client);
  }
  // Waits until each gateway has closed every session it accepted.
  void WaitAllClosed() {
    for (const auto *gw : {pair->near.get(), pair->far.get()}) {
      const int accepted = Count(gw->Out(), "Accepted new connection!");
      ASSERT_TRUE(gw->process->WaitForOutput(":Closed\n", 10s, accepted)) << pair->Outputs();
    }
  }
  // Closes the connections waiting in the server's backlog: a session that
  // failed on the near side may still reach the server through the far
  // gateway after its client gave up, and the next transfer must not take
  // that connection for its own.
  void DropStaleConnections() {
    for (int fd; (fd = Accept(listener, 0ms)) >= 0;) Close(fd);
  }
  // One transfer both ways that must arrive whole.
  void TransferWhole(std::size_t size, uint32_t seed) {
    Seen at_client, at_server;
    Transfer(size, size, seed, 20s, at_client, at_server);
    EXPECT_EQ(at_server.end, End::eof) << pair->Outputs();
    EXPECT_EQ(at_client.end, End::eof) << pair->Outputs();
    EXPECT_EQ(Sha256(at_server.bytes), Sha256(up));
    EXPECT_EQ(Sha256(at_client.bytes), Sha256(down));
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
  std::size_t bytes;
};

class Impaired : public Faults, public ::testing::WithParamInterface<ImpairCase> {};

// Whatever the path does to the datagrams of both directions, bytes both
// ways arrive whole and in order, and neither gateway reports a session
// error. A datagram whose bytes were changed fails its protection and is
// dropped like a lost one.
TEST_P(Impaired, TransfersArriveWhole) {
  const auto &c = GetParam();
  relay.Set(Relay::kToFar, c.imp);
  relay.Set(Relay::kToNear, c.imp);
  ASSERT_NO_FATAL_FAILURE(Open());
  TransferWhole(c.bytes, 31);
  const auto to_far = relay.counts(Relay::kToFar);
  // The impairment did happen.
  EXPECT_GT(to_far.dropped + to_far.reordered + to_far.duplicated + to_far.corrupted, 0u);
  ASSERT_TRUE(pair->near->process->WaitForOutput("s2s|debug|2:Closed\n")) << pair->Outputs();
  ASSERT_TRUE(pair->far->process->WaitForOutput("s2s|debug|2:Closed\n")) << pair->Outputs();
  for (const auto *gw : {pair->near.get(), pair->far.get()})
    EXPECT_EQ(Count(gw->Out(), "Session error"), 0) << gw->Out();
}

Impairment Make(double loss, double burst, int burst_len, double reorder, double duplicate) {
  Impairment i;
  i.loss = loss;
  i.burst = burst;
  i.burst_len = burst_len;
  i.reorder = reorder;
  i.duplicate = duplicate;
  return i;
}

// Changes one byte of the session-id field of data packets: the receiver
// refuses a packet that names another session (or, for the one session in
// 256 whose id byte is 0, nothing reads the byte), so the block is asked for
// again.
Impairment SessionIdChanged() {
  Impairment i;
  i.corrupt = 0.02;
  i.corrupt_from = 1;
  i.corrupt_to = 2;
  i.kind_mask = kDataMask;
  i.kind = kDataKind;
  return i;
}

// Changes one byte anywhere in one datagram in a hundred, of every kind:
// header, payload, the protection's counter or tag.
Impairment AnyByteChanged() {
  Impairment i;
  i.corrupt = 0.01;
  return i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Impaired,
    ::testing::Values(ImpairCase{"loss_5", Make(0.05, 0, 0, 0, 0), 2 << 20},
                      ImpairCase{"loss_30", Make(0.30, 0, 0, 0, 0), 1 << 20},
                      ImpairCase{"bursts_of_50", Make(0, 0.004, 50, 0, 0), 2 << 20},
                      ImpairCase{"reorder_10", Make(0, 0, 0, 0.10, 0), 2 << 20},
                      ImpairCase{"duplicate_20", Make(0, 0, 0, 0, 0.20), 2 << 20},
                      ImpairCase{"all_at_once", Make(0.10, 0.002, 20, 0.05, 0.05), 2 << 20},
                      ImpairCase{"session_id_changed", SessionIdChanged(), 2 << 20},
                      ImpairCase{"any_byte_changed", AnyByteChanged(), 2 << 20}),
    [](const auto &info) { return std::string(info.param.name); });

// TLS between the client and the server, through the pair: the gateways pass
// the TLS records on as bytes.
class EndToEndTls : public Faults {
 protected:
  static std::string P(const std::string &name) { return SharedPki().Path(name); }
};

// What one TLS end saw: clean when its peer's close_notify came and all of
// its own bytes and its close_notify went out.
struct TlsSeen {
  bool handshake = false;
  std::vector<uint8_t> bytes;
  bool clean = false;
};

TlsSeen TlsExchange(TlsPeer &peer, const std::vector<uint8_t> &out) {
  TlsSeen seen;
  seen.handshake = peer.Handshake();
  if (!seen.handshake) return seen;
  seen.bytes = peer.Exchange(out, 20000);
  seen.clean = peer.closed_cleanly() && peer.written();
  return seen;
}

// Changed bytes of data packets never reach the TLS ends: the transport's
// protection drops each changed datagram and the block is sent again, so
// both TLS streams arrive whole and end with close_notify.
TEST_F(EndToEndTls, ChangedBytesOfDataPacketsNeverReachTls) {
  Impairment imp;
  imp.corrupt = 0.01;
  imp.kind_mask = kDataMask;
  imp.kind = kDataKind;
  relay.Set(Relay::kToFar, imp);
  relay.Set(Relay::kToNear, imp);
  ASSERT_NO_FATAL_FAILURE(Open());
  up = RandomBytes(2 << 20, 51);
  down = RandomBytes(2 << 20, 52);
  auto server = std::async(std::launch::async, [&] {
    const int fd = Accept(listener, 20s);
    if (fd < 0) return TlsSeen{};
    BoundBlocking(fd, 20s);
    TlsPeer peer(true, fd, P("server.pem"), P("server-key.pem"), P("ca.pem"));
    return TlsExchange(peer, down);
  });
  const int fd = Connect(pair->near_port);
  BoundBlocking(fd, 20s);
  TlsSeen at_client, at_server;
  {
    TlsPeer client(false, fd, P("client.pem"), P("client-key.pem"), P("ca.pem"));
    at_client = TlsExchange(client, up);
  }
  at_server = server.get();
  const auto changed =
      relay.counts(Relay::kToFar).corrupted + relay.counts(Relay::kToNear).corrupted;
  EXPECT_GT(changed, 0u);
  for (const auto &[seen, sent] : {std::pair{&at_client, &down}, std::pair{&at_server, &up}}) {
    EXPECT_TRUE(seen->handshake);
    EXPECT_EQ(Sha256(seen->bytes), Sha256(*sent)) << pair->Outputs();
    EXPECT_TRUE(seen->clean);
  }
}

// The gateways' transport connection is protected: a TLS client at the
// near gateway (TLS on its accepted side only) and a plain TCP server behind
// the far one exchange 4 MiB each way through a relay that changes a byte
// of one datagram in a hundred, of every kind, both ways. Both streams
// arrive byte-exact and end in order; both gateways ran the connection under
// AES-128-GCM and dropped what was changed.
TEST_F(EndToEndTls, AProtectedPairWithTlsOnOneSideCarriesBothWaysWhole) {
  relay.Set(Relay::kToFar, AnyByteChanged());
  relay.Set(Relay::kToNear, AnyByteChanged());
  PairOptions options;
  options.near_local_tls =
      fmt::format("tls_enabled = true\ncert_chain = \"{}\"\ncert_key = \"{}\"\nverify = \"{}\"\n",
                  P("server.pem"), P("server-key.pem"), P("ca.pem"));
  ASSERT_NO_FATAL_FAILURE(Open(options));
  up = RandomBytes(4 << 20, 53);
  down = RandomBytes(4 << 20, 54);
  auto server = std::async(std::launch::async, [&] {
    const int fd = Accept(listener, 20s);
    if (fd < 0) return Seen{};
    BoundBlocking(fd, 20s);
    auto seen = ExchangeUntilEnd(fd, down, 20s);
    Close(fd);
    return seen;
  });
  const int fd = Connect(pair->near_port);
  BoundBlocking(fd, 20s);
  TlsSeen at_client;
  {
    TlsPeer client(false, fd, P("client.pem"), P("client-key.pem"), P("ca.pem"));
    at_client = TlsExchange(client, up);
  }
  const Seen at_server = server.get();
  EXPECT_TRUE(at_client.handshake);
  EXPECT_EQ(Sha256(at_client.bytes), Sha256(down)) << pair->Outputs();
  EXPECT_TRUE(at_client.clean);
  EXPECT_EQ(at_server.end, End::eof) << pair->Outputs();
  EXPECT_EQ(Sha256(at_server.bytes), Sha256(up));
  EXPECT_GT(relay.counts(Relay::kToFar).corrupted, 0u);
  EXPECT_GT(relay.counts(Relay::kToNear).corrupted, 0u);
  int dropped = 0;
  for (const auto *gw : {pair->near.get(), pair->far.get()}) {
    ASSERT_TRUE(gw->process->WaitForOutput("s2s|debug|2:Closed\n")) << gw->Out();
    const std::string out = gw->Out();
    EXPECT_EQ(Count(out, "cipher=aes-128"), 1) << out;
    EXPECT_EQ(Count(out, "Session error"), 0) << out;
    dropped += Count(out, "DROPPED(1) ");
  }
  EXPECT_GE(dropped, 2) << pair->Outputs();
}

// A client's reset crosses a lossy path as the transport's abortive close,
// and the relay drops its first close: the close is resent, so the server
// sees the reset within a few seconds, not at the far session's inactivity
// limit a minute later.
TEST_F(Faults, AResetCrossesALossyPathWhenItsFirstCloseIsLost) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Impairment lossy;
  lossy.loss = 0.05;
  relay.Set(Relay::kToNear, lossy);
  lossy.drop_first = 1;
  lossy.drop_kind = 0x46;  // the close
  relay.Set(Relay::kToFar, lossy);
  const int client = Connect(pair->near_port);
  const int server = Accept(listener);
  ASSERT_GE(server, 0) << pair->Outputs();
  const auto bytes = RandomBytes(256 << 10, 71);
  ASSERT_TRUE(SendAll(client, bytes.data(), bytes.size()));
  ASSERT_EQ(ReadAll(server, bytes.size()), bytes) << pair->Outputs();
  Reset(client);
  const auto reset = Clock::now();
  std::vector<uint8_t> more;
  EXPECT_EQ(ReadToEnd(server, more, 20s), End::reset) << pair->Outputs();
  EXPECT_LT(Clock::now() - reset, 5s) << pair->Outputs();
  EXPECT_EQ(relay.counts(Relay::kToFar).dropped > 0, true);
  Close(server);
  WaitAllClosed();
}

// The far gateway is killed in the middle of a transfer both ways: the near
// gateway's session ends with an error within seconds (the far port refuses
// its datagrams) and resets its client, nothing hangs, and the near gateway
// serves the next session once a far gateway is back.
TEST_F(Faults, AFarGatewayKilledMidTransfer) {
  ASSERT_NO_FATAL_FAILURE(Open({}, false));
  // Both ends send without end until the connection fails; the error of the
  // failed send.
  auto pour = [](int fd, uint32_t seed) {
    const auto chunk = RandomBytes(256 << 10, seed);
    while (SendAll(fd, chunk.data(), chunk.size())) {
    }
    return errno;
  };
  const int client = Connect(pair->near_port);
  const int server = Accept(listener);
  ASSERT_GE(server, 0) << pair->Outputs();
  BoundBlocking(client, 20s);
  BoundBlocking(server, 20s);
  auto client_pours = std::async(std::launch::async, pour, client, 61);
  auto server_pours = std::async(std::launch::async, pour, server, 62);
  // Kill once a few MiB have crossed.
  std::vector<uint8_t> head;
  std::vector<uint8_t> buf(1 << 16);
  while (head.size() < (4u << 20)) {
    const ssize_t n = recv(client, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << pair->Outputs();
    head.insert(head.end(), buf.begin(), buf.begin() + n);
  }
  pair->far->process->Signal(SIGKILL);
  const auto killed = Clock::now();
  // The client learns of the reset from whichever of its reads and sends
  // comes first; a read after that sees the end of the stream.
  std::vector<uint8_t> rest;
  const End end = ReadToEnd(client, rest, 15s);
  const auto waited = Clock::now() - killed;
  shutdown(client, SHUT_RDWR);
  shutdown(server, SHUT_RDWR);
  const int send_error = client_pours.get();
  server_pours.get();
  Close(client);
  Close(server);
  ASSERT_NE(end, End::timeout) << pair->Outputs();
  EXPECT_TRUE(end == End::reset || send_error == ECONNRESET || send_error == EPIPE)
      << "send error " << send_error << "\n"
      << pair->Outputs();
  // The far gateway's port refuses what the near one sends, and nothing comes
  // from it: the near gateway gives up within seconds, long before its
  // inactivity limit of a minute.
  EXPECT_LT(waited, 10s);
  ASSERT_TRUE(pair->near->process->WaitForOutput("s2s|debug|2:Closed\n")) << pair->Outputs();
  EXPECT_EQ(Count(pair->near->Out(), "gateway|error|2:Session error: "), 1) << pair->Outputs();
  // Every datagram sent to the gone gateway draws a refusal: they are not
  // logged one by one.
  EXPECT_LT(Count(pair->near->Out(), "recvmmsg() returned error code"), 20) << pair->Outputs();

  // A new far gateway on the same port: the near gateway carries a new session.
  pair->far = std::make_unique<OneBridge>(Side("zelt", "\"127.0.0.1\"", pair->far_port),
                                          Side("tcp", "\"127.0.0.1\"", server_port));
  ASSERT_TRUE(pair->far->ready) << pair->Outputs();
  TransferWhole(1 << 20, 63);
  EXPECT_EQ(pair->near->Stop(), 0) << pair->Outputs();
  // The killed session's error is the only one (a write still pending when
  // that session stopped may add a warning).
  EXPECT_EQ(Count(pair->near->Out(), "gateway|error|"), 1) << pair->Outputs();
}

struct FloodCase {
  const char *name;
  friend void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }
  // Garbage from the live connection's own addresses, both ways, or from
  // strangers to the far gateway's transport port.
  bool forged;
};

class Garbage : public Faults, public ::testing::WithParamInterface<FloodCase> {};

// Garbage datagrams at line rate for three seconds, and at least 100,000 of
// them (random lengths from one byte, so truncated headers; known kinds with
// random contents, so forged session ids, block numbers, requests and closes)
// while a transfer runs.
// Neither gateway crashes, grows, or writes a line for each datagram, and a
// session after the flood arrives whole. Garbage from strangers leaves the
// live transfer whole too; garbage from the connection's own addresses may
// end it with an error (without packet protection a forged close cannot be
// told from a true one), but never leaves it hanging.
TEST_P(Garbage, AtLineRate) {
  const auto &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open());
  // One session first, so that what a session takes once is in the figures.
  TransferWhole(256 << 10, 71);
  WaitAllClosed();
  const Footprint near0 = FootprintOf(pair->near->process->pid());
  const Footprint far0 = FootprintOf(pair->far->process->pid());
  const int lines0 = Count(pair->Outputs(), "\n");
  auto flood = [&](bool on) {
    if (c.forged) {
      relay.Flood(Relay::kToFar, on);
      relay.Flood(Relay::kToNear, on);
    } else {
      relay.FloodFromStrangers(on);
    }
  };
  auto flooded = [&] {
    return relay.counts(Relay::kToFar).flooded + relay.counts(Relay::kToNear).flooded;
  };
  // The flood lasts three seconds, and where a loaded machine gives the
  // flooders less time, until it has sent its share all the same (within 30).
  constexpr uint64_t kFlood = 100000;
  auto flooding = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    flood(true);
    const auto start = std::chrono::steady_clock::now();
    for (auto spent = 0s; spent < 3s || (flooded() <= kFlood && spent < 30s);) {
      std::this_thread::sleep_for(10ms);
      spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               start);
    }
    flood(false);
  });
  Seen at_client, at_server;
  Transfer(8 << 20, 8 << 20, 72, 20s, at_client, at_server);
  flooding.get();
  const uint64_t sent = flooded();
  EXPECT_GT(sent, kFlood);
  if (c.forged) {
    EXPECT_NE(at_server.end, End::timeout) << pair->Outputs();
    EXPECT_NE(at_client.end, End::timeout) << pair->Outputs();
  } else {
    EXPECT_EQ(at_server.end, End::eof) << pair->Outputs();
    EXPECT_EQ(at_client.end, End::eof) << pair->Outputs();
    EXPECT_EQ(Sha256(at_server.bytes), Sha256(up));
    EXPECT_EQ(Sha256(at_client.bytes), Sha256(down));
  }
  WaitAllClosed();
  DropStaleConnections();
  TransferWhole(256 << 10, 73);
  WaitAllClosed();
  // A transport connection is freed a moment after its session closed.
  const Footprint near1 = SettledFootprint(pair->near->process->pid(), near0.fds);
  const Footprint far1 = SettledFootprint(pair->far->process->pid(), far0.fds);
  const int lines = Count(pair->Outputs(), "\n") - lines0;
  std::cerr << fmt::format(
      "{} garbage datagrams; near rss {} -> {} KiB fds {} -> {}; far rss {} -> {} KiB fds {} -> "
      "{}; {} log lines\n",
      sent, near0.rss_kib, near1.rss_kib, near0.fds, near1.fds, far0.rss_kib, far1.rss_kib,
      far0.fds, far1.fds, lines);
  EXPECT_LE(near1.fds, near0.fds);
  EXPECT_LE(far1.fds, far0.fds);
  // The sessions' buffers come and go; a cost per garbage datagram would be
  // hundreds of MiB. (A sanitizer build holds freed memory back for a while,
  // and finds leaks itself.)
  if (!kSanitized) {
    EXPECT_LT(near1.rss_kib - near0.rss_kib, 32 << 10);
    EXPECT_LT(far1.rss_kib - far0.rss_kib, 32 << 10);
  }
  EXPECT_LT(lines, 1000) << pair->Outputs();
  for (auto *gw : {pair->near.get(), pair->far.get()}) {
    EXPECT_TRUE(gw->process->Running());
    // A stop in order (in a sanitizer build, the leak check runs then).
    EXPECT_EQ(gw->Stop(), 0) << gw->Out() << gw->process->Stderr();
    if (!c.forged) {
      EXPECT_EQ(Count(gw->Out(), "Session error"), 0) << gw->Out();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Garbage,
                         ::testing::Values(FloodCase{"from_strangers", false},
                                           FloodCase{"forged_from_the_connection", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
