#include "zeltsk/zeltsk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "pkt.h"
#include "test_net.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using test::Duplex;
using test::Net;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Closing works in every state, and once closed every socket is freed by the
// manager's steps.
TEST(Lifecycle, CloseInEveryState) {
  struct Row {
    const char *name;
    // Builds the state; returns the sockets the user owns, to be closed.
    std::function<std::vector<zeltsk_socket_t *>(Net &)> build;
    // within is the time (ms) by which all are freed: at once when nothing
    // is left to do, after the close exchange of a connection, after the
    // handshake's deadline of a connect that was never answered.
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
       31000},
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
         // accepted it, while the listener lives on.
         EXPECT_TRUE(n.RunUntil([&] { return l->children->count.load() == 0; }, 11000));
         EXPECT_EQ(l->accept_q.count, 0u);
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
    static int Recv(void *ctx, int, mmsghdr *, unsigned) {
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
  ASSERT_TRUE(net.RunUntil([&] { return sock_finished(child); }, 1500));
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
        [&] {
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
    ASSERT_TRUE(net.RunUntil([&] { return sock_finished(child); }, SHUTDOWN_TIMEOUT_MS + 1000));
    net.CloseAll({child, l});
  }
}

// A close while a connect waits on the socket does not cut the handshake
// short: its deadline ends the wait with ETIMEDOUT, and the socket is freed
// only once the wait has left it.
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
  while (c->waiters.load() == 0) std::this_thread::yield();
  net.RunFor(300);
  zeltsk_close(c);
  // The finish wakes the connect at once, and the step that finished the
  // socket may free it as soon as the connect has left: only a step frees, so
  // c is read only while the managers still hold two sockets.
  ASSERT_TRUE(net.RunUntil([&] { return net.Sockets() < 2 || sock_finished(c); },
                           HS_CONNECT_TIMEOUT + 1000));
  // While the connect still waits, steps must not free the socket.
  while (err.load() == -1) {
    net.Step();
    if (err.load() == -1) {
      EXPECT_EQ(net.Sockets(), 2u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  EXPECT_EQ(err.load(), ETIMEDOUT);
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
      while (phase.load(std::memory_order_relaxed) != 2) std::this_thread::yield();
    });
    while (phase.load(std::memory_order_relaxed) != 1) std::this_thread::yield();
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

}  // namespace
}  // namespace zsk
