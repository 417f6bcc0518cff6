// Test support: makes the libraries' own allocations fail on demand, on the
// calling thread only: malloc and calloc, and mmap, which hands out the fresh
// pages of large per-connection tables. Available to test binaries that link
// zelt_testing_allocfail (the link wraps the three functions in the objects of
// the binary, the libraries' included; C++ new is not affected).
#pragma once

namespace ztest {

// While alive, the allocations of this thread succeed `after` more times and
// then fail (null, or MAP_FAILED for mmap, with errno ENOMEM) until the guard
// ends.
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
