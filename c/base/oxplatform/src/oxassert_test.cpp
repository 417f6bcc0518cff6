/*
 * Tests the argument check with its switch on and off, and the text an abort prints.
 */
#include "oxplatform/oxassert.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "oxplatform/oxlog.h"

namespace {

int Checked(const char *p) {
  OX_ASSERT_ARG(p != nullptr);
  return 0;
}

TEST(AssertTest, AnswersWhileActiveCountsWhileInactive) {
  ASSERT_EQ(g_ox_asserts_active, 1);
  int skipped = g_ox_asserts_skipped;
  EXPECT_EQ(Checked(nullptr), EINVAL);
  EXPECT_EQ(Checked("x"), 0);
  EXPECT_EQ(g_ox_asserts_skipped, skipped);
  g_ox_asserts_active = 0;
  EXPECT_EQ(Checked(nullptr), 0);
  EXPECT_EQ(g_ox_asserts_skipped, skipped + 1);
  // The switch is global, so it is set back for tests that run later in this process.
  g_ox_asserts_active = 1;
}

TEST(AssertDeathTest, AbortNamesFileAndLine) {
  // The block runs in a child process, so its log cleanup leaves this one alone.
  EXPECT_DEATH(
      {
        ox_log_cleanup();  // no sink: the line goes to standard error
        OX_ABORT("broken invariant %d", 7);
      },
      "oxassert_test.cpp:[0-9]+: broken invariant 7");
}

}  // namespace
