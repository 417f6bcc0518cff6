// The control channel between two endpoints over the scripted wire: what its
// messages carry and when, and the rate negotiation through it.
#include "ctrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pkt.h"
#include "seq_key.h"
#include "test_flow.h"
#include "test_forge.h"
#include "test_net.h"
#include "test_rig.h"
#include "wire_be.h"
#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using test::Net;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

// A control message on the wire: who sent it, when, and what it carried.
struct Sent {
  bool from_client;
  uint64_t at;
  ctrl_msg_t m;
};

// The control messages recorded on the wire, decoded.
std::vector<Sent> Messages(const Net &net, const sockaddr_storage &client) {
  std::vector<Sent> out;
  for (const WirePacket &p : net.wire.sent) {
    if (p.kind() != PROTOCOL_CONTROL || p.bytes.size() < CTRL_HDR_LEN) continue;
    Sent s{zelt_testing::Wire::SameAddr(p.from, client), p.at - net.wire.delay - net.t0, {}};
    // Decoded against its own check sequence: never stale.
    EXPECT_EQ(ctrl_msg_decode("", p.bytes.data(), p.bytes.size(), &s.m), CTRL_MSG_OK);
    out.push_back(s);
  }
  return out;
}

sockaddr_storage NameOf(zeltsk_socket_t *s) {
  sockaddr_storage a{};
  EXPECT_EQ(zeltsk_getname_sas(s, &a), 0);
  return a;
}

zsk_rate_request_t Request(uint32_t flags, uint64_t target, uint64_t min, uint32_t policy = 1,
                           uint32_t priority = 2) {
  zsk_rate_request_t r{};
  r.flags = flags;
  r.target = target;
  r.min = min;
  r.policy = policy;
  r.priority = priority;
  return r;
}

int SetRate(zeltsk_socket_t *s, const zsk_rate_request_t &r) {
  return zeltsk_setopt(s, ZELTSK_LEVEL, ZELTSK_OPT_RATE_REQUEST, &r, sizeof r);
}

// The parameters each end ended up with mirror the other's: what one sends
// at, the other receives at.
void ExpectMirrored(zeltsk_socket_t *a, zeltsk_socket_t *b) {
  SockLock la(a);
  SockLock lb(b);
  for (auto [x, y] : {std::pair{&a->rx.rate_params, &b->tx.rate_params},
                      std::pair{&a->tx.rate_params, &b->rx.rate_params}}) {
    EXPECT_EQ(x->target, y->target);
    EXPECT_EQ(x->min, y->min);
    EXPECT_EQ(x->policy, y->policy);
    EXPECT_EQ(x->priority, y->priority);
  }
}

// A request on the client is negotiated with the server through the real
// channel: the client opens number 1 (phase 2), the server adopts, answers
// with number 2 (phase 5) and acknowledges 1, the client adopts that and
// acknowledges 2. Each side resends its update every second until its number
// is acknowledged, and not after; a lost answer or ack only delays the end.
TEST(CtrlNegotiation, ThroughTheChannelUnderLoss) {
  struct Row {
    const char *name;
    // drop decides on each control message (from the client or not) whether
    // the wire loses it.
    std::function<bool(bool from_client, const ctrl_msg_t &m)> drop;
  };
  const Row rows[] = {
      {"nothing lost", nullptr},
      {"the server's answer lost once",
       [n = 0](bool from_client, const ctrl_msg_t &m) mutable {
         return !from_client && (m.seen & CTRL_RATEPARAMS_UPDATE) != 0 && n++ == 0;
       }},
      {"the client's ack of the answer lost once",
       [n = 0](bool from_client, const ctrl_msg_t &m) mutable {
         return from_client && (m.seen & CTRL_RATEPARAMS_ACK) != 0 && n++ == 0;
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    const Net::Conn k = net.Establish();
    ASSERT_NE(k.child, nullptr);
    const sockaddr_storage client = NameOf(k.c);
    if (r.drop) {
      net.wire.script = [&, drop = r.drop](const WirePacket &p) mutable {
        if (p.kind() != PROTOCOL_CONTROL) return Verdict{};
        ctrl_msg_t m;
        ctrl_msg_decode("", p.bytes.data(), p.bytes.size(), &m);
        return Verdict{drop(zelt_testing::Wire::SameAddr(p.from, client), m) ? 0 : 1, 0};
      };
    }
    net.wire.sent.clear();
    const uint64_t start = net.Now();
    ASSERT_EQ(SetRate(k.c, Request(ZSK_RATE_REQ_TARGET | ZSK_RATE_REQ_MIN | ZSK_RATE_REQ_POLICY,
                                   40'000'000, 8'000'000, 1, 1)),
              0);
    net.RunFor(6000);
    const std::vector<Sent> msgs = Messages(net, client);
    std::vector<Sent> updates[2], acks[2];
    for (const Sent &s : msgs) {
      if (s.m.seen & CTRL_RATEPARAMS_UPDATE) updates[s.from_client].push_back(s);
      if (s.m.seen & CTRL_RATEPARAMS_ACK) acks[s.from_client].push_back(s);
    }
    ASSERT_FALSE(updates[1].empty());
    ASSERT_FALSE(updates[0].empty());
    // The opening: number 1, phase 2, the requested parameters, at once.
    const ctrl_msg_t &open = updates[1].front().m;
    EXPECT_EQ(open.rp.neg_no, 1u);
    EXPECT_EQ(open.rp.phaseno, 2u);
    EXPECT_EQ(open.rp.rx.target, 40'000'000u);
    EXPECT_EQ(open.rp.tx.min, 8'000'000u);
    EXPECT_EQ(open.rp.rx.policy_code, kPolicyHigh);
    EXPECT_LE(updates[1].front().at, start + 2);
    // The answer: number 2, phase 5, acknowledging 1.
    const ctrl_msg_t &answer = updates[0].front().m;
    EXPECT_EQ(answer.rp.neg_no, 2u);
    EXPECT_EQ(answer.rp.ack_no, 1u);
    EXPECT_EQ(answer.rp.phaseno, 5u);
    ASSERT_FALSE(acks[0].empty());
    EXPECT_EQ(acks[0].front().m.rp_ack, 1u);
    ASSERT_FALSE(acks[1].empty());
    EXPECT_EQ(acks[1].back().m.rp_ack, 2u);
    if (!r.drop) {
      EXPECT_EQ(updates[1].size(), 1u);
      EXPECT_EQ(updates[0].size(), 1u);
    }
    // Resends stop once acknowledged: nothing in the last three seconds.
    for (int side : {0, 1}) {
      EXPECT_LT(updates[side].back().at, start + 3000) << side;
      EXPECT_GE(updates[side].size(), 1u);
    }
    for (zeltsk_socket_t *s : {k.c, k.child}) {
      SockLock lock(s);
      EXPECT_EQ(s->ctrl.neg.state, 0u);
      EXPECT_EQ(s->ctrl.neg.neg_no, 2u);
      EXPECT_EQ(s->ctrl.rp_update.period_us, 0u);
      EXPECT_GE(s->ctrl.neg.notifications, 1u);
    }
    {
      SockLock lock(k.child);
      EXPECT_EQ(k.child->tx.rate_params.target, 40'000'000u);
      EXPECT_EQ(k.child->rx.rate_params.min, 8'000'000u);
      EXPECT_EQ(k.child->tx.rate_params.priority, 1u);
    }
    ExpectMirrored(k.c, k.child);
    net.wire.script = nullptr;
    net.CloseAll({k.c, k.child, k.l});
  }
}

// What the answering side's administrative caps and locks make of a client's
// request, on both ends, with the line that says why.
TEST(CtrlNegotiation, CapsAndLocksTable) {
  struct Row {
    const char *name;
    // prepare sets the server child's caps or locks (and the client's
    // parameters) before the request.
    std::function<void(zeltsk_socket_t *c, zeltsk_socket_t *child)> prepare;
    zsk_rate_request_t req;
    // check looks at both ends afterwards.
    std::function<void(zeltsk_socket_t *c, zeltsk_socket_t *child)> check;
    const char *line;
  };
  constexpr uint32_t kTM = ZSK_RATE_REQ_TARGET | ZSK_RATE_REQ_MIN;
  const Row rows[] = {
      {"a target above the transmit cap is capped",
       [](zeltsk_socket_t *, zeltsk_socket_t *child) { child->tx.rate_caps.target = 20'000'000; },
       Request(ZSK_RATE_REQ_TARGET, 40'000'000, 0),
       [](zeltsk_socket_t *c, zeltsk_socket_t *child) {
         EXPECT_EQ(child->tx.rate_params.target, 20'000'000u);
         EXPECT_EQ(c->rx.rate_params.target, 20'000'000u);
         EXPECT_EQ(child->rx.rate_params.target, 40'000'000u);
       },
       "Target tx rate requested by peer: 40000000, cap to administrative limit: 20000000"},
      {"a negotiated fixed rate is what both senders pace at",
       [](zeltsk_socket_t *, zeltsk_socket_t *child) { child->tx.rate_caps.target = 20'000'000; },
       Request(ZSK_RATE_REQ_TARGET | ZSK_RATE_REQ_POLICY, 30'000'000, 0, 0, 2),
       [](zeltsk_socket_t *c, zeltsk_socket_t *child) {
         EXPECT_EQ(child->tx.rate, 20'000'000u);
         EXPECT_EQ(c->tx.rate, 30'000'000u);
         EXPECT_EQ(c->rx.current_rate, 20'000'000u);
       },
       "Target tx rate requested by peer: 30000000, cap to administrative limit: 20000000"},
      {"a minimum above the receive cap is capped",
       [](zeltsk_socket_t *, zeltsk_socket_t *child) { child->rx.rate_caps.min = 5'000'000; },
       Request(kTM, 40'000'000, 10'000'000),
       [](zeltsk_socket_t *c, zeltsk_socket_t *child) {
         EXPECT_EQ(child->rx.rate_params.min, 5'000'000u);
         EXPECT_EQ(c->tx.rate_params.min, 5'000'000u);
       },
       "Minimum rx rate requested by peer: 10000000, cap to administrative limit: 5000000"},
      {"a locked target keeps the previous one",
       [](zeltsk_socket_t *, zeltsk_socket_t *child) {
         child->tx.rate_params.target_lock = 1;
         child->tx.rate_params.target = 70'000'000;
       },
       Request(ZSK_RATE_REQ_TARGET, 40'000'000, 0),
       [](zeltsk_socket_t *c, zeltsk_socket_t *child) {
         EXPECT_EQ(child->tx.rate_params.target, 70'000'000u);
         EXPECT_EQ(c->rx.rate_params.target, 70'000'000u);
       },
       "Target rate locked, reject change request 40000Kbps"},
      {"a cap policy low holds a requested fixed policy to trickle",
       [](zeltsk_socket_t *, zeltsk_socket_t *child) {
         child->rx.rate_caps.policy = 2;
         child->rx.rate_caps.priority = 0;
       },
       Request(ZSK_RATE_REQ_POLICY, 0, 0, 0, 2),
       [](zeltsk_socket_t *c, zeltsk_socket_t *child) {
         EXPECT_EQ(child->rx.rate_params.policy, 2);
         EXPECT_EQ(c->tx.rate_params.policy, 2);
         EXPECT_EQ(child->tx.rate_params.policy, 0);
       },
       "Transfer rx policy requested by peer: fixed, cap to administrative limit: low"},
      {"a locked policy keeps the previous one",
       [](zeltsk_socket_t *, zeltsk_socket_t *child) { child->tx.rate_params.policy_lock = 1; },
       Request(ZSK_RATE_REQ_POLICY, 0, 0, 0, 2),
       [](zeltsk_socket_t *c, zeltsk_socket_t *child) {
         EXPECT_EQ(child->tx.rate_params.policy, 1);
         EXPECT_EQ(c->rx.rate_params.policy, 1);
         EXPECT_EQ(c->tx.rate_params.policy, 0);
       },
       "Rate policy locked, reject change request policy fixed"},
      {"a requested target below the minimum is raised to it",
       [](zeltsk_socket_t *c, zeltsk_socket_t *) {
         c->rx.rate_params.min = c->tx.rate_params.min = 10'000'000;
       },
       Request(ZSK_RATE_REQ_TARGET, 5'000'000, 0),
       [](zeltsk_socket_t *c, zeltsk_socket_t *child) {
         EXPECT_EQ(c->tx.rate_params.target, 10'000'000u);
         EXPECT_EQ(child->rx.rate_params.target, 10'000'000u);
       },
       "Requested new target 10000000/10000000"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    const Net::Conn k = net.Establish();
    ASSERT_NE(k.child, nullptr);
    {
      SockLock lc(k.c);
      SockLock lk(k.child);
      r.prepare(k.c, k.child);
    }
    ztest::LogLines log(4);
    ASSERT_EQ(SetRate(k.c, r.req), 0);
    net.RunFor(100);
    {
      SockLock lc(k.c);
      SockLock lk(k.child);
      r.check(k.c, k.child);
      EXPECT_EQ(k.c->ctrl.neg.state, 0u);
      EXPECT_EQ(k.child->ctrl.neg.state, 0u);
    }
    EXPECT_EQ(log.Count(r.line), 1) << r.line;
    ExpectMirrored(k.c, k.child);
    net.CloseAll({k.c, k.child, k.l});
  }
}

// A negotiation that leaves the answering side with policies of their own
// per direction sets its channel by each: here the child's receive policy is
// locked at fixed while its sending direction adopts the client's adaptive
// policy, so the child stops asking for ticks and granting rates, while the
// client, whose receiver adapts, keeps asking.
TEST(CtrlNegotiation, EachDirectionKeepsItsOwnPolicyOnTheChannel) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  {
    SockLock lock(k.child);
    k.child->rx.rate_params.policy = 0;
    k.child->rx.rate_params.policy_lock = 1;
    k.child->tx.rate_params.policy = 0;
  }
  ASSERT_EQ(SetRate(k.c, Request(ZSK_RATE_REQ_POLICY, 0, 0, 1, 2)), 0);
  net.RunFor(1500);
  {
    SockLock lock(k.child);
    ASSERT_EQ(k.child->ctrl.neg.state, 0u);
    EXPECT_EQ(k.child->rx.rate_params.policy, 0);
    EXPECT_EQ(k.child->tx.rate_params.policy, 1);
  }
  net.wire.sent.clear();
  net.RunFor(4000);
  int client_msgs = 0, child_msgs = 0;
  for (const Sent &m : Messages(net, NameOf(k.c))) {
    const bool ticks = (m.m.seen & CTRL_NET_TICK_REQ) != 0;
    const bool grants = (m.m.seen & CTRL_RATEADAPT_UPDATE) != 0;
    if (m.from_client) {
      ++client_msgs;
      EXPECT_TRUE(ticks) << m.at;
    } else {
      ++child_msgs;
      EXPECT_FALSE(ticks) << m.at;
      EXPECT_FALSE(grants) << m.at;
    }
  }
  EXPECT_GE(client_msgs, 3);
  EXPECT_GE(child_msgs, 3);
  net.CloseAll({k.c, k.child, k.l});
}

// Requests while a negotiation runs are saved, the later replacing the
// earlier, and the saved one opens the next negotiation as soon as the
// current one ends.
TEST(CtrlNegotiation, RequestDuringANegotiationIsSavedAndIssuedAfter) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  ASSERT_EQ(SetRate(k.c, Request(ZSK_RATE_REQ_TARGET, 40'000'000, 0)), 0);
  ASSERT_EQ(SetRate(k.c, Request(ZSK_RATE_REQ_TARGET, 30'000'000, 0)), 0);
  ASSERT_EQ(SetRate(k.c, Request(ZSK_RATE_REQ_TARGET, 20'000'000, 0)), 0);
  {
    SockLock lock(k.c);
    EXPECT_EQ(k.c->ctrl.neg.state, 2u);
    EXPECT_EQ(k.c->ctrl.neg.saved.target, 20'000'000u);
    EXPECT_EQ(k.c->ctrl.neg.requests, 1u);
  }
  net.RunFor(200);
  for (zeltsk_socket_t *s : {k.c, k.child}) {
    SockLock lock(s);
    EXPECT_EQ(s->ctrl.neg.state, 0u);
    // 1 and 2 for the first, 3 and 4 for the saved request.
    EXPECT_EQ(s->ctrl.neg.neg_no, 4u);
    EXPECT_EQ(s->ctrl.neg.saved.flags, 0u);
  }
  EXPECT_EQ(k.c->ctrl.neg.requests, 2u);
  EXPECT_EQ(k.child->tx.rate_params.target, 20'000'000u);
  ExpectMirrored(k.c, k.child);
  net.CloseAll({k.c, k.child, k.l});
}

// Control messages that come again after newer ones, as from a path that
// held them back or from a forger that copied them off the wire: the
// opening of an earlier negotiation, alone, or in order with the two
// messages before it, spaced as the peer sent its messages. None of them is
// applied again: the parameters stay those of the newer negotiation.
TEST(CtrlNegotiation, MessagesThatComeAgainChangeNothing) {
  struct Row {
    const char *name;
    // before is how many of the client's messages before the opening come
    // again ahead of it.
    int before;
  };
  const Row rows[] = {{"the opening alone", 0}, {"in order with the two before it", 2}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    const Net::Conn k = net.Establish();
    ASSERT_NE(k.child, nullptr);
    net.RunFor(2500);
    const sockaddr_storage client = NameOf(k.c);
    const uint32_t all = ZSK_RATE_REQ_TARGET | ZSK_RATE_REQ_MIN | ZSK_RATE_REQ_POLICY;
    ASSERT_EQ(SetRate(k.c, Request(all, 40'000'000, 8'000'000, 1, 1)), 0);
    net.RunFor(3000);
    std::vector<WirePacket> old;
    for (const WirePacket &p : net.wire.sent)
      if (p.kind() == PROTOCOL_CONTROL && zelt_testing::Wire::SameAddr(p.from, client))
        old.push_back(p);
    const auto opening = std::find_if(old.begin(), old.end(), [](const WirePacket &p) {
      ctrl_msg_t m;
      ctrl_msg_decode("", p.bytes.data(), p.bytes.size(), &m);
      return (m.seen & CTRL_RATEPARAMS_UPDATE) != 0;
    });
    ASSERT_NE(opening, old.end());
    ASSERT_GE(opening - old.begin(), r.before);
    ASSERT_EQ(SetRate(k.c, Request(all, 80'000'000, 16'000'000, 1, 1)), 0);
    net.RunFor(3000);
    ASSERT_EQ(k.child->tx.rate_params.target, 80'000'000u);
    // Right after one of the client's own messages, so that none of its
    // next comes between them.
    const size_t seen = net.wire.sent.size();
    ASSERT_TRUE(net.RunUntil(
        [&] {
          for (size_t i = seen; i < net.wire.sent.size(); ++i)
            if (net.wire.sent[i].kind() == PROTOCOL_CONTROL &&
                zelt_testing::Wire::SameAddr(net.wire.sent[i].from, client))
              return true;
          return false;
        },
        2000));
    for (auto p = opening - r.before; p <= opening; ++p) {
      net.wire.Inject(*p);
      net.RunFor(100);
    }
    net.RunFor(2000);
    EXPECT_EQ(k.child->tx.rate_params.target, 80'000'000u);
    EXPECT_EQ(k.child->rx.rate_params.min, 16'000'000u);
    ExpectMirrored(k.c, k.child);
    net.CloseAll({k.c, k.child, k.l});
  }
}

TEST(CtrlNegotiation, RequestOptionValues) {
  Net net;
  zeltsk_socket_t *s = zeltsk_create(net.cli);
  const zsk_rate_request_t ok = Request(ZSK_RATE_REQ_TARGET, 1'000'000, 0);
  struct Row {
    const char *name;
    zsk_rate_request_t req;
    socklen_t len;
    int rc;
  };
  const Row rows[] = {
      {"shorter than a request", ok, sizeof ok - 1, EINVAL},
      {"no flag", Request(0, 1, 0), sizeof ok, EINVAL},
      {"an unknown flag", Request(8, 1, 0), sizeof ok, EINVAL},
      {"an unknown policy", Request(ZSK_RATE_REQ_POLICY, 0, 0, 3), sizeof ok, EINVAL},
      {"a target", ok, sizeof ok, 0},
  };
  for (const Row &r : rows)
    EXPECT_EQ(zeltsk_setopt(s, ZELTSK_LEVEL, ZELTSK_OPT_RATE_REQUEST, &r.req, r.len), r.rc)
        << r.name;
  net.CloseAll({s});
}

// Makes the wire carry the control messages that the end at addr sends as a
// peer of an older kind numbers them: without a key, both numbers alike.
void NumberWithoutKeys(Net &net, const sockaddr_storage &addr) {
  net.wire.edit = [addr](WirePacket *p) {
    if (p->kind() == PROTOCOL_CONTROL && zelt_testing::Wire::SameAddr(p->from, addr))
      be_put(p->bytes.data() + 4, be_get32(p->bytes.data() + 12), 4);
  };
}

// Messages without the peer's key toward the client from the server's
// address, at the start of the channel, the server's own messages lost for
// a while or numbered without a key, as a peer of an older kind numbers them
// (both numbers alike). Until a message with the key was taken, one without
// may be the peer's, but not before a peer with a key would have sent its
// first: a forger racing the start gets nothing in. One that comes after
// that wait is taken; the peer's first keyed message shows that it was a
// forger's, and the gate starts over from the peer's numbers, however far
// behind the forged one they lie, and closes without the key stay dropped.
// A peer without keys has its messages taken once the wait is over, and its
// closes with them.
TEST(CtrlChannel, MessagesWithoutTheKeyAreTakenOnlyFromAPeerWithout) {
  struct Row {
    const char *name;
    // keyless makes the server number its messages without a key.
    bool keyless;
    // The server's control messages are lost until lost_ms after the connect.
    uint64_t lost_ms;
    // check, when not 0, is the check value of a message without the key
    // granting 1 bit/s, sent toward the client as its channel starts, or
    // once its wait is over (after_wait); forged_taken tells its fate.
    uint32_t check;
    bool after_wait;
    bool forged_taken;
  };
  const Row rows[] = {
      {"a forger's message before the wait", false, 500, 1, false, false},
      {"a forger's message after the wait, far ahead of the peer's", false, 1000, 200, true, true},
      {"a peer without keys", true, 0, 0, false, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    net.wire.delay = 40;
    net.wire.script = [&net, &r](const WirePacket &p) {
      return Verdict{p.kind() == PROTOCOL_CONTROL && net.Now() < r.lost_ms ? 0 : 1, 0};
    };
    zeltsk_socket_t *l = net.Listen();
    const sockaddr_storage server = NameOf(l);
    if (r.keyless) NumberWithoutKeys(net, server);
    zeltsk_socket_t *c = net.Connect(l);
    ASSERT_TRUE(net.RunUntil([&] { return ctrl_started(&c->ctrl); }, 3000));
    WirePacket like{server, NameOf(c), {PROTOCOL_CONTROL, test::SessionIdOf(c->connini.uuid)}, 0};
    if (r.check != 0) {
      if (r.after_wait) {
        ASSERT_TRUE(
            net.RunUntil([&] { return mgr_now_us(c->mgr) >= c->ctrl.plain_from_us; }, 2000));
      }
      net.wire.Inject(test::ForgedCtrl(like, r.check, [](ctrl_msg_t *m) {
        m->flags = CTRL_RATEADAPT_UPDATE;
        m->rate = 1;
      }));
      net.RunFor(41);
      SockLock lock(c);
      EXPECT_EQ(c->ctrl.unkeyed, r.forged_taken ? 0u : 1u);
      EXPECT_EQ(c->ctrl.rcvd, r.forged_taken ? 1u : 0u);
      EXPECT_EQ(c->tx.granted, r.forged_taken ? CTRL_GRANT_FLOOR : 0u);
    }
    net.RunFor(1500);
    {
      SockLock lock(c);
      EXPECT_EQ(c->ctrl.keyed, !r.keyless);
      EXPECT_EQ(c->ctrl.plain, r.keyless);
      EXPECT_GT(c->ctrl.rcvd, 0u);
      EXPECT_GT(c->tx.granted, CTRL_GRANT_FLOOR);
    }
    net.wire.Inject(test::ForgedClose(like, PROTOCOL_CLOSE, 7));
    net.RunFor(41);
    {
      SockLock lock(c);
      EXPECT_EQ(shutdown_started(&c->shutdown), r.keyless);
      EXPECT_EQ(c->shutdown.unkeyed, r.keyless ? 0u : 1u);
    }
    zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
    net.CloseAll({c, child, l});
  }
}

// Messages toward the client from the server's address, the server's own
// held back meanwhile: one four numbers ahead of the last taken (a forged
// one that landed, or the peer's own that overtook the ones before it),
// then the three behind it, in order, over 300 ms. From a peer with a key
// they are old whatever follows, since none but the peer could have put one
// ahead: none is taken, and the grant stays the newest one's. Without a key,
// the peer's own numbers may be the ones behind a forged one, and the third
// of such a run over 200 ms wins back (seq_window.h).
TEST(CtrlChannel, MessagesBehindTheLastTakenWinBackOnlyWithoutAKey) {
  constexpr uint64_t kAhead = 40'000'000, kBehind = 20'000'000;
  for (const bool keyless : {false, true}) {
    SCOPED_TRACE(keyless ? "a peer without keys" : "a peer with a key");
    Net net;
    net.wire.delay = 10;
    bool hold = false;
    net.wire.script = [&hold](const WirePacket &p) {
      return Verdict{hold && p.kind() == PROTOCOL_CONTROL ? 0 : 1, 0};
    };
    zeltsk_socket_t *l = net.Listen();
    const sockaddr_storage server = NameOf(l);
    if (keyless) NumberWithoutKeys(net, server);
    zeltsk_socket_t *c = net.Connect(l);
    ASSERT_TRUE(net.RunUntil([&] { return c->ctrl.rcvd > 0; }, 3000));
    hold = true;
    const WirePacket like{
        server, NameOf(c), {PROTOCOL_CONTROL, test::SessionIdOf(c->connini.uuid)}, 0};
    uint32_t last = 0, key = 0;
    uint64_t stale = 0;
    {
      SockLock lock(c);
      ASSERT_EQ(c->ctrl.keyed, !keyless);
      last = c->ctrl.peer_check.last;
      key = keyless ? 0 : seq_keys_of(c).peer.ctrl;
      stale = c->ctrl.stale;
    }
    auto grant = [](uint64_t rate) {
      return [rate](ctrl_msg_t *m) {
        m->flags = CTRL_RATEADAPT_UPDATE;
        m->rate = rate;
      };
    };
    net.wire.Inject(test::ForgedCtrl(like, last + 4, grant(kAhead), key));
    net.RunFor(20);
    for (uint32_t k = 1; k <= 3; ++k) {
      net.wire.Inject(test::ForgedCtrl(like, last + k, grant(kBehind), key));
      net.RunFor(150);
    }
    {
      SockLock lock(c);
      EXPECT_EQ(c->tx.granted, keyless ? kBehind : kAhead);
      EXPECT_EQ(c->ctrl.stale - stale, keyless ? 2u : 3u);
    }
    hold = false;
    zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
    net.CloseAll({c, child, l});
  }
}

// The peer's messages closer together than a millisecond, as its send thread
// builds them under load, and at the whole pace the channel allows: each of
// 10,000, with the peer's key and one on from the last, is taken, however
// its time falls against the millisecond. One further ahead than the peer
// could have counted is still refused after them.
TEST(CtrlChannel, APeerSendingAtItsPaceHasEveryMessageTaken) {
  constexpr uint32_t kMessages = 10'000;
  for (const uint64_t every_us : {uint64_t{500}, 1000 / CTRL_SEQ_PACE.per_ms}) {
    SCOPED_TRACE(every_us);
    Net net;
    bool hold = false;
    net.wire.script = [&hold](const WirePacket &p) {
      return Verdict{hold && p.kind() == PROTOCOL_CONTROL ? 0 : 1, 0};
    };
    zeltsk_socket_t *l = net.Listen();
    const sockaddr_storage server = NameOf(l);
    zeltsk_socket_t *c = net.Connect(l);
    ASSERT_TRUE(net.RunUntil([&] { return c->ctrl.rcvd > 0; }, 3000));
    // The server's own messages are held back: these stand for them.
    hold = true;
    const WirePacket like{
        server, NameOf(c), {PROTOCOL_CONTROL, test::SessionIdOf(c->connini.uuid)}, 0};
    auto message = [&like](uint32_t check, uint32_t key) {
      return test::ForgedCtrl(
                 like, check, [](ctrl_msg_t *) {}, key)
          .bytes;
    };
    {
      SockLock lock(c);
      ASSERT_TRUE(c->ctrl.keyed);
      const uint32_t last = c->ctrl.peer_check.last, key = seq_keys_of(c).peer.ctrl;
      const uint64_t rcvd = c->ctrl.rcvd, ahead = c->ctrl.ahead;
      uint64_t t = mgr_now_us(c->mgr);
      for (uint32_t k = 1; k <= kMessages; ++k) {
        t += every_us;
        const std::vector<uint8_t> m = message(last + k, key);
        ctrl_msg_parse(&c->ctrl, t, 0, m.data(), m.size());
      }
      EXPECT_EQ(c->ctrl.ahead - ahead, 0u);
      EXPECT_EQ(c->ctrl.rcvd - rcvd, kMessages);
      const std::vector<uint8_t> far = message(last + kMessages + CTRL_SEQ_START_CREDIT + 1, key);
      EXPECT_EQ(ctrl_msg_parse(&c->ctrl, t, 0, far.data(), far.size()), -1);
      EXPECT_EQ(c->ctrl.ahead - ahead, 1u);
    }
    hold = false;
    zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
    net.CloseAll({c, child, l});
  }
}

// A message that opened under the connection's key is the peer's however far
// ahead its check number lies (a queue on the path can let the peer's
// messages go at once); without protection one further ahead than the peer
// could have counted is refused.
TEST(CtrlChannel, UnderProtectionAnOpenedMessageIsNeverTooFarAhead) {
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protected" : "unprotected");
    test::Rig rig(1'000'000'000, 0, test::ProposeAesIf(protect));
    ASSERT_NO_FATAL_FAILURE(rig.Establish(protect));
    zeltsk_socket_t *c = rig.k.c;
    ASSERT_TRUE(rig.net.RunUntil([&] { return c->ctrl.keyed; }, 3000));
    const WirePacket like{
        NameOf(rig.k.l), NameOf(c), {PROTOCOL_CONTROL, test::SessionIdOf(c->connini.uuid)}, 0};
    {
      SockLock lock(c);
      const uint32_t far = c->ctrl.peer_check.last + 100000;
      const std::vector<uint8_t> m = test::ForgedCtrl(
                                         like, far, [](ctrl_msg_t *) {}, seq_keys_of(c).peer.ctrl)
                                         .bytes;
      const uint64_t ahead = c->ctrl.ahead;
      ctrl_msg_parse(&c->ctrl, mgr_now_us(c->mgr), 0, m.data(), m.size());
      EXPECT_EQ(c->ctrl.ahead - ahead, protect ? 0u : 1u);
      EXPECT_EQ(c->ctrl.peer_check.last == far, protect);
    }
    rig.net.CloseAll({rig.k.c, rig.k.child, rig.k.l});
  }
}

// When messages go and what they carry on an idle connection: with the
// defaults a message goes once a second and the tick request, due every
// 100 ms, rides along with it; a fixed receive policy asks for no ticks and
// grants no rates, and the progress acknowledgements still go.
TEST(CtrlChannel, IdleScheduleByReceivePolicy) {
  struct Row {
    const char *name;
    int32_t policy_code;
    bool ticks_and_rates;
  };
  const Row rows[] = {{"adaptive", static_cast<int32_t>(kPolicyFair), true},
                      {"fixed", static_cast<int32_t>(kPolicyFixed), false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    zeltsk_socket_t *l = net.Listen();
    test::Rates(l, 100'000'000, r.policy_code);
    zeltsk_socket_t *c = zeltsk_create(net.cli);
    test::Rates(c, 100'000'000, r.policy_code);
    int nb = 1;
    zeltsk_ioctl(c, FIONBIO, &nb);
    sockaddr_storage a = NameOf(l);
    zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in));
    ASSERT_TRUE(net.RunUntil([&] { return test::Duplex(c) && l->accept_q.count == 1; }, 3000));
    zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
    net.RunFor(2000);
    net.wire.sent.clear();
    net.RunFor(5000);
    const sockaddr_storage client = NameOf(c);
    std::vector<Sent> mine;
    for (const Sent &s : Messages(net, client))
      if (s.from_client) mine.push_back(s);
    ASSERT_GE(mine.size(), 4u);
    EXPECT_LE(mine.size(), 6u);
    for (size_t i = 0; i < mine.size(); ++i) {
      const uint32_t seen = mine[i].m.seen;
      EXPECT_NE(seen & CTRL_PROG_ACK, 0u);
      EXPECT_EQ((seen & CTRL_NET_TICK_REQ) != 0, r.ticks_and_rates) << i;
      EXPECT_EQ((seen & CTRL_RATEADAPT_UPDATE) != 0, r.ticks_and_rates) << i;
      if (i > 0) {
        EXPECT_GE(mine[i].at - mine[i - 1].at, 999u) << i;
      }
    }
    net.CloseAll({c, child, l});
  }
}

// The receiver grants its first rate as it starts, in the same instant as
// it acknowledges the stop that starts the far sender: whichever of the two
// reaches the sender first, it paces at the granted rate from then on, never
// at the (default, 5 Gbit/s) target until the next grant comes a round trip
// or a second later.
TEST(CtrlChannel, TheFirstGrantHoldsWhicheverComesFirstGrantOrStart) {
  for (const uint64_t delay : {0u, 1u, 5u, 50u, 100u}) {
    for (const bool stop_ack_late : {false, true}) {
      SCOPED_TRACE(testing::Message() << delay << (stop_ack_late ? " stop-ack late" : ""));
      Net net;
      net.wire.delay = delay;
      if (stop_ack_late) {
        net.wire.script = [](const WirePacket &p) {
          return Verdict{1, p.kind() == PROTOCOL_MTU_STOP_ACK ? 2u : 0u};
        };
      }
      const Net::Conn k = net.Establish();
      ASSERT_NE(k.child, nullptr);
      bool sender_started = false;
      ASSERT_TRUE(net.RunUntil(
          [&] {
            SockLock lc(k.c);
            sender_started = (k.c->tx.flags.load() & TX_F_STARTED) != 0;
            return sender_started;
          },
          3000));
      // Enough for a grant sent as the far receiver started to arrive, well
      // short of the channel's one-second period.
      net.RunFor(2 * delay + 10);
      SockLock lc(k.c);
      SockLock lk(k.child);
      EXPECT_NE(k.child->rx.current_rate, 0u);
      EXPECT_LT(k.child->rx.current_rate, k.child->rx.rate_params.target);
      EXPECT_EQ(k.c->tx.rate, k.child->rx.current_rate);
    }
  }
}

// A sender whose writes hold fewer blocks than the progress step
// (ZSK_PROGRESS_BLOCKS), as one held to its floor by its budget does, hears
// of what arrived within milliseconds, not with the next message of the
// schedule up to a second later: the receiver tells its progress soon once
// its delivered head moved CTRL_PROG_SOON_BLOCKS, and not before.
TEST(CtrlChannel, ProgressIsToldSoonOnceTheHeadMoves) {
  Net net;
  net.wire.delay = 5;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  net.RunFor(3000);
  for (const uint64_t blocks : {CTRL_PROG_SOON_BLOCKS - 1, CTRL_PROG_SOON_BLOCKS * 2}) {
    SCOPED_TRACE(blocks);
    uint64_t acked = 0;
    {
      SockLock lc(k.c);
      acked = k.c->tx.acked;
    }
    const std::vector<uint8_t> data(blocks * k.c->out_block_sz, 0x5A);
    ASSERT_EQ(zeltsk_write(k.c, data.data(), static_cast<int>(data.size())),
              static_cast<int64_t>(data.size()));
    const uint64_t written = net.Now();
    if (blocks < CTRL_PROG_SOON_BLOCKS) {
      ASSERT_TRUE(net.RunUntil([&] { return k.child->stream.signal_count.load() >= blocks; }, 200));
      SockLock lk(k.child);
      EXPECT_EQ(k.child->ctrl.prog_soon, 0u);
    } else {
      ASSERT_TRUE(net.RunUntil(
          [&] {
            SockLock lc(k.c);
            return k.c->tx.acked >= acked + blocks;
          },
          200));
      // Two wire delays, the blocks' pacing and the soon delay.
      EXPECT_LE(net.Now() - written, 2 * net.wire.delay + 10 + CTRL_PROG_SOON_US / 1000);
    }
    std::vector<uint8_t> got(data.size() + 1);
    net.RunFor(1500);
    EXPECT_EQ(zeltsk_read(k.child, got.data(), static_cast<int>(got.size())),
              static_cast<int64_t>(data.size()));
  }
  net.CloseAll({k.c, k.child, k.l});
}

// A message whose datagram cannot be had is tried again later, and later
// still while memory stays short; the channel never stops for good.
TEST(CtrlChannel, AllocationFailureBacksOff) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  zeltsk_socket_t *s = k.c;
  dg_pool_t *pool = s->pool;
  const uint64_t now = net.wire.now;
  const uint64_t sent = s->ctrl.sent;
  {
    SockLock lock(s);
    // Datagrams of their own allocation, so that the failure reaches them.
    s->pool = nullptr;
    dg_list_t out;
    dg_list_init(&out);
    ztest::FailAllocs fail;
    for (uint64_t wait : {10u, 20u, 40u}) {
      ctrl_handle_tmr(&s->ctrl, &out, &s->ctrl.timer, now);
      EXPECT_EQ(s->ctrl.timer.node.expires, now + wait);
    }
    EXPECT_TRUE(dg_list_empty(&out));
    s->pool = pool;
  }
  EXPECT_EQ(s->ctrl.sent, sent);
  net.RunFor(1100);
  EXPECT_GT(s->ctrl.sent, sent);
  EXPECT_EQ(s->ctrl.oom_backoff_ms, 0u);
  net.CloseAll({k.c, k.child, k.l});
}

}  // namespace
}  // namespace zsk
