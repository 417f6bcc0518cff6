// A TCP server that reads far slower than the transport delivers, behind a
// pair of real gateways on loopback: the far gateway holds no more than the
// transport's receive window and the session's buffer, and every byte
// arrives.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "support.h"

namespace e2e {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The receive window of the small-window build.
constexpr std::size_t kWindow = 4 * kMiB;
// A received block of 1,452 bytes is held in a 2,048-byte pool buffer behind
// a descriptor of some 400 bytes: about 1.7 bytes held per byte of payload.
constexpr double kHeldPerPayloadByte = 1.75;
// The session's buffer toward the TCP server (the default session_buffer_size).
constexpr std::size_t kSessionBuffer = 5 * 1000 * 1000;
// What the allocator, the datagram pool and the event loop may add on top.
// Without the bound the far gateway would hold the whole transfer, some
// 66 MiB of it.
constexpr std::size_t kSlack = 12 * kMiB;
// Ten times the window, and as fast as the slow reader goes: about 8 seconds.
constexpr std::size_t kTransfer = 40 * kMiB;
constexpr double kReaderBytesPerSecond = 5.0 * kMiB;

// The resident set of process `pid` in bytes.
std::size_t ResidentBytes(int pid) {
  return static_cast<std::size_t>(FootprintOf(pid).rss_kib) * 1024;
}

// A listening socket on 127.0.0.1:port whose accepted sockets have a small
// receive buffer, so that the kernel holds little of what the reader has not
// read yet and the far gateway feels the slow reader at once.
int SmallBufferListener(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1, small = 64 << 10;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until end of stream, never faster than `bytes_per_second`.
std::vector<uint8_t> ReadPaced(int fd, double bytes_per_second) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> chunk(16 << 10);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(got.size() / bytes_per_second));
    std::this_thread::sleep_until(due);
    const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) return got;
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
  }
}

// Ten times the receive window toward a server that reads at a fraction of
// the transport's speed: the far gateway's memory stays within the window,
// the session buffer and some slack the whole time, and the bytes arrive
// whole.
TEST(SlowConsumer, FarGatewayHoldsNoMoreThanTheWindow) {
  const uint16_t server_port = FreePort();
  const int listener = SmallBufferListener(server_port);
  ASSERT_GE(listener, 0);
  PairOptions options;
  options.far_binary = SmallWindowGatewayBinary();
  GatewayPair pair(server_port, options);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();
  const int far_pid = pair.far->process->pid(), near_pid = pair.near->process->pid();
  const std::size_t far_before = ResidentBytes(far_pid);

  const auto sent = RandomBytes(kTransfer, 41);
  auto server = std::async(std::launch::async, [&] {
    const int fd = Accept(listener);
    auto got = ReadPaced(fd, kReaderBytesPerSecond);
    Close(fd);
    return got;
  });
  auto client = std::async(std::launch::async, [&] {
    const int fd = Connect(pair.near_port);
    const bool whole = SendAll(fd, sent.data(), sent.size());
    ShutdownWrite(fd);
    const auto back = ReadAll(fd);
    Close(fd);
    return whole && back.empty();
  });
  std::size_t far_peak = far_before, near_peak = 0;
  while (server.wait_for(50ms) != std::future_status::ready) {
    far_peak = std::max(far_peak, ResidentBytes(far_pid));
    near_peak = std::max(near_peak, ResidentBytes(near_pid));
  }
  const auto got = server.get();
  EXPECT_TRUE(client.get());
  Close(listener);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(Sha256(got), Sha256(sent));

  const auto bound = static_cast<std::size_t>(kWindow * kHeldPerPayloadByte) + kSessionBuffer;
  // Under the sanitizers the resident set says nothing about what is held.
  if (!kSanitized) {
    EXPECT_LE(far_peak - far_before, bound + kSlack)
        << "far gateway grew by " << (far_peak - far_before) / 1024 << " KiB (near's peak "
        << near_peak / 1024 << " KiB)";
  }
  ASSERT_TRUE(pair.far->process->WaitForOutput("s2s|info|2:Stats")) << pair.Outputs();
  EXPECT_EQ(pair.near->Stop(), 0);
  EXPECT_EQ(pair.far->Stop(), 0);
  const auto stats =
      fmt::format("s2s|info|2:Stats downstream_received={0}, upstream_sent={0}, ", kTransfer);
  for (const auto *gw : {pair.near.get(), pair.far.get()}) {
    EXPECT_EQ(Count(gw->Out(), stats), 1) << gw->Out();
    EXPECT_EQ(Count(gw->Out(), "Session error"), 0) << gw->Out();
  }
  std::printf("far gateway: %zu KiB at the start, peak %zu KiB; near gateway peak %zu KiB\n",
              far_before / 1024, far_peak / 1024, near_peak / 1024);
}

}  // namespace
}  // namespace e2e
