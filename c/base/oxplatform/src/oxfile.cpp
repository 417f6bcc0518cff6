/*
 * Wraps the Linux file calls in a C interface that hands back errno values or OX_ codes as
 * results. An ox_file_t holds one descriptor, with -1 for closed: the open calls fill it, the
 * read, write and seek calls use it, and close resets it. Copying opens both files, makes sure
 * they differ, and moves the data with sendfile() or, when that does not start, through a
 * user-space buffer. Ownership changes resolve names to ids once in a context, which can then be
 * applied to many paths.
 */
#include "oxplatform/oxfile.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxprocess.h"
#include "oxplatform/oxstring.h"

namespace {

constexpr char kSrc[] = "c/base/oxplatform/src/oxfile";

#define FILE_LOG(level, ...) ox_log_msg((level), kSrc, __LINE__, __VA_ARGS__)

// Largest single sendfile() transfer the kernel accepts.
constexpr uint64_t kSendfileChunk = 0x7FFFF000;
// Block size of the user-mode copy.
constexpr size_t kCopyBlock = 4096;
// Working buffer of the link chain walk.
constexpr size_t kLinkPathMax = 8200;
// Bounds the walk along a chain of links, so that links pointing at each other end in an error
// instead of a loop.
constexpr int kMaxLinks = 20;

// Maps the type bits of st_mode to the interface's own codes; a mode that fits none of the tests
// becomes OX_FILE_TYPE_OTHER.
uint32_t type_code(mode_t m) {
  if (S_ISDIR(m)) return OX_FILE_TYPE_DIR;
  if (S_ISREG(m)) return OX_FILE_TYPE_REG;
  if (S_ISCHR(m)) return OX_FILE_TYPE_CHR;
  if (S_ISBLK(m)) return OX_FILE_TYPE_BLK;
  if (S_ISFIFO(m)) return OX_FILE_TYPE_FIFO;
  if (S_ISSOCK(m)) return OX_FILE_TYPE_SOCK;
  if (S_ISLNK(m)) return OX_FILE_TYPE_LNK;
  return OX_FILE_TYPE_OTHER;
}

// Clears the record first, so fields and padding not set below read as zero. Times are kept in
// whole seconds.
void fill_stat(const struct stat &st, ox_stat_t *r) {
  std::memset(r, 0, sizeof *r);
  r->inode = st.st_ino;
  r->size = static_cast<uint64_t>(st.st_size);
  r->type = type_code(st.st_mode);
  r->mode = st.st_mode;
  r->uid = st.st_uid;
  r->gid = st.st_gid;
  r->ctime = static_cast<uint64_t>(st.st_ctime);
  r->mtime = static_cast<uint64_t>(st.st_mtime);
  r->atime = static_cast<uint64_t>(st.st_atime);
  r->links = static_cast<uint32_t>(st.st_nlink);
}

// Translates the interface's flag bits to those of open(). Access is one choice out of three and
// is settled first; the other bits are added independently.
int open_flags(int flags) {
  int f = 0;
  const bool rd = (flags & OX_FILE_READ) != 0;
  const bool wr = (flags & OX_FILE_WRITE) != 0;
  if (rd && wr) {
    f = O_RDWR;
  } else if (wr) {
    f = O_WRONLY;
  } else {
    // Also the result when neither access bit is set.
    f = O_RDONLY;
  }
  if (flags & OX_FILE_APPEND) f |= O_APPEND;
  if (flags & OX_FILE_CREATE) f |= O_CREAT;
  if (flags & OX_FILE_TRUNCATE) f |= O_TRUNC;
  if (flags & OX_FILE_DIRECT) f |= O_DIRECT;
  if (flags & OX_FILE_SYNC) f |= O_SYNC;
  return f;
}

// Writes all of data, repeating partial writes; 0 or errno.
int write_all(int fd, const char *data, size_t n) {
  // With n = 0 nothing is written and the result is 0. If 4096 bytes are asked for and write takes
  // 1000, the next turn offers the remaining 3096.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // EINTR means that no byte was taken, so the same range can be offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// The fallback copy in user space, from the start of both files.
int user_copy(int in, int out) {
  // Rewinds both files so the copy starts at the beginning whatever was tried before. A descriptor
  // that cannot seek, such as a pipe, fails here with ESPIPE.
  if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0) return errno;
  char buf[kCopyBlock];
  for (;;) {
    const ssize_t r = ::read(in, buf, sizeof buf);
    // The copy runs until the end of the file and not to a size taken beforehand.
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      // A read error must not pass for a complete copy.
      return errno;
    }
    const int err = write_all(out, buf, static_cast<size_t>(r));
    if (err != 0) return err;
  }
}

// Copies as many bytes as the source had at the fstat. For an empty source the loop never runs and
// the result is 0.
int copy_fds(int in, int out) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return errno;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t copied = 0;
  while (copied < size) {
    // A 5 GiB source is asked for as 2147479552, 2147479552 and 1073750016 bytes. If the kernel
    // sends less, the next request is worked out from what was really copied.
    const uint64_t want = size - copied < kSendfileChunk ? size - copied : kSendfileChunk;
    // The null offset makes the kernel use and advance the position of the source itself, so each
    // call carries on where the last one stopped.
    const ssize_t n = ::sendfile(out, in, nullptr, want);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 does not set errno, so errno is read only after a real failure.
    const int err = n < 0 ? errno : 0;
    // The fallback is taken only while nothing has been copied. A later failure is returned to the
    // caller as an error.
    if (copied == 0) {
      FILE_LOG(4, "sendfile() rejected.  Falling back to user mode copy.");
      return user_copy(in, out);
    }
    // The source ended before the size seen by fstat, for instance because it was cut short during
    // the copy.
    if (n == 0) {
      FILE_LOG(4, "ox_copy_file():  Premature EOF");
      return OX_EBUFFER;
    }
    FILE_LOG(3, "sendfile() failed with %d", err);
    return err;
  }
  FILE_LOG(4, "sendfile() succeeded");
  return 0;
}

// Compares the present owner first and skips the system call when nothing would change. A caller
// without the right to change owners therefore still succeeds on files that already match.
int chown_with(const ox_file_chown_ctx_t *ctx, const char *path, bool follow) {
  OX_ASSERT_ARG(ctx != nullptr && path != nullptr);
  struct stat st {};
  const int rc = follow ? ::stat(path, &st) : ::lstat(path, &st);
  if (rc == 0) {
    // An id of -1 means "leave as it is" and always matches. Ids are stored signed: 4294967294 is
    // kept as -2, and the cast brings the original value back.
    const bool uid_ok = ctx->uid == -1 || static_cast<uid_t>(ctx->uid) == st.st_uid;
    const bool gid_ok = ctx->gid == -1 || static_cast<gid_t>(ctx->gid) == st.st_gid;
    if (uid_ok && gid_ok) return 0;
  }
  // When the status could not be read, chown itself reports why.
  const int r = follow ? ::chown(path, static_cast<uid_t>(ctx->uid), static_cast<gid_t>(ctx->gid))
                       : ::lchown(path, static_cast<uid_t>(ctx->uid), static_cast<gid_t>(ctx->gid));
  return r == 0 ? 0 : errno;
}

// For either time, -2 keeps the present value and -1 asks for the current time. A single -1 sets
// both to now, even if the other is -2.
int set_times(const char *path, int64_t mtime, int64_t atime, int at_flags) {
  // Returns before the path is looked at, so even a missing file gives 0 here.
  if (mtime == -2 && atime == -2) return 0;
  struct timespec ts[2];  // [0] access, [1] modification
  if (mtime == -1 || atime == -1) {
    ts[0].tv_sec = ts[1].tv_sec = 0;
    ts[0].tv_nsec = ts[1].tv_nsec = UTIME_NOW;
  } else {
    ts[0].tv_sec = static_cast<time_t>(atime);
    // The kernel ignores tv_sec when tv_nsec is UTIME_OMIT or UTIME_NOW, so the -2 stored as
    // seconds has no effect.
    ts[0].tv_nsec = atime == -2 ? UTIME_OMIT : 0;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = mtime == -2 ? UTIME_OMIT : 0;
  }
  return ::utimensat(AT_FDCWD, path, ts, at_flags) == 0 ? 0 : errno;
}

}  // namespace

extern "C" {

// The mask belongs to the whole process, so a change affects files created by every thread.
// umask() cannot fail, hence the constant 0.
int ox_file_default_mask(int mask, int *old_mask) {
  const mode_t prev = ::umask(static_cast<mode_t>(mask));
  if (old_mask != nullptr) *old_mask = static_cast<int>(prev);
  return 0;
}

// Marks the handle as closed without closing anything, so it must not be used on a handle that
// still owns a descriptor.
void ox_file_init(ox_file_t *file) {
  if (file != nullptr) file->fd = -1;
}

// The mode matters only when the file is created, and the process mask is taken off it. After a
// failure the handle holds -1, so closing it is harmless.
int ox_file_open(const char *path, ox_file_t *file, int flags, int mode) {
  OX_ASSERT_ARG(path != nullptr && file != nullptr);
  const int fd = ::open(path, open_flags(flags), static_cast<mode_t>(mode));
  if (fd < 0) {
    file->fd = -1;
    return errno;
  }
  file->fd = fd;
  return 0;
}

int ox_file_openread(const char *path, ox_file_t *file) {
  return ox_file_open(path, file, 0x11, 0);
}

int ox_file_openwrite(const char *path, ox_file_t *file, int mode) {
  return ox_file_open(path, file, 0x332, mode);
}

int ox_file_openappend(const char *path, ox_file_t *file, int mode) {
  return ox_file_open(path, file, 0x136, mode);
}

int ox_file_openrw(const char *path, ox_file_t *file, int mode) {
  return ox_file_open(path, file, mode == 7 ? 0x33 : 0x133, mode);
}

int ox_file_close(ox_file_t *file) {
  OX_ASSERT_ARG(file != nullptr);
  // Closing a closed handle succeeds, so cleanup code may call this more than once.
  if (file->fd == -1) return 0;
  const int fd = file->fd;
  // Linux releases the descriptor even when close reports an error, so the
  // handle must not keep it: a retry could close someone else's descriptor.
  file->fd = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

// Waits until the data, and the metadata needed to read it back, are on the device; a changed
// timestamp alone may be left out.
int ox_file_flush(ox_file_t *file) {
  if (file == nullptr || file->fd == -1) return EINVAL;
  return ::fdatasync(file->fd) == 0 ? 0 : errno;
}

// Makes a single read(), so fewer bytes than asked for may arrive. A result of 0 with *count at 0
// means end of file when size is not 0. EINTR is passed on to the caller.
int ox_file_read(ox_file_t *file, void *buffer, uint64_t size, uint64_t *count) {
  OX_ASSERT_ARG(file != nullptr && buffer != nullptr && count != nullptr);
  const ssize_t n = ::read(file->fd, buffer, size);
  if (n < 0) {
    // Saved before the log call, which may change errno.
    const int err = errno;
    *count = 0;
    FILE_LOG(1, "ox_fileread: read failed. error=%d", err);
    return err;
  }
  *count = static_cast<uint64_t>(n);
  return 0;
}

// Makes a single write(). A partial write also returns 0, so the caller has to compare *count with
// length.
int ox_file_write(ox_file_t *file, const void *data, uint64_t length, uint64_t *count) {
  OX_ASSERT_ARG(file != nullptr && data != nullptr && count != nullptr);
  const ssize_t n = ::write(file->fd, data, length);
  if (n < 0) {
    *count = 0;
    return errno;
  }
  *count = static_cast<uint64_t>(n);
  return 0;
}

// Writes at the given offset and leaves the file position alone. On Linux a descriptor opened with
// O_APPEND appends whatever the offset says.
int ox_file_pwrite(ox_file_t *file, const void *data, uint64_t length, uint64_t offset,
                   uint64_t *count) {
  OX_ASSERT_ARG(file != nullptr && data != nullptr && count != nullptr);
  const ssize_t n = ::pwrite(file->fd, data, length, static_cast<off_t>(offset));
  if (n < 0) {
    *count = 0;
    return errno;
  }
  *count = static_cast<uint64_t>(n);
  return 0;
}

// Reads at the given offset without moving the file position, so it does not disturb sequential
// reads on the same handle. Short reads are possible, as in ox_file_read.
int ox_file_pread(ox_file_t *file, void *buffer, uint64_t length, uint64_t offset,
                  uint64_t *count) {
  OX_ASSERT_ARG(file != nullptr && buffer != nullptr && count != nullptr);
  const ssize_t n = ::pread(file->fd, buffer, length, static_cast<off_t>(offset));
  if (n < 0) {
    *count = 0;
    return errno;
  }
  *count = static_cast<uint64_t>(n);
  return 0;
}

// whence goes straight to lseek(). A negative distance can be passed in its unsigned form: -10
// cast to uint64_t with SEEK_END lands ten bytes before the end.
int ox_file_seek(ox_file_t *file, uint64_t offset, int whence) {
  OX_ASSERT_ARG(file != nullptr);
  if (::lseek(file->fd, static_cast<off_t>(offset), whence) < 0) {
    const int err = errno;
    FILE_LOG(1, "ox_file_seek: seek to %llu failed. error=%d",
             static_cast<unsigned long long>(offset), err);
    return err;
  }
  return 0;
}

// A length beyond the end extends the file with zero bytes. The file position stays where it was,
// even if the file is now shorter.
int ox_file_truncate(ox_file_t *file, uint64_t length) {
  OX_ASSERT_ARG(file != nullptr);
  return ::ftruncate(file->fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

// The second parameter is unused; path is taken as it stands. A null record returns 0 without a
// look at the path, so that result says nothing about the file.
int ox_file_stat_from_dir(const char *path, const char *, ox_stat_t *record, int flags) {
  if (record == nullptr) {
    FILE_LOG(5, "ox_file_setstat called with null pointer.");
    return 0;
  }
  OX_ASSERT_ARG(path != nullptr);
  struct stat st {};
  // Without the flag a link is followed and its target described; with it the link itself is
  // described.
  const int rc = (flags & OX_FILE_STAT_NOFOLLOW) ? ::lstat(path, &st) : ::stat(path, &st);
  if (rc != 0) return errno;
  fill_stat(st, record);
  return 0;
}

int ox_file_stat(const char *path, ox_stat_t *record, int flags) {
  return ox_file_stat_from_dir(path, nullptr, record, flags);
}

// Describes the open file itself, whatever has become of its name since it was opened.
int ox_file_fstat(ox_file_t *file, ox_stat_t *record) {
  OX_ASSERT_ARG(file != nullptr && record != nullptr);
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) return errno;
  fill_stat(st, record);
  return 0;
}

// Any failure of stat counts as "not there", including a parent directory that may not be
// searched. Without OX_FILE_STAT_NOFOLLOW a dangling link also gives 0.
int ox_file_exist(const char *path, int flags) {
  if (path == nullptr) return 0;
  ox_stat_t st;
  return ox_file_stat(path, &st, flags) == 0 ? 1 : 0;
}

// Removes one name: a link is removed itself and not its target. The data lives on while other
// names or open descriptors refer to it.
int ox_file_delete(const char *path) {
  OX_ASSERT_ARG(path != nullptr);
  return ::unlink(path) == 0 ? 0 : errno;
}

// Replaces an existing file at the new name in one step. Both names must be on the same mounted
// file system, otherwise the result is EXDEV.
int ox_file_rename(const char *from, const char *to) {
  OX_ASSERT_ARG(from != nullptr && to != nullptr);
  return ::rename(from, to) == 0 ? 0 : errno;
}

// Paths are in Unix form already on this platform, so nothing is converted.
int ox_file_tounixpath(char *) {
  return 0;
}

// Joins directory and name with one '/' where the directory does not end in one. "/a" and "b" need
// 2 + 1 + 1 + 1 = 5 bytes with the terminator, so a size of 5 is just enough.
int ox_file_append_path(const char *directory, const char *name, char *out, uint64_t size) {
  OX_ASSERT_ARG(directory != nullptr && name != nullptr && out != nullptr);
  if (size == 0) return 0;
  const size_t dlen = std::strlen(directory);
  const size_t nlen = std::strlen(name);
  // For an empty directory the name decides: "b" becomes "/b", while "/b" stays as it is.
  const bool sep = dlen == 0 ? name[0] != '/' : directory[dlen - 1] != '/';
  const uint64_t need = dlen + (sep ? 1 : 0) + nlen + 1;
  // Checked before anything is moved, so out is unchanged when the result does not fit.
  if (need > size) return OX_EBUFFER;
  // out may be the directory buffer itself; name is moved before the
  // directory so that neither overwrites the other when they share storage.
  std::memmove(out + dlen + (sep ? 1 : 0), name, nlen + 1);
  std::memmove(out, directory, dlen);
  if (sep) out[dlen] = '/';
  return 0;
}

// Sets *out to a place inside path, so it must not be freed and lasts only as long as path does.
// "a/b" gives "b"; an empty path or one ending in '/' has no last name and gives null.
int ox_file_basename(const char *path, char **out) {
  OX_ASSERT_ARG(path != nullptr && out != nullptr);
  const size_t n = std::strlen(path);
  if (n == 0 || path[n - 1] == '/') {
    *out = nullptr;
    return OX_EBASENAME;
  }
  const char *slash = std::strrchr(path, '/');
  *out = const_cast<char *>(slash != nullptr ? slash + 1 : path);
  return 0;
}

// Shortens the path in place. For "/a/b//" the leading '/' is set aside, the trailing ones are
// dropped to leave "a/b", and the cut at the last '/' gives "/a". A leading "/" or "./" is kept,
// so "/a" becomes "/".
int ox_file_dirname(char *path) {
  if (path == nullptr || path[0] == '\0') return 0;
  char *rest = path;
  if (path[0] == '/') {
    rest = path + 1;
  } else if (path[0] == '.' && path[1] == '/') {
    rest = path + 2;
  } else if (std::strchr(path, '/') == nullptr) {
    // The path is not empty, so its buffer has room for the two bytes of ".".
    std::strcpy(path, ".");
    return 0;
  }
  size_t n = std::strlen(rest);
  if (rest[0] != '/') {
    while (n > 0 && rest[n - 1] == '/') --n;
  }
  rest[n] = '\0';
  char *last = std::strrchr(rest, '/');
  // Only one name follows the prefix; dropping it leaves the prefix, or the empty text if there
  // was none.
  if (last == nullptr) {
    rest[0] = '\0';
    return 0;
  }
  while (last > rest && last[-1] == '/') --last;
  *last = '\0';
  return 0;
}

int ox_file_realpath(const char *path, char *out, uint64_t size) {
  OX_ASSERT_ARG(path != nullptr && out != nullptr);
  // With a null buffer realpath() allocates the result, which is freed below whether or not it
  // fits into out.
  char *resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return errno;
  const int rc = ox_str_ncpy(out, resolved, size);
  std::free(resolved);
  return rc;
}

int ox_file_support_symlinks(void) {
  return 1;
}

int ox_file_readlink(const char *path, char *buffer, uint64_t size) {
  OX_ASSERT_ARG(path != nullptr && buffer != nullptr);
  if (size == 0) return OX_EBUFFER;
  // Ask for the whole buffer: a result that fills it means the target did not
  // fit with its terminator, which is reported rather than passed on cut.
  const ssize_t n = ::readlink(path, buffer, size);
  if (n < 0) return errno;
  // readlink() adds no terminator. With a size of 8 a target of 7 characters fits; one of 8 or
  // more is cut to 7 and reported as OX_EBUFFER.
  if (static_cast<uint64_t>(n) >= size) {
    buffer[size - 1] = '\0';
    return OX_EBUFFER;
  }
  if (n > 0) buffer[n] = '\0';
  return 0;
}

// Follows a chain of links one step at a time and leaves the last target in out. The starting path
// must be a link itself, otherwise readlink's error is returned.
int ox_file_readlink_source(const char *link, char *out, uint64_t size) {
  OX_ASSERT_ARG(link != nullptr && out != nullptr);
  // Holds the link being read, since out is overwritten on every turn.
  char work[kLinkPathMax];
  if (std::strlen(link) >= sizeof work) return ENAMETOOLONG;
  std::strcpy(work, link);
  for (int i = 0; i < kMaxLinks; ++i) {
    // Keeps out a valid empty text if the read below fails; with a size of 0 there is no byte to
    // write to.
    if (size > 0) out[0] = '\0';
    const int rc = ox_file_readlink(work, out, size);
    if (rc != 0) return rc;
    struct stat st {};
    // The chain ends at the first target that is not a link. A target that cannot be examined ends
    // it as well, so a dangling link still gives its target and 0.
    if (::lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    if (std::strlen(out) >= sizeof work) return ENAMETOOLONG;
    std::strcpy(work, out);
  }
  // Reached when the twentieth target is still a link, as in a cycle.
  return ENAMETOOLONG;
}

// from is the text stored in the link and to is the name of the new link. The target is not looked
// up, so a link to nothing can be made.
int ox_file_symlink(const char *from, const char *to) {
  OX_ASSERT_ARG(from != nullptr && to != nullptr);
  return ::symlink(from, to) == 0 ? 0 : errno;
}

// Gives the same file a second name; this works only within one file system.
int ox_file_hardlink(const char *from, const char *to) {
  OX_ASSERT_ARG(from != nullptr && to != nullptr);
  return ::link(from, to) == 0 ? 0 : errno;
}

// Writes ten characters and a terminator, hence at least 11 bytes. The first letter comes from the
// record's type and the rest from its mode. A regular file with mode 0754 gives "-rwxr-xr--".
int ox_file_permissions(const ox_stat_t *record, char *out, uint64_t size) {
  OX_ASSERT_ARG(record != nullptr && out != nullptr);
  if (size <= 10) return OX_EBUFFER;
  char c = '-';
  switch (record->type) {
    case OX_FILE_TYPE_DIR:
      c = 'd';
      break;
    case OX_FILE_TYPE_CHR:
      c = 'c';
      break;
    case OX_FILE_TYPE_BLK:
      c = 'b';
      break;
    case OX_FILE_TYPE_FIFO:
      c = 'f';
      break;
    case OX_FILE_TYPE_SOCK:
      c = 's';
      break;
    case OX_FILE_TYPE_LNK:
      c = 'l';
      break;
    default:
      break;
  }
  out[0] = c;
  static const char kRwx[] = "rwx";
  for (int i = 0; i < 9; ++i) {
    // Runs from the owner's read bit, 0x100, down to the execute bit for others, 0x001; i % 3
    // picks the matching letter.
    const uint32_t bit = 0x100u >> i;
    out[1 + i] = (record->mode & bit) ? kRwx[i % 3] : '-';
  }
  out[10] = '\0';
  return 0;
}

// Gives 0 when the texts are equal or a is a directory leading to b. The comparison is purely
// textual; links and ".." are not resolved.
int ox_file_path_compare(const char *a, const char *b) {
  OX_ASSERT_ARG(a != nullptr && b != nullptr);
  const size_t na = std::strlen(a);
  const size_t nb = std::strlen(b);
  if (na == nb) return std::strcmp(a, b) == 0 ? 0 : OX_EPATHMATCH;
  // An empty text is no directory, so it leads nothing.
  if (na == 0 || na > nb || std::strncmp(a, b, na) != 0) return OX_EPATHMATCH;
  // The match must end at a component: "/a" leads "/a/b" since b[2] is '/', but it does not lead
  // "/ab". With "/a/" the slash in a itself marks the end.
  return (a[na - 1] == '/' || b[na] == '/') ? 0 : OX_EPATHMATCH;
}

int ox_file_copy(const char *from, const char *to, int mode) {
  OX_ASSERT_ARG(from != nullptr && to != nullptr);
  ox_file_t in;
  ox_file_t out;
  int rc = ox_file_openread(from, &in);
  if (rc != 0) return rc;
  // Opening the destination truncates it: a copy onto the source itself
  // would destroy the very data it means to copy.
  struct stat src {};
  struct stat dst {};
  // Device and inode together identify a file, so this also catches a hard link or a symbolic link
  // back to the source. If the destination does not exist, stat fails and the copy goes ahead.
  if (::fstat(in.fd, &src) == 0 && ::stat(to, &dst) == 0 && src.st_dev == dst.st_dev &&
      src.st_ino == dst.st_ino) {
    ox_file_close(&in);
    return EINVAL;
  }
  rc = ox_file_openwrite(to, &out, mode);
  if (rc != 0) {
    ox_file_close(&in);
    return rc;
  }
  rc = copy_fds(in.fd, out.fd);
  ox_file_close(&in);
  // A failed close of the written file can mean lost data.
  const int close_rc = ox_file_close(&out);
  // An error from the copy itself takes precedence over one from the close.
  return rc != 0 ? rc : close_rc;
}

// Resolves the names once for use on many paths. On success the caller owns the context and gives
// it back with ox_file_chown_release_context; on failure *ctx is null and nothing is left to
// release.
int ox_file_chown_create_context(const char *user, const char *group, ox_file_chown_ctx_t **ctx) {
  OX_ASSERT_ARG(ctx != nullptr);
  *ctx = nullptr;
  auto *c = static_cast<ox_file_chown_ctx_t *>(std::malloc(sizeof(ox_file_chown_ctx_t)));
  if (c == nullptr) return ENOMEM;
  c->uid = -1;
  c->gid = -1;
  // Both lookups share this buffer. Only the numeric ids are kept from them, so nothing refers to
  // it afterwards.
  char buf[4096];
  if (user != nullptr) {
    struct passwd pw;
    const int rc = ox_process_getpwnam(user, &pw, buf, sizeof buf);
    if (rc != 0) {
      std::free(c);
      // An unknown user gets a code of its own, so a caller of ox_file_chown can tell it from the
      // ENOENT of a missing path.
      return rc == ENOENT ? OX_EUNAME : rc;
    }
    c->uid = static_cast<int32_t>(pw.pw_uid);
    c->gid = static_cast<int32_t>(pw.pw_gid);
  }
  // Without a group, or with one that starts with '-', gid ends as -1 and the file keeps its
  // group.
  if (group != nullptr && group[0] != '-') {
    struct group gr;
    const int rc = ox_process_getgrnam(group, &gr, buf, sizeof buf);
    if (rc != 0) {
      std::free(c);
      return rc;
    }
    c->gid = static_cast<int32_t>(gr.gr_gid);
  } else {
    c->gid = -1;
  }
  *ctx = c;
  return 0;
}

// Follows links, so the owner of the target is changed.
int ox_file_chown_context(const ox_file_chown_ctx_t *ctx, const char *path) {
  return chown_with(ctx, path, true);
}

// Changes the owner of the link itself and leaves its target alone.
int ox_file_lchown_context(const ox_file_chown_ctx_t *ctx, const char *path) {
  return chown_with(ctx, path, false);
}

// Clears the caller's pointer, so a second release frees nothing.
int ox_file_chown_release_context(ox_file_chown_ctx_t **ctx) {
  if (ctx != nullptr) {
    std::free(*ctx);
    *ctx = nullptr;
  }
  return 0;
}

int ox_file_chown(const char *path, const char *user, const char *group) {
  ox_file_chown_ctx_t *ctx = nullptr;
  int rc = ox_file_chown_create_context(user, group, &ctx);
  if (rc == 0) rc = ox_file_chown_context(ctx, path);
  // Also reached when the context could not be created; ctx is null then and the release does
  // nothing.
  ox_file_chown_release_context(&ctx);
  return rc;
}

// Best effort: the result of chmod is dropped and 0 is returned in every case, also for a null
// path.
int ox_chmod(const char *path, int mode) {
  if (path != nullptr) (void)::chmod(path, static_cast<mode_t>(mode));
  return 0;
}

int ox_filestream_openread(const char *path, FILE **stream) {
  OX_ASSERT_ARG(path != nullptr && stream != nullptr);
  *stream = std::fopen(path, "r");
  return *stream != nullptr ? 0 : errno;
}

// An existing file is emptied on opening. On failure *stream is null.
int ox_filestream_openwrite(const char *path, FILE **stream) {
  OX_ASSERT_ARG(path != nullptr && stream != nullptr);
  *stream = std::fopen(path, "w");
  return *stream != nullptr ? 0 : errno;
}

// Tells a null argument (EINVAL) from a stream that is already closed (EBADF). A second close sees
// the cleared pointer and gives EBADF.
int ox_filestream_close(FILE **stream) {
  if (stream == nullptr) return EINVAL;
  if (*stream == nullptr) return EBADF;
  FILE *f = *stream;
  // fclose releases the stream whatever it returns.
  *stream = nullptr;
  return std::fclose(f) == 0 ? 0 : EBADF;
}

// Follows links. The last parameter is ignored; -1 and -2 have the meanings given at set_times.
int ox_file_utime3(const char *path, int64_t mtime, int64_t atime, int) {
  OX_ASSERT_ARG(path != nullptr);
  return set_times(path, mtime, atime, 0);
}

int ox_file_lutime3(const char *path, int64_t mtime, int64_t atime) {
  OX_ASSERT_ARG(path != nullptr);
  struct stat st {};
  // Only a real link needs the no-follow call. Everything else, including a path that lstat cannot
  // read, goes the usual way, and that call supplies the result.
  if (::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
    return ox_file_utime3(path, mtime, atime, 0);
  }
  return set_times(path, mtime, atime, AT_SYMLINK_NOFOLLOW);
}

// Uses one value for both times, so -1 sets both to now and -2 changes nothing.
int ox_file_utime(const char *path, int64_t t) {
  return ox_file_utime3(path, t, t, 0);
}

// Looks only at the stored number; it does not ask the kernel whether the descriptor is still
// open.
int ox_file_valid(const ox_file_t *file) {
  return (file != nullptr && file->fd != -1) ? 1 : 0;
}

// Lends the descriptor out. The handle still owns it, so the caller must not close it separately.
int ox_file_desc(const ox_file_t *file) {
  return file != nullptr ? file->fd : -1;
}

// No new descriptor is made here or in the two functions below, so closing the handle closes the
// process's own standard stream.
int ox_file_from_stdin(ox_file_t *file) {
  OX_ASSERT_ARG(file != nullptr);
  file->fd = 0;
  return 0;
}

int ox_file_from_stdout(ox_file_t *file) {
  OX_ASSERT_ARG(file != nullptr);
  file->fd = 1;
  return 0;
}

int ox_file_from_stderr(ox_file_t *file) {
  OX_ASSERT_ARG(file != nullptr);
  file->fd = 2;
  return 0;
}

// access() checks with the real user and group ids, not the effective ones, so the answer can
// differ from what an open would give in a set-user-ID program.
int ox_file_access(const char *path, int mode) {
  OX_ASSERT_ARG(path != nullptr);
  return ::access(path, mode) == 0 ? 0 : errno;
}

// clang-format off
int ox_isdir(unsigned int mode) { return S_ISDIR(mode) ? 1 : 0; }
// Expects the full st_mode; with the permission bits alone the type is missing and the answer is
// 0.
int ox_isreg(unsigned int mode) { return S_ISREG(mode) ? 1 : 0; }
int ox_islnk(unsigned int mode) { return S_ISLNK(mode) ? 1 : 0; }
int ox_isblk(unsigned int mode) { return S_ISBLK(mode) ? 1 : 0; }
int ox_ischr(unsigned int mode) { return S_ISCHR(mode) ? 1 : 0; }
int ox_isfifo(unsigned int mode) { return S_ISFIFO(mode) ? 1 : 0; }
int ox_issock(unsigned int mode) { return S_ISSOCK(mode) ? 1 : 0; }
// clang-format on

}  // extern "C"
