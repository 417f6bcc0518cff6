// Forged packets at a live connection over the scripted wire: packets that
// anyone who knows the two UDP ports (and, for a few, what crossed the wire)
// can send. None may stall or slow the connection, make it send its peer
// more than a few answers, or write a log line per packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dpkt.h"
#include "pkt.h"
#include "test_flow.h"
#include "test_net.h"
#include "wire_be.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using test::Flow;
using test::Net;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

// A connection at a fixed 1 Gbit/s, both ends duplex-ready.
Net::Conn Establish(Net &net) {
  Net::Conn k;
  k.l = net.Listen();
  test::Rates(k.l, 1'000'000'000, 0);
  k.c = zeltsk_create(net.cli);
  test::Rates(k.c, 1'000'000'000, 0);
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
// a million on. Returns the ms the transfer took.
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
      uint8_t *seq = f.bytes.data() + (kind == PROTOCOL_REX_REQ ? 6 : 12);
      be_put(seq, be_get32(seq) + 500'000, 4);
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
  EXPECT_EQ(k.c->tx.rex_stale, 1u);
  EXPECT_EQ(k.c->ctrl.stale, 1u);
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

}  // namespace
}  // namespace zsk
