// The receiver's detection of missing blocks: a single scan position,
// next_scan, below which every block has arrived or is in the retransmission
// table. Each first transmission enters the blocks it skipped over.
#pragma once

#include <cstdint>

#include "rex.h"

namespace zsk {

// How the data sink took an arriving first transmission.
enum rx_arrival_t : uint8_t {
  RX_CLAIMED,    // stored
  RX_REFUSED,    // refused for now (beyond the receive window, or try again)
  RX_DUPLICATE,  // already received
};

// What one scan did.
struct rx_gap_t {
  // added is the number of blocks entered as missing.
  uint64_t added;
  // status is 0, REX2_FULL when the table filled up, or another result of
  // rex2_add that stopped the scan (a fatal internal error).
  int status;
  // arm is true when an entry went into an empty table: the request timer
  // must be armed.
  bool arm;
};

// True when first transmission b arrived out of order with respect to
// next_scan.
constexpr bool rx_gap_out_of_order(uint64_t next_scan, uint64_t b) {
  return next_scan == 0 ? b > 0 : b < next_scan - 1;
}

// Handles first transmission b, taken as arrival, at now_ms: the blocks from
// *next_scan up to b - 1 (up to b itself when refused, so that it is requested
// again) enter rex with flags, and *next_scan moves past them. Nothing at or
// beyond limit, the edge of the receive window, is entered: the scan stops
// there, so that one packet (a forged block number far ahead) can make the
// receiver enter no more than the window holds, and the blocks beyond are
// entered by a later arrival once the window has moved over them. A full
// table stops the scan at the block that did not fit; the scan resumes from
// there with the next first transmission. A duplicate enters nothing and
// never moves the scan, so blocks skipped while the table was full are still
// found.
void rx_gap_scan(rex2_t *rex, uint64_t now_ms, uint32_t flags, uint64_t *next_scan, uint64_t b,
                 rx_arrival_t arrival, uint64_t limit, rx_gap_t *out);

// For this long after this side's receive thread was last seen falling
// behind (the system dropped datagrams it had no room for), gaps may be its
// own drops.
constexpr uint64_t RX_CROWDED_US = 1000000;

// True while the gaps of a connection may be this side's own drops, for
// which its receive window makes no room: within RX_CROWDED_US of
// overflow_us, when the receive thread was last seen dropping datagrams (0:
// never), whether a gap is seen or not (a block far ahead may have been
// refused), and after that while a gap remains below *crowded_end, one past
// the highest block held by then (kept from claimed_end here), however long
// its retransmission takes. delivered_head is the first block not yet
// received in order.
bool rx_gaps_own(uint64_t *crowded_end, uint64_t delivered_head, uint64_t claimed_end,
                 uint64_t overflow_us, uint64_t now_us);

}  // namespace zsk
