/*
 * Checks the logger's front end through callback sinks, without any log file. Capture formats the
 * line it is given into g_seen, and the tests compare those records with the level, source and
 * text that went in. The fixture removes the sink and sets level 3 around a test, because an
 * installed callback would otherwise stay and make later installs do nothing. The last test
 * installs a counting callback while other threads are logging.
 */
#include "oxplatform/oxlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "zelt_testing/wait.h"

namespace {

struct SeenLine {
  int level;
  std::string file;
  int line;
  std::string text;
};
// Has no lock, so Capture and Other serve the single-threaded tests; the threaded one uses an
// atomic counter.
std::vector<SeenLine> g_seen;

void Capture(int level, const char *file, int line, const char *fmt, va_list ap) {
  char text[512];
  // The text is formatted inside the callback because the arguments are valid only until it
  // returns.
  vsnprintf(text, sizeof text, fmt, ap);
  g_seen.push_back({level, file ? file : "", line, text});
  errno = EPIPE;  // A sink that changes errno must not disturb the caller.
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ox_log_cleanup();
    ox_log_set_level(3);
    g_seen.clear();
  }
  void TearDown() override {
    ox_log_cleanup();
    ox_log_set_level(3);
  }
};

TEST_F(LogTest, NoSinkDropsLines) {
  EXPECT_EQ(ox_log_msg(1, "f.c", 1, "dropped"), 0);
  EXPECT_EQ(ox_log_is_init(), OX_LOG_SINK_NONE);
}

// Tries thresholds and levels from -1 to 5 against each other. Threshold -1 returns -1 for all
// levels, while a line that merely fails the threshold returns 0. Level -1 is refused at all
// thresholds.
TEST_F(LogTest, AdmissionTable) {
  ASSERT_EQ(ox_log_init_function(Capture), 0);
  for (int thr = -1; thr <= 5; ++thr) {
    for (int level = -1; level <= 5; ++level) {
      ox_log_set_level(thr);
      g_seen.clear();
      int rc = ox_log_msg(level, "f.c", 7, "x");
      bool admitted = thr >= 0 && level >= 0 && level <= thr;
      EXPECT_EQ(rc, thr == -1 ? -1 : 0) << "thr " << thr << " level " << level;
      EXPECT_EQ(g_seen.size(), admitted ? 1u : 0u) << "thr " << thr << " level " << level;
    }
  }
}

TEST_F(LogTest, CallbackGetsFileLineAndTextAndErrnoIsKept) {
  ASSERT_EQ(ox_log_init_function(Capture), 0);
  // Capture leaves errno at EPIPE, so finding ENOENT afterwards proves that the logger restored
  // it.
  errno = ENOENT;
  EXPECT_EQ(ox_log_msg(2, "src/a.cpp", 42, "v=%d %s", 7, "ok"), 0);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].level, 2);
  EXPECT_EQ(g_seen[0].file, "src/a.cpp");
  EXPECT_EQ(g_seen[0].line, 42);
  EXPECT_EQ(g_seen[0].text, "v=7 ok");
}

TEST_F(LogTest, VmsgEmitsAtLevelThreeWithoutSource) {
  ASSERT_EQ(ox_log_init_function(Capture), 0);
  // ox_log_vmsg takes a va_list, so a variadic lambda builds one.
  auto call = [](int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = ox_log_vmsg(level, fmt, ap);
    va_end(ap);
    return rc;
  };
  EXPECT_EQ(call(1, "n=%d", 5), 0);
  EXPECT_EQ(call(4, "hidden"), 0);
  ox_log_set_level(2);  // admitted on level 1, so emitted although 3 > 2
  EXPECT_EQ(call(1, "again"), 0);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].text, "again");
  EXPECT_EQ(g_seen[0].level, 3);
  // The function takes no source position, so the callback gets a null file and line -1.
  EXPECT_EQ(g_seen[0].line, -1);
  EXPECT_EQ(g_seen[0].text, "n=5");
}

// Leaves a text that would give it away if the second install replaced the first.
void Other(int, const char *, int, const char *, va_list) {
  g_seen.push_back({0, "", 0, "other"});
}

TEST_F(LogTest, InstallOnceAndNullCallback) {
  EXPECT_EQ(ox_log_init_function(nullptr), ERANGE);
  EXPECT_EQ(ox_log_is_init(), OX_LOG_SINK_NONE);
  ASSERT_EQ(ox_log_init_function(Capture), 0);
  // Returns 0 although nothing is installed, so the sink has to be checked by the line it
  // receives.
  EXPECT_EQ(ox_log_init_function(Other), 0);
  EXPECT_EQ(ox_log_is_init(), OX_LOG_SINK_CALLBACK);
  ox_log_msg(1, "f", 1, "first");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].text, "first");
}

TEST_F(LogTest, LevelHelpers) {
  // Each row is a setter, its argument and the level expected after it. The getters are then
  // checked against that level, so ox_log_set(0) must give -1 and report logging as off.
  struct Row {
    void (*set)(int);
    int arg;
    int want;
  } rows[] = {
      {ox_log_set_level, -7, -1}, {ox_log_set_level, 9, 9}, {ox_dbg_set_all, 2, 5},
      {ox_dbg_set_all, -1, 3},    {ox_log_set, 1, 3},       {ox_log_set, 0, -1},
      {ox_dbg_set, 1, 4},         {ox_dbg_set, 0, 3},
  };
  for (const auto &r : rows) {
    r.set(r.arg);
    EXPECT_EQ(ox_log_get_level(), r.want) << r.arg;
    EXPECT_EQ(ox_log_get(), r.want != -1 ? 1 : 0);
    EXPECT_EQ(ox_dbg_get(), r.want > 3 ? 1 : 0);
    EXPECT_EQ(ox_log_is_default_level(), r.want == 3 ? 1 : 0);
  }
}

std::atomic<int> g_calls{0};
void CountCalls(int, const char *, int, const char *, va_list) {
  g_calls.fetch_add(1);
}

// Threads already logging when the callback is installed must never see the
// callback kind without its callback.
TEST_F(LogTest, InstallWhileOthersLog) {
  g_calls = 0;  // a run before this one in the process counted its own
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 2; ++i) {
    loggers.emplace_back([&] {
      running.fetch_add(1);
      while (!stop.load()) ox_log_msg(3, "t", 1, "spin %d", 1);
    });
  }
  // Waits until both threads are logging, so that the install really happens beside them. The
  // checks do not end the test on failure, because the threads must still be joined: destroying a
  // running std::thread ends the process.
  EXPECT_TRUE(zelt_testing::WaitUntil([&] { return running.load() == 2; }))
      << "the logging threads never started";
  EXPECT_EQ(ox_log_init_function(CountCalls), 0);
  // Waiting for 100 calls shows that threads which started without a sink do pick up the new one.
  EXPECT_TRUE(zelt_testing::WaitUntil([&] { return g_calls.load() >= 100; }))
      << g_calls.load() << " lines reached the new sink";
  stop.store(true);
  for (auto &t : loggers) t.join();
}

}  // namespace
