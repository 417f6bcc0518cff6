// The close exchange between two endpoints over the scripted wire: closes
// and close-acks under loss and duplication, the statistics each side tells
// the other, the time-out, and the final summaries.
#include "shutdown.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "handshake.h"
#include "pkt.h"
#include "test_flow.h"
#include "test_net.h"
#include "wire_be.h"
#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using test::Flow;
using test::Net;
using test::Pattern;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

bool IsClose(const WirePacket &p) {
  return p.kind() == PROTOCOL_CLOSE || p.kind() == PROTOCOL_CLOSE_ACK;
}

// The closes and close-acks one side put on the wire, in order.
std::vector<WirePacket> ClosesFrom(const Net &net, zeltsk_socket_t *s) {
  sockaddr_storage a{};
  EXPECT_EQ(zeltsk_getname_sas(s, &a), 0);
  std::vector<WirePacket> out;
  for (const WirePacket &p : net.wire.sent)
    if (IsClose(p) && zelt_testing::Wire::SameAddr(p.from, a)) out.push_back(p);
  return out;
}

bool Finished(zeltsk_socket_t *s) {
  return sock_finished(s);
}

// Both directions carry a little data and end with a half-close: both sides
// are done at about the same time and close together.
void BothWays(Net &net, const Net::Conn &k) {
  Flow up, down;
  up.snd = down.rcv = k.c;
  up.rcv = down.snd = k.child;
  up.data = Pattern(64 << 10, 1);
  down.data = Pattern(48 << 10, 2);
  net.RunUntil(
      [&] {
        up.Pump(net.wire.now);
        down.Pump(net.wire.now);
        return Finished(k.c) && Finished(k.child);
      },
      8000);
  EXPECT_TRUE(up.got == up.data);
  EXPECT_TRUE(down.got == down.data);
}

TEST(CloseExchange, LossTable) {
  struct Row {
    const char *name;
    // script decides on every close and close-ack (from the client or not).
    std::function<Verdict(bool from_client, const WirePacket &p)> script;
    // drive runs the connection until both sides have finished.
    std::function<void(Net &, const Net::Conn &)> drive;
    // timed_out: both sides give up at the deadline instead of completing.
    bool timed_out;
    // closes_rcvd is the least number of closes each side receives.
    uint32_t closes_rcvd;
    // client_answers_first: the client's first packet of the exchange is its
    // close-ack (the peer's close started its exchange), then its own close.
    bool client_answers_first = false;
  };
  const Row rows[] = {
      {"both sides close at once", nullptr, BothWays, false, 1},
      {"a close before this side starts closing", nullptr,
       [](Net &net, const Net::Conn &k) {
         // The client still sends when the child's user shuts both
         // directions down without reading: the child's close reaches a
         // client whose own sending is not done.
         const test::Bytes data = Pattern(64 << 10, 3);
         ASSERT_EQ(zeltsk_write(k.c, data.data(), static_cast<int>(data.size())), 64 << 10);
         EXPECT_EQ(zeltsk_shutdown(k.child, 2), 0);
         net.RunUntil([&] { return Finished(k.c) && Finished(k.child); }, 8000);
         // The client's receiver had all there was: its reader sees a clean
         // end.
         char buf[8];
         EXPECT_EQ(zeltsk_read(k.c, buf, sizeof buf), 0);
       },
       false, 1, true},
      {"the first close-ack dropped",
       [n = 0](bool, const WirePacket &p) mutable {
         return Verdict{p.kind() == PROTOCOL_CLOSE_ACK && n++ == 0 ? 0 : 1, 0};
       },
       BothWays, false, 1},
      {"every close from one side dropped",
       [](bool from_client, const WirePacket &p) {
         return Verdict{!from_client && p.kind() == PROTOCOL_CLOSE ? 0 : 1, 0};
       },
       BothWays, true, 0},
      {"every close duplicated",
       [](bool, const WirePacket &p) {
         return Verdict{p.kind() == PROTOCOL_CLOSE ? 2 : 1, 0};
       },
       BothWays, false, 2},
      // The first 2.5 s of the exchange's 3 s: what gets through then carries
      // a close sequence 25 past its side's key.
      {"the first 25 closes and close-acks of each side lost",
       [n = std::map<bool, int>{}](bool from_client, const WirePacket &) mutable {
         return Verdict{n[from_client]++ < 25 ? 0 : 1, 0};
       },
       BothWays, false, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    const Net::Conn k = net.Establish();
    ASSERT_NE(k.child, nullptr);
    sockaddr_storage client{};
    zeltsk_getname_sas(k.c, &client);
    if (r.script) {
      net.wire.script = [&, script = r.script](const WirePacket &p) mutable {
        return IsClose(p) ? script(zelt_testing::Wire::SameAddr(p.from, client), p) : Verdict{};
      };
    }
    ztest::LogLines log(4);
    net.wire.sent.clear();
    // The tick at which each side finished: the two need not end together.
    std::map<zeltsk_socket_t *, uint64_t> finished_at;
    net.mid_step = [&] {
      for (zeltsk_socket_t *s : {k.c, k.child})
        if (finished_at.count(s) == 0 && Finished(s)) finished_at[s] = net.wire.now;
    };
    r.drive(net, k);
    net.mid_step = nullptr;
    ASSERT_TRUE(Finished(k.c) && Finished(k.child));
    for (zeltsk_socket_t *s : {k.c, k.child}) {
      SockLock lock(s);
      const shutdown_t &sd = s->shutdown;
      SCOPED_TRACE(s->prefix);
      EXPECT_NE(sd.flags & SD_F_FINISHED, 0);
      EXPECT_GE(sd.closes_rcvd, r.closes_rcvd);
      EXPECT_EQ(sd.acks_sent, sd.closes_rcvd);  // every close is answered
      const bool server = s == k.child;
      EXPECT_EQ(log.Count(std::string(s->prefix) + "shutdown finished (timeout " +
                          (server ? "S" : "C") + ")"),
                r.timed_out ? 1 : 0);
      // The statistics and the summaries come from the first close only.
      const int summaries = r.timed_out && !server ? 0 : 1;
      EXPECT_EQ(log.Count(std::string(s->prefix) + "shutdown PEER"), summaries);
      EXPECT_EQ(log.Count(std::string(s->prefix) + "ZELT Session Statistics [Receiver]"),
                summaries);
      EXPECT_EQ(log.Count(std::string(s->prefix) + "ZELT Session Statistics [Sender]"), summaries);
      // Closes and close-acks share one sequence, counted from the side's
      // key, where the peer expects it.
      const uint32_t first = (server ? k.c : k.child)->shutdown.peer_key;
      const std::vector<WirePacket> mine = ClosesFrom(net, s);
      ASSERT_FALSE(mine.empty());
      if (r.client_answers_first && !server) {
        ASSERT_GE(mine.size(), 2u);
        EXPECT_EQ(mine[0].kind(), PROTOCOL_CLOSE_ACK);
        EXPECT_EQ(mine[1].kind(), PROTOCOL_CLOSE);
      }
      for (size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i].bytes.size(), CLOSE_BODY_LEN);
        EXPECT_EQ(be_get32(mine[i].bytes.data() + 4), first + i) << i;
      }
      if (r.timed_out) {
        // Closes at 0, 100, ... 3,000 ms after the start; the end at 3,100.
        const uint64_t first_close = sd.deadline - SHUTDOWN_TIMEOUT_MS;
        EXPECT_EQ(sd.closes_sent, 31u);
        EXPECT_EQ(finished_at[s] - first_close, 3100u);
      }
    }
    if (!r.timed_out) {
      // Each side holds what the other told it.
      EXPECT_EQ(
          std::memcmp(&k.c->shutdown.peer, &k.child->shutdown.local, sizeof(zsk_close_stats_t)), 0);
      EXPECT_EQ(
          std::memcmp(&k.child->shutdown.peer, &k.c->shutdown.local, sizeof(zsk_close_stats_t)), 0);
    }
    net.wire.script = nullptr;
    net.CloseAll({k.c, k.child, k.l});
  }
}

// An abortive close tells the peer with a close at once and again every
// 100 ms until the peer answers, so that a lost datagram, or several, does
// not leave the peer waiting for its inactivity limit; the aborting side is
// done at the first answer. With no answer it gives up 3,000 ms after the
// first close, as the exchange does.
TEST(CloseExchange, AbortiveCloseIsResentUntilThePeerAnswers) {
  struct Row {
    const char *name;
    // lost is how many of the aborting side's closes the wire drops (-1: all).
    int lost;
  };
  for (const Row &r :
       {Row{"none lost", 0}, Row{"the first lost", 1}, Row{"three lost", 3}, Row{"all lost", -1}}) {
    SCOPED_TRACE(r.name);
    Net net;
    const Net::Conn k = net.Establish();
    ASSERT_NE(k.child, nullptr);
    sockaddr_storage client{};
    ASSERT_EQ(zeltsk_getname_sas(k.c, &client), 0);
    int dropped = 0;
    net.wire.script = [&](const WirePacket &p) {
      const bool lose = p.kind() == PROTOCOL_CLOSE &&
                        zelt_testing::Wire::SameAddr(p.from, client) &&
                        (r.lost < 0 || dropped < r.lost);
      dropped += lose;
      return Verdict{lose ? 0 : 1, 0};
    };
    net.wire.sent.clear();
    const linger abortive{1, 0};
    ASSERT_EQ(zeltsk_setopt(k.c, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    zeltsk_close(k.c);
    const uint64_t closed_at = net.wire.now;
    const auto client_freed = [&] {
      ox_mutex_acquire(&net.cli->list_mutex);
      const uint32_t n = net.cli->inactive.count + net.cli->active.count;
      ox_mutex_release(&net.cli->list_mutex);
      return n == 0;
    };
    ASSERT_TRUE(net.RunUntil(client_freed, SHUTDOWN_TIMEOUT_MS + 500));
    const uint64_t freed_after = net.wire.now - closed_at;

    std::vector<uint64_t> sent_at;
    for (const WirePacket &p : net.wire.sent) {
      if (p.kind() == PROTOCOL_CLOSE && zelt_testing::Wire::SameAddr(p.from, client))
        sent_at.push_back(p.at - net.wire.delay);
    }
    const size_t closes = r.lost < 0 ? 31 : static_cast<size_t>(r.lost) + 1;
    ASSERT_EQ(sent_at.size(), closes);
    // The first at once (the send thread's next step), then every 100 ms.
    EXPECT_LE(sent_at[0] - closed_at, 1u);
    for (size_t i = 1; i < closes; ++i) EXPECT_EQ(sent_at[i] - closed_at, 100 * i) << i;
    if (r.lost < 0) {
      EXPECT_EQ(freed_after, SHUTDOWN_TIMEOUT_MS + SHUTDOWN_RESEND_MS);
      // The peer never heard of the end: its user cuts the connection too.
      ASSERT_EQ(zeltsk_setopt(k.child, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    } else {
      // The answer to the close that got through ends it.
      EXPECT_LE(freed_after, 100u * r.lost + 2 * net.wire.delay + 3);
      char buf[8];
      EXPECT_EQ(zeltsk_read(k.child, buf, sizeof buf), -1);
      EXPECT_EQ(errno, ECONNRESET);
    }
    net.wire.script = nullptr;
    net.CloseAll({k.child, k.l});
  }
}

// The peer closes once it has every block, and its last acknowledgement may
// be lost on the way: its close, which counts the bytes its receiver took,
// tells the sender that they all arrived. A close that counts fewer leaves
// the sender not done.
TEST(CloseExchange, ThePeersCloseTellsTheSenderWhatArrived) {
  struct Row {
    const char *name;
    // drop: what the wire drops of the client's data and the child's
    // control messages.
    bool drop_data;
    bool drop_ctrl;
    bool sender_done;
  };
  const Row rows[] = {
      {"every acknowledgement of the child lost", false, true, true},
      {"no data reached the child", true, false, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    const Net::Conn k = net.Establish();
    ASSERT_NE(k.child, nullptr);
    sockaddr_storage client{};
    zeltsk_getname_sas(k.c, &client);
    net.wire.script = [&](const WirePacket &p) {
      const bool from_client = zelt_testing::Wire::SameAddr(p.from, client);
      const bool drop = (r.drop_data && from_client && pkt_is_data(p.kind())) ||
                        (r.drop_ctrl && !from_client && p.kind() == PROTOCOL_CONTROL);
      return Verdict{drop ? 0 : 1, 0};
    };
    const test::Bytes data = Pattern(64 << 10, 5);
    ASSERT_EQ(zeltsk_write(k.c, data.data(), static_cast<int>(data.size())), 64 << 10);
    EXPECT_EQ(zeltsk_shutdown(k.c, 1), 0);
    if (r.drop_data) {
      EXPECT_EQ(zeltsk_shutdown(k.child, 2), 0);
    } else {
      EXPECT_EQ(zeltsk_shutdown(k.child, 1), 0);
    }
    test::Bytes got(128 << 10);
    size_t n = 0;
    net.RunUntil(
        [&] {
          const int64_t m = zeltsk_read(k.child, got.data() + n, static_cast<int>(got.size() - n));
          if (m > 0) n += static_cast<size_t>(m);
          return Finished(k.c) && Finished(k.child);
        },
        8000);
    ASSERT_TRUE(Finished(k.c) && Finished(k.child));
    if (!r.drop_data) {
      got.resize(n);
      EXPECT_TRUE(got == data);
    }
    {
      SockLock lock(k.c);
      EXPECT_EQ(conn_tx_done(k.c), r.sender_done);
    }
    net.wire.script = nullptr;
    net.CloseAll({k.c, k.child, k.l});
  }
}

// A connection its server closes before the sending direction started still
// runs its course: the empty final block tells the client's reader of a clean
// end, and the close exchange ends both sides.
TEST(CloseExchange, CloseBeforeTheSenderStarts) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  zeltsk_socket_t *c = net.Connect(l);
  ASSERT_TRUE(net.RunUntil([&] { return l->accept_q.count == 1; }, 3000));
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  {
    SockLock lock(child);
    ASSERT_FALSE(tx_started(&child->tx));
  }
  zeltsk_close(child);
  char buf[8];
  int64_t r = -1;
  ASSERT_TRUE(net.RunUntil([&] { return (r = zeltsk_read(c, buf, sizeof buf)) != -1; }, 1000));
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(net.RunUntil([&] { return sock_finished(c); }, 2000));
  EXPECT_NE(c->shutdown.flags & SD_F_FINISHED, 0);
  net.CloseAll({c, l});
}

// A client closed while its connect is under way ends at once, as a TCP
// socket closed before its connection is up: closed before its handshake
// got an answer, it leaves the listener nothing; closed while probing the
// path, it tells the child that was made, which ends within its close
// exchange's deadline instead of its probing's. Nothing is left to accept.
TEST(CloseExchange, CloseWhileConnectingEndsTheConnection) {
  for (const bool probing : {false, true}) {
    SCOPED_TRACE(probing ? "while probing" : "before an answer");
    Net net;
    zeltsk_socket_t *l = net.Listen();
    zeltsk_socket_t *c = net.Connect(l);
    if (probing) {
      ASSERT_TRUE(net.RunUntil(
          [&] {
            SockLock lock(c);
            return c->hs.state == HS_ESTABLISHED && l->children->count.load() == 1;
          },
          1000));
      ASSERT_FALSE(test::Duplex(c));
    }
    zeltsk_close(c);
    const auto client_freed = [&] {
      ox_mutex_acquire(&net.cli->list_mutex);
      const uint32_t n = net.cli->inactive.count + net.cli->active.count;
      ox_mutex_release(&net.cli->list_mutex);
      return n == 0;
    };
    EXPECT_TRUE(net.RunUntil(client_freed, 100));
    // The child's close exchange finds nobody to answer it: it ends at its
    // deadline, well before its path probing's.
    EXPECT_TRUE(
        net.RunUntil([&] { return l->children->count.load() == 0; }, SHUTDOWN_TIMEOUT_MS + 500));
    EXPECT_EQ(l->accept_q.count, 0u);
    net.CloseAll({l});
  }
}

// No close can be had while memory stays short: the exchange still gives up
// at its deadline, 3,000 ms after its first try, instead of trying forever.
TEST(CloseExchange, DeadlineHoldsWhenNoCloseCanBeSent) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  zeltsk_socket_t *s = k.c;
  dg_pool_t *pool = s->pool;
  const uint64_t start = net.wire.now;
  uint64_t finished_at = 0;
  {
    SockLock lock(s);
    // Datagrams of their own allocation, so that the failure reaches them.
    s->pool = nullptr;
    conn_close_start(s, start);
    dg_list_t out;
    dg_list_init(&out);
    ztest::FailAllocs fail;
    for (uint64_t now = start; now <= start + 5000 && finished_at == 0; now += SHUTDOWN_RESEND_MS) {
      shutdown_handle_tmr(&s->shutdown, &out, &s->shutdown.timer, now);
      if (sock_finished(s)) finished_at = now;
    }
    EXPECT_GT(fail.refused(), 0);
    EXPECT_TRUE(dg_list_empty(&out));
    EXPECT_EQ(s->shutdown.closes_sent, 0u);
    s->pool = pool;
  }
  EXPECT_EQ(finished_at, start + SHUTDOWN_TIMEOUT_MS + SHUTDOWN_RESEND_MS);
  EXPECT_NE(s->shutdown.flags & SD_F_FINISHED, 0);
  // The peer never heard of the end: its user cuts the connection.
  const linger abortive{1, 0};
  ASSERT_EQ(zeltsk_setopt(k.child, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
  net.CloseAll({k.c, k.child, k.l});
}

}  // namespace
}  // namespace zsk
