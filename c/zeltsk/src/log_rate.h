// Counting of events a peer can cause (forged, late or refused packets), so
// that a flood of them writes a line per doubling, with the count, instead of
// a line each.
#pragma once

#include <atomic>
#include <cstdint>

namespace zsk {

// True when n is a power of two: the 1st, 2nd, 4th, 8th ... event of a kind
// is the one to log.
constexpr bool zsk_log_due(uint64_t n) {
  return n != 0 && (n & (n - 1)) == 0;
}

// Counts one more event on counter and returns the new count; log the event
// when zsk_log_due of the result holds.
inline uint64_t zsk_count_event(std::atomic<uint64_t> &counter) {
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace zsk
