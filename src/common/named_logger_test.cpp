#include "common/named_logger.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace zelt_io {
namespace {

// Threads that ask at the same moment for a logger nobody has registered all
// end with the one logger the registry holds, and none of them fails on the
// registry's refusal of a second logger of that name.
TEST(GetOrCreateLogger, ConcurrentCallersShareTheOneRegisteredLogger) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string name = "named-logger-race-" + std::to_string(round);
    std::vector<std::shared_ptr<spdlog::logger>> got(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) {
        }
        got[i] = GetOrCreateLogger(name);
      });
    }
    for (auto &t : threads) t.join();
    const auto registered = spdlog::get(name);
    ASSERT_NE(registered, nullptr);
    for (const auto &logger : got) EXPECT_EQ(logger, registered);
    spdlog::drop(name);
  }
}

// A logger the logging configuration defined is returned as it is.
TEST(GetOrCreateLogger, ReturnsARegisteredLoggerUnchanged) {
  auto mine = std::make_shared<spdlog::logger>("named-logger-mine");
  spdlog::register_logger(mine);
  EXPECT_EQ(GetOrCreateLogger("named-logger-mine"), mine);
  spdlog::drop("named-logger-mine");
}

}  // namespace
}  // namespace zelt_io
