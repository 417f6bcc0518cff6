/*
 * Starts programs directly, through a shell, through sudo or detached, and also waits for
 * children, changes user, turns the process into a daemon, keeps pid files and splits shell text.
 * Each start builds its argument vector first, then forks; the child arranges descriptors, user
 * and directory and ends in an exec or in _exit with an error code. Detached starts fork twice, so
 * their caller learns only how the middle process ended. The wait calls reap a finished child, so
 * its status can be collected only once.
 */
#include "oxplatform/oxprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxfile.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxplatform.h"
#include "oxplatform/oxplatform_sys.h"
#include "oxplatform/oxstring.h"
#include "oxplatform/oxthread.h"
#include "oxplatform/oxtime.h"

namespace {

constexpr char kSrc[] = "c/base/oxplatform/src/oxprocess";

// A macro rather than a function, so that __LINE__ is the line of the caller.
#define PROC_LOG(level, ...) ox_log_msg((level), kSrc, __LINE__, __VA_ARGS__)

// Holds the strings that a passwd entry points to; an entry is valid only as long as its buffer.
constexpr size_t kPwBufSize = 4096;
constexpr size_t kPidPathSize = 8192;
// Equals the Linux limit on supplementary groups.
constexpr int kMaxGroups = 65536;
constexpr int kShellArgsFirst = 16;

// Set once the process has been made a daemon.
int g_daemon_running = 0;

// Closes every descriptor from 3 up. Runs in a forked child.
void close_from_3() {
  // The one call covers all descriptors; the loop below serves kernels that lack it.
  if (::close_range(3, ~0U, 0) == 0) return;
  long limit = ::sysconf(_SC_OPEN_MAX);
  // sysconf gives -1 when the limit is undetermined, and the loop would then close nothing.
  if (limit <= 0) limit = 1024;
  for (long fd = 3; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// Builds the vector [sudo -u user --] program args... null; 12 when memory
// runs out. The "--" keeps sudo from reading the program or its arguments as
// options of its own.
int build_argv(std::vector<const char *> &v, const char *program, const char *const *args,
               int count, const char *sudo_user) {
  // The callers are C functions, so an allocation failure is turned into a return code before it
  // can leave as an exception.
  try {
    // Six spare places: four sudo words, the program and the closing null. Only pointers are
    // stored, so the strings must live until the exec.
    v.reserve(static_cast<size_t>(count) + 6);
    if (sudo_user != nullptr) {
      v.insert(v.end(), {"sudo", "-u", sudo_user, "--"});
    }
    v.push_back(program);
    for (int i = 0; i < count; ++i) v.push_back(args[i]);
    v.push_back(nullptr);
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
  return 0;
}

char *const *as_argv(std::vector<const char *> &v) {
  return const_cast<char *const *>(v.data());
}

// True when the program must be started through sudo to run as user: a user
// is named, the process is not root, and the real user has another name.
bool needs_sudo(const char *user) {
  // Root needs no sudo because it can switch user itself, as ox_process_runas does.
  if (user == nullptr || user[0] == '\0' || ::geteuid() == 0) return false;
  char me[256];
  // If the own name cannot be found, sudo is chosen: a needless switch is preferred to running as
  // the wrong user.
  if (ox_platform_uname(::getuid(), me, sizeof me) != 0) return true;
  return std::strcmp(me, user) != 0;
}

// Sets USER, LOGNAME and HOME for the user that sudo will switch to.
void set_sudo_env(const char *user) {
  struct passwd pw;
  char buf[kPwBufSize];
  const int rc = ox_process_getpwnam(user, &pw, buf, sizeof buf);
  // A failed lookup is only logged; the caller goes on to start sudo with the environment as it
  // was.
  if (rc != 0) {
    PROC_LOG(1, "Err %d getting user entry for %s", rc, user);
    return;
  }
  char *home = nullptr;
  ox_process_get_dirs(&pw, &home, nullptr);
  if (::setenv("USER", pw.pw_name, 1) != 0 || ::setenv("LOGNAME", pw.pw_name, 1) != 0 ||
      ::setenv("HOME", home, 1) != 0) {
    PROC_LOG(1, "Err %d while setting environment for child process", errno);
  }
}

void close_pair(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) ::close(p[i]);
    // Marking both ends -1 makes a second call do nothing, instead of closing a number that has
    // since been reused.
    p[i] = -1;
  }
}

// Puts fd on target in a child so that it survives the exec; the original is
// closed by the caller.
int move_fd(int fd, int target) {
  // A negative fd means that no pipe was requested, so the child keeps the inherited stream.
  if (fd < 0) return 0;
  if (fd == target) {
    // Already in place (the parent had the standard stream closed), but still
    // marked close-on-exec.
    const int flags = ::fcntl(fd, F_GETFD);
    return (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) ? errno : 0;
  }
  // The copy made by dup2 does not carry close-on-exec, so the stream stays open in the new
  // program.
  return ::dup2(fd, target) < 0 ? errno : 0;
}

int to_dev_null(int target) {
  const int fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0) return errno;
  const int rc = move_fd(fd, target);
  // If the target was closed before, open may return that very number, and closing it would undo
  // the redirection.
  if (fd != target) ::close(fd);
  return rc;
}

// Collects words while parse_words scans: word is the one being built, arr the finished ones. All
// of it is malloc memory without a destructor, so whoever holds the struct must call release or
// pass arr on.
struct ShellWords {
  char **arr = nullptr;
  int count = 0;
  int cap = 0;
  char *word = nullptr;
  size_t word_cap = 0;
  uint64_t word_len = 0;
  // Tells an empty quoted word from no word at all; a length of 0 could mean either.
  bool exists = false;

  int append(const char *p, size_t n) {
    const int rc = ox_str_nto_resize(&word, p, n, &word_cap, &word_len);
    if (rc != 0) return rc;
    exists = true;
    return 0;
  }

  int push() {
    // Makes runs of blanks, and blanks at either end, produce no words.
    if (!exists) return 0;
    if (count == cap) {
      // Grows 16, 32, 64 and so on. If realloc fails, arr still points to the old block, so
      // release can free it.
      const int ncap = cap == 0 ? kShellArgsFirst : cap * 2;
      void *p = std::realloc(arr, sizeof(char *) * static_cast<size_t>(ncap));
      if (p == nullptr) return ENOMEM;
      arr = static_cast<char **>(p);
      cap = ncap;
    }
    arr[count++] = word;
    // The string now belongs to arr. Clearing the pointer and sizes makes the next append begin a
    // new buffer instead of writing into the finished word.
    word = nullptr;
    word_cap = 0;
    word_len = 0;
    exists = false;
    return 0;
  }

  void release() {
    for (int i = 0; i < count; ++i) std::free(arr[i]);
    std::free(arr);
    std::free(word);
    arr = nullptr;
    word = nullptr;
    count = 0;
  }
};

// mark is the start of plain text not yet appended. Pieces that touch are joined: a"b c"d appends
// a, then b c, then d, and becomes the single word ab cd. Backslashes have no special meaning.
int parse_words(const char *text, ShellWords &w) {
  const char *mark = text;
  const char *p = text;
  for (; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t') {
      if (p > mark) {
        const int rc = w.append(mark, static_cast<size_t>(p - mark));
        if (rc != 0) return rc;
      }
      const int rc = w.push();
      if (rc != 0) return rc;
      mark = p + 1;
    } else if (*p == '"' || *p == '\'') {
      if (p > mark) {
        const int rc = w.append(mark, static_cast<size_t>(p - mark));
        if (rc != 0) return rc;
      }
      // Searches for the same kind of quote, so the other kind inside is ordinary text. A quote
      // left open makes the whole text EINVAL.
      const char *close = std::strchr(p + 1, *p);
      if (close == nullptr) return EINVAL;
      const int rc = w.append(p + 1, static_cast<size_t>(close - p - 1));
      if (rc != 0) return rc;
      // p rests on the closing quote and the loop steps past it, while mark already points behind
      // it.
      p = close;
      mark = close + 1;
    }
  }
  if (p > mark) {
    const int rc = w.append(mark, static_cast<size_t>(p - mark));
    if (rc != 0) return rc;
  }
  return w.push();
}

}  // namespace

extern "C" {

// args holds only what follows the program name, as the name itself is put first in the vector.
// The caller has to wait for the child, or it stays a zombie.
int ox_process_create(int *pid, const char *program, const char *const *args, int count) {
  OX_ASSERT_ARG(pid != nullptr && program != nullptr && count >= 0 &&
                (count == 0 || args != nullptr));
  if (count > OX_PROCESS_MAX_ARGS) return ERANGE;
  // The vector is built before the fork so the child allocates nothing.
  std::vector<const char *> argv;
  if (build_argv(argv, program, args, count, nullptr) != 0) return ENOMEM;
  const pid_t p = ::fork();
  if (p < 0) return errno;
  if (p == 0) {
    close_from_3();
    // Reached again only if the exec fails; the code then becomes the exit status, so a bad
    // program path shows up at the wait and not in this return value.
    _exit(ox_execv(program, as_argv(argv)));
  }
  *pid = p;
  return 0;
}

int ox_shell_create(int *pid, const char *command) {
  OX_ASSERT_ARG(command != nullptr);
  // The command stays one argument, so the shell alone splits it and expands it.
  const char *args[] = {"-c", command};
  return ox_process_create(pid, "/bin/sh", args, 2);
}

// Starts a program with optional pipes to its standard streams. On success the caller owns the
// write end for stdin and the read ends for stdout and stderr, for each pointer it passed.
// Failures after the fork appear only as the child's exit status.
int ox_process_forka(int *pid, const char *program, const char *const *args, int count,
                     const char *dir, char *const *env, int, int flags, ox_process_child_fn fn,
                     void *user_data, int *in_w, int *out_r, int *err_r, const char *user) {
  OX_ASSERT_ARG(program != nullptr && count >= 0 && (count == 0 || args != nullptr));
  const bool sudo = needs_sudo(user);
  // The sudo words take up places in the vector too, so that route has its own limit.
  if (count > (sudo ? OX_PROCESS_MAX_SUDO_ARGS : OX_PROCESS_MAX_ARGS)) return ERANGE;
  std::vector<const char *> argv;
  if (build_argv(argv, program, args, count, sudo ? user : nullptr) != 0) return ENOMEM;

  // -1 marks a pipe that was not requested; close_pair and move_fd both skip it.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    close_pair(in);
    close_pair(out);
    close_pair(err);
  };
  // Close-on-exec keeps the ends out of programs that other threads start at the same moment.
  if ((in_w != nullptr && ::pipe2(in, O_CLOEXEC) != 0) ||
      (out_r != nullptr && ::pipe2(out, O_CLOEXEC) != 0) ||
      (err_r != nullptr && ::pipe2(err, O_CLOEXEC) != 0)) {
    // Saved first because the closes may change errno.
    const int e = errno;
    close_all();
    return e;
  }
  const pid_t p = ::fork();
  if (p < 0) {
    const int e = errno;
    close_all();
    return e;
  }
  if (p > 0) {
    // The parent gives up the child's ends. If it kept the write end of out or err, its own reads
    // would never see end of file.
    if (in_w != nullptr) {
      ::close(in[0]);
      *in_w = in[1];
    }
    if (out_r != nullptr) {
      ::close(out[1]);
      *out_r = out[0];
    }
    if (err_r != nullptr) {
      ::close(err[1]);
      *err_r = err[0];
    }
    if (pid != nullptr) *pid = p;
    return 0;
  }

  // Child: every failing step ends it with its errno as exit status.
  int rc = move_fd(in[0], 0);
  if (rc == 0) rc = move_fd(out[1], 1);
  if (rc == 0) rc = move_fd(err[1], 2);
  if (rc != 0) _exit(rc);
  // Runs after all three moves. Numbers up to 2 are spared because they are now the child's
  // standard streams.
  for (int *pp : {in, out, err}) {
    for (int i = 0; i < 2; ++i) {
      if (pp[i] > 2) ::close(pp[i]);
    }
  }
  // Has to follow the moves, since the pipe ends usually lie at 3 or above and would be closed
  // before use.
  if (flags & OX_PROCESS_CLOSE_FDS) close_from_3();
  // Comes after the pipes, so discarding output wins over a pipe requested for the same stream.
  if ((flags & OX_PROCESS_STDOUT_NULL) && (rc = to_dev_null(1)) != 0) _exit(rc);
  if ((flags & OX_PROCESS_STDERR_NULL) && (rc = to_dev_null(2)) != 0) _exit(rc);
  // The hook runs in the child, where changes it makes to memory are invisible to the parent. A
  // nonzero result cancels the exec and becomes the exit status; with sudo the hook is not called.
  if (fn != nullptr && !sudo) {
    rc = fn(pid, user_data);
    if (rc != 0) _exit(rc);
  }
  // An environment given by the caller is passed on as it is.
  if (sudo && env == nullptr) set_sudo_env(user);
  // Done in the child so that the caller's own directory does not change.
  if (dir != nullptr && ::chdir(dir) != 0) _exit(errno);
  _exit(ox_execve(sudo ? "sudo" : program, as_argv(argv), env));
}

int ox_process_fork_v2(int *pid, const char *program, const char *const *args, int count,
                       const char *dir, char *const *env, int ignored, int flags,
                       ox_process_child_fn fn, void *user_data, int *in_w, int *out_r, int *err_r,
                       const char *user) {
  return ox_process_forka(pid, program, args, count, dir, env, ignored, flags, fn, user_data, in_w,
                          out_r, err_r, user);
}

int ox_process_spawn(const char *program, const char *const *args, int count, char *const *env) {
  return ox_process_spawnas(program, args, count, env, 0, nullptr);
}

int ox_process_spawnas(const char *program, const char *const *args, int count, char *const *env,
                       int, const char *const *userp) {
  OX_ASSERT_ARG(program != nullptr && count >= 0 && (count == 0 || args != nullptr));
  if (count > OX_PROCESS_MAX_ARGS) return ERANGE;
  // A null pointer and an empty name both mean no change of user.
  const char *user =
      (userp != nullptr && *userp != nullptr && (*userp)[0] != '\0') ? *userp : nullptr;
  const bool sudo = needs_sudo(user);
  // Checked here rather than in the detached grandchild, where a refusal
  // could only vanish behind the middle process's success.
  if (sudo && count > OX_PROCESS_MAX_SUDO_ARGS) return ERANGE;
  std::vector<const char *> argv;
  if (build_argv(argv, program, args, count, sudo ? user : nullptr) != 0) return ENOMEM;

  const pid_t p = ::fork();
  if (p < 0) return errno;
  if (p > 0) {
    // The middle process exits at once, so this wait is short. A status of 0 means that the
    // grandchild was forked, not that its exec worked.
    int status = 0;
    pid_t w;
    do {
      // A signal handler may interrupt the wait; without the retry the middle process would stay
      // unreaped.
      w = ::waitpid(p, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return errno;
    // A middle process ended by any signal did not hand the program over.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 4;
  }

  // Middle process: leave the caller's session and hand the program to a
  // grandchild that init adopts.
  ::setsid();
  close_from_3();
  // The second fork leaves a process that does not lead its session and so cannot pick up a
  // controlling terminal by opening one.
  const pid_t g = ::fork();
  if (g < 0) _exit(errno);
  if (g > 0) _exit(0);

  if (user != nullptr) {
    if (sudo) {
      // With sudo the switch happens in the new program, so only the environment is prepared here.
      // Otherwise ox_process_runas changes this process itself before the exec.
      if (env == nullptr) set_sudo_env(user);
    } else {
      const int rc = ox_process_runas(0, &user);
      if (rc != 0) _exit(rc);
    }
  }
  _exit(ox_execve(sudo ? "sudo" : program, as_argv(argv), env));
}

// Changes the calling process for good, in the order groups, root directory, gid, uid,
// environment, working directory. An error can leave it half changed, so it belongs in a child
// that exits on failure, as in ox_process_spawnas.
int ox_process_runas(int, const char *const *userp) {
  OX_ASSERT_ARG(userp != nullptr && *userp != nullptr);
  const char *user = *userp;
  struct passwd pw;
  char buf[kPwBufSize];
  int rc = ox_process_getpwnam(user, &pw, buf, sizeof buf);
  if (rc != 0) {
    PROC_LOG(1, "Err %d getting user entry for %s in process runas", rc, user);
    return rc;
  }
  ::umask(0);
  const bool root = ::geteuid() == 0;
  if (root) {
    std::vector<gid_t> groups;
    try {
      groups.resize(kMaxGroups);
    } catch (const std::bad_alloc &) {
      return ENOMEM;
    }
    // Goes in as the capacity and comes back as the number of groups found.
    int n = kMaxGroups;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
      rc = ERANGE;
      PROC_LOG(1, "Err %d in grouplist for user %s in process runas", rc, user);
      return rc;
    }
    // Replaces the supplementary groups inherited from root, which the program would otherwise
    // keep. It needs root, so it has to come before setuid.
    if (::setgroups(static_cast<size_t>(n), groups.data()) != 0) {
      rc = errno;
      PROC_LOG(1, "Err %d in setgroups for user %s in process runas", rc, user);
      return rc;
    }
  }

  char *home = nullptr;
  char *root_dir = nullptr;
  ox_process_get_dirs(&pw, &home, &root_dir);
  // The root directory changes while the process still holds the privilege to
  // do so; a user meant to be confined must never end up unconfined.
  if (root_dir != nullptr) {
    if (::chroot(root_dir) != 0) {
      rc = errno;
      PROC_LOG(1, "Err %d while calling chroot to %s in process runas", rc, root_dir);
      return rc;
    }
    // chroot does not move the working directory, which would otherwise remain outside the new
    // root.
    if (::chdir("/") != 0) return errno;
  }

  // The group goes first: once the uid is given up, the process may no longer change its gid.
  if (::getgid() != pw.pw_gid && ::setgid(pw.pw_gid) != 0) {
    rc = errno;
    // Without root a refused group change is tolerated, and the uid step below decides whether the
    // call goes on.
    if (::geteuid() == 0) {
      PROC_LOG(1, "Err %d in setGID to %d in process runas", rc, static_cast<int>(pw.pw_gid));
      return rc;
    }
  }
  if (::getuid() != pw.pw_uid && ::setuid(pw.pw_uid) != 0) {
    rc = errno;
    PROC_LOG(1, "Err %d in setUID to %d in process runas", rc, static_cast<int>(pw.pw_uid));
    return rc;
  }
  if (::setenv("USER", pw.pw_name, 1) != 0 || ::setenv("LOGNAME", pw.pw_name, 1) != 0 ||
      ::setenv("HOME", home, 1) != 0) {
    rc = errno;
    PROC_LOG(1, "Err %d while setting environment in process runas", rc);
    return rc;
  }
  // After a "/./" split home has no leading slash, so it resolves from the "/" entered after
  // chroot. A missing home falls back to "/".
  if (::chdir(home) != 0 && ::chdir("/") != 0) return errno;
  return 0;
}

int ox_process_runas_w(void) {
  return 0;
}

// Returns only in the daemon, apart from two refusals that give a positive code in the calling
// process: already a daemon, or a failed fork. In the daemon the result is zero or negative.
int ox_process_daemonize_ex(ox_process_daemon_fn fn, int arg, void *user_data, int, int,
                            int flags) {
  if (g_daemon_running != 0) {
    PROC_LOG(4, "ox_process_daemonize(): already running as a daemon");
    return EINVAL;
  }
  const pid_t p = ::fork();
  if (p < 0) return errno;
  // _exit keeps the original process from running exit handlers and flushing buffers that the
  // daemon has inherited as well.
  if (p > 0) _exit(0);
  // Only the process that really became the daemon is marked.
  g_daemon_running = 1;

  // Each failing step has its own number, 66 to 70, so the result names the step.
  int code = 0;
  ::umask(0);
  if (::setsid() < 0) {
    code = 66;
  } else if (::chdir("/") != 0) {
    code = 67;
  } else {
    // Only descriptors from 3 up are closed; the standard streams are then reopened on /dev/null
    // so that later reads and writes on them still have a target.
    close_from_3();
    if (std::freopen("/dev/null", "r", stdin) == nullptr) {
      code = 68;
    } else if (std::freopen("/dev/null", "w", stdout) == nullptr) {
      code = 69;
    } else if (std::freopen("/dev/null", "w", stderr) == nullptr) {
      code = 70;
    }
  }
  const bool set_up = code == 0;
  if (set_up && fn != nullptr) code = fn(arg, user_data);
  if (flags & OX_PROCESS_DAEMON_EXIT) {
    // Needed because _exit does not write out buffered output.
    std::fflush(nullptr);
    _exit(code);
  }
  if (!set_up) return -code;
  // A result of 3 from fn becomes -3, and -3 stays -3; a failed chdir above comes back as -67.
  return code < 0 ? code : -code;
}

int ox_process_kill(int pid) {
  // kill gives these values another meaning: 0 is the caller's own process group and -1 every
  // process it may signal. They are ignored and reported as success.
  if (pid <= 0) return 0;
  return ::kill(pid, SIGTERM) == 0 ? 0 : errno;
}

int ox_process_wait(int pid, int, int *state) {
  OX_ASSERT_ARG(state != nullptr);
  int status = 0;
  // Does not block. A finished child is reaped here and its exit code dropped, so use
  // ox_process_exited when the code matters.
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r < 0) {
    *state = OX_PROCESS_WAIT_FAILED;
    return errno;
  }
  *state = r == 0 ? OX_PROCESS_WAIT_RUNNING : OX_PROCESS_WAIT_ENDED;
  return 0;
}

int ox_process_waitany(void) {
  const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
  if (r > 0) return 0;
  // Children exist but none has ended: nothing was reaped.
  return r == 0 ? EAGAIN : errno;
}

// code is left untouched while the child runs and is -1 when a signal ended it. After a finished
// state has been reported, a further call fails because the child has been reaped.
int ox_process_exited(int pid, int *state, int *code) {
  OX_ASSERT_ARG(state != nullptr && code != nullptr);
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r < 0) return errno;
  if (r == 0) {
    *state = OX_PROCESS_RUNNING;
  } else if (WIFEXITED(status)) {
    *state = OX_PROCESS_EXITED;
    *code = WEXITSTATUS(status);
  } else {
    *state = OX_PROCESS_KILLED;
    *code = -1;
  }
  return 0;
}

// The answer is inverted: 0 means the process exists, 1 means it does not. The return value tells
// only whether the question could be answered.
int ox_process_exists(int pid, int *answer) {
  if (answer == nullptr || pid <= 0) return EINVAL;
  // Signal 0 delivers nothing and only checks. A child that has ended but is not yet reaped still
  // counts as existing.
  if (::kill(pid, 0) == 0) {
    *answer = 0;
    return 0;
  }
  const int e = errno;
  if (e == ESRCH) {
    *answer = 1;
    return 0;
  }
  // A process we may not signal still exists.
  if (e == EPERM) {
    *answer = 0;
    return 0;
  }
  return e != 0 ? e : 4;
}

int ox_process_wait_for_finished(int pid, int timeout_ms, int *code) {
  ox_timeval_t start;
  int rc = ox_time_gettimeofday(&start);
  if (rc != 0) return rc;
  // A negative timeout counts as 0. The state is read before the clock, so even then the child is
  // checked once.
  const uint64_t limit_us = static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms) * 1000;
  for (;;) {
    int state = OX_PROCESS_RUNNING;
    int c = 0;
    rc = ox_process_exited(pid, &state, &c);
    if (rc != 0) return rc;
    if (state != OX_PROCESS_RUNNING) {
      if (code != nullptr) *code = c;
      return 0;
    }
    uint64_t waited = 0;
    rc = ox_time_get_usec_since(&start, &waited);
    if (rc != 0) return rc;
    if (waited >= limit_us) return ETIMEDOUT;
    ox_thread_sleep(1);
  }
}

int ox_process_get_pid(const int *pid) {
  return pid != nullptr ? *pid : -1;
}

int ox_process_setenv(const char *name, const char *value) {
  OX_ASSERT_ARG(name != nullptr && value != nullptr);
  return ::setenv(name, value, 1) == 0 ? 0 : errno;
}

int ox_process_getenv(const char *name, char *buffer, size_t size) {
  OX_ASSERT_ARG(name != nullptr && buffer != nullptr);
  const char *v = std::getenv(name);
  // An unset variable gives EINVAL, which keeps it apart from one that is set but empty.
  if (v == nullptr) return EINVAL;
  return ox_str_ncpy(buffer, v, size);
}

// The strings in pw lie inside buf, so both must be kept together. A buffer too small for the
// entry gives ERANGE.
int ox_process_getpwnam(const char *name, struct passwd *pw, char *buf, size_t size) {
  OX_ASSERT_ARG(name != nullptr && pw != nullptr && buf != nullptr);
  std::memset(pw, 0, sizeof *pw);
  struct passwd *found = nullptr;
  const int rc = ::getpwnam_r(name, pw, buf, size, &found);
  if (rc != 0) return rc;
  // getpwnam_r returns 0 with a null result for an unknown name, so that case has to be turned
  // into ENOENT here.
  if (found == nullptr || pw->pw_name == nullptr || pw->pw_dir == nullptr) return ENOENT;
  return 0;
}

int ox_process_getgrnam(const char *name, struct group *gr, char *buf, size_t size) {
  OX_ASSERT_ARG(name != nullptr && gr != nullptr && buf != nullptr);
  std::memset(gr, 0, sizeof *gr);
  struct group *found = nullptr;
  const int rc = ::getgrnam_r(name, gr, buf, size, &found);
  if (rc != 0) return rc;
  if (found == nullptr || gr->gr_name == nullptr) return ENOENT;
  return 0;
}

int ox_process_get_dirs(struct passwd *pw, char **home, char **root) {
  OX_ASSERT_ARG(pw != nullptr && pw->pw_dir != nullptr && home != nullptr);
  // A "/./" in the home entry separates a chroot directory from the home within it:
  // "/srv/jail/./home/ann" gives root "/srv/jail" and home "home/ann". The text is cut in place,
  // so both results point into pw's buffer and pw_dir itself becomes the root part.
  char *sep = std::strstr(pw->pw_dir, "/./");
  if (sep == nullptr) {
    *home = pw->pw_dir;
    if (root != nullptr) *root = nullptr;
    return 0;
  }
  *sep = '\0';
  *home = sep + 3;
  if (root != nullptr) *root = pw->pw_dir;
  return 0;
}

// On success the caller owns *path and gives it back through ox_process_destroy_pidfile. Once the
// allocation has been tried, every failure leaves *path null.
int ox_process_create_pidfile(const char *prefix, const char *name, char **path) {
  if (prefix == nullptr || name == nullptr || path == nullptr) return EINVAL;
  *path = static_cast<char *>(std::malloc(kPidPathSize));
  if (*path == nullptr) return ENOMEM;
  // Prefix "/opt/x" and name "web" give "/opt/x/var/run/oxlen/web.pid". A path that would be cut
  // is refused, as it would name another file.
  const int n = std::snprintf(*path, kPidPathSize, "%s/var/run/oxlen/%s.pid", prefix, name);
  if (n < 0 || static_cast<size_t>(n) >= kPidPathSize) {
    std::free(*path);
    *path = nullptr;
    return ENAMETOOLONG;
  }
  char content[32];
  const int len =
      std::snprintf(content, sizeof content, "%lu\n", static_cast<unsigned long>(::getpid()));
  char desc[256];
  // A pid file is created afresh: never truncated in place, never reached
  // through a link someone planted.
  const int fd = ::open(*path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A file left by an earlier run also ends here, with EEXIST; it has to be removed before the
  // next start.
  if (fd < 0) {
    const int e = errno;
    PROC_LOG(1, "Unable to open pid file '%s', errno:%d, err desc:%s", *path, e,
             ox_platform_errstr_inline(e, desc, sizeof desc));
    std::free(*path);
    *path = nullptr;
    return e;
  }
  ssize_t w;
  do {
    w = ::write(fd, content, static_cast<size_t>(len));
  } while (w < 0 && errno == EINTR);
  if (w != len) {
    const int logged = w < 0 ? errno : 0;
    // A short write sets no errno, so it is reported as EIO while the log shows 0.
    const int e = w < 0 ? errno : EIO;
    PROC_LOG(1, "Failure writing to pid file '%s', errno:%d, err desc:%s", *path, logged,
             ox_platform_errstr_inline(logged, desc, sizeof desc));
    ::close(fd);
    ox_process_destroy_pidfile(path);
    return e;
  }
  const int rc = ::close(fd) == 0 ? 0 : errno;
  // close can report a write error that was delayed, so the file is removed then too.
  if (rc != 0) ox_process_destroy_pidfile(path);
  return rc;
}

int ox_process_destroy_pidfile(char **path) {
  if (path == nullptr || *path == nullptr) return EINVAL;
  const int rc = ox_file_delete(*path);
  if (rc != 0) {
    char desc[256];
    PROC_LOG(1, "Failure deleting pid file '%s', errno:%d, err desc:%s", *path, rc,
             ox_platform_errstr_inline(rc, desc, sizeof desc));
  }
  // The path is freed even if the deletion failed, so the caller cannot try again with it.
  std::free(*path);
  *path = nullptr;
  return rc;
}

// On success the caller owns the array and each word in it and frees them one by one. No null ends
// the array, so count is the only bound. Empty text, or text of blanks alone, gives a null array
// and 0.
int ox_process_parse_shell_args(const char *text, char ***args, int *count) {
  OX_ASSERT_ARG(args != nullptr && count != nullptr);
  *args = nullptr;
  *count = 0;
  if (text == nullptr || text[0] == '\0') return 0;
  ShellWords w;
  const int rc = parse_words(text, w);
  if (rc != 0) {
    // Words finished before the error are freed as well, so a failed call leaves the outputs null
    // and 0.
    w.release();
    return rc;
  }
  *args = w.arr;
  *count = w.count;
  return 0;
}

}  // extern "C"
