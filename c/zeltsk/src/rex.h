// The retransmission table: one entry per missing block, on a wheel of 10 ms
// slots. An entry comes due when its block should be requested from the
// sender; handed out for a request, it is put back one retransmission timeout
// later, until the block arrives. The table also keeps the two round-trip
// estimates that pace it: REX, the round trip of answered requests, and OOO,
// the lateness of blocks that arrived out of order.
//
// Time is an argument: every call that reads the clock takes the current
// millisecond tick as now_ms.
#pragma once

#include <cstdint>

#include "zeltrc/rtt.h"

namespace zsk {

struct rex2_t;

// One table slot: the block (all ones when free) and its list links, which are
// indices into the table's index space (see rex2_t).
struct rex2_entry_t {
  // block is the missing block, or all ones while the entry is free.
  uint64_t block;
  // next is the index of the next element of the entry's list.
  uint32_t next;
  // prev is the index of the previous element.
  uint32_t prev;
};

// The initial delay before a missing block is first requested (ms).
typedef uint32_t (*rex2_delay_fn_t)(const rex2_t *t);
// Answers what to do with a due entry's block (user: the caller's): 0 to
// request it, REX2_ARRIVED when it has arrived meanwhile, REX2_NOT_YET when
// the caller would not take it now.
typedef int (*rex2_have_fn_t)(void *user, uint64_t block);
// Answers of rex2_have_fn_t besides 0.
constexpr int REX2_ARRIVED = 1;
constexpr int REX2_NOT_YET = -1;

// Defaults for a capacity or a timer size of 0.
constexpr uint32_t REX2_DEFAULT_CAPACITY = 1048576;
constexpr uint32_t REX2_DEFAULT_TIMER_MS = 100000;
// Milliseconds per wheel slot.
constexpr uint32_t REX2_SLOT_MS = 10;
// Requests carry an entry's index modulo this.
constexpr uint32_t REX2_INDEX_MOD = 65536;
// Flag of rex2_add and rex2_tick_if: no initial delay; walk every slot
// regardless of the time.
constexpr uint32_t REX2_NOW = 1;
// Results of rex2_add and rex2_remove besides 0.
constexpr int REX2_FULL = 1;
constexpr int REX2_BAD_BLOCK = 4;

// The table, embedded in the receiver. Indices below capacity name entries
// (index 0 is never handed out); index capacity + s names the head of wheel
// slot s, and index capacity + wheel_len the head of the free list. Lists are
// circular through their heads.
struct rex2_t {
  /* private */
  // log_prefix begins the table's log lines (borrowed; never null).
  const char *log_prefix;
  // entries is the table; an entry is meaningful once handed out.
  rex2_entry_t *entries;
  // heads holds the wheel_len slot heads and then the free-list head.
  rex2_entry_t *heads;
  // high_water is the number of entries handed out from the array so far.
  uint32_t high_water;
  // in_use is the number of entries that hold a block.
  uint32_t in_use;
  // free_count is capacity - 1 - in_use.
  uint32_t free_count;
  // timer_elems is the number of entries linked into the wheel.
  uint32_t timer_elems;
  // cur_slot is the wheel slot of wheel_now.
  uint32_t cur_slot;
  // wheel_now is the current wheel time in 10 ms units.
  uint64_t wheel_now;
  // released counts entries released because their block had arrived.
  uint32_t released;
  // capacity is the table size.
  uint32_t capacity;
  // wheel_len is the number of wheel slots.
  uint32_t wheel_len;
  // rex_rtt is the round trip of answered requests (kind RTT_KIND_REX).
  rtt_estimator_t rex_rtt;
  // ooo_rtt is the lateness of out-of-order first transmissions (kind
  // RTT_KIND_OOO).
  rtt_estimator_t ooo_rtt;
  // delay_fn gives the initial delay of a new entry.
  rex2_delay_fn_t delay_fn;
  // last_warn is the wheel time of the last overflow warning.
  uint64_t last_warn;
};

// Creates the table: capacity entries (0: REX2_DEFAULT_CAPACITY), a wheel of
// timer_ms / 10 slots (0: REX2_DEFAULT_TIMER_MS), both estimates at
// initial_rtt_ms, the wheel at now_ms, delay_fn (null: the default delay).
// 0, or -1 after logging when memory is exhausted or the sizes cannot be
// indexed.
int rex2_init(rex2_t *t, const char *log_prefix, uint32_t capacity, uint32_t timer_ms,
              uint32_t initial_rtt_ms, uint64_t now_ms, rex2_delay_fn_t delay_fn);
// Frees the table and the wheel.
void rex2_fini(rex2_t *t);
// Enters missing block, due after the initial delay (at once with REX2_NOW): 0,
// REX2_FULL, or REX2_BAD_BLOCK for block all ones.
int rex2_add(rex2_t *t, uint64_t now_ms, uint64_t block, uint32_t flags);
// Hands out up to max due entries into blocks_out and index_out and
// reschedules each one retransmission timeout later; entries whose block
// have_fn (may be null) reports arrived are released instead, and those it
// would not take yet are put back one timeout later without being handed
// out. Returns the number handed out.
int rex2_tick_if(rex2_t *t, uint64_t now_ms, rex2_have_fn_t have_fn, void *user,
                 uint64_t *blocks_out, uint64_t *index_out, uint32_t max, uint32_t flags);
// Releases the entry holding block, found from the index a retransmission
// carried back (the entry's index modulo REX2_INDEX_MOD): 0, or
// REX2_BAD_BLOCK when block is all ones or no candidate holds it.
int rex2_remove(rex2_t *t, uint64_t block, uint32_t index);
// Releases every entry whose block lies in [lo, hi]; returns the count.
uint32_t rex2_remove_range(rex2_t *t, uint64_t lo, uint64_t hi);
// The smallest block held, or all ones.
uint64_t rex2_get_min(rex2_t *t);
// Feed the two estimates.
void rex2_update_rex_rtt(rex2_t *t, uint32_t sample_ms);
void rex2_update_ooo_rtt(rex2_t *t, uint32_t sample_ms);
// The estimates' timeouts in whole milliseconds.
int rex2_get_rex_rto(const rex2_t *t);
int rex2_get_ooo_rto(const rex2_t *t);
// The default initial delay: OOO timeout - REX timeout when positive, else 0.
uint32_t _default_rex_delay_function(const rex2_t *t);

}  // namespace zsk
