// How the end-to-end tests end a gateway, shown with stand-ins (shell scripts
// in the gateway's place): a sanitizer's report on standard error fails the
// test whatever the exit status, the stop is SIGTERM first and SIGKILL only
// after the grace, which fails the test, and any other exit than 0 prints
// standard error.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support.h"

namespace e2e {
namespace {

struct EndCase {
  const char *name;
  friend void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }
  // What the stand-in writes to standard error as it ends, and its status.
  const char *err;
  int status;
  // Whether it ends on its own at once (else on SIGTERM).
  bool own_exit;
  // Whether the test fails, and whether standard error is printed.
  bool fails, printed;
};

// clang-format off
const EndCase kEndCases[] = {
  // name                         err                                                          status own    fails  printed
  {"address_report",              "==9==ERROR: AddressSanitizer: heap-use-after-free on 0x1",  1,     true,  true,  false},
  {"leak_report_at_the_stop",     "==9==ERROR: LeakSanitizer: detected memory leaks",          23,    false, true,  false},
  {"undefined_behaviour_at_0",    "mgr.cpp:10:5: runtime error: signed integer overflow",      0,     false, true,  false},
  {"thread_report",               "WARNING: ThreadSanitizer: data race (pid=9)",               66,    false, true,  false},
  {"crash_report",                "Process received signal SIGSEGV(11)",                       134,   false, false, true},
  {"start_up_error",              "Gateway::Main: bind: Address already in use",               255,   true,  false, true},
  {"clean_stop",                  "",                                                          0,     false, false, false},
};
// clang-format on

class GatewayEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(GatewayEnd, ReportFailsTheTestAndAnotherExitPrintsStandardError) {
  const auto &c = GetParam();
  const std::string end =
      "printf '%s\\n' '" + std::string(c.err) + "' >&2; exit " + std::to_string(c.status);
  const std::string script =
      c.own_exit ? end : "trap \"" + end + "\" TERM; echo ready; while :; do sleep 0.02; done";
  TempDir dir;
  ::testing::TestPartResultArray failures;
  int status = -2;
  ::testing::internal::CaptureStderr();
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    GatewayProcess gw({"-c", script}, dir.path(), {}, "/bin/sh");
    if (c.own_exit) {
      status = gw.Wait(5s);
    } else {
      EXPECT_TRUE(gw.WaitForOutput("ready"));
      status = gw.Stop(5s);
    }
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, c.status);
  ASSERT_EQ(failures.size(), c.fails ? 1 : 0);
  if (c.fails) {
    const std::string message = failures.GetTestPartResult(0).message();
    EXPECT_NE(message.find(c.err), std::string::npos) << message;
  }
  if (c.printed) {
    EXPECT_NE(printed.find(c.err), std::string::npos) << printed;
  } else {
    EXPECT_EQ(printed, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GatewayEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A gateway that does not end on SIGTERM is killed once the grace has passed,
// and fails the test that stopped it, with its standard error: it hung at its
// stop, and its leak check never ran.
TEST(GatewayEnd, StopKillsAfterTheGraceAndFailsTheTest) {
  TempDir dir;
  GatewayProcess gw(
      {"-c", "trap '' TERM; echo 'last words' >&2; echo ready; while :; do sleep 0.02; done"},
      dir.path(), {}, "/bin/sh");
  ASSERT_TRUE(gw.WaitForOutput("ready"));
  ::testing::TestPartResultArray failures;
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  int status = -2;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    status = gw.Stop(300ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, -1);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(gw.Running());
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("did not end in time and was killed"), std::string::npos) << message;
  EXPECT_NE(message.find("last words"), std::string::npos) << message;
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace e2e
