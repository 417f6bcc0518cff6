#include "close_body.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using Bytes = std::vector<uint8_t>;

// A close written out by hand from the layout. Each 64-bit field has its own
// top and bottom byte, so a field in the wrong place or cut to 32 bits shows.
const Bytes kGolden = {
    0x46, 0x11, 0x00, 0x00,                          // kind 'F', session id, zero
    0x00, 0x00, 0x00, 0x03,                          // close sequence
    0x00, 0x00, 0x00, 0x64,                          // rtt 100
    0x00, 0x00, 0x00, 0xc8,                          // rex_rtt 200
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11,  // 16 rx rex_rqs
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22,  // 24 rx blk_tot
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33,  // 32 rx blk_drp
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44,  // 40 rx byt_tot
    0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55,  // 48 rx byt_use
    0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x66,  // 56 tx rex_rqs
    0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x77,  // 64 tx blk_tot
    0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88,  // 72 tx blk_rex
    0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x99,  // 80 tx byt_org
    0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xaa,  // 88 tx blk_dup
    0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xbb,  // 96 tx byt_tot
    0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xcc,  // 104 tx byt_rex
    0x0d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xdd,  // 112 ctl sent
    0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xee,  // 120 ctl rcvd
};

constexpr uint64_t V(uint64_t top, uint64_t low) {
  return top << 56 | low;
}

// The local statistics of the golden close, taken from the two records.
zsk_close_stats_t GoldenStats() {
  zsk_tx_stats_t tx{};
  tx.rex_rqs = V(6, 0x66);
  tx.blk_tot = V(7, 0x77);
  tx.blk_rex = V(8, 0x88);
  tx.byt_org = V(9, 0x99);
  tx.blk_dup = V(10, 0xaa);
  tx.byt_tot = V(11, 0xbb);
  tx.byt_rex = V(12, 0xcc);
  tx.blk_org = 1;  // not part of the close
  zsk_rx_stats_t rx{};
  rx.rex_rqs = V(1, 0x11);
  rx.blk_tot = V(2, 0x22);
  rx.blk_drp = V(3, 0x33);
  rx.byt_tot = V(4, 0x44);
  rx.byt_use = V(5, 0x55);
  rx.blk_org = 2;  // not part of the close
  return close_stats_fill(&tx, &rx, 100, 200, V(13, 0xdd), V(14, 0xee));
}

TEST(CloseBody, GoldenCloseFromTheStatisticsRecords) {
  ASSERT_EQ(kGolden.size(), CLOSE_BODY_LEN);
  const zsk_close_stats_t st = GoldenStats();
  uint8_t buf[CLOSE_BODY_LEN];
  ASSERT_EQ(close_body_encode(0x46, 0x11, 3, &st, buf, sizeof buf), CLOSE_BODY_LEN);
  EXPECT_EQ(Bytes(buf, buf + sizeof buf), kGolden);

  uint8_t kind = 0;
  uint32_t seq = 0;
  zsk_close_stats_t got{};
  ASSERT_EQ(close_body_decode(kGolden.data(), kGolden.size(), &kind, &seq, &got), 0);
  EXPECT_EQ(kind, 0x46);
  EXPECT_EQ(seq, 3u);
  // The sender's byte counts at 80..111 are not in record order.
  EXPECT_EQ(got.tx_byt_org, V(9, 0x99));
  EXPECT_EQ(got.tx_blk_dup, V(10, 0xaa));
  EXPECT_EQ(got.tx_byt_tot, V(11, 0xbb));
  EXPECT_EQ(got.tx_byt_rex, V(12, 0xcc));
  EXPECT_EQ(got.rtt, 100u);
  EXPECT_EQ(got.rex_rtt, 200u);
  // Everything else: what was read writes the same bytes again.
  ASSERT_EQ(close_body_encode(0x46, 0x11, 3, &got, buf, sizeof buf), CLOSE_BODY_LEN);
  EXPECT_EQ(Bytes(buf, buf + sizeof buf), kGolden);
}

TEST(CloseBody, CloseAckRoundTripWithExtremeValues) {
  zsk_close_stats_t st{};
  st.rtt = UINT32_MAX;
  st.tx_byt_tot = UINT64_MAX;
  st.ctl_rcvd = 1;
  // A datagram may be longer than the body; only the body is read.
  uint8_t buf[CLOSE_BODY_LEN + 24] = {};
  ASSERT_EQ(close_body_encode(0x47, 0, UINT32_MAX, &st, buf, sizeof buf), CLOSE_BODY_LEN);
  uint8_t kind = 0;
  uint32_t seq = 0;
  zsk_close_stats_t got{};
  ASSERT_EQ(close_body_decode(buf, sizeof buf, &kind, &seq, &got), 0);
  EXPECT_EQ(kind, 0x47);
  EXPECT_EQ(seq, UINT32_MAX);
  EXPECT_EQ(got.rtt, UINT32_MAX);
  EXPECT_EQ(got.tx_byt_tot, UINT64_MAX);
  EXPECT_EQ(got.ctl_rcvd, 1u);
  EXPECT_EQ(got.tx_byt_org, 0u);
}

TEST(CloseBody, RefusesRuntsAndOtherKinds) {
  const zsk_close_stats_t st = GoldenStats();
  uint8_t buf[CLOSE_BODY_LEN];
  EXPECT_EQ(close_body_encode(0x46, 0, 0, &st, buf, CLOSE_BODY_LEN - 1), 0u);
  EXPECT_EQ(close_body_encode(0x53, 0, 0, &st, buf, sizeof buf), 0u);

  Bytes other = kGolden;
  other[0] = 0x53;
  struct Row {
    const char *name;
    const uint8_t *data;
    size_t len;
  };
  const Row rows[] = {
      {"empty", kGolden.data(), 0},
      {"one byte short", kGolden.data(), CLOSE_BODY_LEN - 1},
      {"header only", kGolden.data(), 8},
      {"no buffer", nullptr, CLOSE_BODY_LEN},
      {"not a close", other.data(), other.size()},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    uint8_t kind = 0xff;
    uint32_t seq = 77;
    zsk_close_stats_t got{};
    got.ctl_sent = 5;
    EXPECT_EQ(close_body_decode(r.data, r.len, &kind, &seq, &got), EINVAL);
    EXPECT_EQ(kind, 0xff);
    EXPECT_EQ(seq, 77u);
    EXPECT_EQ(got.ctl_sent, 5u);
  }
}

TEST(CloseBody, StatisticsLine) {
  ztest::LogLines log;
  zsk_close_stats_t st{};
  st.tx_blk_tot = 1;
  st.tx_blk_rex = 2;
  st.tx_blk_dup = 3;
  st.tx_rex_rqs = 4;
  st.tx_byt_tot = 5;
  st.tx_byt_org = 6;
  st.tx_byt_rex = 7;
  st.rx_blk_tot = 8;
  st.rx_blk_drp = 9;
  st.rx_byt_tot = 10;
  st.rx_byt_use = 11;
  st.rx_rex_rqs = 12;
  st.rtt = 13;
  st.rex_rtt = 14;
  st.ctl_sent = 15;
  st.ctl_rcvd = 16;
  close_stats_log("3:", "PEER", &st);
  const auto lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].text,
            "3:shutdown PEER tx(blk_tot:1 blk_rex:2 blk_dup:3 rex_rqs:4 byt_tot:5 byt_org:6 "
            "byt_rex:7) rx(blk_tot:8 blk_drp:9 byt_tot:10 byt_use:11 rex_rqs:12 rtt:13 "
            "rex_rtt:14) ctl(sent:15 rcvd:16)");
}

}  // namespace
}  // namespace zsk
