// Datagrams from a blind sender over the scripted wire: one who knows both
// ends' addresses and UDP ports but sees nothing that crosses between them.
// Under packet protection none is taken. Without it (a peer that proposes no
// cipher) none may hang a connection: it comes up with the path's sizes and
// carries its bytes whole, or both ends see a reset within the silence limit.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "close_body.h"
#include "inactivity.h"
#include "pkt.h"
#include "seq_key.h"
#include "sock.h"
#include "test_flow.h"
#include "test_forge.h"
#include "test_net.h"
#include "test_rig.h"
#include "wire_be.h"
#include "zelt_testing/log_lines.h"
#include "zeltsk/zelt_tlv.h"

namespace zsk {
namespace {

using test::Flow;
using test::Net;
using test::ProposeAes;
using test::ProposeAesIf;
using test::Rig;
using zelt_testing::Verdict;
using zelt_testing::Wire;
using zelt_testing::WirePacket;
using Bytes = std::vector<uint8_t>;

// Asks a client to propose AES-128-GCM, as the gateway's connect does.

sockaddr_storage BoundName(zeltsk_socket_t *s) {
  sockaddr_storage a{};
  EXPECT_EQ(zeltsk_getname_sas(s, &a), 0);
  return a;
}

WirePacket ForgedDatagram(const sockaddr_storage &from, const sockaddr_storage &to, Bytes bytes) {
  WirePacket p;
  p.from = from;
  p.to = to;
  p.bytes = std::move(bytes);
  return p;
}

// A packet of kind with header length hdr, session-id byte sid and the
// big-endian 32-bit fields at the given offsets.
Bytes Pkt(uint8_t kind, size_t hdr, uint8_t sid,
          const std::vector<std::pair<size_t, uint32_t>> &at) {
  Bytes b(hdr, 0);
  b[0] = kind;
  b[1] = sid;
  for (const auto &[off, v] : at) be_put(b.data() + off, v, 4);
  return b;
}

// A cookie ack whose offer names a session of its own.
Bytes ForeignCookieAck(uint8_t sid) {
  zelt_tlv_t *set = nullptr;
  EXPECT_EQ(zelt_tlv_create(&set, nullptr, nullptr, 0), 0);
  zelt_tlv_write_str_(set, 2, "0badcafe-0000-4000-8000-000000000000");
  Bytes b(8 + 512, 0);
  size_t len = b.size() - 8;
  EXPECT_EQ(zelt_tlv_encode(set, ZELT_TLV_ENC_RAW, b.data() + 8, &len), 0);
  zelt_tlv_dispose(&set);
  b.resize(8 + len);
  b[0] = PROTOCOL_COOKIE_ACK;
  b[1] = sid;
  return b;
}

// What a blind forger sends toward each end during set-up, with session-id
// byte sid (every value is tried).
struct SetUpRow {
  const char *name;
  std::function<Bytes(uint8_t sid, std::mt19937 &rng)> packet;
  // once: only as the first packet of kind `after` leaves (an answer as soon
  // as the forger can know one is awaited); else every 5 ms for the first 2 s
  // from the first init on.
  bool once;
  uint8_t after = PROTOCOL_INIT;
};

const SetUpRow kSetUp[] = {
    // Taken, the first would size the receiving blocks at 256 bytes, and the
    // second give the receiver's rate control a base round trip of -16 ms.
    {"mtu-stops of 296 bytes and no round trip",
     [](uint8_t sid, std::mt19937 &rng) {
       return Pkt(PROTOCOL_MTU_STOP, 14, sid, {{2, rng()}, {6, 296}, {10, 0}});
     },
     false},
    {"mtu-stops of 1,492 bytes and a round trip of 0xFFFFFFF0",
     [](uint8_t sid, std::mt19937 &rng) {
       return Pkt(PROTOCOL_MTU_STOP, 14, sid, {{2, rng()}, {6, 1492}, {10, 0xFFFFFFF0}});
     },
     false},
    // Taken, one would stop this end's stops before the peer had one.
    {"mtu-stop-acks",
     [](uint8_t sid, std::mt19937 &) {
       return Pkt(PROTOCOL_MTU_STOP_ACK, 14, sid, {{6, 1492}, {10, 1}});
     },
     false},
    // An end that has not concluded holds a conclusion of 0 bytes and 0 ms,
    // which such an ack repeats; it acknowledges no stop all the same.
    {"mtu-stop-acks of no conclusion",
     [](uint8_t sid, std::mt19937 &) { return Pkt(PROTOCOL_MTU_STOP_ACK, 14, sid, {}); }, false},
    {"closes with random close sequences",
     [](uint8_t sid, std::mt19937 &rng) {
       Bytes b(CLOSE_BODY_LEN, 0);
       const zsk_close_stats_t st{};
       close_body_encode(rng() % 2 ? PROTOCOL_CLOSE : PROTOCOL_CLOSE_ACK, sid,
                         static_cast<uint32_t>(rng()), &st, b.data(), b.size());
       return b;
     },
     false},
    // Handshake answers: taken, an init-ack would have the client echo a
    // cookie no listener accepts, a cookie ack bring it up with a stranger's
    // session.
    {"an init-ack with a cookie of its own",
     [](uint8_t sid, std::mt19937 &rng) {
       Bytes b(40, 0);
       b[0] = PROTOCOL_INIT_ACK;
       b[1] = sid;
       b[2] = 32;
       for (size_t i = 8; i < b.size(); ++i) b[i] = static_cast<uint8_t>(rng());
       return b;
     },
     true},
    {"a cookie ack whose offer names another session",
     [](uint8_t sid, std::mt19937 &) { return ForeignCookieAck(sid); }, true, PROTOCOL_COOKIE_ECHO},
};

void PrintTo(const SetUpRow &r, std::ostream *os) {
  *os << r.name;
}

class BlindSetUp : public ::testing::TestWithParam<std::tuple<SetUpRow, bool>> {};

// From the connection's first datagram on, the forger sends toward both ends
// from the other's address. The connection comes up within what a set-up
// that lost one round of its handshake takes, with the block sizes of the
// path both ways and a base round trip the probes measured, and carries 2 MiB
// each way whole.
TEST_P(BlindSetUp, ForgedPacketsLeaveTheSetUpToThePeers) {
  // Lambdas below capture these, and clang cannot capture structured bindings.
  const SetUpRow &r = std::get<0>(GetParam());
  const bool protect = std::get<1>(GetParam());
  Rig rig(1'000'000'000, 0, ProposeAesIf(protect));
  const sockaddr_storage client = BoundName(rig.k.c), server = BoundName(rig.k.l);
  auto started = std::make_shared<uint64_t>(0);
  Net &net = rig.net;
  net.wire.script = [started, &net, after = r.after](const WirePacket &p) {
    if (*started == 0 && p.kind() == after) *started = net.Now() + 1;
    return Verdict{};
  };
  std::mt19937 rng(5);
  auto forge = [&] {
    for (int sid = 0; sid < 256; ++sid) {
      net.wire.Inject(ForgedDatagram(server, client, r.packet(static_cast<uint8_t>(sid), rng)));
      net.wire.Inject(ForgedDatagram(client, server, r.packet(static_cast<uint8_t>(sid), rng)));
    }
  };
  bool sent_once = false;
  const bool up = net.RunUntil(
      [&] {
        const uint64_t t = net.Now();
        if (*started != 0 && t >= *started) {
          const uint64_t since = t - *started;
          if (r.once ? !sent_once : since < 2000 && since % 5 == 0) forge();
          sent_once = true;
        }
        return test::Duplex(rig.k.c) && rig.k.l->accept_q.count == 1;
      },
      5000);
  ASSERT_TRUE(up) << "not up after " << net.Now() << " ms";
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const uint32_t block = protect ? 1428 : 1452;
  for (zeltsk_socket_t *s : {rig.k.c, rig.k.child}) {
    SockLock lock(s);
    EXPECT_EQ(sock_flag_test(s, ZSK_SF_PROTECTED), protect);
    EXPECT_EQ(s->in_block_sz, block);
    EXPECT_EQ(s->out_block_sz, block);
    EXPECT_LE(s->connini.peer_brtt, 100u);
    EXPECT_FALSE(sock_finished(s));
  }
  net.wire.script = nullptr;
  Flow upf, downf;
  upf.snd = downf.rcv = rig.k.c;
  upf.rcv = downf.snd = rig.k.child;
  upf.data = test::Pattern(2 << 20, 71);
  downf.data = test::Pattern(2 << 20, 72);
  EXPECT_TRUE(rig.Run({&upf, &downf}, 10000));
  EXPECT_TRUE(upf.got == upf.data && downf.got == downf.data);
  rig.Finish();
}

INSTANTIATE_TEST_SUITE_P(Blind, BlindSetUp,
                         ::testing::Combine(::testing::ValuesIn(kSetUp), ::testing::Bool()),
                         test::ProtectedRowName<SetUpRow>);

// What a forger on the path once saw: the newest data packet, control
// message and retransmission request of each end (true: the client).
struct Copied {
  std::map<std::pair<bool, uint8_t>, WirePacket> last;
  bool Has(bool client, uint8_t kind) const { return last.count({client, kind}) != 0; }
  const WirePacket &Last(bool client, uint8_t kind) const { return last.at({client, kind}); }
};

// Under protection, every datagram of a live transfer's kinds that a
// forger builds is dropped and counted, even with every number it carries
// right (the test hands the forger the close keys and the control keys a
// blind sender never learns): data blocks where the receiver is about to
// need them and final ones far ahead, progress acknowledgements, closes and
// close-acks, retransmission requests and path stops, with every session-id byte, toward
// both ends. The transfer arrives whole both ways, and each end counts as
// failing its protection exactly the forged datagrams that carried its
// session-id byte.
TEST(Blind, UnderProtectionEveryForgedDatagramIsDroppedAndCounted) {
  Rig rig(1'000'000'000, 0, [](zeltsk_socket_t *, zeltsk_socket_t *c) { ProposeAes(c); });
  rig.net.wire.delay = 10;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const sockaddr_storage client = BoundName(rig.k.c);
  std::map<bool, seq_keys_t> keys;
  for (zeltsk_socket_t *s : {rig.k.c, rig.k.child}) {
    SockLock lock(s);
    ASSERT_TRUE(sock_flag_test(s, ZSK_SF_PROTECTED));
    keys[s == rig.k.c] = seq_keys_of(s);
  }
  auto copied = std::make_shared<Copied>();
  auto rng = std::make_shared<std::mt19937>(3);
  rig.net.wire.script = [copied, rng, client](const WirePacket &p) {
    const uint8_t kind = pkt_is_data(p.kind()) ? uint8_t{PROTOCOL_DATA} : p.kind();
    copied->last[{Wire::SameAddr(p.from, client), kind}] = p;
    std::uniform_real_distribution<double> u(0, 1);
    return Verdict{test::DataPath(p) && u(*rng) < 0.005 ? 0 : 1, 0};
  };
  Flow up, down;
  up.snd = down.rcv = rig.k.c;
  up.rcv = down.snd = rig.k.child;
  up.data = test::Pattern(32 << 20, 81);
  down.data = test::Pattern(32 << 20, 82);
  // aimed counts the forged datagrams toward each end that pass its
  // session-id check (all of them where the UUID gives no session-id byte, 0,
  // and nothing is checked), other those that do not.
  std::map<bool, uint64_t> aimed, other;
  bool forged = false;
  const uint64_t start = rig.net.Now();
  const bool whole = rig.net.RunUntil(
      [&] {
        if (!forged && rig.net.Now() - start >= 100) {
          forged = true;
          for (const bool from : {true, false}) {
            for (const uint8_t kind : {PROTOCOL_DATA, PROTOCOL_CONTROL, PROTOCOL_REX_REQ})
              if (!copied->Has(from, kind)) ADD_FAILURE() << "nothing to copy of kind " << +kind;
            if (::testing::Test::HasFailure()) return true;
            const WirePacket &data = copied->Last(from, PROTOCOL_DATA);
            const WirePacket &ctrl = copied->Last(from, PROTOCOL_CONTROL);
            const WirePacket &rex = copied->Last(from, PROTOCOL_REX_REQ);
            const uint8_t own_sid = data.bytes[1];
            const uint32_t block = static_cast<uint32_t>(test::BlockOf(data));
            for (int sid = 0; sid < 256; ++sid) {
              std::vector<WirePacket> out;
              WirePacket next = data;
              next.bytes.resize(PKT_DATA_HDR_LEN + 1024);
              std::fill(next.bytes.begin() + PKT_DATA_HDR_LEN, next.bytes.end(), 0xEE);
              be_put(next.bytes.data() + 4, block + 64, 4);
              out.push_back(next);
              out.push_back(test::ForgedFinal(data, block + 40000, 0));
              out.push_back(test::ForgedCtrl(
                  ctrl, be_get32(ctrl.bytes.data() + 12) + 1,
                  [](ctrl_msg_t *m) {
                    m->flags = CTRL_PROG_ACK;
                    m->prog.end = UINT64_MAX;
                    m->prog.next_scan = m->prog.delivered_head = uint64_t{1} << 20;
                  },
                  keys[from].own.ctrl));
              for (const uint8_t close : {PROTOCOL_CLOSE, PROTOCOL_CLOSE_ACK})
                out.push_back(test::ForgedClose(ctrl, close, keys[from].own.close));
              out.push_back(test::ForgedRex(rex, be_get32(rex.bytes.data() + 6) + 1));
              WirePacket stop = ctrl;
              stop.bytes = Pkt(PROTOCOL_MTU_STOP, 14, 0, {{6, 296}, {10, 5}});
              out.push_back(stop);
              for (WirePacket &f : out) {
                f.bytes[1] = static_cast<uint8_t>(sid);
                rig.net.wire.Inject(f);
              }
              (sid == own_sid || own_sid == 0 ? aimed : other)[!from] += out.size();
            }
          }
        }
        up.Pump(rig.net.wire.now);
        down.Pump(rig.net.wire.now);
        return up.eof && down.eof;
      },
      20000);
  EXPECT_TRUE(forged);
  EXPECT_TRUE(whole && up.got == up.data && down.got == down.data)
      << "up " << up.got.size() << " down " << down.got.size() << " errors " << up.err << " "
      << down.err;
  for (zeltsk_socket_t *s : {rig.k.c, rig.k.child}) {
    SCOPED_TRACE(s == rig.k.c ? "client" : "server");
    EXPECT_EQ(s->drops[ZSK_DROP_INVALID].load(), aimed[s == rig.k.c]);
    EXPECT_EQ(s->drops[ZSK_DROP_SESSID].load(), other[s == rig.k.c]);
  }
  rig.net.wire.script = nullptr;
  rig.Finish();
}

// Without protection a final block forged within the window, beyond what
// the peer sent, can be stored: taken as the end of the stream, it makes
// every acknowledgement carry an end the sender never sent, and the sender
// refuses them all. That end cannot go on: once it has refused every one of
// its peer's acknowledgements for the silence limit while they kept coming,
// both ends see a reset, rather than wait for good: whether every message of
// the peer carries an acknowledgement, or messages without one (a sender's
// answers to tick requests, keepalives) go between and are taken.
TEST(Blind, AnEndWhoseAcknowledgementsThePeerRefusesEndsBothWays) {
  const struct {
    const char *name;
    bool between;
    const char *line;
  } rows[] = {
      {"acknowledgements alone", false, "Control messages from the peer refused for 60 seconds"},
      {"other messages between", true,
       "Progress acknowledgements from the peer refused for 60 seconds"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(100'000'000);
    rig.Establish();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Flow up;
    up.snd = rig.k.c;
    up.rcv = rig.k.child;
    up.data = test::Pattern(64 << 20, 83);
    rig.net.RunUntil(
        [&] {
          up.Pump(rig.net.wire.now);
          return up.got.size() >= (1u << 20);
        },
        5000);
    {
      SockLock lock(rig.k.child);
      rig.k.child->rx.end = rig.k.child->rx.delivered_head + 100000;
    }
    ztest::LogLines log(1);
    const uint64_t from = rig.net.Now();
    const bool ended = rig.net.RunUntil(
        [&] {
          up.Pump(rig.net.wire.now);
          if (row.between && (rig.net.Now() - from) % 200 == 100 && !sock_finished(rig.k.child)) {
            SockLock lock(rig.k.child);
            ctrl_keepalive_sched_immed(&rig.k.child->ctrl, 1);
          }
          return sock_finished(rig.k.c) && sock_finished(rig.k.child);
        },
        zsk_inactivity_limit_ms() + 10000);
    EXPECT_TRUE(ended) << "still going after " << rig.net.Now() - from << " ms";
    EXPECT_EQ(up.err, ECONNRESET);
    EXPECT_FALSE(up.eof);
    EXPECT_EQ(log.Count(row.line), 1);
    rig.Finish();
  }
}

// A forger's acknowledgement that the sender refuses (an end beyond what it
// sent) starts the count of refused acknowledgements, and the peer's next
// one, taken, ends it: a connection that goes on talking is not reset a
// minute later, though it carries nothing more.
TEST(Blind, OneRefusedAcknowledgementEndsNothing) {
  Rig rig(100'000'000);
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const sockaddr_storage server = BoundName(rig.k.child);
  auto last = std::make_shared<WirePacket>();
  rig.net.wire.script = [last, server](const WirePacket &p) {
    if (p.kind() == PROTOCOL_CONTROL && Wire::SameAddr(p.from, server)) *last = p;
    return Verdict{};
  };
  Flow up;
  up.snd = rig.k.c;
  up.rcv = rig.k.child;
  up.data = test::Pattern(1 << 20, 86);
  ASSERT_TRUE(rig.Run({&up}, 5000));
  ASSERT_FALSE(last->bytes.empty());
  rig.net.wire.Inject(test::ForgedCtrl(*last, 12345, [](ctrl_msg_t *m) {
    m->flags = CTRL_PROG_ACK;
    m->prog.end = m->prog.next_scan = m->prog.delivered_head = uint64_t{1} << 30;
  }));
  rig.net.RunUntil([&] { return sock_finished(rig.k.c); }, zsk_inactivity_limit_ms() + 10000);
  EXPECT_EQ(rig.k.c->ctrl.implausible, 1u);
  EXPECT_FALSE(sock_finished(rig.k.c)) << "error " << rig.k.c->err.code;
  EXPECT_FALSE(sock_finished(rig.k.child));
  rig.net.wire.script = nullptr;
  rig.Finish();
}

// Keeps a copy of the newest data block other than a final one that goes
// over the wire, as a forger on the path copies it.
std::shared_ptr<WirePacket> CopyNewestData(Wire *wire) {
  auto last = std::make_shared<WirePacket>();
  wire->script = [last](const WirePacket &p) {
    if (pkt_is_data(p.kind()) && !data_is_final(p.kind())) *last = p;
    return Verdict{};
  };
  return last;
}

// The peer sends its blocks in order: a final block further beyond the
// newest block it sent than the granted rate can carry since that block came
// is no peer's. At a target of 1 Gbit/s over 60 ms each way, a round trip of
// grant reaches 20,000 blocks; while blocks keep arriving (written at some
// 330 Mbit/s, so the window reaches beyond what was sent), one 15,000
// beyond, within the stream, its session-id byte right, is dropped, and so
// is the same block sent again each millisecond after. It leaves no gap
// either: a scan position moved past what the sender sent would make it
// refuse the acknowledgements that report it. The transfer arrives whole.
TEST(Blind, AFinalBlockBeyondWhatTheGrantCarriedSinceTheNewestIsDropped) {
  Rig rig(1'000'000'000);
  rig.net.wire.delay = 60;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::shared_ptr<WirePacket> last = CopyNewestData(&rig.net.wire);
  const Bytes all = test::Pattern(48 << 20, 85);
  Flow up;
  up.snd = rig.k.c;
  up.rcv = rig.k.child;
  up.data.assign(all.begin(), all.begin() + (4 << 20));
  up.shut = true;  // held until every byte was written
  int forged = 0;
  std::optional<WirePacket> final;
  const bool whole = rig.net.RunUntil(
      [&] {
        if (up.data.size() < all.size()) {
          const size_t n = std::min<size_t>(all.size() - up.data.size(), 40 << 10);
          up.data.insert(up.data.end(), all.begin() + static_cast<std::ptrdiff_t>(up.data.size()),
                         all.begin() + static_cast<std::ptrdiff_t>(up.data.size() + n));
          up.shut = up.data.size() < all.size();
        }
        if (!final && up.got.size() >= (4u << 20))
          final = test::ForgedFinal(*last, static_cast<uint32_t>(test::BlockOf(*last)) + 15000,
                                    last->bytes[1]);
        if (final && forged < 50) {
          rig.net.wire.Inject(*final);
          ++forged;
        }
        up.Pump(rig.net.wire.now);
        return up.eof;
      },
      20000);
  EXPECT_EQ(forged, 50);
  EXPECT_TRUE(whole && up.got == all) << "got " << up.got.size() << " error " << up.err;
  EXPECT_EQ(rig.k.child->rx_stats.blk_final_far, 50u);
  EXPECT_EQ(rig.k.c->ctrl.implausible, 0u) << "acknowledgements the sender refused";
  rig.net.wire.script = nullptr;
  rig.Finish();
}

// The rule above tried against the true peer it could be mistaken for: a
// reader that reads nothing for a second while its sender, held to a fixed
// 1 Gbit/s, runs on past the receive window, so that the window refuses
// every block beyond it and the final block comes far beyond the newest
// block stored. A block refused came from the peer all the same: the final
// block is taken at once, with no warning and no wait for the sender to
// send it again, whether the connection is protected or not, and once the
// reader reads, the stream arrives whole. Without protection a forger on
// the path may send a final block of its own while the window refuses. Just
// beyond the newest block the peer sent, within reach, the window refuses
// it as it refuses the peer's blocks there, and it ends nothing (the true
// blocks beyond it would read as a cut stream). 3,000 beyond, it is dropped:
// the reach counts from when the newest block the peer sent came, not from
// the last block stored, tens of milliseconds before.
struct RefusingRow {
  const char *name;
  bool protect;
  // forge_beyond: once the window has refused 8,000 blocks, a final block
  // this many blocks beyond the newest the peer sent is forged (0: none).
  uint32_t forge_beyond;
};

const RefusingRow kRefusing[] = {
    {"protected", true, 0},
    {"unprotected", false, 0},
    {"unprotected, a final block forged 100 beyond the newest", false, 100},
    {"unprotected, a final block forged 3,000 beyond the newest", false, 3000},
};

void PrintTo(const RefusingRow &r, std::ostream *os) {
  *os << r.name;
}

class RefusingReader : public ::testing::TestWithParam<RefusingRow> {};

TEST_P(RefusingReader, TakesTheFinalBlockFarBeyondTheNewestStored) {
  const RefusingRow &r = GetParam();
  Rig rig(1'000'000'000, 0, ProposeAesIf(r.protect));
  rig.net.wire.delay = 10;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(sock_flag_test(rig.k.child, ZSK_SF_PROTECTED), r.protect);
  const std::shared_ptr<WirePacket> last = CopyNewestData(&rig.net.wire);
  ztest::LogLines log(2);
  Flow up;
  up.snd = rig.k.c;
  up.rcv = rig.k.child;
  up.data = test::Pattern(32 << 20, 91);
  up.read_every = UINT64_MAX;  // reads nothing
  const uint64_t start = rig.net.Now();
  uint64_t ahead = 0;
  bool forged = false;
  const bool whole = rig.net.RunUntil(
      [&] {
        if (rig.net.Now() - start >= 1000) up.read_every = 1;
        if (ahead == 0) {
          uint64_t final = UINT64_MAX;
          {
            SockLock lock(rig.k.c);
            if (rig.k.c->tx.next_new > rig.k.c->tx.final_block) final = rig.k.c->tx.final_block;
          }
          SockLock lock(rig.k.child);
          const rx_t &rx = rig.k.child->rx;
          if (final != UINT64_MAX) ahead = final - rx.claimed_end;
          if (r.forge_beyond != 0 && !forged && rx.stats->blk_drp > rx.stats->blk_dup + 8000) {
            forged = true;
            rig.net.wire.Inject(test::ForgedFinal(
                *last, static_cast<uint32_t>(test::BlockOf(*last)) + r.forge_beyond,
                last->bytes[1]));
          }
        }
        up.Pump(rig.net.wire.now);
        return up.Done();
      },
      10000);
  EXPECT_GT(ahead, RX_FINAL_REACH_MIN) << "the final block came as far beyond the newest stored";
  EXPECT_EQ(forged, r.forge_beyond != 0);
  EXPECT_TRUE(whole && up.got == up.data) << "got " << up.got.size() << " error " << up.err;
  const zsk_rx_stats_t &st = rig.k.child->rx_stats;
  const uint32_t far = r.forge_beyond >= RX_FINAL_REACH_MIN ? 1 : 0;
  EXPECT_EQ(st.blk_final_far, far);
  EXPECT_EQ(log.Count("further beyond"), static_cast<int>(far));
  EXPECT_EQ(st.blk_beyond_final, 0u);
  rig.net.wire.script = nullptr;
  rig.Finish();
}

INSTANTIATE_TEST_SUITE_P(Blind, RefusingReader, ::testing::ValuesIn(kRefusing));

// Sends bytes of pattern seed from the client to the accepted end and
// requires them whole within 5 s.
void SendWhole(Rig *rig, size_t bytes, uint32_t seed) {
  Flow up;
  up.snd = rig->k.c;
  up.rcv = rig->k.child;
  up.data = test::Pattern(bytes, seed);
  EXPECT_TRUE(rig->Run({&up}, 5000));
  EXPECT_TRUE(up.got == up.data) << "got " << up.got.size() << " error " << up.err;
}

// A path that reorders: the final block overtakes the blocks sent in the
// 50 ms before it, some 4,000 of them at 1 Gbit/s, and comes that far beyond
// the newest block the peer sent while blocks keep coming. Under protection
// it passed the peer's tag, and it is taken as it comes. Without protection
// it lies beyond the reach: it is dropped once, and taken when the sender
// sends it again after the blocks before it came.
class OvertakingFinal : public ::testing::TestWithParam<bool> {};

TEST_P(OvertakingFinal, IsTakenUnderProtection) {
  const bool protect = GetParam();
  Rig rig(1'000'000'000, 0, ProposeAesIf(protect));
  rig.net.wire.delay = 10;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(sock_flag_test(rig.k.child, ZSK_SF_PROTECTED), protect);
  rig.net.wire.script = [](const WirePacket &p) {
    return Verdict{1, pkt_is_data(p.kind()) && !data_is_final(p.kind()) ? 50u : 0u};
  };
  SendWhole(&rig, 8 << 20, 95);
  EXPECT_EQ(rig.k.child->rx_stats.blk_final_far, protect ? 0u : 1u);
  rig.net.wire.script = nullptr;
  rig.Finish();
}

INSTANTIATE_TEST_SUITE_P(Blind, OvertakingFinal, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Protected" : "Unprotected");
                         });

// A receiver that reads nothing for a while (its process was held off its
// processors) finds what came meanwhile waiting in its buffer and reads it
// all at once, with one stamp. When the path lost the blocks between the
// newest one and the final one, the final block comes in the same read as
// the newest, some 1,900 blocks beyond it, which the sender took more than
// 20 ms to send: the stamps hide that, but the read knows how long the
// buffer went unread, and the final block is taken. (Under protection the
// tag vouches for any final block; this is the unprotected rule's case.)
TEST(Blind, DeafReceiverTakesTheFinalBlockThatCameWithTheNewest) {
  Rig rig(1'000'000'000, 0);
  rig.net.wire.delay = 10;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // From the 1,000th block on, the first sending of every block but the
  // final one is lost, and the receiver goes deaf for 100 ms.
  std::optional<uint64_t> first;
  uint64_t deaf_until = 0;
  rig.net.wire.script = [&](const WirePacket &p) {
    if (!test::FirstTransmission(p)) return Verdict{};
    if (!first) first = test::BlockOf(p);
    if (test::BlockOf(p) - *first < 1000) return Verdict{};
    if (deaf_until == 0) deaf_until = rig.net.wire.now + 100;
    return Verdict{data_is_final(p.kind()) ? 1 : 0, 0};
  };
  rig.net.srv_deaf = [&] { return rig.net.wire.now < deaf_until; };
  SendWhole(&rig, 4 << 20, 97);
  EXPECT_NE(deaf_until, 0u);
  EXPECT_EQ(rig.k.child->rx_stats.blk_final_far, 0u) << "the true final block was dropped";
  rig.net.wire.script = nullptr;
  rig.net.srv_deaf = nullptr;
  rig.Finish();
}

// How far beyond the newest block the peer sent a final block may lie
// without protection: as far as twice the path's rate carries over the time
// since that block came, whatever the grant (here a reader that stopped with
// 3 MB unread has its grant cut far below the path's rate, but blocks the
// sender sent at the old grant may still be on the way), and never less than
// RX_FINAL_REACH_MIN. Each row sends one final block, as a forger on the
// path would, once the sender has sent everything it had, and sees whether
// it was dropped.
struct ReachRow {
  const char *name;
  // pause_ms is how long after the newest block the final block comes.
  uint64_t pause_ms;
  // share is how far beyond the newest block the final block lies, as a
  // share of what twice the path's rate carries in the pause; when 0, it
  // lies blocks beyond.
  double share;
  uint64_t blocks;
  bool dropped;
};

const ReachRow kReach[] = {
    {"500 blocks beyond, with the newest", 0, 0, 500, false},
    {"half the path's reach 300 ms after the newest", 300, 0.5, 0, false},
    {"four times the path's reach 300 ms after the newest", 300, 4, 0, true},
};

void PrintTo(const ReachRow &r, std::ostream *os) {
  *os << r.name;
}

class FinalBlockReach : public ::testing::TestWithParam<ReachRow> {};

TEST_P(FinalBlockReach, IsTwiceWhatThePathCarriesSinceTheNewestBlock) {
  const ReachRow &r = GetParam();
  constexpr int32_t kPolicyFair = 4;
  Rig rig(1'000'000'000, kPolicyFair);
  rig.net.wire.delay = 10;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::shared_ptr<WirePacket> last = CopyNewestData(&rig.net.wire);
  Flow up;
  up.snd = rig.k.c;
  up.rcv = rig.k.child;
  up.data = test::Pattern(3 << 20, 93);
  up.shut = true;              // the stream goes on
  up.read_every = UINT64_MAX;  // reads nothing
  // The newest block went out in the step before the one where the sender
  // is found with nothing left; a block injected then arrives with it.
  uint64_t sent_all = 0;
  uint64_t beyond = 0;
  const bool sent = rig.net.RunUntil(
      [&] {
        up.Pump(rig.net.wire.now);
        if (sent_all == 0 && up.off == up.data.size()) {
          SockLock lock(rig.k.c);
          if (rig.k.c->tx.next_new == rig.k.c->stream.write_next) sent_all = rig.net.wire.now;
        }
        if (sent_all == 0 || rig.net.wire.now < sent_all + r.pause_ms) return false;
        SockLock lock(rig.k.child);
        const zeltsk_socket_t *s = rig.k.child;
        const uint64_t bits = 8 * uint64_t{s->in_block_sz + s->overhead};
        const auto reach = [&](uint64_t rate) { return 2 * (rate / 1000) * r.pause_ms / bits; };
        beyond = r.share != 0
                     ? static_cast<uint64_t>(r.share * static_cast<double>(reach(s->rx.path_rate)))
                     : r.blocks;
        if (r.share != 0 && !r.dropped) {
          EXPECT_GT(beyond, std::max(reach(s->rx.current_rate), RX_FINAL_REACH_MIN))
              << "the grant alone reaches as far";
        }
        rig.net.wire.Inject(test::ForgedFinal(
            *last, static_cast<uint32_t>(test::BlockOf(*last) + beyond), last->bytes[1]));
        return true;
      },
      5000);
  ASSERT_TRUE(sent) << "the sender still had data";
  rig.net.RunFor(50);
  EXPECT_EQ(rig.k.child->rx_stats.blk_final_far, r.dropped ? 1u : 0u) << beyond << " blocks beyond";
  rig.net.wire.script = nullptr;
  rig.Finish();
}

INSTANTIATE_TEST_SUITE_P(Blind, FinalBlockReach, ::testing::ValuesIn(kReach));

// What an end knows of its connection that a forger may know too: the
// session-id byte, the uuid (which crossed the wire in clear during set-up),
// the conclusion of the peer's probing, which its stops carried, and the
// end's own, which the peer's stop-acks carried back.
struct Known {
  uint8_t sid;
  std::string uuid;
  uint32_t pmtu, brtt;
  uint32_t own_pmtu, own_brtt;
  // rex_last is the last retransmission request number the end took.
  uint32_t rex_last;
};

// A probe of size bytes of the path carrying uuid.
Bytes Probe(uint8_t sid, uint32_t size, const std::string &uuid) {
  Bytes b = Pkt(PROTOCOL_MTU_PROBE, 20, sid, {{8, size}});
  b.insert(b.end(), uuid.begin(), uuid.end());
  b.resize(20 + 40, 0);
  return b;
}

// Without protection, anyone can send an end packets that it takes nothing
// from: refused one by one, requests it lets by that ask for nothing it
// sent, or repeats of the handshake and of connection initialisation that it
// answers at most every 100 ms but that move nothing.
// An end that hears nothing else for the silence limit times out as if it
// heard nothing: its peer is gone. Each row sends its packets every 100 ms
// from the peer's address, with the session-id byte right, toward the client
// or the child.
TEST(Blind, AnEndThatHearsOnlyPacketsItTakesNothingFromTimesOut) {
  struct Row {
    const char *name;
    bool at_child;
    std::function<std::vector<Bytes>(const Known &k, std::mt19937 &rng)> packets;
    // A row of control messages may end at the same minute as the refused
    // control messages they are.
    bool control = false;
  };
  const Row rows[] = {
      {"control messages with guessed numbers", false,
       [](const Known &k, std::mt19937 &rng) {
         const uint32_t n = static_cast<uint32_t>(rng());
         return std::vector<Bytes>{Pkt(PROTOCOL_CONTROL, 16, k.sid, {{4, n}, {12, n}})};
       },
       true},
      {"requests for nothing sent", false,
       [](const Known &k, std::mt19937 &rng) {
         return std::vector<Bytes>{
             Pkt(PROTOCOL_REX_REQ, 12, k.sid, {{6, static_cast<uint32_t>(rng())}})};
       }},
      // Numbered as the peer's last, as one that saw it would: the gate
      // lets them by, and they ask for nothing the end sent.
      {"requests numbered as the peer's last, for nothing sent", false,
       [](const Known &k, std::mt19937 &) {
         return std::vector<Bytes>{
             Pkt(PROTOCOL_REX_REQ, 12, k.sid, {{6, k.rex_last}}),
             Pkt(PROTOCOL_REX_REQ, 18, k.sid, {{4, 1u << 16}, {6, k.rex_last}, {12, 0x7FFFFFFF}})};
       }},
      {"data blocks far outside any window", false,
       [](const Known &k, std::mt19937 &rng) {
         return std::vector<Bytes>{
             Pkt(PROTOCOL_DATA, 12 + 64, k.sid, {{4, static_cast<uint32_t>(rng()) | 0x80000000u}})};
       }},
      {"init-acks and cookie acks", false,
       [](const Known &k, std::mt19937 &) {
         return std::vector<Bytes>{Pkt(PROTOCOL_INIT_ACK, 8, k.sid, {}), ForeignCookieAck(k.sid)};
       }},
      {"cookie echoes", true,
       [](const Known &k, std::mt19937 &) {
         return std::vector<Bytes>{Pkt(PROTOCOL_COOKIE_ECHO, 8, k.sid, {})};
       }},
      {"mtu-stops of no size", false,
       [](const Known &k, std::mt19937 &) {
         return std::vector<Bytes>{Pkt(PROTOCOL_MTU_STOP, 14, k.sid, {{6, 1234}})};
       }},
      {"the peer's own mtu-stop again", false,
       [](const Known &k, std::mt19937 &) {
         return std::vector<Bytes>{Pkt(PROTOCOL_MTU_STOP, 14, k.sid, {{6, k.pmtu}, {10, k.brtt}})};
       }},
      {"mtu-stops of the path's size and another round trip", true,
       [](const Known &k, std::mt19937 &) {
         return std::vector<Bytes>{
             Pkt(PROTOCOL_MTU_STOP, 14, k.sid, {{6, k.pmtu}, {10, k.brtt + 1}})};
       }},
      {"probes of the session and of none", true,
       [](const Known &k, std::mt19937 &) {
         return std::vector<Bytes>{Probe(k.sid, k.pmtu, k.uuid), Probe(k.sid, k.pmtu, "")};
       }},
      {"acknowledgements of probes and of stops", false,
       [](const Known &k, std::mt19937 &) {
         Bytes ack = Probe(k.sid, k.pmtu, k.uuid);
         ack[0] = PROTOCOL_MTU_PROBE_ACK;
         return std::vector<Bytes>{
             ack, Pkt(PROTOCOL_MTU_STOP_ACK, 14, k.sid, {{6, k.own_pmtu}, {10, k.own_brtt}})};
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig(100'000'000);
    rig.Establish();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    zeltsk_socket_t *end = r.at_child ? rig.k.child : rig.k.c;
    zeltsk_socket_t *peer = r.at_child ? rig.k.c : rig.k.child;
    const sockaddr_storage self = BoundName(end), other = BoundName(peer);
    Known k{};
    {
      SockLock lock(end);
      k.uuid = opts_uuid_str(&end->opts);
      k.sid = test::SessionIdOf(k.uuid.c_str());
      k.pmtu = end->connini.peer_pmtu;
      k.brtt = end->connini.peer_brtt;
      k.own_pmtu = end->connini.pmtu;
      k.own_brtt = end->connini.brtt;
      k.rex_last = end->tx.rex_seq.last;
    }
    // The peer goes silent: nothing of it reaches the end from now on.
    rig.net.wire.script = [other](const WirePacket &p) {
      return Verdict{Wire::SameAddr(p.from, other) ? 0 : 1, 0};
    };
    std::mt19937 rng(9);
    const uint64_t from = rig.net.Now();
    const bool ended = rig.net.RunUntil(
        [&] {
          if ((rig.net.Now() - from) % 100 == 0)
            for (Bytes &b : r.packets(k, rng))
              rig.net.wire.Inject(ForgedDatagram(other, self, std::move(b)));
          return sock_finished(end);
        },
        zsk_inactivity_limit_ms() + 5000);
    EXPECT_TRUE(ended) << "still up after " << rig.net.Now() - from << " ms";
    EXPECT_TRUE(end->err.code == ZELT_ERRNO_TIMEOUT ||
                (r.control && end->err.code == ZELT_ERRNO_CONN_LOST))
        << end->err.code;
    // The end that gave up says nothing more: its peer, which heard it until
    // then, ends in its turn within its own silence limit.
    rig.net.wire.script = nullptr;
    EXPECT_TRUE(
        rig.net.RunUntil([&] { return sock_finished(peer); }, zsk_inactivity_limit_ms() + 5000));
    rig.Finish();
  }
}

}  // namespace
}  // namespace zsk
