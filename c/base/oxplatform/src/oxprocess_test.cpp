/*
 * Runs the ox_process and ox_shell calls against real children, pipes, files and environment
 * variables. The usual path is to start a child, move data through its pipes if it has them, then
 * collect its exit code with finish(), which also reaps it. Steps that would change the test
 * process for good, such as closing descriptor 0, becoming a daemon or switching user, run in a
 * forked copy that reports through its exit status or a marker file. Error codes are compared from
 * return values, not from errno.
 */
#include "oxplatform/oxprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "oxtest_tmpdir.h"

namespace {

namespace fs = std::filesystem;

using ProcessTest = oxp::testing::TempDirTest;

// Reads a descriptor to its end and closes it.
std::string drain(int fd) {
  std::string s;
  char buf[256];
  // Signed, because read returns -1 on failure; that ends the loop just as end of input does. On a
  // pipe the end comes only once every write end is closed, so drain also waits for the child to
  // finish writing.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Waits for a child with a generous limit so a loaded machine cannot fail it.
int finish(int pid, int *code) {
  // The return value tells whether the wait worked, while the child's own result goes to code, so
  // callers check both.
  return ox_process_wait_for_finished(pid, 60000, code);
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Process, ShellExitCodesAndSignals) {
  struct Row {
    const char *command;
    // The last command makes the shell signal itself. Death by signal is expected as -1, not as
    // the 128 + 15 = 143 a shell would report.
    int code;
  } rows[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", -1}};
  for (const Row &r : rows) {
    int pid = 0;
    ASSERT_EQ(ox_shell_create(&pid, r.command), 0);
    // 99 is none of the expected codes, so a call that left code unwritten would fail the
    // comparison.
    int code = 99;
    ASSERT_EQ(finish(pid, &code), 0) << r.command;
    EXPECT_EQ(code, r.code) << r.command;
  }
}

TEST(Process, CreateRefusesTooManyArgumentsAndReportsStartFailure) {
  std::vector<const char *> args(199, "x");
  // The odd start value shows that a refused call leaves pid untouched. The limit is tested on
  // both sides: 199 arguments are refused, 198 run.
  int pid = -5;
  EXPECT_EQ(ox_process_create(&pid, "/bin/true", args.data(), 199), ERANGE);
  EXPECT_EQ(pid, -5);
  ASSERT_EQ(ox_process_create(&pid, "/bin/true", args.data(), 198), 0);
  int code = -2;
  ASSERT_EQ(finish(pid, &code), 0);
  EXPECT_EQ(code, 0);

  // A program that cannot be started does not fail the create call. The child exists by then, so
  // the error number arrives as its exit code.
  ASSERT_EQ(ox_process_create(&pid, "/nonexistent-zelt/prog", nullptr, 0), 0);
  ASSERT_EQ(finish(pid, &code), 0);
  EXPECT_EQ(code, ENOENT);
}

TEST(Process, CreateClosesInheritedDescriptors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // not close-on-exec on purpose
  // The shell looks up the write end's number in its own descriptor table. An exit code of 0 would
  // mean the descriptor had been inherited.
  const std::string cmd = "test -e /proc/self/fd/" + std::to_string(p[1]);
  int pid = 0;
  ASSERT_EQ(ox_shell_create(&pid, cmd.c_str()), 0);
  int code = -2;
  ASSERT_EQ(finish(pid, &code), 0);
  EXPECT_EQ(code, 1);  // the descriptor is gone in the child
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(ProcessTest, ForkaPipesDirectoryEnvironmentAndFlags) {
  const char *cat_args[] = {};
  int pid = 0;
  int in = -1;
  int out = -1;
  ASSERT_EQ(ox_process_forka(&pid, "cat", cat_args, 0, nullptr, nullptr, 0, 0, nullptr, nullptr,
                             &in, &out, nullptr, nullptr),
            0);
  // cat ends only at end of input, so the write end must be closed before draining; otherwise
  // drain would block forever.
  ASSERT_EQ(::write(in, "hello", 5), 5);
  ::close(in);
  EXPECT_EQ(drain(out), "hello");
  int code = -2;
  ASSERT_EQ(finish(pid, &code), 0);
  EXPECT_EQ(code, 0);

  // Working directory, environment and standard error.
  const char *sh_args[] = {"-c", "pwd; echo \"$FOO\"; echo oops >&2"};
  // A writable array, because env holds char pointers, to which a string literal does not convert.
  char foo[] = "FOO=bar";
  char *env[] = {foo, nullptr};
  int err = -1;
  // The argument array leaves out the program name: the count of 2 covers "-c" and the script.
  ASSERT_EQ(ox_process_forka(&pid, "/bin/sh", sh_args, 2, dir_.c_str(), env, 0, 0, nullptr, nullptr,
                             nullptr, &out, &err, nullptr),
            0);
  // canonical resolves symbolic links, so a temporary directory reached through one still matches
  // the physical path.
  EXPECT_EQ(drain(out), fs::canonical(dir_).string() + "\nbar\n");
  EXPECT_EQ(drain(err), "oops\n");
  ASSERT_EQ(finish(pid, &code), 0);

  // Standard output to /dev/null, a child function that refuses, a bad directory.
  ASSERT_EQ(ox_process_forka(&pid, "/bin/sh", sh_args, 2, nullptr, nullptr, 0,
                             OX_PROCESS_STDOUT_NULL | OX_PROCESS_STDERR_NULL, nullptr, nullptr,
                             nullptr, &out, &err, nullptr),
            0);
  EXPECT_EQ(drain(out), "");
  EXPECT_EQ(drain(err), "");
  ASSERT_EQ(finish(pid, &code), 0);

  // A nonzero result from the child function keeps the program from running and becomes the exit
  // code. /bin/true would have given 0, so 9 can only come from here.
  auto refuse = [](int *, void *ud) { return *static_cast<int *>(ud); };
  int nine = 9;
  ASSERT_EQ(ox_process_forka(&pid, "/bin/true", nullptr, 0, nullptr, nullptr, 0, 0, refuse, &nine,
                             nullptr, nullptr, nullptr, nullptr),
            0);
  ASSERT_EQ(finish(pid, &code), 0);
  EXPECT_EQ(code, 9);

  // A missing working directory is reported like a missing program: the call succeeds and the
  // child exits with ENOENT.
  ASSERT_EQ(ox_process_fork_v2(&pid, "/bin/true", nullptr, 0, path("missing").c_str(), nullptr, 0,
                               0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  ASSERT_EQ(finish(pid, &code), 0);
  EXPECT_EQ(code, ENOENT);

  // The process's own user needs neither sudo nor a switch.
  const struct passwd *me = ::getpwuid(::getuid());
  // The lookup gives null when the current user id has no passwd entry, as can happen in
  // containers.
  ASSERT_NE(me, nullptr);
  ASSERT_EQ(ox_process_forka(&pid, "/bin/true", nullptr, 0, nullptr, nullptr, 0, 0, nullptr,
                             nullptr, nullptr, nullptr, nullptr, me->pw_name),
            0);
  ASSERT_EQ(finish(pid, &code), 0);
  EXPECT_EQ(code, 0);
}

TEST(Process, ForkaPipeLandingOnAClosedStandardStream) {
  // Descriptor 0 is closed in a forked copy so the test runner keeps its own input. The copy
  // leaves through _exit with a number naming the failed step; a failed ASSERT would return into a
  // second running test runner.
  const pid_t t = ::fork();
  ASSERT_GE(t, 0);
  if (t == 0) {
    ::close(0);  // the input pipe's read end now lands on descriptor 0
    int pid = 0;
    int in = -1;
    int out = -1;
    // dup2 of a descriptor onto itself changes nothing, so a close-on-exec flag on descriptor 0
    // would survive it and cat would lose its input. Getting "x" back shows that the stream
    // reaches the program.
    if (ox_process_forka(&pid, "cat", nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr, &in,
                         &out, nullptr, nullptr) != 0) {
      _exit(1);
    }
    if (::write(in, "x", 1) != 1) _exit(2);
    ::close(in);
    const std::string got = drain(out);
    int code = -2;
    if (finish(pid, &code) != 0) _exit(3);
    _exit(got == "x" && code == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(t, &status, 0), t);
  // The exit status has meaning only after a normal exit, so a crash of the copy must be ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, WatchingStates) {
  int pid = 0;
  // exec replaces the shell, so pid is the sleep itself and the later kill leaves no orphan
  // behind.
  ASSERT_EQ(ox_shell_create(&pid, "exec sleep 30"), 0);
  int state = -1;
  // With 0 as the second argument the call returns at once with the current state instead of
  // blocking.
  EXPECT_EQ(ox_process_wait(pid, 0, &state), 0);
  EXPECT_EQ(state, OX_PROCESS_WAIT_RUNNING);
  int code = 0;
  EXPECT_EQ(ox_process_exited(pid, &state, &code), 0);
  EXPECT_EQ(state, OX_PROCESS_RUNNING);
  // A timeout neither ends nor reaps the child, so the checks that follow still find it.
  EXPECT_EQ(ox_process_wait_for_finished(pid, 20, &code), ETIMEDOUT);
  int answer = -1;
  EXPECT_EQ(ox_process_exists(pid, &answer), 0);
  // The answer reads like an exit code: 0 means the process exists, 1 means it does not.
  EXPECT_EQ(answer, 0);

  EXPECT_EQ(ox_process_kill(pid), 0);
  ASSERT_EQ(finish(pid, &code), 0);
  EXPECT_EQ(code, -1);
  // finish() has already reaped the child, so there is nothing left to wait for. Reaping also
  // matters for the next check, since an unreaped child still occupies its pid.
  EXPECT_EQ(ox_process_wait(pid, 0, &state), ECHILD);
  EXPECT_EQ(state, OX_PROCESS_WAIT_FAILED);
  EXPECT_EQ(ox_process_exists(pid, &answer), 0);
  EXPECT_EQ(answer, 1);

  ASSERT_EQ(ox_shell_create(&pid, "exit 3"), 0);
  do {
    ASSERT_EQ(ox_process_wait(pid, 0, &state), 0);
  } while (state == OX_PROCESS_WAIT_RUNNING && ::usleep(1000) == 0);
  EXPECT_EQ(state, OX_PROCESS_WAIT_ENDED);
  // The wait that reported ENDED collected the child. ECHILD also depends on earlier tests in this
  // process having left no child uncollected.
  EXPECT_EQ(ox_process_waitany(), ECHILD);
}

TEST(Process, ExistsAndKillArguments) {
  int answer = -1;
  EXPECT_EQ(ox_process_exists(::getpid(), &answer), 0);
  EXPECT_EQ(answer, 0);
  answer = -1;
  EXPECT_EQ(ox_process_exists(1, &answer), 0);  // never ours to signal unless root: still exists
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(ox_process_exists(0, &answer), EINVAL);
  EXPECT_EQ(ox_process_exists(-1, &answer), EINVAL);
  EXPECT_EQ(ox_process_exists(1, nullptr), EINVAL);
  EXPECT_EQ(ox_process_kill(0), 0);  // never the process group
  // Handed on to kill(2), -1 would signal every process the caller may reach, so success here has
  // to mean that nothing was sent.
  EXPECT_EQ(ox_process_kill(-1), 0);
  int pid = 42;
  EXPECT_EQ(ox_process_get_pid(&pid), 42);
  EXPECT_EQ(ox_process_get_pid(nullptr), -1);
}

TEST(Process, Environment) {
  ASSERT_EQ(ox_process_setenv("OX_PROCESS_TEST_VAR", "abcdef"), 0);
  char buf[8];
  EXPECT_EQ(ox_process_getenv("OX_PROCESS_TEST_VAR", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "abcdef");
  // A size of 4 leaves room for three characters and the terminator: the value is cut to "abc",
  // still terminated, and the code reports the cut. The full value needs 7 of the 8 bytes.
  EXPECT_EQ(ox_process_getenv("OX_PROCESS_TEST_VAR", buf, 4), OX_EBUFFER);
  EXPECT_STREQ(buf, "abc");
  ::unsetenv("OX_PROCESS_TEST_VAR");
  EXPECT_EQ(ox_process_getenv("OX_PROCESS_TEST_VAR", buf, sizeof buf), EINVAL);
}

TEST(Process, UserAndGroupEntries) {
  struct passwd pw;
  struct group gr;
  char buf[4096];
  ASSERT_EQ(ox_process_getpwnam("root", &pw, buf, sizeof buf), 0);
  EXPECT_EQ(pw.pw_uid, 0u);
  EXPECT_EQ(ox_process_getpwnam("no-such-user-zelt", &pw, buf, sizeof buf), ENOENT);
  // Even the name "root" needs five bytes with its terminator, so four cannot hold the entry.
  EXPECT_EQ(ox_process_getpwnam("root", &pw, buf, 4), ERANGE);
  ASSERT_EQ(ox_process_getgrnam("root", &gr, buf, sizeof buf), 0);
  EXPECT_EQ(gr.gr_gid, 0u);
  EXPECT_EQ(ox_process_getgrnam("no-such-group-zelt", &gr, buf, sizeof buf), ENOENT);
}

// The split falls at the first "/./": "/a/./b/./c" gives root "/a" and home "b/./c", with the
// second marker kept. Without a marker the whole path is the home and root is null.
TEST(Process, HomeDirectorySplit) {
  struct Row {
    const char *dir;
    const char *home;
    const char *root;
  } rows[] = {
      {"/chroot/./home/u", "home/u", "/chroot"},
      {"/home/u", "/home/u", nullptr},
      {"/a/./b/./c", "b/./c", "/a"},
  };
  for (const Row &r : rows) {
    char dir[64];
    std::strcpy(dir, r.dir);
    struct passwd pw {};
    pw.pw_dir = dir;
    char *home = nullptr;
    // Starts as a non-null value so that the expected null must have been written by the call.
    char *root = reinterpret_cast<char *>(1);
    ASSERT_EQ(ox_process_get_dirs(&pw, &home, &root), 0);
    EXPECT_STREQ(home, r.home);
    if (r.root != nullptr) {
      EXPECT_STREQ(root, r.root);
    } else {
      EXPECT_EQ(root, nullptr);
    }
  }
}

TEST_F(ProcessTest, PidFileIsCreatedAfreshAndRemoved) {
  // The directory has to exist beforehand; the "none" case below, which lacks it, gets ENOENT.
  fs::create_directories(path("var/run/oxlen"));
  char *p = nullptr;
  ASSERT_EQ(ox_process_create_pidfile(dir_.c_str(), "gw", &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), path("var/run/oxlen/gw.pid"));
  EXPECT_EQ(slurp(p), std::to_string(::getpid()) + "\n");
  // Group write is masked out because it depends on the umask: both 0644 and 0664 pass.
  EXPECT_EQ((fs::status(p).permissions() & fs::perms::all) & ~fs::perms::group_write,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // An existing file, or a link planted in its place, is never written through.
  char *again = nullptr;
  EXPECT_EQ(ox_process_create_pidfile(dir_.c_str(), "gw", &again), EEXIST);
  EXPECT_EQ(again, nullptr);
  // The link's target does not exist, so following the link would create it. Its absence
  // afterwards shows that nothing was written through.
  fs::create_symlink(path("target"), path("var/run/oxlen/planted.pid"));
  EXPECT_NE(ox_process_create_pidfile(dir_.c_str(), "planted", &again), 0);
  EXPECT_FALSE(fs::exists(path("target")));

  // Takes the address of the pointer, so it can null it after removing the file; the null is what
  // makes the second call fail with EINVAL.
  EXPECT_EQ(ox_process_destroy_pidfile(&p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_FALSE(fs::exists(path("var/run/oxlen/gw.pid")));
  EXPECT_EQ(ox_process_destroy_pidfile(&p), EINVAL);
  EXPECT_EQ(ox_process_create_pidfile(path("none").c_str(), "gw", &again), ENOENT);
  EXPECT_EQ(ox_process_create_pidfile(nullptr, "gw", &again), EINVAL);
}

// Adjacent quoted and bare pieces join into one word, and empty quotes still make a word. In the
// "it's" row the first apostrophe opens a quote that closes before b, and the third opens one that
// never closes, hence EINVAL.
TEST(Process, ShellArguments) {
  struct Row {
    const char *text;
    int rc;
    std::vector<std::string> words;
  } rows[] = {
      {"a \"b c\"d 'e'", 0, {"a", "b cd", "e"}},
      {"  one   two  ", 0, {"one", "two"}},
      {"\"\" x ''", 0, {"", "x", ""}},
      {"it's \"a 'b'\"", EINVAL, {}},
      {"a \"unclosed", EINVAL, {}},
      {"   ", 0, {}},
      {"", 0, {}},
      {"x'y z'\"w\"", 0, {"xy zw"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    // Both outputs start with impossible values, so even a failing parse must set them: null and
    // 0.
    char **args = reinterpret_cast<char **>(1);
    int count = -1;
    ASSERT_EQ(ox_process_parse_shell_args(r.text, &args, &count), r.rc);
    ASSERT_EQ(count, static_cast<int>(r.words.size()));
    if (count == 0) {
      EXPECT_EQ(args, nullptr);
    }
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(args[i], r.words[static_cast<size_t>(i)]);
      // The caller owns each word as well as the array, all released with free.
      std::free(args[i]);
    }
    std::free(args);
  }

  // Past the first 16 entries the array grows.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
  char **args = nullptr;
  int count = 0;
  ASSERT_EQ(ox_process_parse_shell_args(many.c_str(), &args, &count), 0);
  ASSERT_EQ(count, 40);
  EXPECT_STREQ(args[39], "w39");
  for (int i = 0; i < count; ++i) std::free(args[i]);
  std::free(args);
}

TEST_F(ProcessTest, SpawnRunsDetached) {
  const std::string marker = path("spawned");
  // The text goes to a temporary name and is then renamed within the same directory, so once the
  // marker exists it is complete.
  const std::string cmd = "echo $$ > " + marker + ".tmp && mv " + marker + ".tmp " + marker;
  const char *args[] = {"-c", cmd.c_str()};
  EXPECT_EQ(ox_process_spawn("/bin/sh", args, 2, nullptr), 0);
  // The program runs on after the call returned; wait for its mark.
  for (int i = 0; i < 30000 && !fs::exists(marker); ++i) ::usleep(1000);
  // The loop above gives up after 30000 sleeps of a millisecond, at least 30 seconds in all, so
  // this tells success from a timeout.
  ASSERT_TRUE(fs::exists(marker));
  const std::vector<const char *> too_many(199, "x");
  EXPECT_EQ(ox_process_spawn("/bin/true", too_many.data(), 199, nullptr), ERANGE);
}

TEST_F(ProcessTest, DaemonizeOnceAndMarkOnlyTheDaemon) {
  // Adopt the daemon when its parent ends so the test can reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string marker = path("daemon");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct Ctx {
      const char *marker;
    } ctx{marker.c_str()};
    // Runs inside the daemon, where ctx is still readable because fork copied the memory. Its
    // findings go to the marker file and its return value becomes the daemon's exit status.
    auto body = [](int arg, void *ud) {
      auto *c = static_cast<Ctx *>(ud);
      // A second call inside the daemon is refused.
      const int again = ox_process_daemonize_ex(nullptr, 0, nullptr, 0, 0, 0);
      char cwd[64] = {};
      const bool at_root = ::getcwd(cwd, sizeof cwd) != nullptr && std::strcmp(cwd, "/") == 0;
      const bool own_session = ::getsid(0) == ::getpid();
      const int fd = ::open(c->marker, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        const std::string s = std::to_string(again) + " " + std::to_string(at_root) + " " +
                              std::to_string(own_session) + " " + std::to_string(arg);
        (void)!::write(fd, s.data(), s.size());
        ::close(fd);
      }
      return 5;
    };
    ox_process_daemonize_ex(body, 17, &ctx, 0, 0, OX_PROCESS_DAEMON_EXIT);
    _exit(100);  // never reached: the parent side exits inside the call
  }
  int status = 0;
  // Reaping the first child by its pid leaves the adopted daemon as the one the later wait for any
  // child should find.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The daemon is now our child: wait for it and check what it saw.
  const pid_t d = ::waitpid(-1, &status, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(d, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  std::ifstream in(marker);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // In order: EINVAL (22 on Linux) from the refused second call, 1 for the root directory, 1 for
  // leading its own session, and the 17 passed as argument.
  EXPECT_EQ(s, "22 1 1 17");
}

TEST(Process, RunAsSwitchesIdentityWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct passwd *nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // Copied at once, because getpwnam returns static storage that a later lookup may overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char *user = "nobody";
    // The switch cannot be undone, so it happens in the forked child, whose exit codes 1 to 5 name
    // the check that failed.
    if (ox_process_runas(0, &user) != 0) _exit(1);
    if (::getuid() != uid || ::geteuid() != uid) _exit(2);
    if (::getgid() != gid || ::getegid() != gid) _exit(3);
    const char *u = std::getenv("USER");
    if (u == nullptr || std::strcmp(u, "nobody") != 0) _exit(4);
    // Privileges are gone for good.
    if (::setuid(0) == 0) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const char *unknown = "no-such-user-zelt";
  // An unknown name fails before any switch, so this can run in the test process itself.
  EXPECT_EQ(ox_process_runas(0, &unknown), ENOENT);
  EXPECT_EQ(ox_process_runas_w(), 0);
}

}  // namespace
