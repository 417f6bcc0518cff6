// Many transport sessions at once through one pair of real gateways on
// loopback: every session is open at the same time, each carries a small
// request and answer of its own, and every byte arrives as it was sent.

#include <sys/resource.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "support.h"

namespace e2e {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Sessions held open at once, fewer where the sanitizers slow every packet.
// Each costs the near gateway four descriptors (the TCP socket, the transport
// connection's own UDP socket and its readiness pair), the far gateway three
// and this process two.
constexpr int kSessions = kSanitized ? 1000 : 2000;
// Clients under way that the server has not seen yet. The near gateway
// listens with a backlog of 128; a burst of connects far beyond the backlog
// overflows the kernel's accept queue, and the clients whose handshakes then
// fail are reset by the kernel, not by the gateway.
constexpr int kUnseen = 64;
// The soft descriptor limit the gateways start with: far below what
// kSessions need, so the sessions work only because the gateway raises it.
constexpr rlim_t kLowSoftLimit = 1024;

// Only the gateway's start-up lines at debug; one Stats line per session.
const char *kLoadLogging =
    "global_pattern = \"%n|%l|%v\"\n"
    "[[sink]]\nname = \"console\"\ntype = \"stdout_sink_mt\"\n"
    "[[logger]]\nname = \"gateway\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"s2s\"\nsinks = [\"console\"]\nlevel = \"info\"\n"
    "[[logger]]\nname = \"zelt.io-cpp\"\nsinks = [\"console\"]\nlevel = \"info\"\n"
    "[[logger]]\nname = \"zelt.io-c\"\nsinks = [\"console\"]\nlevel = \"warn\"\n";

// Session i's request: its number (4 bytes, big-endian) and then bytes of its
// own, 100 to 6,099 of them; its answer: 200 to 8,199 bytes of its own.
std::vector<uint8_t> Request(uint32_t i) {
  auto bytes = RandomBytes(100 + (i * 2654435761u) % 6000, 1000000 + i);
  const uint8_t head[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                           static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  bytes.insert(bytes.begin(), head, head + 4);
  return bytes;
}

std::vector<uint8_t> Answer(uint32_t i) {
  return RandomBytes(200 + (i * 40503u) % 8000, 2000000 + i);
}

// At most what a gateway without sessions holds open: standard streams,
// logs, the event loop's, the listeners and the transport manager's.
constexpr int kIdleDescriptors = 64;

// The binding's note that a readiness report found nothing to move. With
// several event-loop threads a report taken from the kernel before another
// operation drained the socket can reach the next operation: the binding
// waits again, and nothing is lost. A few such notes in thousands of
// sessions are the event loop's; many would be a fault.
constexpr const char *kStaleReadiness = "Unexpected error, No data and ";
constexpr int kStaleReadinessAllowed = 20;

// The error and warning lines of a gateway's output `out`, but for the
// transport library's own notes (on datagrams that arrive before their
// connection is set up or after it is gone): those are no session's fault;
// and but for a few stale readiness reports (counted apart).
std::vector<std::string> Complaints(const std::string &out) {
  std::vector<std::string> lines;
  int stale = 0;
  for (const char *level : {"|error|", "|warning|"})
    for (auto &line : LinesWith(out, level)) {
      if (line.rfind("zelt.io-c|", 0) == 0) continue;
      if (line.find(kStaleReadiness) != std::string::npos && ++stale <= kStaleReadinessAllowed)
        continue;
      lines.push_back(line);
    }
  return lines;
}

// The first five of `lines`, for failure messages.
std::string FirstLines(const std::vector<std::string> &lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < 5; ++i) text += lines[i] + "\n";
  return text;
}

// The TCP server behind the far gateway and the clients in front of the near
// one, in one event loop. The server holds every session until all requests
// are in, so all sessions are open at once before any answer leaves.
class Load {
 public:
  Load(uint16_t server_port, uint16_t entry_port, int sessions)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_port)),
        entry_(asio::ip::make_address_v4("127.0.0.1"), entry_port),
        sessions_(sessions) {}

  // Runs every session; false when they did not all end within `limit`.
  bool Run(std::chrono::seconds limit) {
    asio::co_spawn(io_, Serve(), asio::detached);
    Launch();
    io_.run_for(limit);
    return clients_done_ == sessions_;
  }

  int requests_whole() const { return requests_whole_; }
  int answers_whole() const { return answers_whole_; }
  int clients_done() const { return clients_done_; }
  // The first faults seen, one a line.
  const std::string &faults() const { return faults_; }

 private:
  // Starts clients while fewer than kUnseen of them have not reached the
  // server yet.
  void Launch() {
    while (next_ < sessions_ && unseen_ < kUnseen) {
      ++unseen_;
      asio::co_spawn(io_, Client(static_cast<uint32_t>(next_++)), asio::detached);
    }
  }
  // Session i reached the server, or its client ended.
  void Seen(uint32_t i) {
    if (seen_[i]) return;
    seen_[i] = true;
    --unseen_;
    Launch();
  }

  void Fault(const std::string &text) {
    if (++fault_count_ <= 10) faults_ += text + "\n";
  }

  awaitable<void> Serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) {
        Fault("accept: " + ec.message());
        co_return;
      }
      asio::co_spawn(io_, Respond(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> Respond(tcp::socket socket) {
    std::vector<uint8_t> got;
    auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(got), kNoThrow);
    if (ec != asio::error::eof || got.size() < 4) {
      Fault(fmt::format("server read {} bytes, then {}", got.size(), ec.message()));
      co_return;
    }
    const uint32_t i = uint32_t{got[0]} << 24 | uint32_t{got[1]} << 16 | got[2] << 8 | got[3];
    if (i >= static_cast<uint32_t>(sessions_) || got != Request(i)) {
      Fault(fmt::format("request {} ({} bytes) arrived changed", i, got.size()));
      co_return;
    }
    Seen(i);
    if (++requests_whole_ == sessions_) {
      all_in_.cancel();
    } else {
      co_await all_in_.async_wait(kNoThrow);
    }
    const auto answer = Answer(i);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), kNoThrow);
    if (wec) Fault(fmt::format("answer {}: {}", i, wec.message()));
    socket.close();
  }

  awaitable<void> Client(uint32_t i) {
    tcp::socket socket(io_);
    auto [cec] = co_await socket.async_connect(entry_, kNoThrow);
    if (cec) {
      Fault(fmt::format("client {}: connect: {}", i, cec.message()));
    } else {
      const auto request = Request(i);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      std::vector<uint8_t> got;
      auto [rec, rn] = co_await asio::async_read(socket, asio::dynamic_buffer(got), kNoThrow);
      if (wec || rec != asio::error::eof) {
        Fault(fmt::format("client {}: write: {}, read {} bytes, then {}", i, wec.message(),
                          got.size(), rec.message()));
      } else if (got != Answer(i)) {
        Fault(fmt::format("client {}: answer of {} bytes arrived changed", i, got.size()));
      } else {
        ++answers_whole_;
      }
    }
    Seen(i);
    if (++clients_done_ == sessions_) io_.stop();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint entry_;
  asio::steady_timer all_in_{io_, asio::steady_timer::time_point::max()};
  const int sessions_;
  std::vector<bool> seen_ = std::vector<bool>(sessions_);
  int next_ = 0, unseen_ = 0;
  int requests_whole_ = 0, answers_whole_ = 0, clients_done_ = 0, fault_count_ = 0;
  std::string faults_;
};

// kSessions sessions open at once, each with its own request and answer, all
// arrive whole; both gateways started with a soft descriptor limit of 1,024
// raise it and carry them all, the near one on its default two threads, and
// each session ends without an error.
TEST(Load, ThousandsOfSessionsAtOnceArriveWhole) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t needed = 4 * kSessions + 256;
  if (own.rlim_max < needed)
    GTEST_SKIP() << "the hard descriptor limit " << own.rlim_max << " is below " << needed;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  const uint16_t server_port = FreePort();
  PairOptions options;
  options.logging = kLoadLogging;
  options.launcher = {"prlimit", fmt::format("--nofile={}:{}", kLowSoftLimit, own.rlim_max)};
  GatewayPair pair(server_port, options);
  ASSERT_TRUE(pair.ready()) << pair.Outputs();

  Load load(server_port, pair.near_port, kSessions);
  const auto start = std::chrono::steady_clock::now();
  // A bound against a hang, not a speed goal: a sanitizer build on two busy
  // processors took more than a minute for the 1,000.
  const bool done = load.Run(kSanitized ? 240s : 60s);
  std::printf("%d sessions in %.1f s\n", kSessions,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_TRUE(done) << load.clients_done() << " of " << kSessions << " clients ended";
  EXPECT_EQ(load.requests_whole(), kSessions);
  EXPECT_EQ(load.answers_whole(), kSessions);
  EXPECT_EQ(load.faults(), "");

  for (const auto *gw : {pair.near.get(), pair.far.get()}) {
    EXPECT_TRUE(gw->process->WaitForOutput(":Stats downstream_received=", 20s, kSessions))
        << Count(gw->Out(), ":Stats ") << " sessions closed";
  }
  // Every transport connection ends its close exchange and gives its
  // descriptors back; only then do the gateways stop, so that no stop cuts an
  // exchange short. A sanitizer build on two busy processors still had
  // hundreds of connections closing 30 s after the last session ended (the
  // thousand of them take it some 15 s on four idle ones): the bound is
  // against a leak or a hang, not a speed goal.
  const auto settle = kSanitized ? 120s : 30s;
  for (const auto *gw : {pair.near.get(), pair.far.get()})
    EXPECT_LE(SettledFootprint(gw->process->pid(), kIdleDescriptors, settle).fds, kIdleDescriptors);
  const auto limit_line = fmt::format("gateway|debug|Open-file limit raised from {} to {}\n",
                                      kLowSoftLimit, own.rlim_max);
  for (auto *gw : {pair.near.get(), pair.far.get()}) {
    EXPECT_EQ(gw->Stop(), 0);
    const auto out = gw->Out();
    EXPECT_EQ(Count(out, limit_line), 1) << out.substr(0, 2000);
    EXPECT_EQ(Count(out, ":Stats downstream_received="), kSessions);
    EXPECT_EQ(Count(out, "Session error"), 0) << FirstLines(LinesWith(out, "Session error"));
    const auto complaints = Complaints(out);
    EXPECT_TRUE(complaints.empty()) << FirstLines(complaints);
  }
}

}  // namespace
}  // namespace e2e
