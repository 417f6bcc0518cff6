/*
 * Sits as a UDP relay on loopback between near peers and one far port, and drops, delays,
 * reorders, duplicates or corrupts datagrams on the way. One epoll thread carries the traffic: a
 * datagram at the near socket finds or creates its sender's flow, takes its chances in Relay, and
 * is sent at once or queued in a heap until due. Replies come back through the flow's own socket.
 * Separate flood threads send junk directly, past the impairments. The mutex guards the flows, the
 * heap and the impairment settings. The port is known after construction, but Start must set the
 * far address before traffic or stranger floods can go anywhere.
 */
#include "udp_impair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Room for any datagram the gateways send on loopback.
constexpr std::size_t kMaxDatagram = 65536;
// Socket buffers large enough that the relay itself loses nothing in a burst.
constexpr int kBufferBytes = 4 << 20;

// Best effort: the kernel may cap these sizes, and a smaller buffer does not stop the relay.
void SetBuffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
}

sockaddr_in LoopbackAddr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A non-blocking UDP socket bound to a free loopback port.
int BoundSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("relay: socket");
  SetBuffers(fd);
  // Port 0 lets the kernel choose a free port.
  const sockaddr_in a = LoopbackAddr(0);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("relay: bind");
  }
  return fd;
}

uint64_t Key(const sockaddr_in &a) {
  return uint64_t{ntohl(a.sin_addr.s_addr)} << 16 | ntohs(a.sin_port);
}

}  // namespace

UdpImpairRelay::UdpImpairRelay(uint32_t seed) : seed_(seed), rng_(seed) {
  near_fd_ = BoundSocket();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(near_fd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The epoll data pointer tells Run which socket is ready: null for the near socket, the address
  // of wake_fd_ for the wake-up, otherwise the Flow itself.
  ev.data.ptr = nullptr;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, near_fd_, &ev);
  ev.data.ptr = &wake_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
}

// The order matters: the flood threads and the relay thread use the flow sockets, so they are
// joined before any descriptor is closed. Datagrams still held back are discarded.
UdpImpairRelay::~UdpImpairRelay() {
  for (int d = 0; d < 2; ++d) Flood(static_cast<Direction>(d), false);
  FloodFromStrangers(false);
  stop_ = true;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // The loop also wakes from its time-out.
  }
  if (thread_.joinable()) thread_.join();
  for (auto &[key, flow] : flows_) close(flow->fd);
  close(near_fd_);
  close(epoll_fd_);
  close(wake_fd_);
}

void UdpImpairRelay::Start(uint16_t far_port) {
  far_ = LoopbackAddr(far_port);
  thread_ = std::thread([this] { Run(); });
}

// Restarts the burst and the drop_first count, so the new settings begin afresh; the running
// totals stay, and datagrams already queued keep their due times.
void UdpImpairRelay::Set(Direction d, const Impairment &impairment) {
  std::lock_guard lock(mutex_);
  dir_[d].imp = impairment;
  dir_[d].burst_left = 0;
  dir_[d].kind_dropped = 0;
}

// The totals are read one after another without the mutex, so under traffic they need not belong
// to the same instant.
UdpImpairRelay::Counts UdpImpairRelay::counts(Direction d) const {
  const DirState &s = dir_[d];
  return Counts{s.passed, s.dropped, s.reordered, s.duplicated, s.corrupted, s.flooded};
}

std::size_t UdpImpairRelay::flows() const {
  std::lock_guard lock(mutex_);
  return flows_.size();
}

// The returned pointer outlives the lock because the map holds flows by unique_ptr, so later
// insertions do not move them, and flows stay until the relay is destroyed.
UdpImpairRelay::Flow *UdpImpairRelay::FlowFor(const sockaddr_in &from) {
  std::lock_guard lock(mutex_);
  auto &flow = flows_[Key(from)];
  if (flow) return flow.get();
  flow = std::make_unique<Flow>();
  flow->near_addr = from;
  flow->first = Clock::now();
  // A socket per near peer gives each one its own source port at the far side, so a reply's
  // arrival socket alone tells whom it is for. Connecting it also makes the kernel reject
  // datagrams from other senders.
  flow->fd = BoundSocket();
  if (connect(flow->fd, reinterpret_cast<const sockaddr *>(&far_), sizeof far_) != 0)
    std::perror("udp_impair: connect");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = flow.get();
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, flow->fd, &ev);
  return flow.get();
}

void UdpImpairRelay::Send(int fd, const sockaddr_in *to, const uint8_t *data, std::size_t len) {
  // A full socket buffer loses the datagram, as a congested path would.
  if (to != nullptr) {
    sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(to), sizeof *to);
  } else {
    send(fd, data, len, 0);
  }
}

// Runs on the relay thread only. The drop rules are tried in order and the first match ends the
// datagram; survivors may be corrupted, then are sent or queued. A chance of zero draws no random
// number, so unused impairments leave the random sequence alone.
void UdpImpairRelay::Relay(Direction d, const Flow &flow, uint8_t *data, std::size_t len) {
  const int out_fd = d == kToFar ? flow.fd : near_fd_;
  const sockaddr_in *to = d == kToFar ? nullptr : &flow.near_addr;
  const Clock::time_point now = Clock::now();
  std::unique_lock lock(mutex_);
  std::mt19937_64 &rng = rng_;
  std::uniform_real_distribution<double> u(0, 1);
  DirState &s = dir_[d];
  const Impairment &imp = s.imp;
  if (s.burst_left > 0) {
    --s.burst_left;
    ++s.dropped;
    return;
  }
  // Counted per direction, not per flow: with drop_first at 2, the first two datagrams starting
  // with drop_kind are lost, whichever peers they belong to.
  if (s.kind_dropped < imp.drop_first && len > 0 && data[0] == imp.drop_kind) {
    ++s.kind_dropped;
    ++s.dropped;
    return;
  }
  // The age is that of the flow, measured from its first datagram in the near-to-far direction.
  if (len > 0 && now - flow.first < imp.drop_early_for &&
      std::find(imp.drop_early_kinds.begin(), imp.drop_early_kinds.end(), data[0]) !=
          imp.drop_early_kinds.end()) {
    ++s.dropped;
    return;
  }
  if (imp.loss > 0 && u(rng) < imp.loss) {
    ++s.dropped;
    return;
  }
  if (imp.burst > 0 && imp.burst_len > 0 && u(rng) < imp.burst) {
    // This datagram is the first of the burst: with burst_len 3, burst_left becomes 2 and the next
    // two in this direction are dropped at the top.
    s.burst_left = imp.burst_len - 1;
    ++s.dropped;
    return;
  }
  const bool hold = imp.reorder > 0 && u(rng) < imp.reorder;
  const bool twice = imp.duplicate > 0 && u(rng) < imp.duplicate;
  if (imp.corrupt > 0 && len > 0 && (data[0] & imp.kind_mask) == imp.kind &&
      len > imp.corrupt_from && u(rng) < imp.corrupt) {
    // Keeps the damage inside the datagram: for len 100, corrupt_from 20 and corrupt_to 1000, the
    // byte hit is one of 20 to 99.
    const std::size_t end = std::min(len, imp.corrupt_to);
    if (end > imp.corrupt_from) {
      std::uniform_int_distribution<std::size_t> at(imp.corrupt_from, end - 1);
      // Zero is left out because XOR with it would change nothing. The change is made in place
      // before any copy, so a duplicate carries the same damage.
      std::uniform_int_distribution<int> flip(1, 255);
      data[at(rng)] ^= static_cast<uint8_t>(flip(rng));
      ++s.corrupted;
    }
  }
  // Every datagram waits out the path's delay, and one held back for
  // reordering longer still; its duplicate is not held back, and overtakes
  // it.
  const auto wait = imp.delay + (hold ? imp.reorder_delay : std::chrono::microseconds{0});
  // Copies the bytes, since Run reuses its buffer for the next datagram. A zeroed address, with
  // family 0, marks a connected socket that needs no destination.
  auto later = [&](std::chrono::microseconds after) {
    held_.push_back(Held{
        now + after, held_seq_++, out_fd, to != nullptr ? *to : sockaddr_in{}, {data, data + len}});
    // With std::greater the heap keeps its smallest entry in front, which Run relies on to find
    // the next one due.
    std::push_heap(held_.begin(), held_.end(), std::greater<>{});
  };
  if (wait.count() > 0) later(wait);
  if (twice && imp.delay.count() > 0) later(imp.delay);
  // The system calls run without the mutex, so Set and the flood threads need not wait for them.
  lock.unlock();
  if (wait.count() == 0) Send(out_fd, to, data, len);
  if (twice && imp.delay.count() == 0) Send(out_fd, to, data, len);
  // A held-back datagram counts as reordered instead of passed, while a duplicate is counted in
  // addition to either.
  if (hold) {
    ++s.reordered;
  } else {
    ++s.passed;
  }
  if (twice) ++s.duplicated;
}

void UdpImpairRelay::Run() {
  std::vector<uint8_t> buf(kMaxDatagram);
  epoll_event events[64];
  while (!stop_) {
    int timeout_ms = 50;
    {
      std::lock_guard lock(mutex_);
      if (!held_.empty()) {
        // Rounding up avoids spinning: 0.3 ms left gives a 1 ms wait, where rounding down would
        // poll with zero. An overdue entry clamps to 0, and the 50 ms ceiling bounds how long
        // stop_ or a newly queued entry goes unnoticed.
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(held_.front().due - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 50));
      }
    }
    const int n = epoll_wait(epoll_fd_, events, 64, timeout_ms);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == &wake_fd_) continue;
      auto *flow = static_cast<Flow *>(events[i].data.ptr);
      const int in_fd = flow == nullptr ? near_fd_ : flow->fd;
      for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = recvfrom(in_fd, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &from_len);
        // The sockets are non-blocking, so an error, normally an empty queue, ends the draining.
        // An empty datagram returns 0 and is still relayed.
        if (got < 0) break;
        if (flow == nullptr) {
          Relay(kToFar, *FlowFor(from), buf.data(), static_cast<std::size_t>(got));
        } else {
          Relay(kToNear, *flow, buf.data(), static_cast<std::size_t>(got));
        }
      }
    }
    // Datagrams held back whose time has come.
    for (;;) {
      Held h;
      {
        std::lock_guard lock(mutex_);
        if (held_.empty() || held_.front().due > Clock::now()) break;
        std::pop_heap(held_.begin(), held_.end(), std::greater<>{});
        h = std::move(held_.back());
        held_.pop_back();
      }
      Send(h.fd, h.to.sin_family != 0 ? &h.to : nullptr, h.bytes.data(), h.bytes.size());
    }
  }
}

void UdpImpairRelay::Flood(Direction d, bool on) {
  if (on) {
    // A second call to switch on is a no-op; assigning over a thread that is still joinable would
    // terminate the process.
    if (flooding_[d].exchange(true)) return;
    flooder_[d] = std::thread([this, d] { FloodLoop(d, false); });
  } else {
    flooding_[d] = false;
    // Once the join returns, this flood sends nothing more, and the slot can be started again.
    if (flooder_[d].joinable()) flooder_[d].join();
  }
}

void UdpImpairRelay::FloodFromStrangers(bool on) {
  if (on) {
    if (flooding_[2].exchange(true)) return;
    flooder_[2] = std::thread([this] { FloodLoop(kToFar, true); });
  } else {
    flooding_[2] = false;
    if (flooder_[2].joinable()) flooder_[2].join();
  }
}

void UdpImpairRelay::FloodLoop(Direction d, bool strangers) {
  // Each of the three possible loops gets its own sequence: the two ordinary ones add an even
  // number to the seed term, the strangers' an odd one.
  std::mt19937_64 rng(seed_ * 7919u + static_cast<uint32_t>(d) * 2 + (strangers ? 1 : 0));
  // Datagrams are cut at random from a pool of random bytes, so that making
  // one costs next to nothing; half of them start with a kind byte the
  // transport knows, so that they get past its first check.
  constexpr std::size_t kMost = 1400;
  static constexpr uint8_t kKinds[] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                       0x48, 0x49, 0x4A, 0x4B, 0x52, 0x53, 0x58,
                                       0x59, 0x5A, 0x5C, 0x61, 0x62, 0x63, 0x78};
  std::vector<uint8_t> pool(64 << 10);
  for (auto &b : pool) b = static_cast<uint8_t>(rng());
  std::uniform_int_distribution<std::size_t> size(1, kMost);
  // The last offset is 65536 - 1400 = 64136, so even the longest cut stays inside the pool.
  std::uniform_int_distribution<std::size_t> offset(0, pool.size() - kMost);
  // Draws 0 to 41 for the 21 table entries; a draw of 21 or more leaves the random first byte as
  // it is.
  std::uniform_int_distribution<std::size_t> kind(0, 2 * std::size(kKinds) - 1);
  std::vector<uint8_t> dg(kMost);
  // Strangers send from 16 sockets of their own.
  std::vector<int> own;
  if (strangers)
    for (int i = 0; i < 16; ++i) own.push_back(BoundSocket());
  std::vector<std::pair<int, sockaddr_in>> targets;
  const int slot = strangers ? 2 : d;
  while (flooding_[slot]) {
    // Rebuilt after every 64 rounds, so peers that appear during a flood are soon included. The
    // addresses are copied, so sending needs no lock.
    targets.clear();
    if (strangers) {
      for (int fd : own) targets.emplace_back(fd, far_);
    } else {
      std::lock_guard lock(mutex_);
      // Using the flow's own sockets makes the junk come from the same addresses as the real
      // traffic, in both directions.
      for (auto &[key, flow] : flows_)
        targets.emplace_back(d == kToFar ? flow->fd : near_fd_, flow->near_addr);
    }
    if (targets.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (int round = 0; round < 64; ++round) {
      for (auto &[fd, addr] : targets) {
        const std::size_t len = size(rng);
        std::copy_n(pool.data() + offset(rng), len, dg.data());
        if (const std::size_t k = kind(rng); k < std::size(kKinds)) dg[0] = kKinds[k];
        const bool connected = !strangers && d == kToFar;
        Send(fd, connected ? nullptr : &addr, dg.data(), len);
        ++dir_[d].flooded;
      }
    }
  }
  // These sockets belong to this loop alone: they are in neither the flow map nor the epoll set,
  // so replies to them are not relayed.
  for (int fd : own) close(fd);
}

}  // namespace e2e
