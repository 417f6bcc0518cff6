// Hosts that complete the transport's cookie exchange again and again, each
// time from a port of their own, and never go further: every cookie echo
// they send makes the far gateway hold a half-open connection (a readiness
// pair of two descriptors, and memory) until connection initialisation gives
// up on it or a newer echo takes its place. Through the real binary, with
// packets built from the wire format.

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

// Floods 127.0.0.1:port with valid cookie echoes from `hosts` addresses,
// 127.0.0.2 and on, some `per_second` a second: rounds of sockets on fresh
// ports, each from the next host, asking for a cookie and echoing it.
class EchoFlood {
 public:
  EchoFlood(uint16_t port, int hosts, int per_second)
      : thread_([this, port, hosts, per_second] { Run(port, hosts, per_second); }) {}
  ~EchoFlood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t echoes() const { return echoes_; }

 private:
  void Run(uint16_t port, int hosts, int per_second) {
    constexpr int kRound = 40;
    const auto period = std::chrono::microseconds(1000000LL * kRound / per_second);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint32_t host = 0;
    auto next_round = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<int> fds;
      for (int i = 0; i < kRound; ++i) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000002 + host++ % static_cast<uint32_t>(hosts));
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
      next_round += period;
      std::this_thread::sleep_until(next_round);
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

// A flood from 200 hosts, up to 2,000 echoes a second, keeps every half-open
// place of the far gateway taken (a quarter of its 512 descriptors' worth:
// 128). Each new echo takes the place of the oldest connection that has not
// progressed, so clients of the pair still get in, one after another, while
// the flood goes on (each session is given ten seconds, the time the flood's
// connections would otherwise hold their places, after which the flood
// retakes a freed place within a millisecond). The far gateway's descriptors
// stay bounded, and it counts the connections it ends (and the echoes it
// drops while those it ended are still on their way out) with a line per
// doubling.
TEST(HalfOpen, CookieEchoFloodLeavesRoomForAClient) {
  constexpr int kFiles = 512, kPlaces = kFiles / 4, kClients = 4;
  const uint16_t server_port = FreePort();
  const int server = Listen(server_port);
  ASSERT_GE(server, 0);
  PairOptions options;
  options.launcher = {"prlimit", fmt::format("--nofile={}:{}", kFiles, kFiles)};
  GatewayPair pair(server_port, options);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();
  const int far_pid = pair.far->process->pid();
  const int idle_fds = FootprintOf(far_pid).fds;

  EchoFlood flood(pair.far_port, 200, 2000);
  // Twice as many echoes as there are places, before the first client.
  auto wait_for_echoes = [&flood](uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (flood.echoes() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return flood.echoes() >= n;
  };
  ASSERT_TRUE(wait_for_echoes(2 * kPlaces));
  std::atomic<bool> sampling{true};
  auto most_fds = std::async(std::launch::async, [&] {
    int most = 0;
    while (sampling) {
      most = std::max(most, FootprintOf(far_pid).fds);
      std::this_thread::sleep_for(5ms);
    }
    return most;
  });
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    const auto request = RandomBytes(64 << 10, 91 + i), answer = RandomBytes(96 << 10, 191 + i);
    const auto got = RequestThroughThePair(server, pair.near_port, request, answer);
    EXPECT_EQ(Sha256(got), Sha256(answer)) << pair.Outputs().substr(0, 8000);
    std::cerr << fmt::format("client {} served in {} ms\n", i,
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
  }
  // The flood keeps going for a while after the sessions.
  EXPECT_TRUE(wait_for_echoes(flood.echoes() + 1000));
  sampling = false;
  const int most = most_fds.get();
  flood.Stop();
  Close(server);

  // Two descriptors for each place and for each of the eighth as many
  // connections on their way out, and the sessions' few.
  std::cerr << fmt::format("{} cookie echoes; far gateway descriptors {} idle, {} at most\n",
                           flood.echoes(), idle_fds, most);
  EXPECT_LE(most, idle_fds + 2 * (kPlaces + kPlaces / 8) + 16);
  const std::string far = pair.far->Out();
  const int ended = Count(far, "idle connections ended for newer ones");
  const int dropped = Count(far, "cookie echoes dropped");
  EXPECT_GE(ended, 8) << far.substr(0, 4000);  // 1, 2, ..., 128 at least
  EXPECT_LE(ended, 20);
  EXPECT_LE(dropped, 20);
  EXPECT_EQ(Count(far, "half-open limit (32 from one address, 128 in all): "), ended + dropped);
  EXPECT_EQ(Count(far, "could not make a connection"), 0) << far.substr(0, 4000);
  EXPECT_EQ(pair.far->Stop(), 0) << pair.Outputs();
  EXPECT_EQ(pair.near->Stop(), 0) << pair.Outputs();
}

}  // namespace
}  // namespace e2e
