#pragma once

// Ends of TCP connections that send a known stream and check the stream they
// read, byte by byte, without holding what was sent: many of them driven by
// one thread, so that a test can keep dozens of connections flowing both ways
// through the gateways and learn how each one ended.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support.h"

namespace e2e {

// A stream longer than any test moves: it can only end cut.
constexpr uint64_t kEndless = uint64_t{1} << 40;

// Waits until `ready()` holds, looking every 10 ms; false when `timeout`
// passed first.
template <typename Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether the n bytes at head (n at most 64 KiB) are how the stream of seed
// `seed` starts: an end that takes connections can tell which peer is which
// from the first bytes it sends.
bool StartsStream(const uint8_t *head, std::size_t n, uint32_t seed);

// What one end does.
struct EndPlan {
  // out_size bytes of stream out_seed are sent, then the end half-closes
  // (kEndless: it never does).
  uint64_t out_size = 0;
  uint32_t out_seed = 0;
  // in_seed is the stream the peer sends.
  uint32_t in_seed = 0;
  // reset_after: once this many bytes were read the end closes with a reset
  // (0: it never does).
  uint64_t reset_after = 0;
  // read_rate: the end reads no faster than this many bytes a second (0: as
  // fast as they come).
  double read_rate = 0;
};

// How an end finished, as its driver saw it.
struct EndState {
  // end is how the peer's stream ended: End::timeout while it has not.
  End end = End::timeout;
  // read is how many bytes of the peer's stream arrived.
  uint64_t read = 0;
  // intact is whether every byte read was the one sent at its position.
  bool intact = true;
  // reset_by_us is set once the end closed with a reset of its own.
  bool reset_by_us = false;
  // finished: the end reads and sends no more.
  bool finished = false;
};

// Ends of connections, all driven by one thread: each turn it polls every
// unfinished end, reads what is there (at its pace) and then sends what fits.
// It reads whenever the socket is readable or has failed: the kernel reports
// a reset to one call only, so a failed send takes it as a reset too. An end
// that reset, or whose peer's stream ended while it sends nothing more, is
// finished.
class StreamEnds {
 public:
  StreamEnds();
  ~StreamEnds();
  StreamEnds(const StreamEnds &) = delete;
  StreamEnds &operator=(const StreamEnds &) = delete;

  // Takes the connected socket `fd` (made non-blocking) and drives it by
  // `plan`; the end's index.
  std::size_t Add(int fd, const EndPlan &plan);
  // The state of end `i` now.
  EndState State(std::size_t i) const;
  // Waits until `ready(state of each end)` holds for every end in `ends`;
  // false when `timeout` passed first.
  template <typename Ready>
  bool WaitFor(const std::vector<std::size_t> &ends, Ready ready,
               std::chrono::milliseconds timeout) const {
    return WaitUntil(
        [&] {
          return std::all_of(ends.begin(), ends.end(),
                             [&](std::size_t i) { return ready(State(i)); });
        },
        timeout);
  }

 private:
  struct Driven;
  void Run();

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Driven>> ends_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace e2e
