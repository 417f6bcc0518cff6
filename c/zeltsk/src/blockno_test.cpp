#include "blockno.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>

namespace zsk {
namespace {

constexpr uint64_t k30 = uint64_t{1} << 30;
constexpr uint64_t k32 = uint64_t{1} << 32;

TEST(Blockno, Encode) {
  struct Row {
    uint64_t highest, b;
    int rc;
    uint64_t highest_after;
  };
  const Row rows[] = {
      {0, 0, 0, 0},
      {0, k30, 0, k30},                      // exactly 2^30 ahead
      {0, k30 + 1, ERANGE, 0},               // one more
      {k32 + 5, k32 + 5 - k30, 0, k32 + 5},  // 2^30 behind: highest stays
      {k32 + 5, 5, ERANGE, k32 + 5},         // 2^32 behind
      {k32 - 3, k32 + 7, 0, k32 + 7},        // across the 32-bit wrap
  };
  for (const Row &r : rows) {
    zelt_blockno_t bn{r.highest};
    uint32_t w = 0xDEADBEEF;
    EXPECT_EQ(zelt_blockno_encode(&bn, &w, r.b), r.rc) << r.highest << " " << r.b;
    EXPECT_EQ(bn.highest, r.highest_after);
    EXPECT_EQ(w, r.rc == 0 ? static_cast<uint32_t>(r.b) : 0xDEADBEEF);
  }
}

TEST(Blockno, DecodeNeverMovesTheHighest) {
  struct Row {
    uint64_t highest;
    uint32_t w;
    int rc;
    uint64_t out;
  };
  const Row rows[] = {
      {0, 0, 0, 0},
      {0, 5, 0, 5},
      {k32 + 10, 5, 0, k32 + 5},            // behind
      {k32 + 10, 0xFFFFFFF0, 0, k32 - 16},  // behind, across the wrap
      {0xFFFFFFF0, 0x10, 0, k32 + 0x10},    // ahead, across the wrap
      {k32 * 7, 0x7FFFFFFF, 0, k32 * 7 + 0x7FFFFFFF},
      {uint64_t{1} << 31, 0, 0, k32},        // halfway: taken ahead
      {0, 0xFFFFFFFF, ERANGE, k32 - 1},      // would lie below block 0
      {100, 0xFFFFFF00, ERANGE, k32 - 256},  // likewise
      {100, 0x80000000, 0, 0x80000000},      // ahead, not below 0
  };
  for (const Row &r : rows) {
    zelt_blockno_t bn{r.highest};
    uint64_t out = 0;
    EXPECT_EQ(zelt_blockno_decode(&bn, &r.w, &out), r.rc) << r.highest << " " << r.w;
    EXPECT_EQ(out, r.out) << r.highest << " " << r.w;
    EXPECT_EQ(zelt_blockno_calc(&bn, r.w), r.out);
    EXPECT_EQ(bn.highest, r.highest);
  }
  zelt_blockno_t bn{50};
  zelt_blockno_accept(&bn, 40);
  EXPECT_EQ(bn.highest, 50u);
  zelt_blockno_accept(&bn, 60);
  EXPECT_EQ(bn.highest, 60u);
}

// A sender's numbers, reordered and repeated within the codec's reach, reach
// the receiver as the numbers sent, across several 32-bit wraps.
TEST(Blockno, RoundTripThroughReorderingAcrossWraps) {
  std::mt19937_64 rng(7);
  zelt_blockno_t tx, rx;
  zelt_blockno_init(&tx);
  zelt_blockno_init(&rx);
  uint64_t next = 0;
  for (int i = 0; i < 200000; ++i) {
    next += rng() % (uint64_t{1} << 18);  // big strides to cross wraps quickly
    const uint64_t back = rng() % (uint64_t{1} << 29);
    const uint64_t b = next > back && (rng() & 1) ? next - back : next;
    uint32_t w;
    ASSERT_EQ(zelt_blockno_encode(&tx, &w, b), 0);
    uint64_t got;
    ASSERT_EQ(zelt_blockno_decode(&rx, &w, &got), 0);
    ASSERT_EQ(got, b) << i;
    zelt_blockno_accept(&rx, got);
  }
  EXPECT_GT(next, 4 * k32);
}

}  // namespace
}  // namespace zsk
