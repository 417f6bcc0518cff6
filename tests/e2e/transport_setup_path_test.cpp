// Connects that must succeed through a hard path, with the real binary and
// the pair protected as it is by default: the relay between the gateways
// loses the far side's answers to path probing while each connection is
// young, or holds every datagram back for half a long round trip. Every
// session carries its bytes both ways whole, and the gateways say only what
// the path calls for.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "stream_end.h"
#include "support.h"
#include "udp_impair.h"

namespace e2e {
namespace {

using Relay = UdpImpairRelay;
using Clock = std::chrono::steady_clock;

// The bytes each way of every session.
constexpr uint64_t kSessionBytes = 256 << 10;
// The first bytes of a connection by which the server tells its clients
// apart.
constexpr std::size_t kHead = 16;

// A pair whose near gateway sends through the relay, and a TCP server behind
// the far one.
class HardPath : public ::testing::Test {
 protected:
  // Starts the pair and the relay; a pair that is not ready fails the test
  // (wrap the call in ASSERT_NO_FATAL_FAILURE).
  void Open(PairOptions options = {}) {
    options.near_forward_port = relay.port();
    pair = std::make_unique<GatewayPair>(server_port, options);
    ASSERT_TRUE(pair->ready()) << pair->Outputs();
    relay.Start(pair->far_port);
  }

  // `count` sessions at once: client i sends kSessionBytes of stream
  // first + 2i and half-closes, its server end answers with as many of
  // stream first + 2i + 1, and every end checks each byte it reads. Each
  // must end in order and whole within `timeout`. The server tells its
  // connections apart by their first bytes, so that each answers its own
  // client whatever order they come in; one that ends before it carried
  // anything (a set-up the far gateway gave up on) is let go.
  void Sessions(int count, uint32_t first, std::chrono::milliseconds timeout) {
    StreamEnds ends;
    std::vector<std::size_t> clients;
    for (int i = 0; i < count; ++i) {
      const int fd = Connect(pair->near_port);
      ASSERT_GE(fd, 0) << pair->Outputs();
      const uint32_t up = first + 2 * static_cast<uint32_t>(i);
      clients.push_back(ends.Add(fd, {kSessionBytes, up, up + 1}));
    }
    auto finished = [](const EndState &s) { return s.finished; };
    std::vector<std::size_t> all = clients;
    std::vector<bool> answered(static_cast<std::size_t>(count));
    std::vector<int> waiting;
    int matched = 0;
    // Until every client has its server end, or none waits for one any more
    // (each was reset).
    for (const auto deadline = Clock::now() + timeout;
         matched < count && !ends.WaitFor(clients, finished, 0ms) && Clock::now() < deadline;) {
      std::vector<pollfd> polled{{listener, POLLIN, 0}};
      for (const int fd : waiting) polled.push_back({fd, POLLIN, 0});
      if (poll(polled.data(), polled.size(), 100) <= 0) continue;
      std::vector<int> still;
      for (std::size_t k = 1; k < polled.size(); ++k) {
        const int fd = polled[k].fd;
        if (polled[k].revents == 0) {
          still.push_back(fd);
          continue;
        }
        uint8_t head[kHead];
        const ssize_t n = recv(fd, head, kHead, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          Close(fd);
          continue;
        }
        if (n < static_cast<ssize_t>(kHead)) {
          still.push_back(fd);
          continue;
        }
        int i = 0;
        while (i < count && !StartsStream(head, kHead, first + 2 * static_cast<uint32_t>(i))) ++i;
        ASSERT_LT(i, count) << "a connection carried no client's stream\n" << pair->Outputs();
        ASSERT_FALSE(answered[static_cast<std::size_t>(i)]) << "client " << i << " came twice";
        answered[static_cast<std::size_t>(i)] = true;
        ++matched;
        const uint32_t up = first + 2 * static_cast<uint32_t>(i);
        all.push_back(ends.Add(fd, {kSessionBytes, up + 1, up}));
      }
      waiting = std::move(still);
      if ((polled[0].revents & POLLIN) != 0)
        if (const int fd = Accept(listener, 0ms); fd >= 0) waiting.push_back(fd);
    }
    for (const int fd : waiting) Close(fd);
    EXPECT_EQ(matched, count) << "clients whose server end was found";
    ASSERT_TRUE(ends.WaitFor(all, finished, timeout)) << pair->Outputs();
    std::string broken;
    for (const std::size_t e : all) {
      const EndState s = ends.State(e);
      if (s.end != End::eof || s.read != kSessionBytes || !s.intact)
        broken += fmt::format("end {}: {} after {} bytes{}\n", e, ::testing::PrintToString(s.end),
                              s.read, s.intact ? "" : ", some of them wrong");
    }
    EXPECT_TRUE(broken.empty()) << broken << pair->Outputs();
  }

  // Waits until each gateway has closed every session it accepted.
  void WaitAllClosed() {
    for (const auto *gw : {pair->near.get(), pair->far.get()}) {
      const int accepted = Count(gw->Out(), "Accepted new connection!");
      ASSERT_TRUE(gw->process->WaitForOutput(":Closed\n", 20s, accepted)) << pair->Outputs();
    }
  }

  void TearDown() override { Close(listener); }

  const uint16_t server_port = FreePort();
  int listener = Listen(server_port);
  Relay relay;
  std::unique_ptr<GatewayPair> pair;
};

// The pair's logging (gateway_pair.h) with the transport library's lines at
// debug too, where it tells of answers that came late.
const char *kLateAnswerLogging =
    "global_pattern = \"%n|%l|%v\"\n"
    "[[sink]]\nname = \"console\"\ntype = \"stdout_sink_mt\"\n"
    "[[logger]]\nname = \"gateway\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"s2s\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"zelt.io-cpp\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"zelt.io-c\"\nsinks = [\"console\"]\nlevel = \"debug\"\n";

// The lines of `text` at warning or above, in any logger.
std::vector<std::string> LinesAtWarningOrAbove(const std::string &text) {
  std::vector<std::string> lines;
  for (const char *level : {"|warning|", "|error|", "|critical|"})
    for (auto &line : LinesWith(text, level)) lines.push_back(std::move(line));
  return lines;
}

// Every packet of path probing the far gateway sends (its probes, its
// answers to the near gateway's probes, its stop of probing and its answer
// to the near gateway's stop) is lost for the first 12 s of each transport
// connection. The near gateway's probing gives up after 10 s without an
// answer and starts the set-up over with a new handshake, which the far
// gateway takes as a new connection; its probing is answered once the 12 s
// have passed, well within the connect's 30 s. Four sessions at once each
// carry their bytes both ways whole, and none ends in a reset (a restart
// that kept the first attempt's offer failed every one at 12.2 s).
TEST_F(HardPath, ASetUpWhoseProbingGoesUnansweredStartsOver) {
  Impairment imp;
  imp.drop_early_kinds = {0x61, 0x63, 0x48, 0x49};
  imp.drop_early_for = 12s;
  relay.Set(Relay::kToNear, imp);
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Sessions(4, 101, 60s));
  EXPECT_GT(relay.counts(Relay::kToNear).dropped, 0u);
  // The restarts are counted and told at the first, second, fourth...
  EXPECT_GE(Count(pair->near->Out(), "connection ended by the far side before it was up"), 1)
      << pair->Outputs();
  ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
  for (const auto *gw : {pair->near.get(), pair->far.get()})
    EXPECT_EQ(Count(gw->Out(), "Session error"), 0) << gw->Out();
}

// A round trip of 150 ms (75 ms each way): the client sends its init again
// after 100 ms without an answer, and the far gateway answers both. The late
// answer is expected, counted and told at debug: twenty sessions, five at a
// time, arrive whole, and neither gateway logs a line at warning or above,
// through their stops too (an unprotected late answer used to be dropped
// with a warning on every protected connection).
TEST_F(HardPath, ALongRoundTripSetsUpWithoutAWarning) {
  Impairment imp;
  imp.delay = 75ms;
  relay.Set(Relay::kToFar, imp);
  relay.Set(Relay::kToNear, imp);
  PairOptions options;
  options.logging = kLateAnswerLogging;
  ASSERT_NO_FATAL_FAILURE(Open(options));
  for (uint32_t round = 0; round < 4; ++round)
    ASSERT_NO_FATAL_FAILURE(Sessions(5, 201 + 10 * round, 30s));
  ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
  // The path did make the client send its init twice.
  EXPECT_GT(Count(pair->near->Out(), "init-ack no longer awaited"), 0) << pair->Outputs();
  for (auto *gw : {pair->near.get(), pair->far.get()}) {
    EXPECT_EQ(gw->Stop(), 0) << gw->Out();
    const auto lines = LinesAtWarningOrAbove(gw->Out());
    EXPECT_TRUE(lines.empty()) << lines.size() << " lines, the first: " << lines.front();
  }
}

}  // namespace
}  // namespace e2e
