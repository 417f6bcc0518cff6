// TCP-to-TCP forwarding through the real binary on loopback: bytes both ways,
// lanes, the ways a session ends, and the stop with open sessions.

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.h"
#include "zelt_testing/skip.h"

namespace e2e {
namespace {

// A gateway with one TCP-to-TCP bridge from `local_port` to `forward`.
struct Gateway {
  Gateway(uint16_t local_port, const std::string &forward_table, const std::string &extra = "",
          const std::string &general = "") {
    dir.Write("logging.toml", kDebugLogging);
    auto cfg = dir.Write("gateway.toml",
                         fmt::format("{}[[bridge]]\n{}\n[bridge.local]\nhost = \"127.0.0.1\"\n"
                                     "port = \"{}\"\n[bridge.forward]\n{}\n",
                                     general, extra, local_port, forward_table));
    process = std::make_unique<GatewayProcess>(std::vector<std::string>{"-c", cfg}, dir.path());
    ready = process->WaitReady();
  }
  std::string Stop() {
    status = process->Stop();
    return process->Stdout();
  }
  TempDir dir;
  std::unique_ptr<GatewayProcess> process;
  bool ready = false;
  int status = -1;
};

std::string Forward(uint16_t port, const std::string &host = "\"127.0.0.1\"") {
  return fmt::format("host = {}\nport = {}", host, port);
}

struct SizeCase {
  const char *name;
  friend void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }
  const char *sizes;
  std::size_t payload;
};

class Bulk : public ::testing::TestWithParam<SizeCase> {};

TEST_P(Bulk, BothWaysAtOnceArriveWhole) {
  const auto &c = GetParam();
  const uint16_t local = FreePort(), server_port = FreePort();
  int listener = Listen(server_port);
  ASSERT_GE(listener, 0);
  Gateway gw(local, Forward(server_port), c.sizes);
  ASSERT_TRUE(gw.ready) << gw.process->Stdout() << gw.process->Stderr();

  const auto up = RandomBytes(c.payload, 1), down = RandomBytes(c.payload + 13, 2);
  auto server = std::async(std::launch::async, [&] {
    int fd = Accept(listener);
    auto got = Exchange(fd, down);
    Close(fd);
    return got;
  });
  int client = Connect(local);
  ASSERT_GE(client, 0);
  auto at_client = Exchange(client, up);
  auto at_server = server.get();
  Close(client);
  Close(listener);

  EXPECT_EQ(at_server.size(), up.size());
  EXPECT_EQ(Sha256(at_server), Sha256(up));
  EXPECT_EQ(at_client.size(), down.size());
  EXPECT_EQ(Sha256(at_client), Sha256(down));
  auto out = gw.Stop();
  EXPECT_EQ(gw.status, 0);
  EXPECT_EQ(Count(out, StatsLine(2, up.size(), down.size())), 1)
      << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Bulk,
    ::testing::Values(
        SizeCase{"defaults", "", 6 << 20},
        SizeCase{"odd_small", "session_buffer_size = \"7B\"\nmax_transfer_size = \"3B\"", 1 << 20},
        SizeCase{"tuned", "session_buffer_size = \"256KB\"\nmax_transfer_size = \"64KB\"",
                 4 << 20}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Lanes, ThreeLanesReachThreeServers) {
  const uint16_t local = FreePortRange(3), remote = FreePortRange(3);
  int listeners[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_GE(listeners[i] = Listen(static_cast<uint16_t>(remote + i)), 0);
  TempDir dir;
  dir.Write("logging.toml", kDebugLogging);
  auto cfg =
      dir.Write("gateway.toml",
                fmt::format("[[bridge]]\n[bridge.local]\nhost = \"127.0.0.1\"\nport = \"{}-{}\"\n"
                            "[bridge.forward]\nhost = \"127.0.0.1\"\nport = \"{}-{}\"\n",
                            local, local + 2, remote, remote + 2));
  GatewayProcess gw({"-c", cfg}, dir.path());
  ASSERT_TRUE(gw.WaitReady()) << gw.Stdout() << gw.Stderr();
  EXPECT_EQ(Count(gw.Stdout(),
                  fmt::format("gateway|info|Bridge-1: 127.0.0.1:{}-{}       tcp -> tcp       "
                              "[127.0.0.1]:{}-{}\n",
                              local, local + 2, remote, remote + 2)),
            1)
      << gw.Stdout();
  for (int i = 0; i < 3; ++i) {
    int client = Connect(static_cast<uint16_t>(local + i));
    ASSERT_GE(client, 0);
    int server = Accept(listeners[i]);
    ASSERT_GE(server, 0) << "lane " << i;
    const std::string msg = "lane " + std::to_string(i);
    SendAll(client, msg.data(), msg.size());
    ShutdownWrite(client);
    auto got = ReadAll(server);
    EXPECT_EQ(std::string(got.begin(), got.end()), msg);
    Close(server);
    Close(client);
  }
  for (int fd : listeners) Close(fd);
  EXPECT_EQ(gw.Stop(), 0);
}

// One session through a fresh gateway: `client` -> gateway -> `server`.
class Endings : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = Listen(server_port);
    ASSERT_TRUE(gw.ready);
    Reconnect();
  }
  // Opens the next session (ids count from 2).
  void Reconnect() {
    Close(client);
    Close(server);
    client = Connect(local);
    server = Accept(listener);
    ASSERT_GE(server, 0);
    ++uid;
  }
  void TearDown() override {
    Close(client);
    Close(server);
    Close(listener);
  }
  const uint16_t local = FreePort(), server_port = FreePort();
  int listener = -1, client = -1, server = -1;
  uint32_t uid = 1;
  Gateway gw{local, Forward(server_port)};
};

// Either end may end its stream first: the other end reads every byte and
// then the end of the stream, while the other direction stays open until
// that end closes in turn and the first one reads its bytes and a clean end.
TEST_F(Endings, AHalfCloseCrossesEitherWay) {
  struct Row {
    const char *name;
    bool client_first;
    std::string first, second;
  };
  const Row rows[] = {{"the client ends first", true, "hello", "worlds"},
                      {"the server ends first", false, "abc", "de"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (&row != &rows[0]) Reconnect();
    int &first = row.client_first ? client : server;
    int &second = row.client_first ? server : client;
    ASSERT_TRUE(SendAll(first, row.first.data(), row.first.size()));
    ShutdownWrite(first);
    std::vector<uint8_t> got;
    EXPECT_EQ(ReadToEnd(second, got), End::eof);
    EXPECT_EQ(std::string(got.begin(), got.end()), row.first);
    ASSERT_TRUE(SendAll(second, row.second.data(), row.second.size()));
    Close(second);
    second = -1;
    got.clear();
    EXPECT_EQ(ReadToEnd(first, got), End::eof);
    EXPECT_EQ(std::string(got.begin(), got.end()), row.second);
    const std::string &up = row.client_first ? row.first : row.second;
    const std::string &down = row.client_first ? row.second : row.first;
    EXPECT_TRUE(gw.process->WaitForOutput(StatsLine(uid, up.size(), down.size())))
        << gw.process->Stdout();
  }
  const auto out = gw.Stop();
  EXPECT_EQ(gw.status, 0);
  EXPECT_EQ(Count(out, ":Stats "), 2) << out;
  EXPECT_EQ(Count(out, "Session error"), 0) << out;
}

// A reset on one side reaches the far side as a reset, after the bytes that
// did arrive: the far side must not take the cut stream for a whole one. A
// reset client is no session error; a reset server is.
TEST_F(Endings, ResetsReachTheFarSideAsResets) {
  struct Row {
    const char *name;
    bool client_resets;
    const char *session_error;
  };
  const Row rows[] = {{"reset by the client", true, nullptr},
                      {"reset by the server", false, "Connection reset by peer"}};
  const auto bytes = RandomBytes(256 << 10, 3);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (&row != &rows[0]) Reconnect();
    int &resetting = row.client_resets ? client : server;
    const int far = row.client_resets ? server : client;
    ASSERT_TRUE(SendAll(resetting, bytes.data(), bytes.size()));
    ASSERT_EQ(ReadAll(far, bytes.size()), bytes);
    Reset(resetting);
    resetting = -1;
    std::vector<uint8_t> more;
    EXPECT_EQ(ReadToEnd(far, more), End::reset);
    EXPECT_TRUE(more.empty());
    EXPECT_TRUE(gw.process->WaitForOutput(row.client_resets ? StatsLine(uid, bytes.size(), 0)
                                                            : StatsLine(uid, 0, bytes.size())))
        << gw.process->Stdout();
  }
  const auto out = gw.Stop();
  for (const Row &row : rows) {
    const std::string id = std::to_string(&row - rows + 2);
    EXPECT_EQ(Count(out, "|" + id + ":Session error"), row.session_error ? 1 : 0) << row.name;
    if (row.session_error) {
      EXPECT_EQ(Count(out, fmt::format("gateway|error|{}:Session error: {} (client 127.0.0.1:", id,
                                       row.session_error)),
                1)
          << row.name << "\n"
          << out;
    }
  }
}

struct ConnectCase {
  const char *name;
  friend void PrintTo(const ConnectCase &c, std::ostream *os) { *os << c.name; }
  bool second_accepts;  // 127.0.0.2 listens on the forward port
  const char *hosts;
  // The session's error, or null when the second endpoint takes it.
  const char *session_error;
};

class Connecting : public ::testing::TestWithParam<ConnectCase> {};

// The forward endpoints are tried in order until one accepts; when none
// does, the client is reset and the last endpoint's error is the session's.
TEST_P(Connecting, EndpointsAreTriedInOrder) {
  const auto &c = GetParam();
  const uint16_t local = FreePort(), server_port = FreePort();
  int listener = c.second_accepts ? ListenOn("127.0.0.2", server_port) : -1;
  Gateway gw(local, Forward(server_port, c.hosts));
  ASSERT_TRUE(gw.ready) << gw.process->Stdout();
  int client = Connect(local);
  ASSERT_GE(client, 0);
  if (c.second_accepts) {
    int server = Accept(listener);
    ASSERT_GE(server, 0);
    SendAll(client, "ping", 4);
    EXPECT_EQ(ReadAll(server, 4).size(), 4u);
    Close(server);
  }
  std::vector<uint8_t> got;
  EXPECT_EQ(ReadToEnd(client, got), c.second_accepts ? End::eof : End::reset);
  Close(client);
  ASSERT_TRUE(gw.process->WaitForOutput(StatsLine(2, c.second_accepts ? 4 : 0, 0)))
      << gw.process->Stdout();
  const auto out = gw.Stop();
  if (c.session_error) {
    EXPECT_EQ(Count(out, fmt::format("gateway|error|2:Session error: {} (client 127.0.0.1:",
                                     c.session_error)),
              1)
        << out;
  } else {
    EXPECT_EQ(Count(out, "Session error"), 0) << out;
  }
  Close(listener);
}

INSTANTIATE_TEST_SUITE_P(Table, Connecting,
                         ::testing::Values(ConnectCase{"refusing_then_accepting", true,
                                                       "[\"127.0.0.1\", \"127.0.0.2\"]", nullptr},
                                           ConnectCase{"all_refusing", false,
                                                       "[\"127.0.0.1\", \"127.0.0.1\"]",
                                                       "Connection refused"}),
                         [](const auto &info) { return std::string(info.param.name); });

// SIGTERM with open sessions stops each of them once, and the process exits 0.
TEST(Stop, OpenSessionsAreClosedOnce) {
  for (int threads : {1, 4}) {
    const uint16_t local = FreePort(), server_port = FreePort();
    int listener = Listen(server_port);
    Gateway gw(local, Forward(server_port), "",
               fmt::format("[general]\nthread_count = {}\n", threads));
    ASSERT_TRUE(gw.ready);
    constexpr int kSessions = 5;
    std::vector<int> clients, servers;
    for (int i = 0; i < kSessions; ++i) {
      clients.push_back(Connect(local));
      servers.push_back(Accept(listener));
      ASSERT_GE(servers.back(), 0);
      SendAll(clients.back(), "hi", 2);
      ASSERT_EQ(ReadAll(servers.back(), 2).size(), 2u);
    }
    auto out = gw.Stop();
    EXPECT_EQ(gw.status, 0) << gw.process->Stderr();
    // One Stats line per session, written as it closes. (The write of the
    // last bytes may not have completed when the stop runs.)
    EXPECT_EQ(Count(out, ":Stats "), kSessions) << out;
    EXPECT_EQ(Count(out, ":Stats downstream_received=2, upstream_sent="), kSessions) << out;
    for (int i = 0; i < kSessions; ++i) {
      EXPECT_TRUE(WaitClosedByPeer(clients[i]));
      EXPECT_TRUE(WaitClosedByPeer(servers[i]));
      Close(clients[i]);
      Close(servers[i]);
    }
    EXPECT_LT(Connect(local, 50ms), 0);
    Close(listener);
  }
}

// Out of descriptors, a lane logs the failure once and accepts again when
// descriptors are free, instead of giving up for the rest of the run.
TEST(Accepting, DescriptorShortageIsRetried) {
#ifdef __SANITIZE_ADDRESS__
  ZTEST_SKIP_IN_THIS_BUILD()
      << "the sanitizer runtime itself needs descriptors (its checks open pipes)";
#endif
  const uint16_t local = FreePort(), server_port = FreePort();
  int listener = Listen(server_port);
  TempDir dir;
  dir.Write("logging.toml", kDebugLogging);
  auto cfg = dir.Write("gateway.toml",
                       fmt::format("[general]\nthread_count = 1\n[[bridge]]\n[bridge.local]\n"
                                   "host = \"127.0.0.1\"\nport = {}\n[bridge.forward]\n"
                                   "host = \"127.0.0.1\"\nport = {}\n",
                                   local, server_port));
  GatewayProcess gw({"-c", cfg}, dir.path(), {"prlimit", "--nofile=24"});
  ASSERT_TRUE(gw.WaitReady()) << gw.Stdout() << gw.Stderr();
  std::vector<int> clients, servers;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(Connect(local));
    int s = Accept(listener, 300ms);
    if (s >= 0) servers.push_back(s);
  }
  ASSERT_TRUE(gw.WaitForOutput("HandleAccept: ec=Too many open files")) << gw.Stdout();
  for (int fd : clients) Close(fd);
  for (int fd : servers) Close(fd);
  // Once the sessions are gone a new connection goes through again. Sessions
  // of the closed clients may still reach the server first: skip those.
  int client = Connect(local);
  SendAll(client, "again", 5);
  bool through = false;
  for (int attempt = 0; attempt < 40 && !through; ++attempt) {
    int server = Accept(listener, 250ms);
    if (server < 0) continue;
    auto got = ReadAll(server, 5);
    through = std::string(got.begin(), got.end()) == "again";
    Close(server);
  }
  EXPECT_TRUE(through) << gw.Stdout();
  Close(client);
  EXPECT_EQ(gw.Stop(), 0);
  EXPECT_EQ(Count(gw.Stdout(), "HandleAccept: ec="), 1) << gw.Stdout();
  Close(listener);
}

// A burst of clients far beyond a queue of 128 that arrives while the event
// loop cannot accept (the gateway stopped): once it runs again, every
// client's request reaches the server whole. Behind a short accept queue
// the kernel answers the clients beyond it with cookies and drops what they
// then send, so those requests were lost.
TEST(Accepting, ABurstBeyondTheQueueArrivesWhole) {
  constexpr int kClients = 400;
  const std::string request(1000, 'r');
  const uint16_t local = FreePort(), server_port = FreePort();
  int listener = Listen(server_port);
  Gateway gw(local, Forward(server_port));
  ASSERT_TRUE(gw.ready);
  // The server takes every connection and counts the requests that end
  // whole.
  std::atomic<int> whole{0};
  std::atomic<bool> done{false};
  std::thread server([&] {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<size_t> got(1);
    while (!done.load()) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0 || fds[i].fd < 0) continue;
        if (i == 0) {
          fds.push_back({accept(listener, nullptr, nullptr), POLLIN, 0});
          got.push_back(0);
          continue;
        }
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          got[i] += static_cast<size_t>(n);
          continue;
        }
        if (n == 0 && got[i] == request.size()) ++whole;
        Close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) Close(fds[i].fd);
  });
  gw.process->Signal(SIGSTOP);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(local);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  gw.process->Signal(SIGCONT);
  // Every client sends its request and its end once it is connected.
  int sent = 0;
  for (int fd : clients) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 10000) == 1 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                       static_cast<ssize_t>(request.size()))
      sent += shutdown(fd, SHUT_WR) == 0 ? 1 : 0;
  }
  for (int i = 0; i < 200 && whole.load() < sent; ++i) std::this_thread::sleep_for(100ms);
  done.store(true);
  server.join();
  EXPECT_EQ(sent, kClients);
  EXPECT_EQ(whole.load(), kClients);
  for (int fd : clients) Close(fd);
  Close(listener);
}

// Out of descriptors for its forward socket, a session reports the real
// error ("Too many open files") at error level, not "Operation canceled",
// and the accepted client is reset.
TEST(ForwardSide, DescriptorShortageIsReported) {
#ifdef __SANITIZE_ADDRESS__
  ZTEST_SKIP_IN_THIS_BUILD()
      << "the sanitizer runtime itself needs descriptors (its checks open pipes)";
#endif
  const uint16_t local = FreePort(), server_port = FreePort();
  int listener = Listen(server_port);
  Gateway gw(local, Forward(server_port), "", "[general]\nthread_count = 1\n");
  ASSERT_TRUE(gw.ready) << gw.process->Stdout();
  // A first session: once it has been served the event loop runs, so every
  // descriptor that the start-up opens is open (the signal set's among them).
  {
    const int first = Connect(local);
    const int server = Accept(listener);
    ASSERT_GE(server, 0);
    Close(first);
    Close(server);
    ASSERT_TRUE(gw.process->WaitForOutput(StatsLine(2, 0, 0))) << gw.process->Stdout();
  }
  // Lower the running gateway's limit so that exactly one descriptor number
  // is free below it: the next accept takes it, the forward socket finds none.
  std::set<int> open;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(gw.process->pid()) + "/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  rlim_t limit = 1;
  while (limit - std::count_if(open.begin(), open.end(),
                               [&](int fd) { return static_cast<rlim_t>(fd) < limit; }) !=
         1)
    ++limit;
  const rlimit rl{limit, limit};
  ASSERT_EQ(prlimit(gw.process->pid(), RLIMIT_NOFILE, &rl, nullptr), 0);

  int client = Connect(local);
  ASSERT_GE(client, 0);
  std::vector<uint8_t> got;
  EXPECT_EQ(ReadToEnd(client, got), End::reset);
  EXPECT_EQ(Accept(listener, 100ms), -1);
  Close(client);
  ASSERT_TRUE(gw.process->WaitForOutput(StatsLine(3, 0, 0))) << gw.process->Stdout();
  auto out = gw.Stop();
  EXPECT_EQ(Count(out, "gateway|error|3:Session error: Too many open files (client 127.0.0.1:"), 1)
      << out;
  EXPECT_EQ(Count(out, "Operation canceled"), 0) << out;
  Close(listener);
}

}  // namespace
}  // namespace e2e
