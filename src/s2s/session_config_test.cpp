/*
 * Pins the exact text of SessionConfig, streamed and through fmt, whatever the stream's float
 * settings.
 */
#include "s2s/session_config.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

namespace zelt_io::s2s {
namespace {

TEST(SessionConfig, Text) {
  struct Case {
    SessionConfig config;
    const char *expected;
  };
  // 1500 / 1024 = 1.46484375, shown to six significant digits; 1023 is one short of a KB; 2^50
  // stays 1024 TB, with no larger unit.
  const Case cases[] = {
      {{}, "{ session_buffer_size: 5 MB, max_transfer_size: 1 MB }"},
      {{1500, 1023}, "{ session_buffer_size: 1.46484 KB, max_transfer_size: 1023 B }"},
      {{3ULL << 30, 1ULL << 50}, "{ session_buffer_size: 3 GB, max_transfer_size: 1024 TB }"},
  };
  for (const auto &c : cases) {
    std::ostringstream out;
    out << c.config;
    EXPECT_EQ(out.str(), c.expected);
    EXPECT_EQ(fmt::format("{}", c.config), c.expected);
  }
}

TEST(SessionConfig, TextIgnoresTheCallersFloatFormat) {
  std::ostringstream out;
  // If these settings leaked into the sizes, 1500 would print as 1.5 KB.
  out << std::fixed << std::setprecision(1) << SessionConfig{1500, 1};
  EXPECT_EQ(out.str(), "{ session_buffer_size: 1.46484 KB, max_transfer_size: 1 B }");
}

}  // namespace
}  // namespace zelt_io::s2s
