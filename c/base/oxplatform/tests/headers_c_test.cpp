/*
 * Runs a probe function built by the C compiler and checks its result, which shows that C code can
 * call the base library.
 */
#include <gtest/gtest.h>

// C linkage puts no parameter types in the symbol name, so this declaration must be kept equal to
// the C definition by hand.
extern "C" int oxplatform_headers_c_probe(void);

TEST(HeadersTest, CompileAndLinkAsC) {
  // The 2 is one for the newly inserted set member plus one for the expected OX_EBUFFER value; a
  // failed check inside the probe returns -1 instead.
  EXPECT_EQ(oxplatform_headers_c_probe(), 2);
}
