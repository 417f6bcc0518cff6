/*
 * Compares the platform helpers with the system's own answers (uname, gethostname, getpwuid,
 * strerror) where results depend on the machine, and with fixed literals elsewhere. The fixture
 * captures log lines, so tests can check both that a failure is logged and that normal calls stay
 * silent. Taking the lines also empties the capture, so a test must take them before the next step
 * it wants to judge alone. Initialisation count, locale and normalize level belong to the whole
 * process and outlive a single test.
 */
#include "oxplatform/oxplatform.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxpath.h"
#include "zelt_testing/log_lines.h"
#include "oxplatform_internal.h"

namespace {

// Googletest builds a new fixture for each test, so captured lines do not carry over from one
// test's object to the next.
class OxPlatform : public ::testing::Test {
 protected:
  ztest::LogLines log_;
  std::vector<ztest::LogLine> lines_;
};

TEST_F(OxPlatform, ByteOrder) {
  // The swapped literal is right only on a little-endian host.
  EXPECT_EQ(0x0807060504030201ull, ox_htonll(0x0102030405060708ull));
  EXPECT_EQ(0x0102030405060708ull, ox_ntohll(ox_htonll(0x0102030405060708ull)));
  const uint64_t v = ox_htonll(0x0102030405060708ull);
  unsigned char bytes[8];
  std::memcpy(bytes, &v, 8);
  // The most significant byte comes first: 0x01 at the lowest address, 0x08 at the highest.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i + 1, bytes[i]) << "network order in memory";
}

TEST_F(OxPlatform, InitCounting) {
  // Something else in the process may already hold a start, so the test checks for a return to
  // this value and not to zero.
  const int base = oxp::platform_init_count();
  EXPECT_EQ(0, ox_platform_init());
  // A start leaves the executable's path cached.
  ASSERT_NE(nullptr, g_ox_executable_path);
  // Depends on the test binary's path containing this name; renaming the target breaks the check.
  EXPECT_NE(nullptr, std::strstr(g_ox_executable_path, "oxplatform_test"));
  EXPECT_EQ(0, ox_platform_init());
  EXPECT_EQ(0, ox_platform_fini());
  EXPECT_EQ(0, ox_platform_fini());
  EXPECT_EQ(base, oxp::platform_init_count());
  // One fini too many can be provoked only if nobody else holds a start; otherwise it would take
  // away theirs.
  if (base == 0) {
    EXPECT_EQ(EINVAL, ox_platform_fini());
  }
}

TEST_F(OxPlatform, SystemTexts) {
  utsname u{};
  ASSERT_EQ(0, uname(&u));
  const std::string os = std::string(u.sysname) + " " + u.release + " " + u.version;
  char buf[512];
  ASSERT_EQ(0, ox_platform_os(buf, sizeof buf));
  EXPECT_EQ(os, buf);
  char eight[8];
  ASSERT_EQ(0, ox_platform_os(eight, sizeof eight));
  // Seven characters and a null fit into eight bytes. A cut text counts as success here, unlike in
  // ox_platform_useragent and ox_platform_root below.
  EXPECT_EQ(os.substr(0, 7), eight);
  EXPECT_EQ(EINVAL, ox_platform_os(nullptr, 8));

  ASSERT_EQ(0, ox_platform_useragent(buf, sizeof buf, "zelt", "1.1.1"));
  EXPECT_EQ(std::string("zelt/1.1.1, (") + u.sysname + " " + u.release + ")", buf);
  // Besides the two names the text has 15 fixed characters: 13 in "zelt/1.1.1, (", a space and a
  // bracket. With the null that makes 16, so the ERANGE at need - 1 (17) shows that the call asks
  // for more room than the text fills.
  const size_t need = std::strlen(u.sysname) + std::strlen(u.release) + 18;
  EXPECT_EQ(ERANGE, ox_platform_useragent(buf, need - 1, "zelt", "1.1.1"));
  EXPECT_EQ(EINVAL, ox_platform_useragent(buf, sizeof buf, nullptr, "1"));

  // "Linux" with its null takes exactly 6 bytes and "1.1.1." takes 7. These calls are given no
  // size, so the caller must provide that much.
  char six[6], seven[7];
  ox_platform_build_os(six);
  EXPECT_STREQ("Linux", six);
  ox_platform_os_str(six);
  EXPECT_STREQ("Linux", six);
  ox_platform_build_ver(seven);
  EXPECT_STREQ("1.1.1.", seven);
  ox_platform_build_os(nullptr);
  ASSERT_EQ(0, ox_platform_root(buf, sizeof buf));
  EXPECT_STREQ("/opt/oxlen", buf);
  // "/opt/oxlen" needs 11 bytes with its null; seven are refused.
  EXPECT_EQ(OX_EBUFFER, ox_platform_root(seven, sizeof seven));

  char host[256], mine[256];
  ASSERT_EQ(0, gethostname(mine, sizeof mine));
  ASSERT_EQ(0, ox_platform_hostname(host, sizeof host));
  EXPECT_STREQ(mine, host);
}

TEST_F(OxPlatform, ErrorTexts) {
  char buf[128];
  struct Case {
    int err;
    // Held as a string because strerror may reuse its storage on the next call.
    std::string text;
  } cases[] = {{28677, "Insufficient buffer space"},
               {OX_ESSEARFATAL, "Server-side Encryption At Rest failed"},
               {ENOENT, std::strerror(ENOENT)},
               {0, std::strerror(0)}};
  for (const auto &c : cases) {
    ASSERT_EQ(0, ox_platform_errstr(c.err, buf, sizeof buf));
    EXPECT_EQ(c.text, buf);
  }
  char small[6];
  EXPECT_EQ(0, ox_platform_errstr(28677, small, sizeof small));
  EXPECT_STREQ("Insuf", small);
  EXPECT_EQ(EINVAL, ox_platform_errstr(1, buf, 0));
  // The inline form returns text even without a buffer, so it can stand directly among the
  // arguments of a log call.
  EXPECT_STREQ("Could not retrieve error message", ox_platform_errstr_inline(1, nullptr, 5));
  EXPECT_EQ(buf, ox_platform_errstr_inline(28692, buf, sizeof buf));
  EXPECT_STREQ("Reached end", buf);
}

TEST_F(OxPlatform, UsersAndGroups) {
  uid_t uid = 12345;
  ASSERT_EQ(0, ox_platform_uid(&uid));
  EXPECT_EQ(getuid(), uid);
  char name[256];
  const passwd *me = getpwuid(getuid());
  // The running user may have no entry in the user database; these checks are then skipped.
  if (me) {
    ASSERT_EQ(0, ox_platform_get_process_uname(name, sizeof name));
    EXPECT_STREQ(me->pw_name, name);
    EXPECT_EQ(1, ox_platform_is_uid_member_of_group(me->pw_uid, me->pw_gid));
  }
  ASSERT_EQ(0, ox_platform_uname(0, name, sizeof name));
  EXPECT_STREQ("root", name);
  ASSERT_EQ(0, ox_platform_gname(0, name, sizeof name));
  EXPECT_STREQ("root", name);
  EXPECT_TRUE(log_.Take().empty());

  // Unknown ids are written in decimal and logged at level 4.
  const uid_t nobody_here = 3999999;
  // Makes sure the chosen id is really unknown on this machine, since the checks below depend on
  // it.
  ASSERT_EQ(nullptr, getpwuid(nobody_here));
  ASSERT_EQ(0, ox_platform_uname(nobody_here, name, sizeof name));
  EXPECT_STREQ("3999999", name);
  ASSERT_EQ(0, ox_platform_gname(nobody_here, name, sizeof name));
  EXPECT_STREQ("3999999", name);
  lines_ = log_.Take();
  ASSERT_EQ(2u, lines_.size());
  EXPECT_EQ(4, lines_[0].level);
  EXPECT_EQ("uname not found for uid [3999999] errno [0]", lines_[0].text);
  EXPECT_EQ("gname not found for uid [3999999] errno [0]", lines_[1].text);
  EXPECT_EQ(0, ox_platform_is_uid_member_of_group(nobody_here, nobody_here));

  // Membership through a group's member list.
  setgrent();
  for (const group *g = getgrent(); g; g = getgrent()) {
    // Looks for the first group whose first listed member has a user entry. One is enough, and a
    // system without such a group checks nothing here.
    if (!g->gr_mem || !g->gr_mem[0]) continue;
    const passwd *p = getpwnam(g->gr_mem[0]);
    if (!p) continue;
    EXPECT_EQ(1, ox_platform_is_uid_member_of_group(p->pw_uid, g->gr_gid)) << g->gr_name;
    break;
  }
  endgrent();
}

TEST_F(OxPlatform, LocaleNames) {
  struct Case {
    const char *name;
    int rc;
    const char *lang, *terr, *codeset;
  } cases[] = {
      {"C", 0, "C", "", ""},
      {"en_US.UTF-8", 0, "en", "US", "UTF-8"},
      {"de_DE.ISO-8859-1@euro", 0, "de", "DE", "ISO-8859-1"},
      {"en_US", 28683, "en", "US", ""},
      {"", 28683, "", "", ""},
      {nullptr, 28683, "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    ox_platform_locale_t loc;
    // The filler proves that parts missing from the name are written as empty strings rather than
    // left alone.
    std::memset(&loc, 'Q', sizeof loc);
    // "en_US" has no codeset and gives 28683, yet "en" and "US" are still stored; "C" counts as
    // complete on its own. The modifier after '@' is dropped from the codeset.
    EXPECT_EQ(c.rc, oxp::split_locale(c.name, &loc));
    EXPECT_STREQ(c.lang, loc.language);
    EXPECT_STREQ(c.terr, loc.territory);
    EXPECT_STREQ(c.codeset, loc.codeset);
  }
  // A long part is cut at 128 bytes, never overflowing its field.
  const std::string longname = std::string(300, 'a') + "_" + std::string(300, 'b') + ".c";
  ox_platform_locale_t loc;
  EXPECT_EQ(0, oxp::split_locale(longname.c_str(), &loc)) << "the scan stops after one part";
  // 300 letters become 128 plus a null, so the field must hold at least 129 bytes.
  EXPECT_EQ(128u, std::strlen(loc.language));

  ASSERT_NE(nullptr, std::setlocale(LC_ALL, "C"));
  ASSERT_EQ(0, ox_platform_getlocale(&loc));
  EXPECT_STREQ("C", loc.language);
  EXPECT_EQ(EINVAL, ox_platform_getlocale(nullptr));

  EXPECT_EQ(EINVAL, ox_platform_normalize_set_level(4));
  EXPECT_EQ(0, ox_platform_normalize_set_level(1));
  EXPECT_EQ(1, oxp::normalize_level());
  // The level is global; 3 is what the rest of the process sees from here on.
  EXPECT_EQ(0, ox_platform_normalize_set_level(3));
}

TEST_F(OxPlatform, SignalNames) {
  // Goes through names both ways: number to name, then back with and without the "SIG" prefix.
  // Numbers 16 and 30 have no name in this table.
  for (int sig = 1; sig <= 31; ++sig) {
    if (sig == 16 || sig == 30) {
      EXPECT_STREQ("UNKNOWN SIGNAL", ox_signal2str(sig));
      continue;
    }
    const std::string name = ox_signal2str(sig);
    ASSERT_EQ(0u, name.rfind("SIG", 0)) << sig;
    EXPECT_EQ(sig, ox_str2signal(name.c_str())) << name;
    EXPECT_EQ(sig, ox_str2signal(name.c_str() + 3)) << name;
  }
  for (int sig : {0, 16, 30, 32, 64, -1}) EXPECT_STREQ("UNKNOWN SIGNAL", ox_signal2str(sig));
  // Covers mixed case, the optional prefix and second names for one number: IOT gives 6, and both
  // IO and POLL give 29.
  struct Case {
    const char *name;
    int sig;
  } cases[] = {{"sigterm", 15}, {"TERM", 15}, {"Term", 15}, {"SIGSEGV", 11}, {"IOT", 6},
               {"sigiot", 6},   {"IO", 29},   {"POLL", 29}, {"SIGSYS", 31}};
  for (const auto &c : cases) EXPECT_EQ(c.sig, ox_str2signal(c.name)) << c.name;
  EXPECT_TRUE(log_.Take().empty());
  // A bare prefix, an empty string and a decimal number are all refused, each with exactly one
  // line at level 1.
  for (const char *bad : {"SIGNOPE", "SIG", "", "16"}) {
    log_.Take();
    EXPECT_EQ(-1, ox_str2signal(bad)) << bad;
    lines_ = log_.Take();
    ASSERT_EQ(1u, lines_.size());
    EXPECT_EQ(1, lines_[0].level);
    EXPECT_EQ(std::string("unrecognized signame ") + bad, lines_[0].text);
  }
  EXPECT_STREQ("UNKNOWN EXCEPTION", ox_exc2str(3));
  EXPECT_EQ(-1, ox_str2exc("x"));
}

TEST_F(OxPlatform, AlignedBlocks) {
  // usable is the size after rounding up to the alignment: 65 at 64 gives 128. Alignments below
  // the pointer size are raised to 8, so 3 gives 8 and 9 gives 16. Alignment 0 selects 65536.
  struct Case {
    size_t alignment, size, usable;
  } cases[] = {{0, 1, 65536}, {4096, 1, 4096}, {64, 65, 128}, {1, 3, 8}, {2, 9, 16}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.alignment << "/" << c.size);
    void *p = nullptr;
    ASSERT_EQ(0, ox_memalign(&p, c.alignment, c.size));
    const size_t align = c.alignment == 0 ? 65536 : std::max(c.alignment, sizeof(void *));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % align);
    const auto *bytes = static_cast<const unsigned char *>(p);
    // Reads up to the rounded size, so the padding must be both allocated and zeroed.
    for (size_t i = 0; i < c.usable; ++i) ASSERT_EQ(0, bytes[i]) << i;
    EXPECT_EQ(0, ox_aligned_free(p));
  }
  EXPECT_TRUE(log_.Take().empty());
  // A recognisable value that shows a refused call leaves the caller's pointer untouched.
  void *p = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(EINVAL, ox_memalign(&p, 3, 10));
  EXPECT_EQ(reinterpret_cast<void *>(0x1), p);
  lines_ = log_.Take();
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ("Block alignment must be to a power of 2", lines_[0].text);
  log_.Take();
  // The second Take above cleared the earlier line, so the one expected below belongs to this
  // call. ENOMEM is the 12 in its text.
  EXPECT_EQ(ENOMEM, ox_memalign(&p, 4096, SIZE_MAX - 10)) << "rounding would overflow";
  lines_ = log_.Take();
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ("Error allocating aligned memory, err = 12", lines_[0].text);
  // Unlike free, the matching release refuses null.
  EXPECT_EQ(EINVAL, ox_aligned_free(nullptr));
}

}  // namespace
