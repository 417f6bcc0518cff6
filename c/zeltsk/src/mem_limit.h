// What memory the process may use, for the default buffer budget: the
// physical memory, or less where the process's control group has a limit
// (a container started with a memory limit).
#pragma once

#include <cstdint>

namespace zsk {

// The memory limit of the process's control group, in bytes, or 0 when none
// is set or none can be read. cgroup_list is the process's list of groups
// (/proc/self/cgroup), root the folder the groups are mounted under
// (/sys/fs/cgroup); both are borrowed. The limit is the smallest one set on
// the group or on a group above it: memory.max of the unified hierarchy
// ("max" sets none), else memory.limit_in_bytes of the older memory
// controller.
uint64_t zsk_cgroup_mem_limit(const char *cgroup_list, const char *root);

// The default budget for a process that may use `physical` bytes (0 when
// unknown) less any limit of its control group: the smaller of
// ZSK_MEM_BUDGET_MAX and a quarter of the smaller of the two.
uint64_t zsk_mem_budget_from(uint64_t physical, const char *cgroup_list, const char *root);

}  // namespace zsk
