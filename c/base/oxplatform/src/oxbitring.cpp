#include "oxplatform/oxbitring.h"

#include <algorithm>
#include <bit>

namespace {

bool bit_at(const ox_bitmap_t *bits, uint64_t pos) {
  return (bits[pos / 64] >> (pos % 64)) & 1;
}

// Number of set bits among positions start .. start + count - 1.
uint32_t count_range(const ox_bitmap_t *bits, uint64_t start, uint64_t count) {
  uint32_t n = 0;
  const uint64_t end = start + count;
  while (start < end) {
    const unsigned lo = start % 64;
    const unsigned hi = end - (start - lo) < 64 ? static_cast<unsigned>(end - (start - lo)) : 64;
    uint64_t w = bits[start / 64] >> lo;
    if (hi - lo < 64) w &= (uint64_t{1} << (hi - lo)) - 1;
    n += static_cast<uint32_t>(std::popcount(w));
    start += hi - lo;
  }
  return n;
}

// Splits the sequence numbers from .. from + len - 1 (len at most the ring
// size) into at most two runs of ring positions and calls f(pos, len) on each
// in order; f returns false to stop early.
template <typename F>
void for_each_run(const ox_bitring_t *r, uint64_t from, uint64_t len, F f) {
  const uint64_t pos = from % r->size;
  const uint64_t first = std::min<uint64_t>(len, r->size - pos);
  if (first > 0 && !f(pos, first)) return;
  if (len > first) f(0, len - first);
}

}  // namespace

extern "C" {

void ox_bitring_init(ox_bitring_t *ring, ox_bitmap_t *bits, uint32_t n) {
  ring->head = 0;
  ring->tail = 1;
  ring->count = 0;
  ring->size = n;
  ring->bits = bits;
  ox_bitmap_set_range_val(bits, 0, 1, false);
}

int ox_bitring_set(ox_bitring_t *r, uint64_t s) {
  if (s < r->head) return 1;
  if (s - r->head > uint64_t{r->size} - 1) return -1;

  if (s >= r->tail) {
    // The window moves over numbers that may have stale bits from the
    // previous turn of the ring: clear them before counting anything there.
    for_each_run(r, r->tail, s - r->tail + 1, [r](uint64_t pos, uint64_t len) {
      ox_bitmap_set_range_val(r->bits, static_cast<int>(pos), static_cast<int>(len), false);
      return true;
    });
    r->tail = s + 1;
  }

  const uint64_t pos = s % r->size;
  if (s != r->head) {
    if (bit_at(r->bits, pos)) return 1;
    ox_bitmap_set_range_val(r->bits, static_cast<int>(pos), 1, true);
    r->count++;
    return 0;
  }

  if (bit_at(r->bits, pos)) r->count--;
  r->head = s + 1;
  // Move the head over the run of numbers that arrived out of order.
  for_each_run(r, r->head, r->tail - r->head, [r](uint64_t p, uint64_t len) {
    const uint32_t run =
        ox_bitmap_ff_val(r->bits, static_cast<uint32_t>(p), static_cast<uint32_t>(len), false);
    r->head += run;
    r->count -= run;
    return run == len;
  });
  if (r->head == r->tail) {
    ox_bitmap_set_range_val(r->bits, static_cast<int>(r->head % r->size), 1, false);
    r->tail++;
  }
  return 0;
}

uint32_t ox_bitring_countbits(const ox_bitring_t *r) {
  if (r->head >= r->tail) return 0;
  uint32_t n = 0;
  for_each_run(r, r->head, r->tail - r->head, [r, &n](uint64_t pos, uint64_t len) {
    n += count_range(r->bits, pos, len);
    return true;
  });
  return n;
}

}  // extern "C"
