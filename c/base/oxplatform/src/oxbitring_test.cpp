#include "oxplatform/oxbitring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

struct Ring {
  explicit Ring(uint32_t n) : words(OX_BITMAP_WORDS(n)) { ox_bitring_init(&r, words.data(), n); }
  std::vector<ox_bitmap_t> words;
  ox_bitring_t r;
};

TEST(OxBitring, InOrderAndGapFilling) {
  Ring a(64);
  EXPECT_EQ(ox_bitring_set(&a.r, 0), 0);
  EXPECT_EQ(a.r.head, 1u);
  EXPECT_EQ(a.r.tail, 2u);
  EXPECT_EQ(ox_bitring_set(&a.r, 5), 0);
  for (uint64_t s = 1; s < 5; s++) EXPECT_EQ(ox_bitring_set(&a.r, s), 0);
  EXPECT_EQ(a.r.head, 6u);
  EXPECT_EQ(a.r.count, 0u);
  EXPECT_EQ(ox_bitring_set(&a.r, 0), 1);  // below the head
  EXPECT_EQ(ox_bitring_set(&a.r, 8), 0);
  EXPECT_EQ(ox_bitring_set(&a.r, 8), 1);  // twice
  EXPECT_EQ(ox_bitring_set(&a.r, 6 + 64), -1);
  EXPECT_EQ(ox_bitring_set(&a.r, 6 + 63), 0);
}

// A stale bit from the previous turn of the ring must not hide a new number.
TEST(OxBitring, StaleBitClearedWhenWindowMoves) {
  Ring a(8);
  EXPECT_EQ(ox_bitring_set(&a.r, 1), 0);  // out of order
  EXPECT_EQ(ox_bitring_set(&a.r, 0), 0);  // head jumps over 1 to 2
  EXPECT_EQ(a.r.head, 2u);
  EXPECT_EQ(a.r.tail, 3u);
  EXPECT_EQ(ox_bitring_set(&a.r, 9), 0);
  EXPECT_EQ(a.r.count, 1u);
  EXPECT_EQ(ox_bitring_countbits(&a.r), 1u);
}

// Random arrivals against a set of received numbers, for sizes that are and
// are not multiples of 64, over many turns of the ring.
TEST(OxBitring, MatchesSetModel) {
  for (uint32_t n : {1u, 7u, 64u, 65u, 200u, 256u}) {
    SCOPED_TRACE(n);
    std::mt19937_64 rng(n);
    Ring a(n);
    std::set<uint64_t> got;  // received numbers at or above the head
    uint64_t head = 0, tail = 1;
    for (int i = 0; i < 40000; i++) {
      uint64_t s;
      switch (rng() % 8) {
        case 0:
          s = head > 0 ? rng() % head : 0;
          break;  // old
        case 1:
          s = head + n + rng() % (2 * n + 1);
          break;  // beyond
        case 2:
        case 3:
        case 4:
          s = head + rng() % n;
          break;  // anywhere in the window
        default:
          s = head + rng() % std::min<uint32_t>(n, 3);
          break;  // near the head
      }
      int want;
      if (s < head || got.count(s))
        want = 1;
      else if (s >= head + n)
        want = -1;
      else {
        want = 0;
        got.insert(s);
        tail = std::max(tail, s + 1);
        while (got.count(head)) got.erase(head++);
        tail = std::max(tail, head + 1);
      }
      ASSERT_EQ(ox_bitring_set(&a.r, s), want) << "step " << i << " s " << s;
      ASSERT_EQ(a.r.head, head);
      ASSERT_EQ(a.r.tail, tail);
      ASSERT_EQ(a.r.count, got.size());
      ASSERT_EQ(ox_bitring_countbits(&a.r), got.size());
    }
    EXPECT_GT(head, 20u * n);  // the ring turned many times
  }
}

}  // namespace
