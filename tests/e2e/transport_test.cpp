// Bridges over the transport through the real binary on loopback: transport
// lanes, connects and accepts through two gateways, connect failures, the
// stop with open transport sessions, and many transport connections at once.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "support.h"

namespace e2e {
namespace {

const std::string kLoopbackHost = "\"127.0.0.1\"";

// The highest descriptor number the process holds.
int HighestDescriptor(int pid) {
  int highest = -1;
  for (const auto &entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  return highest;
}

// Whether process `pid` catches `signal`, as its status in /proc shows; waits
// up to two seconds for it to start catching.
bool WaitCatching(int pid, int signal) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  do {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A session crosses both gateways: the near one connects over the transport,
// the far one accepts it and connects to the server. Both log the bridge, the
// transport listener is up, and a stop ends both sessions and both processes.
TEST(TransportPair, ConnectsAndAcceptsThroughTwoGateways) {
  const uint16_t server_port = FreePort();
  int listener = Listen(server_port);
  GatewayPair pair(server_port);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();
  const std::string far_out = pair.far->Out(), near_out = pair.near->Out();
  EXPECT_EQ(Count(far_out, fmt::format("gateway|info|Bridge-1: 127.0.0.1:{}      zelt -> tcp  "
                                       "     [127.0.0.1]:{}\n",
                                       pair.far_port, server_port)),
            1)
      << far_out;
  EXPECT_EQ(Count(near_out, fmt::format("gateway|info|Bridge-1: 127.0.0.1:{}       tcp -> zelt  "
                                        "    [127.0.0.1]:{}\n",
                                        pair.near_port, pair.far_port)),
            1)
      << near_out;
  // The lower layer's lines reach "zelt.io-c" at their own level.
  EXPECT_EQ(Count(far_out,
                  fmt::format("zelt.io-c|info|1:ZELT Listening [127.0.0.1:{}]\n", pair.far_port)),
            1)
      << far_out;

  int client = Connect(pair.near_port);
  ASSERT_GE(client, 0);
  int server = Accept(listener);
  ASSERT_GE(server, 0) << pair.Outputs();
  // Bytes cross both ways, and each end's end of stream reaches the other.
  ASSERT_TRUE(SendAll(client, "ping", 4));
  ShutdownWrite(client);
  std::vector<uint8_t> at_server, at_client;
  EXPECT_EQ(ReadToEnd(server, at_server), End::eof) << pair.Outputs();
  ASSERT_TRUE(SendAll(server, "pong!", 5));
  ShutdownWrite(server);
  EXPECT_EQ(ReadToEnd(client, at_client), End::eof) << pair.Outputs();
  EXPECT_EQ(std::string(at_server.begin(), at_server.end()), "ping");
  EXPECT_EQ(std::string(at_client.begin(), at_client.end()), "pong!");
  for (const auto *gw : {pair.near.get(), pair.far.get()})
    EXPECT_TRUE(gw->process->WaitForOutput(StatsLine(2, 4, 5))) << gw->Out();

  EXPECT_EQ(pair.near->Stop(), 0) << pair.Outputs();
  EXPECT_EQ(pair.far->Stop(), 0) << pair.Outputs();
  for (const auto *gw : {pair.near.get(), pair.far.get()}) {
    const auto out = gw->Out();
    EXPECT_EQ(Count(out, ":Stats "), 1) << out;
    EXPECT_EQ(Count(out, "gateway|error|") + Count(out, "s2s|error|"), 0) << out;
  }
  Close(client);
  Close(server);
  Close(listener);
}

struct EndpointCase {
  const char *name;
  friend void PrintTo(const EndpointCase &c, std::ostream *os) { *os << c.name; }
  // The near gateway's forward hosts; {far} stands for a far gateway's address.
  const char *hosts;
  // Whether the session reaches the server through a far gateway.
  bool reaches_server;
  // The session's error, or null when it reaches the server.
  const char *session_error;
};

class TransportConnect : public ::testing::TestWithParam<EndpointCase> {};

// The forward endpoints are tried in order, one transport connect each; a
// connect that fails inside the library moves on at once, and the last
// failure ends the session with its own error.
TEST_P(TransportConnect, EndpointsAreTriedInOrder) {
  const auto &c = GetParam();
  const uint16_t server_port = FreePort();
  int listener = Listen(server_port);
  PairOptions options;
  options.near_forward_host = c.hosts;
  GatewayPair pair(server_port, options);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();
  int client = Connect(pair.near_port);
  ASSERT_GE(client, 0);
  int server = Accept(listener, c.reaches_server ? 10s : 300ms);
  EXPECT_EQ(server >= 0, c.reaches_server) << pair.Outputs();
  if (!c.reaches_server) {
    std::vector<uint8_t> got;
    EXPECT_EQ(ReadToEnd(client, got), End::reset);
    ASSERT_TRUE(pair.near->process->WaitForOutput(StatsLine(2, 0, 0))) << pair.near->Out();
  } else {
    ASSERT_TRUE(SendAll(client, "ping", 4));
    EXPECT_EQ(ReadAll(server, 4).size(), 4u) << pair.Outputs();
  }
  EXPECT_EQ(pair.near->Stop(), 0);
  EXPECT_EQ(pair.far->Stop(), 0);
  const auto out = pair.near->Out();
  if (c.session_error) {
    EXPECT_EQ(Count(out, fmt::format("gateway|error|2:Session error: {} (client 127.0.0.1:",
                                     c.session_error)),
              1)
        << out;
  } else {
    EXPECT_EQ(Count(out, "Session error"), 0) << out;
  }
  Close(server);
  Close(client);
  Close(listener);
}

// The transport's UDP socket may not be connected to a broadcast address:
// the connect fails before any datagram leaves.
INSTANTIATE_TEST_SUITE_P(Table, TransportConnect,
                         ::testing::Values(EndpointCase{"unusable_address", "[\"255.255.255.255\"]",
                                                        false, "Permission denied"},
                                           EndpointCase{"unusable_then_far_gateway",
                                                        "[\"255.255.255.255\", \"127.0.0.1\"]",
                                                        true, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

// Port ranges pair one to one into lanes on both gateways: each transport
// lane listens on its own UDP port and reaches its own server.
TEST(TransportLane, ThreeLanesReachThreeServers) {
  const uint16_t near = FreePortRange(3), udp = FreeUdpPortRange(3), servers = FreePortRange(3);
  int listeners[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_GE(listeners[i] = Listen(static_cast<uint16_t>(servers + i)), 0);
  auto range = [](uint16_t base) { return fmt::format("\"{}-{}\"", base, base + 2); };
  auto side = [&](const char *protocol, uint16_t base) {
    return fmt::format("protocol = \"{}\"\nhost = {}\nport = {}\n", protocol, kLoopbackHost,
                       range(base));
  };
  OneBridge far(side("zelt", udp), side("tcp", servers));
  ASSERT_TRUE(far.ready) << far.Out();
  OneBridge near_gw(side("tcp", near), side("zelt", udp));
  ASSERT_TRUE(near_gw.ready) << near_gw.Out();
  EXPECT_EQ(Count(far.Out(), "ZELT Listening"), 3) << far.Out();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(static_cast<uint16_t>(near + i)));
    int server = Accept(listeners[i]);
    EXPECT_GE(server, 0) << "lane " << i << "\n" << near_gw.Out() << far.Out();
    Close(server);
  }
  EXPECT_EQ(near_gw.Stop(), 0);
  EXPECT_EQ(far.Stop(), 0);
  for (int fd : clients) Close(fd);
  for (int fd : listeners) Close(fd);
}

// A transport lane whose port is taken fails start-up, naming its step, its
// bridge and the address it could not bind.
TEST(TransportLane, StartUpFailsOnABusyPort) {
  const uint16_t port = FreeUdpPort();
  int busy = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  OneBridge gw(Side("zelt", kLoopbackHost, port), Side("tcp", kLoopbackHost, FreePort()));
  EXPECT_EQ(gw.process->Wait(), 255);
  EXPECT_EQ(gw.process->Stderr(),
            fmt::format("Gateway::Main: bind: Address already in use (Bridge-1 listening on zelt "
                        "127.0.0.1:{})\n",
                        port));
  close(busy);
}

// SIGTERM with open transport sessions: both gateways close each session once
// and exit with 0 well within the transport's own close deadlines.
TEST(TransportPair, StopWithOpenTransportSessions) {
  const uint16_t server_port = FreePort();
  int listener = Listen(server_port);
  PairOptions options;
  options.near_general = "[general]\nthread_count = 3\n";
  GatewayPair pair(server_port, options);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();
  constexpr int kSessions = 5;
  std::vector<int> clients, servers;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(Connect(pair.near_port));
    servers.push_back(Accept(listener));
    ASSERT_GE(servers.back(), 0) << pair.Outputs();
  }
  ASSERT_TRUE(pair.near->process->WaitForOutput("state=Open", 10s, kSessions));
  ASSERT_TRUE(pair.far->process->WaitForOutput("state=Open", 10s, kSessions));
  pair.near->process->Signal(SIGTERM);
  pair.far->process->Signal(SIGTERM);
  EXPECT_EQ(pair.near->Stop(10s), 0) << pair.Outputs();
  EXPECT_EQ(pair.far->Stop(10s), 0) << pair.Outputs();
  for (const auto *gw : {pair.near.get(), pair.far.get()}) {
    const auto out = gw->Out();
    int closed = 0;
    for (auto &line : LinesWith(out, "s2s|debug|"))
      if (line.size() > 7 && line.compare(line.size() - 7, 7, ":Closed") == 0) ++closed;
    EXPECT_EQ(closed, kSessions) << out;
    EXPECT_EQ(Count(out, "Mgr destroyed with"), 0) << out;
  }
  for (int fd : clients) Close(fd);
  for (int fd : servers) Close(fd);
  Close(listener);
}

// 200 transport connections at once, with every descriptor of both gateways
// numbered above 1,024 and the near gateway on its default two threads: they
// are all under way together, and the far gateway's lane accepts them all.
TEST(TransportPair, ManyConcurrentConnectionsWithHighDescriptors) {
  constexpr int kConnections = 200;
  const uint16_t server_port = FreePort();
  int listener = Listen(server_port);
  PairOptions options;
  // Both gateways start with 1,100 descriptors taken, so every socket and
  // readiness descriptor they open is numbered above 1,024.
  options.launcher = {"bash", "-c",
                      "ulimit -n 8192 && for i in $(seq 1100); do exec {fd}</dev/null; done; "
                      "exec \"$@\"",
                      "bash"};
  GatewayPair pair(server_port, options);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();
  std::vector<int> clients, servers;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(Connect(pair.near_port));
    ASSERT_GE(clients.back(), 0);
  }
  while (static_cast<int>(servers.size()) < kConnections) {
    int fd = Accept(listener, 20s);
    if (fd < 0) break;
    servers.push_back(fd);
  }
  EXPECT_EQ(static_cast<int>(servers.size()), kConnections) << pair.Outputs();
  EXPECT_TRUE(pair.far->process->WaitForOutput("Accepted new connection!", 10s, kConnections));
  EXPECT_GT(HighestDescriptor(pair.far->process->pid()), 1024 + 2 * kConnections);
  EXPECT_GT(HighestDescriptor(pair.near->process->pid()), 1024 + 2 * kConnections);
  EXPECT_EQ(pair.near->Stop(20s), 0);
  EXPECT_EQ(pair.far->Stop(20s), 0);
  EXPECT_EQ(Count(pair.far->Out(), "gateway|error|"), 0) << pair.far->Out();
  for (int fd : clients) Close(fd);
  for (int fd : servers) Close(fd);
  Close(listener);
}

// The far gateway vanishes without a word: the near gateway's session ends
// with a time-out once the transport has heard nothing for its inactivity
// limit (two seconds in this build), and its client is reset. The seconds the
// line counts depend on when the timer's turn comes, so only the text is held.
TEST(TransportPair, FarGatewayGoneEndsTheSessionWithATimeOut) {
  const uint16_t server_port = FreePort();
  int listener = Listen(server_port);
  PairOptions options;
  options.near_binary = ShortInactivityGatewayBinary();
  GatewayPair pair(server_port, options);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();
  int client = Connect(pair.near_port);
  int server = Accept(listener);
  ASSERT_GE(server, 0) << pair.Outputs();
  ASSERT_TRUE(pair.near->process->WaitForOutput("state=Open"));
  pair.far->process->Signal(SIGKILL);
  std::vector<uint8_t> got;
  EXPECT_EQ(ReadToEnd(client, got, 15s), End::reset) << pair.near->Out();
  ASSERT_TRUE(pair.near->process->WaitForOutput(StatsLine(2, 0, 0))) << pair.near->Out();
  EXPECT_EQ(pair.near->Stop(), 0);
  const auto out = pair.near->Out();
  EXPECT_EQ(Count(out, "1:Connection timed out after "), 1) << out;
  EXPECT_EQ(Count(out, "gateway|error|2:Session error: Connection timed out (client 127.0.0.1:"), 1)
      << out;
  Close(client);
  Close(server);
  Close(listener);
}

struct CrashCase {
  const char *name;
  friend void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.name; }
  const char *local, *forward;
  // The level of "zelt.io-c" in the logging file.
  const char *library_level;
  int status;
  bool line;
};

class CrashHandler : public ::testing::TestWithParam<CrashCase> {};

// A gateway with a transport bridge has the crash handler: a fatal signal is
// reported with its back-trace on standard error, written there directly
// since the log's own locks may be held by the thread it stopped (unless
// "zelt.io-c" is off), and the process aborts. A gateway without one keeps
// the signal's default action.
TEST_P(CrashHandler, IsInstalledWithATransportBridge) {
  const auto &c = GetParam();
  std::string logging = kTransportLogging;
  logging.replace(logging.rfind("level = \"info\""), 14,
                  fmt::format("level = \"{}\"", c.library_level));
  OneBridge gw(Side(c.local, kLoopbackHost, c.local[0] == 'z' ? FreeUdpPort() : FreePort()),
               Side(c.forward, kLoopbackHost, FreePort()), "", {"prlimit", "--core=0"}, logging);
  ASSERT_TRUE(gw.ready) << gw.Out() << gw.process->Stderr();
  // The bridge's line comes before the transport starts: wait until the
  // process catches the signal.
  if (c.status == 128 + SIGABRT) {
    ASSERT_TRUE(WaitCatching(gw.process->pid(), SIGQUIT));
  }
  gw.process->Signal(SIGQUIT);
  EXPECT_EQ(gw.process->Wait(), c.status);
  const std::string err = gw.process->Stderr();
  EXPECT_EQ(Count(err, "Process received signal SIGQUIT(3)\nBacktrace hash:0x"), c.line ? 1 : 0)
      << err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashHandler,
    ::testing::Values(CrashCase{"tcp_to_tcp", "tcp", "tcp", "info", 128 + SIGQUIT, false},
                      CrashCase{"tcp_to_zelt", "tcp", "zelt", "info", 128 + SIGABRT, true},
                      CrashCase{"zelt_to_tcp_library_log_off", "zelt", "tcp", "off", 128 + SIGABRT,
                                false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
