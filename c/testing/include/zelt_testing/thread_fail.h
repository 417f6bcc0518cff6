// Test support: makes thread creation fail on demand, on the calling thread
// only. Available to test binaries that link zelt_testing_threadfail (the
// link wraps pthread_create in the objects of the binary, the libraries'
// included).
#pragma once

namespace ztest {

// While alive, the threads this thread creates start `after` more times and
// then fail to start (pthread_create answers EAGAIN, as when the system has
// no room for another thread) until the guard ends.
class FailThreads {
 public:
  explicit FailThreads(int after = 0);
  ~FailThreads();
  FailThreads(const FailThreads &) = delete;
  FailThreads &operator=(const FailThreads &) = delete;
  // Thread starts refused so far.
  int refused() const;
};

}  // namespace ztest
