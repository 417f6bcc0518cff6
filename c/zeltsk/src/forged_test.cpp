// Forged packets at a live connection over the scripted wire: packets that
// anyone who knows the two UDP ports (and, for a few, what crossed the wire)
// can send. None may stall or slow the connection, make it send its peer
// more than a few answers, or write a log line per packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "close_body.h"
#include "ctrl_msg.h"
#include "dpkt.h"
#include "pkt.h"
#include "seq_key.h"
#include "sock.h"
#include "test_flow.h"
#include "test_forge.h"
#include "test_net.h"
#include "test_rig.h"
#include "wire_be.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using test::Flow;
using test::ForgedClose;
using test::ForgedCtrl;
using test::ForgedFinal;
using test::ForgedRex;
using test::Net;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

// A connection at target bit/s (a fixed 1 Gbit/s unless said otherwise),
// both ends duplex-ready.
Net::Conn Establish(Net &net, uint64_t target = 1'000'000'000, int32_t policy = 0) {
  Net::Conn k;
  k.l = net.Listen();
  test::Rates(k.l, target, policy);
  k.c = zeltsk_create(net.cli);
  test::Rates(k.c, target, policy);
  int nb = 1;
  zeltsk_ioctl(k.c, FIONBIO, &nb);
  sockaddr_storage a{};
  EXPECT_EQ(zeltsk_getname_sas(k.l, &a), 0);
  EXPECT_EQ(zeltsk_connect(k.c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)), -1);
  EXPECT_TRUE(net.RunUntil([&] { return test::Duplex(k.c) && k.l->accept_q.count == 1; }, 3000));
  k.child = zeltsk_accept(k.l, nullptr, nullptr);
  if (k.child != nullptr) {
    EXPECT_TRUE(net.RunUntil([&] { return test::Duplex(k.child); }, 3000));
  }
  return k;
}

// One upload of 16 MB with 1 % of the data path lost. With forge set, the
// first retransmission request and the first control message that the
// receiver sends after 20 ms go again, forged: their sequence numbers half
// a million on (a control message's both). Returns the ms the transfer took.
uint64_t Upload(bool forge, Net::Conn *out_k, Net &net) {
  Net::Conn k = Establish(net);
  *out_k = k;
  if (k.child == nullptr) return 0;
  net.wire.record = false;
  auto rng = std::make_shared<std::mt19937>(21);
  auto forged = std::make_shared<std::vector<WirePacket>>();
  const uint64_t start = net.Now();
  auto armed = std::make_shared<bool>(false);
  net.wire.script = [&net, rng, forged, forge, armed, start](const WirePacket &p) {
    const uint8_t kind = p.kind();
    *armed = *armed || net.Now() >= start + 20;
    if (forge && *armed && (kind == PROTOCOL_REX_REQ || kind == PROTOCOL_CONTROL) &&
        std::none_of(forged->begin(), forged->end(),
                     [kind](const WirePacket &f) { return f.kind() == kind; })) {
      WirePacket f = p;
      // A control message's two numbers move together: it keeps the key.
      for (size_t at :
           kind == PROTOCOL_REX_REQ ? std::vector<size_t>{6} : std::vector<size_t>{4, 12})
        be_put(f.bytes.data() + at, be_get32(f.bytes.data() + at) + 500'000, 4);
      forged->push_back(f);
    }
    std::uniform_real_distribution<double> u(0, 1);
    const bool data_path = pkt_is_data(kind) || kind == PROTOCOL_REX_REQ;
    return Verdict{data_path && u(*rng) < 0.01 ? 0 : 1, 0};
  };
  Flow f;
  f.snd = k.c;
  f.rcv = k.child;
  f.data = test::Pattern(16 << 20, 31);
  size_t injected = 0;
  EXPECT_TRUE(net.RunUntil(
      [&] {
        while (injected < forged->size()) net.wire.Inject((*forged)[injected++]);
        f.Pump(net.wire.now);
        return f.Done();
      },
      60000));
  EXPECT_TRUE(f.got == f.data) << f.got.size() << " of " << f.data.size() << " bytes";
  if (forge) {
    EXPECT_EQ(injected, 2u);
  }
  net.wire.script = nullptr;
  return net.Now() - start;
}

// One forged retransmission request and one forged control message far
// ahead of the peer's numbers, in the middle of an upload: both are dropped
// and counted, and the upload completes byte-exact in about the time it
// takes without them. Believed, either would make every true one look old:
// no more retransmissions, no more acknowledgements.
TEST(Forged, RequestAndControlMessageFarAheadAreDropped) {
  Net clean_net;
  Net::Conn clean;
  const uint64_t clean_ms = Upload(false, &clean, clean_net);
  ASSERT_NE(clean.child, nullptr);
  clean_net.CloseAll({clean.c, clean.child, clean.l});

  Net net;
  Net::Conn k;
  ztest::LogLines log(2);
  const uint64_t forged_ms = Upload(true, &k, net);
  ASSERT_NE(k.child, nullptr);
  EXPECT_EQ(k.c->tx.rex_ahead, 1u);
  EXPECT_EQ(k.c->ctrl.ahead, 1u);
  EXPECT_EQ(log.Count("retransmission request seq="), 1);
  EXPECT_EQ(log.Count("ctrl message check="), 1);
  EXPECT_LE(forged_ms, clean_ms + clean_ms / 10 + 20) << "clean: " << clean_ms << " ms";
  net.CloseAll({k.c, k.child, k.l});
}

// Carries size bytes from snd to rcv to the end of the stream; whether they
// arrived whole within max_ms.
bool Carry(Net &net, zeltsk_socket_t *snd, zeltsk_socket_t *rcv, size_t size, uint32_t seed,
           uint64_t max_ms) {
  Flow f;
  f.snd = snd;
  f.rcv = rcv;
  f.data = test::Pattern(size, seed);
  const bool ended = net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        return f.eof;
      },
      max_ms);
  return ended && f.got == f.data;
}

// The packets that client c sent, the last of each kind (every data kind but
// the final one under PROTOCOL_DATA), as forgers would copy them off the
// wire.
std::map<uint8_t, WirePacket> Copies(const Net &net, zeltsk_socket_t *c) {
  sockaddr_storage self{};
  zeltsk_getname_sas(c, &self);
  std::map<uint8_t, WirePacket> m;
  for (const WirePacket &p : net.wire.sent) {
    if (!zelt_testing::Wire::SameAddr(p.from, self)) continue;
    const uint8_t kind = p.kind();
    m[pkt_is_data(kind) && !data_is_final(kind) ? uint8_t{PROTOCOL_DATA} : kind] = p;
  }
  return m;
}

// A flood of forged handshake, probing and malformed packets from the
// client's address at a live connection's server end: a second of them, one
// every millisecond of each kind. The server answers the handshake repeats at
// most every 100 ms, so the client receives only a few extra packets; every
// error or warning they cause is logged at powers of two, never per packet;
// and the connection still carries data afterwards.
TEST(Forged, FloodAtALiveConnectionDrawsFewAnswersAndFewLines) {
  Net net;
  Net::Conn k = Establish(net);
  ASSERT_NE(k.child, nullptr);
  // A little data first, so that the wire holds a data packet to copy.
  ASSERT_TRUE(Carry(net, k.c, k.child, 64 << 10, 32, 3000));
  // And a second, so that the client has sent a periodic control message.
  net.RunFor(1100);
  std::map<uint8_t, WirePacket> copy = Copies(net, k.c);
  for (uint8_t kind : {PROTOCOL_COOKIE_ECHO, PROTOCOL_MTU_PROBE, PROTOCOL_MTU_STOP,
                       PROTOCOL_CONTROL, PROTOCOL_DATA})
    ASSERT_TRUE(copy.count(kind) != 0) << "no packet of kind " << int{kind} << " to copy";
  std::vector<WirePacket> kinds;
  kinds.push_back(copy[PROTOCOL_COOKIE_ECHO]);
  kinds.push_back(copy[PROTOCOL_MTU_PROBE]);
  WirePacket bad_probe = copy[PROTOCOL_MTU_PROBE];
  bad_probe.bytes[20] ^= 0xFF;  // not the session's uuid
  kinds.push_back(bad_probe);
  WirePacket stop = copy[PROTOCOL_MTU_STOP];
  be_put(stop.bytes.data() + 6, 508, 4);  // a conflicting conclusion
  kinds.push_back(stop);
  WirePacket ack = bad_probe;
  ack.bytes[0] = PROTOCOL_MTU_PROBE_ACK;
  kinds.push_back(ack);
  WirePacket ctrl = copy[PROTOCOL_CONTROL];
  ctrl.bytes.resize(16);
  be_put(ctrl.bytes.data() + 8, CTRL_RATEPARAMS_ACK, 4);
  ctrl.bytes.push_back(0x64);  // an entry cut short
  ctrl.bytes.push_back(6);
  kinds.push_back(ctrl);
  WirePacket tick = copy[PROTOCOL_DATA];
  tick.bytes[0] = PROTOCOL_DATA | DATA_TICK_VLINK;  // no virtual link to take it
  kinds.push_back(tick);

  auto answers = [&](size_t from) {
    int n = 0;
    for (size_t i = from; i < net.wire.sent.size(); ++i) {
      const uint8_t kind = net.wire.sent[i].kind();
      n += kind == PROTOCOL_COOKIE_ACK || kind == PROTOCOL_MTU_PROBE_ACK ||
           kind == PROTOCOL_MTU_STOP_ACK;
    }
    return n;
  };
  const size_t mark = net.wire.sent.size();
  ztest::LogLines log(2);
  constexpr int kMs = 1000;
  for (int ms = 0; ms < kMs; ++ms) {
    for (const WirePacket &p : kinds) net.wire.Inject(p);
    net.Step();
  }
  net.RunFor(50);
  const int n = answers(mark);
  EXPECT_GE(n, 1);
  EXPECT_LE(n, kMs / static_cast<int>(HS_REPEAT_ANSWER_MS) + 1);
  // Every kind makes one line per doubling: at most 11 for 1,000, and 12 for
  // the 3,000 repeats of the three kinds answered sparingly, which share one
  // count.
  const std::vector<ztest::LogLine> lines = log.Take();
  // Lines grouped by their text up to the first figure after the prefix.
  std::map<std::string, int> by_text;
  for (const ztest::LogLine &l : lines) {
    const size_t body = l.text.find(':') + 1;
    by_text[l.text.substr(body, l.text.find_first_of("0123456789", body) - body)]++;
  }
  for (const auto &[text, count] : by_text) EXPECT_LE(count, 12) << text;
  EXPECT_LE(lines.size(), kinds.size() * 12) << lines.size() << " lines";

  EXPECT_TRUE(Carry(net, k.child, k.c, 256 << 10, 33, 5000));
  net.CloseAll({k.c, k.child, k.l});
}

// The peer's own stop, arriving many times at once at a connection that is
// up (the child's repeats that waited in a socket read seconds late under
// load): answered sparingly and told at debug; only a number no true peer
// sends makes it a warning.
TEST(Forged, RepeatsAtALiveConnectionWarnOnlyInNumbersNoPeerSends) {
  struct Row {
    int repeats;
    bool warns;
  };
  for (const Row &r : {Row{40, false}, Row{HS_REPEATS_WARN + 10, true}}) {
    SCOPED_TRACE(r.repeats);
    Net net;
    Net::Conn k = Establish(net);
    ASSERT_NE(k.child, nullptr);
    const std::vector<WirePacket> stops = test::SentBy(net, k.child, PROTOCOL_MTU_STOP);
    ASSERT_FALSE(stops.empty());
    ztest::LogLines log(4);
    for (int i = 0; i < r.repeats; ++i) net.wire.Inject(stops.front());
    net.RunFor(50);
    int debug = 0;
    int warned = 0;
    for (const ztest::LogLine &l : log.Take()) {
      if (l.text.find("handshake repeats at a live connection") == std::string::npos) continue;
      (l.level <= 2 ? warned : debug)++;
    }
    EXPECT_GT(debug, 0);
    EXPECT_EQ(warned > 0, r.warns);
    EXPECT_TRUE(Carry(net, k.c, k.child, 64 << 10, 34, 3000));
    net.CloseAll({k.c, k.child, k.l});
  }
}

// What an attacker saw of a live connection's traffic: the newest control
// message, retransmission request and data packet of each side, and the
// first of each; and, for the rows that stand for a forger who hit them, the
// close keys of each side (a blind forger never learns them).
struct Seen {
  std::map<std::pair<bool, uint8_t>, WirePacket> last;
  std::map<std::pair<bool, uint8_t>, WirePacket> first;
  std::map<bool, uint32_t> close_key;
  bool Has(bool from_client, uint8_t kind) const { return last.count({from_client, kind}) != 0; }
  const WirePacket &Last(bool from_client, uint8_t kind) const {
    return last.at({from_client, kind});
  }
  const WirePacket &First(bool from_client, uint8_t kind) const {
    return first.at({from_client, kind});
  }
};

uint32_t CheckOf(const WirePacket &p) {
  return be_get32(p.bytes.data() + 12);
}
// How far a control message's message sequence runs ahead of its check
// sequence.
uint32_t KeyOf(const WirePacket &p) {
  return be_get32(p.bytes.data() + 4) - CheckOf(p);
}
uint32_t RexSeqOf(const WirePacket &p) {
  return be_get32(p.bytes.data() + 6);
}

void Grant1(ctrl_msg_t *m) {
  m->flags = CTRL_RATEADAPT_UPDATE;
  m->rate = 1;
}

// An attack: called every millisecond from a second into the transfer with
// the time since then; appends what it sends to out.
using Attack = std::function<void(const Seen &, uint64_t ms, std::vector<WirePacket> *out)>;

// Attacks built from the wire format on a transfer of 24 MiB both ways over a
// path with 0.5 % loss and 10 ms each way, at a target of 100 Mbit/s that the
// rate control adapts to (the receivers grant the rates), from a second into
// it. Grants, progress and parameters are sent toward the server, whose
// sender carries the download; requests toward it too. "On path" attackers
// see the traffic and number their packets after the newest genuine one;
// "off path" ones guess. Every transfer must arrive whole, or both ends must
// see an error: never a stop; one that blind forgers attack arrives whole.
constexpr bool kClient = true;

// Progress that a sender would believe, toward both ends from the other's
// address: every 100 ms for 3 s, 512 messages with check values from + k
// (600 further on each time), the delivered head and scan position 64 k
// blocks, the end unknown. Each carries a head no further than what was sent
// (the plausibility check lets it by); believed, one frees blocks the
// receiver may never have got. Off the path the forger guesses the check
// values; keyed, it also has the key of the first control message it saw,
// as a forger that was on the path once.
Attack BelievableProgress(uint32_t from, bool keyed) {
  return [from, keyed](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
    if (ms % 100 != 0 || ms >= 3000) return;
    for (bool sender : {kClient, !kClient}) {
      if (!seen.Has(sender, PROTOCOL_CONTROL)) continue;
      const uint32_t key = keyed ? KeyOf(seen.First(sender, PROTOCOL_CONTROL)) : 0;
      for (uint32_t k = 0; k < 512; ++k) {
        const uint32_t check = from + static_cast<uint32_t>(ms / 100) * 600 + k;
        out->push_back(ForgedCtrl(
            seen.Last(sender, PROTOCOL_CONTROL), check,
            [k](ctrl_msg_t *m) {
              m->flags = CTRL_PROG_ACK;
              m->prog.end = UINT64_MAX;
              m->prog.next_scan = m->prog.delivered_head = 64 * uint64_t{k};
            },
            key));
      }
    }
  };
}

struct AttackRow {
  const char *name;
  Attack attack;
  // whole rows leave the transfer whole: off the path, a forger can do no
  // harm, and none that lands its numbers holds the peer's own back.
  bool whole = false;
  // age_ms is how old the connection is when the attack starts (the
  // transfer starts a second before; 0: at once).
  uint64_t age_ms = 0;
};

const AttackRow kAttacks[] = {
    {"no attack", [](const Seen &, uint64_t, std::vector<WirePacket> *) {}},
    {"a grant of 1 bit/s after the newest check value, on path",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms != 0 || !seen.Has(kClient, PROTOCOL_CONTROL)) return;
       const WirePacket &c = seen.Last(kClient, PROTOCOL_CONTROL);
       out->push_back(ForgedCtrl(c, CheckOf(c) + 1, Grant1));
     }},
    {"fifty such grants 100 ms apart",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms % 100 != 0 || ms >= 5000 || !seen.Has(kClient, PROTOCOL_CONTROL)) return;
       const WirePacket &c = seen.Last(kClient, PROTOCOL_CONTROL);
       out->push_back(ForgedCtrl(c, CheckOf(c) + 1, Grant1));
     }},
    {"grants of 1 bit/s off path, 50 guessed check values a second",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms % 1000 != 0 || ms >= 5000 || !seen.Has(kClient, PROTOCOL_CONTROL)) return;
       for (uint32_t k = 0; k < 50; ++k)
         out->push_back(
             ForgedCtrl(seen.Last(kClient, PROTOCOL_CONTROL), 1 + 20 * k + ms / 10, Grant1));
     },
     true},
    {"progress to 2^62 with an unknown end, on path",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms != 0 || !seen.Has(kClient, PROTOCOL_CONTROL)) return;
       const WirePacket &c = seen.Last(kClient, PROTOCOL_CONTROL);
       out->push_back(ForgedCtrl(c, CheckOf(c) + 1, [](ctrl_msg_t *m) {
         m->flags = CTRL_PROG_ACK;
         m->prog.end = UINT64_MAX;
         m->prog.next_scan = m->prog.delivered_head = uint64_t{1} << 62;
       }));
     }},
    {"that progress off path with check value 30,000",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms != 0 || !seen.Has(kClient, PROTOCOL_CONTROL)) return;
       out->push_back(ForgedCtrl(seen.Last(kClient, PROTOCOL_CONTROL), 30000, [](ctrl_msg_t *m) {
         m->flags = CTRL_PROG_ACK;
         m->prog.end = UINT64_MAX;
         m->prog.next_scan = m->prog.delivered_head = uint64_t{1} << 62;
       }));
     },
     true},
    {"believable progress off path, a second into the connection", BelievableProgress(5000, false),
     true, 1000},
    {"believable progress off path, 10 s into it", BelievableProgress(50000, false), true, 10000},
    {"believable progress off path, a minute into it", BelievableProgress(400000, false), true,
     60000},
    {"believable progress with the key seen at the start, a second into the connection",
     BelievableProgress(5000, true), true, 1000},
    {"the same 10 s into it", BelievableProgress(50000, true), true, 10000},
    {"the same a minute into it", BelievableProgress(400000, true), true, 60000},
    {"closes and close-acks off path, close sequences 0 to 1,023",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms != 0 || !seen.Has(kClient, PROTOCOL_CONTROL)) return;
       for (uint32_t k = 0; k < 1024; ++k)
         for (uint8_t kind : {PROTOCOL_CLOSE, PROTOCOL_CLOSE_ACK})
           out->push_back(ForgedClose(seen.Last(kClient, PROTOCOL_CONTROL), kind, k));
     },
     true},
    // Taken as the end of the stream, such a block would make every
    // acknowledgement carry an end the peer never sent, which the peer
    // refuses: the transfer would stop for good.
    {"final blocks 35,000 to 45,000 blocks past the newest, every session-id byte, toward each end",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms != 0) return;
       for (bool from : {kClient, !kClient}) {
         if (!seen.Has(from, PROTOCOL_DATA)) continue;
         const WirePacket &d = seen.Last(from, PROTOCOL_DATA);
         for (uint32_t k = 0; k <= 10; ++k)
           for (int sid = 0; sid < 256; ++sid)
             out->push_back(ForgedFinal(d,
                                        static_cast<uint32_t>(test::BlockOf(d)) + 35000 + 1000 * k,
                                        static_cast<uint8_t>(sid)));
       }
     },
     true},
    // A forger who guessed both ends' close keys to within 65,536, the span
    // a peer's closes were once taken in: a real end's closes stay within a
    // few hundred of its key.
    {"closes and close-acks 256 to 65,535 past each end's close key, toward the other",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms != 0) return;
       for (bool from : {kClient, !kClient}) {
         if (!seen.Has(from, PROTOCOL_CONTROL)) continue;
         for (uint32_t off = 256; off < 65536; off += 255)
           for (uint8_t kind : {PROTOCOL_CLOSE, PROTOCOL_CLOSE_ACK})
             out->push_back(ForgedClose(seen.Last(from, PROTOCOL_CONTROL), kind,
                                        seen.close_key.at(from) + off));
       }
     },
     true},
    // A forger that sees the client's packets alone sends them back to it
    // from the server's address: its newest control message, and a close
    // numbered as its own closes are, every 100 ms for 3 s. Each end keys
    // its numbers by its role, and takes only the other role's: what it
    // sent itself never carries its peer's key.
    {"what the client sends, sent back to it from the server's address",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms % 100 != 0 || ms >= 3000 || !seen.Has(kClient, PROTOCOL_CONTROL)) return;
       WirePacket back = seen.Last(kClient, PROTOCOL_CONTROL);
       std::swap(back.from, back.to);
       out->push_back(back);
       out->push_back(ForgedClose(back, PROTOCOL_CLOSE, seen.close_key.at(kClient)));
     },
     true},
    {"rate parameters of 0 with a fixed policy, both ways, on path",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms != 0) return;
       for (bool from : {kClient, !kClient}) {
         if (!seen.Has(from, PROTOCOL_CONTROL)) continue;
         const WirePacket &c = seen.Last(from, PROTOCOL_CONTROL);
         out->push_back(ForgedCtrl(c, CheckOf(c) + 1, [](ctrl_msg_t *m) {
           m->flags = CTRL_RATEPARAMS_UPDATE;
           m->rp.neg_no = 101;
           m->rp.phaseno = 2;
         }));
       }
     }},
    {"16,384 control messages walking the check values off path in 80 ms",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms >= 80 || !seen.Has(kClient, PROTOCOL_CONTROL)) return;
       for (uint32_t k = 0; k < 16384 / 80; ++k)
         out->push_back(ForgedCtrl(seen.Last(kClient, PROTOCOL_CONTROL),
                                   (static_cast<uint32_t>(ms) * (16384 / 80) + k) * 64, Grant1));
     },
     true},
    {"requests walking the numbers off path, 240 a millisecond for 1.1 s",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms >= 1100 || !seen.Has(kClient, PROTOCOL_REX_REQ)) return;
       for (uint32_t k = 0; k < 240; ++k)
         out->push_back(ForgedRex(seen.Last(kClient, PROTOCOL_REX_REQ),
                                  (static_cast<uint32_t>(ms) * 240 + k) * 16384,
                                  {static_cast<uint32_t>(ms * 240 + k)}));
     },
     true},
    {"1,500 requests walking on from the newest, on path",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms != 0 || !seen.Has(kClient, PROTOCOL_REX_REQ)) return;
       const WirePacket &r = seen.Last(kClient, PROTOCOL_REX_REQ);
       for (uint32_t k = 1; k <= 1500; ++k) out->push_back(ForgedRex(r, RexSeqOf(r) + k));
     }},
    // Inits come in clear, and anyone may send one from the client's
    // address. Only a socket not yet joined to its peer answers them:
    // answered at a child in use, the last would give the child its
    // session-id byte, and the child would refuse its peer's packets.
    {"inits with every session-id byte from the client's address, its own first",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms != 0 || !seen.Has(kClient, PROTOCOL_CONTROL)) return;
       const WirePacket &like = seen.Last(kClient, PROTOCOL_CONTROL);
       for (int k = 0; k < 256; ++k) {
         WirePacket init = like;
         init.bytes.assign(8, 0);
         init.bytes[0] = PROTOCOL_INIT;
         init.bytes[1] = static_cast<uint8_t>(like.bytes[1] + k);
         out->push_back(init);
       }
     },
     true},
    {"old requests and control messages replayed",
     [](const Seen &seen, uint64_t ms, std::vector<WirePacket> *out) {
       if (ms % 50 != 0 || ms >= 3000) return;
       for (uint8_t kind : {PROTOCOL_REX_REQ, PROTOCOL_CONTROL})
         if (seen.Has(kClient, kind)) out->push_back(seen.First(kClient, kind));
     }},
};

void PrintTo(const AttackRow &r, std::ostream *os) {
  *os << r.name;
}

class Attacks : public ::testing::TestWithParam<AttackRow> {};

TEST_P(Attacks, ALiveTransferEndsWholeOrInAReset) {
  constexpr int32_t kPolicyFair = 4;
  const AttackRow &r = GetParam();
  Net net;
  net.wire.delay = 10;
  const Net::Conn k = Establish(net, 100'000'000, kPolicyFair);
  ASSERT_NE(k.child, nullptr);
  sockaddr_storage client{};
  ASSERT_EQ(zeltsk_getname_sas(k.c, &client), 0);
  net.wire.record = false;
  auto seen = std::make_shared<Seen>();
  for (zeltsk_socket_t *s : {k.c, k.child}) {
    SockLock lock(s);
    seen->close_key[s == k.c] = seq_keys_of(s).own.close;
  }
  auto rng = std::make_shared<std::mt19937>(7);
  net.wire.script = [seen, rng, client](const WirePacket &p) {
    const uint8_t kind = pkt_is_data(p.kind()) ? uint8_t{PROTOCOL_DATA} : p.kind();
    if (kind == PROTOCOL_CONTROL || kind == PROTOCOL_REX_REQ || kind == PROTOCOL_DATA) {
      const std::pair<bool, uint8_t> key{zelt_testing::Wire::SameAddr(p.from, client), kind};
      seen->last[key] = p;
      seen->first.emplace(key, p);
    }
    std::uniform_real_distribution<double> u(0, 1);
    const bool data_path = pkt_is_data(kind) || kind == PROTOCOL_REX_REQ;
    return Verdict{data_path && u(*rng) < 0.005 ? 0 : 1, 0};
  };
  // An older connection sits idle until a second before the attack.
  if (r.age_ms > 1000) net.RunFor(r.age_ms - 1000);
  Flow up, down;
  up.snd = down.rcv = k.c;
  up.rcv = down.snd = k.child;
  up.data = test::Pattern(24 << 20, 51);
  down.data = test::Pattern(24 << 20, 52);
  const uint64_t start = net.Now();
  std::vector<WirePacket> forged;
  const bool ended = net.RunUntil(
      [&] {
        const uint64_t t = net.Now() - start;
        if (t >= 1000) {
          forged.clear();
          r.attack(*seen, t - 1000, &forged);
          for (const WirePacket &f : forged) net.wire.Inject(f);
        }
        up.Pump(net.wire.now);
        down.Pump(net.wire.now);
        const bool whole = up.eof && down.eof;
        const bool reset =
            (up.err != 0 || down.err != 0) && sock_finished(k.c) && sock_finished(k.child);
        return whole || reset;
      },
      90000);
  EXPECT_TRUE(ended) << "up " << up.got.size() << " down " << down.got.size() << " of "
                     << up.data.size() << " bytes after " << net.Now() - start << " ms";
  if (up.err == 0 && down.err == 0) {
    EXPECT_TRUE(up.got == up.data);
    EXPECT_TRUE(down.got == down.data);
  }
  if (r.whole) {
    EXPECT_TRUE(up.eof && down.eof)
        << "the forger ended the transfer: up " << up.err << " down " << down.err;
  }
  net.wire.script = nullptr;
  net.CloseAll({k.c, k.child, k.l});
}

// What the gates must let by: a real peer's numbers, under what a path and a
// machine do to them. A transfer of 8 MiB each way at a target that the rate
// control adapts to, 10 ms each way, part of the data path lost, and one of
// the rows from half a second in: it arrives whole, and neither end refused
// one of its peer's control messages or requests as further ahead than the
// peer could have counted or as without its key.
TEST(Forged, ARealPeersNumbersAreAlwaysTaken) {
  constexpr int32_t kPolicyFair = 4;
  enum class Stop { kNone, kBoth, kServer };
  struct Row {
    const char *name;
    uint64_t target;
    double loss;
    // path decides on each datagram sent t ms into the transfer, toward the
    // server or not (null: nothing more than the loss).
    std::function<Verdict(const WirePacket &, uint64_t t, bool to_server)> path;
    // stop stops both ends, or the server alone, for 15 s a second in.
    Stop stop;
    // idle_ms is how long the connection sits idle before the transfer.
    uint64_t idle_ms;
    // at_connect makes path apply from the connect on, its t counted from
    // then.
    bool at_connect = false;
  };
  auto lost_for = [](uint8_t kind, uint64_t ms) {
    return [kind, ms](const WirePacket &p, uint64_t t, bool) {
      return Verdict{p.kind() == kind && t >= 500 && t < 500 + ms ? 0 : 1, 0};
    };
  };
  auto rng = std::make_shared<std::mt19937>(11);
  // Sent toward the server while it is stopped: what its receive buffer holds.
  auto held = std::make_shared<int>(0);
  const Row rows[] = {
      {"control messages lost both ways for 20 s", 100'000'000, 0.005,
       lost_for(PROTOCOL_CONTROL, 20000), Stop::kNone, 0},
      {"requests lost for 10 s", 100'000'000, 0.005, lost_for(PROTOCOL_REX_REQ, 10000), Stop::kNone,
       0},
      {"every kind held back up to 40 ms, one in ten twice", 100'000'000, 0.005,
       [rng](const WirePacket &, uint64_t, bool) {
         return Verdict{(*rng)() % 10 == 0 ? 2 : 1, (*rng)() % 40};
       },
       Stop::kNone, 0},
      {"both ends stopped for 15 s", 100'000'000, 0.005, nullptr, Stop::kBoth, 0},
      {"the server stopped for 15 s, its receive buffer holding 4,000 datagrams", 100'000'000,
       0.005,
       [held](const WirePacket &, uint64_t t, bool to_server) {
         const bool stopped = t >= 1000 && t < 16000;
         return Verdict{stopped && to_server && ++*held > 4000 ? 0 : 1, 0};
       },
       Stop::kServer, 0},
      {"after five minutes idle", 100'000'000, 0.005, nullptr, Stop::kNone, 300000},
      {"control messages lost both ways for 1.5 s from the connect on", 100'000'000, 0.005,
       [](const WirePacket &p, uint64_t t, bool) {
         return Verdict{p.kind() == PROTOCOL_CONTROL && t < 1500 ? 0 : 1, 0};
       },
       Stop::kNone, 0, true},
      {"at 1 Gbit/s with 2 % lost", 1'000'000'000, 0.02, nullptr, Stop::kNone, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    net.wire.delay = 10;
    const uint64_t connect = net.Now();
    if (r.at_connect)
      net.wire.script = [&](const WirePacket &p) { return r.path(p, net.Now() - connect, false); };
    const Net::Conn k = Establish(net, r.target, kPolicyFair);
    ASSERT_NE(k.child, nullptr);
    sockaddr_storage client{};
    ASSERT_EQ(zeltsk_getname_sas(k.c, &client), 0);
    net.wire.record = false;
    net.RunFor(r.idle_ms);
    const uint64_t start = net.Now();
    const uint64_t origin = r.at_connect ? connect : start;
    auto data_rng = std::make_shared<std::mt19937>(7);
    net.wire.script = [&net, &r, origin, client, data_rng](const WirePacket &p) {
      const uint8_t kind = p.kind();
      std::uniform_real_distribution<double> u(0, 1);
      const bool data_path = pkt_is_data(kind) || kind == PROTOCOL_REX_REQ;
      if (data_path && u(*data_rng) < r.loss) return Verdict{0, 0};
      if (!r.path) return Verdict{};
      return r.path(p, net.Now() - origin, !zelt_testing::Wire::SameAddr(p.from, client));
    };
    Flow up, down;
    up.snd = down.rcv = k.c;
    up.rcv = down.snd = k.child;
    up.data = test::Pattern(8 << 20, 61);
    down.data = test::Pattern(8 << 20, 62);
    bool stopped = false;
    const bool ended = net.RunUntil(
        [&] {
          if (!stopped && r.stop != Stop::kNone && net.Now() - start >= 1000) {
            stopped = true;
            if (r.stop == Stop::kBoth) {
              // Nothing runs: the clock alone moves on.
              net.wire.now += 15000;
            } else {
              // The client goes on; the server neither sends nor receives.
              for (int ms = 0; ms < 15000; ++ms) {
                ++net.wire.now;
                zsk_mgr_tx_step(net.cli, net.wire.now);
                zsk_mgr_rx_step(net.cli, net.wire.now);
              }
            }
          }
          up.Pump(net.wire.now);
          down.Pump(net.wire.now);
          return (up.eof && down.eof) || up.err != 0 || down.err != 0;
        },
        120000);
    EXPECT_TRUE(ended && up.got == up.data && down.got == down.data)
        << "up " << up.got.size() << " down " << down.got.size() << " of " << up.data.size()
        << " bytes, errors " << up.err << " " << down.err;
    for (zeltsk_socket_t *s : {k.c, k.child}) {
      SockLock lock(s);
      EXPECT_EQ(s->ctrl.ahead, 0u) << (s == k.c ? "client" : "server");
      EXPECT_EQ(s->ctrl.unkeyed, 0u) << (s == k.c ? "client" : "server");
      EXPECT_EQ(s->tx.rex_ahead, 0u) << (s == k.c ? "client" : "server");
    }
    net.wire.script = nullptr;
    net.CloseAll({k.c, k.child, k.l});
  }
}

// The test's name from the row's: its words in capitals, run together.
std::string AttackName(const ::testing::TestParamInfo<AttackRow> &info) {
  std::string name;
  bool up = true;
  for (const char *c = info.param.name; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
      up = true;
      continue;
    }
    name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    up = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Forged, Attacks, ::testing::ValuesIn(kAttacks), AttackName);

}  // namespace
}  // namespace zsk
