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
#include "support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Byte i of stream `seed`: an end checks what it reads against it without
// holding what was sent.
uint8_t StreamByte(uint64_t i, uint32_t seed) {
  return static_cast<uint8_t>(((i * 0x9E3779B1u) >> 24) ^ (i >> 11) ^ seed);
}

// A stream longer than any test moves: it can only end cut.
constexpr uint64_t kEndless = uint64_t{1} << 40;
// A stream that ends in order well before the stop.
constexpr uint64_t kShort = 64 << 10;

// One end of a connection: it sends `out_size` bytes of stream `out_seed`
// and then half-closes, while it reads the peer's stream `in_seed` to its
// end. One thread does both, and reads whenever the socket is readable or
// has failed: the kernel reports a reset to one call only, so a sending
// thread of its own could take the reset and leave the reader an end of
// stream. Each turn reads what is there and then sends what fits. A peer
// that ends its stream in order still takes our bytes, so a send that fails
// means a reset too.
class Endpoint {
 public:
  Endpoint(int fd, uint64_t out_size, uint32_t out_seed, uint32_t in_seed)
      : fd_(fd), out_size_(out_size), out_seed_(out_seed), in_seed_(in_seed) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~Endpoint() {
    quit_ = true;
    thread_.join();
    Close(fd_);
  }

  // How the peer's stream ended (End::timeout while it has not).
  End end() const { return end_.load(); }
  bool ended() const { return end_.load() != End::timeout; }
  uint64_t bytes_read() const { return read_.load(); }
  // Whether every byte read was the one sent at its position.
  bool intact() const { return intact_.load(); }

 private:
  void Run() {
    const auto deadline = Clock::now() + 40s;
    std::vector<uint8_t> buf(64 << 10);
    uint64_t sent = 0;
    bool sending = out_size_ > 0;
    while (!quit_ && Clock::now() < deadline && (sending || !ended())) {
      pollfd p{fd_, static_cast<short>((ended() ? 0 : POLLIN) | (sending ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (!ended() && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) {
          const uint64_t at = read_.load();
          for (ssize_t k = 0; k < n; ++k)
            if (buf[k] != StreamByte(at + k, in_seed_)) intact_ = false;
          read_ += static_cast<uint64_t>(n);
        } else if (n == 0) {
          end_ = End::eof;
        } else if (errno != EAGAIN && errno != EINTR) {
          end_ = End::reset;
          return;
        }
      }
      // Reading never starves sending: a peer whose stream keeps the socket
      // readable would otherwise see this end's stream stall.
      if (!sending || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      const std::size_t n =
          static_cast<std::size_t>(std::min<uint64_t>(buf.size(), out_size_ - sent));
      for (std::size_t k = 0; k < n; ++k) buf[k] = StreamByte(sent + k, out_seed_);
      const ssize_t m = send(fd_, buf.data(), n, MSG_NOSIGNAL);
      if (m > 0) {
        sent += static_cast<uint64_t>(m);
        if (sent == out_size_) {
          ShutdownWrite(fd_);
          sending = false;
        }
      } else if (errno != EAGAIN && errno != EINTR) {
        if (!ended()) end_ = End::reset;
        return;
      }
    }
  }

  const int fd_;
  const uint64_t out_size_;
  const uint32_t out_seed_, in_seed_;
  std::atomic<uint64_t> read_{0};
  std::atomic<bool> intact_{true};
  std::atomic<End> end_{End::timeout};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Waits until `ready` holds, for at most `timeout`.
template <typename Ready>
bool WaitFor(Ready ready, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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
  std::vector<std::unique_ptr<Endpoint>> clients, servers;
  std::vector<Kind> made;
  for (const Kind &kind : kinds) {
    const int client = Connect(front_port);
    ASSERT_GE(client, 0) << outputs();
    const int server = Accept(listener);
    ASSERT_GE(server, 0) << outputs();
    const auto seed = static_cast<uint32_t>(made.size() * 2);
    clients.push_back(std::make_unique<Endpoint>(client, kind.request, seed, seed + 1));
    servers.push_back(std::make_unique<Endpoint>(server, kind.answer, seed + 1, seed));
    made.push_back(kind);
  }
  // The short streams have arrived whole and the endless ones flow.
  auto flowing = [&](const Endpoint &reader, uint64_t size) {
    return size == kShort ? reader.ended() && reader.bytes_read() == kShort
                          : reader.bytes_read() >= (1u << 20);
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        for (std::size_t i = 0; i < made.size(); ++i)
          if (!flowing(*servers[i], made[i].request) || !flowing(*clients[i], made[i].answer))
            return false;
        return true;
      },
      20s))
      << outputs();

  stopped->process->Signal(SIGTERM);
  EXPECT_EQ(stopped->process->Wait(20s), 0) << outputs();
  // The stop is no failure: the operations it cut short, the sessions' and
  // the transport binding's own waits, report nothing above debug, in any
  // logger.
  for (const char *level : {"|warning|", "|error|", "|critical|"}) {
    const auto lines = LinesWith(stopped->Out(), level);
    EXPECT_TRUE(lines.empty()) << lines.size() << " lines, the first: " << lines.front();
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    for (const auto &[reader, size, who] :
         {std::tuple{servers[i].get(), made[i].request, "server"},
          std::tuple{clients[i].get(), made[i].answer, "client"}}) {
      SCOPED_TRACE(fmt::format("connection {}, {}", i, who));
      EXPECT_TRUE(WaitFor([reader = reader] { return reader->ended(); }, 30s)) << outputs();
      EXPECT_TRUE(reader->intact());
      EXPECT_NE(reader->end(), End::timeout) << outputs();
      if (reader->end() == End::eof) {
        EXPECT_EQ(reader->bytes_read(), size) << "a cut stream ended cleanly\n" << outputs();
      }
    }
  }
  clients.clear();
  servers.clear();
  Close(listener);
}

INSTANTIATE_TEST_SUITE_P(Table, StopMidTransfer,
                         ::testing::Values(StopCase{"near_gateway_of_a_pair", Target::near},
                                           StopCase{"far_gateway_of_a_pair", Target::far},
                                           StopCase{"tcp_only_gateway", Target::tcp_only}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
