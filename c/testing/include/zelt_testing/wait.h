// Test support: a wait on what another thread makes true, with a limit, so
// that a test whose other thread never gets there fails with a message
// instead of hanging its whole run.
#pragma once

#include <chrono>
#include <thread>

namespace zelt_testing {

// How long a test waits by default for another thread: far beyond what any
// step of a test takes on a loaded machine or under a sanitizer.
constexpr std::chrono::seconds kWaitLimit{30};

// Spins (yielding the processor) until done() holds or limit has passed;
// whether it held. Callers assert on the result with what they waited for:
//   ASSERT_TRUE(WaitUntil([&] { return started.load(); })) << "the sender started";
template <typename Done>
bool WaitUntil(Done &&done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace zelt_testing
