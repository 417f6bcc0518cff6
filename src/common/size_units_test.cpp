/*
 * Table-driven checks hold the unit names, the size parser and the size formatter to exact
 * results. Each table runs in one loop under SCOPED_TRACE, so a failure shows the input that
 * caused it.
 */
#include "common/size_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace zelt_io {
namespace {

TEST(DataUnit, ReadsOnlyUpperCaseUnitNames) {
  struct Case {
    const char *text;
    bool ok;
    DataUnit expected;  // the unit after the read; KB was the value before it
  };
  // "KBB" fails because the whole token is compared, while "  TB and more" passes: leading spaces
  // are skipped and reading stops at the next one.
  const Case cases[] = {
      {"B", true, DataUnit::B},     {"KB", true, DataUnit::KB},
      {"MB", true, DataUnit::MB},   {"GB", true, DataUnit::GB},
      {"TB", true, DataUnit::TB},   {"  TB and more", true, DataUnit::TB},
      {"kB", false, DataUnit::KB},  {"mb", false, DataUnit::KB},
      {"KiB", false, DataUnit::KB}, {"PB", false, DataUnit::KB},
      {"KBB", false, DataUnit::KB}, {"", false, DataUnit::KB},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    DataUnit unit = DataUnit::KB;
    in >> unit;
    EXPECT_EQ(!in.fail(), c.ok);
    EXPECT_EQ(unit, c.expected);
  }
}

TEST(DataUnit, WritesItsName) {
  EXPECT_EQ(fmt::format("{} {}", DataUnit::B, DataUnit::TB), "B TB");
  std::ostringstream out;
  EXPECT_THROW(
      {
        try {
          out << static_cast<DataUnit>(3);
        } catch (const std::logic_error &e) {
          EXPECT_STREQ(e.what(), "Unsupported Data Unit");
          // Rethrown so that EXPECT_THROW still sees the exception once its text has been checked.
          throw;
        }
      },
      std::logic_error);
}

TEST(ParseSize, NumberTimesUnit) {
  struct Case {
    const char *text;
    std::optional<double> expected;
  };
  // "64" fails for want of a unit, and "1e999 B" because the number overflows a double, which
  // fails the stream.
  const Case cases[] = {
      {"64KB", 65536.0},     {"64 KB", 65536.0},        {"1.5MB", 1572864.0},
      {"5.5 MB", 5767168.0}, {"5 MB extra", 5242880.0}, {"0 MB", 0.0},
      {"-1 MB", -1048576.0}, {"1 TB", 1099511627776.0}, {"64kb", std::nullopt},
      {"64", std::nullopt},  {"MB", std::nullopt},      {"five MB", std::nullopt},
      {"", std::nullopt},    {"1e999 B", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSize(c.text), c.expected);
  }
}

TEST(FormatSize, LargestUnitReachedWithSixDigits) {
  struct Case {
    std::uint64_t bytes;
    const char *expected;
  };
  // One byte below 1 MB stays in KB: 1048575 / 1024 is 1023.999, which six digits round to 1024.
  // TB has no larger unit above it, so 2^50 gives 1024 TB.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1500, "1.46484 KB"},
      {5ULL << 20, "5 MB"},
      {(1ULL << 20) - 1, "1024 KB"},
      {3ULL << 30, "3 GB"},
      {1ULL << 50, "1024 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "1.67772e+07 TB"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatSize(c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace zelt_io
