/*
 * Runs exec wrappers, mount and volume queries, the autostack slot table, the password prompt and
 * the user lookup against the live system. Work that replaces the process or alters its
 * environment, directory or session happens in a forked child, and its exit status or a pipe
 * carries the outcome back to the parent's assertions. The prompt also needs a pseudo-terminal,
 * with the parent typing on the master side. Tests with files use a temporary directory.
 */
#include "oxplatform/oxplatform_sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "oxplatform/oxerrno.h"
#include "oxtest_tmpdir.h"

namespace {

namespace fs = std::filesystem;

using PlatformSysTest = oxp::testing::TempDirTest;

// Runs body in a forked child and returns its exit status (-1 when a signal
// ended it).
template <typename F>
int in_child(F body) {
  const pid_t pid = ::fork();
  // _exit skips exit handlers and the flushing of output buffers copied from the parent, so
  // nothing is printed twice. Only the low eight bits of the result reach the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  // -2 lies outside the 0 to 255 range of exit statuses, so a failed fork or wait cannot match an
  // expected status.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformSys, ForkGivesTheChildZero) {
  // Starting at -5 makes the test fail if ox_fork returns 0 without storing a pid: the value is
  // neither 0 nor positive.
  int pid = -5;
  ASSERT_EQ(ox_fork(&pid), 0);
  if (pid == 0) _exit(3);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

#define ARGS10 "a", "a", "a", "a", "a", "a", "a", "a", "a", "a"
#define ARGS90 ARGS10, ARGS10, ARGS10, ARGS10, ARGS10, ARGS10, ARGS10, ARGS10, ARGS10

TEST(PlatformSys, ExeclTakesAtMostOneHundredPointers) {
  // 99 arguments and the ending null: the program runs.
  EXPECT_EQ(in_child([] {
              // 90 + 9 arguments and the null make 100 pointers. A successful exec never comes
              // back, so a status of 100 would mean that the program was not started.
              ox_execl("/bin/true", ARGS90, "a", "a", "a", "a", "a", "a", "a", "a", "a",
                       static_cast<char *>(nullptr));
              return 100;
            }),
            0);
  // 100 arguments before the null: refused without running anything.
  EXPECT_EQ(ox_execl("/bin/true", ARGS90, ARGS10, static_cast<char *>(nullptr)), ERANGE);
  char foo[] = "ZELT_EXEC=yes";
  char *env[] = {foo, nullptr};
  EXPECT_EQ(in_child([&] {
              // For ox_execle the environment follows the null that ends the arguments. The shell
              // exits 0 only if it sees ZELT_EXEC there.
              ox_execle("/bin/sh", "sh", "-c", "test \"$ZELT_EXEC\" = yes",
                        static_cast<char *>(nullptr), env);
              return 100;
            }),
            0);
  EXPECT_EQ(ox_execle("/bin/true", ARGS90, ARGS10, static_cast<char *>(nullptr), env), ERANGE);
}

TEST_F(PlatformSysTest, ExecSearchPath) {
  // A script in the working directory and one in a listed directory.
  const std::string here = path("here");
  fs::create_directories(path("bin"));
  fs::create_directories(here);
  std::ofstream(here + "/zelt-local") << "#!/bin/sh\nexit 41\n";
  std::ofstream(path("bin/zelt-listed")) << "#!/bin/sh\nexit 42\n";
  std::ofstream(path("bin/zelt-noexec")) << "#!/bin/sh\nexit 43\n";
  fs::permissions(here + "/zelt-local", fs::perms::owner_all);
  fs::permissions(path("bin/zelt-listed"), fs::perms::owner_all);
  // Readable but without any execute bit: the search finds the name yet cannot run it, which must
  // give EACCES and not ENOENT.
  fs::permissions(path("bin/zelt-noexec"), fs::perms::owner_read);

  // BIN in path_env stands for the temporary bin directory, whose name is known only at run time.
  // The expected status is either a script's own exit code (41, 42) or the errno left by a failed
  // exec.
  struct Row {
    const char *path_env;  // null: unset
    const char *program;
    int status;  // exit status of the child
  } rows[] = {
      {nullptr, "sh", 0},               // default path finds /bin/sh
      {nullptr, "zelt-local", ENOENT},  // never the working directory by default
      {"", "zelt-local", ENOENT},
      {"BIN", "zelt-listed", 42},
      {"/nonexistent::BIN", "zelt-listed", 42},
      {"BIN", "zelt-noexec", EACCES},
      {"/nonexistent", "sh", ENOENT},
      {"BIN", "./zelt-local", 41},  // a name with '/' runs as given
  };
  const std::string bin = path("bin");
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.path_env ? r.path_env : "(unset)") + " " + r.program);
    std::string pe = r.path_env ? r.path_env : "";
    if (const size_t at = pe.find("BIN"); at != std::string::npos) pe.replace(at, 3, bin);
    const int status = in_child([&] {
      // 99 is used by no row, so a failed chdir cannot be taken for a search result.
      if (::chdir(here.c_str()) != 0) return 99;
      if (r.path_env != nullptr) {
        ::setenv("PATH", pe.c_str(), 1);
      } else {
        ::unsetenv("PATH");
      }
      // The shell needs "-c", "exit 0" to end at once with 0; the small scripts ignore these
      // arguments.
      const char *argv[] = {r.program, "-c", "exit 0", nullptr};
      char empty[] = "X=1";
      // The new environment has no PATH, yet the zelt-listed rows expect 42, so the search has to
      // use the caller's own PATH.
      char *env[] = {empty, nullptr};
      ox_execvpe(r.program, const_cast<char *const *>(argv), env);
      return errno;
    });
    // The root user may run a file without execute bits only when some bit
    // is set; none is, so EACCES holds for root too.
    EXPECT_EQ(status, r.status);
  }
}

TEST(PlatformSys, MountListHasRootOncePerDevice) {
  ox_platform_mnt_t *list = nullptr;
  ASSERT_EQ(ox_platform_mnt(&list), 0);
  ASSERT_NE(list, nullptr);
  bool root = false;
  // insert().second is false for a device number already in the set, which is how a device listed
  // twice is caught. Entries with an error are left out of this check.
  std::set<uint64_t> devices;
  for (ox_platform_mnt_t *m = list; m != nullptr; m = m->next) {
    if (std::strcmp(m->dir, "/") == 0) {
      root = true;
      EXPECT_GT(m->total, 0u);
      EXPECT_LE(m->used, m->total);
    }
    if (m->error == 0) {
      EXPECT_TRUE(devices.insert(m->dev).second) << m->dir;
    }
  }
  EXPECT_TRUE(root);
  // The free functions take the address of the head pointer and set it to null, so no dangling
  // list remains with the caller.
  EXPECT_EQ(ox_platform_free_mnt(&list), 0);
  EXPECT_EQ(list, nullptr);

  ox_platform_drives_t *drives = nullptr;
  ASSERT_EQ(ox_platform_drives(&drives), 0);
  ASSERT_NE(drives, nullptr);
  EXPECT_STREQ(drives->path, "/");
  EXPECT_EQ(drives->next, nullptr);
  EXPECT_EQ(ox_platform_free_drives(&drives), 0);
  EXPECT_EQ(drives, nullptr);
}

TEST(PlatformSys, VolumeInfo) {
  uint64_t bs = 0;
  uint64_t avail = 0;
  uint64_t total = 0;
  ASSERT_EQ(ox_volume_info("/", &bs, &avail, &total), 0);
  EXPECT_GT(bs, 0u);
  EXPECT_GT(total, 0u);
  EXPECT_LE(avail, total);
  EXPECT_EQ(ox_volume_info("", &bs, &avail, &total), EINVAL);
  EXPECT_EQ(ox_volume_info(nullptr, &bs, &avail, &total), EINVAL);
  EXPECT_EQ(ox_volume_info("/", nullptr, &avail, &total), EINVAL);
  // A missing directory is reported as EIO, not as ENOENT; EINVAL is kept for a null or empty path
  // and null outputs.
  EXPECT_EQ(ox_volume_info("/no/such/dir/zelt", &bs, &avail, &total), EIO);
  EXPECT_EQ(ox_blocksize("/", &bs), 0);
  EXPECT_EQ(bs, 65536u);
}

TEST(PlatformSys, AutostackSlots) {
  ox_autostack_slot_t slots[2];
  std::memset(slots, 0xAB, sizeof slots);  // state 0 clears them
  int state = OX_AUTOSTACK_UNSET;
  // The counter is global, so the test compares against its starting value instead of zero.
  const int base = active_autostack_mallocs;

  void *a = ox_autostack_allocate("buf", "here", 10, 64, slots, 2, &state);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(state, OX_AUTOSTACK_READY);
  // Same key 10 and a smaller size (32 within 64): the existing block is handed out again.
  EXPECT_EQ(ox_autostack_allocate("buf", "here", 10, 32, slots, 2, &state), a);
  // A larger request for the same key never gets the smaller block.
  void *big = ox_autostack_allocate("buf", "here", 10, 4096, slots, 2, &state);
  ASSERT_NE(big, nullptr);
  // Writing all 4096 bytes lets a memory checker notice a block that is too small.
  std::memset(big, 1, 4096);
  void *b = ox_autostack_allocate("buf", "there", 20, 16, slots, 2, &state);
  ASSERT_NE(b, nullptr);
  // Three calls asked for a new block but two are counted: the 64-byte block is gone once key 10
  // has asked for 4096, so a must not be used from here on.
  EXPECT_EQ(active_autostack_mallocs, base + 2);
  EXPECT_EQ(ox_autostack_allocate("buf", "elsewhere", 30, 16, slots, 2, &state), nullptr);
  EXPECT_EQ(state, OX_AUTOSTACK_FAILED);
  // Failure sticks: key 10 still has a large enough block, but the FAILED state alone makes the
  // call return null.
  EXPECT_EQ(ox_autostack_allocate("buf", "here", 10, 16, slots, 2, &state), nullptr);

  EXPECT_EQ(ox_autostack_release_all(slots, 2, 1), 1);
  EXPECT_EQ(active_autostack_mallocs, base);
  for (const auto &s : slots) {
    EXPECT_EQ(s.block, nullptr);
    EXPECT_EQ(s.key, 0);
    EXPECT_EQ(s.size, 0u);
  }
  EXPECT_EQ(ox_autostack_release_all(slots, 2, 0), 1);

  // The release above left the slots zeroed, so the state can be set to READY by hand.
  state = OX_AUTOSTACK_READY;
  ox_autostack_slot_t *s1 = ox_autostack_get_slot("n", "l", 5, slots, 2, 1, &state, 100);
  ASSERT_EQ(s1, &slots[0]);
  EXPECT_EQ(ox_autostack_get_slot("n", "l", 5, slots, 2, 1, &state, 50), &slots[0]);
  // Size 50 fits the slot recorded with 100, but 200 does not and takes the second slot. Key 6
  // then finds the table full.
  EXPECT_EQ(ox_autostack_get_slot("n", "l", 5, slots, 2, 1, &state, 200), &slots[1]);
  EXPECT_EQ(ox_autostack_get_slot("n", "l", 6, slots, 2, 1, &state, 1), nullptr);
  EXPECT_EQ(state, OX_AUTOSTACK_FAILED);
  state = OX_AUTOSTACK_UNSET;
  EXPECT_EQ(ox_autostack_get_slot("n", "l", 6, slots, 2, 0, &state, 1), nullptr);
  EXPECT_EQ(state, OX_AUTOSTACK_FAILED);
}

// Runs the password prompt in a child whose controlling terminal is a fresh
// pseudo-terminal, types input on the master side and returns what the child
// read (or its result) and what the terminal showed.
struct PromptRun {
  // Stays -1 when the terminal, the pipe or the child's report fails, which no caller expects.
  int rc = -1;
  std::string password;
  std::string shown;
};

// size is what the prompt is told about its buffer; the child's real buffer has 64 bytes, so size
// must not exceed that.
PromptRun run_prompt(const std::string &typed, size_t size) {
  PromptRun out;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return out;
  const std::string slave = ::ptsname(master);
  int report[2];
  if (::pipe(report) != 0) return out;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::close(report[0]);
    ::setsid();
    // The setsid before this is needed because only a session leader without a terminal can
    // acquire one.
    const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) _exit(90);
    char buf[64];
    // The filler shows whether a refused prompt really emptied the buffer: untouched bytes would
    // come back as Z.
    std::memset(buf, 'Z', sizeof buf);
    const int rc = oxplatform_getpass_console("Password: ", 0, buf, size);
    // The report has the form "0:s3cret". strnlen keeps the copy within size even if no null was
    // written.
    std::string msg = std::to_string(rc) + ":" + std::string(buf, ::strnlen(buf, size));
    (void)!::write(report[1], msg.data(), msg.size());
    _exit(0);
  }
  ::close(report[1]);
  // Wait for the prompt, which is written after echo is off, then type.
  std::string shown;
  char c;
  while (shown.find("Password: ") == std::string::npos && ::read(master, &c, 1) == 1) shown += c;
  (void)!::write(master, typed.data(), typed.size());
  std::string msg;
  char buf[128];
  // The parent has closed its own write end, so this read loop ends when the child exits;
  // otherwise it would block forever.
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Collect what else the terminal showed, without blocking.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  while ((n = ::read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
  ::close(master);
  // Splitting at the first colon keeps colons inside a password. No colon means the child ended
  // before reporting.
  const size_t colon = msg.find(':');
  if (colon == std::string::npos) return out;
  out.rc = std::atoi(msg.substr(0, colon).c_str());
  out.password = msg.substr(colon + 1);
  out.shown = shown;
  return out;
}

TEST(PlatformSys, PasswordPromptReadsWithoutEcho) {
  const int probe = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (probe < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ::close(probe);
  PromptRun r = run_prompt("s3cret\n", 64);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.password, "s3cret");
  EXPECT_EQ(r.shown.find("s3cret"), std::string::npos) << r.shown;

  // A line that does not fit is refused and wiped, never handed on cut.
  r = run_prompt("0123456789\n", 8);
  // Ten digits and a null need 11 bytes, and only 8 are offered.
  EXPECT_EQ(r.rc, OX_EBUFFER);
  EXPECT_EQ(r.password, "");

  // End of input before anything was typed.
  r = run_prompt("\x04", 64);
  // Character 4 is the terminal's end-of-file key; on an empty line it makes the read return zero
  // bytes.
  EXPECT_EQ(r.rc, EIO);

  // Without a terminal there is nothing to read from.
  EXPECT_EQ(in_child([] {
              ::setsid();
              // After setsid the child has no controlling terminal; the expected 5 is EIO on
              // Linux.
              char buf[16];
              return oxplatform_getpass_console("p", 0, buf, sizeof buf);
            }),
            5);
}

TEST(PlatformSys, UserIsTheProcessOwnerNotTheEnvironment) {
  const struct passwd *me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  // Copied because getpwuid returns static storage that a later lookup may overwrite.
  const std::string name = me->pw_name;
  // Each failing step returns its own number, so the status tells which one broke.
  EXPECT_EQ(in_child([&] {
              ::setenv("USER", "mallory", 1);
              ::setenv("LOGNAME", "mallory", 1);
              char buf[256];
              if (ox_platform_usr(buf, sizeof buf) != 0) return 1;
              if (name != buf) return 2;
              ::unsetenv("USER");
              ::unsetenv("LOGNAME");
              if (ox_platform_usr(buf, sizeof buf) != 0 || name != buf) return 3;
              // With two bytes the call reports OX_EBUFFER but still leaves one character and a
              // null.
              if (ox_platform_usr(buf, 2) != OX_EBUFFER || std::strlen(buf) != 1) return 4;
              return 0;
            }),
            0);
  EXPECT_EQ(ox_platform_usr(nullptr, 8), EINVAL);
}

}  // namespace
