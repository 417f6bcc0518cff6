// What a datagram waited in the receive queue before it was read is owed to
// it, and no more: the sequence gates of an unprotected connection keep what
// its peer could count meanwhile, from the system's stamp of the datagram's
// arrival, over the scripted wire (which stamps what it hands over with the
// tick it arrived).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ctrl_msg.h"
#include "dpkt.h"
#include "pkt.h"
#include "seq_key.h"
#include "sock.h"
#include "test_forge.h"
#include "test_net.h"

namespace zsk {
namespace {

using test::Net;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

sockaddr_storage NameOf(zeltsk_socket_t *s) {
  sockaddr_storage a{};
  EXPECT_EQ(zeltsk_getname_sas(s, &a), 0);
  return a;
}

// A control message toward the child of k as its peer sends it: check
// number check, with the peer's key.
WirePacket PeerCtrl(const Net::Conn &k, uint32_t check) {
  const WirePacket like{
      NameOf(k.c), NameOf(k.l), {PROTOCOL_CONTROL, test::SessionIdOf(k.child->connini.uuid)}, 0};
  return test::ForgedCtrl(
      like, check, [](ctrl_msg_t *) {}, seq_keys_of(k.child).peer.ctrl);
}

// A retransmission request toward the child of k as its peer sends it:
// number seq, asking for block 4.
WirePacket PeerRequest(const Net::Conn &k, uint32_t seq) {
  WirePacket like{NameOf(k.c), NameOf(k.l), std::vector<uint8_t>(REXREQ_HDR_LEN, 0), 0};
  like.bytes[0] = PROTOCOL_REX_REQ;
  like.bytes[1] = test::SessionIdOf(k.child->connini.uuid);
  return test::ForgedRex(like, seq, {4});
}

// A flood of other senders at a listener's port keeps every read of its
// descriptor full for a minute: it is never found empty. A child's control
// channel, whose peer's messages come through that port meanwhile, still
// refuses a check number further ahead than the peer can have counted since
// the last one taken (the slack and a millisecond's pace), as without the
// flood, and as where the system stamps no arrivals. Owed the time since the
// descriptor was last found empty, each of the peer's messages widened the
// gate by as much as the peer counts in that time: after a minute, by the
// cap of 480,000 numbers.
TEST(QueueWait, AFloodAtAListenersPortWidensNoChildsGate) {
  struct Row {
    const char *name;
    bool flood;
    bool stamps;
  };
  const Row rows[] = {
      {"no flood", false, true},
      {"a flood", true, true},
      {"a flood, arrivals not stamped", true, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    net.wire.stamp = r.stamps;
    bool hold = false;
    net.wire.script = [&hold](const WirePacket &p) {
      return Verdict{hold && p.kind() == PROTOCOL_CONTROL ? 0 : 1, 0};
    };
    const Net::Conn k = net.Establish();
    ASSERT_NE(k.child, nullptr);
    ASSERT_TRUE(net.RunUntil([&] { return k.child->ctrl.keyed; }, 3000));
    ASSERT_FALSE(sock_flag_test(k.child, ZSK_SF_PROTECTED));
    const uint64_t rcvd = k.child->ctrl.rcvd;
    if (r.flood) net.wire.flood = NameOf(k.l);
    // A minute, a read every 100 ms (every read a full one while flooded).
    for (int i = 0; i < 600; ++i) {
      net.wire.now += 99;
      net.Step();
    }
    EXPECT_EQ(net.wire.flooded != 0, r.flood);
    // The peer's own messages go on, held from here on so that the test's
    // stand for them.
    hold = true;
    net.RunFor(2 * net.wire.delay);
    uint32_t last = 0;
    uint64_t ahead = 0;
    {
      SockLock lock(k.child);
      EXPECT_GT(k.child->ctrl.rcvd, rcvd + 50) << "the peer's messages were not taken meanwhile";
      last = k.child->ctrl.peer_check.last;
      ahead = k.child->ctrl.ahead;
    }
    const uint32_t beyond = static_cast<uint32_t>(CTRL_SEQ_PACE.slack + CTRL_SEQ_PACE.per_ms + 1);
    net.wire.Inject(PeerCtrl(k, last + 1));
    net.wire.Inject(PeerCtrl(k, last + 1 + beyond));
    net.RunFor(net.wire.delay);
    {
      SockLock lock(k.child);
      EXPECT_EQ(k.child->ctrl.peer_check.last, last + 1);
      EXPECT_EQ(k.child->ctrl.ahead - ahead, 1u);
    }
    net.wire.flood.reset();
    net.wire.script = nullptr;
    net.CloseAll({k.c, k.child, k.l});
  }
}

// The receive thread was behind: for 200 ms it read nothing while the peer
// sent two numbers a millisecond (as slow a pace as either gate allows),
// which it then reads at once. Each is owed what the peer could count while
// it waited: all 400 are taken, though they are further ahead of the last
// one taken before than the slack. Through each gate: control messages, and
// retransmission requests for a block the child sent and the peer lost.
TEST(QueueWait, ATruePeersBacklogReadLateIsTaken) {
  constexpr uint32_t kPerMs = 2, kDeafMs = 200;
  for (const bool requests : {false, true}) {
    SCOPED_TRACE(requests ? "retransmission requests" : "control messages");
    Net net;
    // The child's data is lost on the way; the peer's own control messages
    // and requests are held, so that the test's stand for them.
    sockaddr_storage server{};
    net.wire.script = [&server](const WirePacket &p) {
      if (server.ss_family == 0) return Verdict{};
      const bool from_server = zelt_testing::Wire::SameAddr(p.from, server);
      const bool lost = from_server ? pkt_is_data(p.kind())
                                    : p.kind() == PROTOCOL_CONTROL || p.kind() == PROTOCOL_REX_REQ;
      return Verdict{lost ? 0 : 1, 0};
    };
    const Net::Conn k = net.Establish();
    ASSERT_NE(k.child, nullptr);
    ASSERT_TRUE(net.RunUntil([&] { return k.child->ctrl.keyed; }, 3000));
    server = NameOf(k.l);
    std::function<WirePacket(uint32_t)> peer;
    std::function<uint32_t()> last;
    std::function<uint64_t()> ahead;
    if (requests) {
      const std::vector<uint8_t> data(10 * k.child->out_block_sz, 'q');
      ASSERT_EQ(zeltsk_write(k.child, data.data(), static_cast<int>(data.size())),
                static_cast<int64_t>(data.size()));
      ASSERT_TRUE(net.RunUntil([&] { return k.child->tx.next_new == 10; }, 3000));
      // The peer's first request moves the gate to its numbering.
      net.wire.Inject(PeerRequest(k, k.child->tx.rex_first + 1));
      net.RunFor(net.wire.delay + 1);
      ASSERT_TRUE(k.child->tx.rex_keyed);
      peer = [&k](uint32_t seq) { return PeerRequest(k, seq); };
      last = [&k] { return k.child->tx.rex_seq.last; };
      ahead = [&k] { return uint64_t{k.child->tx.rex_ahead}; };
    } else {
      peer = [&k](uint32_t check) { return PeerCtrl(k, check); };
      last = [&k] { return k.child->ctrl.peer_check.last; };
      ahead = [&k] { return k.child->ctrl.ahead; };
    }
    uint32_t first = 0;
    uint64_t ahead_before = 0;
    {
      SockLock lock(k.child);
      first = last() + 1;
      ahead_before = ahead();
    }
    bool deaf = true;
    net.srv_deaf = [&deaf] { return deaf; };
    for (uint32_t ms = 0; ms < kDeafMs; ++ms) {
      for (uint32_t i = 0; i < kPerMs; ++i) net.wire.Inject(peer(first + ms * kPerMs + i));
      net.Step();
    }
    net.RunFor(net.wire.delay);
    deaf = false;
    net.Step();
    {
      SockLock lock(k.child);
      EXPECT_EQ(ahead() - ahead_before, 0u);
      EXPECT_EQ(last(), first + kDeafMs * kPerMs - 1);
    }
    net.srv_deaf = nullptr;
    net.wire.script = nullptr;
    net.CloseAll({k.c, k.child, k.l});
  }
}

}  // namespace
}  // namespace zsk
