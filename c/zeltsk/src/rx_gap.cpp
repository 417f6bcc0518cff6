/*
 * Records the blocks an arrival skipped over as missing, and judges whether open gaps may be local
 * drops, both against positions the caller keeps between calls.
 */
#include "rx_gap.h"

namespace zsk {

void rx_gap_scan(rex2_t *rex, uint64_t now_ms, uint32_t flags, uint64_t *next_scan, uint64_t b,
                 rx_arrival_t arrival, uint64_t limit, rx_gap_t *out) {
  *out = rx_gap_t{0, 0, false};
  // A late first transmission below the scan was entered already; its entry
  // is released when it next comes due.
  if (arrival == RX_DUPLICATE || b < *next_scan) return;
  // Exclusive bound: from scan position 1, block 3 enters 1 and 2 when stored, but 1 to 3 when
  // refused.
  uint64_t end = arrival == RX_REFUSED ? b + 1 : b;
  const bool clipped = end > limit;
  if (clipped) end = limit;
  for (uint64_t m = *next_scan; m < end; ++m) {
    const int rc = rex2_add(rex, now_ms, m, flags);
    if (rc != 0) {
      out->status = rc;
      *next_scan = m;
      return;
    }
    out->added++;
    if (rex->in_use == 1) out->arm = true;
  }
  // A clipped scan never moves back: with the position at 6 and limit 4, it stays 6.
  if (!clipped) {
    *next_scan = b + 1;
  } else if (end > *next_scan) {
    *next_scan = end;
  }
}

bool rx_gaps_own(uint64_t *crowded_end, uint64_t delivered_head, uint64_t claimed_end,
                 uint64_t overflow_us, uint64_t now_us) {
  if (overflow_us != 0 && now_us >= overflow_us && now_us - overflow_us < RX_CROWDED_US) {
    *crowded_end = claimed_end;
    return true;
  }
  // The mark stays where the last call within the period left it: at 120, head 100 still counts,
  // head 120 does not.
  return delivered_head < *crowded_end;
}

}  // namespace zsk
