#include <unistd.h>

#include "mem_budget.h"

namespace zsk {

uint64_t zsk_mem_budget_default() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return ZSK_MEM_BUDGET_MAX;
  const uint64_t quarter = static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(page);
  return quarter < ZSK_MEM_BUDGET_MAX ? quarter : ZSK_MEM_BUDGET_MAX;
}

}  // namespace zsk
