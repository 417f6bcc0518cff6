// A host that completes the transport's cookie exchange again and again,
// each time from a port of its own, and never goes further: every cookie
// echo it sends would make the far gateway hold a half-open connection (a
// readiness pair of two descriptors, and memory) until connection
// initialisation gives up on it. Through the real binary, with packets built
// from the wire format.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "support.h"

namespace e2e {
namespace {

// The handshake's packets: an init is its kind and seven zero bytes; the
// init-ack carries the cookie length in byte 2 and the cookie from byte 8;
// a cookie echo is its kind, byte 2 the cookie length, a 32-bit counter in
// bytes 4-7 and the cookie from byte 8.
constexpr uint8_t kInit = 0x42, kInitAck = 0x43, kCookieEcho = 0x44;
constexpr std::size_t kHeader = 8;

// Floods 127.0.0.1:port with valid cookie echoes from 127.0.0.2: rounds of
// `width` sockets on fresh ports, each asking for a cookie and echoing it.
class EchoFlood {
 public:
  EchoFlood(uint16_t port, int width) : thread_([this, port, width] { Run(port, width); }) {}
  ~EchoFlood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t echoes() const { return echoes_; }

 private:
  void Run(uint16_t port, int width) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    while (!stop_) {
      std::vector<int> fds;
      for (int i = 0; i < width; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
          close(fd);
          break;
        }
        const uint8_t init[kHeader] = {kInit};
        sendto(fd, init, sizeof init, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        fds.push_back(fd);
      }
      for (int fd : fds) {
        uint8_t ack[256];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        const ssize_t n = recv(fd, ack, sizeof ack, 0);
        if (n < static_cast<ssize_t>(kHeader) || ack[0] != kInitAck ||
            static_cast<std::size_t>(n) < kHeader + ack[2])
          continue;
        std::vector<uint8_t> echo(kHeader + ack[2], 0);
        echo[0] = kCookieEcho;
        echo[2] = ack[2];
        std::memcpy(echo.data() + kHeader, ack + kHeader, ack[2]);
        if (sendto(fd, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >
            0)
          ++echoes_;
      }
      for (int fd : fds) close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> echoes_{0};
  std::thread thread_;
};

// One request through the pair and its answer, served by a thread.
std::vector<uint8_t> RequestThroughThePair(int server, uint16_t near_port,
                                           const std::vector<uint8_t> &request,
                                           const std::vector<uint8_t> &answer) {
  auto served = std::async(std::launch::async, [&] {
    const int fd = Accept(server, 10s);
    if (fd < 0) return std::vector<uint8_t>{};
    auto got = Exchange(fd, answer);
    Close(fd);
    return got;
  });
  const int client = Connect(near_port);
  std::vector<uint8_t> got = client >= 0 ? Exchange(client, request) : std::vector<uint8_t>{};
  if (client >= 0) Close(client);
  EXPECT_EQ(Sha256(served.get()), Sha256(request));
  return got;
}

// Both gateways may open 512 descriptors, which an unbounded flood of
// half-open connections (two descriptors each) would exhaust within a
// second. The far gateway holds at most a quarter of its limit's worth of
// them from the flooding host, counts the echoes it drops with a line per
// doubling, and a client of the pair connects and is served whole while the
// flood goes on.
TEST(HalfOpen, CookieEchoFloodLeavesRoomForAClient) {
  constexpr int kFiles = 512;
  const uint16_t server_port = FreePort();
  const int server = Listen(server_port);
  ASSERT_GE(server, 0);
  PairOptions options;
  options.launcher = {"prlimit", fmt::format("--nofile={}:{}", kFiles, kFiles)};
  GatewayPair pair(server_port, options);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();
  const int far_pid = pair.far->process->pid();
  const int idle_fds = FootprintOf(far_pid).fds;

  EchoFlood flood(pair.far_port, 64);
  // Far more echoes than the limit has descriptors for, before the client.
  auto wait_for_echoes = [&flood](uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (flood.echoes() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return flood.echoes() >= n;
  };
  ASSERT_TRUE(wait_for_echoes(kFiles));
  std::atomic<bool> sampling{true};
  auto most_fds = std::async(std::launch::async, [&] {
    int most = 0;
    while (sampling) {
      most = std::max(most, FootprintOf(far_pid).fds);
      std::this_thread::sleep_for(5ms);
    }
    return most;
  });
  const auto request = RandomBytes(64 << 10, 91), answer = RandomBytes(96 << 10, 92);
  const auto got = RequestThroughThePair(server, pair.near_port, request, answer);
  EXPECT_EQ(Sha256(got), Sha256(answer)) << pair.Outputs();
  // The flood keeps going for a while after the session.
  EXPECT_TRUE(wait_for_echoes(flood.echoes() + 1000));
  sampling = false;
  const int most = most_fds.get();
  flood.Stop();
  Close(server);

  // A quarter of 512 in all and a quarter of that from one host: 32
  // half-open connections, 64 descriptors, plus the session's few.
  std::cerr << fmt::format("{} cookie echoes; far gateway descriptors {} idle, {} at most\n",
                           flood.echoes(), idle_fds, most);
  EXPECT_LE(most, idle_fds + 2 * 32 + 16);
  const std::string far = pair.far->Out();
  const int lines = Count(far, "half-open limit (32 from one address, 128 in all): ");
  EXPECT_GE(lines, 6) << far.substr(0, 4000);  // 1, 2, ..., 32 drops at least
  EXPECT_LE(lines, 20);
  EXPECT_EQ(Count(far, "could not make a connection"), 0) << far.substr(0, 4000);
  EXPECT_EQ(pair.far->Stop(), 0) << pair.Outputs();
  EXPECT_EQ(pair.near->Stop(), 0) << pair.Outputs();
}

}  // namespace
}  // namespace e2e
