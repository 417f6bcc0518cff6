/*
 * Expects 1 from the C probe: 0 from two wiped bytes, plus 1 when encrypting with a null context
 * returns 22.
 */
#include <gtest/gtest.h>

extern "C" int oxcrypto_headers_c_probe(void);

TEST(HeadersTest, CompileAndLinkAsC) {
  EXPECT_EQ(oxcrypto_headers_c_probe(), 1);
}
