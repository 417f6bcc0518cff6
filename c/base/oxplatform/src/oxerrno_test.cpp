/*
 * Checks the error names and texts against literal numbers, which ties the test to Linux's errno
 * values.
 */
#include "oxplatform/oxerrno.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ErrnoTest, Names) {
  struct Row {
    int err;
    const char *name;
  } rows[] = {
      // clang-format off
      {0, "OK"},           {11, "EWOULDBLOCK"},   {16, "ENOTREADY"},   {36, "EPATHMAX"},
      {115, "EINPROGRESS"}, {28672, "EDOCROOT"},  {28677, "EBUFFER"},  {28713, "ESSEARFATAL"},
      {28714, "ERR_END"},
      // clang-format on
  };
  for (const auto &r : rows) EXPECT_STREQ(ox_errno2str(static_cast<unsigned>(r.err)), r.name);
  // The value passes through unsigned and is cast back to int, so the negative number survives.
  EXPECT_STREQ(ox_errno2str(static_cast<unsigned>(-5)), strerror(-5));
  // 7 is in neither name table, so the C library's text is expected.
  EXPECT_STREQ(ox_errno2str(7), strerror(7));
}

TEST(ErrnoTest, ExtendedTextsAreNeverNull) {
  EXPECT_STREQ(g_ox_err_table[OX_EBUFFER - OX_ERR_BASE], "Insufficient buffer space");
  EXPECT_STREQ(g_ox_err_table[OX_ESSEARFATAL - OX_ERR_BASE],
               "Server-side Encryption At Rest failed");
  // This code lies inside the range but has no row, so it keeps the default text.
  EXPECT_STREQ(g_ox_err_table[28695 - OX_ERR_BASE], "Undefined error");
  for (int i = 0; i < OX_ERR_TABLE_SIZE; ++i) EXPECT_NE(g_ox_err_table[i], nullptr) << i;
  EXPECT_EQ(ox_err_is_eintr(4), 1);
  EXPECT_EQ(ox_err_is_eintr(5), 0);
}

}  // namespace
