#include "connini.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "conn.h"
#include "pkt.h"
#include "test_net.h"
#include "wire_be.h"
#include "zelt_testing/wait.h"

namespace zsk {
namespace {

using test::Duplex;
using test::Net;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

// Both ends of one connection through the listener l of net.
struct Pair {
  zeltsk_socket_t *l = nullptr;
  zeltsk_socket_t *c = nullptr;
  zeltsk_socket_t *child = nullptr;
};

Pair Open(Net &net) {
  Pair p;
  p.l = net.Listen();
  p.c = net.Connect(p.l);
  return p;
}

void CloseAll(Net &net, Pair &p) {
  net.CloseAll({p.child, p.c, p.l});
}

// The path's size limit decides what each side concludes; both ends size
// their blocks from it, each direction at both ends alike. A path whose
// round trip stays under the tick (a loopback or a short LAN), its acks
// coming back in the millisecond their probes left, gives no round trip to
// measure: where no full-size probe passes, each side concludes no path MTU
// (0, and a round trip of 0), the other takes that conclusion, and both size
// their blocks from the default datagram size.
TEST(Connini, PathTable) {
  struct Row {
    size_t mtu;
    bool under_a_tick;
    uint32_t pmtu;
  };
  const Row rows[] = {
      {1500, false, 1492}, {1100, false, 1006}, {600, false, 508},
      {300, false, 296},   {1100, true, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.mtu << (r.under_a_tick ? " under a tick" : ""));
    Net net;
    // A path that passes only the smallest probes concludes after 24 acks,
    // three per round of twelve probes: about 6.5 s at 100 kbit/s.
    // The limit applies to the probes: the handshake's datagrams are not
    // what is being measured.
    net.wire.script = [&r](const WirePacket &p) {
      const bool probe = p.kind() == PROTOCOL_MTU_PROBE;
      return Verdict{probe && p.bytes.size() + 28 > r.mtu ? 0 : 1, 0};
    };
    if (r.under_a_tick) {
      // The tick an ack echoes is the one it arrives at.
      net.wire.edit = [](WirePacket *p) {
        if (p->kind() == PROTOCOL_MTU_PROBE_ACK)
          be_put(p->bytes.data() + 12, static_cast<uint32_t>(p->at), 4);
      };
    }
    Pair p = Open(net);
    ASSERT_TRUE(net.RunUntil([&] { return Duplex(p.c) && p.l->accept_q.count == 1; }, 9500));
    p.child = zeltsk_accept(p.l, nullptr, nullptr);
    ASSERT_NE(p.child, nullptr);
    ASSERT_TRUE(net.RunUntil([&] { return Duplex(p.child); }, 9500));
    EXPECT_EQ(p.c->connini.pmtu, r.pmtu);
    EXPECT_EQ(p.child->connini.pmtu, r.pmtu);
    EXPECT_EQ(p.c->connini.peer_pmtu, r.pmtu);
    EXPECT_EQ(p.child->connini.peer_pmtu, r.pmtu);
    if (r.under_a_tick) {
      EXPECT_EQ(p.c->connini.peer_brtt, 0u);
      EXPECT_EQ(p.child->connini.peer_brtt, 0u);
    }
    const uint32_t block = (r.pmtu != 0 ? r.pmtu : ZSK_DEFAULT_DGRAM_SZ) - 28 - 12;
    uint32_t out = 0, in = 0;
    ASSERT_EQ(zeltsk_stat(p.c, &out, &in), 0);
    EXPECT_EQ(out, block);
    EXPECT_EQ(in, block);
    ASSERT_EQ(zeltsk_stat(p.child, &out, &in), 0);
    EXPECT_EQ(out, block);
    EXPECT_EQ(in, block);
    // The signal descriptor of each end became writable with its sending
    // direction.
    EXPECT_EQ(p.c->fdev.writable, 1);
    EXPECT_EQ(p.child->fdev.writable, 1);
    CloseAll(net, p);
  }
}

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The four connection-initialisation packets, byte for byte as the layout
// gives them, on a path of 5 ms each way that passes full-size probes: the
// client's first probe (1492 bytes of IP packet), the child's ack of it
// echoing its tick, each side's mtu-stop with its path MTU before its base
// RTT, and the acknowledgement of each stop repeating what it carried.
TEST(Connini, GoldenPackets) {
  Net net;
  ASSERT_EQ(net.wire.delay, 5u);
  Pair p = Open(net);
  ASSERT_TRUE(net.RunUntil([&] { return Duplex(p.c) && p.l->accept_q.count == 1; }, 3000));
  p.child = zeltsk_accept(p.l, nullptr, nullptr);
  ASSERT_NE(p.child, nullptr);
  ASSERT_TRUE(net.RunUntil([&] { return Duplex(p.child); }, 1000));
  const auto probes = test::SentBy(net, p.c, PROTOCOL_MTU_PROBE);
  const auto acks = test::SentBy(net, p.l, PROTOCOL_MTU_PROBE_ACK);
  const auto stops = test::SentBy(net, p.c, PROTOCOL_MTU_STOP);
  const auto child_stops = test::SentBy(net, p.l, PROTOCOL_MTU_STOP);
  const auto stop_acks = test::SentBy(net, p.l, PROTOCOL_MTU_STOP_ACK);
  const auto child_stop_acks = test::SentBy(net, p.c, PROTOCOL_MTU_STOP_ACK);
  for (const auto *v : {&probes, &acks, &stops, &child_stops, &stop_acks, &child_stop_acks})
    ASSERT_FALSE(v->empty());
  const char *uuid = opts_uuid_str(&p.c->opts);
  ASSERT_EQ(strlen(uuid), 36u);
  const uint8_t sid = test::SessionIdOf(uuid);
  Bytes uuid_field(uuid, uuid + 36);
  uuid_field.resize(40, 0);
  using test::Be32;

  // The probe leaves at the tick the wire took it, 5 ms before it arrives.
  const uint32_t sent = static_cast<uint32_t>(probes[0].at - 5);
  EXPECT_EQ(probes[0].bytes, Cat({{0x61, sid, 0, 0},
                                  Be32(0),
                                  Be32(1492),
                                  Be32(sent),
                                  Be32(0),
                                  uuid_field,
                                  Bytes(1492 - 28 - 60, 'A')}));
  // The child answers the first full-size probe with its own tick, and tells
  // that it has seen 1492 bytes.
  EXPECT_EQ(acks[0].bytes,
            Cat({{0x63, sid, 0, 0}, Be32(0), Be32(1492), Be32(sent), Be32(1492), uuid_field}));
  // The ack reaches the client 11 ms after the probe left: 5 ms each way and
  // the child's answer leaving at the step after the probe arrived. The
  // first ack of a full-size probe concludes at once.
  const Bytes brtt = Be32(11);
  for (const auto *stop : {&stops[0], &child_stops[0]})
    EXPECT_EQ(stop->bytes, Cat({{0x48, sid}, Be32(0), Be32(1492), brtt}));
  for (const auto *ack : {&stop_acks[0], &child_stop_acks[0]})
    EXPECT_EQ(ack->bytes, Cat({{0x49, sid, 0, 0, 0, 0}, Be32(1492), brtt}));
  EXPECT_EQ(p.c->connini.peer_brtt, 11u);
  EXPECT_EQ(p.child->connini.peer_pmtu, 1492u);
  CloseAll(net, p);
}

// Every probe is lost: connection initialisation gives up 10,000 ms after
// each handshake. Having had no answer at all, the client takes it that the
// far side dropped the connection, and starts over while its handshake's
// deadline allows: three handshakes, and the blocking connect fails with
// ECONNRESET at the first give-up past that deadline.
TEST(Connini, ProbesLostEndInReset) {
  Net net;
  net.wire.script = [](const WirePacket &p) {
    return Verdict{p.kind() == PROTOCOL_MTU_PROBE ? 0 : 1, 0};
  };
  zeltsk_socket_t *l = net.Listen();
  zeltsk_socket_t *c = zeltsk_create(net.cli);
  sockaddr_storage a{};
  zeltsk_getname_sas(l, &a);
  int err = -1;
  std::thread t([&] {
    err = zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)) == 0
              ? 0
              : errno;
  });
  if (!zelt_testing::WaitUntil([&] { return zsk_timer_armed(&c->hs.tmr); })) {
    zeltsk_close(c);  // the connect returns
    t.join();
    FAIL() << "the connect never armed its handshake timer";
  }
  const uint64_t start = net.Now();
  ASSERT_TRUE(net.RunUntil([&] { return c->hs.state == HS_ESTABLISHED; }, 1000));
  const uint64_t established = net.Now();
  ASSERT_TRUE(net.RunUntil([&] { return sock_finished(c); }, HS_CONNECT_TIMEOUT + CONNINI_TIMEOUT));
  t.join();
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_EQ(test::SentBy(net, c, PROTOCOL_COOKIE_ECHO).size(), 3u);
  EXPECT_GT(net.Now() - start, HS_CONNECT_TIMEOUT);
  // Each deadline is checked at the next probe after it: within one probe
  // interval at 100 kbit/s (119 ms), and the next handshake takes 20 ms.
  EXPECT_GT(net.Now() - established, 3 * CONNINI_TIMEOUT);
  EXPECT_LE(net.Now() - established, 3 * CONNINI_TIMEOUT + 3 * 140u);
  // The children never saw a probe either, and were never queued for accept.
  EXPECT_TRUE(net.RunUntil([&] { return net.Sockets() == 2; }, 200));
  EXPECT_EQ(l->accept_q.count, 0u);
  net.CloseAll({c, l});
}

// Steps net until both ends of p are up and the child is accepted,
// putting each packet that the wire's script adds to forged on the wire as
// soon as it is there.
void UpWithForged(Net &net, Pair &p, const std::vector<WirePacket> &forged) {
  size_t injected = 0;
  ASSERT_TRUE(net.RunUntil(
      [&] {
        while (injected < forged.size()) net.wire.Inject(forged[injected++]);
        return Duplex(p.c) && p.l->accept_q.count == 1;
      },
      3000));
  p.child = zeltsk_accept(p.l, nullptr, nullptr);
  ASSERT_NE(p.child, nullptr);
  ASSERT_TRUE(net.RunUntil([&] { return Duplex(p.child); }, 3000));
}

// Garbage from the peer's address that matched the session byte and reads as
// an mtu-stop, ahead of the peer's own: its size is none a peer concludes on,
// so it is dropped, and both ends size their blocks from the path as without
// it (taken, it gave a block size of some 10,000 bytes and a round trip of
// weeks, and the transfer stalled).
TEST(Connini, AStopWithASizeNoPeerConcludesOnIsDropped) {
  Net net;
  std::vector<WirePacket> forged;
  net.wire.script = [&forged](const WirePacket &w) {
    if (w.kind() != PROTOCOL_MTU_STOP || forged.size() == 2) return Verdict{};
    WirePacket f = w;
    be_put(f.bytes.data() + 6, 1802755759u, 4);
    be_put(f.bytes.data() + 10, 3038984577u, 4);
    forged.push_back(f);
    return Verdict{0, 0};  // the peer's own comes again 300 ms later
  };
  Pair p = Open(net);
  ASSERT_NO_FATAL_FAILURE(UpWithForged(net, p, forged));
  EXPECT_EQ(forged.size(), 2u);
  for (zeltsk_socket_t *s : {p.c, p.child}) {
    EXPECT_EQ(s->connini.peer_pmtu, 1492u);
    EXPECT_LT(s->connini.peer_brtt, 1000u);
    uint32_t out = 0, in = 0;
    ASSERT_EQ(zeltsk_stat(s, &out, &in), 0);
    EXPECT_EQ(in, 1492u - 28 - 12);
  }
  net.wire.script = nullptr;
  CloseAll(net, p);
}

// The client's first mtu-stops are lost, and as the first leaves, stop-acks
// from the server's address answer it with a conclusion other than the one
// it carried: a size the probes did not settle on, or another round trip.
// Neither is an answer of the peer's, which repeats what the stop told it:
// the client goes on sending its stop until the child acknowledges it, and
// the connection comes up both ways with the path's sizes. Taken, either
// would end the client's stops before the child had one.
TEST(Connini, AStopAckOfAnotherConclusionIsDropped) {
  struct Row {
    const char *name;
    uint32_t pmtu_delta, brtt_delta;
  };
  const Row rows[] = {{"another size", 1492 - 508, 0}, {"another round trip", 0, 1}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    Pair p = Open(net);
    sockaddr_storage client{};
    ASSERT_EQ(zeltsk_getname_sas(p.c, &client), 0);
    int lost = 0;
    std::vector<WirePacket> forged;
    net.wire.script = [&](const WirePacket &w) {
      if (w.kind() != PROTOCOL_MTU_STOP || !zelt_testing::Wire::SameAddr(w.from, client))
        return Verdict{};
      if (forged.empty()) {
        WirePacket f = w;
        std::swap(f.from, f.to);
        f.bytes[0] = PROTOCOL_MTU_STOP_ACK;
        be_put(f.bytes.data() + 2, 0, 4);
        be_put(f.bytes.data() + 6, be_get32(w.bytes.data() + 6) - r.pmtu_delta, 4);
        be_put(f.bytes.data() + 10, be_get32(w.bytes.data() + 10) + r.brtt_delta, 4);
        forged.push_back(f);
      }
      return Verdict{++lost <= 3 ? 0 : 1, 0};
    };
    ASSERT_NO_FATAL_FAILURE(UpWithForged(net, p, forged));
    EXPECT_EQ(forged.size(), 1u);
    EXPECT_GT(lost, 3);
    for (zeltsk_socket_t *s : {p.c, p.child}) {
      uint32_t out = 0, in = 0;
      ASSERT_EQ(zeltsk_stat(s, &out, &in), 0);
      EXPECT_EQ(out, 1492u - 28 - 12);
      EXPECT_EQ(in, 1492u - 28 - 12);
    }
    net.wire.script = nullptr;
    CloseAll(net, p);
  }
}

// A responder serving one client on its own socket (an inline accept)
// starts connection initialisation with its handshake, and meets its peer
// at the client's first probe. A peer's stop carries a round trip measured
// on probes that left after this side started, and so is judged against the
// time since the handshake: here the client's probes wait 300 ms on the path
// (a queue that holds large datagrams back) while its stop comes through at
// once, so the stop's round trip, some 310 ms, is longer than the time since
// that first probe arrived. The stop is the peer's all the same: the first
// one is taken and acknowledged, and the connection comes up both ways with
// the path's sizes.
TEST(Connini, AnInlineResponderTakesAStopMeasuredOnLateProbes) {
  Net net;
  net.wire.script = [](const WirePacket &p) {
    return Verdict{1, p.kind() == PROTOCOL_MTU_PROBE ? 300u : 0u};
  };
  zeltsk_socket_t *r = zeltsk_create(net.srv);
  const sockaddr_storage a = ztest::V4("127.0.0.1", 0);
  ASSERT_EQ(zeltsk_bind(r, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)), 0);
  int accepted = -1;
  std::thread responder([&] { accepted = zeltsk_accept_inline(r) == 0 ? 0 : errno; });
  // The client connects once the responder's manager serves it.
  auto served = [&] {
    ox_mutex_acquire(&net.srv->list_mutex);
    const bool active = r->mgr_link.list == ZSK_LIST_ACTIVE;
    ox_mutex_release(&net.srv->list_mutex);
    return active;
  };
  if (!zelt_testing::WaitUntil(served)) {
    zeltsk_close(r);  // the accept returns
    responder.join();
    FAIL() << "the responder's manager never served it";
  }
  zeltsk_socket_t *c = net.Connect(r);
  const bool up = net.RunUntil([&] { return Duplex(c) && Duplex(r); }, 3000);
  if (!up) zeltsk_close(r);  // the accept returns
  responder.join();
  EXPECT_TRUE(up);
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(test::SentBy(net, c, PROTOCOL_MTU_STOP).size(), 1u);
  for (zeltsk_socket_t *s : {c, r}) {
    SockLock lock(s);
    EXPECT_EQ(s->connini.pmtu, 1492u);
    EXPECT_EQ(s->connini.peer_pmtu, 1492u);
  }
  net.wire.script = nullptr;
  net.CloseAll({c, r});
}

// Both ends stop for 15 s (their processes stopped, say) while connection
// initialisation is under way, each having heard the other's probes: the
// time neither listened is no time the far side had to answer in, so once
// both run again the connection comes up, where both gave up at once, past
// their deadline of 10 s. Once they run again, either thread may be first:
// the send thread, whose timer finds the deadline passed while the receive
// thread has yet to look at the clock, or the receive thread, which has
// come back from its stall when the timer fires.
TEST(Connini, BothEndsStoppedDuringSetUpComeUp) {
  struct Row {
    const char *what;
    bool receive_first;
  };
  const Row rows[] = {{"the timers first", false}, {"the receive steps first", true}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Net net;
    bool stopped = false;
    // Neither concludes before the stop.
    net.wire.script = [&stopped](const WirePacket &p) {
      return Verdict{p.kind() == PROTOCOL_MTU_STOP && !stopped ? 0 : 1, 0};
    };
    zeltsk_socket_t *l = net.Listen();
    zeltsk_socket_t *c = net.Connect(l);
    ASSERT_TRUE(net.RunUntil(
        [&] { return c->connini.received > 0 && !test::SentBy(net, c, PROTOCOL_MTU_STOP).empty(); },
        2000));
    stopped = true;
    net.wire.now += 15000;
    if (r.receive_first) {
      zsk_mgr_rx_step(net.cli, net.wire.now);
      zsk_mgr_rx_step(net.srv, net.wire.now);
    }
    ASSERT_TRUE(net.RunUntil([&] { return Duplex(c) && l->accept_q.count == 1; }, 3000));
    zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(net.RunUntil([&] { return Duplex(child); }, 3000));
    EXPECT_EQ(c->err.code, 0);
    net.wire.script = nullptr;
    net.CloseAll({child, c, l});
  }
}

// The client's acknowledgements of the child's mtu-stop are lost: the child
// is readable for accept, never becomes writable, and its deadline wakes the
// accepted child with an error instead of leaving it hanging. The client,
// whose own stop the child acknowledged, is up: the child's closes tell it,
// and its reader sees the reset at once, not after a minute of sending into
// silence.
TEST(Connini, LostStopAcksWakeTheAcceptedChild) {
  Net net;
  Pair p = Open(net);
  const sockaddr_storage child_side = [&] {
    sockaddr_storage a{};
    zeltsk_getname_sas(p.l, &a);
    return a;
  }();
  net.wire.script = [&child_side](const WirePacket &w) {
    const bool to_child = zelt_testing::Wire::SameAddr(w.to, child_side);
    return Verdict{w.kind() == PROTOCOL_MTU_STOP_ACK && to_child ? 0 : 1, 0};
  };
  ASSERT_TRUE(net.RunUntil([&] { return p.l->accept_q.count == 1; }, 5000));
  p.child = zeltsk_accept(p.l, nullptr, nullptr);
  ASSERT_NE(p.child, nullptr);
  char buf[16];
  EXPECT_EQ(zeltsk_read(p.child, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_TRUE(net.RunUntil([&] { return sock_finished(p.child); }, 11000));
  EXPECT_FALSE(Duplex(p.child));
  EXPECT_EQ(p.child->fdev.readable, 1);
  EXPECT_EQ(p.child->fdev.writable, 1);
  EXPECT_EQ(zeltsk_read(p.child, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_TRUE(Duplex(p.c));
  EXPECT_TRUE(net.RunUntil([&] { return sock_finished(p.c); }, 1000));
  EXPECT_EQ(zeltsk_read(p.c, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ECONNRESET);
  for (zeltsk_socket_t *s : {p.child, p.c, p.l}) zeltsk_close(s);
  EXPECT_TRUE(net.RunUntil([&] { return net.Sockets() == 0; }, 5000));
}

// A CONNINI firing that reaches the connection after it became duplex-ready
// (taken off the wheel before the disarm) changes nothing, whether the guard
// or the callback's own check stops it: 15 s later the connection is up.
TEST(Connini, StaleFiringAtDuplexReady) {
  Net net;
  const Net::Conn p = net.Establish();
  ASSERT_NE(p.child, nullptr);
  for (zeltsk_socket_t *s : {p.c, p.child}) {
    const uint32_t probes = s->connini.probe_count;
    // The send thread took the timer off the wheel; then it was disarmed.
    zsk_timer_arm(&s->connini.tmr, net.wire.now);
    uint32_t gen = 0;
    zsk_timer_t *t = nullptr;
    while ((t = mgr_timers_expire(s->mgr, net.wire.now, &gen)) != &s->connini.tmr) {
      ASSERT_NE(t, nullptr);
      mgr_timer_run(s->mgr, t, gen, net.wire.now);  // another timer due now
    }
    zsk_timer_disarm(&s->connini.tmr);
    mgr_timer_run(s->mgr, t, gen, net.wire.now);
    // A firing past the deadline that the guard lets through.
    dg_list_t out;
    dg_list_init(&out);
    ox_mutex_acquire(&s->mutex);
    connini_handle_tmr(&s->connini, &out, &s->connini.tmr, net.wire.now + 20000);
    ox_mutex_release(&s->mutex);
    EXPECT_TRUE(dg_list_empty(&out));
    EXPECT_EQ(s->connini.probe_count, probes);
    EXPECT_FALSE(zsk_timer_armed(&s->connini.tmr));
    EXPECT_EQ(s->refs.load(), 4);  // INACTIVITY, STATS, CTRL and the receiver's PERIODIC
  }
  net.RunFor(15000);
  EXPECT_FALSE(sock_finished(p.c));
  EXPECT_FALSE(sock_finished(p.child));
  net.CloseAll({p.child, p.c, p.l});
}

// Probe sizes and intervals at 100 kbit/s.
TEST(Connini, ProbeInterval) {
  const uint64_t want[4] = {119, 80, 40, 23};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(connini_probe_interval(MTU_TABLE[i], 100), want[i]);
}

}  // namespace
}  // namespace zsk
