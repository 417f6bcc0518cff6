/*
 * Exercises the ox_file, ox_filestream and ox_is* functions against real files, links and a fifo,
 * and checks their return codes, where 0 is success and failures are errno values or the library's
 * own OX_E codes. File tests run on a fixture that supplies a temporary directory, while the path
 * tests work on plain strings and need no directory. Setup often goes through plain streams or
 * direct system calls, so a result is judged by something other than the function under test.
 * Within a test the order of steps matters, because later checks build on files and handles left
 * by earlier ones. Output variables are often preset to junk, to prove that a failing call
 * overwrites them.
 */
#include "oxplatform/oxfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "oxplatform/oxerrno.h"
#include "oxtest_tmpdir.h"

namespace {

namespace fs = std::filesystem;

class FileTest : public oxp::testing::TempDirTest {
 protected:
  // The stream is a temporary, so it is flushed and closed when the statement ends and the content
  // is on disk before the next call. An existing file is replaced. A failed open goes unreported
  // and shows up only in later checks.
  void write(const std::string &name, const std::string &content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // A missing file reads as an empty string, just like an empty one, so a comparison with "" does
  // not prove that the file exists.
  std::string read(const std::string &name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(FileTest, CloseReleasesTheHandleOnEveryPath) {
  ox_file_t f;
  ox_file_init(&f);
  EXPECT_EQ(ox_file_close(&f), 0);  // already closed
  EXPECT_EQ(ox_file_close(nullptr), EINVAL);

  // A real open comes first, so the -1 checked below must have been put there by the close.
  ASSERT_EQ(ox_file_openwrite(path("a").c_str(), &f, 0600), 0);
  EXPECT_EQ(ox_file_valid(&f), 1);
  EXPECT_EQ(ox_file_close(&f), 0);
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(ox_file_valid(&f), 0);

  // A close that fails still leaves the handle closed.
  f.fd = ::dup(0);
  // The descriptor is closed directly after this check, behind the handle's back. f.fd then holds
  // a stale number, which is what makes ox_file_close fail with EBADF.
  ASSERT_GE(f.fd, 0);
  ::close(f.fd);
  EXPECT_EQ(ox_file_close(&f), EBADF);
  EXPECT_EQ(f.fd, -1);
  // A handle marked closed is answered with EINVAL, unlike the stale descriptor above, which gave
  // EBADF.
  EXPECT_EQ(ox_file_flush(&f), EINVAL);
}

TEST_F(FileTest, OpenModes) {
  ox_file_t f;
  // f has not been initialised here, so the -1 expected next must be written by the failed open
  // itself.
  EXPECT_EQ(ox_file_openread(path("missing").c_str(), &f), ENOENT);
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(ox_file_openrw(path("missing").c_str(), &f, 7), ENOENT);  // 7: never creates
  ASSERT_EQ(ox_file_openrw(path("rw").c_str(), &f, 0600), 0);         // else creates
  ox_file_close(&f);

  // Write truncates, append appends.
  write("t", "0123456789");
  // Ten bytes are cut to nothing, then "ab" is written and "cd" appended, giving "abcd". Without
  // the truncation the result would be "ab23456789cd".
  ASSERT_EQ(ox_file_openwrite(path("t").c_str(), &f, 0600), 0);
  uint64_t n = 0;
  ASSERT_EQ(ox_file_write(&f, "ab", 2, &n), 0);
  EXPECT_EQ(n, 2u);
  ox_file_close(&f);
  ASSERT_EQ(ox_file_openappend(path("t").c_str(), &f, 0600), 0);
  ASSERT_EQ(ox_file_write(&f, "cd", 2, &n), 0);
  ox_file_close(&f);
  EXPECT_EQ(read("t"), "abcd");

  // Reading a write-only handle fails with count 0.
  ASSERT_EQ(ox_file_openwrite(path("t").c_str(), &f, 0600), 0);
  char buf[8];
  // The junk value 99 shows that the failing read stores 0 itself.
  n = 99;
  EXPECT_EQ(ox_file_read(&f, buf, sizeof buf, &n), EBADF);
  EXPECT_EQ(n, 0u);
  ox_file_close(&f);
}

TEST_F(FileTest, PositionedIoSeekTruncateAndFlush) {
  ox_file_t f;
  ASSERT_EQ(ox_file_openrw(path("p").c_str(), &f, 0600), 0);
  uint64_t n = 0;
  // The arguments after the buffer are length, then offset. Writing "world" at offset 6 first
  // leaves a gap at bytes 0 to 5, which the next call fills to make "hello world", 11 bytes.
  ASSERT_EQ(ox_file_pwrite(&f, "world", 5, 6, &n), 0);
  ASSERT_EQ(ox_file_pwrite(&f, "hello ", 6, 0, &n), 0);
  EXPECT_EQ(ox_file_flush(&f), 0);
  char buf[16] = {};
  ASSERT_EQ(ox_file_pread(&f, buf, 5, 6, &n), 0);
  EXPECT_EQ(std::string(buf, n), "world");
  // The read that follows uses the handle's own position: from offset 2, three bytes of "hello
  // world" are "llo".
  ASSERT_EQ(ox_file_seek(&f, 2, SEEK_SET), 0);
  ASSERT_EQ(ox_file_read(&f, buf, 3, &n), 0);
  EXPECT_EQ(std::string(buf, n), "llo");
  // The cast wraps to 2^64 - 100, which is -100 again as a signed 64-bit offset. A position before
  // the start of the file is refused.
  EXPECT_EQ(ox_file_seek(&f, static_cast<uint64_t>(-100), SEEK_SET), EINVAL);
  ASSERT_EQ(ox_file_truncate(&f, 4), 0);
  ox_stat_t st;
  ASSERT_EQ(ox_file_fstat(&f, &st), 0);
  EXPECT_EQ(st.size, 4u);
  ox_file_close(&f);
}

TEST_F(FileTest, StatTypesAndExistence) {
  write("reg", "x");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(ox_file_symlink(path("reg").c_str(), path("link").c_str()), 0);
  // A link may point at a name that does not exist; this one serves the existence checks at the
  // end.
  ASSERT_EQ(ox_file_symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  // The empty name stands for the temporary directory itself. "link" appears twice: followed, it
  // reports the regular file behind it, and with the NOFOLLOW flag it reports the link.
  struct Row {
    const char *name;
    int flags;
    uint32_t type;
    char first;
  } rows[] = {
      {"", 0, OX_FILE_TYPE_DIR, 'd'},
      {"reg", 0, OX_FILE_TYPE_REG, '-'},
      {"fifo", 0, OX_FILE_TYPE_FIFO, 'f'},
      {"link", 0, OX_FILE_TYPE_REG, '-'},
      {"link", OX_FILE_STAT_NOFOLLOW, OX_FILE_TYPE_LNK, 'l'},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ox_stat_t st;
    ASSERT_EQ(ox_file_stat(path(r.name).c_str(), &st, r.flags), 0);
    EXPECT_EQ(st.type, r.type);
    // Ten characters plus the terminator, the smallest size that works; PermissionText checks that
    // 10 is refused.
    char text[11];
    ASSERT_EQ(ox_file_permissions(&st, text, sizeof text), 0);
    EXPECT_EQ(text[0], r.first);
  }
  EXPECT_EQ(ox_file_stat(path("reg").c_str(), nullptr, 0), 0);  // null record: logged, 0
  EXPECT_EQ(ox_file_exist(path("reg").c_str(), 0), 1);
  // Following the link ends at a missing name, so the answer is 0. With NOFOLLOW the link itself
  // is looked at, and it does exist.
  EXPECT_EQ(ox_file_exist(path("dangling").c_str(), 0), 0);
  EXPECT_EQ(ox_file_exist(path("dangling").c_str(), OX_FILE_STAT_NOFOLLOW), 1);
  EXPECT_EQ(ox_file_access(path("reg").c_str(), F_OK), 0);
  EXPECT_EQ(ox_file_access(path("gone").c_str(), F_OK), ENOENT);
}

TEST_F(FileTest, PermissionText) {
  // The text is one type letter and three groups of rwx. For 0640 the digits 6, 4 and 0 become
  // "rw-", "r--" and "---". A type of OTHER prints '-', the same as a regular file.
  struct Row {
    uint32_t type;
    uint32_t mode;
    const char *text;
  } rows[] = {
      {OX_FILE_TYPE_DIR, 0755, "drwxr-xr-x"}, {OX_FILE_TYPE_REG, 0640, "-rw-r-----"},
      {OX_FILE_TYPE_CHR, 0001, "c--------x"}, {OX_FILE_TYPE_BLK, 0777, "brwxrwxrwx"},
      {OX_FILE_TYPE_SOCK, 0, "s---------"},   {OX_FILE_TYPE_OTHER, 0400, "-r--------"},
  };
  for (const Row &r : rows) {
    ox_stat_t st{};
    st.type = r.type;
    st.mode = r.mode;
    char text[16];
    ASSERT_EQ(ox_file_permissions(&st, text, sizeof text), 0);
    EXPECT_STREQ(text, r.text);
  }
  ox_stat_t st{};
  // One byte short: the ten characters would fit, but not the terminator.
  char text[10];
  EXPECT_EQ(ox_file_permissions(&st, text, sizeof text), OX_EBUFFER);
}

TEST(FilePaths, AppendPath) {
  // One slash joins the parts unless the directory ends in one or the name starts with one.
  // "ab/cd" needs 6 bytes with its terminator, so size 6 passes and size 5 gives OX_EBUFFER. Size
  // 0 counts as success.
  struct Row {
    const char *dir;
    const char *name;
    uint64_t size;
    int rc;
    const char *out;
  } rows[] = {
      {"", "x", 16, 0, "/x"},          {"a/", "x", 16, 0, "a/x"}, {"a", "x", 16, 0, "a/x"},
      {"", "/x", 16, 0, "/x"},         {"/", "x", 16, 0, "/x"},   {"ab", "cd", 6, 0, "ab/cd"},
      {"ab", "cd", 5, OX_EBUFFER, ""}, {"ab", "cd", 0, 0, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.dir) + "+" + r.name);
    // Zero filling gives the size 0 row a defined string to compare, since nothing is expected in
    // the buffer there.
    char out[16] = {};
    EXPECT_EQ(ox_file_append_path(r.dir, r.name, out, r.size), r.rc);
    if (r.rc == 0) {
      EXPECT_STREQ(out, r.out);
    }
  }
  // Directory and output share one buffer, so the function must not clear or overwrite the output
  // before it has used the directory.
  char inplace[16] = "dir";
  ASSERT_EQ(ox_file_append_path(inplace, "name", inplace, sizeof inplace), 0);
  EXPECT_STREQ(inplace, "dir/name");
}

TEST(FilePaths, BaseName) {
  struct Row {
    const char *path;
    int rc;
    const char *base;
  } rows[] = {
      {"/usr/lib/x.so", 0, "x.so"},     {"x", 0, "x"}, {"/x", 0, "x"}, {"", OX_EBASENAME, nullptr},
      {"/usr/", OX_EBASENAME, nullptr},
  };
  for (const Row &r : rows) {
    // A non-null junk pointer proves that the failing rows set the result to null. It is never
    // dereferenced, because those rows compare only the pointer.
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(ox_file_basename(r.path, &out), r.rc) << r.path;
    if (r.base != nullptr) {
      EXPECT_STREQ(out, r.base);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST(FilePaths, DirName) {
  // A trailing slash is dropped before the last component, so "/usr/lib/" becomes "/usr", and
  // repeated slashes count as one separator. Two results differ from the usual dirname: "./x"
  // keeps its slash as "./", and "a/" becomes empty.
  struct Row {
    const char *in;
    const char *out;
  } rows[] = {
      {"/usr/lib/", "/usr"},
      {"a//b", "a"},
      {"/usr", "/"},
      {"./x", "./"},
      {"a/", ""},
      {"x", "."},
      {"/", "/"},
      {"//a", "/"},
      {"", ""},
      {"/a/b//c", "/a/b"},
  };
  for (const Row &r : rows) {
    // The function edits its argument in place, so each literal is copied first. New rows must
    // stay below 32 characters.
    char buf[32];
    std::strcpy(buf, r.in);
    EXPECT_EQ(ox_file_dirname(buf), 0);
    EXPECT_STREQ(buf, r.out) << r.in;
  }
}

TEST(FilePaths, PathCompare) {
  // The first path must equal the second or be a parent of it by whole components. "/a" matches
  // "/a/b" but not "/ab", and the order counts: "/a/b" does not match "/a".
  struct Row {
    const char *a;
    const char *b;
    int rc;
  } rows[] = {
      {"/a", "/a", 0},    {"/a", "/ab", OX_EPATHMATCH},  {"/a", "/a/b", 0},
      {"/a/", "/a/b", 0}, {"/a/b", "/a", OX_EPATHMATCH}, {"/b", "/a/b", OX_EPATHMATCH},
      {"", "", 0},        {"", "/a", OX_EPATHMATCH},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(ox_file_path_compare(r.a, r.b), r.rc) << r.a << " vs " << r.b;
  }
}

TEST_F(FileTest, CopyRegularEmptyAndUnreadable) {
  std::string big(100000, '\0');
  // Since 7 shares no factor with 256, the pattern runs through all 256 byte values, zero
  // included, before it repeats. Text handling or a misplaced block would therefore tend to show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write("big", big);
  write("empty", "");
  write("dst", "old content that must go");
  EXPECT_EQ(ox_file_copy(path("big").c_str(), path("dst").c_str(), 0600), 0);
  EXPECT_EQ(read("dst"), big);
  // The target still holds 100000 bytes here, so an empty result proves that it was truncated
  // although no data was copied.
  EXPECT_EQ(ox_file_copy(path("empty").c_str(), path("dst").c_str(), 0600), 0);
  EXPECT_EQ(read("dst"), "");
  EXPECT_EQ(ox_file_copy(path("missing").c_str(), path("dst").c_str(), 0600), ENOENT);
  // Copying a file onto itself, directly or through a link, keeps it intact.
  ASSERT_EQ(ox_file_symlink(path("big").c_str(), path("alias").c_str()), 0);
  // Opening the target for writing would truncate the source before it was read. The copy has to
  // notice that both names reach one file before that happens.
  EXPECT_EQ(ox_file_copy(path("big").c_str(), path("big").c_str(), 0600), EINVAL);
  EXPECT_EQ(ox_file_copy(path("big").c_str(), path("alias").c_str(), 0600), EINVAL);
  EXPECT_EQ(read("big"), big);
  // A directory opens but cannot be read: the copy must say so.
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
  EXPECT_EQ(ox_file_copy(path("sub").c_str(), path("dst").c_str(), 0600), EISDIR);
}

TEST_F(FileTest, ReadLinkReportsCutTargets) {
  ASSERT_EQ(ox_file_symlink("12345", path("l").c_str()), 0);
  // The filler makes a missing terminator visible in the string comparisons.
  char buf[8] = "zzzzzzz";
  EXPECT_EQ(ox_file_readlink(path("l").c_str(), buf, 6), 0);
  EXPECT_STREQ(buf, "12345");
  // "12345" needs 6 bytes. With 5, the first four characters and a terminator are still stored,
  // but the error tells the caller that the target was cut.
  EXPECT_EQ(ox_file_readlink(path("l").c_str(), buf, 5), OX_EBUFFER);
  EXPECT_STREQ(buf, "1234");
  EXPECT_EQ(ox_file_readlink(path("l").c_str(), buf, 0), OX_EBUFFER);
  EXPECT_EQ(ox_file_readlink(path("none").c_str(), buf, sizeof buf), ENOENT);
}

TEST_F(FileTest, ReadLinkSourceFollowsChains) {
  write("file", "x");
  ASSERT_EQ(ox_file_symlink(path("file").c_str(), path("c").c_str()), 0);
  ASSERT_EQ(ox_file_symlink(path("c").c_str(), path("b").c_str()), 0);
  ASSERT_EQ(ox_file_symlink(path("gone").c_str(), path("d").c_str()), 0);
  ASSERT_EQ(ox_file_symlink(path("loop2").c_str(), path("loop1").c_str()), 0);
  ASSERT_EQ(ox_file_symlink(path("loop1").c_str(), path("loop2").c_str()), 0);
  char out[256];
  // b leads to c and c to file, so the result is the last name in the chain, not the next one.
  EXPECT_EQ(ox_file_readlink_source(path("b").c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), path("file"));
  // The final name need not exist; the walk stops at "gone" and still succeeds.
  EXPECT_EQ(ox_file_readlink_source(path("d").c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), path("gone"));
  // Two links that point at each other never end, and this is reported as ENAMETOOLONG, not ELOOP.
  // A start that is no link at all gives EINVAL.
  EXPECT_EQ(ox_file_readlink_source(path("loop1").c_str(), out, sizeof out), ENAMETOOLONG);
  EXPECT_EQ(ox_file_readlink_source(path("file").c_str(), out, sizeof out), EINVAL);
  std::string long_link(9000, 'a');
  EXPECT_EQ(ox_file_readlink_source(long_link.c_str(), out, sizeof out), ENAMETOOLONG);
}

TEST_F(FileTest, TimesKeepChangeOrSetNow) {
  write("t", "x");
  const std::string p = path("t");
  // The modification time comes first, then the access time. This sets known values for the rows
  // below.
  ASSERT_EQ(ox_file_utime3(p.c_str(), 1000, 2000, 0), 0);
  // A time of -2 keeps the current value. The rows build on each other: the third expects mtime
  // 5000 because the second one set it, so they cannot be reordered.
  struct Row {
    int64_t mtime;
    int64_t atime;
    int64_t want_m;
    int64_t want_a;
  } rows[] = {
      {-2, -2, 1000, 2000},
      {5000, -2, 5000, 2000},
      {-2, 7000, 5000, 7000},
  };
  for (const Row &r : rows) {
    ASSERT_EQ(ox_file_utime3(p.c_str(), r.mtime, r.atime, 0), 0);
    ox_stat_t st;
    ASSERT_EQ(ox_file_stat(p.c_str(), &st, 0), 0);
    EXPECT_EQ(st.mtime, static_cast<uint64_t>(r.want_m));
    EXPECT_EQ(st.atime, static_cast<uint64_t>(r.want_a));
  }
  const uint64_t before = static_cast<uint64_t>(::time(nullptr));
  // A modification time of -1 sets both times to now; the access time 123 is ignored, as the check
  // on st.atime shows.
  ASSERT_EQ(ox_file_utime3(p.c_str(), -1, 123, 0), 0);
  ox_stat_t st;
  ASSERT_EQ(ox_file_stat(p.c_str(), &st, 0), 0);
  EXPECT_GE(st.mtime, before);
  EXPECT_GE(st.atime, before);

  // The link's own times change; the target's stay.
  ASSERT_EQ(ox_file_utime(p.c_str(), 3000), 0);
  ASSERT_EQ(ox_file_symlink(p.c_str(), path("l").c_str()), 0);
  ASSERT_EQ(ox_file_lutime3(path("l").c_str(), 4000, 4000), 0);
  ox_stat_t lst;
  ASSERT_EQ(ox_file_stat(path("l").c_str(), &lst, OX_FILE_STAT_NOFOLLOW), 0);
  EXPECT_EQ(lst.mtime, 4000u);
  ASSERT_EQ(ox_file_stat(p.c_str(), &st, 0), 0);
  EXPECT_EQ(st.mtime, 3000u);
  EXPECT_EQ(ox_file_utime(path("gone").c_str(), 1), ENOENT);
}

TEST_F(FileTest, LinksRenameDeleteRealpath) {
  write("a", "x");
  ASSERT_EQ(ox_file_hardlink(path("a").c_str(), path("b").c_str()), 0);
  ox_stat_t st;
  ASSERT_EQ(ox_file_stat(path("a").c_str(), &st, 0), 0);
  // Both names share one inode, so the count seen through "a" is 2.
  EXPECT_EQ(st.links, 2u);
  ASSERT_EQ(ox_file_rename(path("b").c_str(), path("c").c_str()), 0);
  EXPECT_EQ(ox_file_delete(path("c").c_str()), 0);
  EXPECT_EQ(ox_file_delete(path("c").c_str()), ENOENT);
  char out[4096];
  ASSERT_EQ(ox_file_realpath((dir_ + "/./a").c_str(), out, sizeof out), 0);
  // The expected value is resolved too, because the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(std::string(out), fs::canonical(path("a")).string());
  EXPECT_EQ(ox_file_realpath(path("a").c_str(), out, 4), OX_EBUFFER);
}

TEST_F(FileTest, Ownership) {
  write("o", "x");
  // The junk pointer shows that a failed creation resets ctx to null, leaving nothing to release.
  ox_file_chown_ctx_t *ctx = reinterpret_cast<ox_file_chown_ctx_t *>(1);
  EXPECT_EQ(ox_file_chown_create_context("no-such-user-zelt", nullptr, &ctx), OX_EUNAME);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(ox_file_chown_create_context(nullptr, "no-such-group-zelt", &ctx), ENOENT);
  // "-" stands for no change and is stored as -1, the id that chown leaves alone.
  ASSERT_EQ(ox_file_chown_create_context("root", "-", &ctx), 0);
  EXPECT_EQ(ctx->uid, 0);
  EXPECT_EQ(ctx->gid, -1);
  EXPECT_EQ(ox_file_chown_release_context(&ctx), 0);
  EXPECT_EQ(ctx, nullptr);

  // Owner and group already match: nothing to do, whoever runs the test.
  const struct passwd *me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(ox_file_chown(path("o").c_str(), me->pw_name, nullptr), 0);
  // Giving a file to another user normally needs root, so the expected result depends on who runs
  // the test.
  if (::geteuid() == 0) {
    const struct passwd *nobody = ::getpwnam("nobody");
    if (nobody != nullptr) {
      EXPECT_EQ(ox_file_chown(path("o").c_str(), "nobody", nullptr), 0);
      ox_stat_t st;
      ASSERT_EQ(ox_file_stat(path("o").c_str(), &st, 0), 0);
      EXPECT_EQ(st.uid, nobody->pw_uid);
    }
  } else {
    EXPECT_EQ(ox_file_chown(path("o").c_str(), "root", nullptr), EPERM);
  }
}

TEST_F(FileTest, StreamsAndStandardHandles) {
  FILE *s = nullptr;
  ASSERT_EQ(ox_filestream_openwrite(path("s").c_str(), &s), 0);
  std::fputs("line", s);
  EXPECT_EQ(ox_filestream_close(&s), 0);
  EXPECT_EQ(s, nullptr);
  // After a close the stream pointer is null, which gives EBADF. Passing no pointer variable at
  // all gives EINVAL.
  EXPECT_EQ(ox_filestream_close(&s), EBADF);
  EXPECT_EQ(ox_filestream_close(nullptr), EINVAL);
  ASSERT_EQ(ox_filestream_openread(path("s").c_str(), &s), 0);
  ox_filestream_close(&s);
  EXPECT_EQ(ox_filestream_openread(path("none").c_str(), &s), ENOENT);

  ox_file_t f;
  // These handles wrap descriptors the process already owns. They are not closed here, since that
  // would shut the test's own standard streams.
  ox_file_from_stdin(&f);
  EXPECT_EQ(ox_file_desc(&f), 0);
  ox_file_from_stdout(&f);
  EXPECT_EQ(ox_file_desc(&f), 1);
  ox_file_from_stderr(&f);
  EXPECT_EQ(ox_file_desc(&f), 2);

  int old = 0;
  // The mask belongs to the whole process, so the second call puts the old one back. That call
  // also returns the mask it replaces, which proves that 027 was in force.
  ox_file_default_mask(027, &old);
  int back = 0;
  ox_file_default_mask(old, &back);
  EXPECT_EQ(back, 027);

  // Permission bits are included to check that only the file type part of the mode is compared.
  EXPECT_EQ(ox_isdir(S_IFDIR | 0755), 1);
  EXPECT_EQ(ox_isreg(S_IFDIR), 0);
  EXPECT_EQ(ox_islnk(S_IFLNK), 1);
  EXPECT_EQ(ox_isfifo(S_IFIFO), 1);
  EXPECT_EQ(ox_issock(S_IFSOCK), 1);
  EXPECT_EQ(ox_ischr(S_IFCHR), 1);
  EXPECT_EQ(ox_isblk(S_IFBLK), 1);
}

}  // namespace
