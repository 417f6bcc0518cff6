// The one budget of bytes that all transport connections of the process hold
// in their buffers: received blocks waiting for their reader and written data
// waiting for its acknowledgement, each counted at the size of its
// allocation. How full it is, its pressure, is one of the two inputs of the
// memory policy (mem_policy.h).
#pragma once

#include <cstdint>

namespace zsk {

// How full the budget is: below half of it nothing but their windows bounds
// the connections; from half (under pressure) those that fall behind their
// users are held to their floor; past the budget's reserve (over) every
// connection is.
enum class mem_pressure_t { kNone, kPressure, kOver };

// The budget a process starts with: the smaller of ZSK_MEM_BUDGET_MAX and a
// quarter of the memory it may use, the physical memory or its control
// group's limit where that is smaller (zsk_mem_budget_from). It lives in a
// unit of its own so that a test build of the gateway can link a smaller
// one.
uint64_t zsk_mem_budget_default();
// The largest default budget, 1 GiB, however much memory the host has: room
// for the windows of the fastest transfers (one at its ceiling,
// ZSK_WIN_CEILING, takes a quarter of it), while what a larger budget adds
// goes to readers that fall behind, whose data waits however much room it
// is given.
constexpr uint64_t ZSK_MEM_BUDGET_MAX = uint64_t{1} << 30;
// The share of the budget (1/2) from which it is under pressure: readers that
// turn slow once their own buffers downstream are full are held there, and
// the other half stays for the connections that keep up.
constexpr uint64_t ZSK_MEM_PRESSURE_SHARE = 2;
// The share of the budget (1/8) beyond it that connections which keep up may
// still take: what readers that fell behind hold cannot be given back, and
// slow readers let in up to their windows in the second before they count
// as behind can fill the budget; a fast connection beside them is not held
// to its floor for that.
constexpr uint64_t ZSK_MEM_RESERVE_SHARE = 8;

// The budget in bytes (zsk_mem_budget_default() until replaced).
uint64_t zsk_mem_budget();
// Replaces the budget (tests; 0 goes back to the default).
void zsk_mem_budget_set(uint64_t bytes);
// The bytes all connections hold now.
uint64_t zsk_mem_used();
// A connection took bytes more, or gave bytes back.
void zsk_mem_charge(uint64_t bytes);
void zsk_mem_release(uint64_t bytes);
// How full the budget is now, and how full it would be with `more` bytes
// taken besides: over from the budget and its reserve on.
mem_pressure_t zsk_mem_pressure();
mem_pressure_t zsk_mem_pressure_with(uint64_t more);

}  // namespace zsk
