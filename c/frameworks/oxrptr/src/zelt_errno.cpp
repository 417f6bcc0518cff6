/*
 * Translates session codes into texts, system error numbers and management codes, and keeps the
 * error record of a connection. Texts and management codes are looked up in arrays filled at
 * compile time, while system errors are found by walking one pair list in either direction. Values
 * without a translation are logged and passed on in a marked form or as an undefined code.
 * Recording runs through zelt_verror, which the two variadic functions wrap. No lock is taken on a
 * record, so callers that share one between threads must serialize their calls.
 */
#include "oxrptr/zelt_errno.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxstring.h"

namespace {

// Stands for numbers inside the table range that have no row, such as 38. Numbers beyond the
// range, such as 136, get the shorter "Undefined" from zelt_errno2str.
constexpr const char *kUndefinedCode = "Undefined error";

struct Texts {
  // The extra element is needed because ZELT_ERRNO_MAX is itself a valid index.
  const char *text[ZELT_ERRNO_MAX + 1];
};

constexpr Texts MakeTexts() {
  Texts t{};
  // The filler goes in first and the rows then overwrite it, so a gap in the codes never leaves a
  // null pointer for zelt_errno2str to return.
  for (auto &p : t.text) p = kUndefinedCode;
#define ZELT_TEXT_ROW_(code, name, txt) t.text[code] = txt;
  ZELT_ERRNO_TABLE(ZELT_TEXT_ROW_)
#undef ZELT_TEXT_ROW_
  return t;
}

// Evaluated at compile time, so a row whose code exceeds ZELT_ERRNO_MAX breaks the build instead
// of writing past the array. The texts are literals and stay valid for the whole run.
constexpr Texts kTexts = MakeTexts();

// System error number (or base error value) and session code, searched from
// the start in both directions; the first match wins. EACCES stands twice on
// purpose, as the negative values come from platforms this system never runs on.
struct Pair {
  int sys;
  int zelt;
};
// Order decides the reverse direction when several system errors share a session code.
// ZELT_ERRNO_ACCES goes back to EACCES, not EBADF or EPERM, and ZELT_ERRNO_NETDOWN to ENETDOWN,
// not ENETUNREACH or EHOSTUNREACH. Inserting a row above an existing one with the same session
// code therefore changes what zelterrno2syserr returns.
constexpr Pair kPairs[] = {
    {ENOENT, ZELT_ERRNO_NOENT},
    {EACCES, ZELT_ERRNO_ACCES},
    {ENOSPC, ZELT_ERRNO_NOSPC},
    {EBADF, ZELT_ERRNO_ACCES},
    {EPERM, ZELT_ERRNO_ACCES},
    {ENOTDIR, ZELT_ERRNO_NOTDIR},
    {EISDIR, ZELT_ERRNO_NOT_REG},
    {ENFILE, ZELT_ERRNO_NFILE},
    {EMFILE, ZELT_ERRNO_MFILE},
    {EFBIG, ZELT_ERRNO_FBIG},
    {EROFS, ZELT_ERRNO_ROFS},
    {EEXIST, ZELT_ERRNO_EXIST},
    {EOPNOTSUPP, ZELT_ERRNO_NOT_REGULAR},
    {ECONNREFUSED, ZELT_ERRNO_RECV},
    {EADDRNOTAVAIL, ZELT_ERRNO_ADDRNOTAVAIL},
    {ENETDOWN, ZELT_ERRNO_NETDOWN},
    {ENETUNREACH, ZELT_ERRNO_NETDOWN},
    {ENAMETOOLONG, ZELT_ERRNO_NAMETOOLONG},
    {EHOSTUNREACH, ZELT_ERRNO_NETDOWN},
    {EINVAL, ZELT_ERRNO_INVAL},
    {EACCES, ZELT_ERRNO_ACCES},
    {ERANGE, ZELT_ERRNO_RANGE},
    {-2001, ZELT_ERRNO_NOMEM},
    {-2002, ZELT_ERRNO_MFILE},
    {-2003, ZELT_ERRNO_NAMETOOLONG},
    {-2004, ZELT_ERRNO_ACCES},
    {-2005, ZELT_ERRNO_ACCES},
    {-2006, ZELT_ERRNO_NOENT},
    {-2007, ZELT_ERRNO_ACCES},
    {-2008, ZELT_ERRNO_EXIST},
    {-2009, ZELT_ERRNO_TRANSFER},
    {-2010, ZELT_ERRNO_NOT_REGULAR},
    {-2011, ZELT_ERRNO_NOT_REGULAR},
    {-2012, ZELT_ERRNO_ACCES},
    {-2013, ZELT_ERRNO_NOENT},
    {-2014, ZELT_ERRNO_NOT_REGULAR},
    {-2015, ZELT_ERRNO_ACCES},
    {-2016, ZELT_ERRNO_PASSPHRASE},
    {-2017, ZELT_ERRNO_NOTDIR},
    {-2022, ZELT_ERRNO_SSEAR_RETRYABLE},
    {-2023, ZELT_ERRNO_SSEAR_FATAL},
    {OX_ESTORAGEINACCESSIBLE, ZELT_ERRNO_STORAGE},
    {OX_EINTERNAL1, ZELT_ERRNO_INTERNAL},
    {ECONNRESET, ZELT_ERRNO_PEER_ABORT},
    {OX_EABORTSESSION, ZELT_ERRNO_USER_ABORT},
    {ETIMEDOUT, ZELT_ERRNO_TIMEOUT},
    {-2019, ZELT_ERRNO_SESS_XFER_TIMEOUT},
    {-2020, ZELT_ERRNO_STATS_SEND},
    {OX_EILLEGALCHAR, ZELT_ERRNO_ILLEGAL_CHAR},
    {EIO, ZELT_ERRNO_XFER},
    {OX_EUPLOADINPROGRESS, ZELT_ERRNO_UPLOAD_IN_PROGRESS},
    {OX_EDOCROOT, ZELT_ERRNO_DST_DOCROOT},
    {OX_ESSEARRETRYABLE, ZELT_ERRNO_SSEAR_RETRYABLE},
    {OX_ESSEARFATAL, ZELT_ERRNO_SSEAR_FATAL},
};

// Management code of every session code (63 for none).
struct MgmtRow {
  int mgmt;
  // Entries not listed are zero-initialized, and the first zero ends the row in MakeMgmt. Code 0
  // can therefore not be put in a row, and a row takes at most 24 codes.
  int codes[24];  // zero-terminated after the first entry
};
// MakeMgmt applies the rows from top to bottom, so a session code listed twice would take the
// later row, the opposite of the first-match rule of kPairs.
constexpr MgmtRow kMgmtRows[] = {
    {4, {50}},
    {5, {51}},
    {6, {53, 64, 65}},
    {7, {54}},
    {8,
     {62, 97, 98, 99, 100, 101, 102, 103, 104, 106, 114, 118, 119, 120, 121, 122, 123, 124, 125}},
    {11, {1, 2, 5, 6, 20, 21, 22, 23, 25, 29, 49, 61, 67, 95, 96}},
    {12, {27, 28, 129}},
    {14, {8, 9, 10, 112}},
    {15, {11, 12, 30}},
    {16, {18, 33, 74, 111}},
    {17, {31, 32}},
    {19, {89}},
    {21, {79}},
    {22, {55}},
    {23, {56}},
    {24, {57}},
    {25, {52}},
    {26, {58}},
    {27, {76}},
    {28, {7, 68, 90}},
    {31, {15, 43, 44, 45, 46, 47, 48}},
    {32, {26}},
    {33, {24}},
    {34, {69, 70, 72, 73, 75}},
    {35, {59}},
    {36, {60}},
    {37, {133}},
    {39, {19, 34, 37}},
    {40, {35, 36}},
    {41, {3, 4, 66, 77, 84, 88}},
    {42, {71}},
    {43, {63}},
    {44, {13, 14}},
    {45, {16, 17}},
    {46, {81, 82, 93}},
    {48, {83}},
    {49, {87}},
    {50, {86}},
    {51, {107}},
    {52, {108}},
    {53, {109}},
    {54, {110}},
    {55, {78}},
    {56, {117}},
    {57, {113}},
    {58, {130}},
    {59, {131}},
    {60, {132}},
    {61, {134}},
    {62, {135}},
};
// Serves both as the filler of the table and as the result for unknown input, so a row with this
// management code would be treated as missing.
constexpr int kMgmtUndefined = 63;

struct MgmtTable {
  int of[ZELT_ERRNO_MAX + 1];
};
// Inverts the rows into an array indexed by session code: the row {6, {53, 64, 65}} sets elements
// 53, 64 and 65 to 6. Codes that no row names keep the undefined value.
constexpr MgmtTable MakeMgmt() {
  MgmtTable t{};
  for (int &m : t.of) m = kMgmtUndefined;
  // Success has to be set by hand, since 0 is the end mark within a row; without this line "no
  // error" would be reported as undefined.
  t.of[0] = 0;
  for (const auto &row : kMgmtRows) {
    for (int c : row.codes) {
      if (c == 0) break;
      t.of[c] = row.mgmt;
    }
  }
  return t;
}
constexpr MgmtTable kMgmt = MakeMgmt();

// The record's text holds 256 bytes. At most 255 old characters plus the two of the joiner leave
// at least 15 bytes here for a new message, so the space computed in zelt_verror cannot drop to
// zero. The log line can also show slightly more than the record has room for.
constexpr size_t kComposeMax = 272;

}  // namespace

extern "C" {

const char *zelt_errno2str(unsigned int code) {
  // This test must come before the one for wrapped values: a plain 67 also has
  // ZELT_ERRNO_UNTRANSLATED in its low 16 bits, but means the table entry and not system error 0.
  if (code <= ZELT_ERRNO_MAX) return kTexts.text[code];
  if ((code & 0xFFFFu) == ZELT_ERRNO_UNTRANSLATED) {
    // The buffer is per thread, so the text stays valid for this thread's use.
    thread_local char buf[128];
    // Uses the GNU form of strerror_r, which returns a pointer to the text and may leave buf
    // unused, so the returned pointer is what counts. For 786499 the shift gives back errno 12.
    return strerror_r(static_cast<int>(code >> 16), buf, sizeof buf);
  }
  return "Undefined";
}

int syserrno2zelterr(unsigned int err) {
  if (err == 0) return 0;
  for (const auto &p : kPairs) {
    // The cast lets the negative base error values match, as a caller's -2001 arrives here
    // converted to unsigned in the same way.
    if (static_cast<unsigned int>(p.sys) == err) return p.zelt;
  }
  ox_log_msg(1, __FILE__, __LINE__, "Unhandled OS error code %d", static_cast<int>(err));
  // Keeps the low 16 bits of the unknown error above the marker so that zelt_errno2str can still
  // name it later.
  return static_cast<int>((err << 16) | ZELT_ERRNO_UNTRANSLATED);
}

// Returns the first pair's system value, which may be one of the negative base values:
// ZELT_ERRNO_NOMEM gives -2001. A session code without a pair, such as 11, is shifted and gives
// 720896, so the result is not always a real errno.
int zelterrno2syserr(unsigned int code) {
  if (code == 0) return 0;
  for (const auto &p : kPairs) {
    if (static_cast<unsigned int>(p.zelt) == code) return p.sys;
  }
  ox_log_msg(1, __FILE__, __LINE__, "Unrecognized ZELT error code %d", static_cast<int>(code));
  return static_cast<int>(code << 16);
}

int zelt_error_may_fallback(int code) {
  return code == ZELT_ERRNO_NO_SERVER ? 1 : 0;
}

// Builds old text, joiner and new message in a local buffer, logs the result and then stores it.
// The text grows with each call while the code is replaced, so the record holds the latest code
// with the history of messages. The sys_errno field is left alone.
void *zelt_verror(zelt_error_t *r, int code, const char *fmt, va_list ap) {
  if (r == nullptr) return nullptr;
  char buf[kComposeMax];
  uint64_t used = 0;
  buf[0] = '\0';
  if (r->text[0] != '\0') {
    ox_str_to(buf, r->text, sizeof buf, &used);
    ox_str_to(buf, ", ", sizeof buf, &used);
  }
  // Marks where the new message begins, after the old text and joiner, or 0 for an empty record.
  // The lines below need it to limit the write and to take the joiner back off.
  const uint64_t start = used;
  const size_t space = sizeof buf - static_cast<size_t>(start);
  int n;
  if (fmt == nullptr || fmt[0] == '\0') {
    // The code's own text is data, never a format.
    n = snprintf(buf + start, space, "%s", zelt_errno2str(static_cast<unsigned int>(code)));
  } else {
    va_list cp;
    // Formatting consumes the argument list, so it works on a copy and the caller's ap stays
    // usable.
    va_copy(cp, ap);
    n = vsnprintf(buf + start, space, fmt, cp);
    va_end(cp);
  }
  bool cut = false;
  // Covers both a formatting error and a message that comes out empty. An old text "abc" gives
  // start 5, so the zero goes to index 3, where the joiner began. The code is still recorded and
  // logged below.
  if (n <= 0) {
    // Nothing to add: the text stays the old one, without the joiner.
    buf[start > 0 ? start - 2 : 0] = '\0';
  } else {
    buf[sizeof buf - 1] = '\0';
    // The formatter returns the length it wanted, without the zero. In an empty record space is
    // 272, so 271 characters fit and 272 are cut, which adds "..." to the log line but not to the
    // stored text.
    cut = static_cast<size_t>(n) >= space;
  }
  ox_log_msg(1, __FILE__, __LINE__, "%s%s%s%s", r->log_prefix ? r->log_prefix : "",
             r->log_prefix ? "autolog " : "", buf, cut ? "..." : "");
  r->code = code;
  // buf already begins with the old text, so this replaces the record's text; appending here would
  // double the history.
  ox_str_to(r->text, buf, sizeof r->text, nullptr);
  return nullptr;
}

// Starts and ends the argument list around zelt_verror. The constant null result lets a function
// that returns a pointer record an error and fail in one statement.
void *zelt_error(zelt_error_t *r, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zelt_verror(r, code, fmt, ap);
  va_end(ap);
  return nullptr;
}

int zelt_error_noclobber(zelt_error_t *r, int code, const char *fmt, ...) {
  if (r == nullptr) return EINVAL;
  // Keeps the first error of a chain, so later follow-up failures do not hide the cause. Recording
  // code 0 does not close the record, and the next call would still write to it.
  if (r->code != 0) return -1;
  va_list ap;
  va_start(ap, fmt);
  zelt_verror(r, code, fmt, ap);
  va_end(ap);
  return 0;
}

// The listed values give the same numbers as going through syserrno2zelterr and
// mgmt_zelterr2mgmterr, so a change to one route needs the same change to the other. The list here
// is shorter, though: EEXIST gives 63 here but 42 by the longer route. There is no case for 0
// either, so it is logged and gives 63.
int mgmt_errno2mgmterr(unsigned int err) {
  switch (err) {
    case EPERM:
    // clang-format off
    case EACCES: return 5;
    case ENOENT: return 4;
    case ENOTDIR: return 6;
    case EISDIR: return 7;
    case ENFILE: return 22;
    case EMFILE: return 23;
    case EFBIG: return 24;
    case ENOSPC: return 25;
    case EROFS: return 26;
    // clang-format on
    default:
      ox_log_msg(1, __FILE__, __LINE__, "Unrecognized errno %d - generate management ERR_UNDEFINED",
                 static_cast<int>(err));
      return kMgmtUndefined;
  }
}

int mgmt_zelterr2mgmterr(unsigned int code) {
  // The range test has to come first because it guards the array index. Negative codes arrive as
  // large unsigned values and fail it too, ending in the logged undefined result.
  if (code <= ZELT_ERRNO_MAX && kMgmt.of[code] != kMgmtUndefined) return kMgmt.of[code];
  ox_log_msg(1, __FILE__, __LINE__,
             "Unrecognized zelt error %d - generate management ERR_UNDEFINED",
             static_cast<int>(code));
  return kMgmtUndefined;
}

}  // extern "C"
