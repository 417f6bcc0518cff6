// Memory of transport connections over the scripted wire: blocks larger
// than the block size the peer agreed on, a reader that falls behind, a peer
// that never acknowledges, and many connections under one small budget.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "mem_budget.h"
#include "pkt.h"
#include "test_budget.h"
#include "test_flow.h"
#include "test_net.h"
#include "test_rig.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using test::BlockOf;
using test::Budget;
using test::FirstTransmission;
using test::Flow;
using test::Net;
using test::Pattern;
using test::Rig;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

// What a data source holds and may hold now.
zsk_usr_mem_t MemOf(zeltsk_socket_t *s) {
  zsk_usr_mem_t m{};
  s->usr.mem(&s->usr, &m);
  return m;
}

// A peer that proposed 296-byte datagrams and then sends 64 blocks of 9,000
// bytes: the receiver drops each one, counts them and warns at powers of
// two, and holds only blocks of the agreed size (each in the pool's smallest
// buffer), within its window; the blocks come again at their size and the
// stream arrives whole.
TEST(Memory, BlocksLargerThanTheBlockSizeAreDroppedAndCounted) {
  ztest::LogLines log(2);
  Rig rig(1'000'000'000, 4, [](zeltsk_socket_t *, zeltsk_socket_t *c) {
    const int32_t size = 296;
    EXPECT_EQ(zeltsk_setopt(c, ZELTSK_LEVEL, ZSK_OPT_DGRAM_SZ, &size, sizeof size), 0);
  });
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  zeltsk_socket_t *rcv = rig.k.child;
  ASSERT_EQ(rcv->in_block_sz, 256u);
  auto big = std::make_shared<std::vector<WirePacket>>();
  rig.net.wire.script = [big](const WirePacket &p) {
    if (!FirstTransmission(p) || BlockOf(p) < 100 || BlockOf(p) >= 164) return Verdict{};
    WirePacket b = p;
    b.bytes.resize(PKT_DATA_HDR_LEN + 9000, 0xA5);
    big->push_back(b);
    return Verdict{0, 0};
  };
  Flow f;
  f.snd = rig.k.c;
  f.rcv = rcv;
  f.data = Pattern(2 << 20, 31);
  f.read_chunk = 16 << 10;
  f.read_every = 5;
  uint64_t most_held = 0, most_window = 0;
  bool small_buffers = true;
  EXPECT_TRUE(rig.net.RunUntil(
      [&] {
        for (const WirePacket &b : *big) rig.net.wire.Inject(b);
        big->clear();
        f.Pump(rig.net.wire.now);
        const zsk_usr_mem_t m = MemOf(rcv);
        most_held = std::max(most_held, m.rx_held);
        most_window = std::max(most_window, m.rx_window);
        small_buffers = small_buffers && m.rx_held == rcv->stream.rx_held * CMN_DG_MIN_FOOTPRINT;
        return f.Done();
      },
      60000));
  EXPECT_TRUE(f.got == f.data);
  EXPECT_EQ(rcv->rx_stats.blk_oversize, 64u);
  // At the 1st, 2nd, 4th ... 64th.
  EXPECT_EQ(log.Count("packets larger than the block size", 2), 7);
  EXPECT_TRUE(small_buffers);
  EXPECT_GT(most_held, 0u);
  EXPECT_LE(most_held, most_window);
  rig.net.wire.script = nullptr;
  rig.Finish();
}

// A reader that takes 1.6 MB/s while the sender could send 1 Gbit/s: the
// stream arrives whole and the receiver holds no more than its window. With
// an adaptive rate the reader's pace reaches the sender through the granted
// rate, and the sender sends few blocks twice; with the fixed rate, which no
// rate module may change, blocks beyond the window are refused and sent
// again.
TEST(Memory, SlowReaderIsHeldToTheWindow) {
  struct Row {
    const char *name;
    int32_t policy;
    bool paced;  // the granted rate follows the reader
  };
  const Row rows[] = {{"adaptive", 4, true}, {"fixed", 0, false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig(1'000'000'000, r.policy);
    rig.Establish();
    if (::testing::Test::HasFatalFailure()) return;
    Flow f;
    f.snd = rig.k.c;
    f.rcv = rig.k.child;
    f.data = Pattern(8 << 20, 32);
    f.read_chunk = 16 << 10;
    f.read_every = 10;
    uint64_t most_held = 0, most_window = 0, least_rate = UINT64_MAX;
    EXPECT_TRUE(rig.net.RunUntil(
        [&] {
          f.Pump(rig.net.wire.now);
          const zsk_usr_mem_t m = MemOf(rig.k.child);
          most_held = std::max(most_held, m.rx_held);
          most_window = std::max(most_window, m.rx_window);
          least_rate = std::min(least_rate, rig.k.child->rx.current_rate);
          return f.Done();
        },
        30000));
    EXPECT_TRUE(f.got == f.data);
    EXPECT_LE(most_held, most_window);
    EXPECT_LE(most_window, 16u << 20);
    const zsk_tx_stats_t &tx = rig.k.c->tx_stats;
    if (r.paced) {
      EXPECT_LT(least_rate, 20'000'000u);
      EXPECT_LT(tx.blk_rex * 20, tx.blk_tot) << tx.blk_rex << " of " << tx.blk_tot;
    } else {
      EXPECT_GT(rig.k.child->rx_stats.blk_drp, 0u);
    }
    rig.Finish();
  }
}

// At 1 Gbit/s, where a connection's window starts small and must grow with
// the rate: a reader that keeps up but stops for 50 ms in every 330 over a
// path of 50 ms round trip never takes the IO level above its threshold, so
// the IO module never holds it back, from the first round trips on; nor does
// one at 100 Mbit/s that reads when the stream tells it to; a reader that
// takes 1 % of the rate over a path of 10 ms does, the granted rate comes
// down to its pace before the window fills, and no block is refused.
TEST(Memory, OnlyAReaderThatFallsBehindEngagesTheIoModule) {
  struct Row {
    const char *name;
    size_t size;
    int read_chunk;
    uint64_t read_every, pause_every, pause_ms;
    uint64_t one_way_ms;
    bool engages;
    uint64_t target = 1'000'000'000;
    bool on_readable = false;
  };
  const Row rows[] = {
      {"keeps up, pausing 50 ms", test::kBulk, 64 << 10, 1, 330, 50, 25, false},
      {"1 % of the rate", 8 << 20, 16 << 10, 13, 0, 0, 5, true},
      // At 100 Mbit/s the stream tells its reader of new blocks every 1,000
      // blocks, some 120 ms: blocks it was not told of yet do not wait for
      // it.
      {"keeps up at 100 Mbit/s, told every 1,000 blocks", 16 << 20, 64 << 10, 1, 0, 0, 5, false,
       100'000'000, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig(r.target, 4);
    rig.net.wire.script = [d = r.one_way_ms](const WirePacket &) { return Verdict{1, d}; };
    rig.Establish();
    if (::testing::Test::HasFatalFailure()) return;
    Flow f;
    f.snd = rig.k.c;
    f.rcv = rig.k.child;
    f.data = Pattern(r.size, 34);
    f.read_chunk = r.read_chunk;
    f.read_every = r.read_every;
    f.pause_every = r.pause_every;
    f.pause_ms = r.pause_ms;
    f.on_readable = r.on_readable;
    const rx_t &rx = rig.k.child->rx;
    ASSERT_NE(rx.io.module, nullptr);
    float most_level = 0;
    uint64_t least_rate = UINT64_MAX;
    EXPECT_TRUE(rig.net.RunUntil(
        [&] {
          f.Pump(rig.net.wire.now);
          most_level = std::max(most_level, rx.io.level);
          least_rate = std::min(least_rate, rx.current_rate);
          return f.Done();
        },
        60000));
    EXPECT_TRUE(f.got == f.data);
    const zsk_tx_stats_t &tx = rig.k.c->tx_stats;
    if (r.engages) {
      EXPECT_GT(most_level, RX_IO_BASE_LEVEL);
      EXPECT_LT(least_rate, 50'000'000u);
      EXPECT_LT(tx.blk_rex * 20, tx.blk_tot) << tx.blk_rex << " of " << tx.blk_tot;
      EXPECT_EQ(rig.k.child->rx_stats.blk_drp, 0u);
    } else {
      EXPECT_LE(most_level, RX_IO_THRESHOLD);
    }
    rig.net.wire.script = nullptr;
    rig.Finish();
  }
}

// At 1 Gbit/s over 10 ms, a block whose first six transmissions are lost
// holds everything after it for over a hundred milliseconds while the sender
// runs on. The receiver, whose reader takes everything in order at once,
// makes room for what waits behind the gap (its window grows past its
// start, twice what a block needed once that is more than half of it) and
// refuses no block: nothing is sent twice but the lost one.
TEST(Memory, AReaderThatKeepsUpIsNotRefusedWhileAGapWaits) {
  Rig rig;
  int lost = 0;
  rig.net.wire.script = [&lost](const WirePacket &p) {
    if (pkt_is_data(p.kind()) && BlockOf(p) == 3000 && lost < 6) {
      ++lost;
      return Verdict{0, 0};
    }
    return Verdict{1, 5};
  };
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Flow f;
  f.snd = rig.k.c;
  f.rcv = rig.k.child;
  f.data = Pattern(test::kBulk, 35);
  uint64_t most_window = 0;
  EXPECT_TRUE(rig.net.RunUntil(
      [&] {
        f.Pump(rig.net.wire.now);
        most_window = std::max(most_window, MemOf(rig.k.child).rx_window);
        return f.Done();
      },
      60000));
  EXPECT_TRUE(f.got == f.data);
  EXPECT_EQ(lost, 6);
  const zsk_rx_stats_t &rx = rig.k.child->rx_stats;
  EXPECT_EQ(rx.blk_drp - rx.blk_dup, 0u) << "blocks refused";
  EXPECT_GT(most_window, ZSK_WIN_START);
  EXPECT_LE(rig.k.c->tx_stats.blk_rex, 6u);
  rig.net.wire.script = nullptr;
  rig.Finish();
}

// A peer that receives everything and acknowledges nothing: the sender holds
// no more than its send window, which never grew, plus one write; the writer
// is held off (the descriptor shows unwritable), and goes on once the
// acknowledgements come.
TEST(Memory, SenderHoldsItsBoundWhenNothingIsAcknowledged) {
  Rig rig;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  zeltsk_socket_t *snd = rig.k.c;
  sockaddr_storage at{};
  ASSERT_EQ(zeltsk_getname_sas(snd, &at), 0);
  rig.net.wire.script = [at](const WirePacket &p) {
    return Verdict{zelt_testing::Wire::SameAddr(p.to, at) ? 0 : 1, 0};
  };
  Flow f;
  f.snd = snd;
  f.rcv = rig.k.child;
  f.data = Pattern(64 << 20, 33);
  uint64_t most = 0;
  rig.net.RunUntil(
      [&] {
        f.Pump(rig.net.wire.now);
        most = std::max(most, MemOf(snd).tx_held);
        return false;
      },
      2000);
  const zsk_usr_mem_t m = MemOf(snd);
  const uint64_t bound =
      ZSK_WIN_START + (ZSK_PROGRESS_BLOCKS + STREAM_TAKE_MARGIN) * snd->out_block_sz;
  EXPECT_EQ(m.tx_window, bound);
  EXPECT_LE(most, bound + (256 << 10));
  EXPECT_GT(most, bound / 2);
  pollfd pw{zeltsk_fd(snd), POLLOUT, 0};
  EXPECT_EQ(poll(&pw, 1, 0), 0);
  rig.net.wire.script = nullptr;
  EXPECT_TRUE(rig.Run({&f}, 30000));
  EXPECT_TRUE(f.got == f.data);
  rig.Finish();
}

// Five connections whose readers read nothing and one whose reader keeps up,
// all in one process with a budget of 8 MiB: what the connections hold
// stays within the budget and its reserve plus a floor's worth each way per
// connection (and one write), and the one whose reader keeps up still
// arrives whole.
TEST(Memory, BudgetHoldsEveryConnection) {
  constexpr uint64_t kBudget = uint64_t{8} << 20;
  const uint64_t before = zsk_mem_used();
  Budget budget(before + kBudget);
  Net net;
  net.wire.record = false;
  std::vector<Net::Conn> conns;
  std::vector<Flow> flows(6);
  for (size_t i = 0; i < flows.size(); ++i) {
    conns.push_back(net.Establish());
    ASSERT_NE(conns.back().child, nullptr);
    flows[i].snd = conns.back().c;
    flows[i].rcv = conns.back().child;
    flows[i].data = Pattern(i == 0 ? 1 << 20 : 16 << 20, 40 + static_cast<uint32_t>(i));
    // The five slow ones read nothing while the test looks.
    if (i != 0) flows[i].read_every = UINT64_MAX;
  }
  const uint64_t slack = flows.size() * (2 * ZSK_WIN_FLOOR + (256 << 10) + 4096);
  uint64_t most = 0;
  EXPECT_TRUE(net.RunUntil(
      [&] {
        for (Flow &f : flows) f.Pump(net.wire.now);
        most = std::max(most, zsk_mem_used() - before);
        return flows[0].Done();
      },
      30000));
  EXPECT_TRUE(flows[0].got == flows[0].data);
  EXPECT_LE(most, kBudget + kBudget / ZSK_MEM_RESERVE_SHARE + slack);
  EXPECT_GT(most, kBudget / 2);
  std::vector<zeltsk_socket_t *> all;
  for (const Net::Conn &k : conns)
    for (zeltsk_socket_t *s : {k.c, k.child, k.l}) all.push_back(s);
  for (zeltsk_socket_t *s : all) zeltsk_close(s);
  EXPECT_TRUE(net.RunUntil([&] { return net.Sockets() == 0; }, 5000));
  EXPECT_EQ(zsk_mem_used(), before);
}

}  // namespace
}  // namespace zsk
