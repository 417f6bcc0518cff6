/*
 * Sizes the starting budget from the host's physical memory and the process's control group.
 */
#include <unistd.h>

#include "mem_budget.h"
#include "mem_limit.h"

namespace zsk {

uint64_t zsk_mem_budget_default() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure; 0 then leaves the group's limit to decide.
  const uint64_t physical =
      pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
  return zsk_mem_budget_from(physical, "/proc/self/cgroup", "/sys/fs/cgroup");
}

}  // namespace zsk
