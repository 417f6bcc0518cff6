// Counting of events a peer can cause (forged, late or refused packets), so
// that a flood of them writes a line per doubling, with the count, instead of
// a line each.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

#include "oxplatform/oxlog.h"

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

// Counts n more events on counter and returns the new count in *total; true
// when the count reached or passed a power of two, so that events counted
// in batches are logged at each doubling too.
inline bool zsk_count_events(std::atomic<uint64_t> &counter, uint64_t n, uint64_t *total) {
  const uint64_t was = counter.fetch_add(n, std::memory_order_relaxed);
  *total = was + n;
  return std::bit_width(*total) > std::bit_width(was);
}

}  // namespace zsk

// Logs a line that a peer can cause (the content of an option set it sent,
// a value it proposed) when `counter`, counted up by one, reaches a power of
// two, with the count after the line's own text: "<text> (<n> so far)".
// Hostile handshakes, each from a fresh address, then write a line per
// doubling instead of one each.
#define ZSK_LOG_COUNTED(counter, level, fmt, ...)                    \
  do {                                                               \
    const uint64_t zsk_counted_n_ = ::zsk::zsk_count_event(counter); \
    if (::zsk::zsk_log_due(zsk_counted_n_))                          \
      OX_LOG(level, fmt " (%lu so far)", ##__VA_ARGS__,              \
             static_cast<unsigned long>(zsk_counted_n_));            \
  } while (0)
