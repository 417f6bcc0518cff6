/*
 * Runs the C-compiled probe of the network headers and checks how many of its calls behaved as
 * expected.
 */
#include <gtest/gtest.h>

extern "C" int oxplatform_net_headers_c_probe(void);

TEST(HeadersTest, NetworkHeadersCompileAndLinkAsC) {
  // The probe adds one for each of its five checks, so a lower number tells how many failed but
  // not which; a new check there must raise this number.
  EXPECT_EQ(oxplatform_net_headers_c_probe(), 5);
}
