/*
 * Makes malloc, calloc and mmap fail on the calling thread once a FailAllocs object has let a
 * chosen number of calls through. The __wrap_ and __real_ names follow the linker's --wrap option,
 * which routes calls here and keeps the originals reachable.
 */
#include "zelt_testing/alloc_fail.h"

#include <sys/mman.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "fail_budget.h"

extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void *__real_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
}

namespace {

thread_local ztest::FailBudget t_budget;

// One count serves all three wrappers: armed with 1, a malloc passes and the next calloc or mmap
// fails.
bool refuse() {
  if (!t_budget.Refuse()) return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

void *__wrap_malloc(size_t n) {
  return refuse() ? nullptr : __real_malloc(n);
}

void *__wrap_calloc(size_t n, size_t size) {
  return refuse() ? nullptr : __real_calloc(n, size);
}

void *__wrap_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return refuse() ? MAP_FAILED : __real_mmap(addr, len, prot, flags, fd, offset);
}

}  // extern "C"

namespace ztest {

FailAllocs::FailAllocs(int after) {
  t_budget.Arm(after);
}

FailAllocs::~FailAllocs() {
  t_budget.Disarm();
}

int FailAllocs::refused() const {
  return t_budget.refused;
}

}  // namespace ztest
