// Platform facilities: start counting, byte order, system and error texts,
// users, groups, the locale, signal names and aligned blocks.
#include "oxplatform/oxplatform.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxpath.h"
#include "oxplatform/oxstring.h"
#include "oxplatform_internal.h"

namespace {

// Source name given to ox_log_msg together with the line number.
constexpr const char *kSrc = "c/base/oxplatform/src/oxplatform";

int g_initcount = 0;  // starts not yet matched by a stop (one thread only)
int g_unnl_setting = 3;

// Signal numbers and names; numbers without an entry (16, 30) have no name.
struct SignalName {
  int number;
  const char *name;
};
constexpr SignalName kSignals[] = {
    // clang-format off
    {1, "SIGHUP"},    {2, "SIGINT"},    {3, "SIGQUIT"},   {4, "SIGILL"},     {5, "SIGTRAP"},
    {6, "SIGABRT"},   {7, "SIGBUS"},    {8, "SIGFPE"},    {9, "SIGKILL"},    {10, "SIGUSR1"},
    {11, "SIGSEGV"},  {12, "SIGUSR2"},  {13, "SIGPIPE"},  {14, "SIGALRM"},   {15, "SIGTERM"},
    {17, "SIGCHLD"},  {18, "SIGCONT"},  {19, "SIGSTOP"},  {20, "SIGTSTP"},   {21, "SIGTTIN"},
    {22, "SIGTTOU"},  {23, "SIGURG"},   {24, "SIGXCPU"},  {25, "SIGXFSZ"},   {26, "SIGVTALRM"},
    {27, "SIGPROF"},  {28, "SIGWINCH"}, {29, "SIGPOLL"},  {31, "SIGSYS"},
    // clang-format on
};
// Other names accepted by ox_str2signal.
constexpr SignalName kSignalAliases[] = {{6, "SIGIOT"}, {29, "SIGIO"}};

// Runs a reentrant password or group lookup with a buffer that grows while
// the lookup answers ERANGE. Returns the entry or null (errno in *err).
template <typename Entry, typename Key, typename Fn>
Entry *lookup(Fn fn, Key key, Entry *entry, std::vector<char> *buf, int *err) {
  // The buffer doubles from 1024 bytes up to 1 MiB; an ERANGE at that size is returned like any
  // other error. The strings of the entry found lie inside this buffer, so the caller must keep it
  // alive as long as it uses the entry.
  buf->resize(1024);
  for (;;) {
    Entry *result = nullptr;
    const int rc = fn(key, entry, buf->data(), buf->size(), &result);
    if (rc == ERANGE && buf->size() < (1u << 20)) {
      buf->resize(buf->size() * 2);
      continue;
    }
    *err = rc;
    return result;
  }
}

passwd *pw_by_uid(uid_t uid, passwd *pw, std::vector<char> *buf, int *err) {
  return lookup(getpwuid_r, uid, pw, buf, err);
}

}  // namespace

namespace oxp {

int split_locale(const char *name, ox_platform_locale_t *loc) {
  // Clearing first leaves every field an empty text when the name is null, empty or lacks that
  // part.
  std::memset(loc, 0, sizeof *loc);
  if (!name || !*name) return OX_ELOCALE;
  // The widths need 129 bytes in each field. "C" fills one field and is accepted, as is
  // "en_US.UTF-8" with three. "en_US" fills two and gives OX_ELOCALE, with the language and
  // territory left in place. Anything from an '@' on is ignored.
  const int n =
      std::sscanf(name, "%128[^_]_%128[^.].%128[^@]", loc->language, loc->territory, loc->codeset);
  return n == 1 || n == 3 ? 0 : OX_ELOCALE;
}

int platform_init_count() {
  return g_initcount;
}
int normalize_level() {
  return g_unnl_setting;
}

}  // namespace oxp

extern "C" {

// The start counts, and 0 is returned, even if filling the cache failed.
int ox_platform_init(void) {
  // The first start fills the executable-path cache before other threads
  // read it; a failure is logged there and leaves the cache to a later call.
  if (g_initcount++ == 0) ox_path_executable_path(nullptr, 0);
  return 0;
}

int ox_platform_fini(void) {
  // A stop without a matching start is refused, so the count never drops below zero.
  if (g_initcount <= 0) return EINVAL;
  --g_initcount;
  return 0;
}

void ox_platform_thread_init(void) {}

// The bytes are swapped unconditionally, which is network order on a little-endian host:
// 0x0102030405060708 becomes 0x0807060504030201. A swap undoes itself, so both directions share
// the same operation.
uint64_t ox_htonll(uint64_t v) {
  return __builtin_bswap64(v);
}
uint64_t ox_ntohll(uint64_t v) {
  return __builtin_bswap64(v);
}

int ox_platform_os(char *buf, size_t size) {
  if (!buf || size == 0) return EINVAL;
  utsname u{};
  if (uname(&u) != 0) return errno;
  // A text longer than the buffer is cut and still reported as success.
  std::snprintf(buf, size, "%s %s %s", u.sysname, u.release, u.version);
  return 0;
}

int ox_platform_useragent(char *buf, size_t size, const char *product, const char *version) {
  if (!buf || !product || !version) return EINVAL;
  utsname u{};
  if (uname(&u) != 0) return errno;
  if (size < std::strlen(u.sysname) + std::strlen(u.release) + 18) return ERANGE;
  std::snprintf(buf, size, "%s/%s, (%s %s)", product, version, u.sysname, u.release);
  return 0;
}

void ox_platform_build_os(char *buf) {
  // Six bytes are the five letters and the terminator. No size is passed, so the caller's buffer
  // must hold at least that many.
  if (buf) std::memcpy(buf, "Linux", 6);
}

void ox_platform_os_str(char *buf) {
  ox_platform_build_os(buf);
}

void ox_platform_build_ver(char *buf) {
  if (buf) std::memcpy(buf, "1.1.1.", 7);
}

int ox_platform_root(char *buf, size_t size) {
  return ox_str_ncpy(buf, "/opt/oxlen", size);
}

int ox_platform_hostname(char *buf, size_t size) {
  if (!buf || size == 0) return EINVAL;
  if (gethostname(buf, size) != 0) {
    // Leaves an empty text behind on failure rather than whatever the buffer held.
    buf[0] = '\0';
    return errno;
  }
  // POSIX does not promise a terminator when the name is cut, so the last byte is set in any case.
  buf[size - 1] = '\0';
  return 0;
}

int ox_platform_errstr(int err, char *buf, size_t size) {
  if (!buf || size == 0) return EINVAL;
  const char *text;
  char sys[256];
  // The platform's own codes form a half-open range, and the offset from its base is the index
  // into the table.
  if (err >= OX_ERR_BASE && err < OX_ERR_END) {
    text = g_ox_err_table[err - OX_ERR_BASE];
  } else {
    // This is the GNU form of strerror_r, which may return a constant text and leave sys unused.
    // The returned pointer must therefore be used, not the array.
    text = strerror_r(err, sys, sizeof sys);
  }
  ox_str_ncpy(buf, text ? text : "", size);  // a cut text is still a text
  return 0;
}

// Always returns a text that can go straight into a log call. It is either the caller's buffer,
// and then lives no longer than that, or a constant.
const char *ox_platform_errstr_inline(int err, char *buf, size_t size) {
  if (ox_platform_errstr(err, buf, size) != 0) return "Could not retrieve error message";
  return buf;
}

int ox_platform_uid(uid_t *uid) {
  if (!uid) return EINVAL;
  *uid = getuid();
  return 0;
}

// A uid without an entry is not a failure: it is logged and written as a number, so uid 1234 gives
// "1234". An errno of 0 in that log line means that no entry exists, not that the lookup broke.
int ox_platform_uname(uid_t uid, char *buf, size_t size) {
  passwd pw{};
  std::vector<char> scratch;
  int err = 0;
  if (const passwd *p = pw_by_uid(uid, &pw, &scratch, &err))
    return ox_str_ncpy(buf, p->pw_name, size);
  ox_log_msg(4, kSrc, __LINE__, "uname not found for uid [%u] errno [%d]",
             static_cast<unsigned>(uid), err);
  return ox_str_printf_to(buf, size, nullptr, "%u", static_cast<unsigned>(uid));
}

int ox_platform_gname(gid_t gid, char *buf, size_t size) {
  group gr{};
  std::vector<char> scratch;
  int err = 0;
  if (const group *g = lookup(getgrgid_r, gid, &gr, &scratch, &err))
    return ox_str_ncpy(buf, g->gr_name, size);
  ox_log_msg(4, kSrc, __LINE__, "gname not found for uid [%u] errno [%d]",
             static_cast<unsigned>(gid), err);
  return ox_str_printf_to(buf, size, nullptr, "%u", static_cast<unsigned>(gid));
}

int ox_platform_get_process_uname(char *buf, size_t size) {
  return ox_platform_uname(getuid(), buf, size);
}

// Returns 1 or 0. A lookup that fails counts as no membership, so callers cannot tell the two
// apart.
int ox_platform_is_uid_member_of_group(uid_t uid, gid_t gid) {
  passwd pw{};
  std::vector<char> pbuf;
  int err = 0;
  // The primary group is stored in the user's own entry and is often missing from the group's
  // member list, so it is checked first.
  if (const passwd *p = pw_by_uid(uid, &pw, &pbuf, &err); p && p->pw_gid == gid) return 1;
  group gr{};
  std::vector<char> gbuf;
  const group *g = lookup(getgrgid_r, gid, &gr, &gbuf, &err);
  if (!g || !g->gr_mem) return 0;
  // Members are listed by name, so each is resolved to its uid. Another account name with the same
  // uid therefore counts too. The group's buffer must stay untouched during the loop because the
  // names lie in it.
  for (char **m = g->gr_mem; *m; ++m) {
    passwd mp{};
    std::vector<char> mbuf;
    const passwd *p = lookup(getpwnam_r, static_cast<const char *>(*m), &mp, &mbuf, &err);
    if (p && p->pw_uid == uid) return 1;
  }
  return 0;
}

int ox_platform_getlocale(ox_platform_locale_t *loc) {
  if (!loc) return EINVAL;
  // A null locale argument only asks for the current setting. Until the program sets a locale that
  // is "C", which gives the language "C" and empty other fields.
  return oxp::split_locale(std::setlocale(LC_ALL, nullptr), loc);
}

int ox_platform_normalize_set_level(int level) {
  // A level outside 0 to 3 leaves the stored one unchanged.
  if (level < 0 || level > 3) return EINVAL;
  g_unnl_setting = level;
  return 0;
}

int ox_platform_normalize_user_name(char *) {
  return 0;
}
int ox_platform_normalize_user_name_ex(char *) {
  return 0;
}

const char *ox_signal2str(int sig) {
  for (const auto &s : kSignals)
    if (s.number == sig) return s.name;
  return "UNKNOWN SIGNAL";
}

// The prefix and the case are optional: "SIGTERM", "sigterm" and "term" all give 15. The aliases
// work in this direction only, so "SIGIOT" gives 6, but ox_signal2str turns 6 into "SIGABRT".
int ox_str2signal(const char *name) {
  if (name) {
    const char *bare = strncasecmp(name, "SIG", 3) == 0 ? name + 3 : name;
    // Both sides are compared without their "SIG". The test for an empty rest keeps a bare "SIG"
    // from matching.
    auto match = [bare](const SignalName &s) { return *bare && !strcasecmp(bare, s.name + 3); };
    for (const auto &s : kSignals)
      if (match(s)) return s.number;
    for (const auto &s : kSignalAliases)
      if (match(s)) return s.number;
  }
  ox_log_msg(1, kSrc, __LINE__, "unrecognized signame %s", name ? name : "(null)");
  return -1;
}

const char *ox_exc2str(int) {
  return "UNKNOWN EXCEPTION";
}
int ox_str2exc(const char *) {
  return -1;
}

int ox_memalign(void **block, size_t alignment, size_t size) {
  if (!block) return EINVAL;
  // Zero asks for the default alignment of 64 KiB.
  if (alignment == 0) alignment = 65536;
  // A power of two has a single bit set: 64 & 63 is 0, while 24 & 23 is 16 and is refused.
  if (alignment & (alignment - 1)) {
    ox_log_msg(1, kSrc, __LINE__, "Block alignment must be to a power of 2");
    return EINVAL;
  }
  // posix_memalign does not accept an alignment below the size of a pointer.
  if (alignment < sizeof(void *)) alignment = sizeof(void *);
  // Must come before the rounding, which would otherwise wrap round to a small size.
  if (size > SIZE_MAX - (alignment - 1)) {
    ox_log_msg(1, kSrc, __LINE__, "Error allocating aligned memory, err = %d", ENOMEM);
    return ENOMEM;
  }
  // Rounds up to a multiple of the alignment: with 64, a size of 100 becomes 163 & ~63, which is
  // 128.
  const size_t rounded = (size + alignment - 1) & ~(alignment - 1);
  void *p = nullptr;
  if (const int rc = posix_memalign(&p, alignment, rounded)) {
    ox_log_msg(1, kSrc, __LINE__, "Error allocating aligned memory, err = %d", rc);
    return rc;
  }
  // The padding added by the rounding is cleared as well. The caller's pointer is written only
  // after this, so a failure leaves it unchanged.
  std::memset(p, 0, rounded);
  *block = p;
  return 0;
}

int ox_aligned_free(void *block) {
  if (!block) return EINVAL;
  std::free(block);
  return 0;
}

}  // extern "C"
