/*
 * Sends printf-style lines through the fake library's installed sink and compares them with what
 * the fixture's in-memory capture took in. Each test builds a socket before emitting, since every
 * test has its own event loop and the sink is installed with the service.
 */
#include "zio/spdlog_sink.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zio_test_support.h"

namespace zelt_io::test {
namespace {

// The lower layer's lines reach "zelt.io-c" through the sink the service
// installs, at the mapped level, as the library formatted them.
using LogRouting = ZioTest;

TEST_F(LogRouting, LibraryLevelsMapToLoggerLevels) {
  socket_type s(strand());  // creates the service, which installs the sink
  ASSERT_NE(fake_zio::installed_sink(), nullptr);
  struct row {
    int library_level;
    spdlog::level::level_enum logged_at;
  } rows[] = {{-2, spdlog::level::trace}, {-1, spdlog::level::trace}, {0, spdlog::level::critical},
              {1, spdlog::level::err},    {2, spdlog::level::warn},   {3, spdlog::level::info},
              {4, spdlog::level::debug},  {5, spdlog::level::trace},  {6, spdlog::level::trace},
              {7, spdlog::level::trace}};
  std::vector<log_line> expected;
  for (const auto &r : rows) {
    // Levels outside 0 to 5 fall back to trace; inside, the sink takes 5 minus the level, so 2
    // gives 3, which is warn.
    fake_zio::emit(r.library_level, "%u:level %d", 7u, r.library_level);
    expected.push_back({"zelt.io-c", r.logged_at, "7:level " + std::to_string(r.library_level)});
  }
  EXPECT_EQ(logs().take(), expected);
}

TEST_F(LogRouting, TextIsFormattedOnceAndCutToTheBuffer) {
  socket_type s(strand());
  const std::string long_text(5000, 'x');
  fake_zio::emit(3, "%s", long_text.c_str());
  fake_zio::emit(2, "%s {} {:>9} %d", "braces", 42);
  const auto lines = logs().take();
  ASSERT_EQ(lines.size(), 2u);
  // vsnprintf reports 5000, which the sink clamps to 4095 because the buffer's last byte holds the
  // terminator.
  EXPECT_EQ(lines[0].text, long_text.substr(0, 4095));
  EXPECT_EQ(lines[1].text, "braces {} {:>9} 42");
}

TEST_F(LogRouting, LoggerLevelFiltersTheLines) {
  socket_type s(strand());
  // Raised after the service copied the level to the library, so the sink's own should_log check
  // has to drop the info line.
  spdlog::get("zelt.io-c")->set_level(spdlog::level::warn);
  fake_zio::emit(3, "informational");
  fake_zio::emit(1, "failure");
  EXPECT_EQ(logs().take(), (std::vector<log_line>{{"zelt.io-c", spdlog::level::err, "failure"}}));
}

}  // namespace
}  // namespace zelt_io::test
