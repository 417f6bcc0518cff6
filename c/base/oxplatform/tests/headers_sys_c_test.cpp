/*
 * Runs the C-compiled probe of the file, process and cron headers and checks its count of passed
 * checks.
 */
#include <gtest/gtest.h>

extern "C" int oxplatform_sys_headers_c_probe(void);

TEST(HeadersTest, SystemHeadersCompileAndLinkAsC) {
  // Nine checks add one each in the probe, and combined conditions such as the basename call with
  // its first letter count once.
  EXPECT_EQ(oxplatform_sys_headers_c_probe(), 9);
}
