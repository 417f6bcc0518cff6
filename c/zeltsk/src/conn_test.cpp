// Whole transport connections from connect to free: in one process over the
// scripted wire, and again over real loopback UDP through the library's own
// threads and the flat interface; and the session log a connection writes
// over its life.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mem_budget.h"
#include "pkt.h"
#include "test_flow.h"
#include "test_net.h"
#include "zelt.io/zio.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using test::Bytes;
using test::Flow;
using test::kBulk;
using test::Net;
using test::Pattern;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

// Kinds a lossy path loses and reorders once the connection stands: data,
// requests, control messages, closes and close-acks.
bool Lossy(uint8_t kind) {
  return pkt_is_data(kind) || kind == PROTOCOL_REX_REQ || kind == PROTOCOL_CONTROL ||
         kind == PROTOCOL_CLOSE || kind == PROTOCOL_CLOSE_ACK;
}

// What each side told the other when the connection closed matches what
// the other counted.
void ExpectFinalStatistics(zeltsk_socket_t *a, zeltsk_socket_t *b, size_t a_sent, size_t b_sent) {
  SockLock la(a);
  SockLock lb(b);
  for (auto [x, y, sent] : {std::tuple{a, b, a_sent}, std::tuple{b, a, b_sent}}) {
    SCOPED_TRACE(x->prefix);
    const shutdown_t &sd = x->shutdown;
    EXPECT_NE(sd.flags & SD_F_FINISHED, 0);
    EXPECT_GT(sd.closes_rcvd, 0u);
    EXPECT_GT(sd.acks_rcvd, 0u);
    // The peer's receiver stored every byte this side sent, once.
    EXPECT_EQ(y->shutdown.peer.rx_byt_use, 0u + x->shutdown.local.rx_byt_use);
    EXPECT_EQ(x->shutdown.peer.rx_byt_use, 0u + y->rx_stats.byt_use);
    EXPECT_EQ(y->rx_stats.byt_use, sent);
    EXPECT_EQ(x->shutdown.peer.tx_blk_tot, y->tx_stats.blk_tot);
  }
}

// Connect, a bulk transfer each way at once under 5 % loss and reordering
// of everything after the handshake, a half-close each way, the close
// exchange with both sides' final statistics, and both sockets freed: in one
// process on the scripted wire.
TEST(Connection, WholeLifeOverTheScriptedWire) {
  Net net;
  net.wire.record = false;
  Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  ztest::LogLines log(3);
  auto rng = std::make_shared<std::mt19937>(21);
  net.wire.script = [rng](const WirePacket &p) {
    if (!Lossy(p.kind())) return Verdict{};
    std::uniform_real_distribution<double> u(0, 1);
    return Verdict{u(*rng) < 0.05 ? 0 : 1, (*rng)() % 4};
  };
  Flow up, down;
  up.snd = down.rcv = k.c;
  up.rcv = down.snd = k.child;
  up.data = Pattern(kBulk, 22);
  down.data = Pattern(kBulk - 12345, 23);
  EXPECT_TRUE(net.RunUntil(
      [&] {
        up.Pump(net.wire.now);
        down.Pump(net.wire.now);
        return sock_finished(k.c) && sock_finished(k.child);
      },
      120000))
      << "after " << net.Now() << " ms";
  for (Flow *f : {&up, &down}) {
    EXPECT_EQ(f->err, 0);
    EXPECT_TRUE(f->eof);
    EXPECT_EQ(f->got.size(), f->data.size());
    EXPECT_TRUE(f->got == f->data);
  }
  ExpectFinalStatistics(k.c, k.child, up.data.size(), down.data.size());
  for (zeltsk_socket_t *s : {k.c, k.child}) {
    EXPECT_EQ(log.Count(std::string(s->prefix) + "ZELT Session Statistics [Receiver]"), 1);
    EXPECT_EQ(log.Count(std::string(s->prefix) + "ZELT Session Statistics [Sender]"), 1);
  }
  net.wire.script = nullptr;
  net.CloseAll({k.c, k.child, k.l});
  for (zeltsk_mgr_t *m : {net.cli, net.srv}) EXPECT_EQ(m->pool.in_use, mgr_rx_slots_held(m));
}

// A path over real sockets that loses and reorders: the system's datagram
// I/O, with 5 % of the lossy kinds dropped before they are sent and
// neighbours in a batch swapped now and then. Used on the send thread only.
struct LossyIo {
  zsk_dgram_io_t io;
  // The library's send threads (one a manager) share the draws.
  std::mutex mutex;
  std::mt19937 rng{31};
  static constexpr unsigned kMax = ZSK_TX_BATCH;

  // Datagram by datagram, so that each can be lost or swapped alone.
  LossyIo()
      : io{Watch,
           Wait,
           Recv,
           Send,
           this,
           0,
           zsk_dgram_io_sys()->gro,
           zsk_dgram_io_sys()->drops,
           zsk_dgram_io_sys()->stamp} {}

  static int Watch(void *, int set, int op, int fd, void *key) {
    const zsk_dgram_io_t *s = zsk_dgram_io_sys();
    return s->watch(s->ctx, set, op, fd, key);
  }
  static int Wait(void *, int set, void **keys, unsigned max, int ms) {
    const zsk_dgram_io_t *s = zsk_dgram_io_sys();
    return s->wait(s->ctx, set, keys, max, ms);
  }
  static int Recv(void *, int fd, mmsghdr *msgs, unsigned n, uint64_t *clock_ns) {
    const zsk_dgram_io_t *s = zsk_dgram_io_sys();
    return s->recv_batch(s->ctx, fd, msgs, n, clock_ns);
  }
  static int Send(void *ctx, int fd, mmsghdr *msgs, unsigned n) {
    auto *l = static_cast<LossyIo *>(ctx);
    mmsghdr kept[kMax];
    unsigned orig[kMax];
    unsigned k = 0;
    std::uniform_real_distribution<double> u(0, 1);
    std::unique_lock<std::mutex> draws(l->mutex);
    for (unsigned i = 0; i < n && i < kMax; ++i) {
      const auto *b = static_cast<const uint8_t *>(msgs[i].msg_hdr.msg_iov[0].iov_base);
      if (Lossy(b[0]) && u(l->rng) < 0.05) continue;
      kept[k] = msgs[i];
      orig[k++] = i;
    }
    for (unsigned j = 0; j + 1 < k; ++j) {
      if (u(l->rng) < 0.05) {
        std::swap(kept[j], kept[j + 1]);
        std::swap(orig[j], orig[j + 1]);
      }
    }
    draws.unlock();
    if (k == 0) return static_cast<int>(n);
    const zsk_dgram_io_t *s = zsk_dgram_io_sys();
    const int rc = s->send_batch(s->ctx, fd, kept, k);
    const unsigned sent = rc < 0 ? 0 : static_cast<unsigned>(rc);
    if (sent == k) return static_cast<int>(n);
    // Everything before the first message not sent was sent or lost.
    unsigned first = n;
    for (unsigned j = sent; j < k; ++j) first = std::min(first, orig[j]);
    return first == 0 ? -1 : static_cast<int>(first);
  }
};

bool WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & events) != 0;
}

// One end of a transfer through the flat interface: sends all of out and
// half-closes while it reads in until the end of the stream. False on an
// error or when nothing moves for 20 s.
bool Exchange(zio_socket_t s, const Bytes &out, Bytes *in) {
  size_t off = 0;
  bool shut = false, eof = false;
  std::vector<uint8_t> buf(256 << 10);
  while (!shut || !eof) {
    bool moved = false;
    while (off < out.size()) {
      const int n = static_cast<int>(std::min<size_t>(out.size() - off, 1 << 20));
      const int64_t r = zio_send(s, out.data() + off, n);
      if (r <= 0) {
        if (zio_errno() != EAGAIN) return false;
        break;
      }
      off += static_cast<size_t>(r);
      moved = true;
    }
    if (off == out.size() && !shut) {
      if (zio_shutdown(s, 1) != 0) return false;
      shut = moved = true;
    }
    while (!eof) {
      const int64_t r = zio_recv(s, buf.data(), static_cast<int>(buf.size()));
      if (r > 0) {
        in->insert(in->end(), buf.begin(), buf.begin() + r);
        moved = true;
      } else if (r == 0) {
        eof = moved = true;
      } else if (zio_errno() != EAGAIN) {
        return false;
      } else {
        break;
      }
    }
    if (!moved) {
      const short want = static_cast<short>(POLLIN | (off < out.size() ? POLLOUT : 0));
      if (!WaitFor(zio_get_signal_fd(s), want, 20000)) return false;
    }
  }
  return true;
}

bool FinishedLocked(zeltsk_socket_t *s) {
  SockLock lock(s);
  return sock_finished(s);
}

// The same over real loopback UDP, through the library's own threads and
// the flat interface, with the user's calls on a thread per end: the stop
// returns promptly and leaves nothing behind.
TEST(Connection, WholeLifeOverLoopbackUdp) {
  LossyIo lossy;
  zsk_dgram_io_set_default(&lossy.io);
  ztest::LogLines log(3);
  ASSERT_EQ(zio_lib_init(), 0);
  // A pace the loopback path carries without drowning the receive buffers.
  const uint64_t target = 400'000'000;
  zio_socket_t l = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(l, ZIO_INVALID_SOCKET);
  auto *ls = static_cast<zeltsk_socket_t *>(l);
  EXPECT_EQ(zeltsk_setopt(ls, ZELTSK_LEVEL, ZSK_OPT_RATE_TARGET, &target, sizeof target), 0);
  sockaddr_storage a = ztest::V4("127.0.0.1", 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(zio_bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(zio_listen(l, 128), 0);
  ASSERT_EQ(zeltsk_getname(ls, reinterpret_cast<sockaddr *>(&a), &alen), 0);
  zio_socket_t c = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(c, ZIO_INVALID_SOCKET);
  auto *cs = static_cast<zeltsk_socket_t *>(c);
  EXPECT_EQ(zeltsk_setopt(cs, ZELTSK_LEVEL, ZSK_OPT_RATE_TARGET, &target, sizeof target), 0);

  const Bytes up = Pattern(kBulk, 32), down = Pattern(kBulk - 777, 33);
  Bytes got_up, got_down;
  std::atomic<bool> client_ok{false};
  std::thread client([&] {
    client_ok = zio_connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)) == 0 &&
                Exchange(c, up, &got_down);
  });
  ASSERT_TRUE(WaitFor(zio_get_signal_fd(l), POLLIN, 20000));
  zio_socket_t child = zio_accept(l, nullptr, nullptr);
  ASSERT_NE(child, ZIO_INVALID_SOCKET);
  auto *ks = static_cast<zeltsk_socket_t *>(child);
  EXPECT_TRUE(Exchange(child, down, &got_up));
  client.join();
  EXPECT_TRUE(client_ok);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  // Both directions done on both ends: the close exchange ends the
  // connection with each side's final statistics.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(FinishedLocked(cs) && FinishedLocked(ks)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ExpectFinalStatistics(cs, ks, up.size(), down.size());
  zio_close(c);
  zio_close(child);
  zio_close(l);
  const auto start = std::chrono::steady_clock::now();
  zio_lib_fini();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), 2000);
  zsk_dgram_io_set_default(nullptr);
  EXPECT_EQ(log.Count("Mgr destroyed with"), 0);
  EXPECT_EQ(log.Count("ZELT Session Statistics [Receiver]"), 2);
  EXPECT_EQ(log.Count("ZELT Session Statistics [Sender]"), 2);
}

// The number after label in the first captured line that holds both needle
// and label, or -1.
int64_t Field(const std::vector<ztest::LogLine> &lines, const std::string &needle,
              const std::string &label) {
  for (const ztest::LogLine &l : lines) {
    if (l.text.find(needle) == std::string::npos) continue;
    const size_t at = l.text.find(label);
    if (at == std::string::npos) continue;
    return strtoll(l.text.c_str() + at + label.size(), nullptr, 10);
  }
  return -1;
}

// A connection's session log: the start and parameter lines once initialised,
// the sender's and the receiver's lines every statistics interval (and at
// debug a line of what its buffers hold and may hold), and the two summaries
// after the close exchange, whose counts are those of the transfer.
TEST(SessionLog, TransferWritesStartPeriodicAndSummaries) {
  Net net;
  net.wire.record = false;
  ztest::LogLines log(4);
  zeltsk_socket_t *l = net.Listen();
  zeltsk_socket_t *c = zeltsk_create(net.cli);
  const int32_t interval_s = 1;
  for (zeltsk_socket_t *s : {l, c}) {
    test::Rates(s, 10'000'000, static_cast<int32_t>(kPolicyFixed));
    EXPECT_EQ(
        zeltsk_setopt(s, ZELTSK_LEVEL, ZSK_OPT_STATS_INTERVAL, &interval_s, sizeof interval_s), 0);
  }
  int nb = 1;
  zeltsk_ioctl(c, FIONBIO, &nb);
  sockaddr_storage a{};
  zeltsk_getname_sas(l, &a);
  zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in));
  ASSERT_TRUE(net.RunUntil([&] { return test::Duplex(c) && l->accept_q.count == 1; }, 3000));
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  // About two seconds at 10 Mbit/s.
  Flow up, down;
  up.snd = down.rcv = c;
  up.rcv = down.snd = child;
  up.data = Pattern(2500 << 10, 41);
  ASSERT_TRUE(net.RunUntil(
      [&] {
        up.Pump(net.wire.now);
        down.Pump(net.wire.now);
        return sock_finished(c) && sock_finished(child);
      },
      20000));
  EXPECT_TRUE(up.got == up.data);
  const std::vector<ztest::LogLine> lines = log.Take();
  auto count = [&](const std::string &needle) {
    int n = 0;
    for (const ztest::LogLine &x : lines) n += x.text.find(needle) != std::string::npos;
    return n;
  };
  for (zeltsk_socket_t *s : {c, child}) {
    const std::string p = s->prefix;
    SCOPED_TRACE(p);
    EXPECT_EQ(count(p + "ZELT Start uuid="), 1);
    EXPECT_EQ(count(p + "ZELT Param(rx/tx) target=10.00mbps/10.00mbps"), 1);
    EXPECT_GE(count(p + "Sender bl t/o/r/dl="), 1);
    EXPECT_GE(count(p + "Receiver bl t/o/r/d/ts="), 1);
    unsigned long held = 0, ready = 0, win = 0, tx_held = 0, tx_win = 0, all = 0, budget = 0;
    for (const ztest::LogLine &x : lines) {
      const size_t at = x.text.find(p + "Buffers rx held/ready/win=");
      if (at == std::string::npos) continue;
      EXPECT_EQ(sscanf(x.text.c_str() + at + p.size(),
                       "Buffers rx held/ready/win=%lu/%lu/%lu tx held/win=%lu/%lu io_rate=%*s "
                       "oversize=0 process held/budget=%lu/%lu",
                       &held, &ready, &win, &tx_held, &tx_win, &all, &budget),
                7)
          << x.text;
    }
    EXPECT_GE(win, ZSK_WIN_START);
    EXPECT_LE(held, win);
    EXPECT_GT(tx_win, ZSK_WIN_START);
    EXPECT_EQ(budget, zsk_mem_budget());
    EXPECT_EQ(count(p + "ZELT Session Statistics [Receiver]"), 1);
    EXPECT_EQ(count(p + "ZELT Session Statistics [Sender]"), 1);
  }
  // The client's sender summary counts what it sent; the child's receiver
  // summary what arrived, and the first-transmission bytes the client told.
  const std::string cs = std::string(c->prefix) + "ZELT Session Statistics [Sender]";
  EXPECT_EQ(Field(lines, cs, "(detail: bl_total "), static_cast<int64_t>(c->tx_stats.blk_tot));
  EXPECT_EQ(Field(lines, cs, " bl_orig "), static_cast<int64_t>(c->tx_stats.blk_org));
  const std::string kr = std::string(child->prefix) + "ZELT Session Statistics [Receiver]";
  EXPECT_EQ(Field(lines, kr, " bl_total "), static_cast<int64_t>(child->rx_stats.blk_tot));
  EXPECT_EQ(Field(lines, kr, "(progress: tx_bytes "), static_cast<int64_t>(c->tx_stats.byt_org));
  EXPECT_GE(c->tx_stats.byt_org, up.data.size());
  EXPECT_GE(c->tx_stats.blk_tot, up.data.size() / c->out_block_sz);
  net.CloseAll({c, child, l});
}

// The client's clock for receive stamps in the test below: the wire's time
// plus a lag, as if each receive returned that much after its turn began.
Net *g_lag_net = nullptr;
uint64_t g_lag_ms = 0;
uint64_t LaggingClockUs() {
  return (g_lag_net->wire.now + g_lag_ms) * 1000;
}

// Datagrams are stamped when their receive returns, not when the receiving
// turn began: a thread that reads late (other sockets first, or preempted on
// a busy machine) must not make the round trip look shorter than it is. The
// base RTT concluded by path probing grows by exactly the lag.
TEST(Connection, ReceiveStampsAreTakenWhenTheReceiveReturns) {
  uint32_t brtt[2] = {};
  for (uint64_t lag : {0u, 7u}) {
    Net net;
    g_lag_net = &net;
    g_lag_ms = lag;
    net.cli->rx_clock_us = LaggingClockUs;
    net.wire.delay = 20;
    zeltsk_socket_t *l = net.Listen();
    zeltsk_socket_t *c = net.Connect(l);
    ASSERT_TRUE(net.RunUntil([&] { return test::Duplex(c) && l->accept_q.count == 1; }, 5000));
    brtt[lag == 0 ? 0 : 1] = c->connini.brtt;
    zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    net.CloseAll({c, child, l});
    g_lag_net = nullptr;
  }
  EXPECT_GE(brtt[0], 40u);
  EXPECT_EQ(brtt[1], brtt[0] + 7);
}

}  // namespace
}  // namespace zsk
