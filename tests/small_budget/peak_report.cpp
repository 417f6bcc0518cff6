// The test build of the gateway with a small budget reports, when it exits,
// the most its transport connections held at once against that budget (the
// bytes the budget counts, not the process's resident memory, which the
// allocator and the loader move too), sampled every millisecond:
// "transport held peak <bytes>" on standard error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace zsk {
uint64_t zsk_mem_used();
}  // namespace zsk

namespace {

class PeakReport {
 public:
  PeakReport()
      : sampler_([this] {
          while (!stop_.load()) {
            peak_ = std::max(peak_, zsk::zsk_mem_used());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  PeakReport(const PeakReport &) = delete;
  PeakReport &operator=(const PeakReport &) = delete;
  ~PeakReport() {
    stop_.store(true);
    sampler_.join();
    std::fprintf(stderr, "transport held peak %llu\n", static_cast<unsigned long long>(peak_));
  }

 private:
  std::atomic<bool> stop_{false};
  uint64_t peak_ = 0;  // written by the sampler only, read after it ended
  std::thread sampler_;
};

PeakReport report;

}  // namespace
