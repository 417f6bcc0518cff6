#include "tx.h"
#include "stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ctrl_msg.h"
#include "dpkt.h"
#include "pkt.h"
#include "seq_key.h"
#include "test_net.h"
#include "test_rig.h"
#include "wire_be.h"

namespace zsk {
namespace {

using test::Net;
using zelt_testing::WirePacket;

constexpr uint32_t NET = DATA_TICK_NET, REX = DATA_TICK_REX, VLINK = DATA_TICK_VLINK;

// The tick kind of the next packet, by the kinds of the last two packets.
TEST(TxTickKind, Table) {
  struct Row {
    bool rex;
    uint32_t cur, prev;
    bool net_ready, vlink_pending;
    uint32_t want;
    // asks: whether the choice had to ask for a network tick.
    bool asks;
  };
  const Row rows[] = {
      // First transmissions.
      {false, 0, 0, false, false, 0, true},
      {false, 0, 0, true, false, NET, true},
      {false, 0, 0, true, true, VLINK, false},
      {false, VLINK, 0, true, true, NET, true},
      // Retransmissions.
      {true, REX, REX, true, false, NET, true},
      {true, REX, REX, false, false, REX, true},
      {true, REX, NET, true, true, VLINK, false},
      {true, REX, NET, true, false, NET, true},
      {true, REX, NET, false, false, REX, true},
      {true, REX, VLINK, true, false, NET, true},
      {true, REX, 0, true, true, REX, false},
      {true, NET, REX, true, true, VLINK, false},
      {true, NET, REX, true, false, REX, false},
      {true, VLINK, REX, true, false, NET, true},
      {true, 0, REX, true, true, REX, false},
      {true, NET, NET, true, true, REX, false},
      {true, 0, 0, true, true, REX, false},
  };
  for (const Row &r : rows) {
    int asked = 0;
    auto ready = [&] {
      ++asked;
      return r.net_ready;
    };
    EXPECT_EQ(tx_tick_kind(r.rex, r.cur, r.prev, ready, r.vlink_pending), r.want)
        << r.rex << " " << r.cur << " " << r.prev;
    EXPECT_EQ(asked != 0, r.asks) << r.rex << " " << r.cur << " " << r.prev;
  }
}

// An 'R' packet for the sender of s: seq, tick and entries {block, index}.
cmn_dg_t *Request(zeltsk_socket_t *s, uint32_t seq, uint16_t tick,
                  const std::vector<std::pair<uint32_t, uint16_t>> &entries, int count_delta = 0) {
  cmn_dg_t *dg = cmn_dg_alloc(s, PROTOCOL_REX_REQ, 0);
  for (const auto &[b, idx] : entries) EXPECT_EQ(rexreq_add(dg, 0, b, idx), 0);
  rexreq_finish(dg, tick, seq);
  be_put(dg->start + 4, static_cast<uint16_t>(entries.size() + count_delta), 2);
  return dg;
}

// Request, received at at_us.
cmn_dg_t *RequestAt(zeltsk_socket_t *s, uint32_t seq, uint64_t at_us,
                    const std::vector<std::pair<uint32_t, uint16_t>> &entries) {
  cmn_dg_t *dg = Request(s, seq, 0x1234, entries);
  dg->rx_time.tv_sec = static_cast<decltype(dg->rx_time.tv_sec)>(at_us / 1000000);
  dg->rx_time.tv_usec = static_cast<decltype(dg->rx_time.tv_usec)>(at_us % 1000000);
  return dg;
}

// Writes ten blocks on c, every data packet lost on the way until the wire's
// script is reset, and steps until all ten were sent.
void SendTenLost(Net &net, zeltsk_socket_t *c) {
  net.wire.script = [](const WirePacket &p) {
    return zelt_testing::Verdict{pkt_is_data(p.kind()) ? 0 : 1, 0};
  };
  const std::vector<uint8_t> data(10 * c->out_block_sz, 'l');
  ASSERT_EQ(zeltsk_write(c, data.data(), static_cast<int>(data.size())),
            static_cast<int64_t>(data.size()));
  ASSERT_TRUE(net.RunUntil([&] { return c->tx.next_new == 10; }, 3000));
}

struct TxSent {
  uint64_t block;
  uint32_t index;
  uint8_t type;
  uint16_t tick;
};

// Data packets the client sent since mark.
std::vector<TxSent> DataSent(const Net &net, size_t mark) {
  std::vector<TxSent> v;
  for (size_t i = mark; i < net.wire.sent.size(); ++i) {
    const WirePacket &p = net.wire.sent[i];
    if (!pkt_is_data(p.kind()) || p.bytes.size() < 12) continue;
    v.push_back({be_get32(p.bytes.data() + 4), be_get32(p.bytes.data() + 8), p.kind(),
                 be_get16(p.bytes.data() + 2)});
  }
  return v;
}

// Makes the wire lose the control messages (grants, acknowledgements) that
// the server end behind listener l sends while *lose holds.
void LoseServerControl(Net &net, zeltsk_socket_t *l, const bool *lose) {
  sockaddr_storage at{};
  EXPECT_EQ(zeltsk_getname_sas(l, &at), 0);
  net.wire.script = [at, lose](const WirePacket &p) {
    const bool ctrl = p.kind() == PROTOCOL_CONTROL && zelt_testing::Wire::SameAddr(p.from, at);
    return zelt_testing::Verdict{*lose && ctrl ? 0 : 1, 0};
  };
}

// Requests are taken, refreshed, refused or ignored as they deserve, and
// the blocks asked for go out before new data, in ascending order, with the
// index and tick of their request.
TEST(TxRequests, TakenInOrderWithTheirIndexAndTick) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  zeltsk_socket_t *c = k.c;
  const std::vector<uint8_t> data(10 * c->out_block_sz, 'x');
  ASSERT_EQ(zeltsk_write(c, data.data(), static_cast<int>(data.size())), 10 * c->out_block_sz);
  ASSERT_TRUE(net.RunUntil([&] { return c->tx.next_new == 10; }, 100));
  struct Row {
    const char *name;
    uint32_t seq;
    std::vector<std::pair<uint32_t, uint16_t>> entries;
    int count_delta;
    uint32_t taken, pending, invalid, stale, ahead, unsent;
  };
  const Row rows[] = {
      {"new entries", 1, {{7, 21}, {3, 22}}, 0, 2, 0, 0, 0, 0, 0},
      {"pending again and never sent", 2, {{3, 23}, {12, 24}}, 0, 2, 1, 0, 0, 0, 1},
      {"count not matching the length", 3, {{4, 25}}, 1, 2, 1, 1, 0, 0, 1},
      {"older than the last one taken", 1, {{5, 26}}, 0, 2, 1, 1, 1, 0, 1},
      {"the next one", 3, {{5, 26}}, 0, 3, 1, 1, 1, 0, 1},
      {"further ahead than the peer counts", 3 + 1000000, {{6, 27}}, 0, 3, 1, 1, 1, 1, 1},
      {"far behind", 0xFFFFFFFF - 262144, {{6, 28}}, 0, 3, 1, 1, 2, 1, 1},
  };
  // The peer numbers its requests from its key, and this end expects them
  // from there; the rows count from it.
  const uint32_t first = c->tx.rex_first;
  EXPECT_EQ(first, seq_keys_of(k.child).own.rex);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    cmn_dg_t *dg = Request(c, first + r.seq, 0x1234, r.entries, r.count_delta);
    {
      SockLock lock(c);
      tx_handle_pkt(&c->tx, dg);
    }
    cmn_dg_free(dg);
    EXPECT_EQ(c->tx_stats.rex_taken, r.taken);
    EXPECT_EQ(c->tx_stats.rex_pending, r.pending);
    EXPECT_EQ(c->tx_stats.rex_invalid, r.invalid);
    EXPECT_EQ(c->tx.rex_stale, r.stale);
    EXPECT_EQ(c->tx.rex_ahead, r.ahead);
    EXPECT_EQ(c->tx.rex_unsent, r.unsent);
  }
  EXPECT_EQ(c->tx.rex_seq.last, first + 3);
  const size_t mark = net.wire.sent.size();
  net.RunFor(20);
  const std::vector<TxSent> out = DataSent(net, mark);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0].block, 3u);
  EXPECT_EQ(out[0].index, 22u);  // a request already pending keeps its index
  EXPECT_EQ(out[0].type, PROTOCOL_DATA | REX);
  EXPECT_EQ(out[0].tick, 0x1234);
  EXPECT_EQ(out[1].block, 5u);
  EXPECT_EQ(out[1].index, 26u);
  EXPECT_EQ(out[2].block, 7u);
  EXPECT_EQ(out[2].index, 21u);
  EXPECT_EQ(c->tx_stats.blk_rex, 3u);
  net.CloseAll({k.c, k.child, k.l});
}

// The receiver numbers its requests from 0 until the peer's control messages
// showed that it has a key, and from its own key from then on (seq_key.h),
// where the peer expects them: each request is taken, the jump too. The
// client's control messages come, or are lost for the first second, while
// the first transmissions of blocks 3 and 13 are lost, the second ten blocks
// written once the server has taken a control message of the client's.
TEST(TxRequests, NumberedFromTheReceiversKeyOnceThePeerShowedOne) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the client's control messages lost for a second" : "they come");
    Net net;
    zeltsk_socket_t *l = net.Listen();
    sockaddr_storage server{};
    ASSERT_EQ(zeltsk_getname_sas(l, &server), 0);
    std::vector<uint32_t> seqs;
    std::vector<uint64_t> dropped;
    net.wire.script = [&](const WirePacket &p) {
      const bool from_server = zelt_testing::Wire::SameAddr(p.from, server);
      if (from_server && p.kind() == PROTOCOL_REX_REQ) seqs.push_back(be_get32(p.bytes.data() + 6));
      const bool ctrl = !from_server && p.kind() == PROTOCOL_CONTROL;
      const bool data = !from_server && pkt_is_data(p.kind());
      const uint64_t block = data ? be_get32(p.bytes.data() + 4) : 0;
      const bool drop = data && (block == 3 || block == 13) &&
                        std::find(dropped.begin(), dropped.end(), block) == dropped.end();
      if (drop) dropped.push_back(block);
      return zelt_testing::Verdict{drop || (ctrl && lost && net.Now() < 1000) ? 0 : 1, 0};
    };
    zeltsk_socket_t *c = net.Connect(l);
    ASSERT_TRUE(net.RunUntil([&] { return test::Duplex(c) && l->accept_q.count == 1; }, 3000));
    zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    const std::vector<uint8_t> data(10 * c->out_block_sz, 'r');
    for (uint64_t round = 1; round <= 2; ++round) {
      if (round == 2) {
        ASSERT_TRUE(net.RunUntil([&] { return child->ctrl.keyed; }, 3000));
      }
      ASSERT_EQ(zeltsk_write(c, data.data(), static_cast<int>(data.size())),
                static_cast<int64_t>(data.size()));
      ASSERT_TRUE(net.RunUntil([&] { return c->tx.acked == 10 * round; }, 3000));
    }
    uint32_t key = 0;
    {
      SockLock lock(child);
      key = seq_keys_of(child).own.rex;
    }
    // 0, 1 ... as long as the server had not seen the key, then key, key + 1 ...
    size_t plain = 0;
    while (plain < seqs.size() && seqs[plain] == plain) ++plain;
    EXPECT_EQ(plain != 0, lost);
    ASSERT_LT(plain, seqs.size());
    for (size_t i = plain; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], key + (i - plain));
    {
      SockLock lock(c);
      EXPECT_TRUE(c->tx.rex_keyed);
      EXPECT_EQ(c->tx.rex_first, key);
      EXPECT_EQ(c->tx.rex_ahead, 0u);
      EXPECT_EQ(c->tx.rex_stale, 0u);
    }
    net.wire.script = nullptr;
    net.CloseAll({c, child, l});
  }
}

// With a target rate of 0 the sender holds back and sends nothing; it starts
// once the target is raised.
TEST(TxRequests, TargetZeroHoldsTheSenderBack) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  zeltsk_socket_t *c = k.c;
  {
    SockLock lock(c);
    c->tx.rate_params.target = 0;
  }
  const uint8_t byte = 1;
  ASSERT_EQ(zeltsk_write(c, &byte, 1), 1);
  const size_t mark = net.wire.sent.size();
  net.RunFor(300);
  EXPECT_TRUE(DataSent(net, mark).empty());
  {
    SockLock lock(c);
    c->tx.rate_params.target = 1'000'000;
  }
  EXPECT_TRUE(net.RunUntil([&] { return !DataSent(net, mark).empty(); }, 150));
  net.CloseAll({k.c, k.child, k.l});
}

// A sender paced at the lowest grant plans its next batch about a second
// out. A far higher grant brings that batch forward to within a period at
// the new rate, instead of leaving the sender silent for the rest of the
// second. The receiver's own grants are lost: the rates are the test's.
TEST(TxRate, AHigherRateBringsTheNextBatchForward) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  zeltsk_socket_t *c = k.c;
  const bool lose_grants = true;
  LoseServerControl(net, k.l, &lose_grants);
  {
    SockLock lock(c);
    tx_set_rate(&c->tx, CTRL_GRANT_FLOOR);
  }
  const std::vector<uint8_t> data(64 * c->out_block_sz, 'g');
  ASSERT_EQ(zeltsk_write(c, data.data(), static_cast<int>(data.size())),
            static_cast<int64_t>(data.size()));
  const size_t mark = net.wire.sent.size();
  net.RunFor(10);
  const size_t first = DataSent(net, mark).size();
  ASSERT_GE(first, 1u);
  net.RunFor(100);
  ASSERT_EQ(DataSent(net, mark).size(), first);
  uint32_t period_us = 0;
  {
    SockLock lock(c);
    tx_set_rate(&c->tx, 100'000'000);
    period_us = c->tx.batch_period;
  }
  const uint64_t granted_at = net.Now();
  ASSERT_TRUE(net.RunUntil([&] { return DataSent(net, mark).size() > first; }, 100));
  EXPECT_LE(net.Now() - granted_at, period_us / 1000 + 1);
  net.wire.script = nullptr;
  net.CloseAll({k.c, k.child, k.l});
}

// With nothing new to send and its last block not acknowledged, the sender
// sends that block again every 100 ms, as a first transmission, so that a
// receiver that lost the tail of the stream learns of it; once the block is
// acknowledged the repeats stop.
TEST(TxStarved, LastBlockRepeatsEvery100msUntilAcknowledged) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  zeltsk_socket_t *c = k.c;
  // The receiver's acknowledgements travel in its control messages: lost.
  bool lose_acks = true;
  LoseServerControl(net, k.l, &lose_acks);
  const std::vector<uint8_t> data(3 * c->out_block_sz, 'r');
  ASSERT_EQ(zeltsk_write(c, data.data(), static_cast<int>(data.size())),
            static_cast<int64_t>(data.size()));
  const size_t mark = net.wire.sent.size();
  net.RunFor(1000);
  std::vector<uint64_t> times;
  for (size_t i = mark; i < net.wire.sent.size(); ++i) {
    const WirePacket &p = net.wire.sent[i];
    if (pkt_is_data(p.kind()) && be_get32(p.bytes.data() + 4) == 2) {
      EXPECT_EQ(be_get32(p.bytes.data() + 8), 0u);  // a first transmission
      times.push_back(p.at);
    }
  }
  // The first sending, then a repeat 100 ms after the sender found nothing
  // new (a batch period later) and every 100 ms from there.
  ASSERT_GE(times.size(), 9u);
  EXPECT_LE(times[1] - times[0], 110u);
  EXPECT_GE(times[1] - times[0], 100u);
  for (size_t i = 2; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 100u) << i;
  EXPECT_EQ(c->tx_stats.blk_dup, times.size() - 1);
  lose_acks = false;
  ASSERT_TRUE(net.RunUntil(
      [&] {
        SockLock lock(c);
        return c->tx.acked == 3;
      },
      1500));
  const size_t quiet = net.wire.sent.size();
  net.RunFor(500);
  EXPECT_TRUE(DataSent(net, quiet).empty());
  net.CloseAll({k.c, k.child, k.l});
}

// Counts the data source's reads of new blocks, one by one and in runs.
struct ReadCounts {
  static inline int singles = 0;
  static inline int runs = 0;
  static int Single(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t b) {
    ++singles;
    return stream_tx_read(ops, dg, b);
  }
  static unsigned Run(zsk_usr_ops_t *ops, uint64_t first, unsigned n, zsk_usr_block_t *out) {
    ++runs;
    return stream_tx_read_run(ops, first, n, out);
  }
};

// New blocks are read from the stream in runs, one lock for many blocks, and
// go out in order, whole, up to the final block, across writes of odd sizes,
// with losses on the way.
TEST(TxRuns, NewBlocksReadInRunsArriveWholeAndInOrder) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  zeltsk_socket_t *c = k.c;
  c->usr.tx_read = ReadCounts::Single;
  c->usr.tx_read_run = ReadCounts::Run;
  ReadCounts::singles = ReadCounts::runs = 0;
  int n = 0;
  net.wire.script = [&](const WirePacket &p) {
    return zelt_testing::Verdict{pkt_is_data(p.kind()) && ++n % 17 == 0 ? 0 : 1, 0};
  };
  const uint32_t B = c->out_block_sz;
  std::vector<uint8_t> data;
  for (const size_t len : {size_t{5} * B + B / 2, size_t{1}, size_t{40} * B, size_t{3} * B}) {
    std::vector<uint8_t> w(len);
    for (size_t i = 0; i < len; ++i) w[i] = static_cast<uint8_t>(data.size() + i * 7);
    ASSERT_EQ(zeltsk_write(c, w.data(), static_cast<int>(len)), static_cast<int64_t>(len));
    data.insert(data.end(), w.begin(), w.end());
  }
  ASSERT_EQ(zeltsk_shutdown(c, 1), 0);
  std::vector<uint8_t> got;
  ASSERT_TRUE(net.RunUntil(
      [&] {
        uint8_t buf[65536];
        int64_t r;
        while ((r = zeltsk_read(k.child, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + r);
        return r == 0;
      },
      5000));
  EXPECT_EQ(got, data);
  // 50 new blocks and the empty final one: read in a few runs, while single
  // reads are left to retransmissions and the final block.
  EXPECT_GE(ReadCounts::runs, 1);
  EXPECT_LT(ReadCounts::runs, 12);
  EXPECT_GT(c->tx_stats.blk_rex, 0u);
  net.CloseAll({k.c, k.child, k.l});
}

// A request whose every entry names a block the peer has acknowledged is
// nobody's: no true receiver asks for what it reported holding. None of it
// is taken, and its number moves nothing: taken, one such request numbered
// a little ahead (anyone who knows both ports and the last number can send
// it) would make the peer's own next requests look old, and the blocks they
// ask for would wait.
TEST(TxRequests, OneForAcknowledgedBlocksOnlyMovesNothing) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  zeltsk_socket_t *c = k.c;
  // Blocks 0 to 9 arrive and are acknowledged; 10 to 19 never arrive.
  net.wire.script = [](const WirePacket &p) {
    const bool lost = pkt_is_data(p.kind()) && be_get32(p.bytes.data() + 4) >= 10;
    return zelt_testing::Verdict{lost ? 0 : 1, 0};
  };
  const std::vector<uint8_t> data(10 * c->out_block_sz, 'k');
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(zeltsk_write(c, data.data(), static_cast<int>(data.size())),
              static_cast<int64_t>(data.size()));
    ASSERT_TRUE(net.RunUntil(
        [&] {
          SockLock lock(c);
          return c->tx.next_new == 10u * (i + 1) && c->tx.acked == 10;
        },
        3000));
  }
  const uint32_t last = c->tx.rex_seq.last;
  const auto handle = [&](uint32_t seq, const std::vector<std::pair<uint32_t, uint16_t>> &entries) {
    cmn_dg_t *dg = Request(c, seq, 0x1234, entries);
    {
      SockLock lock(c);
      tx_handle_pkt(&c->tx, dg);
    }
    cmn_dg_free(dg);
  };
  handle(last + 5, {{3, 31}, {9, 32}});
  EXPECT_EQ(c->tx.rex_unsent, 2u);
  EXPECT_EQ(c->tx_stats.rex_taken, 0u);
  // The peer's own next request is taken, and its block goes out.
  handle(last + 1, {{15, 33}});
  EXPECT_EQ(c->tx.rex_stale, 0u);
  const size_t mark = net.wire.sent.size();
  net.RunFor(20);
  const std::vector<TxSent> out = DataSent(net, mark);
  EXPECT_TRUE(std::any_of(out.begin(), out.end(),
                          [](const TxSent &t) { return t.block == 15 && t.index == 33; }));
  net.wire.script = nullptr;
  net.CloseAll({k.c, k.child, k.l});
}

// A request for blocks sent and not yet acknowledged is the peer's, and its
// number is taken even when the sender's tree of pending resends is full and
// takes none of its entries: else the peer's next requests, numbered on from
// it, would look further ahead than the peer counts once they outran the
// credit, and a true peer would be refused (seen with slow readers behind a
// lossy path, whose senders' trees fill).
TEST(TxRequests, AFullTreeStillTakesTheNumbersOfThePeersRequests) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  zeltsk_socket_t *c = k.c;
  ASSERT_NO_FATAL_FAILURE(SendTenLost(net, c));
  {
    SockLock lock(c);
    // Blocks no request names fill the tree.
    for (uint64_t b = 1000000; zsk_rbt_count(c->tx.rex_tree) < TX_REX_NODES; ++b)
      ASSERT_EQ(zsk_rbt_insert(c->tx.rex_tree, b, 0, 0), 0);
    const uint32_t last = c->tx.rex_seq.last;
    // Well past the credit a gate keeps, at the slowest pace a peer may count.
    const uint32_t n = 2 * TX_REX_START_CREDIT;
    const uint64_t t0 = c->tx.rex_seq.at_us;
    for (uint32_t i = 1; i <= n; ++i) {
      cmn_dg_t *dg = RequestAt(c, last + i, t0 + i * 500, {{4, 40}});
      EXPECT_TRUE(tx_handle_pkt(&c->tx, dg)) << i;
      cmn_dg_free(dg);
    }
    EXPECT_EQ(c->tx.rex_ahead, 0u);
    EXPECT_EQ(c->tx.rex_seq.last, last + n);
    uint64_t b;
    uint16_t idx, tick;
    while (zsk_rbt_getmin(c->tx.rex_tree, &b, &idx, &tick) == 0) EXPECT_GE(b, 1000000u);
  }
  net.wire.script = nullptr;
  net.CloseAll({k.c, k.child, k.l});
}

// A request that opened under the connection's key is the peer's however far
// ahead its number lies: a queue on the path can hold the peer's requests
// back and let them go at once, faster than it counts. Without protection
// one further ahead than the peer could have counted is refused.
TEST(TxRequests, UnderProtectionAnOpenedNumberIsNeverTooFarAhead) {
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protected" : "unprotected");
    test::Rig rig(1'000'000'000, 0, test::ProposeAesIf(protect));
    ASSERT_NO_FATAL_FAILURE(rig.Establish(protect));
    zeltsk_socket_t *c = rig.k.c;
    ASSERT_NO_FATAL_FAILURE(SendTenLost(rig.net, c));
    {
      SockLock lock(c);
      const uint32_t far = c->tx.rex_seq.last + 100000;
      cmn_dg_t *dg = Request(c, far, 0x1234, {{4, 40}});
      EXPECT_EQ(tx_handle_pkt(&c->tx, dg), protect);
      cmn_dg_free(dg);
      EXPECT_EQ(c->tx.rex_ahead, protect ? 0u : 1u);
      EXPECT_EQ(c->tx.rex_seq.last == far, protect);
    }
    rig.net.wire.script = nullptr;
    rig.net.CloseAll({rig.k.c, rig.k.child, rig.k.l});
  }
}

// The peer asks for the gaps below blocks it holds at the rate the path
// carries, which a slow reader's low grant does not lower: up to the
// direction's target. A sender granted 1 Mbit/s with a target of 1 Gbit/s
// takes every request of a peer asking 4 times a millisecond for a second.
TEST(TxRequests, APeerAskingAtThePathsRateIsNotRefusedForALowGrant) {
  test::Rig rig(1'000'000'000);
  rig.Establish();
  zeltsk_socket_t *c = rig.k.c;
  ASSERT_NO_FATAL_FAILURE(SendTenLost(rig.net, c));
  {
    SockLock lock(c);
    c->tx.rate = c->tx.granted = 1'000'000;
    const uint32_t last = c->tx.rex_seq.last;
    const uint64_t t0 = c->tx.rex_seq.at_us;
    for (uint32_t i = 1; i <= 4000; ++i) {
      cmn_dg_t *dg = RequestAt(c, last + i, t0 + i * 250, {{4, 40}});
      tx_handle_pkt(&c->tx, dg);
      cmn_dg_free(dg);
    }
    EXPECT_EQ(c->tx.rex_ahead, 0u);
    EXPECT_EQ(c->tx.rex_seq.last, last + 4000);
  }
  rig.net.wire.script = nullptr;
  rig.net.CloseAll({rig.k.c, rig.k.child, rig.k.l});
}

}  // namespace
}  // namespace zsk
