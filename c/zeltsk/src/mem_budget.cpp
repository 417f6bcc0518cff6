#include "mem_budget.h"

#include <atomic>

namespace zsk {
namespace {

// Every connection of every manager counts into these; the threads of all
// managers and the event-loop threads change them, so they are atomic and
// read without order: the budget is a bound kept within a few blocks, not a
// ledger.
std::atomic<uint64_t> g_used{0};
// 0 until first read: the default is taken then.
std::atomic<uint64_t> g_budget{0};

}  // namespace

uint64_t zsk_mem_budget() {
  uint64_t b = g_budget.load(std::memory_order_relaxed);
  if (b == 0) {
    b = zsk_mem_budget_default();
    if (b == 0) b = ZSK_MEM_BUDGET_MAX;
    g_budget.store(b, std::memory_order_relaxed);
  }
  return b;
}

void zsk_mem_budget_set(uint64_t bytes) {
  g_budget.store(bytes, std::memory_order_relaxed);
}

uint64_t zsk_mem_used() {
  return g_used.load(std::memory_order_relaxed);
}

void zsk_mem_charge(uint64_t bytes) {
  g_used.fetch_add(bytes, std::memory_order_relaxed);
}

void zsk_mem_release(uint64_t bytes) {
  g_used.fetch_sub(bytes, std::memory_order_relaxed);
}

mem_pressure_t zsk_mem_pressure() {
  return zsk_mem_pressure_with(0);
}

mem_pressure_t zsk_mem_pressure_with(uint64_t more) {
  const uint64_t used = zsk_mem_used() + more;
  const uint64_t budget = zsk_mem_budget();
  if (used >= budget + budget / ZSK_MEM_RESERVE_SHARE) return mem_pressure_t::kOver;
  if (used >= budget / ZSK_MEM_PRESSURE_SHARE) return mem_pressure_t::kPressure;
  return mem_pressure_t::kNone;
}

}  // namespace zsk
