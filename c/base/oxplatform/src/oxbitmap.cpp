/*
 * Sets, clears and searches runs of bits in an array of 64-bit words, and wraps the standard bit
 * counting functions. Both range functions walk alike: each step handles bits lo to hi - 1 of one
 * word, so the cost grows with the words touched, not the bits.
 */
#include "oxplatform/oxbitmap.h"

#include <bit>

namespace {

// Mask of bits lo .. hi - 1 of one word, 0 <= lo < hi <= 64.
constexpr uint64_t word_mask(unsigned lo, unsigned hi) {
  // Shifting a 64-bit value by 64 is undefined, so a full upper bound has its own case.
  uint64_t upper = hi == 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1;
  return upper & ~((uint64_t{1} << lo) - 1);
}

}  // namespace

extern "C" {

void ox_bitmap_set_range_val(ox_bitmap_t *bits, int start, int count, bool value) {
  if (bits == nullptr || start < 0 || count <= 0) return;
  uint64_t pos = static_cast<uint64_t>(start);
  const uint64_t end = pos + static_cast<uint64_t>(count);
  while (pos < end) {
    const unsigned lo = pos % 64;
    const uint64_t word_end = pos - lo + 64;
    const unsigned hi = end < word_end ? static_cast<unsigned>(end % 64) : 64;
    const uint64_t mask = word_mask(lo, hi);
    if (value)
      bits[pos / 64] |= mask;
    else
      bits[pos / 64] &= ~mask;
    pos = pos - lo + hi;
  }
}

uint32_t ox_bitmap_ff_val(const ox_bitmap_t *bits, uint32_t start, uint32_t count, bool value) {
  if (bits == nullptr || count == 0) return count;
  const uint64_t end = uint64_t{start} + count;
  uint64_t pos = start;
  while (pos < end) {
    const unsigned lo = pos % 64;
    const uint64_t word_end = pos - lo + 64;
    const unsigned hi = end < word_end ? static_cast<unsigned>(end % 64) : 64;
    // Searching for a zero is searching for a one in the complement.
    const uint64_t word = value ? bits[pos / 64] : ~bits[pos / 64];
    const uint64_t hit = word & word_mask(lo, hi);
    // The answer is relative to start: with start 90 and bit 100 set, word 1 hits at bit 36, and
    // 64 + 36 - 90 gives 10.
    if (hit != 0) return static_cast<uint32_t>(pos - lo + std::countr_zero(hit) - start);
    pos = pos - lo + hi;
  }
  return count;
}

int ox_ffs64(uint64_t v) {
  return v == 0 ? 0 : std::countr_zero(v) + 1;
}

// clang-format off
int ox_popcnt(uint64_t v) { return std::popcount(v); }
int ox_popcnt32(uint32_t v) { return std::popcount(v); }
int ox_popcnt64(uint64_t v) { return std::popcount(v); }
// clang-format on

}  // extern "C"
