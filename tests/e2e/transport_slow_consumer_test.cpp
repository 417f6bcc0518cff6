// TCP servers that read far slower than the transport delivers, behind a
// pair of real gateways on loopback: the far gateway holds no more than its
// windows and the session buffers, one slow reader slows its sender instead
// of making it send blocks again, twenty of them stay within the far
// gateway's budget while a fast session beside them still moves, and every
// byte arrives.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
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

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The receive window a transport connection starts with, in the bytes its
// buffers take up (each 1,452-byte block in a 2 KiB pool buffer behind a
// descriptor of some 400 bytes): a reader that falls behind is held to it.
constexpr std::size_t kStartWindow = 8 * kMiB;
// What the allocator, the datagram pool and the event loop may add on top.
constexpr std::size_t kSlack = 12 * kMiB;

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
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until end of stream, never faster than `bytes_per_second`.
std::vector<uint8_t> ReadPaced(int fd, double bytes_per_second) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> chunk(16 << 10);
  const auto start = Clock::now();
  for (;;) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(got.size() / bytes_per_second));
    std::this_thread::sleep_until(due);
    const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) return got;
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
  }
}

// The share of retransmissions in the near gateway's sender summaries (the
// solicited_rex figure), the largest of them; -1 when there is none.
double MostRetransmitted(const std::string &out) {
  double most = -1;
  for (const std::string &line : LinesWith(out, "ZELT Session Statistics [Sender]")) {
    const auto at = line.find("solicited_rex=");
    if (at != std::string::npos) most = std::max(most, std::atof(line.c_str() + at + 14));
  }
  return most;
}

// Samples the resident set of `pid` until `done` holds: the peak.
std::size_t PeakWhile(int pid, const std::function<bool()> &done) {
  std::size_t peak = 0;
  do {
    peak = std::max(peak, ResidentBytes(pid));
    std::this_thread::sleep_for(50ms);
  } while (!done());
  return peak;
}

// A transfer toward a server reading 4 Mbit/s: every byte arrives, the
// sender sends fewer than 5 % of its blocks again (the reader's pace reached
// it through the granted rate; refusing blocks was the brake once, with most
// blocks sent twice), and the far gateway grows by no more than the window a
// connection starts with and the session's buffer.
TEST(SlowConsumer, SenderFollowsTheReaderAndTheFarGatewayHoldsItsWindow) {
  constexpr std::size_t kTransfer = 3 * kMiB;
  constexpr double kReaderBytesPerSecond = 500'000;
  // The session's buffer toward the TCP server (the default
  // session_buffer_size).
  constexpr std::size_t kSessionBuffer = 5 * 1000 * 1000;
  const uint16_t server_port = FreePort();
  const int listener = SmallBufferListener(server_port);
  ASSERT_GE(listener, 0);
  GatewayPair pair(server_port);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();
  const int far_pid = pair.far->process->pid();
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
  const std::size_t far_peak =
      PeakWhile(far_pid, [&] { return server.wait_for(0s) == std::future_status::ready; });
  const auto got = server.get();
  EXPECT_TRUE(client.get());
  Close(listener);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(Sha256(got), Sha256(sent));

  ASSERT_TRUE(pair.near->process->WaitForOutput("ZELT Session Statistics [Sender]"))
      << pair.Outputs();
  const double rex = MostRetransmitted(pair.near->Out());
  EXPECT_GE(rex, 0.0) << pair.near->Out();
  EXPECT_LT(rex, 5.0) << pair.near->Out();
  // Under the sanitizers the resident set says nothing about what is held.
  if (!kSanitized) {
    EXPECT_LE(far_peak - far_before, kStartWindow + kSessionBuffer + kSlack)
        << "far gateway grew by " << (far_peak - far_before) / 1024 << " KiB";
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
  std::printf("far gateway: %zu KiB at the start, peak %zu KiB; retransmitted %.2f %%\n",
              far_before / 1024, far_peak / 1024, rex);
}

// Twenty servers that read 2 MiB, then nothing for 4 s and until the fast
// session is done (30 s at most), then the rest, and one that reads at full
// speed, all behind one far gateway whose transport connections share a
// budget of 24 MiB (a test build): every byte of every session arrives, the
// far gateway's transport connections hold no more than the budget, its
// reserve for connections that keep up and a floor's worth each, and the
// fast session completes while every slow reader still takes nothing.
TEST(SlowConsumer, TwentySlowReadersStayWithinTheBudget) {
  constexpr int kSlow = 20;
  constexpr std::size_t kSlowTransfer = 8 * kMiB;
  constexpr std::size_t kKeptUp = 2 * kMiB;
  constexpr std::size_t kFastTransfer = 4 * kMiB;
  // The slow readers stall long enough for the budget to fill, and then
  // until the fast session is done, however long a loaded machine makes it
  // take; the longer bound only keeps a failure from hanging.
  constexpr auto kStall = 4s;
  constexpr auto kStallAtMost = 30s;
  // What a connection may always take, whatever the budget: a floor of
  // 256 KiB each way.
  constexpr std::size_t kFloors = (kSlow + 1) * 2 * (256 << 10);
  const uint16_t server_port = FreePort();
  const int listener = SmallBufferListener(server_port);
  ASSERT_GE(listener, 0);
  PairOptions options;
  options.far_binary = SmallBudgetGatewayBinary();
  options.far_bridge = "session_buffer_size = \"256KB\"";
  GatewayPair pair(server_port, options);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();
  const int far_pid = pair.far->process->pid();
  const std::size_t far_before = ResidentBytes(far_pid);

  // Each client's first byte says which session it is: 0 for the fast one.
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i <= kSlow; ++i) {
    sent.push_back(RandomBytes(i == 0 ? kFastTransfer : kSlowTransfer, 60 + i));
    sent.back()[0] = static_cast<uint8_t>(i);
  }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> got(kSlow + 1);
  std::vector<Clock::time_point> done_at(kSlow + 1);
  std::vector<Clock::time_point> resumed_at(kSlow + 1, Clock::time_point::max());
  std::atomic<int> finished{0};
  std::condition_variable fast_done;
  std::vector<std::thread> servers;
  for (int k = 0; k <= kSlow; ++k) {
    servers.emplace_back([&] {
      const int fd = Accept(listener, 30s);
      if (fd < 0) return;
      uint8_t first = 0;
      if (recv(fd, &first, 1, MSG_WAITALL) != 1 || first > kSlow) {
        Close(fd);
        return;
      }
      // The slow readers keep up at first, then take nothing for a while,
      // then read the rest at once.
      auto rest = ReadAll(fd, first == 0 ? SIZE_MAX : kKeptUp);
      if (first != 0) {
        std::this_thread::sleep_for(kStall);
        {
          std::unique_lock<std::mutex> lock(mutex);
          fast_done.wait_for(lock, kStallAtMost - kStall, [&] { return !got[0].empty(); });
          resumed_at[first] = Clock::now();
        }
        const auto tail = ReadAll(fd);
        rest.insert(rest.end(), tail.begin(), tail.end());
      }
      Close(fd);
      rest.insert(rest.begin(), first);
      std::lock_guard<std::mutex> lock(mutex);
      got[first] = std::move(rest);
      done_at[first] = Clock::now();
      finished++;
      if (first == 0) fast_done.notify_all();
    });
  }
  std::vector<std::thread> clients;
  for (int i = 0; i <= kSlow; ++i) {
    clients.emplace_back([&, i] {
      const int fd = Connect(pair.near_port);
      SendAll(fd, sent[i].data(), sent[i].size());
      ShutdownWrite(fd);
      ReadAll(fd);
      Close(fd);
    });
  }
  const auto deadline = Clock::now() + 60s;
  const std::size_t far_peak =
      PeakWhile(far_pid, [&] { return finished.load() == kSlow + 1 || Clock::now() > deadline; });
  for (auto &t : servers) t.join();
  for (auto &t : clients) t.join();
  Close(listener);

  ASSERT_EQ(finished.load(), kSlow + 1) << pair.Outputs();
  for (int i = 0; i <= kSlow; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].size(), sent[i].size());
    EXPECT_EQ(Sha256(got[i]), Sha256(sent[i]));
  }
  const auto first_resumed = *std::min_element(resumed_at.begin() + 1, resumed_at.end());
  EXPECT_LT(done_at[0], first_resumed) << "the fast session waited for the slow readers";
  EXPECT_EQ(pair.near->Stop(), 0);
  EXPECT_EQ(pair.far->Stop(), 0);
  EXPECT_EQ(Count(pair.far->Out(), "Session error"), 0) << pair.far->Out();
  // What the budget bounds is the transport's own count of what its
  // connections hold, which the test build reports at exit: the budget, its
  // reserve (an eighth) for connections that keep up, a floor per connection
  // beyond them, and a little room the gaps of a
  // connection kept before others filled the budget (without the budget,
  // each slow reader's connection would fill its 8 MiB window, 160 MiB in
  // all). The resident memory is only shown: the allocator and the loader
  // move it too.
  const std::string err = pair.far->process->Stderr();
  const auto at = err.find("transport held peak ");
  ASSERT_NE(at, std::string::npos) << err;
  const std::size_t held_peak = std::stoull(err.substr(at + 20));
  EXPECT_LE(held_peak, kSmallBudget + kSmallBudget / 8 + kSmallBudget / 4 + kFloors)
      << "transport held " << held_peak / 1024 << " KiB";
  std::printf(
      "far gateway: transport held at most %zu KiB; resident %zu KiB at the start, peak "
      "%zu KiB\n",
      held_peak / 1024, far_before / 1024, far_peak / 1024);
}

}  // namespace
}  // namespace e2e
