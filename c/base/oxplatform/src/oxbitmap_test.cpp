/*
 * Tests the bit helpers with a table of fixed values, a search over four words, and random ranges
 * whose results are compared with a plain bit vector.
 */
#include "oxplatform/oxbitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

TEST(OxBitmap, FindFirstAndCountTable) {
  struct Case {
    uint64_t v;
    int ffs, pop;
  };
  const Case cases[] = {
      {0, 0, 0},      {1, 1, 1},    {32, 6, 1}, {0x8000000000000000ull, 64, 1},
      {~0ull, 1, 64}, {0xf0, 5, 4},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ox_ffs64(c.v), c.ffs) << c.v;
    EXPECT_EQ(ox_popcnt(c.v), c.pop) << c.v;
    EXPECT_EQ(ox_popcnt64(c.v), c.pop) << c.v;
  }
  EXPECT_EQ(ox_popcnt32(0xffffffffu), 32);
}

TEST(OxBitmap, FirstValueOver224Bits) {
  ox_bitmap_t bits[4] = {};
  EXPECT_EQ(ox_bitmap_ff_val(bits, 0, 224, true), 224u);
  ox_bitmap_set_range_val(bits, 100, 1, true);
  EXPECT_EQ(ox_bitmap_ff_val(bits, 0, 224, true), 100u);
  EXPECT_EQ(ox_bitmap_ff_val(bits, 90, 20, true), 10u);
  // Bit 100 lies before this range, so nothing is found and the count comes back.
  EXPECT_EQ(ox_bitmap_ff_val(bits, 101, 123, true), 123u);
  EXPECT_EQ(ox_bitmap_ff_val(bits, 100, 0, true), 0u);
  EXPECT_EQ(ox_bitmap_ff_val(bits, 100, 5, false), 1u);
}

// Ranges crossing word edges against a plain bit vector.
TEST(OxBitmap, RangesMatchPlainBits) {
  // The fixed seed makes each run use the same ranges.
  std::mt19937 rng(7);
  constexpr int kBits = 300;
  ox_bitmap_t bits[OX_BITMAP_WORDS(kBits)] = {};
  std::vector<bool> model(kBits);
  for (int i = 0; i < 5000; i++) {
    const int start = static_cast<int>(rng() % kBits);
    // The added 1 lets a range reach the last bit.
    const int count = static_cast<int>(rng() % (kBits - start + 1));
    const bool value = rng() & 1;
    // Only even rounds write, and their search then meets value at the very start of a non-empty
    // range; odd rounds search what earlier writes left, where the match may lie further in or be
    // absent.
    if (i % 2 == 0) {
      ox_bitmap_set_range_val(bits, start, count, value);
      for (int b = start; b < start + count; b++) model[b] = value;
    }
    uint32_t want = static_cast<uint32_t>(count);
    for (int b = start; b < start + count; b++)
      if (model[b] == value) {
        want = static_cast<uint32_t>(b - start);
        break;
      }
    ASSERT_EQ(
        ox_bitmap_ff_val(bits, static_cast<uint32_t>(start), static_cast<uint32_t>(count), value),
        want)
        << "start " << start << " count " << count << " value " << value;
  }
}

}  // namespace
