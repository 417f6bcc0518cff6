/*
 * Wraps the system calls for starting programs, listing mounts, measuring volumes, prompting for a
 * password and naming the current user, and manages small tables of reusable heap blocks. Results
 * go through output pointers, and most functions return 0 or an error number; ox_execvpe instead
 * returns -1 and sets errno. The exec variants with argument lists gather the pointers into an
 * array and pass it on to the array forms. The block tables belong to the caller, whose state
 * variable must start as unset and carries a failure over to later calls.
 */
#include "oxplatform/oxplatform_sys.h"

#include <fcntl.h>
#include <mntent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxplatform.h"
#include "oxplatform/oxstring.h"

// Goes up when ox_autostack_allocate fills an empty slot and down for each block
// ox_autostack_release_all frees. Swapping a block for a larger one leaves it as it is. It is a
// plain int, so updates from several threads at once need outside locking.
int active_autostack_mallocs = 0;

namespace {

constexpr char kSrc[] = "c/base/oxplatform/src/oxplatform";

#define PLAT_LOG(level, ...) ox_log_msg((level), kSrc, __LINE__, __VA_ARGS__)

// Most argument pointers ox_execl gathers, the ending null included.
constexpr int kExeclMax = 100;
// Searched when PATH is unset or empty.
constexpr char kDefaultPath[] = "/bin:/usr/bin";
constexpr size_t kExecPathMax = 8192;
constexpr char kMountTable[] = "/proc/self/mounts";
constexpr uint64_t kBlockSize = 65536;

// Gathers the argument pointers up to the ending null into argv; false when
// none came within kExeclMax.
bool gather(va_list ap, const char **argv) {
  // The ending null takes a place too, so at most 99 arguments pass.
  for (int i = 0; i < kExeclMax; ++i) {
    argv[i] = va_arg(ap, const char *);
    if (argv[i] == nullptr) return true;
  }
  return false;
}

void free_mnt(ox_platform_mnt_t *m) {
  while (m != nullptr) {
    // The link is read before the node that holds it is freed.
    ox_platform_mnt_t *next = m->next;
    std::free(m);
    m = next;
  }
}

// Builds the mount list from the mount table; on failure nothing is left.
int read_mounts(FILE *table, ox_platform_mnt_t **list) {
  // Points at the link to fill next, first the list head and then the last node's next, so the
  // list keeps the order of the table.
  ox_platform_mnt_t **tail = list;
  std::vector<char> buf(3 * OX_PLATFORM_PATH_MAX);
  struct mntent ent;
  while (::getmntent_r(table, &ent, buf.data(), static_cast<int>(buf.size())) != nullptr) {
    if (std::strcmp(ent.mnt_dir, "none") == 0) continue;
    struct stat st {};
    const bool stat_ok = ::stat(ent.mnt_dir, &st) == 0;
    // errno is saved at once, because the calls that follow may change it.
    const int stat_err = stat_ok ? 0 : errno;
    if (stat_ok) {
      bool seen = false;
      for (ox_platform_mnt_t *m = *list; m != nullptr; m = m->next) {
        // A device already listed is skipped, so a file system mounted in several places appears
        // once, under its first directory. Entries with an error are left out of the comparison
        // because their dev is only the zero from calloc.
        if (m->error == 0 && m->dev == st.st_dev) seen = true;
      }
      if (seen) continue;
    }
    // Zeroed memory gives the node a null next, so the list is properly ended as soon as the node
    // is linked.
    auto *m = static_cast<ox_platform_mnt_t *>(std::calloc(1, sizeof(ox_platform_mnt_t)));
    if (m == nullptr) return errno != 0 ? errno : ENOMEM;
    ox_str_ncpy(m->fsname, ent.mnt_fsname, sizeof m->fsname);
    ox_str_ncpy(m->dir, ent.mnt_dir, sizeof m->dir);
    ox_str_ncpy(m->type, ent.mnt_type, sizeof m->type);
    // A directory that cannot be examined stays in the list with its error number and zero sizes.
    m->error = stat_err;
    *tail = m;
    tail = &m->next;
    if (!stat_ok) continue;
    m->dev = st.st_dev;
    struct statvfs vfs {};
    // The node is linked already, so the caller's cleanup frees it with the rest of the list.
    if (::statvfs(ent.mnt_dir, &vfs) != 0) return errno;
    // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes give 4096000. The cast
    // makes the product 64 bits wide.
    m->total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    m->used = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
    // Counts only the blocks open to unprivileged users, so used and available together can be
    // less than the total.
    m->available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    m->files = vfs.f_files;
  }
  return 0;
}

// The volatile access keeps the compiler from dropping writes to memory that is not read again.
void wipe(volatile char *p, size_t n) {
  while (n-- > 0) *p++ = 0;
}

// Restores the terminal settings when the prompt ends on any path.
struct TtyGuard {
  int fd;
  struct termios saved;
  // Set only once the settings were really changed; otherwise saved may hold nothing worth
  // restoring.
  bool changed = false;
  ~TtyGuard() {
    if (changed) ::tcsetattr(fd, TCSAFLUSH, &saved);
  }
};

}  // namespace

extern "C" {

// On success this returns 0 in both processes. The child finds 0 in *pid, the parent finds the
// child's id.
int ox_fork(int *pid) {
  OX_ASSERT_ARG(pid != nullptr);
  const pid_t p = ::fork();
  if (p < 0) {
    *pid = -1;
    return errno;
  }
  *pid = p;
  return 0;
}

int ox_execv(const char *program, char *const argv[]) {
  OX_ASSERT_ARG(program != nullptr && argv != nullptr);
  ::execvp(program, argv);
  // Reached only when the program could not be started, since a successful exec does not return.
  return errno;
}

int ox_execve(const char *program, char *const argv[], char *const env[]) {
  // Without an environment the program inherits the current one, and the search for it is left to
  // the C library.
  if (env == nullptr) return ox_execv(program, argv);
  OX_ASSERT_ARG(program != nullptr && argv != nullptr);
  ox_execvpe(program, argv, env);
  return errno;
}

int ox_execvpe(const char *program, char *const argv[], char *const env[]) {
  if (program == nullptr || argv == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // A name with a slash is a path already and is run without a search. An empty name goes the same
  // way and fails there.
  if (program[0] == '\0' || std::strchr(program, '/') != nullptr) {
    ::execve(program, argv, env);
    return -1;
  }
  // The current directory is never searched by default: a program name must
  // not run whatever file of that name the working directory holds.
  const char *path = std::getenv("PATH");
  if (path == nullptr || path[0] == '\0') path = kDefaultPath;
  const size_t plen = std::strlen(program);
  bool eacces = false;
  int last = ENOENT;
  char full[kExecPathMax];
  for (const char *p = path; *p != '\0';) {
    const char *end = std::strchr(p, ':');
    const size_t dlen = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    // Empty PATH entries are skipped, and so are directories whose joined path would not fit. The
    // sum counts the directory, a slash, the name and the terminator.
    if (dlen > 0 && dlen + 1 + plen + 1 <= sizeof full) {
      std::memcpy(full, p, dlen);
      full[dlen] = '/';
      std::memcpy(full + dlen + 1, program, plen + 1);
      ::execve(full, argv, env);
      last = errno;
      // A refused file is remembered while the search goes on, so that a later "not found" does
      // not hide it. If the first directory holds a file that may not be run and the second holds
      // none, the result is EACCES, not ENOENT.
      if (last == EACCES) eacces = true;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  errno = eacces ? EACCES : last;
  return -1;
}

int ox_execvl(const char *program, va_list ap) {
  const char *argv[kExeclMax];
  // No null among the first 100 pointers means ERANGE, and nothing is run.
  if (!gather(ap, argv)) return ERANGE;
  return ox_execv(program, const_cast<char *const *>(argv));
}

int ox_execl(const char *program, ...) {
  va_list ap;
  va_start(ap, program);
  const int rc = ox_execvl(program, ap);
  va_end(ap);
  return rc;
}

int ox_execvle(const char *program, va_list ap) {
  const char *argv[kExeclMax];
  if (!gather(ap, argv)) return ERANGE;
  char *const *env = va_arg(ap, char *const *);
  return ox_execve(program, const_cast<char *const *>(argv), env);
}

int ox_execle(const char *program, ...) {
  va_list ap;
  va_start(ap, program);
  const int rc = ox_execvle(program, ap);
  va_end(ap);
  return rc;
}

int ox_platform_mnt(ox_platform_mnt_t **list) {
  OX_ASSERT_ARG(list != nullptr);
  *list = nullptr;
  FILE *table = ::setmntent(kMountTable, "r");
  if (table == nullptr) return errno;
  int rc;
  // The buffer inside read_mounts can throw. Catching it here still closes the table and keeps the
  // exception from crossing the C interface.
  try {
    rc = read_mounts(table, list);
  } catch (const std::bad_alloc &) {
    rc = ENOMEM;
  }
  ::endmntent(table);
  // A partly built list is freed and the caller's pointer is null again, so there is nothing to
  // clean up after an error.
  if (rc != 0) ox_platform_free_mnt(list);
  return rc;
}

// Resets the caller's pointer, so a second call finds an empty list and does nothing.
int ox_platform_free_mnt(ox_platform_mnt_t **list) {
  if (list != nullptr) {
    free_mnt(*list);
    *list = nullptr;
  }
  return 0;
}

// The list always has the single entry "/". Its next is null from calloc, and the caller gives it
// back with ox_platform_free_drives.
int ox_platform_drives(ox_platform_drives_t **list) {
  OX_ASSERT_ARG(list != nullptr);
  auto *d = static_cast<ox_platform_drives_t *>(std::calloc(1, sizeof(ox_platform_drives_t)));
  if (d == nullptr) {
    *list = nullptr;
    return errno != 0 ? errno : ENOMEM;
  }
  std::strcpy(d->path, "/");
  *list = d;
  return 0;
}

int ox_platform_free_drives(ox_platform_drives_t **list) {
  if (list != nullptr) {
    while (*list != nullptr) {
      ox_platform_drives_t *next = (*list)->next;
      std::free(*list);
      *list = next;
    }
  }
  return 0;
}

// The available and total values are counts of blocks, not bytes as in the mount list, so the
// caller multiplies them by the block size. A failing statvfs gives 5 whatever errno says, and the
// outputs are then unchanged.
int ox_volume_info(const char *path, uint64_t *block_size, uint64_t *available, uint64_t *total) {
  if (path == nullptr || path[0] == '\0' || block_size == nullptr || available == nullptr ||
      total == nullptr) {
    return EINVAL;
  }
  struct statvfs vfs {};
  if (::statvfs(path, &vfs) != 0) return 5;
  *block_size = vfs.f_frsize;
  *available = vfs.f_bavail;
  *total = vfs.f_blocks;
  return 0;
}

// The path is ignored and the same size is reported for all of them.
int ox_blocksize(const char *, uint64_t *size) {
  OX_ASSERT_ARG(size != nullptr);
  *size = kBlockSize;
  return 0;
}

// Returns the block cached under a key, or makes one in the first empty slot. Key 0 marks an empty
// slot and is therefore refused. Once a request fails, the state is failed and later calls with
// the same state return null.
void *ox_autostack_allocate(const char *name, const char *location, int key, uint64_t size,
                            ox_autostack_slot_t *slots, int count, int *state) {
  if (slots == nullptr || state == nullptr || count < 0 || key == 0) return nullptr;
  if (*state == OX_AUTOSTACK_UNSET) {
    // The first use clears the slots, so the caller has to prepare only the state.
    std::memset(slots, 0, sizeof(ox_autostack_slot_t) * static_cast<size_t>(count));
    *state = OX_AUTOSTACK_READY;
  } else if (*state != OX_AUTOSTACK_READY) {
    return nullptr;
  }
  ox_autostack_slot_t *free_slot = nullptr;
  for (int i = 0; i < count; ++i) {
    ox_autostack_slot_t &s = slots[i];
    if (s.key == key && s.block != nullptr) {
      // With 100 bytes held, a request for 80 gets the same block with its old contents. A request
      // for 200 gets a new block, and the contents are not carried over.
      if (s.size >= size) return s.block;
      // The cached block is smaller than this call needs: replace it rather
      // than hand out a buffer the caller would overrun.
      void *bigger = std::malloc(size);
      if (bigger == nullptr) {
        PLAT_LOG(1, "Out of stack memory at %s::%d (%s)", location, key, name);
        *state = OX_AUTOSTACK_FAILED;
        return nullptr;
      }
      // Freed only after the new block exists, so a failed malloc leaves the slot valid for the
      // later release.
      std::free(s.block);
      s.block = bigger;
      s.size = size;
      return bigger;
    }
    // The search goes on after an empty slot is found, because the key may still turn up further
    // along.
    if (s.key == 0 && free_slot == nullptr) free_slot = &s;
  }
  if (free_slot == nullptr) {
    PLAT_LOG(1, "Out of stack slots at %s::%d (%s)", location, key, name);
    *state = OX_AUTOSTACK_FAILED;
    return nullptr;
  }
  void *block = std::malloc(size);
  if (block == nullptr) {
    PLAT_LOG(1, "Out of stack memory at %s::%d (%s)", location, key, name);
    *state = OX_AUTOSTACK_FAILED;
    return nullptr;
  }
  // The slot is filled only after malloc has succeeded, so a failure leaves it empty.
  free_slot->key = key;
  free_slot->block = block;
  free_slot->size = size;
  ++active_autostack_mallocs;
  return block;
}

// Reserves a slot without allocating: key and size are recorded, while the block pointer is left
// as it was. It uses the same states as ox_autostack_allocate, but a call in any state other than
// unset or ready also marks the state as failed.
ox_autostack_slot_t *ox_autostack_get_slot(const char *name, const char *location, int key,
                                           ox_autostack_slot_t *slots, int count, int room,
                                           int *state, uint64_t size) {
  if (slots == nullptr || state == nullptr || count < 0 || key == 0) return nullptr;
  if (*state == OX_AUTOSTACK_UNSET) {
    std::memset(slots, 0, sizeof(ox_autostack_slot_t) * static_cast<size_t>(count));
    *state = OX_AUTOSTACK_READY;
  } else if (*state != OX_AUTOSTACK_READY) {
    *state = OX_AUTOSTACK_FAILED;
    return nullptr;
  }
  if (room == 0) {
    PLAT_LOG(1, "Out of stack memory before %s::%d (%s)", location, key, name);
    *state = OX_AUTOSTACK_FAILED;
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    ox_autostack_slot_t &s = slots[i];
    // A slot with the right key but too small a size is passed over, so one key can occupy several
    // slots. If key 5 holds 64 bytes and 128 are asked for, the next suitable slot is taken.
    if ((s.key == key && s.size >= size) || s.key == 0) {
      s.key = key;
      s.size = size;
      return &s;
    }
  }
  PLAT_LOG(1, "Out of stack slots at %s::%d (%s)", location, key, name);
  *state = OX_AUTOSTACK_FAILED;
  return nullptr;
}

// Returns 1 in every case. A flag of 0 leaves the slots alone, and a block still in a slot must be
// one that free accepts.
int ox_autostack_release_all(ox_autostack_slot_t *slots, int count, int flag) {
  if (slots == nullptr || flag == 0 || count <= 0) return 1;
  for (int i = 0; i < count; ++i) {
    ox_autostack_slot_t &s = slots[i];
    if (s.block != nullptr) {
      std::free(s.block);
      --active_autostack_mallocs;
    }
    // A released slot is free again; a stale key or size would hand the next
    // caller a dangling block.
    s.block = nullptr;
    s.size = 0;
    s.key = 0;
  }
  return 1;
}

int oxplatform_getpass_console(const char *prompt, int, char *buffer, size_t size) {
  OX_ASSERT_ARG(buffer != nullptr && size > 0);
  buffer[0] = '\0';
  // The terminal is opened directly, so the prompt works even when standard input and output are
  // redirected.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 5;
  int rc = 0;
  {
    // The inner block ends the guard's life before the descriptor is closed, because restoring the
    // settings needs it open.
    TtyGuard guard{fd, {}};
    if (::tcgetattr(fd, &guard.saved) == 0) {
      struct termios quiet = guard.saved;
      // Only the echo flags are cleared. Line mode is left as it was, so erasing a typed character
      // still works where the terminal provides it.
      quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
      // The flush discards what was typed before the echo was off.
      guard.changed = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    if (prompt != nullptr && prompt[0] != '\0') {
      (void)!::write(fd, prompt, std::strlen(prompt));
    }
    // The password goes straight into the caller's buffer, one byte at a
    // time, so no copy of it is left anywhere else.
    size_t n = 0;
    bool line_end = false;
    bool overflow = false;
    char c = 0;
    for (;;) {
      const ssize_t r = ::read(fd, &c, 1);
      // A signal that interrupts the read does not end the input.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (c == '\n' || c == '\r') {
        line_end = true;
        break;
      }
      // One byte is kept for the terminator: a size of 8 takes seven characters, and the eighth
      // counts as overflow. The rest of the line is still read, so it is not left for the next
      // reader.
      if (n + 1 < size) {
        buffer[n++] = c;
      } else {
        overflow = true;
      }
    }
    wipe(&c, 1);
    buffer[n] = '\0';
    (void)!::write(fd, "\n", 1);
    if (overflow) {
      // A cut password is never handed on: it would fail, or worse, succeed.
      wipe(buffer, size);
      rc = OX_EBUFFER;
    } else if (n == 0 && !line_end) {
      // Input that ended before anything was typed is an error, while an empty line is accepted as
      // an empty password.
      rc = 5;
    }
  }
  ::close(fd);
  return rc;
}

int ox_platform_usr(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return EINVAL;
  buffer[0] = '\0';
  // The identity is the process's own, never one the environment claims.
  char buf[16384];
  struct passwd pw;
  struct passwd *found = nullptr;
  // The effective uid is looked up, where ox_platform_get_process_uname takes the real one. The
  // entry's strings lie in buf, so the name has to be copied out before returning.
  const int rc = ::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found);
  // A missing entry gives 0 with a null result, so both must be tested. There is no fallback to a
  // number as in ox_platform_uname.
  if (rc != 0 || found == nullptr || pw.pw_name == nullptr) {
    char desc[256];
    PLAT_LOG(3, "%s(): Failed to getpwuid()", "ox_platform_usr");
    PLAT_LOG(1, "Failed to resolve user name, errno:%d, err desc:%s", EINVAL,
             ox_platform_errstr_inline(EINVAL, desc, sizeof desc));
    return EINVAL;
  }
  return ox_str_ncpy(buffer, pw.pw_name, size);
}

}  // extern "C"
