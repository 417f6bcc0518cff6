// Transport connects to a far side that never answers, through the real
// binary on loopback: they hold up no other session or listener, each fails
// at the handshake's deadline, and a stop ends them at once.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kLoopback = "\"127.0.0.1\"";

// A loopback UDP port that takes datagrams and never answers them: nothing
// reads it, so no reply and no ICMP error ever comes back.
class Unanswering {
 public:
  Unanswering() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Unanswering() { close(fd_); }
  Unanswering(const Unanswering &) = delete;
  Unanswering &operator=(const Unanswering &) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// One [[bridge]] table from its two sides' lines.
std::string BridgeText(const std::string &local, const std::string &forward) {
  return fmt::format("[[bridge]]\n[bridge.local]\n{}\n[bridge.forward]\n{}\n", local, forward);
}

// A gateway with two threads and the given bridges, whose transport
// handshakes time out after two seconds (`binary`: the short-handshake build)
// or after the usual 30.
struct TwoThreadGateway {
  TwoThreadGateway(const std::vector<std::string> &bridges, const std::string &binary) {
    dir.Write("logging.toml", kTransportLogging);
    std::string text = "[general]\nthread_count = 2\n";
    for (const auto &b : bridges) text += b;
    const auto cfg = dir.Write("gateway.toml", text);
    process = std::make_unique<GatewayProcess>(std::vector<std::string>{"-c", cfg}, dir.path(),
                                               std::vector<std::string>{}, binary);
    ready = process->WaitReady(static_cast<int>(bridges.size()));
  }
  std::string Out() const { return process->Stdout() + process->Stderr(); }

  TempDir dir;
  std::unique_ptr<GatewayProcess> process;
  bool ready = false;
};

// Answers every connection of `listener` with what it sent, until destroyed.
class AnswerServer {
 public:
  explicit AnswerServer(int listener)
      : thread_([this, listener] {
          while (!stop_) {
            const int fd = Accept(listener, 100ms);
            if (fd < 0) continue;
            const auto request = ReadAll(fd);
            SendAll(fd, request.data(), request.size());
            Close(fd);
          }
        }) {}
  ~AnswerServer() {
    stop_ = true;
    thread_.join();
  }
  AnswerServer(const AnswerServer &) = delete;
  AnswerServer &operator=(const AnswerServer &) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A bulk session: writes 256 KiB every 20 ms into `client` until `stop`,
// while `server` reads; the longest time the reader went without bytes
// once they had begun to arrive.
struct BulkSession {
  BulkSession(int client, int server) : client(client), server(server) {
    writer = std::thread([this] {
      const auto chunk = RandomBytes(256 << 10, 7);
      while (!stop && SendAll(this->client, chunk.data(), chunk.size()))
        std::this_thread::sleep_for(20ms);
    });
    reader = std::thread([this] {
      std::vector<uint8_t> buf(1 << 20);
      Clock::time_point last{};
      while (!stop) {
        pollfd p{this->server, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(this->server, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        const auto now = Clock::now();
        if (received > 0) longest_gap = std::max(longest_gap, now - last);
        last = now;
        received += static_cast<std::size_t>(n);
      }
    });
  }
  ~BulkSession() { End(); }
  void End() {
    stop = true;
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
  }

  int client, server;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> received{0};
  Clock::duration longest_gap{};
  std::thread writer, reader;
};

// How one client of the unanswered bridge ended, and when, counted from its
// connect.
struct Ending {
  End end;
  Clock::duration after;
};

// Ten clients on a bridge whose far side never answers, with two event-loop
// threads: a bulk session over the transport on another bridge and new
// connections on a TCP bridge flow on without a pause, and each of the ten
// fails at the transport's handshake deadline (two seconds in this build),
// all at once rather than two at a time.
TEST(UnansweredConnects, HoldUpNoOtherSession) {
  constexpr int kClients = 10;
  const Unanswering silent;
  const uint16_t sink_port = FreePort(), answer_port = FreePort();
  int sink = Listen(sink_port), answer = Listen(answer_port);
  const uint16_t far_port = FreeUdpPort();
  OneBridge far(Side("zelt", kLoopback, far_port), Side("tcp", kLoopback, sink_port));
  ASSERT_TRUE(far.ready) << far.Out();
  const uint16_t silent_local = FreePort(), bulk_local = FreePort(), tcp_local = FreePort();
  TwoThreadGateway near(
      {BridgeText(Side("tcp", kLoopback, silent_local), Side("zelt", kLoopback, silent.port())),
       BridgeText(Side("tcp", kLoopback, bulk_local), Side("zelt", kLoopback, far_port)),
       BridgeText(Side("tcp", kLoopback, tcp_local), Side("tcp", kLoopback, answer_port))},
      ShortHandshakeGatewayBinary());
  ASSERT_TRUE(near.ready) << near.Out();
  AnswerServer answerer(answer);

  const int bulk_client = Connect(bulk_local);
  const int bulk_server = Accept(sink);
  ASSERT_GE(bulk_server, 0) << near.Out() << far.Out();
  BulkSession bulk(bulk_client, bulk_server);
  const auto flowing_by = Clock::now() + 10s;
  while (bulk.received == 0 && Clock::now() < flowing_by) std::this_thread::sleep_for(10ms);
  ASSERT_GT(bulk.received, 0u) << near.Out();

  std::vector<std::future<Ending>> endings;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const auto start = Clock::now();
    clients.push_back(Connect(silent_local));
    ASSERT_GE(clients.back(), 0);
    endings.push_back(std::async(std::launch::async, [fd = clients.back(), start] {
      std::vector<uint8_t> got;
      const End end = ReadToEnd(fd, got, 20s);
      return Ending{end, Clock::now() - start};
    }));
  }
  // New connections through the TCP bridge while the ten are under way.
  Clock::duration slowest{};
  int exchanges = 0;
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    const auto start = Clock::now();
    const int fd = Connect(tcp_local);
    const std::vector<uint8_t> request = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(Exchange(fd, request), request);
    Close(fd);
    slowest = std::max(slowest, Clock::now() - start);
    ++exchanges;
  }
  EXPECT_LT(slowest, 1s) << exchanges << " exchanges";
  for (auto &e : endings) {
    const Ending ending = e.get();
    EXPECT_EQ(ending.end, End::reset);
    EXPECT_GE(ending.after, 1900ms);
    EXPECT_LT(ending.after, 5s);
  }
  const std::size_t received_by_then = bulk.received;
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(bulk.received, received_by_then);
  bulk.End();
  EXPECT_LT(bulk.longest_gap, 1s);
  EXPECT_EQ(Count(near.process->Stdout(), "Session error: Connection timed out"), kClients)
      << near.Out();

  EXPECT_EQ(near.process->Stop(10s), 0) << near.Out();
  EXPECT_EQ(far.Stop(), 0) << far.Out();
  for (int fd : clients) Close(fd);
  Close(bulk_client);
  Close(bulk_server);
  Close(sink);
  Close(answer);
}

// SIGTERM with ten connects under way (whose handshakes would go on for 30
// seconds) and open sessions over the transport: the gateway ends them all
// and exits with 0 within a few seconds, leaving no transport socket behind.
TEST(UnansweredConnects, StopEndsThemAtOnce) {
  constexpr int kPending = 10, kOpen = 3;
  const Unanswering silent;
  const uint16_t server_port = FreePort();
  int listener = Listen(server_port);
  const uint16_t far_port = FreeUdpPort();
  OneBridge far(Side("zelt", kLoopback, far_port), Side("tcp", kLoopback, server_port));
  ASSERT_TRUE(far.ready) << far.Out();
  const uint16_t silent_local = FreePort(), open_local = FreePort();
  TwoThreadGateway near(
      {BridgeText(Side("tcp", kLoopback, silent_local), Side("zelt", kLoopback, silent.port())),
       BridgeText(Side("tcp", kLoopback, open_local), Side("zelt", kLoopback, far_port))},
      GatewayBinary());
  ASSERT_TRUE(near.ready) << near.Out();
  std::vector<int> clients, servers;
  for (int i = 0; i < kOpen; ++i) {
    clients.push_back(Connect(open_local));
    servers.push_back(Accept(listener));
    ASSERT_GE(servers.back(), 0) << near.Out();
  }
  ASSERT_TRUE(near.process->WaitForOutput("state=Open", 10s, kOpen)) << near.Out();
  for (int i = 0; i < kPending; ++i) clients.push_back(Connect(silent_local));
  ASSERT_TRUE(near.process->WaitForOutput("state=Connecting", 10s, kOpen + kPending));
  const auto start = Clock::now();
  EXPECT_EQ(near.process->Stop(5s), 0) << near.Out();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(Count(near.process->Stdout(), "Mgr destroyed with"), 0) << near.Out();
  for (int fd : clients) EXPECT_TRUE(WaitClosedByPeer(fd));
  EXPECT_EQ(far.Stop(), 0) << far.Out();
  for (int fd : clients) Close(fd);
  for (int fd : servers) Close(fd);
  Close(listener);
}

}  // namespace
}  // namespace e2e
