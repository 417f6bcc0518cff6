/*
 * Runs probes built by the C compiler and checks the sums they return.
 */
#include <gtest/gtest.h>

extern "C" int zeltsk_opts_headers_c_probe(void);

TEST(OptsHeaders, CompileAndLinkAsC) {
  // 1 for the matching version plus 33001, the port zeltsk_conf_init sets.
  EXPECT_EQ(zeltsk_opts_headers_c_probe(), 33002);
}

extern "C" int zeltsk_socket_headers_c_probe(void);

TEST(SocketHeaders, CompileAndLinkAsC) {
  EXPECT_EQ(zeltsk_socket_headers_c_probe(), 3);
}
