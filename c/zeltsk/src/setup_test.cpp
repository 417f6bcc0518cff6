// Connection set-ups that lose part of their exchange or start over, on the
// scripted wire: a set-up the far side ends, or whose probe answers are lost,
// starts over clean and carries data both ways; one whose far side answers
// goes on past its probing's deadline, and one whose far side answered and
// fell silent is given up in time; a lost cookie ack costs a round trip even
// where the child reads no clear cookie echo; the answer to an init sent
// again is no warning; and no two protected packets of a connection, in
// either direction or either attempt, share a key and nonce.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "conn.h"
#include "oxplatform/oxuuid.h"
#include "pkt.h"
#include "sock.h"
#include "test_flow.h"
#include "test_rig.h"
#include "zelt_testing/log_lines.h"
#include "zelt_tlv_internal.h"

namespace zsk {
namespace {

using test::Bytes;
using test::Flow;
using test::Net;
using test::ProposeAes;
using test::ProposeAesIf;
using test::Rig;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

// The key a cookie echo proposes (empty when it proposes none).
Bytes EchoKey(const WirePacket &echo) {
  const size_t skip = 8 + size_t{echo.bytes[2]};
  zelt_tlv_t *set = nullptr;
  if (echo.bytes.size() <= skip ||
      zelt_tlv_create(&set, nullptr, echo.bytes.data() + skip, echo.bytes.size() - skip) != 0)
    return {};
  Bytes key(32);
  size_t n = key.size();
  uint32_t cipher = 0;
  if (zelt_tlv_read_32_(set, 33, &cipher) != 0 || cipher == 0 ||
      zelt_tlv_read_(set, 36, key.data(), &n) != 0)
    n = 0;
  zelt_tlv_dispose(&set);
  key.resize(n);
  return key;
}

// True when packet p (from socket s's manager) opens under key with the
// nonce prefix of the session UUID uuid.
bool OpensUnder(zeltsk_socket_t *s, const WirePacket &p, const Bytes &key, const char *uuid) {
  zelt_sec_params_t src{};
  src.cipher = kCipherAes128;
  memcpy(src.key, key.data(), std::min(key.size(), sizeof src.key));
  uint8_t raw[16] = {};
  EXPECT_EQ(ox_uuid_extract_raw(uuid, raw), 0);
  memcpy(src.iv_prefix, raw, sizeof src.iv_prefix);
  zelt_sec_params_t sec{};
  EXPECT_EQ(zelt_sec_init(&sec, &src), 0);
  cmn_dg_t *dg = cmn_dg_alloc(s, 0, static_cast<uint32_t>(p.bytes.size()));
  cmn_dg_append(dg, p.bytes.data(), p.bytes.size());
  const bool ok = zelt_sec_decrypt_locked(&sec, dg) == 0;
  cmn_dg_free(dg);
  zelt_sec_fini(&sec);
  return ok;
}

// Every protected packet on the wire (either direction) with the key it
// opens under, among the keys the client's echoes proposed: none may share
// a key and a counter with another, and every one must open under one.
void ExpectNoNonceTwice(const Net &net, zeltsk_socket_t *c) {
  std::vector<Bytes> keys;
  for (const WirePacket &p : net.wire.sent)
    if (p.kind() == PROTOCOL_COOKIE_ECHO) {
      Bytes k = EchoKey(p);
      if (!k.empty() && (keys.empty() || keys.back() != k)) keys.push_back(k);
    }
  ASSERT_FALSE(keys.empty());
  std::set<std::pair<size_t, Bytes>> seen;
  size_t sealed = 0;
  for (const WirePacket &p : net.wire.sent) {
    if (p.bytes.size() < PKT_CLEAR_LEN + PKT_TRAILER_LEN || !pkt_is_marked(p.kind()) ||
        pkt_is_clear(p.kind()))
      continue;
    size_t k = 0;
    while (k < keys.size() && !OpensUnder(c, p, keys[k], c->opts.uuid)) ++k;
    ASSERT_LT(k, keys.size()) << "a " << pkt_name(p.kind()) << " that opens under no key";
    const auto at = p.bytes.end() - PKT_TRAILER_LEN;
    EXPECT_TRUE(seen.insert({k, Bytes(at, at + 8)}).second)
        << "a " << pkt_name(p.kind()) << " sealed under a key and nonce used before";
    ++sealed;
  }
  EXPECT_GT(sealed, 100u);
}

// Both ends up, the child accepted, then 1 MiB each way, whole.
void CarryBothWays(Rig &rig, uint64_t max_ms) {
  Net &net = rig.net;
  ASSERT_TRUE(
      net.RunUntil([&] { return test::Duplex(rig.k.c) && rig.k.l->accept_q.count == 1; }, max_ms))
      << "not up after " << net.Now() << " ms";
  rig.k.child = zeltsk_accept(rig.k.l, nullptr, nullptr);
  ASSERT_NE(rig.k.child, nullptr);
  ASSERT_TRUE(net.RunUntil([&] { return test::Duplex(rig.k.child); }, 3000));
  EXPECT_FALSE(sock_finished(rig.k.c));
  Flow up, down;
  up.snd = down.rcv = rig.k.c;
  up.rcv = down.snd = rig.k.child;
  up.data = test::Pattern(1 << 20, 31);
  down.data = test::Pattern(1 << 20, 32);
  EXPECT_TRUE(rig.Run({&up, &down}, 10000));
  EXPECT_TRUE(up.got == up.data && down.got == down.data);
  EXPECT_EQ(up.err, 0);
  EXPECT_EQ(down.err, 0);
}

bool FromServer(const Rig &rig, const WirePacket &p) {
  sockaddr_storage a{};
  zeltsk_getname_sas(rig.k.l, &a);
  return zelt_testing::Wire::SameAddr(p.from, a);
}

bool ConniniKind(uint8_t kind) {
  return kind == PROTOCOL_MTU_PROBE || kind == PROTOCOL_MTU_PROBE_ACK ||
         kind == PROTOCOL_MTU_STOP || kind == PROTOCOL_MTU_STOP_ACK;
}

// The far side ends child's set-up at now, as its listener does when it
// gives the place to a newer one.
void Evict(zeltsk_socket_t *l, zeltsk_socket_t *child, uint64_t now) {
  SockLock lock(l);
  zsk_evict(child, now);
}

// The child of l serving the client c, or null.
zeltsk_socket_t *ChildOf(zeltsk_socket_t *l, zeltsk_socket_t *c) {
  sockaddr_storage a{};
  zeltsk_getname_sas(c, &a);
  return zsk_get_child(l->children, reinterpret_cast<const sockaddr *>(&a));
}

// The handshakes client c made: each attempt numbers its cookie echoes
// from 0.
int Attempts(const Net &net, zeltsk_socket_t *c) {
  int n = 0;
  for (const WirePacket &p : test::SentBy(net, c, PROTOCOL_COOKIE_ECHO))
    n += p.bytes[4] == 0 && p.bytes[5] == 0 && p.bytes[6] == 0 && p.bytes[7] == 0;
  return n;
}

// How one set-up is made to start over. script decides per datagram at
// time `now` (ms since the test's start); step runs every millisecond.
struct StartOverRow {
  const char *name;
  std::function<Verdict(Rig &, const WirePacket &, uint64_t now)> script;
  std::function<void(Rig &, uint64_t now)> step;
};

const StartOverRow kStartOver[] = {
    // A relay in the way loses the far side's side of path probing for the
    // first 12 s: the client hears nothing of it for the probing's 10 s.
    {"the far side's probes, answers and stops lost for 12 s",
     [](Rig &rig, const WirePacket &p, uint64_t now) {
       const bool lost = now < 12000 && FromServer(rig, p) && ConniniKind(p.kind());
       return Verdict{lost ? 0 : 1, 0};
     },
     nullptr},
    // The client's stops are lost at first; before one gets through, the
    // far side gives the place to a newer set-up. The client had taken the
    // far side's stop already, so its receiver had started.
    {"the far side ends the set-up after the client took its stop",
     [](Rig &rig, const WirePacket &p, uint64_t now) {
       const bool lost = now < 1000 && !FromServer(rig, p) && p.kind() == PROTOCOL_MTU_STOP;
       return Verdict{lost ? 0 : 1, 0};
     },
     [](Rig &rig, uint64_t now) {
       zeltsk_socket_t *child = ChildOf(rig.k.l, rig.k.c);
       if (now != 400 || child == nullptr) return;
       ASSERT_TRUE(rx_started(&rig.k.c->rx));
       Evict(rig.k.l, child, rig.net.wire.now);
     }},
    // The far side ends the set-up before the client's probes reach it.
    {"the far side ends the set-up before it heard a probe",
     [](Rig &rig, const WirePacket &p, uint64_t now) {
       const bool lost = now < 1000 && !FromServer(rig, p) && ConniniKind(p.kind());
       return Verdict{lost ? 0 : 1, 0};
     },
     [](Rig &rig, uint64_t now) {
       zeltsk_socket_t *child = ChildOf(rig.k.l, rig.k.c);
       if (now == 400 && child != nullptr) Evict(rig.k.l, child, rig.net.wire.now);
     }},
};

void PrintTo(const StartOverRow &r, std::ostream *os) {
  *os << r.name;
}

class StartOver : public ::testing::TestWithParam<std::tuple<StartOverRow, bool>> {};

// The client starts its set-up over, within its connect's 30 s, with nothing
// of the first attempt left in the way (the far side's offer, its
// conclusion, the key), and the connection then carries data both ways.
// Protected, the second attempt proposes a new key, and no key and nonce
// seal two packets.
TEST_P(StartOver, ComesUpAndCarriesDataBothWays) {
  const StartOverRow &r = std::get<0>(GetParam());
  const bool protect = std::get<1>(GetParam());
  ztest::LogLines log(3);
  Rig rig(1'000'000'000, 0, ProposeAesIf(protect));
  rig.net.wire.record = true;
  const uint64_t t0 = rig.net.wire.now;
  rig.net.wire.script = [&rig, &r, t0](const WirePacket &p) {
    return r.script(rig, p, rig.net.wire.now - t0);
  };
  if (r.step) rig.net.mid_step = [&rig, &r, t0] { r.step(rig, rig.net.wire.now - t0); };
  CarryBothWays(rig, 20000);
  rig.net.mid_step = nullptr;
  EXPECT_EQ(log.Count("Cannot set"), 0);
  EXPECT_EQ(Attempts(rig.net, rig.k.c), 2);
  std::vector<Bytes> keys;
  for (const WirePacket &p : test::SentBy(rig.net, rig.k.c, PROTOCOL_COOKIE_ECHO))
    if (keys.empty() || keys.back() != EchoKey(p)) keys.push_back(EchoKey(p));
  if (protect) {
    ASSERT_EQ(keys.size(), 2u) << "one key for each attempt";
    ExpectNoNonceTwice(rig.net, rig.k.c);
  }
  rig.Finish();
}

INSTANTIATE_TEST_SUITE_P(Setup, StartOver,
                         ::testing::Combine(::testing::ValuesIn(kStartOver), ::testing::Bool()),
                         test::ProtectedRowName<StartOverRow>);

// How the far side's side of path probing reaches a client around its
// probing's deadline D, 10 s after the handshake: lost() says which
// datagrams the path loses, given whether one comes from the far side and
// when it would arrive, in ms from D (negative before; long before while D is
// not yet known). A forged row also puts on the wire, 5 s before D, one of
// the client's own probes sent back to it from the far side's address with
// its uuid changed: a packet of probing that the client refuses.
struct DeadlineRow {
  const char *name;
  std::function<bool(const WirePacket &, bool far, int64_t at)> lost;
  bool forged;
  // attempts is the number of handshakes the client makes.
  int attempts;
  // up_by, for a connection that comes up: at most this long after D.
  uint64_t up_by;
  // ends, for a client that does not come up: the tick at which it gives
  // up, from the tick at which the far side's first packet of probing
  // reached it and its connect's deadline.
  uint64_t (*ends)(uint64_t first_heard, uint64_t connect_deadline);
};

bool FarConnini(const WirePacket &p, bool far) {
  return far && ConniniKind(p.kind());
}

const DeadlineRow kDeadline[] = {
    // The far side's answers begin to arrive just before D (under load, say),
    // its own conclusion a second after it (its stops come every 300 ms):
    // the client goes on while it hears the far side, and so does the far
    // side's child, whose own deadline falls with the client's.
    {"answered from just before the deadline, the far side's conclusion a second late",
     [](const WirePacket &p, bool far, int64_t at) {
       return FarConnini(p, far) && (at < -150 || (p.kind() == PROTOCOL_MTU_STOP && at < 1000));
     },
     false, 1, 1500, nullptr},
    {"answered from just before the deadline",
     [](const WirePacket &p, bool far, int64_t at) { return FarConnini(p, far) && at < -150; },
     false, 1, 500, nullptr},
    // The far side's own probes come first, its answers to the client's a
    // second late: it probes only once it has heard the client, so they
    // answer too.
    {"probed from just before the deadline, the far side's answers a second late",
     [](const WirePacket &p, bool far, int64_t at) {
       return FarConnini(p, far) && (at < -150 || (p.kind() != PROTOCOL_MTU_PROBE && at < 1000));
     },
     false, 1, 1500, nullptr},
    // Nothing heard by D: the far side may have lost the set-up, and the
    // client starts over at once; the far side's child, which heard only
    // its probes, ends with it and leaves the new handshake's way.
    {"nothing of the far side's probing until 2 s past the deadline",
     [](const WirePacket &p, bool far, int64_t at) { return FarConnini(p, far) && at < 2000; },
     false, 2, 3000, nullptr},
    // A packet of probing that the client refuses is nobody's word: it
    // starts over all the same.
    {"nothing of the far side's probing but a forged probe until 2 s past the deadline",
     [](const WirePacket &p, bool far, int64_t at) { return FarConnini(p, far) && at < 2000; },
     true, 2, 3000, nullptr},
    // The far side answers the client's probes (its first answer concludes
    // the client's probing) and then falls silent: the client gives up 10 s
    // after it heard the far side, not before, and does not start over: the
    // far side's child took its conclusion, and is queued for accept.
    {"answered just before the deadline, then nothing of the far side",
     [](const WirePacket &p, bool far, int64_t at) {
       return FarConnini(p, far) &&
              !(p.kind() == PROTOCOL_MTU_PROBE_ACK && at >= -300 && at < -100);
     },
     false, 1, 0, [](uint64_t first, uint64_t) { return first + CONNINI_TIMEOUT; }},
    // Both ends hear each other for good, but every stop-ack is lost, so
    // neither ever has its conclusion acknowledged: the client goes on to its
    // connect's deadline and no further.
    {"answered from just before the deadline, every stop-ack lost",
     [](const WirePacket &p, bool far, int64_t at) {
       return (FarConnini(p, far) && at < -150) || p.kind() == PROTOCOL_MTU_STOP_ACK;
     },
     false, 1, 0, [](uint64_t, uint64_t connect) { return connect; }},
};

void PrintTo(const DeadlineRow &r, std::ostream *os) {
  *os << r.name;
}

class Deadline : public ::testing::TestWithParam<std::tuple<DeadlineRow, bool>> {};

// A client's set-up is given up only when the far side is gone: one whose
// far side answers goes on past its probing's deadline and comes up (the
// far side's child with it), one that heard nothing by then starts over,
// and one whose far side answered and then fell silent, or never finishes,
// gives up at the later of its deadline and 10 s after it last heard the
// far side, never past its connect's deadline: its connect fails with
// ECONNRESET, and the far side's child ends within 10 s.
TEST_P(Deadline, ASetUpIsGivenUpOnlyWhenTheFarSideIsGone) {
  const DeadlineRow &r = std::get<0>(GetParam());
  const bool protect = std::get<1>(GetParam());
  ztest::LogLines log(3);
  Rig rig(1'000'000'000, 0, ProposeAesIf(protect));
  Net &net = rig.net;
  zeltsk_socket_t *c = rig.k.c;
  net.wire.record = true;
  uint64_t d = 0, first_heard = 0;
  net.wire.script = [&](const WirePacket &p) {
    const bool far = FromServer(rig, p);
    const uint64_t at = net.wire.now + net.wire.delay;
    const int64_t rel = d != 0 ? static_cast<int64_t>(at - d) : INT64_MIN / 2;
    if (r.lost(p, far, rel)) return Verdict{0, 0};
    if (FarConnini(p, far) && first_heard == 0) first_heard = at;
    return Verdict{};
  };
  net.mid_step = [&] {
    if (d == 0) d = c->connini.deadline;
    if (!r.forged || d == 0 || net.wire.now != d - 5000) return;
    const std::vector<WirePacket> probes = test::SentBy(net, c, PROTOCOL_MTU_PROBE);
    ASSERT_FALSE(probes.empty());
    WirePacket forged = probes.back();
    std::swap(forged.from, forged.to);
    forged.bytes[20] ^= 1;
    net.wire.Inject(forged);
  };
  const uint64_t connect_deadline = c->hs.deadline;
  if (r.ends == nullptr) {
    ASSERT_TRUE(net.RunUntil([&] { return test::Duplex(c); }, CONNINI_TIMEOUT + 3000));
    EXPECT_LE(net.wire.now, d + r.up_by) << "up " << net.wire.now - d << " ms after the deadline";
    CarryBothWays(rig, 1000);
  } else {
    ASSERT_TRUE(net.RunUntil([&] { return sock_finished(c); }, 40000));
    EXPECT_FALSE(test::Duplex(c));
    const uint64_t ends = r.ends(first_heard, connect_deadline);
    EXPECT_GT(net.wire.now, ends) << "gave up " << ends - net.wire.now << " ms early";
    // The deadline is looked at when the timer fires: the client sends its
    // stop every 300 ms.
    EXPECT_LE(net.wire.now, ends + 310) << "gave up " << net.wire.now - ends << " ms late";
    EXPECT_EQ(log.Count(std::string(c->prefix) + "connini timeout, exiting..."), 1);
    int pending = -1;
    socklen_t len = sizeof pending;
    EXPECT_EQ(zeltsk_getopt(c, SOL_SOCKET, SO_ERROR, &pending, &len), 0);
    EXPECT_EQ(pending, ECONNRESET);
    EXPECT_TRUE(
        net.RunUntil([&] { return ChildOf(rig.k.l, c) == nullptr; }, CONNINI_TIMEOUT + 1000))
        << "the far side's child lingers";
  }
  net.mid_step = nullptr;
  EXPECT_EQ(Attempts(net, c), r.attempts);
  net.wire.script = nullptr;
  rig.Finish();
}

INSTANTIATE_TEST_SUITE_P(Setup, Deadline,
                         ::testing::Combine(::testing::ValuesIn(kDeadline), ::testing::Bool()),
                         test::ProtectedRowName<DeadlineRow>);

// The far side's side of path probing is lost for two whole attempts, so the
// client starts over twice for want of an answer to its probes. Just as the
// first restart begins, the latest probe and probe answer of the first
// attempt's child come in late: they are refused (under protection they no
// longer open: the first key is gone) and count for nothing, so the second
// attempt starts over as the first did, and the third comes up.
TEST(Setup, NothingOfTheFirstAttemptCountsTowardTheNext) {
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protected" : "unprotected");
    Rig rig(1'000'000'000, 0, ProposeAesIf(protect));
    Net &net = rig.net;
    zeltsk_socket_t *c = rig.k.c;
    net.wire.record = true;
    const auto attempts = [&] { return Attempts(net, c); };
    net.wire.script = [&](const WirePacket &p) {
      return Verdict{FromServer(rig, p) && ConniniKind(p.kind()) && attempts() < 3 ? 0 : 1, 0};
    };
    bool up = false, restarted = false;
    uint32_t refused = 0;
    net.mid_step = [&] {
      if (c->hs.state == HS_ESTABLISHED) up = true;
      if (!up || restarted || c->hs.state == HS_ESTABLISHED) return;
      restarted = true;
      refused = c->drops[ZSK_DROP_INVALID].load();
      for (const uint8_t kind : {PROTOCOL_MTU_PROBE, PROTOCOL_MTU_PROBE_ACK}) {
        const std::vector<WirePacket> late = test::SentBy(net, rig.k.l, kind);
        ASSERT_FALSE(late.empty());
        net.wire.Inject(late.back());
      }
    };
    ASSERT_TRUE(net.RunUntil([&] { return restarted; }, 12000));
    net.RunFor(net.wire.delay + 1);
    EXPECT_EQ(c->hs.state, HS_INIT_SENT);
    EXPECT_EQ(c->connini.received, 0u);
    EXPECT_EQ(c->connini.faults, 0u);
    if (protect) {
      EXPECT_EQ(c->drops[ZSK_DROP_INVALID].load(), refused + 2) << "a late one opened";
    }
    net.mid_step = nullptr;
    ASSERT_TRUE(net.RunUntil([&] { return attempts() == 3; }, 12000))
        << "no second restart: " << attempts() << " attempts";
    CarryBothWays(rig, 8000);
    net.wire.script = nullptr;
    rig.Finish();
  }
}

// A child that opens every packet but the init under the key it adopted
// drops the client's repeated cookie echoes, which travel in clear (the
// wire drops them here, as such a child would): once the first cookie ack
// is lost, the child's answer to the probe the client sends beside its
// echoes stands for it, and the connection comes up within a second. The
// child starts probing on that probe, before the client's own probing: a
// round trip it measures counts from it, so that with the child's probes
// and answers held 300 ms on the path (as a client's receive thread that
// falls behind holds them) its conclusion is still taken at once.
TEST(Setup, ALostCookieAckCostsARoundTripWhereTheChildReadsNoClearEcho) {
  for (const uint64_t held : {0, 300}) {
    SCOPED_TRACE(held);
    Rig rig(1'000'000'000, 0, [](zeltsk_socket_t *, zeltsk_socket_t *c) { ProposeAes(c); });
    rig.net.wire.record = true;
    int acks = 0, echoes = 0;
    rig.net.wire.script = [&, held](const WirePacket &p) {
      if (p.kind() == PROTOCOL_COOKIE_ACK && acks++ == 0) return Verdict{0, 0};
      if (p.kind() == PROTOCOL_COOKIE_ECHO && echoes++ > 0) return Verdict{0, 0};
      const bool probing = p.kind() == PROTOCOL_MTU_PROBE || p.kind() == PROTOCOL_MTU_PROBE_ACK;
      if (probing && FromServer(rig, p)) return Verdict{1, held};
      return Verdict{};
    };
    if (held == 0) {
      // The client echoes its cookie for the offer, which never comes from
      // such a child, until its connect's deadline and no longer; the
      // connection stays up meanwhile.
      ASSERT_TRUE(rig.net.RunUntil([&] { return test::Duplex(rig.k.c); }, 1000));
      const uint64_t deadline = rig.k.c->hs.deadline;
      ASSERT_TRUE(rig.net.RunUntil([&] { return rig.net.wire.now > deadline + 1000; }, 31000));
      EXPECT_EQ(rig.k.c->hs.cookie, nullptr);
      EXPECT_GT(echoes, 3);
      for (const WirePacket &p : test::SentBy(rig.net, rig.k.c, PROTOCOL_COOKIE_ECHO))
        EXPECT_LE(p.at - rig.net.wire.delay, deadline);
      EXPECT_FALSE(sock_finished(rig.k.c));
    }
    CarryBothWays(rig, 1000 + held);
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(rig.k.c->opts.offer, nullptr);
    // One stop of each side was enough: none was refused.
    EXPECT_EQ(test::SentBy(rig.net, rig.k.l, PROTOCOL_MTU_STOP).size(), 1u);
    EXPECT_EQ(rig.k.c->connini.faults, 0u);
    ExpectNoNonceTwice(rig.net, rig.k.c);
    rig.Finish();
  }
}

// How the listener's cookie ack reaches the client, or does not: the path
// loses the cookie acks for which lost() holds.
struct OfferRow {
  const char *name;
  bool protect;
  std::function<bool(Rig &, const WirePacket &)> lost;
  // by_probe rows bring the client up on the child's first packet under the
  // key, the cookie ack still to come.
  bool by_probe;
  // request, when not 0, is the target the client asks for each way once it
  // is up, which the negotiation that follows sets at both ends.
  uint64_t request = 0;
};

const OfferRow kOffer[] = {
    {"every cookie ack delivered", false, nullptr, false},
    {"every cookie ack delivered", true, nullptr, false},
    // The client then takes the child's answer to the probe it sends beside
    // its echoes for the cookie ack, and goes on echoing for the offer.
    {"cookie acks lost until a packet under the key brought the client up", true,
     [](Rig &rig, const WirePacket &) { return rig.k.c->hs.state != HS_ESTABLISHED; }, true},
    // The cookie ack comes after the client sealed probes beside its echoes,
    // under the key it proposed: adopted back from the offer, the key goes on
    // counting from there.
    {"cookie acks lost until the client sealed a probe", true,
     [](Rig &rig, const WirePacket &) {
       return test::SentBy(rig.net, rig.k.c, PROTOCOL_MTU_PROBE).empty();
     },
     false},
    // The cookie ack comes after a negotiation set the client's rates: they
    // stay, and the offer's no longer count.
    {"cookie acks lost until a negotiation set the rates", true,
     [](Rig &rig, const WirePacket &) { return rig.k.c->ctrl.neg.notifications == 0; }, true,
     40'000'000},
};

void PrintTo(const OfferRow &r, std::ostream *os) {
  *os << r.name << (r.protect ? ", protected" : "");
}

class Offer : public ::testing::TestWithParam<OfferRow> {};

// The listener offers a target of 100 Mbit/s each way, below the client's
// own (which sets no limit): however its cookie ack came, the client sends
// and receives at the listener's target, or at the one a negotiation set
// before the offer came, the connection carries data both ways, and no key
// and nonce seal two packets.
TEST_P(Offer, TheListenersOfferGovernsTheClientsRates) {
  const OfferRow &r = GetParam();
  constexpr uint64_t kListenerTarget = 100'000'000;
  ztest::LogLines log(4);
  Rig rig(UINT64_MAX, 0, [&r](zeltsk_socket_t *l, zeltsk_socket_t *c) {
    test::Rates(l, kListenerTarget, 0);
    if (r.protect) ProposeAes(c);
  });
  rig.net.wire.record = true;
  rig.net.wire.script = [&rig, &r](const WirePacket &p) {
    const bool lost = r.lost && p.kind() == PROTOCOL_COOKIE_ACK && r.lost(rig, p);
    return Verdict{lost ? 0 : 1, 0};
  };
  if (r.request != 0) {
    ASSERT_TRUE(rig.net.RunUntil([&] { return test::Duplex(rig.k.c); }, 3000));
    zsk_rate_request_t req{};
    req.flags = ZSK_RATE_REQ_TARGET;
    req.target = r.request;
    ASSERT_EQ(zeltsk_setopt(rig.k.c, ZELTSK_LEVEL, ZELTSK_OPT_RATE_REQUEST, &req, sizeof req), 0);
    // The client echoes its cookie for the offer meanwhile.
    ASSERT_TRUE(rig.net.RunUntil([&] { return rig.k.c->opts.offer != nullptr; }, 3000))
        << "no offer after " << rig.net.Now() << " ms";
  }
  CarryBothWays(rig, 3000);
  EXPECT_EQ(log.Count("established by the far side's first packet under the key"),
            r.by_probe ? 1 : 0);
  {
    SockLock lock(rig.k.c);
    const uint64_t target = r.request != 0 ? r.request : kListenerTarget;
    EXPECT_NE(rig.k.c->opts.offer, nullptr);
    EXPECT_EQ(rig.k.c->tx.rate_params.target, target);
    EXPECT_EQ(rig.k.c->tx.rate, target);
    EXPECT_EQ(rig.k.c->rx.rate_params.target, target);
  }
  if (r.protect) ExpectNoNonceTwice(rig.net, rig.k.c);
  rig.net.wire.script = nullptr;
  rig.Finish();
}

INSTANTIATE_TEST_SUITE_P(Setup, Offer, ::testing::ValuesIn(kOffer),
                         [](const ::testing::TestParamInfo<OfferRow> &info) {
                           return test::ProtectedName(info.param.name, info.param.protect);
                         });

// Over a round trip longer than the init's first resend interval both inits
// are answered, and the second init-ack reaches a client that has moved on:
// it is counted and told at debug, never as a warning, protected or not.
TEST(Setup, TheAnswerToAnInitSentAgainIsNoWarning) {
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protected" : "unprotected");
    ztest::LogLines log(4);
    Rig rig(1'000'000'000, 0, ProposeAesIf(protect));
    rig.net.wire.delay = 75;
    rig.Establish();
    EXPECT_EQ(rig.k.c->hs.late, 1u);
    EXPECT_EQ(log.Count("handshake init-ack no longer awaited, dropped (1 so far)", 4), 1);
    for (const ztest::LogLine &l : log.Take()) EXPECT_GT(l.level, 2) << l.text;
    rig.Finish();
  }
}

// A protected transfer both ways: every packet either end sealed has a
// nonce of its own under the connection's one key.
TEST(Setup, NoKeyAndNonceSealTwoPacketsOfATransfer) {
  Rig rig(1'000'000'000, 0, [](zeltsk_socket_t *, zeltsk_socket_t *c) { ProposeAes(c); });
  rig.net.wire.record = true;
  CarryBothWays(rig, 3000);
  ExpectNoNonceTwice(rig.net, rig.k.c);
  rig.Finish();
}

}  // namespace
}  // namespace zsk
