#include "dpkt.h"

#include "sock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ctrl_msg.h"
#include "oxplatform/oxerrno.h"
#include "pkt.h"
#include "seq_window.h"

namespace zsk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes dg_bytes(const cmn_dg_t *dg) {
  return Bytes(dg->start, dg->data_end);
}

// A received datagram holding exactly b.
cmn_dg_t *received(zeltsk_socket_t *s, const Bytes &b) {
  cmn_dg_t *dg = cmn_dg_alloc(s, 0, static_cast<uint32_t>(b.size()));
  if (!b.empty()) memcpy(dg->begin, b.data(), b.size());
  dg->data_end = dg->begin + b.size();
  return dg;
}

TEST(DataPacket, HeaderLayoutAndReadBack) {
  zeltsk_socket_t s{};
  cmn_dg_t *dg = cmn_dg_alloc(&s, 0x5A, 100);
  dg->start[1] = 0x77;  // packet processing's byte stays
  const data_hdr_t h{0x5A, 0xBEEF, 0x12345678, 65535};
  data_hdr_write(dg, &h);
  ASSERT_EQ(cmn_dg_append(dg, "ab", 2), 0);
  EXPECT_EQ(dg_bytes(dg),
            (Bytes{0x5A, 0x77, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78, 0, 0, 0xFF, 0xFF, 'a', 'b'}));
  data_hdr_t r{};
  ASSERT_EQ(data_hdr_read(dg, &r), 0);
  EXPECT_EQ(r.type, h.type);
  EXPECT_EQ(r.tick, h.tick);
  EXPECT_EQ(r.wire_block, h.wire_block);
  EXPECT_EQ(r.rex_index, h.rex_index);
  cmn_dg_free(dg);

  for (const Bytes &bad : {Bytes(11, 0x58), Bytes{0x52, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    cmn_dg_t *d = received(&s, bad);
    EXPECT_EQ(data_hdr_read(d, &r), 22);
    cmn_dg_free(d);
  }
}

TEST(DataPacket, TypeClassification) {
  struct Row {
    uint8_t type;
    bool final, rex, net, vlink;
  };
  const Row rows[] = {
      {0x58, false, false, false, false}, {0x59, false, false, true, false},
      {0x5A, false, true, false, false},  {0x5C, false, false, false, true},
      {0x5B, false, true, true, false},   {0x78, true, false, false, false},
      {0x7A, true, false, false, false},  {0x7F, true, false, false, false},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(data_is_final(r.type), r.final) << int(r.type);
    EXPECT_EQ(data_has_rex_tick(r.type), r.rex) << int(r.type);
    EXPECT_EQ(data_has_net_tick(r.type), r.net) << int(r.type);
    EXPECT_EQ(data_has_vlink_tick(r.type), r.vlink) << int(r.type);
  }
}

TEST(RexReq, BuildStopsAtTheReserveAndParsesBack) {
  zeltsk_socket_t s{};
  // Room for the header, three entries and a 28-byte reserve (the trailer
  // room that cmn_dg_alloc adds is part of it).
  cmn_dg_t *dg = cmn_dg_alloc(&s, PROTOCOL_REX_REQ, 12 + 18 + 4);
  const uint32_t reserve = 28;
  EXPECT_EQ(rexreq_room(dg, reserve), 3u);
  EXPECT_EQ(rexreq_add(dg, reserve, 0x01020304, 1), 0);
  EXPECT_EQ(rexreq_add(dg, reserve, 0xFFFFFFFF, 0xFFFF), 0);
  EXPECT_EQ(rexreq_room(dg, reserve), 1u);
  EXPECT_EQ(rexreq_add(dg, reserve, 7, 65535), 0);
  EXPECT_EQ(rexreq_room(dg, reserve), 0u);
  EXPECT_EQ(rexreq_add(dg, reserve, 8, 9), OX_EBUFFER);
  EXPECT_EQ(rexreq_count(dg), 3);
  rexreq_finish(dg, 0xA1B2, 0xC0FFEE01);
  EXPECT_EQ(dg_bytes(dg),
            (Bytes{0x52, 0, 0xA1, 0xB2, 0,    3,   0xC0, 0xFF, 0xEE, 0x01, 0,    0,  // header
                   1,    2, 3,    4,    0,    1,   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0,    0, 0,    7,    0xFF, 0xFF}));
  rexreq_t r{};
  ASSERT_EQ(rexreq_parse(dg, &r), 0);
  EXPECT_EQ(r.tick, 0xA1B2);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.seq, 0xC0FFEE01u);
  uint32_t w;
  uint16_t idx;
  rexreq_entry(&r, 1, &w, &idx);
  EXPECT_EQ(w, 0xFFFFFFFFu);
  EXPECT_EQ(idx, 0xFFFF);
  cmn_dg_free(dg);
}

// What a request datagram holds: none when the reserve takes all the room,
// never more than a full request.
TEST(RexReq, RoomCountsWholeEntriesUpToAFullRequest) {
  zeltsk_socket_t s{};
  struct Row {
    uint32_t size, reserve, want;
  };
  const Row rows[] = {
      {296, 28, 42},   {296, 48, 39}, {1492, 28, 240}, {1492, 48, 238},
      {10000, 0, 240}, {40, 28, 0},   {40, 60, 0},
  };
  for (const Row &r : rows) {
    // cmn_dg_alloc adds the trailer's room behind an exact size; the row's
    // size is the datagram without it.
    cmn_dg_t *dg = cmn_dg_alloc(&s, PROTOCOL_REX_REQ, r.size - PKT_TRAILER_LEN);
    EXPECT_EQ(rexreq_room(dg, r.reserve), r.want) << r.size << " " << r.reserve;
    cmn_dg_free(dg);
  }
}

TEST(RexReq, ParseChecksLengths) {
  zeltsk_socket_t s{};
  const Bytes hdr0{0x52, 0, 0, 1, 0, 0, 0, 0, 0, 5, 0, 0};
  struct Row {
    const char *what;
    Bytes pkt;
    int rc;
  };
  Bytes one = hdr0;
  one[5] = 1;
  one.insert(one.end(), {0, 0, 0, 9, 0, 2});
  Bytes count_too_big = one;
  count_too_big[5] = 2;
  Bytes trailing = one;
  trailing.push_back(0);
  Bytes huge = hdr0;
  huge[4] = huge[5] = 0xFF;
  Bytes other = one;
  other[0] = 0x53;
  const Row rows[] = {
      {"no entries", hdr0, 0},
      {"one entry", one, 0},
      {"header cut", Bytes(hdr0.begin(), hdr0.end() - 1), EINVAL},
      {"empty", Bytes{}, EINVAL},
      {"count above the entries", count_too_big, EINVAL},
      {"a byte after the entries", trailing, EINVAL},
      {"count 65535 without entries", huge, EINVAL},
      {"not a request", other, EINVAL},
  };
  for (const Row &r : rows) {
    cmn_dg_t *dg = received(&s, r.pkt);
    rexreq_t q{};
    EXPECT_EQ(rexreq_parse(dg, &q), r.rc) << r.what;
    cmn_dg_free(dg);
  }
}

// Entries name blocks relative to what the sender has sent: never-sent blocks
// and numbers below block 0 are dropped, and decoding moves nothing.
TEST(RexReq, EntriesDecodedAgainstTheSender) {
  zeltsk_socket_t s{};
  const uint64_t base = uint64_t{5} << 32;  // the sender is past several wraps
  zelt_blockno_t bn{base + 99};
  const uint64_t next_new = base + 100;
  struct Row {
    uint32_t wire;
    int rc;
    uint64_t block;
  };
  const Row rows[] = {
      {50, 0, base + 50},        {99, 0, base + 99}, {100, 34, 0},  // never sent
      {0x80000000, ERANGE, 0},                                      // far ahead: never sent
      {0xFFFFFFFF, 0, base - 1},                                    // just behind the wrap
  };
  cmn_dg_t *dg = cmn_dg_alloc(&s, PROTOCOL_REX_REQ, 12 + 6 * 5);
  for (const Row &r : rows) ASSERT_EQ(rexreq_add(dg, 0, r.wire, 3), 0);
  rexreq_finish(dg, 0, 0);
  rexreq_t q{};
  ASSERT_EQ(rexreq_parse(dg, &q), 0);
  for (uint16_t i = 0; i < q.count; ++i) {
    uint64_t b = 0;
    uint16_t idx = 0;
    EXPECT_EQ(rexreq_entry_block(&q, i, &bn, next_new, &b, &idx), rows[i].rc) << i;
    if (rows[i].rc == 0) {
      EXPECT_EQ(b, rows[i].block) << i;
    }
  }
  EXPECT_EQ(bn.highest, base + 99);
  cmn_dg_free(dg);

  // Below block 0 on a young connection.
  zelt_blockno_t young{10};
  dg = received(&s, Bytes{0x52, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0, 0, 1});
  ASSERT_EQ(rexreq_parse(dg, &q), 0);
  uint64_t b;
  uint16_t idx;
  EXPECT_EQ(rexreq_entry_block(&q, 0, &young, UINT64_MAX, &b, &idx), ERANGE);
  cmn_dg_free(dg);
}

// A peer's sequence numbers pass the gate as far ahead as it could have
// counted since the last one taken: a credit that grows with time up to a cap
// and that every number taken spends, of which no more than a slack outlives
// a number taken; a number behind the last one is old. The rows run in order
// on one gate: last 5 at time 0, credit 10, 2 a ms, slack 10, at most 100.
TEST(SeqGate, TakesWhatThePeerCouldHaveCounted) {
  constexpr seq_pace_t pace{2, 10, 100};
  constexpr auto kTake = seq_verdict_t::kTake;
  constexpr auto kBehind = seq_verdict_t::kBehind;
  constexpr auto kAhead = seq_verdict_t::kAhead;
  struct Row {
    const char *name;
    uint64_t ms;
    uint32_t seq;
    seq_verdict_t verdict;
  };
  const Row rows[] = {
      {"the last one again", 0, 5, kTake},
      {"one behind", 0, 4, kBehind},
      {"half the space behind", 0, 5 + (uint32_t{1} << 31), kBehind},
      {"past the start credit", 0, 16, kAhead},
      {"within it", 0, 12, kTake},
      {"a walk spends the credit", 0, 15, kTake},
      {"and stops when it is spent", 0, 16, kAhead},
      {"the credit grows with time", 2, 19, kTake},
      {"but no faster than the pace", 2, 20, kAhead},
      {"up to its cap", 1000, 119, kTake},
      {"never beyond", 1000, 120, kAhead},
      // A peer that numbers one packet a second leaves most of its credit
      // unspent; none of it is saved up beyond the slack.
      {"a quiet peer's next", 2000, 120, kTake},
      {"a second on, the next", 3000, 121, kTake},
      {"what it left unspent is gone", 3000, 121 + 10 + 1, kAhead},
      {"but the slack stays", 3000, 121 + 10, kTake},
      {"far ahead", 5000, 1000024, kAhead},
  };
  seq_gate_t g = seq_gate_make(5, 0, 10);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const seq_verdict_t v = seq_gate_check(&g, r.seq, r.ms * 1000, pace);
    EXPECT_EQ(v, r.verdict);
    if (v == kTake) seq_gate_take(&g, r.seq, r.ms * 1000, pace);
  }
  EXPECT_EQ(g.last, 131u);

  // Across the wrap of 2^32.
  g = seq_gate_make(0xFFFFFFF0, 0, 10);
  EXPECT_EQ(seq_gate_check(&g, 0xFFFFFFF0, 0, pace), kTake);
  EXPECT_EQ(seq_gate_check(&g, 0xFFFFFFEF, 0, pace), kBehind);
  EXPECT_EQ(seq_gate_check(&g, 5, 0, pace), kAhead);
  EXPECT_EQ(seq_gate_check(&g, 5, 5000 * 1000, pace), kTake);
}

// A peer that counts at its pace, or near it, has every number taken however
// the time between two falls against the millisecond: the part of a number
// the credit has grown by and not yet granted carries over to the next. Each
// row: 10,000 numbers, each one on from the last, every every_us (or
// alternately every_us and then_us apart: at its pace on the whole, ahead of
// it half the time) from 256 of starting credit (as the senders and the
// control channel start). Right after the last one, a number further ahead
// than the slack allows is still refused, and a millisecond later one
// further than a millisecond's pace more.
TEST(SeqGate, APeerCountingAtItsPaceIsNeverRefused) {
  struct Row {
    const char *name;
    seq_pace_t pace;
    uint64_t every_us;
    uint64_t then_us = 0;
  };
  const Row rows[] = {
      {"2 a ms, one every 0.5 ms", {2, 256, 2 * 60000}, 500},
      {"2 a ms, one every 0.7 ms", {2, 256, 2 * 60000}, 700},
      {"3 a ms, one every 334 us", {3, 256, 3 * 60000}, 334},
      {"10 a ms, one every 0.5 ms", {10, 256, 10 * 60000}, 500},
      {"10 a ms, one every 0.1 ms", {10, 256, 10 * 60000}, 100},
      {"100 a ms, one every 13 us", {100, 256, 100 * 60000}, 13},
      {"the control channel's, one every 0.5 ms", CTRL_SEQ_PACE, 500},
      {"the control channel's, at its pace", CTRL_SEQ_PACE, 125},
      {"1 a ms, alternately 0.5 and 1.5 ms apart", {1, 256, 60000}, 500, 1500},
      {"the control channel's, alternately 62 and 188 us apart", CTRL_SEQ_PACE, 62, 188},
  };
  constexpr uint32_t kRequests = 10'000;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const uint32_t first = 0xFFFFF000;  // across the wrap of 2^32 on the way
    seq_gate_t g = seq_gate_make(first, 0, 256);
    uint32_t refused = 0, first_refused = 0;
    uint64_t t = 0;
    for (uint32_t k = 1; k <= kRequests; ++k) {
      t += k % 2 == 0 && r.then_us != 0 ? r.then_us : r.every_us;
      if (seq_gate_check(&g, first + k, t, r.pace) != seq_verdict_t::kTake) {
        if (refused++ == 0) first_refused = k;
        continue;
      }
      seq_gate_take(&g, first + k, t, r.pace);
    }
    EXPECT_EQ(refused, 0u) << "the first at number " << first_refused;
    const uint32_t last = first + kRequests;
    ASSERT_EQ(g.last, last);
    EXPECT_EQ(seq_gate_check(&g, last + 256, t, r.pace), seq_verdict_t::kTake);
    EXPECT_EQ(seq_gate_check(&g, last + 257, t, r.pace), seq_verdict_t::kAhead);
    const uint32_t ms_later = last + 256 + static_cast<uint32_t>(r.pace.per_ms);
    EXPECT_EQ(seq_gate_check(&g, ms_later, t + 1000, r.pace), seq_verdict_t::kTake);
    EXPECT_EQ(seq_gate_check(&g, ms_later + 1, t + 1000, r.pace), seq_verdict_t::kAhead);
  }
}

// The receive thread was behind: a peer counting at its pace is read in
// bursts, each what the peer sent since the last, stamped with the time of
// the read and the time the first of it may have waited. None is refused,
// though each burst holds more than the slack; a number ahead of what the
// burst's time allows still is. Without the wait, a burst is allowed no more
// than the slack and what the time since the last number grants.
TEST(SeqGate, ABacklogReadLateIsNotRefused) {
  constexpr seq_pace_t pace{10, 256, 10 * 60000};
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "the wait told" : "no wait told");
    seq_gate_t g = seq_gate_make(0, 0, 256);
    uint32_t refused = 0;
    uint32_t seq = 0;
    uint64_t t = 0;
    // Bursts of 100 ms: 1,000 numbers each, the peer's whole pace.
    for (int burst = 0; burst < 10; ++burst) {
      t += 100'000;
      for (int k = 0; k < 1000; ++k) {
        ++seq;
        if (seq_gate_check(&g, seq, t, pace) != seq_verdict_t::kTake) {
          ++refused;
          continue;
        }
        seq_gate_take(&g, seq, t, pace, told ? 100'000 : 0);
      }
    }
    if (told) {
      EXPECT_EQ(refused, 0u);
      EXPECT_EQ(g.last, seq);
      // What a burst spent is gone: the next number is allowed no more than
      // the slack beyond it.
      EXPECT_EQ(seq_gate_check(&g, seq + 256, t, pace), seq_verdict_t::kTake);
      EXPECT_EQ(seq_gate_check(&g, seq + 258, t, pace), seq_verdict_t::kAhead);
    } else {
      EXPECT_GT(refused, 0u);
    }
  }
}

// One forged number taken ahead makes the peer's own numbers look old; they
// keep coming, in order, between the number taken before it and it, and once
// three in a row have come over 200 ms the next is taken. A burst reordered
// on the way, an older number or one far behind starts nothing of the kind,
// nor do numbers walking up from far behind. Forged numbers that keep landing
// far ahead hold the peer's run back no longer: its numbers are taken at
// once from then on, until its own next is taken ahead.
TEST(SeqGate, ThePeersOwnNumbersBehindAForgedOneWinBack) {
  constexpr seq_pace_t pace{2, 10, 1000};
  struct Row {
    const char *name;
    uint64_t ms;
    uint32_t seq;
    seq_verdict_t verdict;
  };
  constexpr auto kTake = seq_verdict_t::kTake;
  constexpr auto kBehind = seq_verdict_t::kBehind;
  const Row rows[] = {
      {"the forged one", 0, 108, kTake},
      {"a burst reordered from before it", 1, 97, kBehind},
      {"", 1, 98, kBehind},
      {"", 2, 99, kBehind},
      {"", 3, 100, kBehind},
      {"the peer's, in order", 100, 101, kBehind},
      {"", 200, 102, kBehind},
      {"an older one", 201, 90, kBehind},
      {"far behind", 210, 0xFFFFF000, kBehind},
      {"three in a row over 200 ms", 300, 103, kTake},
      {"the peer's next ends the run", 310, 104, kTake},
      {"a forged one lands again", 400, 150, kTake},
      {"the peer's, behind it", 420, 105, kBehind},
      {"", 500, 106, kBehind},
      {"another forged one lands", 550, 190, kTake},
      {"the run wins all the same", 620, 107, kTake},
      {"a third forged one lands", 700, 230, kTake},
      {"the peer's next of the run, at once", 710, 108, kTake},
      {"the peer's next taken ahead ends the run", 720, 109, kTake},
      {"an older one is old again", 730, 105, kBehind},
      {"numbers walking up from far behind", 800, 40, kBehind},
      {"", 900, 50, kBehind},
      {"", 1000, 60, kBehind},
      {"never win", 1100, 70, kBehind},
  };
  seq_gate_t g = seq_gate_make(100, 0, 10);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const seq_verdict_t v = seq_gate_check(&g, r.seq, r.ms * 1000, pace);
    EXPECT_EQ(v, r.verdict) << r.seq;
    if (v == kTake) {
      seq_gate_take(&g, r.seq, r.ms * 1000, pace);
    } else {
      seq_gate_note_behind(&g, r.seq, r.ms * 1000, pace);
    }
  }
  EXPECT_EQ(g.last, 109u);
}

}  // namespace
}  // namespace zsk
