/*
 * Checks the session error module: code texts, conversion to and from system error numbers, the
 * accumulating error record and management codes. The conversion and record tests also check what
 * gets logged. Log output goes through a capture function into one shared vector, which is emptied
 * before each test, so expected lines are counted from that test's first log call.
 */
#include "oxrptr/zelt_errno.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"

namespace {

std::vector<std::string> g_lines;

// Records through the argument-list form, which takes null and empty formats.
void Record(zelt_error_t *r, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zelt_verror(r, code, fmt, ap);
  va_end(ap);
}

void Capture(int, const char *, int, const char *fmt, va_list ap) {
  // Longer lines would be cut at 599 characters, and the check for a trailing "..." would then see
  // the wrong characters.
  char text[600];
  vsnprintf(text, sizeof text, fmt, ap);
  g_lines.emplace_back(text);
}

class ZeltErrnoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ox_log_init_function(Capture); }
  void SetUp() override { g_lines.clear(); }
};

TEST_F(ZeltErrnoTest, Texts) {
  struct Row {
    unsigned code;
    const char *text;
  } rows[] = {
      {0, "No error"},
      {11, "Client unable to connect to server (check UDP port and firewall)"},
      {69, "Transfer response unknown"},
      {135, "Server-side Encryption At Rest failed"},
      {38, "Undefined error"},
      {94, "Undefined error"},
      {136, "Undefined"},
      {(5u << 16) | 68, "Undefined"},
  };
  // Codes 38 and 94 are gaps within the range, while 136 lies past the maximum, hence the two
  // different texts. The last row has a nonzero upper half but not the untranslated code below it,
  // so 5 is not read as a system error.
  for (const auto &r : rows) EXPECT_STREQ(zelt_errno2str(r.code), r.text) << r.code;
  EXPECT_STREQ(zelt_errno2str((ENOENT << 16) | ZELT_ERRNO_UNTRANSLATED), strerror(ENOENT));
  for (unsigned c = 0; c <= ZELT_ERRNO_MAX; ++c) EXPECT_NE(zelt_errno2str(c), nullptr);
}

TEST_F(ZeltErrnoTest, ConversionTable) {
  struct Row {
    unsigned sys;
    int zelt;
  } to_zelt[] = {
      {0, ZELT_ERRNO_OK},
      {EACCES, ZELT_ERRNO_ACCES},
      {ENOENT, ZELT_ERRNO_NOENT},
      {ETIMEDOUT, ZELT_ERRNO_TIMEOUT},
      {ECONNRESET, ZELT_ERRNO_PEER_ABORT},
      {OX_EINTERNAL1, ZELT_ERRNO_INTERNAL},
      {OX_EDOCROOT, ZELT_ERRNO_DST_DOCROOT},
      {OX_ESSEARFATAL, ZELT_ERRNO_SSEAR_FATAL},
      {static_cast<unsigned>(-2001), ZELT_ERRNO_NOMEM},
      {E2BIG, (E2BIG << 16) | ZELT_ERRNO_UNTRANSLATED},
      {OX_EBUFFER, (OX_EBUFFER << 16) | ZELT_ERRNO_UNTRANSLATED},
  };
  // A system error without a counterpart travels in the upper 16 bits: E2BIG is 7 and gives (7 <<
  // 16) plus the untranslated code.
  for (const auto &r : to_zelt) EXPECT_EQ(syserrno2zelterr(r.sys), r.zelt) << r.sys;
  struct Back {
    unsigned zelt;
    int sys;
  } to_sys[] = {
      {ZELT_ERRNO_OK, 0},
      {ZELT_ERRNO_TIMEOUT, ETIMEDOUT},
      {ZELT_ERRNO_ACCES, EACCES},
      {ZELT_ERRNO_NETDOWN, ENETDOWN},
      {ZELT_ERRNO_NOT_REGULAR, EOPNOTSUPP},
      {ZELT_ERRNO_NOMEM, -2001},
      {ZELT_ERRNO_DST_DOCROOT, OX_EDOCROOT},
      {ZELT_ERRNO_UDP_CONNECT, ZELT_ERRNO_UDP_CONNECT << 16},
      {ZELT_ERRNO_MAX + 1, (ZELT_ERRNO_MAX + 1) << 16},
  };
  // A code without a system counterpart comes back shifted, so 136 gives 136 << 16 = 8912896 and
  // cannot be confused with a plain errno.
  for (const auto &r : to_sys) EXPECT_EQ(zelterrno2syserr(r.zelt), r.sys) << r.zelt;
  // The unknown values were logged, each naming the value.
  std::vector<std::string> want = {"Unhandled OS error code 7", "Unhandled OS error code 28677",
                                   "Unrecognized ZELT error code 8",
                                   "Unrecognized ZELT error code 136"};
  // Comparing the whole vector also proves that mapped values log nothing. Lines follow row order,
  // so a new unmapped row needs its line here.
  EXPECT_EQ(g_lines, want);
  EXPECT_EQ(zelt_error_may_fallback(ZELT_ERRNO_NO_SERVER), 1);
  EXPECT_EQ(zelt_error_may_fallback(ZELT_ERRNO_NO_CLIENT), 0);
}

TEST_F(ZeltErrnoTest, RecordAccumulates) {
  zelt_error_t r{};
  r.log_prefix = "7:";
  zelt_error(&r, ZELT_ERRNO_CONN_LOST, "a %d", 1);
  zelt_error(&r, ZELT_ERRNO_TIMEOUT, "b");
  // The newest code replaces the old one, while the texts are joined with ", ".
  EXPECT_EQ(r.code, ZELT_ERRNO_TIMEOUT);
  EXPECT_STREQ(r.text, "a 1, b");
  // With an empty or null format, the code's own text is appended instead.
  Record(&r, ZELT_ERRNO_PEER_ABORT, "");
  EXPECT_STREQ(r.text, "a 1, b, Peer aborted session");
  Record(&r, ZELT_ERRNO_PEER_ABORT, nullptr);
  EXPECT_STREQ(r.text, "a 1, b, Peer aborted session, Peer aborted session");
  ASSERT_EQ(g_lines.size(), 4u);
  // Each call logs the whole accumulated text, not just its own part.
  EXPECT_EQ(g_lines[0], "7:autolog a 1");
  EXPECT_EQ(g_lines[2], "7:autolog a 1, b, Peer aborted session");

  // A record that already holds an error is refused with -1 and keeps its code.
  EXPECT_EQ(zelt_error_noclobber(&r, ZELT_ERRNO_RECV, "c"), -1);
  EXPECT_EQ(r.code, ZELT_ERRNO_PEER_ABORT);
  zelt_error_t fresh{};
  EXPECT_EQ(zelt_error_noclobber(&fresh, ZELT_ERRNO_RECV, "c"), 0);
  EXPECT_EQ(fresh.code, ZELT_ERRNO_RECV);
  EXPECT_EQ(g_lines.back(), "c");  // no prefix: no "autolog "
  zelt_error(&fresh, ZELT_ERRNO_MODULE_VERSION, "%s",
             "");  // an empty message keeps the text, not the code
  EXPECT_EQ(fresh.code, ZELT_ERRNO_MODULE_VERSION);
  EXPECT_STREQ(fresh.text, "c");
  zelt_error(nullptr, ZELT_ERRNO_BAD_VERSION, "ignored");
}

TEST_F(ZeltErrnoTest, FullRecordKeepsTextAndLongMessageIsMarked) {
  zelt_error_t r{};
  std::string full(255, 'x');
  // The 256th byte copied is the terminator, so the text is full.
  std::memcpy(r.text, full.c_str(), 256);
  zelt_error(&r, ZELT_ERRNO_TIMEOUT, "more");
  EXPECT_EQ(r.code, ZELT_ERRNO_TIMEOUT);
  EXPECT_EQ(std::string(r.text), full);
  // The log line is not bound by the record's size: 255 + 6 = 261 characters.
  EXPECT_EQ(g_lines.back(), full + ", more");

  zelt_error_t u{};
  std::string long_msg(300, 'y');
  zelt_error(&u, ZELT_ERRNO_BAD_VERSION, "%s", ("\xE2\x82\xAC" + long_msg).c_str());
  // The message is 3 + 300 = 303 bytes, and the record keeps 255.
  EXPECT_EQ(std::strlen(u.text), 255u);
  EXPECT_EQ(g_lines.back().substr(g_lines.back().size() - 3), "...");
}

TEST_F(ZeltErrnoTest, ManagementCodes) {
  struct Row {
    int (*fn)(unsigned);
    unsigned in;
    int out;
  } rows[] = {
      {mgmt_errno2mgmterr, EPERM, 5},
      {mgmt_errno2mgmterr, EACCES, 5},
      {mgmt_errno2mgmterr, EROFS, 26},
      {mgmt_errno2mgmterr, E2BIG, 63},
      {mgmt_zelterr2mgmterr, ZELT_ERRNO_OK, 0},
      {mgmt_zelterr2mgmterr, ZELT_ERRNO_CHUNK_SIZE, 8},
      {mgmt_zelterr2mgmterr, ZELT_ERRNO_SOCKET, 31},
      {mgmt_zelterr2mgmterr, ZELT_ERRNO_SSEAR_FATAL, 62},
      {mgmt_zelterr2mgmterr, 38, 63},
      {mgmt_zelterr2mgmterr, 500, 63},
  };
  // 63 is the fallback, shared by E2BIG, the gap 38 and the out-of-range 500.
  for (const auto &r : rows) EXPECT_EQ(r.fn(r.in), r.out) << r.in;
}

}  // namespace
