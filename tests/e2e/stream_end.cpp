#include "stream_end.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The largest prime below 2^16: each stream is this period of bytes over and
// over, from an offset of its own, so that a send fills and a read checks its
// bytes with one copy and one comparison (byte loops cost dearly under the
// sanitizers) and no lost or repeated run shorter than the period passes.
constexpr std::size_t kPeriod = 65521;
// The most one call moves.
constexpr std::size_t kChunk = 64 << 10;

// The period, followed by as much of its start as one call moves.
const std::array<uint8_t, kPeriod + kChunk> &Pattern() {
  static const auto pattern = [] {
    std::array<uint8_t, kPeriod + kChunk> p{};
    uint32_t x = 0x9E3779B9u;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      p[i] = static_cast<uint8_t>(x >> 24);
    }
    std::copy_n(p.begin(), kChunk, p.begin() + kPeriod);
    return p;
  }();
  return pattern;
}

// Where in the pattern byte i of stream `seed` is.
std::size_t PatternAt(uint64_t i, uint32_t seed) {
  return static_cast<std::size_t>((i + uint64_t{seed} * 7919) % kPeriod);
}

}  // namespace

bool StartsStream(const uint8_t *head, std::size_t n, uint32_t seed) {
  return n <= kChunk && std::memcmp(head, Pattern().data() + PatternAt(0, seed), n) == 0;
}

struct StreamEnds::Driven {
  int fd;
  EndPlan plan;
  EndState state;
  uint64_t sent = 0;
  bool sending;
  Clock::time_point start = Clock::now();

  // How many bytes the pace allows to have been read by now.
  uint64_t Allowed(Clock::time_point now) const {
    if (plan.read_rate <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() *
                                 plan.read_rate);
  }

  short Events(Clock::time_point now) const {
    const bool reading = state.end == End::timeout && Allowed(now) > state.read;
    return static_cast<short>((reading ? POLLIN : 0) | (sending ? POLLOUT : 0));
  }

  void Finish() { state.finished = true; }

  void Step(short events, short revents, Clock::time_point now, uint8_t *buf) {
    const auto &pattern = Pattern();
    if ((events & POLLIN) != 0 && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<uint64_t>(kChunk, Allowed(now) - state.read));
      const ssize_t n = recv(fd, buf, want, 0);
      if (n > 0) {
        if (std::memcmp(buf, pattern.data() + PatternAt(state.read, plan.in_seed),
                        static_cast<std::size_t>(n)) != 0)
          state.intact = false;
        state.read += static_cast<uint64_t>(n);
        if (plan.reset_after != 0 && state.read >= plan.reset_after) {
          Reset(fd);
          fd = -1;
          state.reset_by_us = true;
          return Finish();
        }
      } else if (n == 0) {
        state.end = End::eof;
      } else if (errno != EAGAIN && errno != EINTR) {
        state.end = End::reset;
        return Finish();
      }
    }
    // Reading never starves sending: a peer whose stream keeps the socket
    // readable would otherwise see this end's stream stall.
    if (sending && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<uint64_t>(kChunk, plan.out_size - sent));
      const ssize_t m = send(fd, pattern.data() + PatternAt(sent, plan.out_seed), n, MSG_NOSIGNAL);
      if (m > 0) {
        sent += static_cast<uint64_t>(m);
        if (sent == plan.out_size) {
          ShutdownWrite(fd);
          sending = false;
        }
      } else if (errno != EAGAIN && errno != EINTR) {
        // A peer that ended its stream in order still takes our bytes, so a
        // send that fails means a reset too.
        if (state.end == End::timeout) state.end = End::reset;
        return Finish();
      }
    }
    if (state.end != End::timeout && !sending) Finish();
  }
};

StreamEnds::StreamEnds() : thread_([this] { Run(); }) {}

StreamEnds::~StreamEnds() {
  quit_ = true;
  thread_.join();
  for (auto &end : ends_)
    if (end->fd >= 0) Close(end->fd);
}

std::size_t StreamEnds::Add(int fd, const EndPlan &plan) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto end = std::make_unique<Driven>(Driven{fd, plan, {}, 0, plan.out_size > 0});
  if (plan.out_size == 0) ShutdownWrite(fd);
  std::lock_guard lock(mutex_);
  ends_.push_back(std::move(end));
  return ends_.size() - 1;
}

EndState StreamEnds::State(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return ends_.at(i)->state;
}

void StreamEnds::Run() {
  std::vector<uint8_t> buf(kChunk);
  std::vector<pollfd> polled;
  std::vector<Driven *> driven;
  while (!quit_) {
    polled.clear();
    driven.clear();
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      for (auto &end : ends_) {
        if (end->state.finished) continue;
        polled.push_back({end->fd, end->Events(now), 0});
        driven.push_back(end.get());
      }
    }
    // Ten milliseconds: the pace of the slow readers and the quit flag are
    // looked at that often.
    if (poll(polled.data(), polled.size(), 10) <= 0) continue;
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (std::size_t k = 0; k < polled.size(); ++k)
      if (polled[k].revents != 0)
        driven[k]->Step(polled[k].events, polled[k].revents, now, buf.data());
  }
}

}  // namespace e2e
