/*
 * Checks single stopwatches and the stack against a clock that stands still until a test changes
 * it, which makes exact numbers possible. The mock source reads the fixture's clock_ through its
 * address, so each addition to clock_ is the time that passes between two calls.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "oxplatform/oxtime.h"
#include "zelt_testing/log_lines.h"

namespace {

// Stopwatches on a clock the test moves by hand.
class StopwatchTest : public ::testing::Test {
 protected:
  // Starts away from 0 so that a begin of 1000 can't be confused with a zeroed field.
  uint64_t clock_ = 1000;
  uint64_t arg() { return reinterpret_cast<uintptr_t>(&clock_); }
};

TEST_F(StopwatchTest, LapsAccumulate) {
  ox_stopwatch_t s;
  ASSERT_EQ(ox_stopwatch_init_ex(&s, arg(), ox_stopwatch_mock_function), 0);
  EXPECT_EQ(ox_stopwatch_stop_ex(&s, nullptr, nullptr, nullptr), EINVAL);  // ready, not running
  uint64_t era = 1;
  EXPECT_EQ(ox_stopwatch_era(&s, &era), 0);
  EXPECT_EQ(era, 0u);

  ASSERT_EQ(ox_stopwatch_start_ex(&s, nullptr), 0);
  EXPECT_EQ(ox_stopwatch_start_ex(&s, nullptr), EINVAL);  // twice
  clock_ += 30;
  uint64_t elapsed = 0, lap = 0;
  ASSERT_EQ(ox_stopwatch_read(&s, &elapsed, &lap), 0);
  EXPECT_EQ(elapsed, 30u);
  EXPECT_EQ(lap, 30u);
  ASSERT_EQ(ox_stopwatch_stop_ex(&s, &elapsed, nullptr, nullptr), 0);
  EXPECT_EQ(elapsed, 30u);
  clock_ += 100;  // not counted while stopped
  // This second start falls at 1000 + 30 + 100 = 1130.
  ASSERT_EQ(ox_stopwatch_start_ex(&s, nullptr), 0);
  clock_ += 10;

  ox_stopwatch_report_t r;
  ASSERT_EQ(ox_stopwatch_report(&s, &r), 0);
  EXPECT_EQ(r.begin, 1000u);
  EXPECT_EQ(r.last_start, 1130u);
  EXPECT_EQ(r.reading, 1140u);
  // Laps of 30 and 10 count; the pause of 100 shows up in the era alone, 1140 - 1000 = 140.
  EXPECT_EQ(r.elapsed, 40u);
  EXPECT_EQ(r.era, 140u);
  EXPECT_EQ(r.start_count, 2u);
  EXPECT_EQ(r.mean, 20u);

  uint64_t reading = 0;
  EXPECT_EQ(ox_stopwatch_read_ex(&s, nullptr, nullptr, nullptr), EINVAL);
  ASSERT_EQ(ox_stopwatch_read_ex(&s, nullptr, nullptr, &reading), 0);
  EXPECT_EQ(reading, 1140u);
  ASSERT_EQ(ox_stopwatch_reset(&s), 0);
  // A value other than 0 proves that the call writes the count.
  uint32_t count = 9;
  ASSERT_EQ(ox_stopwatch_count(&s, &count), 0);
  EXPECT_EQ(count, 0u);
  ox_stopwatch_fini(&s);
  EXPECT_EQ(ox_stopwatch_count(&s, &count), EINVAL);
}

TEST_F(StopwatchTest, StackOfStopwatches) {
  ztest::LogLines log;
  ox_conc_stopwatch_t *c = nullptr;
  EXPECT_EQ(ox_conc_stopwatch_create(&c, 0), EINVAL);
  ASSERT_EQ(ox_conc_stopwatch_create_ex(&c, 2, arg(), ox_stopwatch_mock_function), 0);
  EXPECT_EQ(ox_conc_stopwatch_size(c), 2u);
  // Nothing has been started yet, so the level is 0.
  EXPECT_EQ(ox_conc_stopwatch_stop(c), EINVAL);
  ASSERT_EQ(ox_conc_stopwatch_start(c), 0);
  clock_ += 5;
  ASSERT_EQ(ox_conc_stopwatch_start(c), 0);
  EXPECT_EQ(ox_conc_stopwatch_start(c), EINVAL);
  EXPECT_EQ(log.Count("ox_conc_stopwatch_start(): Timers exceeded. Cannot start."), 1);
  EXPECT_EQ(ox_conc_stopwatch_level(c), 2);
  clock_ += 7;
  ASSERT_EQ(ox_conc_stopwatch_stop(c), 0);  // the inner one
  clock_ += 1;
  ASSERT_EQ(ox_conc_stopwatch_stop(c), 0);

  ox_stopwatch_report_t r[2];
  ASSERT_EQ(ox_conc_stopwatch_report(c, r), 0);
  // The outer watch ran for 5 + 7 + 1 = 13, the inner one just for the 7 between its own start and
  // stop.
  EXPECT_EQ(r[0].elapsed, 13u);
  EXPECT_EQ(r[1].elapsed, 7u);
  ox_conc_stopwatch_log(c);
  EXPECT_EQ(log.Count("level:0 era:13 elapsed:13 count:1 mean:13"), 1);
  EXPECT_EQ(log.Count("level:1 era:7 elapsed:7 count:1 mean:7"), 1);
  ox_conc_stopwatch_dispose(&c);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(ox_conc_stopwatch_level(c), -1);
  // c is null by now, so this second dispose must do nothing.
  ox_conc_stopwatch_dispose(&c);
}

}  // namespace
