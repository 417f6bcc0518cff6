// Test support: makes malloc and calloc fail on demand, on the calling thread
// only. Available to test binaries that link zelt_testing_allocfail (the link
// wraps both functions).
#pragma once

namespace ztest {

// While alive, the allocations of this thread succeed `after` more times and
// then fail (return null, errno ENOMEM) until the guard ends.
class FailAllocs {
 public:
  explicit FailAllocs(int after = 0);
  ~FailAllocs();
  FailAllocs(const FailAllocs &) = delete;
  FailAllocs &operator=(const FailAllocs &) = delete;
  // Allocations refused so far.
  int refused() const;
};

}  // namespace ztest
