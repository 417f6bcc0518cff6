/*
 * Runs the C-built probe and expects its recorded code, 30.
 */
#include <gtest/gtest.h>

extern "C" int oxrptr_headers_c_probe(void);

TEST(HeadersTest, CompileAndLinkAsC) {
  EXPECT_EQ(oxrptr_headers_c_probe(), 30);
}
