// A stop signal in the middle of transfers both ways, through the real binary:
// every client and every server reads either the whole stream its peer sent
// or a reset, never a clean end of a stream that the stop cut.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "stream_end.h"
#include "support.h"

namespace e2e {
namespace {

// A stream that ends in order well before the stop.
constexpr uint64_t kShort = 64 << 10;

enum class Target { near, far, tcp_only };

struct StopCase {
  const char *name;
  friend void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }
  Target target;
};

class StopMidTransfer : public ::testing::TestWithParam<StopCase> {};

// Three connections at once: endless streams both ways, a short request
// ended in order against an endless answer, and an endless request against a
// short answer ended in order. Once the short streams have arrived whole and
// the endless ones are flowing, one gateway gets SIGTERM. Every endless
// stream must then end in a reset at its reader (the gateway that was not
// stopped passes the reset on), every short one has ended cleanly and whole,
// and the stopped gateway exits with 0 without a warning or an error line.
TEST_P(StopMidTransfer, EveryEndReadsTheWholeStreamOrAReset) {
  const auto &c = GetParam();
  const uint16_t server_port = FreePort();
  const int listener = Listen(server_port);
  ASSERT_GE(listener, 0);
  std::unique_ptr<GatewayPair> pair;
  std::unique_ptr<OneBridge> tcp_only;
  uint16_t front_port = 0;
  OneBridge *stopped = nullptr;
  if (c.target == Target::tcp_only) {
    front_port = FreePort();
    tcp_only = std::make_unique<OneBridge>(Side("tcp", "\"127.0.0.1\"", front_port),
                                           Side("tcp", "\"127.0.0.1\"", server_port));
    ASSERT_TRUE(tcp_only->ready) << tcp_only->Out();
    stopped = tcp_only.get();
  } else {
    // The gateway that is not stopped learns of the stop from the abortive
    // close of its transport connections; should that one datagram be lost,
    // this build ends them after two seconds of silence instead of sixty.
    PairOptions options;
    options.near_binary = options.far_binary = ShortInactivityGatewayBinary();
    pair = std::make_unique<GatewayPair>(server_port, options);
    ASSERT_TRUE(pair->ready()) << pair->Outputs();
    front_port = pair->near_port;
    stopped = c.target == Target::near ? pair->near.get() : pair->far.get();
  }
  auto outputs = [&] { return pair ? pair->Outputs() : tcp_only->Out(); };

  struct Kind {
    uint64_t request, answer;
  };
  const Kind kinds[] = {{kEndless, kEndless}, {kShort, kEndless}, {kEndless, kShort}};
  StreamEnds ends;
  std::vector<std::size_t> clients, servers;
  std::vector<Kind> made;
  for (const Kind &kind : kinds) {
    const int client = Connect(front_port);
    ASSERT_GE(client, 0) << outputs();
    const int server = Accept(listener);
    ASSERT_GE(server, 0) << outputs();
    const auto seed = static_cast<uint32_t>(made.size() * 2);
    clients.push_back(ends.Add(client, {kind.request, seed, seed + 1}));
    servers.push_back(ends.Add(server, {kind.answer, seed + 1, seed}));
    made.push_back(kind);
  }
  // The short streams have arrived whole and the endless ones flow.
  auto flowing = [&](std::size_t reader, uint64_t size) {
    const EndState s = ends.State(reader);
    return size == kShort ? s.end != End::timeout && s.read == kShort : s.read >= (1u << 20);
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (std::size_t i = 0; i < made.size(); ++i)
          if (!flowing(servers[i], made[i].request) || !flowing(clients[i], made[i].answer))
            return false;
        return true;
      },
      20s))
      << outputs();

  EXPECT_EQ(stopped->process->Stop(20s), 0) << outputs();
  // The stop is no failure: the operations it cut short, the sessions' and
  // the transport binding's own waits, report nothing above debug, in any
  // logger.
  for (const char *level : {"|warning|", "|error|", "|critical|"}) {
    const auto lines = LinesWith(stopped->Out(), level);
    EXPECT_TRUE(lines.empty()) << lines.size() << " lines, the first: " << lines.front();
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    for (const auto &[reader, size, who] : {std::tuple{servers[i], made[i].request, "server"},
                                            std::tuple{clients[i], made[i].answer, "client"}}) {
      SCOPED_TRACE(fmt::format("connection {}, {}", i, who));
      EXPECT_TRUE(ends.WaitFor(
          {reader}, [](const EndState &s) { return s.end != End::timeout; }, 30s))
          << outputs();
      const EndState s = ends.State(reader);
      EXPECT_TRUE(s.intact);
      EXPECT_NE(s.end, End::timeout) << outputs();
      if (s.end == End::eof) {
        EXPECT_EQ(s.read, size) << "a cut stream ended cleanly\n" << outputs();
      }
    }
  }
  Close(listener);
}

INSTANTIATE_TEST_SUITE_P(Table, StopMidTransfer,
                         ::testing::Values(StopCase{"near_gateway_of_a_pair", Target::near},
                                           StopCase{"far_gateway_of_a_pair", Target::far},
                                           StopCase{"tcp_only_gateway", Target::tcp_only}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
