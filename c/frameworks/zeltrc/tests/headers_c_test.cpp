/*
 * Links a probe built as C and expects 8 from an estimator initialised with 0.
 */
#include <gtest/gtest.h>

extern "C" int zeltrc_headers_c_probe(void);

TEST(HeadersTest, CompileAndLinkAsC) {
  EXPECT_EQ(zeltrc_headers_c_probe(), 8);
}
