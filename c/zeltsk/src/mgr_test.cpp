#include "mgr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connini.h"
#include "opts.h"
#include "pkt.h"
#include "rx_stamp.h"
#include "security.h"
#include "sock.h"
#include "test_net.h"
#include "tx_buf.h"
#include "zelt_testing/wait.h"

namespace zsk {
namespace {

using test::Net;
using zelt_testing::WirePacket;

int SentOf(const Net &net, uint8_t kind) {
  int n = 0;
  for (const WirePacket &p : net.wire.sent) n += p.kind() == kind;
  return n;
}

// An init to listener l from a host of its own, read by the server's receive
// step: its answer is queued for the send thread.
void InitReadByTheReceiveStep(Net &net, zeltsk_socket_t *l) {
  WirePacket p{};
  p.from = ztest::V4("127.0.0.9", 5000);
  zeltsk_getname_sas(l, &p.to);
  p.bytes.assign(8, 0);
  p.bytes[0] = PROTOCOL_INIT;
  net.wire.Inject(p);
  net.wire.now += net.wire.delay;
  zsk_mgr_rx_step(net.srv, net.wire.now);
}

// The send thread sleeps until its earliest timer (or sweep), and whoever
// gives it earlier work wakes it at once, so that nothing waits for a sleep:
// an answer the receive step queues, a timer armed before the wake-up (a
// connect's first init). Work due after the wake-up wakes nobody, and work
// given just before the sleep means no sleep at all.
TEST(SendThread, WokenByEarlierWorkOnly) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  zeltsk_socket_t *c = nullptr;
  net.RunFor(1);
  struct Row {
    const char *what;
    bool server;
    std::function<void(uint64_t until)> give;
    bool wakes;
  };
  const Row rows[] = {
      {"an init's answer", true, [&](uint64_t) { InitReadByTheReceiveStep(net, l); }, true},
      {"a connect's first init", false, [&](uint64_t) { c = net.Connect(l); }, true},
      {"a timer due before the wake-up", true,
       [&](uint64_t until) { zsk_timer_arm(&l->stats_tmr, until - 1); }, true},
      {"a timer due after the wake-up", true,
       [&](uint64_t until) { zsk_timer_arm(&l->stats_tmr, until + 1); }, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    zeltsk_mgr_t *m = r.server ? net.srv : net.cli;
    const uint64_t until = zsk_mgr_tx_step(m, net.wire.now);
    ASSERT_GT(until, net.wire.now);
    ASSERT_TRUE(mgr_tx_sleep_begin(m, until));
    r.give(until);
    EXPECT_EQ(mgr_tx_sleep_end(m, true), r.wakes);
    zsk_timer_disarm(&l->stats_tmr);
  }
  // What woke the threads goes out at their next steps.
  zsk_mgr_tx_step(net.srv, net.wire.now);
  zsk_mgr_tx_step(net.cli, net.wire.now);
  EXPECT_EQ(SentOf(net, PROTOCOL_INIT_ACK), 1);
  EXPECT_EQ(SentOf(net, PROTOCOL_INIT), 1);

  const uint64_t until = zsk_mgr_tx_step(net.srv, net.wire.now);
  InitReadByTheReceiveStep(net, l);
  EXPECT_FALSE(mgr_tx_sleep_begin(net.srv, until));
  ASSERT_TRUE(net.RunUntil([&] { return test::Duplex(c) && l->accept_q.count == 1; }, 3000));
  net.CloseAll({zeltsk_accept(l, nullptr, nullptr), c, l});
}

// More buffers than the pool of m keeps for good, taken from it.
std::vector<cmn_dg_t *> MoreThanThePoolKeeps(zeltsk_mgr_t *m) {
  std::vector<cmn_dg_t *> burst(m->pool.keep[0] + 100);
  for (cmn_dg_t *&dg : burst) dg = dg_pool_get(&m->pool, 100);
  return burst;
}

// Buffers given back beyond what the pool keeps are freed by the send
// thread once they have stayed idle for a period, and the thread wakes for
// that only while the pool holds such buffers.
TEST(SendThread, TrimsThePoolOnlyWhileItHoldsTooMuch) {
  // Transmit buffers other tests left idle would keep the thread waking.
  tx_buf_trim();
  tx_buf_trim();
  Net net;
  zeltsk_mgr_t *m = net.srv;
  const uint64_t now = net.wire.now;
  const size_t keep = m->pool.keep[0];
  for (cmn_dg_t *dg : MoreThanThePoolKeeps(m)) dg_pool_put(dg);
  ASSERT_TRUE(m->pool.over.load());
  const size_t held = m->pool.nfree[0];
  ASSERT_GT(held, keep);

  // Just given back: kept, and looked at again a period later.
  EXPECT_LE(zsk_mgr_tx_step(m, now), now + ZSK_IDLE_TRIM_MS);
  EXPECT_EQ(m->pool.nfree[0], held);
  const uint64_t until = zsk_mgr_tx_step(m, now + ZSK_IDLE_TRIM_MS);
  EXPECT_EQ(m->pool.nfree[0], keep);
  EXPECT_FALSE(m->pool.over.load());
  EXPECT_GT(until, now + 2 * ZSK_IDLE_TRIM_MS);
}

// Buffers given back while the send thread sleeps with nothing due before
// their trim wake it, so that they do not stay for good; given back between
// its step and its sleep, they keep it from sleeping. A sleep that ends before
// the trim would be due is left alone: the step after it plans the trim.
TEST(SendThread, BuffersGivenBackWhileItSleepsWakeItToTrimThem) {
  tx_buf_trim();
  tx_buf_trim();
  struct Row {
    const char *what;
    // sleep is how long the thread sleeps past the step (0: for as long as
    // the step says, with nothing due); given_before_sleep gives the
    // buffers back between the step and the sleep.
    uint64_t sleep;
    bool given_before_sleep;
    bool wakes;
  };
  const Row rows[] = {
      {"given back while it sleeps with nothing due", 0, false, true},
      {"given back between its step and its sleep", 0, true, false},
      {"given back while it sleeps less than a trim period", ZSK_IDLE_TRIM_MS / 2, false, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Net net;
    zeltsk_mgr_t *m = net.srv;
    const uint64_t now = net.wire.now;
    const std::vector<cmn_dg_t *> burst = MoreThanThePoolKeeps(m);
    uint64_t until = zsk_mgr_tx_step(m, now);
    ASSERT_GT(until, now + ZSK_IDLE_TRIM_MS);
    if (r.sleep != 0) until = now + r.sleep;
    auto give_back = [&] {
      for (cmn_dg_t *dg : burst) dg_pool_put(dg);
      ASSERT_TRUE(m->pool.over.load());
    };
    if (r.given_before_sleep) {
      give_back();
      EXPECT_FALSE(mgr_tx_sleep_begin(m, until));
    } else {
      ASSERT_TRUE(mgr_tx_sleep_begin(m, until));
      give_back();
      EXPECT_EQ(mgr_tx_sleep_end(m, true), r.wakes);
    }
    // Whichever way the thread came to its next step, it trims a period
    // after that.
    const uint64_t woke = r.wakes || r.given_before_sleep ? now : until;
    EXPECT_LE(zsk_mgr_tx_step(m, woke), woke + ZSK_IDLE_TRIM_MS);
    zsk_mgr_tx_step(m, woke + ZSK_IDLE_TRIM_MS);
    EXPECT_EQ(m->pool.nfree[0], m->pool.keep[0]);
  }
}

bool SocketReadable(zeltsk_socket_t *s) {
  pollfd p{zeltsk_fd(s), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Full blocks that arrive in order with nothing after them are held back
// from the reader's descriptor for batching, and the send thread's sweep
// signals them once the receiver has stored nothing for ZSK_RX_FLUSH_MS. The
// sweep looks only at sockets where data may wait: not at an idle
// connection, and not at this one once its data was signalled.
TEST(SendThread, SweepSignalsHeldBackDataAndLooksNowhereElse) {
  Net net;
  Net::Conn idle = net.Establish();
  Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  net.RunFor(100);
  EXPECT_EQ(net.srv->flush.count, 0u);
  const std::vector<uint8_t> data(10 * k.child->in_block_sz, 0x5A);
  ASSERT_EQ(zeltsk_write(k.c, data.data(), static_cast<int>(data.size())),
            static_cast<int64_t>(data.size()));
  ASSERT_TRUE(net.RunUntil([&] { return k.child->stream.signal_count.load() == 10; }, 1000));
  const uint64_t stored = net.Now();
  EXPECT_FALSE(SocketReadable(k.child));
  EXPECT_EQ(net.srv->flush.count, 1u);
  EXPECT_EQ(net.srv->flush.head, k.child);
  ASSERT_TRUE(net.RunUntil([&] { return SocketReadable(k.child); }, 1000));
  EXPECT_GT(net.Now() - stored, ZSK_RX_FLUSH_MS - 1);
  EXPECT_LE(net.Now() - stored, ZSK_RX_FLUSH_MS + ZSK_SWEEP_MS + 1);
  net.RunFor(ZSK_SWEEP_MS);
  EXPECT_EQ(net.srv->flush.count, 0u);
  std::vector<uint8_t> got(data.size());
  EXPECT_EQ(zeltsk_read(k.child, got.data(), static_cast<int>(got.size())),
            static_cast<int64_t>(got.size()));
  net.CloseAll({k.c, k.child, k.l, idle.c, idle.child, idle.l});
}

// A listener of m on a loopback UDP port; *to is its address.
zeltsk_socket_t *ListenOnLoopback(zeltsk_mgr_t *m, sockaddr_storage *to) {
  zeltsk_socket_t *l = zeltsk_create(m);
  EXPECT_EQ(zeltsk_bind(l, ztest::sa(ztest::V4("127.0.0.1", 0)), sizeof(sockaddr_in)), 0);
  EXPECT_EQ(zeltsk_listen(l), 0);
  EXPECT_EQ(zeltsk_getname_sas(l, to), 0);
  return l;
}

// The system's datagram I/O with its calls counted. Once the test names its
// senders, a receive that brought datagrams of others only (another
// process's late datagrams to a port that a socket of the test now holds)
// is not counted, and the senders' datagrams are, in from_senders.
struct CountingIo {
  zsk_dgram_io_t io{Watch, Wait, Recv, Send, this, 0, nullptr, nullptr, nullptr};
  int adds = 0, dels = 0;
  std::map<int, int> recvs;  // by descriptor
  std::vector<sockaddr_storage> senders;
  int from_senders = 0;

  static const zsk_dgram_io_t *Sys() { return zsk_dgram_io_sys(); }
  static int Watch(void *ctx, int set, int op, int fd, void *key) {
    auto *c = static_cast<CountingIo *>(ctx);
    ++(op == EPOLL_CTL_ADD ? c->adds : c->dels);
    return Sys()->watch(Sys()->ctx, set, op, fd, key);
  }
  static int Wait(void *, int set, void **keys, unsigned max, int ms) {
    return Sys()->wait(Sys()->ctx, set, keys, max, ms);
  }
  static int Recv(void *ctx, int fd, mmsghdr *msgs, unsigned n, uint64_t *clock_ns) {
    auto *c = static_cast<CountingIo *>(ctx);
    const int got = Sys()->recv_batch(Sys()->ctx, fd, msgs, n, clock_ns);
    const int ours = c->senders.empty() ? got : c->FromSenders(msgs, got);
    c->from_senders += std::max(ours, 0);
    if (got <= 0 || ours > 0) ++c->recvs[fd];
    return got;
  }
  static int Send(void *, int fd, mmsghdr *msgs, unsigned n) {
    return Sys()->send_batch(Sys()->ctx, fd, msgs, n);
  }
  // How many of the got messages came from the senders.
  int FromSenders(const mmsghdr *msgs, int got) const {
    return static_cast<int>(std::count_if(msgs, msgs + std::max(got, 0), [this](const mmsghdr &m) {
      const auto *name = static_cast<const sockaddr *>(m.msg_hdr.msg_name);
      return std::any_of(senders.begin(), senders.end(), [name](const sockaddr_storage &a) {
        return ox_sockaddr_cmp(name, ztest::sa(a)) == 0;
      });
    }));
  }
};

// A UDP socket of the test connected to `to`, which takes datagrams from
// there alone, as a sender that counting names; -1 after a failure.
int ConnectedSender(const sockaddr_storage &to, CountingIo *counting) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  if (fd < 0 || connect(fd, ztest::sa(to), sizeof(sockaddr_in)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  counting->senders.push_back(self);
  return fd;
}

// The receive step reads what the readiness set reports and nothing else:
// among a hundred listeners on loopback UDP, each with a socket of its own,
// a datagram to one is read with one receive call on that one's socket, and
// passes with nothing to read make no call at all. Each socket enters the
// set once, however many passes run, and leaves it when freed. Reads of
// other processes' datagrams only (to ports they used before the
// listeners) are no call of the test's: the set reported them too.
TEST(ReceiveThread, ReadsOnlyWhatTheSetReports) {
  CountingIo counting;
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  m->io = counting.io;
  constexpr int kListeners = 100;
  std::vector<zeltsk_socket_t *> ls;
  for (int i = 0; i < kListeners; ++i) {
    zeltsk_socket_t *l = zeltsk_create(m);
    const sockaddr_storage a = ztest::V4("127.0.0.1", 0);
    ASSERT_EQ(zeltsk_bind(l, ztest::sa(a), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(zeltsk_listen(l), 0);
    ls.push_back(l);
  }
  zeltsk_socket_t *target = ls[37];
  sockaddr_storage to{};
  ASSERT_EQ(zeltsk_getname_sas(target, &to), 0);
  const int host = ConnectedSender(to, &counting);
  ASSERT_GE(host, 0);
  uint64_t now = mgr_now(m);
  for (int i = 0; i < 10; ++i) zsk_mgr_rx_step(m, ++now);
  EXPECT_EQ(counting.adds, kListeners);
  EXPECT_TRUE(counting.recvs.empty());

  const uint8_t init[8] = {PROTOCOL_INIT};
  ASSERT_EQ(send(host, init, sizeof init, 0), 8);
  for (int i = 0; i < 50 && counting.from_senders == 0; ++i) {
    zsk_mgr_rx_idle(m, 100);
    zsk_mgr_rx_step(m, ++now);
  }
  EXPECT_EQ(counting.from_senders, 1);
  EXPECT_EQ(counting.recvs, (std::map<int, int>{{target->dgio.sock.fd, 1}}));
  zsk_mgr_tx_step(m, now);
  uint8_t answer[64] = {};
  pollfd p{host, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(recv(host, answer, sizeof answer, 0), 8 + 32);
  EXPECT_EQ(answer[0], PROTOCOL_INIT_ACK);
  close(host);

  for (zeltsk_socket_t *l : ls) zeltsk_close(l);
  for (int i = 0; i < 100 && counting.dels < kListeners; ++i) {
    zsk_mgr_tx_step(m, ++now);
    zsk_mgr_rx_step(m, now);
  }
  EXPECT_EQ(counting.dels, kListeners);
  EXPECT_EQ(counting.adds, kListeners);
  zeltsk_mgr_dispose(&m);
}

// The receive step keeps its message headers across reads and sets again
// only those a receive filled: after reads of one, three, one, four and two
// datagrams, every header handed to the system still names a buffer of its
// own, the whole name room and no length from before, and every datagram is
// read whole (each INIT draws its INIT_ACK).
TEST(ReceiveThread, HeadersReusedAfterPartialReadsAreWhole) {
  struct CheckingIo {
    zsk_dgram_io_t io{Watch, CountingIo::Wait, Recv,    CountingIo::Send, this,
                      0,     nullptr,          nullptr, nullptr};
    CountingIo counting;
    int bad = 0;
    static int Watch(void *ctx, int set, int op, int fd, void *key) {
      return CountingIo::Watch(&static_cast<CheckingIo *>(ctx)->counting, set, op, fd, key);
    }
    static int Recv(void *ctx, int fd, mmsghdr *msgs, unsigned n, uint64_t *clock_ns) {
      auto *c = static_cast<CheckingIo *>(ctx);
      std::set<void *> bufs;
      for (unsigned i = 0; i < n; ++i) {
        const msghdr &h = msgs[i].msg_hdr;
        const bool whole = h.msg_namelen == sizeof(sockaddr_storage) && msgs[i].msg_len == 0 &&
                           h.msg_iovlen >= 1 && bufs.insert(h.msg_iov[0].iov_base).second &&
                           bufs.insert(h.msg_name).second;
        c->bad += whole ? 0 : 1;
      }
      return CountingIo::Recv(&c->counting, fd, msgs, n, clock_ns);
    }
  } checking;
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  m->io = checking.io;
  sockaddr_storage to{};
  zeltsk_socket_t *l = ListenOnLoopback(m, &to);
  uint64_t now = mgr_now(m);
  zsk_mgr_rx_step(m, ++now);
  int sent = 0;
  for (int burst : {1, 3, 1, 4, 2}) {
    sent += burst;
    std::vector<int> hosts;
    checking.counting.senders.clear();
    for (int i = 0; i < burst; ++i) {
      hosts.push_back(ConnectedSender(to, &checking.counting));
      ASSERT_GE(hosts.back(), 0);
      const uint8_t init[8] = {PROTOCOL_INIT};
      ASSERT_EQ(send(hosts.back(), init, sizeof init, 0), 8);
    }
    // Passes until the burst is read: one read usually takes it whole, and
    // a pass with nothing to read makes no receive call to check.
    for (int i = 0; i < 50 && checking.counting.from_senders < sent; ++i) {
      zsk_mgr_rx_idle(m, 100);
      zsk_mgr_rx_step(m, ++now);
      zsk_mgr_tx_step(m, now);
    }
    for (int h : hosts) {
      uint8_t answer[64] = {};
      pollfd p{h, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << burst;
      EXPECT_EQ(recv(h, answer, sizeof answer, 0), 8 + 32) << burst;
      EXPECT_EQ(answer[0], PROTOCOL_INIT_ACK) << burst;
      close(h);
    }
  }
  EXPECT_EQ(checking.bad, 0);
  zeltsk_close(l);
  for (int i = 0; i < 100 && checking.counting.dels < 1; ++i) {
    zsk_mgr_tx_step(m, ++now);
    zsk_mgr_rx_step(m, now);
  }
  zeltsk_mgr_dispose(&m);
}

// A UDP socket bound to loopback (rx) and one that sends to it (host).
struct LoopbackUdp {
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int host = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to = ztest::V4("127.0.0.1", 0);
  socklen_t len = sizeof(sockaddr_in);
  LoopbackUdp() = default;
  LoopbackUdp(const LoopbackUdp &) = delete;
  LoopbackUdp &operator=(const LoopbackUdp &) = delete;
  ~LoopbackUdp() {
    close(host);
    close(rx);
  }
  // Binds rx: false when a socket could not be made or bound.
  bool Bind() {
    return rx >= 0 && host >= 0 && bind(rx, ztest::sa(to), len) == 0 &&
           getsockname(rx, reinterpret_cast<sockaddr *>(&to), &len) == 0;
  }
  bool Send(const void *d, size_t n) {
    return sendto(host, d, n, 0, ztest::sa(to), len) == static_cast<ssize_t>(n);
  }
};

// The system's I/O tells how many datagrams a descriptor dropped for want of
// room: none while its queue has room, all that came beyond a full one.
TEST(ReceiveThread, SystemTellsWhatAFullDescriptorDropped) {
  const zsk_dgram_io_t *io = zsk_dgram_io_sys();
  LoopbackUdp u;
  ASSERT_TRUE(u.Bind());
  const int tiny = 1;  // the system's least: a few datagrams
  ASSERT_EQ(setsockopt(u.rx, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  EXPECT_EQ(io->drops(io->ctx, u.rx), 0u);
  constexpr int kSent = 100;
  const uint8_t d[512] = {};
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(u.Send(d, sizeof d));
  int queued = 0;
  uint8_t sink[1];
  while (recv(u.rx, sink, sizeof sink, MSG_DONTWAIT) >= 0) ++queued;
  EXPECT_GT(queued, 0);
  EXPECT_EQ(io->drops(io->ctx, u.rx), static_cast<uint64_t>(kSent - queued));
  EXPECT_EQ(io->drops(io->ctx, -1), 0u);
}

// The system's I/O stamps each datagram of a descriptor that asked for it
// with its arrival, and tells the time on the stamps' clock when a receive
// returns: a datagram that waited 30 ms in the queue is 30 ms old then.
TEST(ReceiveThread, SystemStampsEachDatagramsArrival) {
  const zsk_dgram_io_t *io = zsk_dgram_io_sys();
  LoopbackUdp u;
  ASSERT_TRUE(u.Bind());
  ASSERT_EQ(io->stamp(io->ctx, u.rx), 0);
  auto read = [&](uint64_t *wait_us) {
    uint8_t buf[16];
    alignas(cmsghdr) char ctrl[RX_STAMP_CTRL_LEN];
    iovec iov{buf, sizeof buf};
    mmsghdr m{};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
    m.msg_hdr.msg_control = ctrl;
    m.msg_hdr.msg_controllen = sizeof ctrl;
    uint64_t clock_ns = 0;
    ASSERT_EQ(io->recv_batch(io->ctx, u.rx, &m, 1, &clock_ns), 1);
    const uint64_t stamp_ns = rx_stamp_of(&m.msg_hdr);
    ASSERT_NE(stamp_ns, 0u);
    *wait_us = rx_stamp_wait_us(stamp_ns, clock_ns, UINT64_MAX);
  };
  // The system switches its stamping on a moment after the first socket
  // asks for it; until then it stamps a datagram when it is read.
  uint64_t wait_us = 0;
  ASSERT_TRUE(u.Send("w", 1));
  ASSERT_NO_FATAL_FAILURE(read(&wait_us));
  usleep(20000);
  ASSERT_TRUE(u.Send("x", 1));
  usleep(30000);
  ASSERT_NO_FATAL_FAILURE(read(&wait_us));
  EXPECT_GE(wait_us, 29000u);
  EXPECT_LT(wait_us, 1'000'000u);
}

// The receive thread asks a descriptor for the datagrams the system dropped
// at it only after a read that came back full (a shorter queue has room to
// spare), and at most every 10 ms: what it finds dropped since the last look
// is counted, and the time noted, so that receive windows make no room for
// the gaps this side's own drops leave.
TEST(ReceiveThread, DropsAreLookedForAfterFullReads) {
  struct DroppingIo {
    zsk_dgram_io_t io{CountingIo::Watch,
                      CountingIo::Wait,
                      Recv,
                      CountingIo::Send,
                      this,
                      0,
                      nullptr,
                      Drops,
                      nullptr};
    CountingIo counting;
    bool full = false;     // the next read reports every message filled
    uint64_t dropped = 0;  // what the system says it dropped
    int looks = 0;
    static int Recv(void *ctx, int fd, mmsghdr *msgs, unsigned n, uint64_t *clock_ns) {
      auto *c = static_cast<DroppingIo *>(ctx);
      const int got = CountingIo::Recv(&c->counting, fd, msgs, n, clock_ns);
      if (!c->full || got < 0) return got;
      // The messages past the real ones are empty datagrams, thrown away.
      for (unsigned i = static_cast<unsigned>(got); i < n; ++i) {
        msgs[i].msg_len = 0;
        msgs[i].msg_hdr.msg_flags = 0;
      }
      return static_cast<int>(n);
    }
    static uint64_t Drops(void *ctx, int) {
      auto *c = static_cast<DroppingIo *>(ctx);
      ++c->looks;
      return c->dropped;
    }
  } dropping;
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  m->io = dropping.io;
  sockaddr_storage to{};
  zeltsk_socket_t *l = ListenOnLoopback(m, &to);
  const int host = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(host, 0);
  uint64_t now = mgr_now(m);
  zsk_mgr_rx_step(m, ++now);
  const int looks_at_watch = dropping.looks;
  const struct {
    uint64_t after_ms;  // since the step before
    bool full;
    uint64_t dropped;
    int looks;  // so far, after the watch
    uint64_t counted;
    bool noted;  // the time of this step noted
  } steps[] = {
      {1, false, 0, 0, 0, false},   // a short read: no look
      {1, true, 0, 1, 0, false},    // full: a look, nothing dropped
      {20, true, 7, 2, 7, true},    // seven dropped since
      {5, true, 9, 2, 7, false},    // within 10 ms of the last look
      {11, false, 9, 2, 7, false},  // a short read
      {1, true, 9, 3, 9, true},     // two more
      {20, true, 9, 4, 9, false},   // none more
  };
  uint64_t noted_us = 0;
  for (const auto &st : steps) {
    SCOPED_TRACE(testing::Message() << "step at +" << st.after_ms << " ms");
    dropping.full = st.full;
    dropping.dropped = st.dropped;
    now += st.after_ms;
    const uint8_t junk[8] = {};
    ASSERT_EQ(sendto(host, junk, sizeof junk, 0, ztest::sa(to), sizeof(sockaddr_in)), 8);
    pollfd p{l->dgio.sock.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    zsk_mgr_rx_step(m, now);
    if (st.noted) noted_us = now * 1000;
    EXPECT_EQ(dropping.looks - looks_at_watch, st.looks);
    EXPECT_EQ(m->rx_dropped.load(), st.counted);
    EXPECT_EQ(m->rx_overflow_us.load(), noted_us);
  }
  close(host);
  zeltsk_close(l);
  for (int i = 0; i < 100 && dropping.counting.dels < 1; ++i) {
    zsk_mgr_tx_step(m, ++now);
    zsk_mgr_rx_step(m, now);
  }
  zeltsk_mgr_dispose(&m);
}

// While alive, the pool of m keeps no idle buffer of the smallest class and
// the heap fills every block it is given back with a byte no packet kind
// has: a buffer handed over and freed is at once unfit to read from.
class FreedBuffersScrambled {
 public:
  explicit FreedBuffersScrambled(zeltsk_mgr_t *m) : m_(m), most_(m->pool.most[0]) {
    m_->pool.most[0] = 0;
    mallopt(M_PERTURB, 0xEE);
  }
  ~FreedBuffersScrambled() {
    mallopt(M_PERTURB, 0);
    m_->pool.most[0] = most_;
  }
  FreedBuffersScrambled(const FreedBuffersScrambled &) = delete;
  FreedBuffersScrambled &operator=(const FreedBuffersScrambled &) = delete;

 private:
  zeltsk_mgr_t *m_;
  size_t most_;
};

// A coalesced message whose datagrams share a receive buffer: the first one
// on a socket (its layout has one small buffer, then the spill), and one of
// datagrams smaller than the buffers laid out after the message before. The
// listener answers each init and frees it as soon as it is handed over, and
// a freed buffer is scrambled at once: every init is still answered, each
// with its own session-id byte, so none was read from a buffer already gone.
// Datagrams of the buffers' size leave with their buffers as before.
TEST(ReceiveThread, CoalescedDatagramsSharingABufferArriveWhole) {
  struct Row {
    const char *what;
    size_t before_size;
    unsigned before_count;
    size_t size;
    unsigned count;
  };
  const Row rows[] = {
      {"the first coalesced message", 0, 0, 8, 4},
      {"datagrams smaller than the buffers", 64, 3, 16, 6},
      {"datagrams of the buffers' size", 64, 3, 64, 3},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Net net;
    zeltsk_socket_t *l = net.Listen();
    net.RunFor(1);
    zeltsk_mgr_t *m = net.srv;
    sockaddr_storage to{};
    ASSERT_EQ(zeltsk_getname_sas(l, &to), 0);
    std::vector<uint8_t> want;
    // One coalesced message of count inits of size bytes from one host, read
    // and answered.
    auto send = [&](size_t size, unsigned count) {
      for (unsigned k = 0; k < count; ++k) {
        WirePacket p{};
        p.from = ztest::V4("127.0.0.9", 5000);
        p.to = to;
        p.bytes.assign(size, 0);
        p.bytes[0] = PROTOCOL_INIT;
        want.push_back(static_cast<uint8_t>(want.size() + 1));
        p.bytes[1] = want.back();
        net.wire.Inject(p);
      }
      net.wire.now += net.wire.delay;
      zsk_mgr_rx_step(m, net.wire.now);
      zsk_mgr_tx_step(m, net.wire.now);
    };
    {
      FreedBuffersScrambled scrambled(m);
      if (r.before_count != 0) send(r.before_size, r.before_count);
      send(r.size, r.count);
    }
    EXPECT_EQ(net.wire.runs, r.before_count != 0 ? 2u : 1u);
    std::vector<uint8_t> got;
    for (const WirePacket &p : test::SentBy(net, l, PROTOCOL_INIT_ACK)) got.push_back(p.bytes[1]);
    EXPECT_EQ(got, want);
    for (int d = 0; d < ZSK_DROP_COUNT; ++d) EXPECT_EQ(l->drops[d].load(), 0u) << d;
    net.CloseAll({l});
  }
}

// A peer played by this test switches a client's packet protection on with
// the cookie ack that establishes the connection, and the probes it sends
// right behind it, read in the same run, are protected: the client opens the
// protected probe and drops one sent in clear, as it would have had each
// come alone after the cookie ack.
TEST(ReceiveThread, PacketsBehindTheOneThatSwitchesOnACipherAreOpened) {
  using Bytes = std::vector<uint8_t>;
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Net net;
  const sockaddr_storage peer = ztest::V4("127.0.0.1", 5999);
  zeltsk_socket_t *c = zeltsk_create(net.cli);
  int nb = 1;
  zeltsk_ioctl(c, FIONBIO, &nb);
  ASSERT_EQ(zeltsk_connect(c, ztest::sa(peer), sizeof(sockaddr_in)), -1);
  sockaddr_storage name{};
  ASSERT_EQ(zeltsk_getname_sas(c, &name), 0);
  auto inject = [&](const Bytes &bytes) {
    WirePacket p{};
    p.from = peer;
    p.to = name;
    p.bytes = bytes;
    net.wire.Inject(p);
  };
  ASSERT_TRUE(net.RunUntil([&] { return SentOf(net, PROTOCOL_INIT) == 1; }, 100));
  std::string uuid;
  uint8_t sid = 0;
  zeltsk_opts_t offered;
  ASSERT_EQ(opts_init(&offered, nullptr, "P:"), 0);
  {
    SockLock lock(c);
    uuid = opts_uuid_str(&c->opts);
    sid = test::SessionIdOf(uuid.c_str());
  }
  inject({PROTOCOL_INIT_ACK, sid, 4, 0, 0, 0, 0, 0, 1, 2, 3, 4});
  ASSERT_TRUE(net.RunUntil([&] { return SentOf(net, PROTOCOL_COOKIE_ECHO) == 1; }, 100));

  // The peer takes the client's proposal and offers it back with a cipher.
  const int32_t server = ZSK_ROLE_SERVER;
  ASSERT_EQ(opts_set(nullptr, &offered, ZSK_OPT_ROLE, &server, sizeof server), 0);
  {
    SockLock lock(c);
    zelt_tlv_t *proposal = opts_proposal(&c->opts);
    Bytes raw(zelt_tlv_encode_rqsz(proposal, ZELT_TLV_ENC_RAW));
    size_t n = raw.size();
    ASSERT_EQ(zelt_tlv_encode(proposal, ZELT_TLV_ENC_RAW, raw.data(), &n), 0);
    ASSERT_EQ(opts_set(nullptr, &offered, ZSK_OPT_PROPOSAL, raw.data(), n), 0);
  }
  zelt_sec_params_t *sec = opts_security_params(&offered);
  sec->cipher = kCipherAes128;
  zelt_sec_params_t protect{};
  ASSERT_EQ(zelt_sec_init(&protect, sec), 0);
  zelt_tlv_t *offer = opts_offer(&offered, ztest::sa(peer));
  ASSERT_NE(offer, nullptr);
  Bytes ack(zelt_tlv_encode_rqsz(offer, ZELT_TLV_ENC_RAW));
  size_t n = ack.size();
  ASSERT_EQ(zelt_tlv_encode(offer, ZELT_TLV_ENC_RAW, ack.data(), &n), 0);
  ack.resize(n);

  // A probe of the smallest size, as a peer's connection initialisation
  // sends it: header, the session's uuid, filler.
  auto probe = [&](bool protected_) {
    Bytes b = cat({{PROTOCOL_MTU_PROBE, sid, 0, 0},
                   test::Be32(0),
                   test::Be32(MTU_TABLE[3]),
                   test::Be32(7),
                   test::Be32(0)});
    b.insert(b.end(), uuid.begin(), uuid.end());
    b.resize(b.size() + 4 + 100, 'A');
    if (!protected_) return b;
    zeltsk_socket_t none{};
    cmn_dg_t *dg = cmn_dg_alloc(&none, 0, static_cast<uint32_t>(b.size()));
    cmn_dg_append(dg, b.data(), b.size());
    EXPECT_EQ(zelt_sec_encrypt_locked(&protect, dg), 0);
    Bytes out(dg->start, dg->data_end);
    cmn_dg_free(dg);
    return out;
  };
  inject(cat({{PROTOCOL_COOKIE_ACK, sid, 0, 0, 0, 0, 0, 0}, ack}));
  inject(probe(true));
  inject(probe(false));
  net.RunFor(net.wire.delay);
  {
    SockLock lock(c);
    EXPECT_TRUE(sock_flag_test(c, ZSK_SF_PROTECTED));
    EXPECT_TRUE(c->connini.slots[3].seen);
    EXPECT_EQ(c->connini.faults, 0u);
  }
  EXPECT_EQ(c->drops[ZSK_DROP_INVALID].load(), 1u);
  zelt_sec_fini(&protect);
  opts_fini(&offered);
  net.CloseAll({c});
}

// The library's own threads, with nothing armed: the send thread sleeps
// until it is given work, yet a socket created and closed then is still
// freed, and a stop ends both threads at once.
TEST(Threads, IdleManagerFreesAClosedSocketAndStops) {
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(zeltsk_mgr_start(m), 0);
  auto held = [m] {
    ox_mutex_acquire(&m->list_mutex);
    const uint32_t n = m->inactive.count + m->active.count;
    ox_mutex_release(&m->list_mutex);
    return n;
  };
  auto wait_for = [](const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_for([m] { return m->tx_sleep_until.load() == ZSK_TX_IDLE; }));
    zeltsk_socket_t *s = zeltsk_create(m);
    ASSERT_NE(s, nullptr);
    zeltsk_close(s);
    EXPECT_TRUE(wait_for([&] { return held() == 0; }));
  }
  EXPECT_EQ(zeltsk_mgr_stop(m), 0);
  zeltsk_mgr_dispose(&m);
}

// The library's own send thread after steps that take long: a timer armed
// in a step for a tick the step runs past fires as soon as the step ends.
// Counted from the step's start, the sleep after it would last about as
// long again, so a sender whose rounds take longer than its period would
// lose a period to sleep in every round.
TEST(Threads, SendThreadSleepsNoTimeAStepAlreadyTook) {
  static constexpr int kRounds = 21;
  static constexpr uint64_t kStepMs = 5;
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(zeltsk_mgr_start(m), 0);
  zeltsk_socket_t *s = zeltsk_create(m);
  ASSERT_NE(s, nullptr);
  // Each firing takes kStepMs and arms the timer again for kStepMs after the
  // tick it was given: due as the step ends. gap_us[i] is how long after
  // firing i ended firing i + 1 began.
  struct Rounds {
    uint64_t end_us = 0;
    uint64_t gap_us[kRounds - 1] = {};
    std::atomic<int> n{0};
  } rounds;
  auto slow = [](void *ud, dg_list_t *, zsk_timer_t *t, uint64_t now) {
    auto *r = static_cast<Rounds *>(ud);
    const int i = r->n.load();
    if (i >= kRounds) return;
    if (i > 0) r->gap_us[i - 1] = mgr_clock_us() - r->end_us;
    if (i + 1 < kRounds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
      r->end_us = mgr_clock_us();
      zsk_timer_arm(t, now + kStepMs);
    }
    r->n.store(i + 1);
  };
  zsk_timer_t t{};
  zsk_timer_init(&t, s, &rounds, "SLOW", slow);
  zsk_timer_arm(&t, mgr_clock());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rounds.n.load() < kRounds && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(rounds.n.load(), kRounds);
  std::vector<uint64_t> gaps(std::begin(rounds.gap_us), std::end(rounds.gap_us));
  std::sort(gaps.begin(), gaps.end());
  // Sleeping as though the step had taken no time would leave gaps of most
  // of kStepMs.
  EXPECT_LT(gaps[gaps.size() / 2], kStepMs * 1000 / 3)
      << "the send thread slept for time its step had taken";
  zsk_timer_disarm(&t);
  zeltsk_close(s);
  EXPECT_EQ(zeltsk_mgr_stop(m), 0);
  zeltsk_mgr_dispose(&m);
}

// A stop that waits for one last socket: once that socket is closed the stop
// ends, whichever thread frees it, instead of sleeping out the grace (made
// far longer than the test here, so that sleeping it out hangs).
TEST(Threads, StopEndsWhenTheLastSocketGoes) {
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  m->stop_grace_ms = 3'600'000;
  ASSERT_EQ(zeltsk_mgr_start(m), 0);
  zeltsk_socket_t *s = zeltsk_create(m);
  ASSERT_NE(s, nullptr);
  std::thread stopper([m] { zeltsk_mgr_stop(m); });
  // Both threads settle into the stop: the receive thread has no active
  // socket and ends, the send thread waits for the one still open.
  for (int i = 0; i < 500 && m->rx_running.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(m->rx_running.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  zeltsk_close(s);
  stopper.join();
  EXPECT_FALSE(m->tx_running.load());
  zeltsk_mgr_dispose(&m);
}

// The processors this process may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  EXPECT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  return cpus;
}

// Keeps the calling thread on processor cpu.
void PinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// The path of the status in /proc of thread tid of this process.
struct StatusPath {
  explicit StatusPath(pid_t tid) {
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  }
  char path[64];
};

// Whether the thread whose status is at path sleeps in the kernel (waits
// for a lock, say). Makes only calls that a signal handler may make.
bool AsleepAt(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char line[512];
  const ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  // The state follows the command name, which is in parentheses and may
  // hold anything.
  const char *state = nullptr;
  for (ssize_t i = 0; i + 2 < n; ++i)
    if (line[i] == ')') state = line + i + 2;
  return state != nullptr && *state == 'S';
}

// Waits until thread *tid (0 until it is known) sleeps in the kernel;
// whether it did within the limit.
bool WaitUntilAsleep(const std::atomic<pid_t> &tid) {
  if (!zelt_testing::WaitUntil([&] { return tid.load() != 0; })) return false;
  const StatusPath status(tid.load());
  return zelt_testing::WaitUntil([&] { return AsleepAt(status.path); });
}

// A timer is armed on one thread while the send thread waits for the timer
// lock to fire it: the send step takes the lock the moment the arming thread
// lets it go, and fires the timer before the arming thread runs on (the
// arming thread runs at idle priority on the send thread's processor, so the
// wake-up hands the processor over at once). The arm counts the timer's
// reference while it holds the lock, so the fire drops that one, and the
// socket's other timer still holds the socket when the freeing thread looks.
// Counted after the lock, the fire would drop the other timer's reference in
// its stead: the socket would be freed under the arming thread, which then
// counts a reference in a socket that is gone.
TEST(Threads, TimerFiredWhileAnotherThreadArmsItHoldsItsSocket) {
  // A scheduler that lets the arming thread run on at the wake-up (a busy
  // machine may) meets the threads in another order, which proves nothing:
  // the meeting is tried again, a few times.
  constexpr int kTries = 20;
  bool fired_first = false;
  for (int attempt = 0; attempt < kTries && !fired_first; ++attempt) {
    zeltsk_mgr_t *m = zeltsk_mgr_create();
    ASSERT_NE(m, nullptr);
    zeltsk_socket_t *s = zeltsk_create(m);
    ASSERT_NE(s, nullptr);
    auto no_op = [](void *, dg_list_t *, zsk_timer_t *, uint64_t) {};
    const uint64_t now = mgr_now(m);
    zsk_timer_t other{}, armed{};
    zsk_timer_init(&other, s, nullptr, "OTHER", no_op);
    zsk_timer_init(&armed, s, nullptr, "ARMED", no_op);
    zsk_timer_arm(&other, now + 60'000);
    zeltsk_close(s);
    const int cpu = AllowedCpus().front();
    // The arming thread enters the arm with the timer lock held already, so
    // that the send step can be made to wait for it there: the arm's own lock
    // is then a re-lock, which this handler lets pass.
    const ox_mutex_reaquire_handler_t was = ox_set_mutex_reaquire_handler([] {});
    std::atomic<bool> locked{false}, arm_returned{false};
    std::atomic<pid_t> sender_tid{0};
    std::thread armer([&] {
      PinTo(cpu);
      sched_param idle{};
      sched_setscheduler(0, SCHED_IDLE, &idle);
      ox_mutex_acquire(&m->timer_mutex);
      locked.store(true);
      EXPECT_TRUE(WaitUntilAsleep(sender_tid)) << "the send step never waited for the timer lock";
      zsk_timer_arm(&armed, now);
      arm_returned.store(true);
    });
    EXPECT_TRUE(zelt_testing::WaitUntil([&] { return locked.load(); }))
        << "the arming thread never took the timer lock";
    unsigned freed = 0;
    std::thread sender([&] {
      PinTo(cpu);
      sender_tid.store(static_cast<pid_t>(gettid()));
      zsk_mgr_tx_step(m, now);
      fired_first = !arm_returned.load();
      freed = mgr_free_closed(m);
      // Said before the arming thread runs on, which crashes on a socket freed.
      EXPECT_EQ(freed, 0u);
    });
    sender.join();
    armer.join();
    ox_set_mutex_reaquire_handler(was);
    // A socket freed here is gone, with the timers still naming it.
    if (freed != 0) return;
    EXPECT_FALSE(zsk_timer_armed(&armed));
    zsk_timer_disarm(&other);
    EXPECT_EQ(mgr_free_closed(m), 1u);
    zeltsk_mgr_dispose(&m);
  }
  if (!fired_first)
    GTEST_SKIP() << "the arming thread kept its processor at the wake-up, " << kTries << " times";
}

// A timer of a closed socket fires and queues a datagram while another
// thread holds the send queue (as the receive thread does while it queues an
// answer), and the freeing thread looks at the socket while the send step
// waits for the queue: until its datagram is queued, the fired timer still
// holds the socket.
TEST(Threads, FiredTimerHoldsItsSocketUntilItsDatagramsAreQueued) {
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  zeltsk_socket_t *s = zeltsk_create(m);
  ASSERT_NE(s, nullptr);
  auto sends_one = [](void *, dg_list_t *out, zsk_timer_t *t, uint64_t) {
    dg_list_push_back(out, cmn_dg_alloc(t->owner, PROTOCOL_DATA, 64));
  };
  const uint64_t now = mgr_now(m);
  zsk_timer_t t{};
  zsk_timer_init(&t, s, nullptr, "SENDS", sends_one);
  zsk_timer_arm(&t, now);
  zeltsk_close(s);
  std::atomic<pid_t> sender_tid{0};
  ox_mutex_acquire(&m->sendq_mutex);
  std::thread sender([&] {
    sender_tid.store(static_cast<pid_t>(gettid()));
    zsk_mgr_tx_step(m, now);
  });
  EXPECT_TRUE(WaitUntilAsleep(sender_tid)) << "the send step never waited for the send queue";
  unsigned freed = 0;
  std::thread([&] { freed = mgr_free_closed(m); }).join();
  // Said before the send step runs on, which crashes on a socket freed.
  EXPECT_EQ(freed, 0u);
  ox_mutex_release(&m->sendq_mutex);
  sender.join();
  if (freed != 0) return;
  // The datagram went in that step; the socket goes now.
  EXPECT_EQ(mgr_free_closed(m), 1u);
  zeltsk_mgr_dispose(&m);
}

// Interruptions of one thread at random points of its run, some 10-30 us
// of its progress apart: at each, another thread makes a pass of its own
// (the freeing side's) before the interrupted one goes on, as if the
// interrupted thread had lost its processor there for a while. Progress is
// the thread's processor time outside the handler, so that a busy machine,
// which keeps the thread waiting for a processor, brings no more
// interruptions to the same work. A signal handler finds them here.
struct Interruptions {
  // timer delivers the signal to the interrupted thread.
  timer_t timer{};
  // request wakes the other thread for a pass, done tells that it made one.
  int request = -1;
  int done = -1;
  // other_status is the path of the other thread's status in /proc.
  const char *other_status = nullptr;
  // on: the handler arms the timer again for the next interruption.
  std::atomic<bool> on{false};
  // handler_ns is the processor time the interrupted thread spent in the
  // handler; next_ns the progress at which it is next interrupted.
  uint64_t handler_ns = 0;
  uint64_t next_ns = 0;
  // count is the number of interruptions so far.
  std::atomic<unsigned> count{0};
  uint32_t rng = 2463534242u;
};
Interruptions g_interruptions;

// The calling thread's processor time.
uint64_t ThreadNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// Plans the next interruption between `least` and `least` + 20 us of
// progress after `progress`, at random.
void PlanInterruption(uint64_t progress, uint64_t least) {
  Interruptions &in = g_interruptions;
  in.rng ^= in.rng << 13;
  in.rng ^= in.rng >> 17;
  in.rng ^= in.rng << 5;
  in.next_ns = progress + least + in.rng % 20'000;
}
// Arms the timer for the moment the thread, at `progress` now, gets to its
// next interruption if it keeps its processor.
void ArmInterruption(uint64_t progress) {
  Interruptions &in = g_interruptions;
  itimerspec when{};
  when.it_value.tv_nsec = static_cast<long>(std::max<uint64_t>(in.next_ns - progress, 1'000));
  timer_settime(in.timer, 0, &when, nullptr);
}

// Asks the other thread for a pass and waits for it. The other thread may
// wait for a lock that the interrupted one holds (of the heap, say): once it
// sleeps without having answered, false.
bool HandOver(Interruptions &in) {
  uint64_t n = 0;
  while (read(in.done, &n, sizeof n) > 0) {
  }
  n = 1;
  if (write(in.request, &n, sizeof n) != sizeof n) return false;
  pollfd p{in.done, POLLIN, 0};
  const timespec look{0, 100'000};
  const timespec none{0, 0};
  for (int i = 0; i < 10'000; ++i) {
    if (ppoll(&p, 1, &look, nullptr) == 1) return true;
    if (AsleepAt(in.other_status)) return ppoll(&p, 1, &none, nullptr) == 1;
  }
  return false;
}

// The handler. A signal that comes before the thread has got to its next
// interruption (it waited for a processor) only arms the timer again; after
// an interruption the other thread could not answer, the thread is left
// alone for longer, to let the lock go.
void OnInterruption(int) {
  Interruptions &in = g_interruptions;
  const int saved = errno;
  const uint64_t entered = ThreadNs();
  const uint64_t progress = entered - in.handler_ns;
  if (progress >= in.next_ns) {
    PlanInterruption(progress, HandOver(in) ? 10'000 : 50'000);
    in.count.fetch_add(1, std::memory_order_relaxed);
  }
  if (in.on.load(std::memory_order_relaxed)) ArmInterruption(progress);
  in.handler_ns += ThreadNs() - entered;
  errno = saved;
}

// Closed sockets held only by queued datagrams and armed timers: the send
// step drops those last references while another thread frees each socket
// the moment it may, as the receive thread does. After a release that can be
// the last, nothing may touch the socket: a touch of a freed one crashes the
// test (its pages are gone), or the address sanitizer reports it. The send
// step is interrupted at random points, and at each the freeing thread makes
// a pass before the step goes on, as on a loaded machine where the send
// thread loses its processor anywhere: over the rounds, the places just
// after a last release are met many times. The test's length is its rounds:
// the freeing thread runs only when asked, and the interruptions follow the
// step's own progress.
// (The thread sanitizer holds a signal until the thread makes a call: there
// the rounds only exercise the two threads' locks.)
TEST(Threads, LastReferencesDropWhileTheOtherThreadFrees) {
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  constexpr int kSockets = 32;
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 10;
#elif defined(__SANITIZE_ADDRESS__)
  // A socket costs some milliseconds to make and free here.
  constexpr int kRounds = 50;
#else
  constexpr int kRounds = 200;
#endif
  Interruptions &in = g_interruptions;
  in.request = eventfd(0, EFD_CLOEXEC);
  in.done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(in.request, 0);
  ASSERT_GE(in.done, 0);
  struct sigaction on_signal {};
  on_signal.sa_handler = OnInterruption;
  on_signal.sa_flags = SA_RESTART;
  struct sigaction was {};
  ASSERT_EQ(sigaction(SIGURG, &on_signal, &was), 0);
  // Both threads on one processor: the freeing thread runs while the
  // interrupted one waits for it, and hands the processor back.
  const int cpu = AllowedCpus().front();
  std::atomic<pid_t> freer_tid{0};
  std::atomic<bool> stop{false};
  unsigned freed = 0;
  std::thread freer([&] {
    PinTo(cpu);
    freer_tid.store(static_cast<pid_t>(gettid()));
    uint64_t n = 0;
    while (read(in.request, &n, sizeof n) == sizeof n && !stop.load()) {
      freed += mgr_free_closed(m);
      n = 1;
      EXPECT_EQ(write(in.done, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    }
  });
  EXPECT_TRUE(zelt_testing::WaitUntil([&] { return freer_tid.load() != 0; }))
      << "the freeing thread never started";
  const StatusPath freer_status(freer_tid.load());
  in.other_status = freer_status.path;
  // A pass asked for outside an interruption, waited for.
  auto pass = [&in] {
    uint64_t n = 0;
    while (read(in.done, &n, sizeof n) > 0) {
    }
    n = 1;
    EXPECT_EQ(write(in.request, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    pollfd p{in.done, POLLIN, 0};
    int ready = 0;
    while ((ready = poll(&p, 1, 60'000)) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(ready, 1);
  };
  std::thread sender([&] {
    PinTo(cpu);
    sigevent to_me{};
    to_me.sigev_notify = SIGEV_THREAD_ID;
    to_me.sigev_signo = SIGURG;
    to_me._sigev_un._tid = static_cast<pid_t>(gettid());
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &to_me, &in.timer), 0);
    auto no_op = [](void *, dg_list_t *, zsk_timer_t *, uint64_t) {};
    std::vector<zsk_timer_t> timers(kSockets);
    for (int round = 0; round < kRounds; ++round) {
      const uint64_t now = mgr_now(m);
      for (zsk_timer_t &t : timers) {
        zeltsk_socket_t *s = zeltsk_create(m);
        ASSERT_NE(s, nullptr);
        dg_list_t out;
        dg_list_init(&out);
        dg_list_push_back(&out, cmn_dg_alloc(s, PROTOCOL_DATA, 64));
        mgr_queue(m, &out);
        zsk_timer_init(&t, s, nullptr, "TEST", no_op);
        zsk_timer_arm(&t, now);
        zeltsk_close(s);
      }
      const uint64_t progress = ThreadNs() - in.handler_ns;
      PlanInterruption(progress, 0);
      in.on.store(true);
      ArmInterruption(progress);
      zsk_mgr_tx_step(m, now);
      in.on.store(false);
      const itimerspec off{};
      timer_settime(in.timer, 0, &off, nullptr);
      pass();
    }
    timer_delete(in.timer);
  });
  sender.join();
  stop.store(true);
  const uint64_t one = 1;
  EXPECT_EQ(write(in.request, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  freer.join();
  sigaction(SIGURG, &was, nullptr);
  close(in.request);
  close(in.done);
  EXPECT_EQ(freed, unsigned{kSockets} * kRounds);
  EXPECT_GT(in.count.load(), 0u);
  zeltsk_mgr_dispose(&m);
}

#if defined(__x86_64__)
// A receive thread held in the middle of a move of a stall into the deaf
// time, for another thread's read there. Every store to the page of the
// manager that holds the deaf time faults while the page is closed: the
// store is let through alone (the processor's trap flag stops the thread
// again right after it) and the page closed again. The store of the latest
// look, which comes after the stall was added, first waits for a read. The
// signal handlers find it here.
struct HeldMove {
  zeltsk_mgr_t *m = nullptr;
  // page is the first byte of the page that holds m->rx_seen_us.
  uintptr_t page = 0;
  size_t page_size = 0;
  // request asks the reading thread for a read (one a count); done wakes
  // the held thread when it made one.
  int request = -1;
  int done = -1;
  // reader_clock is the reading thread's processor-time clock.
  clockid_t reader_clock{};
  // held counts the moves held for a read, reads the reads made.
  std::atomic<unsigned> held{0};
  std::atomic<unsigned> reads{0};
  // was is the handler of other faults.
  struct sigaction was {};
};
HeldMove g_held;

constexpr greg_t kTrapFlag = 0x100;

uint64_t ClockNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

void SetPage(int prot) {
  mprotect(reinterpret_cast<void *>(g_held.page), g_held.page_size, prot);
}

// Asks for a read and waits for it: a read that waits for the move to end
// spins, and is left to finish once the receive thread goes on (after a
// millisecond of its processor time, or a second).
void ReadHere(HeldMove &h) {
  const unsigned want = h.held.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t spun = ClockNs(h.reader_clock), since = ClockNs(CLOCK_MONOTONIC);
  const uint64_t n = 1;
  if (write(h.request, &n, sizeof n) != sizeof n) return;
  pollfd p{h.done, POLLIN, 0};
  const timespec look{0, 50'000};
  while (h.reads.load() < want && ClockNs(h.reader_clock) - spun < 1'000'000 &&
         ClockNs(CLOCK_MONOTONIC) - since < 1'000'000'000) {
    uint64_t drained = 0;
    if (ppoll(&p, 1, &look, nullptr) == 1) {
      [[maybe_unused]] const ssize_t r = read(h.done, &drained, sizeof drained);
    }
  }
}

void OnStore(int, siginfo_t *info, void *context) {
  HeldMove &h = g_held;
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (at - h.page >= h.page_size) {
    // Not a store to the page: the fault happens again, for the handler
    // there was before.
    sigaction(SIGSEGV, &h.was, nullptr);
    return;
  }
  const int saved = errno;
  if (at == reinterpret_cast<uintptr_t>(&h.m->rx_seen_us)) ReadHere(h);
  SetPage(PROT_READ | PROT_WRITE);
  static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  errno = saved;
}

void OnStoreDone(int, siginfo_t *, void *context) {
  static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  SetPage(PROT_READ);
}

// Other threads read the deaf time (mgr_deaf_ms) while the receive thread
// moves a stall it came back from into it: each read sees the stalls so far
// and the latest look both as before a move or both as after it, so that by
// a tick past every look the deaf time is the same at every read, the time
// since the first look. The receive steps come back from a stall of 2 s at
// every look, and each is held after the stall was added to the stalls so
// far and before its look is noted, while another thread reads. A read there
// would count the stall twice; one that misses the move under way returns
// at once.
TEST(Threads, TheDeafTimeIsReadWholeWhileAStallMovesIntoIt) {
  constexpr uint64_t kStallUs = 2 * ZSK_RX_STALL_US;
  constexpr unsigned kLooks = 3;
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  HeldMove &h = g_held;
  // A run before this one in the process left its counts.
  h.held = 0;
  h.reads = 0;
  h.m = m;
  h.page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  h.page = reinterpret_cast<uintptr_t>(&m->rx_seen_us) & ~(h.page_size - 1);
  const uint64_t first_us = (mgr_now(m) + 1000) * 1000;
  zsk_mgr_rx_step_us(m, first_us);
  const uint64_t past = (first_us + (kLooks + 1) * kStallUs) / 1000;
  const uint64_t deaf = mgr_deaf_ms(m, past);
  ASSERT_EQ(deaf, past - first_us / 1000);
  h.request = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
  h.done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(h.request, 0);
  ASSERT_GE(h.done, 0);
  std::atomic<bool> stop{false};
  std::vector<uint64_t> torn;
  std::thread reader([&] {
    uint64_t n = 0;
    while (read(h.request, &n, sizeof n) == sizeof n && !stop.load()) {
      const uint64_t d = mgr_deaf_ms(m, past);
      if (d != deaf) torn.push_back(d);
      h.reads.fetch_add(1);
      n = 1;
      EXPECT_EQ(write(h.done, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    }
  });
  ASSERT_EQ(pthread_getcpuclockid(reader.native_handle(), &h.reader_clock), 0);
  struct sigaction on_store {};
  on_store.sa_sigaction = OnStore;
  on_store.sa_flags = SA_SIGINFO;
  struct sigaction on_done {};
  on_done.sa_sigaction = OnStoreDone;
  on_done.sa_flags = SA_SIGINFO;
  struct sigaction was_trap {};
  ASSERT_EQ(sigaction(SIGSEGV, &on_store, &h.was), 0);
  ASSERT_EQ(sigaction(SIGTRAP, &on_done, &was_trap), 0);
  std::thread([&] {
    SetPage(PROT_READ);
    for (uint64_t k = 1; k <= kLooks; ++k) zsk_mgr_rx_step_us(m, first_us + k * kStallUs);
    SetPage(PROT_READ | PROT_WRITE);
  }).join();
  sigaction(SIGSEGV, &h.was, nullptr);
  sigaction(SIGTRAP, &was_trap, nullptr);
  // The reads left to finish once the receive thread went on.
  EXPECT_TRUE(zelt_testing::WaitUntil([&] { return h.reads.load() >= h.held.load(); }))
      << h.reads.load() << " of " << h.held.load() << " reads made";
  stop.store(true);
  const uint64_t one = 1;
  EXPECT_EQ(write(h.request, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  reader.join();
  close(h.request);
  close(h.done);
  EXPECT_EQ(h.held.load(), kLooks);
  EXPECT_EQ(torn, std::vector<uint64_t>{}) << "the deaf time in ms that reads found, not " << deaf;
  EXPECT_EQ(mgr_deaf_ms(m, past), deaf);
  zeltsk_mgr_dispose(&m);
}
#endif  // the trap flag holds the receive thread on x86-64

}  // namespace
}  // namespace zsk
