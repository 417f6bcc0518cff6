/*
 * Checks the time calls with tables of inputs and expected results, covering carries, borrows,
 * saturation at infinity and formatting. Where the clock is involved, the tests compare against
 * bounds or between readings, since exact values cannot be known. Two tests also capture the log,
 * because a refused or infinite operation reports itself there.
 */
#include "oxplatform/oxtime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "zelt_testing/log_lines.h"

namespace {

// The value that sums saturate to at the lower end, with zero microseconds.
constexpr ox_timeval_t kMinusInf{INT64_MIN, 0};

bool same(const ox_timeval_t &a, const ox_timeval_t &b) {
  return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

TEST(OxTime, IncrementTable) {
  struct Case {
    ox_timeval_t t;
    uint64_t usec;
    ox_timeval_t want;
  };
  // The first row carries: 600'000 plus 500'000 us is 1'100'000, so 10 + 1 + 1 seconds and 100'000
  // us remain. UINT64_MAX is not a count but a request for infinity.
  const Case cases[] = {
      {{10, 600'000}, 1'500'000, {12, 100'000}},
      {{10, 999'999}, 1, {11, 0}},
      {{0, 0}, 0, {0, 0}},
      {{3, 5}, UINT64_MAX, ox_time_infinite},
      {ox_time_infinite, 5, ox_time_infinite},
      {kMinusInf, 5, kMinusInf},
      {{1, 0},
       (uint64_t{1} << 32) * 1'000'000 + 7,
       {(int64_t{1} << 32) + 1, 7}},                      // seconds beyond 32 bits
      {{INT64_MAX - 2, 0}, 5'000'000, ox_time_infinite},  // saturates
  };
  for (const Case &c : cases) {
    // The call changes its argument in place; the copy keeps the original for the failure message.
    ox_timeval_t t = c.t;
    ox_time_tv_incr(&t, c.usec);
    EXPECT_TRUE(same(t, c.want)) << c.t.tv_sec << "." << c.t.tv_usec << " + " << c.usec << " gave "
                                 << t.tv_sec << "." << t.tv_usec;
  }
  // Passes by returning: a null time is ignored.
  ox_time_tv_incr(nullptr, 1);
}

TEST(OxTime, AddTable) {
  struct Case {
    ox_timeval_t t, d, want;
  };
  // Adding {INT64_MAX, 3} keeps the 3, since an infinite operand is copied whole. In the last row
  // the carry takes the seconds to INT64_MAX, which is reserved, so the result is the standard
  // infinity.
  const Case cases[] = {
      {{5, 999'999}, {0, 1}, {6, 0}},
      {{5, 500'000}, {2, 700'000}, {8, 200'000}},
      {{5, 0}, {INT64_MAX, 3}, {INT64_MAX, 3}},
      {{5, 0}, kMinusInf, kMinusInf},
      {ox_time_infinite, {1, 0}, ox_time_infinite},
      {{INT64_MAX - 1, 999'999}, {0, 1}, ox_time_infinite},
  };
  for (const Case &c : cases) {
    ox_timeval_t t = c.t;
    ox_time_tv_add(&t, &c.d);
    EXPECT_TRUE(same(t, c.want)) << c.t.tv_sec << "." << c.t.tv_usec << " + " << c.d.tv_sec << "."
                                 << c.d.tv_usec;
  }
}

TEST(OxTime, InfinityIsLoggedAtTrace) {
  // Has to exist before the calls whose log lines are counted.
  ztest::LogLines log;
  ox_timeval_t t = ox_time_infinite;
  ox_time_tv_incr(&t, 1);
  ox_timeval_t u{1, 0};
  ox_time_tv_add(&u, &ox_time_infinite);
  EXPECT_EQ(log.Count("Ignoring request to increment infinite time value"), 1);
  EXPECT_EQ(log.Count("Incrementing time by infinity.  Setting result to infinity."), 1);
  EXPECT_TRUE(ox_time_is_infinite(&u));
}

TEST(OxTime, DecrementSubtractAndDiff) {
  ox_timeval_t t{5, 300'000};
  ox_time_tv_dec(&t, 2'000'000);  // at most one second
  EXPECT_TRUE(same(t, {4, 300'000}));
  // 300'000 less 400'000 is negative, so one second is borrowed: {4, 300'000} becomes {3,
  // 900'000}.
  ox_time_tv_dec(&t, 400'000);
  EXPECT_TRUE(same(t, {3, 900'000}));

  struct Case {
    ox_timeval_t x, y, want;
    int earlier;
  };
  // The second row is -1.5 seconds, written as -2 s plus 500'000 us.
  const Case cases[] = {
      {{5, 200'000}, {3, 700'000}, {1, 500'000}, 0},
      {{3, 700'000}, {5, 200'000}, {-2, 500'000}, 1},
      {{4, 0}, {4, 0}, {0, 0}, 0},
  };
  for (const Case &c : cases) {
    ox_timeval_t r;
    EXPECT_EQ(ox_time_val_subtract(&r, &c.x, &c.y), c.earlier);
    EXPECT_TRUE(same(r, c.want)) << r.tv_sec << "." << r.tv_usec;
    EXPECT_EQ(ox_time_get_usec_diff(&c.x, &c.y),
              (c.x.tv_sec - c.y.tv_sec) * 1'000'000 + c.x.tv_usec - c.y.tv_usec);
  }
}

TEST(OxTime, UsecSinceRefusesFutureStart) {
  ztest::LogLines log;
  ox_timeval_t start;
  ASSERT_EQ(ox_time_gettimeofday(&start), 0);
  // A value that no path is expected to produce, so the 0 after the refused call shows that the
  // output was written.
  uint64_t usec = 77;
  ASSERT_EQ(ox_time_get_usec_since(&start, &usec), 0);
  EXPECT_LT(usec, 60'000'000u);
  // Puts the start 100 seconds ahead, far more than the test takes to run.
  start.tv_sec += 100;
  usec = 77;
  EXPECT_EQ(ox_time_get_usec_since(&start, &usec), EINVAL);
  EXPECT_EQ(usec, 0u);
  ox_timeval_t now{};
  EXPECT_EQ(ox_time_getnstore_usec_since(&start, &now, &usec), EINVAL);
  // The current time is handed out although the start was refused.
  EXPECT_GT(now.tv_sec, 0);
  EXPECT_EQ(log.Count("get_usec_since (start ticks 0): big old "), 1);
  EXPECT_EQ(log.Count("getnstore_usec_since (start ticks 0): big old "), 1);
  EXPECT_EQ(ox_time_get_usec_since(nullptr, &usec), EINVAL);
}

TEST(OxTime, TickCountsFromInit) {
  ox_time_init();
  // Allows a second between the two calls, as the exact tick depends on scheduling.
  EXPECT_LT(ox_time_tick(), 1000u);
  // Both ticks read one clock: the millisecond tick is the microsecond one cut.
  const uint64_t before = ox_time_tick_us();
  const uint64_t ms = ox_time_tick();
  const uint64_t after = ox_time_tick_us();
  // The clock does not run backwards, so the millisecond tick must lie between the two microsecond
  // readings around it, once these are cut to milliseconds.
  EXPECT_LE(before / 1000, ms);
  EXPECT_LE(ms, after / 1000);
}

TEST(OxTime, CalendarAndMillisecondDirective) {
  struct tm tm;
  // Takes off the part of the day already gone, 80'000 seconds, to reach midnight UTC, then adds
  // twelve hours.
  const uint64_t noon = 1'700'000'000 - 1'700'000'000 % 86400 + 12 * 3600;
  ASSERT_EQ(ox_time_gmtime(&noon, &tm), 0);
  EXPECT_EQ(tm.tm_hour, 12);
  uint64_t back = 0;
  ASSERT_EQ(ox_time_timegm(&tm, &back), 0);
  EXPECT_EQ(back, noon);

  char buf[64];
  // 42'999 us must print as 042: the milliseconds are cut, not rounded up to 043.
  const ox_timeval_t tv{static_cast<int64_t>(noon), 42'999};
  struct Case {
    const char *fmt;
    const char *want;
  };
  const Case cases[] = {
      {"%H:%M:%S.%L", "12:00:00.042"}, {"%L%L", "042042"}, {"100%%L", "100%L"}, {"%H", "12"}};
  for (const Case &c : cases) {
    ASSERT_EQ(ox_time_strftime_usec(buf, sizeof buf, c.fmt, &tv), 0) << c.fmt;
    EXPECT_STREQ(buf, c.want);
  }
  ASSERT_EQ(ox_time_strftime_sec(buf, sizeof buf, "%H:%M:%S.%L", noon), 0);
  EXPECT_STREQ(buf, "12:00:00.000");
  // Five seconds' worth of microseconds is out of range; %L stops at 999 instead of printing four
  // digits.
  const ox_timeval_t over{static_cast<int64_t>(noon), 5'000'000};
  ASSERT_EQ(ox_time_strftime_usec(buf, sizeof buf, "%L", &over), 0);
  EXPECT_STREQ(buf, "999");
  // The eight characters of the time and the terminator cannot fit in 5 bytes.
  EXPECT_EQ(ox_time_strftime_usec(buf, 5, "%H:%M:%S", &tv), ERANGE);
  EXPECT_EQ(ox_time_strftime_sec(nullptr, 5, "%H", noon), EINVAL);
  EXPECT_EQ(ox_time_strftime_sec(buf, 0, "%H", noon), EINVAL);
  EXPECT_EQ(ox_time_gmtime(nullptr, &tm), EINVAL);
}

}  // namespace
