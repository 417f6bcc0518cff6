/*
 * Runs one table of texts through the rate, duration and fraction parsers, then checks split_pair
 * with and without a colon.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <optional>

namespace pathemu {
namespace {

TEST(Options, ParsesUnitsAndRefusesNonsense) {
  struct Case {
    const char *text;
    // nullopt means that the parser must refuse the text.
    std::optional<uint64_t> rate, duration;
    std::optional<double> fraction;
  };
  // "0.01" shows the three readings side by side: as a rate it rounds to 0, as a duration without
  // a unit it is 0.01 ms or 10,000 ns, and as a fraction it stays as it is.
  const Case cases[] = {
      {"100M", 100'000'000, std::nullopt, std::nullopt},
      {"1.5G", 1'500'000'000, std::nullopt, std::nullopt},
      {"64k", 64'000, std::nullopt, std::nullopt},
      {"0", 0, 0, 0.0},
      {"25", 25, 25'000'000, std::nullopt},
      {"25ms", std::nullopt, 25'000'000, std::nullopt},
      {"0.2s", std::nullopt, 200'000'000, std::nullopt},
      {"500us", std::nullopt, 500'000, std::nullopt},
      {"5%", std::nullopt, std::nullopt, 0.05},
      {"0.01", 0, 10'000, 0.01},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {"10X", std::nullopt, std::nullopt, std::nullopt},
      {"M", std::nullopt, std::nullopt, std::nullopt},
      {"150%", std::nullopt, std::nullopt, std::nullopt},
      {"1e30", std::nullopt, std::nullopt, std::nullopt},
  };
  // Each text goes to all three parsers, so a row also proves that a unit of one is refused by the
  // others, as "25ms" is for a rate.
  for (const Case &c : cases) {
    EXPECT_EQ(parse_rate(c.text), c.rate) << c.text;
    EXPECT_EQ(parse_duration(c.text), c.duration) << c.text;
    EXPECT_EQ(parse_fraction(c.text), c.fraction) << c.text;
  }
  EXPECT_EQ(split_pair("100M:10M"),
            std::make_pair(std::string_view("100M"), std::string_view("10M")));
  EXPECT_EQ(split_pair("5ms"), std::make_pair(std::string_view("5ms"), std::string_view("5ms")));
}

}  // namespace
}  // namespace pathemu
