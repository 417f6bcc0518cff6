/*
 * Checks the cron scheduler at two levels. Tables of lines go straight through the parser, and the
 * resulting bits are turned back into text for comparison; the scheduler itself is driven through
 * its C interface with counting callbacks. Most of those tests pass eval a fixed UTC minute, so
 * their outcome does not hang on the clock, while the thread tests start the real scheduler thread
 * and wait for it. The fixture creates a fresh UTC scheduler for each of its tests and disposes of
 * it afterwards. The last test compares the backward minute step with the C library's calendar.
 */
#include "oxplatform/oxcron.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oxcron_internal.h"

namespace {

// The allowed values of one field as runs ("0-5,9"), fields separated by a blank.
std::string render(const ox_cron_job &j) {
  // The bounds are written out again here, so a wrong range in the parser's own table shows up as
  // a difference instead of being shared by both sides.
  struct F {
    int off;
    int lo;
    int hi;
  } fields[] = {{oxp::cron::kMinute, 0, 59},
                {oxp::cron::kHour, 0, 23},
                {oxp::cron::kDom, 1, 31},
                {oxp::cron::kMonth, 1, 12},
                {oxp::cron::kDow, 0, 7}};
  std::string out;
  for (const F &f : fields) {
    if (!out.empty()) out += ' ';
    std::string field;
    for (int v = f.lo; v <= f.hi; ++v) {
      if (!j.schedule.test(static_cast<size_t>(f.off + v - f.lo))) continue;
      // Extends the run while the next bit is set, so "1,2,3-4" comes out as "1-4" however the
      // line spelled it.
      int end = v;
      while (end < f.hi && j.schedule.test(static_cast<size_t>(f.off + end + 1 - f.lo))) ++end;
      if (!field.empty()) field += ',';
      field += std::to_string(v);
      if (end > v) field += "-" + std::to_string(end);
      // The loop's increment then moves to end + 1, which is either clear or past the field.
      v = end;
    }
    // A field with no bits prints as "-", which keeps five columns in the text and makes an empty
    // field visible in the expected strings.
    out += field.empty() ? "-" : field;
  }
  return out;
}

// Each row gives a line and a mode, then the expected return code, rendered schedule, flags and
// command. Mode 1 wants a command after the fields, mode 0 wants none. Many accepted rows set no
// bits in a field on purpose: out-of-range or reversed values are not syntax errors, unlike a zero
// step or an unknown name.
TEST(CronParse, Lines) {
  struct Row {
    const char *line;
    int mode;
    int rc;
    const char *schedule;
    int flags;
    const char *command;
  } rows[] = {
      {"*/15 9-17 * * mon-fri /bin/job", 1, 0, "0,15,30,45 9-17 1-31 1-12 1-5", 2, "/bin/job"},
      {"0 0 13 * 5 x", 1, 0, "0 0 13 1-12 5", 0, "x"},
      {"0 0 * * 5 x", 1, 0, "0 0 1-31 1-12 5", 2, "x"},
      {"  1,2,3-4 * * JAN,Dec Sun  run it ", 1, 0, "1-4 0-23 1-31 1,12 0", 2, "run it "},
      {"0-10,40-50,3/20 * 1-31/10 * * x", 1, 0, "0-10,23,40-50 0-23 1,11,21,31 1-12 0-7", 4, "x"},
      {"5/10 * * * * x", 1, 0, "- 0-23 1-31 1-12 0-7", 6, "x"},
      {"*/20 */1 * * 7 x", 1, 0, "0,20,40 0-23 1-31 1-12 7", 2, "x"},
      {"50-70/5 * * * * x", 1, 0, "50,55 0-23 1-31 1-12 0-7", 6, "x"},
      {"61 * * * * x", 1, 0, "- 0-23 1-31 1-12 0-7", 6, "x"},
      {"5-3 * * * * x", 1, 0, "- 0-23 1-31 1-12 0-7", 6, "x"},
      {"55-65 * * * * x", 1, 0, "- 0-23 1-31 1-12 0-7", 6, "x"},
      {"99999999999 * * * * x", 1, 0, "- 0-23 1-31 1-12 0-7", 6, "x"},
      {"@daily x", 1, 0, "0 0 1-31 1-12 0-7", 6, "x"},
      {"@DAILY   x y", 1, 0, "0 0 1-31 1-12 0-7", 6, "x y"},
      {" @weekly x", 1, 0, "0 0 1-31 1-12 0", 6, "x"},
      {"@yearly x", 1, 0, "0 0 1 1 0-7", 6, "x"},
      {"@annually x", 1, 0, "0 0 1 1 0-7", 6, "x"},
      {"@monthly x", 1, 0, "0 0 1 1-12 0-7", 6, "x"},
      {"@hourly x", 1, 0, "0 0-23 1-31 1-12 0-7", 6, "x"},
      {"@midnight x", 1, 0, "0 0-23 1-31 1-12 0-7", 6, "x"},
      {"@reboot x", 1, 0, "- - - - -", 7, "x"},
      {"0 0 * * *", 0, 0, "0 0 1-31 1-12 0-7", 6, ""},
      {"0 0 * * *   ", 0, 0, "0 0 1-31 1-12 0-7", 6, ""},
      {"0 0", 0, 0, "0 0 - - -", 0, ""},
      // Refused lines.
      {"0 0 * * * x", 0, -1, nullptr, 0, nullptr},
      {"0 0 * * *", 1, -1, nullptr, 0, nullptr},
      {"0 0 * * * ", 1, -1, nullptr, 0, nullptr},
      {"0 0", 1, -1, nullptr, 0, nullptr},
      {"", 1, -1, nullptr, 0, nullptr},
      {"   ", 0, -1, nullptr, 0, nullptr},
      {"*/0 * * * * x", 1, -1, nullptr, 0, nullptr},
      {"* 1-5/0 * * * x", 1, -1, nullptr, 0, nullptr},
      {"* * * * 3/0 x", 1, -1, nullptr, 0, nullptr},
      {"* * * foo * x", 1, -1, nullptr, 0, nullptr},
      {"jan * * * * x", 1, -1, nullptr, 0, nullptr},
      {"* * * * sunday x", 1, -1, nullptr, 0, nullptr},
      {"*x * * * * x", 1, -1, nullptr, 0, nullptr},
      {"*,5 * * * * x", 1, -1, nullptr, 0, nullptr},
      {"1x * * * * x", 1, -1, nullptr, 0, nullptr},
      {"1-2-3 * * * * x", 1, -1, nullptr, 0, nullptr},
      {"1,,2 * * * * x", 1, -1, nullptr, 0, nullptr},
      {"*/a * * * * x", 1, -1, nullptr, 0, nullptr},
      {"1\t* * * * x", 1, -1, nullptr, 0, nullptr},
      {"@dailyx", 1, -1, nullptr, 0, nullptr},
      {"@daily", 1, -1, nullptr, 0, nullptr},
      {"@often x", 1, -1, nullptr, 0, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string("'") + r.line + "' mode " + std::to_string(r.mode));
    ox_cron_job j;
    ASSERT_EQ(oxp::cron_parse(r.line, r.mode, j), r.rc);
    // The public check must agree with the parser on each row when keywords are allowed.
    EXPECT_EQ(ox_cron_validate(r.line, 1, r.mode), r.rc);
    // Refused rows carry null pointers as expected texts, so they must not reach the comparisons
    // below.
    if (r.rc != 0) continue;
    EXPECT_EQ(render(j), r.schedule);
    EXPECT_EQ(j.flags, r.flags);
    // command is an offset, so adding it to the line yields the command text, trailing blanks
    // included, as in "run it ".
    EXPECT_STREQ(r.line + j.command, r.command);
  }
}

// The third and fourth calls show that the refusal comes from the at sign alone: the same line
// passes with keywords allowed, and a line without the sign passes either way.
TEST(CronParse, ValidateRefusesAtSignsWhenKeywordsAreNotAllowed) {
  EXPECT_EQ(ox_cron_validate("@daily x", 0, 1), -1);
  EXPECT_EQ(ox_cron_validate("0 0 * * * mail me@host", 0, 1), -1);
  EXPECT_EQ(ox_cron_validate("0 0 * * * mail me@host", 1, 1), 0);
  EXPECT_EQ(ox_cron_validate("0 0 * * * mail", 0, 1), 0);
  EXPECT_EQ(ox_cron_validate(nullptr, 1, 1), -1);
}

// Takes the month as 1-12 and turns a UTC date into seconds. timegm ignores the local time zone,
// so the rows mean the same minute on any machine.
int64_t utc(int y, int mon, int d, int h, int min) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = min;
  return static_cast<int64_t>(::timegm(&t));
}

// Passed as user data: it records the calls and the last command, and result is what the callback
// hands back, where non-zero ends the pass.
struct Counter {
  int calls = 0;
  int result = 0;
  std::string command;
};

int count_call(void *ud, const char *command) {
  auto *c = static_cast<Counter *>(ud);
  ++c->calls;
  c->command = command;
  return c->result;
}

// The scheduler is set to UTC before any job is added, so schedules are matched in the same zone
// that utc() uses.
class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ox_cron_create(&cron_), 0);
    ox_cron_set_utc(cron_);
  }
  void TearDown() override {
    ox_cron_dispose(&cron_);
    // Disposing must also clear the caller's handle.
    EXPECT_EQ(cron_, nullptr);
  }
  ox_cron_t *cron_ = nullptr;
};

// Each row adds one job, evaluates one minute and deletes the job again. Some rows lie earlier in
// time than the row before, so the outcome must depend only on the minute passed in.
TEST_F(CronTest, EvaluationFiresMatchingMinutes) {
  struct Row {
    const char *line;
    int64_t when;
    bool fires;
  } rows[] = {
      {"*/15 9-17 * * mon-fri j", utc(2024, 3, 4, 9, 15), true},  // Monday
      {"*/15 9-17 * * mon-fri j", utc(2024, 3, 4, 9, 16), false},
      {"*/15 9-17 * * mon-fri j", utc(2024, 3, 4, 17, 45), true},
      {"*/15 9-17 * * mon-fri j", utc(2024, 3, 4, 18, 0), false},
      {"*/15 9-17 * * mon-fri j", utc(2024, 3, 9, 9, 15), false},  // Saturday
      {"0 0 13 * 5 j", utc(2024, 9, 13, 0, 0), true},              // Friday the 13th
      {"0 0 13 * 5 j", utc(2024, 3, 13, 0, 0), true},              // Wednesday
      {"0 0 13 * 5 j", utc(2024, 3, 15, 0, 0), true},              // Friday
      {"0 0 13 * 5 j", utc(2024, 3, 14, 0, 0), false},
      {"0 0 * * 5 j", utc(2024, 3, 15, 0, 0), true},
      {"0 0 * * 5 j", utc(2024, 3, 13, 0, 0), false},
      {"0 0 * * 7 j", utc(2024, 3, 17, 0, 0), true},  // Sunday as 7
      {"0 0 * * 0 j", utc(2024, 3, 17, 0, 0), true},
      {"0 0 * * 7 j", utc(2024, 3, 16, 0, 0), false},
      {"0 0 1 jan * j", utc(2025, 1, 1, 0, 0), true},
      {"0 0 1 jan * j", utc(2025, 2, 1, 0, 0), false},
      {"61 * * * * j", utc(2025, 2, 1, 0, 1), false},
      {"@reboot j", utc(2025, 2, 1, 0, 0), false},
      {"@midnight j", utc(2025, 2, 1, 5, 0), true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    Counter c;
    ASSERT_EQ(ox_cron_add(cron_, r.line, &c, count_call), 0);
    EXPECT_EQ(ox_cron_eval(cron_, &r.when), 0);
    EXPECT_EQ(c.calls, r.fires ? 1 : 0);
    if (r.fires) {
      EXPECT_EQ(c.command, "j");
    }
    // Leaves the scheduler without jobs, so the next row's count comes from its own line alone; c
    // also goes out of scope here while the job would still point to it.
    ASSERT_EQ(ox_cron_delete(cron_, "j", nullptr, nullptr), 0);
  }
}

// The third job is set for 1 January only, so it must stay at 0 calls through both the evaluation
// and the replays.
TEST_F(CronTest, CallbackResultStopsThePassAndReplayRepeatsIt) {
  Counter a;
  Counter b;
  Counter c;
  ASSERT_EQ(ox_cron_add(cron_, "* * * * * a", &a, count_call), 0);
  ASSERT_EQ(ox_cron_add(cron_, "* * * * * b", &b, count_call), 0);
  ASSERT_EQ(ox_cron_add(cron_, "0 0 1 1 * c", &c, count_call), 0);
  EXPECT_EQ(ox_cron_is_empty(cron_), 0);
  const int64_t t1 = utc(2030, 6, 1, 12, 0);
  EXPECT_EQ(ox_cron_eval(cron_, &t1), 0);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(c.calls, 0);

  // The replay calls exactly the jobs of the latest firing.
  EXPECT_EQ(ox_cron_timemachine(cron_, nullptr), 0);
  EXPECT_EQ(a.calls, 2);
  EXPECT_EQ(b.calls, 2);
  EXPECT_EQ(c.calls, 0);
  // A lambda converted to a plain function pointer cannot capture, so its counter has to be static
  // and is reset by hand.
  static int replays;
  replays = 0;
  auto count_replay = [](void *, const char *) {
    ++replays;
    return 0;
  };
  EXPECT_EQ(ox_cron_last(cron_, count_replay), 0);
  EXPECT_EQ(replays, 2);
  // The callback given to ox_cron_last runs instead of the jobs' own callbacks, so these counts do
  // not move.
  EXPECT_EQ(a.calls, 2);

  // A non-zero result ends the pass and comes back.
  a.result = 5;
  const int64_t t2 = t1 + 60;
  EXPECT_EQ(ox_cron_eval(cron_, &t2), 5);
  // Both counters stood at 2, so the sum was 4. The 5 returned can only come from a, and a total
  // of 5 means that b was not called.
  EXPECT_EQ(a.calls + b.calls, 5);  // exactly one of the two ran
  EXPECT_EQ(ox_cron_timemachine(cron_, nullptr), 5);
}

// A new job waits in a pending state until an evaluation takes it in, and deletion has to find it
// in either state. It can go by command text, where "alpha" finds "alpha one", or by a comparison
// callback that returns 0 for a match.
TEST_F(CronTest, DeleteSearchesPendingThenActive) {
  Counter a;
  ASSERT_EQ(ox_cron_add(cron_, "* * * * * alpha one", &a, count_call), 0);
  ASSERT_EQ(ox_cron_add(cron_, "* * * * * beta", &a, count_call), 0);
  EXPECT_EQ(ox_cron_delete(cron_, "alpha", nullptr, nullptr), 0);  // pending
  EXPECT_EQ(ox_cron_delete(cron_, "alpha", nullptr, nullptr), -1);
  const int64_t t = utc(2030, 6, 1, 12, 0);
  ASSERT_EQ(ox_cron_eval(cron_, &t), 0);  // takes beta in
  // Only beta is left to fire, as alpha was deleted before any evaluation.
  EXPECT_EQ(a.calls, 1);
  int key = 7;
  auto by_line = [](const char *line, void *, void *arg) {
    return (*static_cast<int *>(arg) == 7 && std::strstr(line, "beta") != nullptr) ? 0 : 1;
  };
  EXPECT_EQ(ox_cron_delete(cron_, nullptr, &key, by_line), 0);  // active
  EXPECT_EQ(ox_cron_is_empty(cron_), 1);
  // With no jobs left there is nothing to replay, which is reported as -1.
  EXPECT_EQ(ox_cron_timemachine(cron_, nullptr), -1);
  EXPECT_EQ(ox_cron_last(cron_, nullptr), -1);
}

// A callback gets only its user data and the command, so the scheduler handle has to travel in
// here.
struct SelfDelete {
  ox_cron_t *cron;
  int calls = 0;
};

// Deletes the job that is being called. The copy made before the deletion is compared with the
// original pointer afterwards, so a command text that changed or vanished gives 1, which ends the
// pass and fails the test.
int delete_self(void *ud, const char *command) {
  auto *s = static_cast<SelfDelete *>(ud);
  ++s->calls;
  // The command text must stay valid for the whole call.
  const std::string cmd = command;
  const int rc = ox_cron_delete(s->cron, cmd.c_str(), nullptr, nullptr);
  return (rc == 0 && std::strcmp(command, cmd.c_str()) == 0) ? 0 : 1;
}

TEST_F(CronTest, CallbacksMayDeleteJobsDuringAPass) {
  SelfDelete s{cron_};
  ASSERT_EQ(ox_cron_add(cron_, "* * * * * first", &s, delete_self), 0);
  ASSERT_EQ(ox_cron_add(cron_, "* * * * * second", &s, delete_self), 0);
  const int64_t t = utc(2030, 6, 1, 12, 0);
  EXPECT_EQ(ox_cron_eval(cron_, &t), 0);
  // Two calls in one pass show that deleting the first job did not keep the pass from reaching the
  // second.
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(ox_cron_is_empty(cron_), 1);
  const int64_t t2 = t + 60;
  EXPECT_EQ(ox_cron_eval(cron_, &t2), 0);
  EXPECT_EQ(s.calls, 2);
}

// One thread adds and deletes a job 2000 times while this one evaluates, to exercise the locking
// between them. The jobs have a null callback, so an evaluation must accept that and still return
// 0.
TEST_F(CronTest, DeletingFromAnotherThreadWhileEvaluating) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int i = 0; i < 2000; ++i) {
      ox_cron_add(cron_, "* * * * * churn", nullptr, nullptr);
      ox_cron_delete(cron_, "churn", nullptr, nullptr);
    }
    done = true;
  });
  int64_t t = utc(2030, 6, 1, 12, 0);
  while (!done) {
    // Moving on by a minute gives each evaluation a new minute to match.
    t += 60;
    EXPECT_EQ(ox_cron_eval(cron_, &t), 0);
  }
  other.join();
  // The other thread does not check its return codes, so whatever it left behind is drained here
  // before the scheduler is expected to be empty.
  while (ox_cron_delete(cron_, "churn", nullptr, nullptr) == 0) {
  }
  EXPECT_EQ(ox_cron_is_empty(cron_), 1);
}

// The limit covers pending and active jobs together: it refuses the extra job both before the
// evaluation and after all the jobs were taken in.
TEST_F(CronTest, RefusesTheJobAfterTheLast) {
  for (int i = 0; i < OX_CRON_MAX_JOBS; ++i) {
    ASSERT_EQ(ox_cron_add(cron_, "* * * * * x", nullptr, nullptr), 0) << i;
  }
  EXPECT_EQ(ox_cron_is_full(cron_), 1);
  EXPECT_EQ(ox_cron_add(cron_, "* * * * * x", nullptr, nullptr), -1);
  const int64_t t = utc(2030, 6, 1, 12, 0);
  EXPECT_EQ(ox_cron_eval(cron_, &t), 0);  // all taken in, still full
  EXPECT_EQ(ox_cron_add(cron_, "* * * * * x", nullptr, nullptr), -1);
  EXPECT_EQ(ox_cron_add(cron_, "not a line", nullptr, nullptr), -1);
}

// No evaluation runs here, so the replay can rely only on what was recorded when the jobs were
// added.
TEST_F(CronTest, AddRemembersThePreviousMatchingMinute) {
  Counter hourly;
  Counter never;
  ASSERT_EQ(ox_cron_add(cron_, "@reboot never", &never, count_call), 0);
  ASSERT_EQ(ox_cron_add(cron_, "@hourly hourly", &hourly, count_call), 0);
  // The hourly job fired within the last hour; the reboot job never did, so
  // the replay picks the hourly one.
  EXPECT_EQ(ox_cron_last(cron_, nullptr), 0);
  EXPECT_EQ(hourly.calls, 1);
  EXPECT_EQ(never.calls, 0);
}

// Once started, the scheduler refuses a second start and any outside evaluation, and evaluation
// stays refused after the stop. Stopping twice is allowed.
TEST_F(CronTest, ThreadStartsWithTheJobsAddedAndStopsAtOnce) {
  Counter c;
  ASSERT_EQ(ox_cron_add(cron_, "0 0 1 1 * x", &c, count_call), 0);
  ASSERT_EQ(ox_cron_start(cron_), 0);
  EXPECT_EQ(ox_cron_start(cron_), EINVAL);
  EXPECT_EQ(ox_cron_is_empty(cron_), 0);
  const int64_t t = utc(2030, 1, 1, 0, 0);
  EXPECT_EQ(ox_cron_eval(cron_, &t), -1);  // the thread owns evaluation
  // The steady clock is used because a change of the system time must not distort the measured
  // wait.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ox_cron_stop(cron_), 0);
  // The thread sleeps up to a minute; stopping must not wait for that.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_EQ(ox_cron_eval(cron_, &t), -1);
  EXPECT_EQ(ox_cron_stop(cron_), 0);  // finalised once; dispose follows in TearDown
}

// Atomic because the callback runs on the scheduler's thread while the test polls the value from
// its own.
std::atomic<int> g_thread_calls{0};

int count_thread_call(void *, const char *) {
  g_thread_calls.fetch_add(1);
  return 0;
}

TEST_F(CronTest, ThreadFiresTheCurrentMinute) {
  // Being global, the counter would otherwise keep its value when the test is repeated in one
  // process.
  g_thread_calls = 0;
  ASSERT_EQ(ox_cron_add(cron_, "* * * * * every", nullptr, count_thread_call), 0);
  ASSERT_EQ(ox_cron_start(cron_), 0);
  // The first pass runs as the thread starts; allow a loaded machine time.
  for (int i = 0; i < 20000 && g_thread_calls.load() == 0; ++i) ::usleep(1000);
  EXPECT_EQ(ox_cron_stop(cron_), 0);
  // At least one, not exactly one: a new minute may begin during the wait and fire the job again.
  EXPECT_GE(g_thread_calls.load(), 1);
}

// Runs the scheduler in storage owned by the caller. The memory is raw, so init must set up
// everything itself, and fini releases the contents but not the block. A second fini succeeds,
// adding afterwards is refused, and dispose accepts both a null argument and a null handle.
TEST(Cron, EmbeddedInitFini) {
  ox_cron_t *c = static_cast<ox_cron_t *>(::operator new(sizeof(ox_cron_t)));
  ASSERT_EQ(ox_cron_init(c), 0);
  EXPECT_EQ(ox_cron_add(c, "* * * * * x", nullptr, nullptr), 0);
  EXPECT_EQ(ox_cron_fini(c), 0);
  EXPECT_EQ(ox_cron_fini(c), 0);
  EXPECT_EQ(ox_cron_add(c, "* * * * * x", nullptr, nullptr), -1);
  ::operator delete(c);
  ox_cron_dispose(nullptr);
  ox_cron_t *none = nullptr;
  ox_cron_dispose(&none);
}

// The rows pick the borrows that are easy to get wrong: 2024 and 2000 have a 29 February, 2100 has
// not, and 1 January has to lower the year as well.
TEST(CronSubmin, StepsBackAcrossCalendarBoundaries) {
  struct Row {
    int64_t from;
    int64_t to;
  } rows[] = {
      {utc(2024, 3, 1, 0, 0), utc(2024, 2, 29, 23, 59)},
      {utc(2100, 3, 1, 0, 0), utc(2100, 2, 28, 23, 59)},
      {utc(2000, 3, 1, 0, 0), utc(2000, 2, 29, 23, 59)},
      {utc(2024, 1, 1, 0, 0), utc(2023, 12, 31, 23, 59)},
      {utc(2025, 1, 1, 0, 0), utc(2024, 12, 31, 23, 59)},
      {utc(2024, 5, 1, 0, 0), utc(2024, 4, 30, 23, 59)},
      {utc(2024, 5, 1, 10, 30), utc(2024, 5, 1, 10, 29)},
  };
  for (const Row &r : rows) {
    const time_t from = static_cast<time_t>(r.from);
    const time_t to = static_cast<time_t>(r.to);
    struct tm got {};
    struct tm want {};
    ::gmtime_r(&from, &got);
    ::gmtime_r(&to, &want);
    ox_cron_submin(&got);
    EXPECT_EQ(::timegm(&got), to);
    EXPECT_EQ(got.tm_wday, want.tm_wday);
    EXPECT_EQ(got.tm_yday, want.tm_yday);
  }
  // Every calendar field agrees with the C library over a sweep of years.
  time_t t = static_cast<time_t>(utc(2023, 12, 30, 0, 0));
  struct tm cur {};
  ::gmtime_r(&t, &cur);
  // 200000 rounds of 37 minutes are 7400000 minutes, about 14 years back from the end of 2023,
  // across several leap years. cur is never set afresh from the library, so a single wrong step
  // would carry on into the later rounds.
  for (int i = 0; i < 200000; ++i) {
    t -= 60 * 37;
    for (int k = 0; k < 37; ++k) ox_cron_submin(&cur);
    struct tm want {};
    ::gmtime_r(&t, &want);
    // Stops at the first difference, since each later round starts from the same wrong fields; i
    // tells how far the sweep had come.
    ASSERT_EQ(cur.tm_year, want.tm_year) << i;
    ASSERT_EQ(cur.tm_mon, want.tm_mon) << i;
    ASSERT_EQ(cur.tm_mday, want.tm_mday) << i;
    ASSERT_EQ(cur.tm_hour, want.tm_hour) << i;
    ASSERT_EQ(cur.tm_min, want.tm_min) << i;
    ASSERT_EQ(cur.tm_wday, want.tm_wday) << i;
    ASSERT_EQ(cur.tm_yday, want.tm_yday) << i;
  }
}

}  // namespace
