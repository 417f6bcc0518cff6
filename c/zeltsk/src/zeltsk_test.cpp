#include "zeltsk/zeltsk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "conn.h"
#include "inactivity.h"
#include "oxplatform/oxerrno.h"
#include "pkt.h"
#include "test_net.h"
#include "zelt_testing/log_lines.h"
#include "zelt_testing/wait.h"

namespace zsk {
namespace {

using test::Duplex;
using test::Net;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

// Whether fd is ready for `events` now.
bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & events) != 0;
}
bool Readable(int fd) {
  return Ready(fd, POLLIN);
}
bool Writable(int fd) {
  return Ready(fd, POLLOUT);
}

// Closing works in every state, and once closed every socket is freed by the
// manager's steps.
TEST(Lifecycle, CloseInEveryState) {
  struct Row {
    const char *name;
    // Builds the state; returns the sockets the user owns, to be closed.
    std::function<std::vector<zeltsk_socket_t *>(Net &)> build;
    // within is the time (ms) by which all are freed: at once when nothing
    // is left to do (a connect under way ends at its close), after the close
    // exchange of a connection.
    uint64_t within;
  };
  const Row rows[] = {
      {"created", [](Net &n) { return std::vector<zeltsk_socket_t *>{zeltsk_create(n.cli)}; }, 200},
      {"bound",
       [](Net &n) {
         zeltsk_socket_t *s = zeltsk_create(n.srv);
         const sockaddr_storage a = ztest::V4("127.0.0.1", 0);
         EXPECT_EQ(zeltsk_bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)), 0);
         return std::vector<zeltsk_socket_t *>{s};
       },
       200},
      {"connecting",
       [](Net &n) {
         n.wire.script = [](const WirePacket &) { return Verdict{0, 0}; };
         zeltsk_socket_t *l = n.Listen();
         zeltsk_socket_t *c = n.Connect(l);
         n.RunFor(500);
         return std::vector<zeltsk_socket_t *>{c, l};
       },
       200},
      {"probing the path",
       [](Net &n) {
         n.wire.script = [](const WirePacket &p) {
           return Verdict{p.kind() == PROTOCOL_MTU_PROBE_ACK ? 0 : 1, 0};
         };
         zeltsk_socket_t *l = n.Listen();
         zeltsk_socket_t *c = n.Connect(l);
         EXPECT_TRUE(n.RunUntil([&] { return l->children->count.load() == 1; }, 1000));
         n.RunFor(200);
         return std::vector<zeltsk_socket_t *>{c, l};
       },
       200},
      {"established and accepted",
       [](Net &n) {
         const Net::Conn k = n.Establish();
         return std::vector<zeltsk_socket_t *>{k.c, k.child, k.l};
       },
       5000},
      {"listener with an accepted and an unaccepted child",
       [](Net &n) {
         zeltsk_socket_t *l = n.Listen();
         zeltsk_socket_t *c1 = n.Connect(l);
         zeltsk_socket_t *c2 = n.Connect(l);
         EXPECT_TRUE(n.RunUntil([&] { return l->accept_q.count == 2; }, 3000));
         zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
         EXPECT_NE(child, nullptr);
         EXPECT_TRUE(Readable(zeltsk_fd(l)));  // the second still waits
         // The listener goes first: the child nobody took is closed with it.
         return std::vector<zeltsk_socket_t *>{l, child, c1, c2};
       },
       5000},
      {"child that failed initialisation",
       [](Net &n) {
         n.wire.script = [](const WirePacket &p) {
           return Verdict{p.kind() == PROTOCOL_MTU_PROBE ? 0 : 1, 0};
         };
         zeltsk_socket_t *l = n.Listen();
         zeltsk_socket_t *c = n.Connect(l);
         EXPECT_TRUE(n.RunUntil([&] { return l->children->count.load() == 1; }, 1000));
         // Its deadline ends the child; the library frees it, as nobody
         // accepted it, while the listener lives on. The client, which had
         // no answer either, starts its handshake over at its own deadline,
         // a moment later.
         EXPECT_TRUE(n.RunUntil([&] { return l->children->count.load() == 0; }, 11000));
         EXPECT_EQ(l->accept_q.count, 0u);
         EXPECT_TRUE(
             n.RunUntil([&] { return test::SentBy(n, c, PROTOCOL_INIT).size() == 2; }, 500));
         EXPECT_FALSE(sock_finished(c));
         return std::vector<zeltsk_socket_t *>{c, l};
       },
       200},
  };
  for (const Row &r : rows) {
    Net net;
    for (zeltsk_socket_t *s : r.build(net)) zeltsk_close(s);
    EXPECT_TRUE(net.RunUntil([&] { return net.Sockets() == 0; }, r.within)) << r.name;
  }
}

// A socket its user never closes holds the stop only for the grace time.
TEST(Lifecycle, StopGivesUpAfterGrace) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  net.srv->stop_tick = net.wire.now;
  net.srv->stop = true;
  EXPECT_FALSE(mgr_rx_done(net.srv, net.wire.now + ZSK_STOP_GRACE_MS - 1));
  EXPECT_TRUE(mgr_rx_done(net.srv, net.wire.now + ZSK_STOP_GRACE_MS));
  // A close request restarts the wait.
  net.srv->now = net.wire.now + 1000;
  mgr_request_close(net.srv, l);
  EXPECT_FALSE(mgr_tx_done(net.srv, net.wire.now + ZSK_STOP_GRACE_MS));
  EXPECT_TRUE(mgr_tx_done(net.srv, net.wire.now + ZSK_STOP_GRACE_MS + 1000));
}

// Socket calls at their edges.
TEST(SocketCalls, Edges) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  errno = 1234;
  EXPECT_EQ(zeltsk_accept(l, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, 1234);
  EXPECT_FALSE(Readable(zeltsk_fd(l)));
  zeltsk_socket_t *s = zeltsk_create(net.cli);
  EXPECT_FALSE(Readable(zeltsk_fd(s)));
  EXPECT_EQ(zeltsk_accept(s, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(zeltsk_shutdown(s, 3), -1);
  EXPECT_EQ(zeltsk_listen(s), -1);
  EXPECT_EQ(errno, EDESTADDRREQ);
  const sockaddr_storage a = ztest::V4("127.0.0.1", 9);
  EXPECT_EQ(zeltsk_connect(s, reinterpret_cast<const sockaddr *>(&a), 15), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(net.wire.sent.empty());
  int flags = -1;
  EXPECT_EQ(zeltsk_fcntl(s, F_GETFL, &flags), 0);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(zeltsk_fcntl(s, F_SETFL, O_NONBLOCK | O_APPEND), EINVAL);
  EXPECT_EQ(zeltsk_fcntl(s, F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(zeltsk_fcntl(s, F_GETFL, &flags), 0);
  EXPECT_EQ(flags, O_NONBLOCK);
  int off = 0;
  EXPECT_EQ(zeltsk_ioctl(s, FIONBIO, &off), 0);
  EXPECT_EQ(zeltsk_fcntl(s, F_GETFL, &flags), 0);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(zeltsk_ioctl(s, FIONREAD, &off), EINVAL);
  net.CloseAll({s, l});
}

// What the option calls answer at each level and number.
TEST(SocketCalls, OptionTable) {
  Net net;
  zeltsk_socket_t *s = zeltsk_create(net.cli);
  const int32_t v25 = 30, v5 = 1400, one = 1, v22 = 200;
  struct Set {
    int level, opt;
    const void *value;
    socklen_t len;
    int rc;
  };
  const Set sets[] = {
      {SOL_SOCKET, SO_REUSEADDR, &one, 4, 0},  // accepted and ignored
      {SOL_SOCKET, SO_KEEPALIVE, &one, 4, EINVAL},
      {ZELTSK_LEVEL, 0, &one, 4, EINVAL},
      {ZELTSK_LEVEL, 17, &one, 4, EINVAL},
      {ZELTSK_LEVEL, ZSK_OPT_PROBE_RATE, &v22, 4, EINVAL},
      {ZELTSK_LEVEL, ZELTSK_OPT_RATE, &one, 4, EINVAL},
      {ZELTSK_LEVEL, ZSK_OPT_RATE_REQUEST, &one, 4, EINVAL},  // shorter than a request
      {ZELTSK_LEVEL, ZSK_OPT_STATS_INTERVAL, &v25, 4, 0},
      {ZELTSK_LEVEL, ZSK_OPT_DGRAM_SZ, &v5, 4, 0},
      {99, 1, &one, 4, EINVAL},
  };
  for (const Set &c : sets)
    EXPECT_EQ(zeltsk_setopt(s, c.level, c.opt, c.value, c.len), c.rc) << c.level << "/" << c.opt;
  EXPECT_EQ(zeltsk_setopt(s, ZELTSK_LEVEL, ZSK_OPT_DGRAM_SZ, nullptr, 4), EINVAL);
  struct Get {
    int level, opt;
    socklen_t len;
    int rc;
  };
  const Get gets[] = {
      {ZELTSK_LEVEL, ZSK_OPT_DGRAM_SZ, 4, 0},
      {ZELTSK_LEVEL, ZSK_OPT_STATS_INTERVAL, 4, EINVAL},  // set, but not readable
      {ZELTSK_LEVEL, ZSK_OPT_PROBE_RATE, 4, EINVAL},
      {ZELTSK_LEVEL, ZSK_OPT_VIOS, 16, EINVAL},
      {ZELTSK_LEVEL, ZSK_OPT_BWMEAS, 4, OX_EUNIMPL},
      {ZELTSK_LEVEL, ZSK_OPT_BINFMT, 4, OX_EUNIMPL},
      {ZELTSK_LEVEL, ZSK_OPT_RATE_TARGET, 8, 2},  // never set
      {ZELTSK_LEVEL, ZELTSK_OPT_RATE, 7, EINVAL},
      {ZELTSK_LEVEL, ZELTSK_OPT_RATE, 8, 0},
      {ZELTSK_LEVEL, ZELTSK_OPT_PROGRESS, 55, EINVAL},
      {ZELTSK_LEVEL, ZELTSK_OPT_PROGRESS, 56, 0},
      {ZELTSK_LEVEL, 35, 8, EINVAL},
      {SOL_SOCKET, SO_ERROR, 8, EINVAL},
      {SOL_SOCKET, SO_ERROR, 4, 0},
      {SOL_SOCKET, SO_RCVBUF, 4, EINVAL},
  };
  for (const Get &c : gets) {
    uint8_t buf[64] = {};
    socklen_t len = c.len;
    EXPECT_EQ(zeltsk_getopt(s, c.level, c.opt, buf, &len), c.rc) << c.level << "/" << c.opt;
  }
  int32_t got = 0;
  socklen_t len = sizeof got;
  ASSERT_EQ(zeltsk_getopt(s, ZELTSK_LEVEL, ZSK_OPT_DGRAM_SZ, &got, &len), 0);
  EXPECT_EQ(got, 1400);
  // The proposal, read through the socket call, is built once and stays.
  char p1[2048], p2[2048];
  socklen_t n1 = sizeof p1, n2 = sizeof p2;
  ASSERT_EQ(zeltsk_getopt(s, ZELTSK_LEVEL, ZSK_OPT_PROPOSAL, p1, &n1), 0);
  ASSERT_EQ(zeltsk_getopt(s, ZELTSK_LEVEL, ZSK_OPT_PROPOSAL, p2, &n2), 0);
  EXPECT_EQ(std::string(p1, n1), std::string(p2, n2));
  // From then on no option but the offer can be set.
  EXPECT_EQ(zeltsk_setopt(s, ZELTSK_LEVEL, ZSK_OPT_DGRAM_SZ, &v5, 4), EINVAL);
  net.CloseAll({s});
}

// Address reuse set on a manager (SO_REUSEADDR through zeltsk_mgr_setopt)
// is port reuse for the sockets it creates later: a second of them binds the
// loopback port that the first holds, which it cannot without.
TEST(SocketCalls, AManagersAddressReuseLetsItsSocketsShareAPort) {
  for (const int reuse : {0, 1}) {
    SCOPED_TRACE(reuse != 0 ? "reuse" : "no reuse");
    zeltsk_mgr_t *m = zeltsk_mgr_create();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(zeltsk_mgr_setopt(m, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    zeltsk_socket_t *first = zeltsk_create(m);
    zeltsk_socket_t *second = zeltsk_create(m);
    sockaddr_storage a = ztest::V4("127.0.0.1", 0);
    ASSERT_EQ(zeltsk_bind(first, ztest::sa(a), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(zeltsk_getname_sas(first, &a), 0);
    const int rc = zeltsk_bind(second, ztest::sa(a), sizeof(sockaddr_in));
    EXPECT_EQ(rc == 0 ? 0 : errno, reuse != 0 ? 0 : EADDRINUSE);
    zeltsk_close(first);
    zeltsk_close(second);
    zeltsk_mgr_dispose(&m);
  }
}

// Two children queued: accept hands out the one whose receiving direction
// started first, and the listener stays readable until the second is taken.
TEST(SocketCalls, AcceptTakesTheOldestChild) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  zeltsk_socket_t *first = net.Connect(l);
  ASSERT_TRUE(net.RunUntil([&] { return l->accept_q.count == 1; }, 3000));
  zeltsk_socket_t *second = net.Connect(l);
  ASSERT_TRUE(net.RunUntil([&] { return l->accept_q.count == 2; }, 3000));
  std::vector<zeltsk_socket_t *> children;
  for (zeltsk_socket_t *want : {first, second}) {
    EXPECT_TRUE(Readable(zeltsk_fd(l)));
    sockaddr_storage peer{}, name{};
    socklen_t len = sizeof peer;
    zeltsk_socket_t *child = zeltsk_accept(l, reinterpret_cast<sockaddr *>(&peer), &len);
    ASSERT_NE(child, nullptr);
    children.push_back(child);
    ASSERT_EQ(zeltsk_getname_sas(want, &name), 0);
    EXPECT_TRUE(zelt_testing::Wire::SameAddr(peer, name));
  }
  EXPECT_FALSE(Readable(zeltsk_fd(l)));
  net.CloseAll({children[0], children[1], first, second, l});
}

// A listener closed while a client's cookie echo is on its way makes no
// child of it: the client gets no cookie ack, and the child the listener
// already handed out goes on.
TEST(Lifecycle, ClosedListenerMakesNoChild) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  net.wire.script = [](const WirePacket &p) {
    return Verdict{1, p.kind() == PROTOCOL_COOKIE_ECHO ? 100u : 0u};
  };
  net.wire.sent.clear();
  zeltsk_socket_t *late = net.Connect(k.l);
  ASSERT_TRUE(net.RunUntil([&] { return late->hs.state == HS_ECHO_SENT; }, 1000));
  const std::vector<WirePacket> before = test::SentBy(net, k.l, PROTOCOL_INIT_ACK);
  EXPECT_EQ(before.size(), 1u);
  sockaddr_storage at{};
  ASSERT_EQ(zeltsk_getname_sas(k.l, &at), 0);
  zeltsk_close(k.l);
  net.RunFor(500);
  for (const WirePacket &p : net.wire.sent)
    EXPECT_FALSE(p.kind() == PROTOCOL_COOKIE_ACK && zelt_testing::Wire::SameAddr(p.from, at));
  EXPECT_EQ(k.l->children->count.load(), 1);
  // The connection the listener made before goes on.
  ASSERT_EQ(zeltsk_write(k.c, "on", 2), 2);
  char buf[4];
  EXPECT_TRUE(net.RunUntil([&] { return zeltsk_read(k.child, buf, sizeof buf) == 2; }, 1000));
  net.wire.script = nullptr;
  zeltsk_close(late);
  zeltsk_close(k.c);
  zeltsk_close(k.child);
  // The late client gives up at its handshake's deadline.
  EXPECT_TRUE(net.RunUntil([&] { return net.Sockets() == 0; }, HS_CONNECT_TIMEOUT + 1000));
}

// Data and retransmission requests that reach a connection before its
// directions started are dropped and counted, never handled: a forged block
// 0 does not end up in the stream its reader reads.
TEST(Manager, DataAndRequestsBeforeReadyAreDropped) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  bool hold = true;
  net.wire.script = [&hold](const WirePacket &p) {
    return Verdict{hold && p.kind() == PROTOCOL_MTU_STOP ? 0 : 1, 0};
  };
  zeltsk_socket_t *c = net.Connect(l);
  ASSERT_TRUE(net.RunUntil([&] { return c->hs.state == HS_ESTABLISHED; }, 1000));
  net.RunFor(50);
  ASSERT_FALSE(rx_started(&c->rx));
  ASSERT_FALSE(tx_started(&c->tx));
  const uint8_t sid = test::SessionIdOf(opts_uuid_str(&c->opts));
  WirePacket data, rex;
  ASSERT_EQ(zeltsk_getname_sas(l, &data.from), 0);
  ASSERT_EQ(zeltsk_getname_sas(c, &data.to), 0);
  rex.from = data.from;
  rex.to = data.to;
  data.bytes = {PROTOCOL_DATA, sid, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'f', 'o', 'r', 'g', 'e', 'd'};
  rex.bytes = {PROTOCOL_REX_REQ, sid, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint32_t dropped = c->drops[ZSK_DROP_NOT_READY].load();
  net.wire.Inject(data);
  net.wire.Inject(rex);
  net.RunFor(20);
  EXPECT_EQ(c->drops[ZSK_DROP_NOT_READY].load() - dropped, 2u);
  {
    SockLock lock(c);
    EXPECT_EQ(c->rx_stats.blk_tot, 0u);
    EXPECT_EQ(c->tx_stats.rex_rqs, 0u);
  }
  hold = false;
  ASSERT_TRUE(net.RunUntil([&] { return Duplex(c) && l->accept_q.count == 1; }, 3000));
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(zeltsk_write(child, "genuine", 7), 7);
  ASSERT_EQ(zeltsk_shutdown(child, 1), 0);
  std::string got;
  ASSERT_TRUE(net.RunUntil(
      [&] {
        char buf[16];
        const int64_t n = zeltsk_read(c, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return n == 0;
      },
      2000));
  EXPECT_EQ(got, "genuine");
  net.CloseAll({c, child, l});
}

// Every socket, listener, client and child alike, is created with a
// scheduler of its own, set up and empty: the library neither adds jobs to it
// nor starts its thread. Disposal frees it (the sanitizer build sees a leak).
TEST(Lifecycle, EverySocketHasItsOwnIdleScheduler) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  zeltsk_socket_t *fresh = zeltsk_create(net.cli);
  ASSERT_NE(fresh, nullptr);
  for (zeltsk_socket_t *s : {k.l, k.c, k.child, fresh}) {
    SCOPED_TRACE(s->prefix);
    ASSERT_NE(s->sched, nullptr);
    EXPECT_EQ(s->sched->state, OX_CRON_STATE_READY);
    EXPECT_EQ(ox_cron_is_empty(s->sched), 1);
  }
  EXPECT_NE(k.c->sched, k.child->sched);
  net.CloseAll({fresh, k.c, k.child, k.l});
}

// The progress record (option 34) after a transfer: the total block count of
// the busier direction first, the bytes a block takes on the wire sixth; the
// fields nothing defines stay 0.
TEST(SocketCalls, ProgressRecord) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  std::string data(200 << 10, 'p');
  ASSERT_EQ(zeltsk_write(k.c, data.data(), static_cast<int>(data.size())),
            static_cast<int64_t>(data.size()));
  ASSERT_EQ(zeltsk_shutdown(k.c, 1), 0);
  size_t got = 0;
  ASSERT_TRUE(net.RunUntil(
      [&] {
        char buf[4096];
        int64_t n;
        while ((n = zeltsk_read(k.child, buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
        return n == 0;
      },
      5000));
  ASSERT_EQ(got, data.size());
  struct Record {
    uint64_t v[6];
    uint32_t w[2];
  };
  static_assert(sizeof(Record) == ZELTSK_PROGRESS_LEN);
  for (zeltsk_socket_t *s : {k.c, k.child}) {
    SCOPED_TRACE(s == k.c ? "sender" : "receiver");
    Record r;
    memset(&r, 0xAB, sizeof r);
    socklen_t len = sizeof r;
    ASSERT_EQ(zeltsk_getopt(s, ZELTSK_LEVEL, ZELTSK_OPT_PROGRESS, &r, &len), 0);
    EXPECT_EQ(len, ZELTSK_PROGRESS_LEN);
    SockLock lock(s);
    // The sender sent more than a hundred blocks and received none; the
    // receiver the other way round.
    const uint64_t busier = s == k.c ? s->tx_stats.blk_tot : s->rx_stats.blk_tot;
    EXPECT_GT(busier, 100u);
    EXPECT_EQ(r.v[0], busier);
    EXPECT_EQ(r.v[5], 28u + s->in_block_sz);
    for (int i : {1, 2, 3, 4}) EXPECT_EQ(r.v[i], 0u) << i;
    EXPECT_EQ(r.w[0], 0u);
    EXPECT_EQ(r.w[1], 0u);
  }
  net.CloseAll({k.c, k.child, k.l});
}

// A stop with sockets nobody closed gives up after its grace time and frees
// them with its warnings; the threads are joined.
TEST(Lifecycle, StopFreesWhatIsLeft) {
  ztest::LogLines log(2);
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  m->stop_grace_ms = 200;
  ASSERT_EQ(zeltsk_mgr_start(m), 0);
  zeltsk_socket_t *l = zeltsk_create(m);
  const sockaddr_storage a = ztest::V4("127.0.0.1", 0);
  ASSERT_EQ(zeltsk_bind(l, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(zeltsk_listen(l), 0);
  ASSERT_NE(zeltsk_create(m), nullptr);
  const auto start = std::chrono::steady_clock::now();
  zeltsk_mgr_dispose(&m);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(log.Count("Mgr destroyed with 1 inactive sockets."), 1);
  EXPECT_EQ(log.Count("Mgr destroyed with 1 active sockets."), 1);
}

// Two connections freed with data written to them and not yet acknowledged
// (their peer's packets lost from the write on), each closed in order by its
// user. Freed in a stop, which cut them short, they warn of nothing: the stop
// tells of both in one line at info. Freed outside a stop, once their silent
// peer was given up, each warns of what it lost.
TEST(Lifecycle, AStopTellsOnceWhatItCutShort) {
  constexpr int kBytes = 5000;
  for (const bool in_stop : {true, false}) {
    SCOPED_TRACE(in_stop ? "in a stop" : "outside a stop");
    ztest::LogLines log(3);
    {
      Net net;
      Net::Conn k = net.Establish();
      zeltsk_socket_t *c2 = net.Connect(k.l);
      ASSERT_TRUE(net.RunUntil([&] { return Duplex(c2) && k.l->accept_q.count == 1; }, 3000));
      zeltsk_socket_t *child2 = zeltsk_accept(k.l, nullptr, nullptr);
      ASSERT_NE(child2, nullptr);
      ASSERT_TRUE(net.RunUntil([&] { return Duplex(child2); }, 3000));
      sockaddr_storage to[2];
      ASSERT_EQ(zeltsk_getname_sas(k.c, &to[0]), 0);
      ASSERT_EQ(zeltsk_getname_sas(c2, &to[1]), 0);
      net.wire.script = [&to](const WirePacket &p) {
        const bool lost =
            zelt_testing::Wire::SameAddr(p.to, to[0]) || zelt_testing::Wire::SameAddr(p.to, to[1]);
        return Verdict{lost ? 0 : 1, 0};
      };
      const std::vector<uint8_t> data(kBytes, 7);
      for (zeltsk_socket_t *c : {k.c, c2}) {
        ASSERT_EQ(zeltsk_write(c, data.data(), kBytes), kBytes);
        zeltsk_close(c);
      }
      net.RunFor(100);
      if (!in_stop) {
        const bool gone = net.RunUntil(
            [&] {
              ox_mutex_acquire(&net.cli->list_mutex);
              const uint32_t n = net.cli->active.count + net.cli->inactive.count;
              ox_mutex_release(&net.cli->list_mutex);
              return n == 0;
            },
            zsk_inactivity_limit_ms() + 5000);
        ASSERT_TRUE(gone) << "the clients were not freed";
      }
    }
    const std::string stop_line = "The stop cut 2 connections short";
    EXPECT_EQ(log.Count(stop_line, 3), in_stop ? 1 : 0);
    EXPECT_EQ(log.Count("(" + std::to_string(2 * kBytes) + " bytes) written and not yet"),
              in_stop ? 1 : 0);
    EXPECT_EQ(log.Count("unconsumed tx blocks (" + std::to_string(kBytes) + " bytes)", 2),
              in_stop ? 0 : 2);
  }
}

// A datagram larger than a receive slot is dropped and counted, never
// handled cut short.
TEST(Manager, TruncatedDatagramsAreDropped) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  zeltsk_socket_t *c = zeltsk_create(net.cli);
  const sockaddr_storage any = ztest::V4("127.0.0.1", 0);
  ASSERT_EQ(zeltsk_bind(c, reinterpret_cast<const sockaddr *>(&any), sizeof(sockaddr_in)), 0);
  dg_list_t out;
  dg_list_init(&out);
  cmn_dg_t *big = cmn_dg_alloc(c, PROTOCOL_INIT, ZSK_RX_SLOT_CAP + 100);
  big->data_end = big->begin + ZSK_RX_SLOT_CAP + 100;
  zeltsk_getname_sas(l, &big->peer);
  dg_list_push_back(&out, big);
  mgr_queue(net.cli, &out);
  net.RunFor(20);
  EXPECT_EQ(net.srv->rx_truncated.load(), 1u);
  EXPECT_EQ(l->drops[ZSK_DROP_INVALID].load(), 1u);
  for (const WirePacket &p : net.wire.sent) EXPECT_NE(p.kind(), PROTOCOL_INIT_ACK);
  net.CloseAll({c, l});
}

// The system refusing one datagram of a batch loses that datagram alone; the
// rest of the run still leaves, and the socket's references all go.
TEST(Manager, RefusedSendSkipsOnlyThatDatagram) {
  struct Io {
    std::vector<uint8_t> sent;
    static int Send(void *ctx, int, mmsghdr *msgs, unsigned n) {
      auto *io = static_cast<Io *>(ctx);
      for (unsigned i = 0; i < n; ++i) {
        const auto *b = static_cast<const uint8_t *>(msgs[i].msg_hdr.msg_iov[0].iov_base);
        if (b[0] == PROTOCOL_NOP) {
          errno = EPERM;
          return i == 0 ? -1 : static_cast<int>(i);
        }
        io->sent.push_back(b[0]);
      }
      return static_cast<int>(n);
    }
  } io;
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  m->io.send_batch = &Io::Send;
  m->io.segments = 0;
  m->io.ctx = &io;
  zeltsk_socket_t *s = zeltsk_create(m);
  const sockaddr_storage any = ztest::V4("127.0.0.1", 0);
  ASSERT_EQ(zeltsk_bind(s, reinterpret_cast<const sockaddr *>(&any), sizeof(sockaddr_in)), 0);
  dg_list_t out;
  dg_list_init(&out);
  for (uint8_t kind : {PROTOCOL_INIT, PROTOCOL_NOP, PROTOCOL_INIT, PROTOCOL_NOP, PROTOCOL_INIT}) {
    cmn_dg_t *dg = cmn_dg_alloc(s, kind, 8);
    dg->data_end = dg->start + 8;
    dg->peer = ztest::V4("127.0.0.1", 9);
    dg_list_push_back(&out, dg);
  }
  mgr_queue(m, &out);
  EXPECT_EQ(s->refs.load(), 5);
  const uint64_t now = mgr_now(m) + 1;
  zsk_mgr_tx_step(m, now);
  EXPECT_EQ(io.sent, (std::vector<uint8_t>{PROTOCOL_INIT, PROTOCOL_INIT, PROTOCOL_INIT}));
  EXPECT_EQ(m->tx_refused.load(), 2u);
  EXPECT_EQ(s->refs.load(), 0);
  zeltsk_close(s);
  zsk_mgr_rx_step(m, now);
  zeltsk_mgr_dispose(&m);
}

// Datagrams of one size go as segmented messages. A segmented message the
// system refuses goes again datagram by datagram, nothing lost; when the
// refusal says the system does not segment at all, the manager stops asking.
TEST(Manager, RefusedSegmentationFallsBackToSingleDatagrams) {
  struct Io {
    int refuse = 0;                  // errno for a segmented message; 0: taken
    std::vector<unsigned> segments;  // datagrams per message taken
    static int Send(void *ctx, int, mmsghdr *msgs, unsigned n) {
      auto *io = static_cast<Io *>(ctx);
      for (unsigned i = 0; i < n; ++i) {
        const msghdr &h = msgs[i].msg_hdr;
        if (tx_wire_segment_size(&h) != 0 && io->refuse != 0) {
          errno = io->refuse;
          return i == 0 ? -1 : static_cast<int>(i);
        }
        io->segments.push_back(static_cast<unsigned>(h.msg_iovlen));
      }
      return static_cast<int>(n);
    }
  };
  struct Row {
    int refuse;
    std::vector<unsigned> first, second;  // messages of two runs of five
    bool unsegmented;
  };
  for (const Row &r :
       {Row{0, {5}, {5}, false}, Row{EINVAL, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, false},
        Row{EIO, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, true}}) {
    SCOPED_TRACE(r.refuse);
    Io io;
    io.refuse = r.refuse;
    zeltsk_mgr_t *m = zeltsk_mgr_create();
    m->io.send_batch = &Io::Send;
    m->io.segments = TX_WIRE_MAX_SEGMENTS;
    m->io.ctx = &io;
    zeltsk_socket_t *s = zeltsk_create(m);
    const sockaddr_storage any = ztest::V4("127.0.0.1", 0);
    ASSERT_EQ(zeltsk_bind(s, reinterpret_cast<const sockaddr *>(&any), sizeof(sockaddr_in)), 0);
    for (const std::vector<unsigned> *want : {&r.first, &r.second}) {
      dg_list_t out;
      dg_list_init(&out);
      for (int i = 0; i < 5; ++i) {
        cmn_dg_t *dg = cmn_dg_alloc(s, PROTOCOL_NOP, 100);
        dg->data_end = dg->start + 100;
        dg->peer = ztest::V4("127.0.0.1", 9);
        dg_list_push_back(&out, dg);
      }
      mgr_queue(m, &out);
      io.segments.clear();
      zsk_mgr_tx_step(m, mgr_now(m) + 1);
      EXPECT_EQ(io.segments, *want);
    }
    EXPECT_EQ(m->tx_refused.load(), 0u);
    EXPECT_EQ(m->tx_unsegmented, r.unsegmented);
    EXPECT_EQ(s->refs.load(), 0);
    zeltsk_close(s);
    zsk_mgr_rx_step(m, mgr_now(m) + 1);
    zeltsk_mgr_dispose(&m);
  }
}

// Receives refused by the peer's port (a gone peer draws one per datagram
// sent to it) are counted, and logged at the first, second, fourth... one,
// not once each; other receive failures are logged each time.
TEST(Manager, RefusedReceivesAreLoggedSparingly) {
  struct Io {
    int err = ECONNREFUSED;
    void *listener = nullptr;
    static int Wait(void *ctx, int, void **keys, unsigned, int) {
      keys[0] = static_cast<Io *>(ctx)->listener;
      return 1;
    }
    static int Recv(void *ctx, int, mmsghdr *, unsigned, uint64_t *) {
      errno = static_cast<Io *>(ctx)->err;
      return -1;
    }
  } io;
  Net net;
  zeltsk_socket_t *l = net.Listen();
  io.listener = l;
  // The listener's socket joins the wire's readiness set at the next step.
  zsk_mgr_rx_step(net.srv, mgr_now(net.srv) + 1);
  const zsk_dgram_io_t wire = net.srv->io;
  net.srv->io.wait = &Io::Wait;
  net.srv->io.recv_batch = &Io::Recv;
  net.srv->io.ctx = &io;
  ztest::LogLines log(3);
  const uint64_t now = mgr_now(net.srv) + 1;
  for (int i = 0; i < 100; ++i) zsk_mgr_rx_step(net.srv, now);
  EXPECT_EQ(log.Count("recvmmsg() returned error code 111"), 7);  // 1, 2, 4, ..., 64
  EXPECT_EQ(net.srv->rx_refused.load(), 100u);
  io.err = ENOMEM;
  for (int i = 0; i < 3; ++i) zsk_mgr_rx_step(net.srv, now);
  EXPECT_EQ(log.Count("recvmmsg() returned error code 12"), 3);
  net.srv->io = wire;
  net.CloseAll({l});
}

// A socket that finished but was not freed yet still answers the peer's
// close with a close-ack.
TEST(Close, FinishedSocketAnswersClose) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  net.wire.script = [](const WirePacket &) { return Verdict{0, 0}; };
  zeltsk_socket_t *c = net.Connect(l);
  ASSERT_TRUE(net.RunUntil([&] { return sock_finished(c); }, 31000));
  net.wire.script = nullptr;
  sockaddr_storage client{};
  ASSERT_EQ(zeltsk_getname_sas(c, &client), 0);
  dg_list_t out;
  dg_list_init(&out);
  cmn_dg_t *close = cmn_dg_alloc(l, PROTOCOL_CLOSE, 1024);
  close->peer = client;
  close->start[1] = c->pprocess.sessid.load();  // as the peer of the session would
  dg_list_push_back(&out, close);
  mgr_queue(net.srv, &out);
  net.RunFor(20);
  int acks = 0;
  for (const WirePacket &p : net.wire.sent)
    acks += p.kind() == PROTOCOL_CLOSE_ACK && zelt_testing::Wire::SameAddr(p.from, client) &&
            p.bytes.size() == 128;
  EXPECT_EQ(acks, 1);
  net.CloseAll({c, l});
}

// Closing one end of an established connection ends both through the close
// exchange: the other end reads a clean end of stream and finishes once the
// closing end's progress acknowledgement tells its sender that nothing more
// will be read (within a second), not after a minute of silence.
TEST(Close, LocalCloseEndsThePeer) {
  Net net;
  const auto [l, c, child] = net.Establish();
  ASSERT_NE(child, nullptr);
  zeltsk_close(c);
  ASSERT_TRUE(net.RunUntil([child = child] { return sock_finished(child); }, 1500));
  char buf[8];
  EXPECT_EQ(zeltsk_read(child, buf, sizeof buf), 0);
  EXPECT_GT(child->shutdown.closes_rcvd, 0u);
  EXPECT_GT(child->shutdown.acks_rcvd, 0u);
  net.CloseAll({child, l});
}

// An abortive close (SO_LINGER on, zero time-out) cuts the stream: the
// peer's reader is told of a reset, never a clean end, and the peer finishes
// within its close exchange's deadline. Turning it off again restores the
// clean close.
TEST(Close, AbortiveCloseResetsThePeersReader) {
  for (const bool abortive : {true, false}) {
    SCOPED_TRACE(abortive ? "abortive" : "turned off again");
    Net net;
    const auto [l, c, child] = net.Establish();
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(zeltsk_write(c, "abc", 3), 3);
    const linger on{1, 0}, off{0, 0};
    ASSERT_EQ(zeltsk_setopt(c, SOL_SOCKET, SO_LINGER, &on, sizeof on), 0);
    if (!abortive) {
      ASSERT_EQ(zeltsk_setopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off), 0);
    }
    zeltsk_close(c);
    std::string got;
    int64_t r = 0;
    int err = 0;
    ASSERT_TRUE(net.RunUntil(
        [&, child = child] {
          char buf[8];
          r = zeltsk_read(child, buf, sizeof buf);
          err = errno;
          if (r > 0) got.append(buf, static_cast<size_t>(r));
          return r == 0 || (r < 0 && err != EAGAIN);
        },
        1500));
    if (abortive) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(err, ECONNRESET);
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(got, "abc");
    }
    ASSERT_TRUE(
        net.RunUntil([child = child] { return sock_finished(child); }, SHUTDOWN_TIMEOUT_MS + 1000));
    net.CloseAll({child, l});
  }
}

// A non-blocking connect tells its outcome by making the signal descriptor
// writable, and the pending error then reads what a blocking connect
// returns, once: never before the outcome is known, whether the connection
// is ready in both directions or failed by the handshake's deadline, by path
// probing's, or by the peer's close. Reads and writes meanwhile answer
// EAGAIN at once.
TEST(NonBlockingConnect, WritabilityAndThePendingErrorTellTheOutcome) {
  struct Row {
    const char *name;
    // Which datagrams the wire carries.
    std::function<Verdict(const WirePacket &)> script;
    // What happens once the connect is under way (may be null); a listener
    // it closes it also forgets.
    std::function<void(Net &, zeltsk_socket_t *&l)> then;
    int error;
    // The outcome comes no earlier than `from` and no later than `until`
    // (ms after the connect).
    uint64_t from, until;
  };
  const auto drop_all = [](const WirePacket &) { return Verdict{0, 0}; };
  const auto no_probe_acks = [](const WirePacket &p) {
    return Verdict{p.kind() == PROTOCOL_MTU_PROBE_ACK ? 0 : 1, 0};
  };

  const Row rows[] = {
      {"established", nullptr, nullptr, 0, 0, 3000},
      {"handshake time-out", drop_all, nullptr, ETIMEDOUT, HS_CONNECT_TIMEOUT,
       HS_CONNECT_TIMEOUT + 100},
      // The child, whose probes show that it heard the client, goes on
      // probing until its own deadline, never answered; the client, which
      // goes on while it hears the child, fails 10 s after that.
      {"path probing time-out", no_probe_acks, nullptr, ECONNRESET, 2 * CONNINI_TIMEOUT,
       2 * CONNINI_TIMEOUT + 1000},
      // Its child, never in use, ends and tells the client, which starts
      // over (a far side that ended its set-up for a newer one is answered
      // so) and, nobody answering any more, fails at its deadline.
      {"the peer closes while probing", no_probe_acks,
       [](Net &n, zeltsk_socket_t *&l) {
         n.RunFor(500);
         zeltsk_close(l);
         l = nullptr;
       },
       ETIMEDOUT, HS_CONNECT_TIMEOUT, HS_CONNECT_TIMEOUT + 100},
      // Its conclusion acknowledged, the child may have been handed out: the
      // far side's close ends the connect at once.
      // The far side's stops are lost, and with them its side of the set-up;
      // the client's go through and are acknowledged.
      {"the peer closes after acknowledging this side's conclusion", nullptr,
       [](Net &n, zeltsk_socket_t *&l) {
         sockaddr_storage far{};
         zeltsk_getname_sas(l, &far);
         n.wire.script = [far](const WirePacket &p) {
           return Verdict{
               p.kind() == PROTOCOL_MTU_STOP && zelt_testing::Wire::SameAddr(p.from, far) ? 0 : 1,
               0};
         };
         n.RunFor(500);
         zeltsk_close(l);
         l = nullptr;
       },
       ECONNRESET, 500, 600},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    if (r.script) net.wire.script = r.script;
    zeltsk_socket_t *l = net.Listen();
    zeltsk_socket_t *c = net.Connect(l);
    const uint64_t start = net.Now();
    const int fd = zeltsk_fd(c);
    char buf[8];
    EXPECT_EQ(zeltsk_read(c, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(zeltsk_write(c, "abc", 3), -1);
    EXPECT_EQ(errno, EAGAIN);
    int pending = -1;
    socklen_t len = sizeof pending;
    EXPECT_EQ(zeltsk_getopt(c, SOL_SOCKET, SO_ERROR, &pending, &len), 0);
    EXPECT_EQ(pending, 0);  // under way: nothing pending yet
    if (r.then) r.then(net, l);
    ASSERT_TRUE(net.RunUntil([&] { return Writable(fd); }, r.until + 1000));
    EXPECT_GE(net.Now() - start, r.from);
    EXPECT_LE(net.Now() - start, r.until);
    {
      SockLock lock(c);
      EXPECT_NE(zsk_connect_outcome(c), -1) << "writable before the outcome";
    }
    for (const int expected : {r.error, 0}) {
      pending = -1;
      EXPECT_EQ(zeltsk_getopt(c, SOL_SOCKET, SO_ERROR, &pending, &len), 0);
      EXPECT_EQ(pending, expected);
    }
    if (r.error == 0) {
      EXPECT_TRUE(Duplex(c));
    }
    net.CloseAll({c, l});
  }
}

// A close while a blocking connect waits on the socket ends the connect at
// once (ECONNRESET), and the socket is freed only once the wait has left it.
TEST(Close, CloseWhileConnectWaits) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  net.wire.script = [](const WirePacket &) { return Verdict{0, 0}; };
  zeltsk_socket_t *c = zeltsk_create(net.cli);
  sockaddr_storage a{};
  zeltsk_getname_sas(l, &a);
  std::atomic<int> err{-1};
  std::thread t([&] {
    err = zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)) == 0
              ? 0
              : errno;
  });
  // The connect is under way once its handshake timer is armed (it counts
  // as a waiter before it has even begun).
  EXPECT_TRUE(zelt_testing::WaitUntil([&] { return zsk_timer_armed(&c->hs.tmr); }))
      << "the connect never armed its handshake timer";
  net.RunFor(300);
  zeltsk_close(c);
  // The close finishes the socket and wakes the connect at once; while the
  // connect still waits, steps must not free the socket.
  for (int ms = 0; err.load() == -1 && ms < 30'000; ++ms) {
    net.Step();
    if (err.load() == -1) {
      EXPECT_EQ(net.Sockets(), 2u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(err.load(), -1) << "the connect still waits 30 s after the close";
  t.join();
  EXPECT_EQ(err.load(), ECONNRESET);
  EXPECT_TRUE(net.RunUntil([&] { return net.Sockets() == 1; }, 100));
  net.CloseAll({l});
}

// A listener's readiness tells whether a connection waits in its accept
// queue, and is kept under the listener's own lock alone: the user's
// shutdown of the listener on one thread meets the accept queue filled by the
// manager's steps on another under that one lock. (Under ThreadSanitizer a
// second lock for the same datum is a race: the threads below share no other
// order than the lock, their flag being relaxed.) The readiness follows the
// queue alone: readable while a connection waits, not once it was taken.
TEST(Listener, ShutdownAndAcceptQueueKeepReadinessUnderOneLock) {
  for (const int how : {0, 2}) {
    SCOPED_TRACE(how);
    Net net;
    zeltsk_socket_t *l = net.Listen();
    zeltsk_socket_t *c = net.Connect(l);
    std::atomic<int> phase{0};
    std::thread steps([&] {
      EXPECT_TRUE(net.RunUntil([&] { return l->accept_q.count == 1; }, 3000));
      phase.store(1, std::memory_order_relaxed);
      EXPECT_TRUE(zelt_testing::WaitUntil([&] {
        return phase.load(std::memory_order_relaxed) == 2;
      })) << "the shutdown never came";
    });
    EXPECT_TRUE(zelt_testing::WaitUntil([&] { return phase.load(std::memory_order_relaxed) == 1; }))
        << "the steps never queued the connection";
    EXPECT_EQ(zeltsk_shutdown(l, how), 0);
    phase.store(2, std::memory_order_relaxed);
    steps.join();
    EXPECT_TRUE(Readable(zeltsk_fd(l)));
    zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_FALSE(Readable(zeltsk_fd(l)));
    net.CloseAll({c, child, l});
  }
}

// The bucket of a peer address: the NAT64 prefix takes no part in it.
TEST(ChildTable, Buckets) {
  auto bucket = [](const sockaddr_storage &x) {
    return zsk_child_bucket(reinterpret_cast<const sockaddr *>(&x));
  };
  auto fold = [](uint32_t w) { return w + (w >> 8) + (w >> 16) + (w >> 24); };
  const uint32_t p = 0x8813u;       // port 5000 as stored, read little-endian
  const uint32_t w3 = 0x04030201u;  // 1.2.3.4, read little-endian
  const uint32_t w0 = 0xb80d0120u;  // 20 01 0d b8, read little-endian
  EXPECT_EQ(bucket(ztest::V6("64:ff9b::1.2.3.4", 5000)), (fold(w3) ^ (p + (p >> 7))) & 0x7Fu);
  EXPECT_EQ(bucket(ztest::V6("2001:db8::1.2.3.4", 5000)),
            ((fold(w3) + fold(w0)) ^ (p + (p >> 7))) & 0x7Fu);
  const uint32_t v4 = 0x0100000au, p80 = 0x5000u;  // 10.0.0.1 port 80
  EXPECT_EQ(bucket(ztest::V4("10.0.0.1", 80)), (fold(v4) ^ (p80 + (p80 >> 7))) & 0x7Fu);
}

// A table grown far past its first buckets, by one host's ports and by many
// hosts on one port, still finds every child, refuses a second child at a
// taken address, lists every child once and removes exactly the one asked.
TEST(ChildTable, GrowsAndKeepsEveryChild) {
  constexpr int kPerKind = 1500;
  std::vector<std::unique_ptr<zeltsk_socket_t>> kids;
  for (int i = 0; i < 2 * kPerKind; ++i) {
    // The table keeps each child's pointer and its address alone: the rest
    // of a socket (a megabyte) is left unset, not zeroed three thousand times.
    kids.push_back(std::unique_ptr<zeltsk_socket_t>(new zeltsk_socket_t));
    const std::string host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    kids.back()->peer = i < kPerKind ? ztest::V4("127.0.0.1", static_cast<uint16_t>(20000 + i))
                                     : ztest::V6(("2001:db8::" + host).c_str(), 443);
  }
  auto addr = [](const zeltsk_socket_t &k) { return reinterpret_cast<const sockaddr *>(&k.peer); };
  zsk_childinfo_t *ci = nullptr;
  ASSERT_EQ(zsk_new_childinfo(&ci, 0), 0);
  for (auto &k : kids) ASSERT_EQ(zsk_add_child(ci, k.get(), addr(*k)), 0);
  EXPECT_EQ(ci->count.load(), 2 * kPerKind);
  EXPECT_GE(ci->buckets, static_cast<uint32_t>(2 * kPerKind));
  EXPECT_EQ(zsk_add_child(ci, kids[7].get(), addr(*kids[7])), 0);
  zeltsk_socket_t twin{};
  twin.peer = kids[kPerKind + 7]->peer;
  EXPECT_EQ(zsk_add_child(ci, &twin, addr(twin)), EINVAL);
  std::vector<zeltsk_socket_t *> all(kids.size() + 1);
  ASSERT_EQ(zsk_children(ci, all.data(), static_cast<uint32_t>(all.size())), kids.size());
  all.pop_back();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (size_t i = 0; i < kids.size(); i += 2) zsk_rm_child(ci, kids[i].get(), addr(*kids[i]));
  zsk_rm_child(ci, &twin, addr(twin));
  EXPECT_EQ(ci->count.load(), kPerKind);
  for (size_t i = 0; i < kids.size(); ++i)
    EXPECT_EQ(zsk_get_child(ci, addr(*kids[i])), i % 2 == 0 ? nullptr : kids[i].get()) << i;
  zsk_dispose_childinfo(&ci);
  EXPECT_EQ(ci, nullptr);
}

}  // namespace
}  // namespace zsk
