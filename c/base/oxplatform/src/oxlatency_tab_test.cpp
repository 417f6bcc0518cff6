/*
 * Pins down which bucket a latency falls into and the exact text of the logged table. The first
 * test adds one sample to a fresh table per case, and the second compares captured log lines,
 * first in compact and then in full form. The full form reuses the same table, so it also shows
 * what clearing keeps.
 */
#include "oxplatform/oxlatency_tab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelt_testing/log_lines.h"

namespace {

TEST(OxLatency, BucketPlacement) {
  struct Case {
    bool micro;
    int reso;
    uint64_t usec;
    int bucket;
  };
  // Most cases sit on either side of a change in bucket width. With resolution 1, 99999 us is 99
  // whole ms and lands in 18, while 100000 us is 100 ms and opens 19.
  const Case cases[] = {
      {false, 100, 250'000, 2}, {false, 100, 123'456'789, 28},
      {false, 0, 9'999, 9},     {false, 0, 10'000, 10},
      {false, 1, 99'999, 18},   {false, 1, 100'000, 19},
      {false, 1, 999'999, 27},  {false, 1, 1'000'000, 28},
      {true, 0, 0, 0},          {true, 10, 155, 10},
      {true, 1, 250, 20},
  };
  for (const Case &c : cases) {
    ox_latency_freqtab_t t{};
    if (c.micro) {
      ox_latency_freqtab_set_reso_microsecs(&t, c.reso);
      ox_latency_microfreqtab_add(&t, c.usec);
      EXPECT_EQ(t.micro, 1u);
      EXPECT_EQ(t.milli, 0u);
    } else {
      ox_latency_freqtab_set_reso_millisecs(&t, c.reso);
      ox_latency_freqtab_add(&t, c.usec);
      EXPECT_EQ(t.milli, 1u);
    }
    // Looks at the other buckets too, so a sample counted twice or in the wrong place fails.
    for (int i = 0; i < OX_LATENCY_BUCKETS; i++)
      EXPECT_EQ(t.freq[i], i == c.bucket ? 1u : 0u) << c.usec << " " << i;
  }
}

// Takes the captured lines and checks their level. The later exact line count relies on earlier
// lines being gone after each take.
std::vector<std::string> Texts(ztest::LogLines &log) {
  std::vector<std::string> out;
  for (const ztest::LogLine &l : log.Take()) {
    EXPECT_EQ(l.level, 3);
    out.push_back(l.text);
  }
  return out;
}

TEST(OxLatency, CompactRenderingGolden) {
  ztest::LogLines log;
  ox_latency_freqtab_t t{};
  ox_latency_freqtab_set_reso_millisecs(&t, 100);
  // At 100 ms these become 2, 15 and 1234 units, hence buckets 2, 10 and 28.
  for (uint64_t usec : {250'000ull, 1'500'000ull, 123'456'789ull}) ox_latency_freqtab_add(&t, usec);
  ox_latency_freqtab_show_formatted_distrib(&t, "rtt", 1);
  const std::vector<std::string> want = {
      "------- Latency Frequency Table rtt (resolution 100ms) -------",
      "rtt [ 2] freq[ 200ms -  300ms)        1",
      "rtt [10] freq[   1 s -    2 s)        1",
      "rtt [28] freq[ 100 s -       )        1",
      "rtt Count : 3",
      "rtt Mean  : 33733 ms",
      "------- (end) -------",
  };
  EXPECT_EQ(Texts(log), want);

  ox_latency_freqtab_clear(&t);
  // Clearing keeps the 100 ms resolution, but the microsecond add below switches the unit, so it
  // plays no part in the next table.
  EXPECT_EQ(t.reso_ms, 100u);
  ox_latency_freqtab_set_reso_microsecs(&t, 0);
  ox_latency_microfreqtab_add(&t, 3);
  ox_latency_freqtab_show_distrib(&t, "q");
  const std::vector<std::string> whole = Texts(log);
  // One line for each of the 29 buckets, plus the header, count, mean and end lines. Bucket i is
  // therefore found at whole[i + 1].
  ASSERT_EQ(whole.size(), 29u + 4u);
  EXPECT_EQ(whole[0], "------- Latency Frequency Table q (resolution 1us) -------");
  EXPECT_EQ(whole[4], "q [ 3] freq[   3us -    4us)        1");
  EXPECT_EQ(whole[27], "q [26] freq[ 800us -  900us)        0");
  // An upper bound of exactly 1000 still prints in us; scaling starts above it.
  EXPECT_EQ(whole[28], "q [27] freq[ 900us - 1000us)        0");
  EXPECT_EQ(whole[29], "q [28] freq[1000us -       )        0");
  EXPECT_EQ(whole[31], "q Mean  : 3 us");

  EXPECT_EQ(ox_latency_tab_reset(&t), 0);
  EXPECT_EQ(t.reso_ms, 0u);
}

}  // namespace
