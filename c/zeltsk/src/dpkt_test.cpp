#include "dpkt.h"

#include "sock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "pkt.h"
#include "seq_window.h"

namespace zsk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const cmn_dg_t *dg) {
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
  EXPECT_EQ(bytes_of(dg),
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
  EXPECT_EQ(bytes_of(dg),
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

// A peer's sequence numbers are taken a window's width either side of the
// expected one, across the wrap of 2^32, and the expected value follows those
// ahead by at most a step per packet.
TEST(SeqWindow, TakesNumbersNearTheExpectedOneAndFollowsSlowly) {
  constexpr uint32_t W = 1000;
  struct Row {
    uint32_t seq, expected;
    bool in;
    uint32_t after;
  };
  const Row rows[] = {
      {5, 5, true, 5},
      {6, 5, true, 6},
      {5 + W, 5, true, 5 + SEQ_STEP},
      {6 + W, 5, false, 5},
      {2, 5, true, 5},
      {0xFFFFFFF0, 3, true, 3},
      {3, 0xFFFFFFF0, true, 3},
      {0xFFFFFFF0 + W, 0xFFFFFFF0, true, 0xFFFFFFF0 + SEQ_STEP},
      {3 - W - 1, 3, false, 3},
      {0x80000005, 5, false, 5},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.seq);
    EXPECT_EQ(seq_in_window(r.seq, r.expected, W), r.in);
    uint32_t e = r.expected;
    if (r.in) seq_follow(&e, r.seq);
    EXPECT_EQ(e, r.after);
  }
}

}  // namespace
}  // namespace zsk
