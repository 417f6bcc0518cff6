// Test helper: the process's memory budget for the length of a scope.
#pragma once

#include <cstdint>

#include "mem_budget.h"

namespace zsk::test {

// Sets the process's budget to bytes until the end of the scope, then back
// to the default.
struct Budget {
  explicit Budget(uint64_t bytes) { zsk_mem_budget_set(bytes); }
  ~Budget() { zsk_mem_budget_set(0); }
  Budget(const Budget &) = delete;
  Budget &operator=(const Budget &) = delete;
};

}  // namespace zsk::test
