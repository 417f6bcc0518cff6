// The guard every test binary carries (linked in by zelt_test_sources): a
// listener of the test framework that fails what would otherwise pass
// unnoticed.
// - A run in which no test ran fails: a filter that matches nothing, or a
//   binary whose tests were lost, is not a pass.
// - In CI (CI=true), a skip fails, naming the test and its reason, unless the
//   skip is for the kind of build (ZTEST_SKIP_IN_THIS_BUILD): every other
//   reason is one of the runner, which CI must meet.
// - The suites named in ZELT_SINGLE_THREADED_SUITES ("<binary>:<suite>
//   <suite>...", the list the ThreadSanitizer stage leaves out because they
//   start no thread) fail any test that starts a thread, so that the list
//   stays true as tests are added. Threads are counted where they start: this
//   file's pthread_create comes before the C library's, for the binary's own
//   objects and the shared libraries alike (the sanitizer builds for
//   threads, whose runtime defines pthread_create itself, count nothing; the
//   list is checked in the other builds).

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "zelt_testing/skip.h"

namespace {

std::atomic<long> g_threads_started{0};

}  // namespace

#if !defined(__SANITIZE_THREAD__)
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) noexcept {
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr) return EAGAIN;
  const int rc = next(thread, attr, start, arg);
  if (rc == 0) g_threads_started.fetch_add(1, std::memory_order_relaxed);
  return rc;
}
#endif

namespace {

bool InCi() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

// The suites of this binary that ZELT_SINGLE_THREADED_SUITES names.
std::set<std::string> SingleThreadedSuites() {
  std::set<std::string> suites;
  const char *list = std::getenv("ZELT_SINGLE_THREADED_SUITES");
  if (list == nullptr) return suites;
  const std::string text = list;
  const auto colon = text.find(':');
  if (colon == std::string::npos || text.substr(0, colon) != program_invocation_short_name)
    return suites;
  std::istringstream in(text.substr(colon + 1));
  for (std::string suite; in >> suite;) suites.insert(suite);
  return suites;
}

class Guard : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo &) override {
    started_before_ = g_threads_started.load(std::memory_order_relaxed);
  }

  // Runs before the printer's OnTestEnd (end events go to the listeners in
  // reverse order), so that a failure added here is what it prints.
  void OnTestEnd(const ::testing::TestInfo &info) override {
    const ::testing::TestResult &result = *info.result();
    if (ci_ && result.Skipped()) {
      std::string why;
      for (int i = 0; i < result.total_part_count(); ++i)
        if (result.GetTestPartResult(i).skipped()) why += result.GetTestPartResult(i).message();
      if (why.find(ztest::kNotInThisBuild) == std::string::npos)
        ADD_FAILURE() << "CI: " << info.test_suite_name() << "." << info.name()
                      << " skipped for a reason of the runner: " << why
                      << "\nMeet the condition where CI runs, or skip with "
                         "ZTEST_SKIP_IN_THIS_BUILD() where the kind of build is the reason.";
    }
    const long threads = g_threads_started.load(std::memory_order_relaxed) - started_before_;
    if (threads > 0 && single_threaded_.count(info.test_suite_name()) != 0)
      ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " started " << threads
                    << " thread(s), but its suite is listed in TSAN_SINGLE_THREADED (Makefile) "
                       "as starting none, so the ThreadSanitizer stage leaves it out: take the "
                       "suite off that list.";
  }

  void OnTestIterationEnd(const ::testing::UnitTest &unit_test, int) override {
    if (unit_test.test_to_run_count() == 0)
      ADD_FAILURE() << "No test ran: the filter matches none of this binary's tests.";
  }

 private:
  const bool ci_ = InCi();
  const std::set<std::string> single_threaded_ = SingleThreadedSuites();
  long started_before_ = 0;
};

[[maybe_unused]] const bool g_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Guard);
  return true;
}();

}  // namespace
