// The one budget of bytes that all transport connections of the process hold
// in their buffers: received blocks waiting for their reader and written data
// waiting for its acknowledgement, each counted at the size of its
// allocation. How full it is decides whether the connections' windows may
// grow and which of them must shrink to their floor; past the budget's
// reserve no connection takes more than its floor.
#pragma once

#include <cstdint>

namespace zsk {

// How full the budget is. Below half of it windows grow with their
// connections. From half (kHold) a direction that falls behind halves its
// window toward its floor each step and the others grow only while they
// keep up; from three quarters (kShrink) one that falls behind drops to its
// floor and takes no more beyond it; at the budget (kFull) the others grow
// only while all they hold keeps up steadily, and take more out of a reserve
// beyond it (zsk_mem_reserve); past the reserve (kOver) no window grows and
// a connection takes more only while it holds less than its floor.
enum class mem_pressure_t { kNone, kHold, kShrink, kFull, kOver };

// The budget a process starts with: the smaller of ZSK_MEM_BUDGET_MAX and a
// quarter of the memory it may use, the physical memory or its control
// group's limit where that is smaller (zsk_mem_budget_from). It lives in a
// unit of its own so that a test build of the gateway can link a smaller
// one.
uint64_t zsk_mem_budget_default();
// The largest default budget: 1 GiB.
constexpr uint64_t ZSK_MEM_BUDGET_MAX = uint64_t{1} << 30;

// The budget in bytes (zsk_mem_budget_default() until replaced).
uint64_t zsk_mem_budget();
// Replaces the budget (tests; 0 goes back to the default).
void zsk_mem_budget_set(uint64_t bytes);
// The bytes all connections hold now.
uint64_t zsk_mem_used();
// A connection took bytes more, or gave bytes back.
void zsk_mem_charge(uint64_t bytes);
void zsk_mem_release(uint64_t bytes);
// How full the budget is now.
mem_pressure_t zsk_mem_pressure();
// The reserve beyond the budget, an eighth of it: what connections that keep
// up may still take once connections that fall behind hold the whole budget
// (bytes a reader has not read cannot be given back), so that a fast
// connection beside many slow ones is not held to its floor.
uint64_t zsk_mem_reserve();
// True when `more` bytes would take the connections past the reserve.
bool zsk_mem_over(uint64_t more);

}  // namespace zsk
