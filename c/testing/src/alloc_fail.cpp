#include "zelt_testing/alloc_fail.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
}

namespace {

// Armed: the number of allocations still allowed; -1 when not armed.
thread_local int t_allowed = -1;
thread_local int t_refused = 0;

bool refuse() {
  if (t_allowed < 0) return false;
  if (t_allowed > 0) {
    --t_allowed;
    return false;
  }
  ++t_refused;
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

}  // extern "C"

namespace ztest {

FailAllocs::FailAllocs(int after) {
  t_allowed = after < 0 ? 0 : after;
  t_refused = 0;
}

FailAllocs::~FailAllocs() {
  t_allowed = -1;
}

int FailAllocs::refused() const {
  return t_refused;
}

}  // namespace ztest
