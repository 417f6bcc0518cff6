// Directories: listing, creation, recursive deletion and depth-first walks.
#include "oxplatform/oxdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxfile.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxstring.h"

namespace {

constexpr char kSrc[] = "c/base/oxplatform/src/oxdir";

bool IsDotName(const char *name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Calls the creation callback, when there is one.
int Report(ox_dir_create_cb_t cb, const char *path, int made, void *user) {
  return cb != nullptr ? cb(path, made, user) : 0;
}

int MakeDir(const char *path, int mode, ox_dir_create_cb_t cb, void *user) {
  if (::mkdir(path, static_cast<mode_t>(mode)) != 0) return errno;
  return Report(cb, path, 1, user);
}

// The most directory descriptors a recursive deletion keeps open, whatever
// the depth of the tree: the deepest levels stay open, shallower ones are
// closed and opened again (through "..") when the deletion climbs back.
constexpr size_t kMaxOpenLevels = 16;

// One directory level of a recursive deletion.
struct Level {
  int fd = -1;  // -1 while closed to spare descriptors
  dev_t dev = 0;
  ino_t ino = 0;  // identity, checked when the level is opened again
  std::vector<std::string> subdirs;
  size_t next = 0;  // the next queued subdirectory to enter
};

// Lists the directory open as fd: every entry but a directory is removed at
// once (links included, never followed), directories are queued by name.
int ListLevel(Level *level, int *count) {
  struct stat self {};
  if (::fstat(level->fd, &self) != 0) return errno;
  level->dev = self.st_dev;
  level->ino = self.st_ino;
  // The listing reads from a duplicate so that fd stays for the *at calls.
  const int lfd = ::fcntl(level->fd, F_DUPFD_CLOEXEC, 0);
  DIR *listing = lfd >= 0 ? ::fdopendir(lfd) : nullptr;
  if (listing == nullptr) {
    const int err = errno;
    if (lfd >= 0) ::close(lfd);
    return err;
  }
  int rc = 0;
  for (;;) {
    errno = 0;
    const dirent *e = ::readdir(listing);
    if (e == nullptr) {
      rc = errno;
      break;
    }
    if (IsDotName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(level->fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      rc = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      try {
        level->subdirs.emplace_back(e->d_name);
      } catch (const std::bad_alloc &) {
        rc = ENOMEM;
        break;
      }
      continue;
    }
    if (::unlinkat(level->fd, e->d_name, 0) != 0) {
      rc = errno;
      break;
    }
    if (count != nullptr) ++*count;
  }
  // The listing is closed before any subdirectory is entered, so the deletion
  // never holds more than one listing.
  ::closedir(listing);
  return rc;
}

// Opens the parent of the directory open as child again and checks that it
// is still the directory the deletion came from: a tree moved meanwhile is
// refused (ESTALE) rather than followed elsewhere.
int ReopenParent(int child, Level *parent) {
  const int fd = ::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != parent->dev || st.st_ino != parent->ino) {
    ::close(fd);
    return ESTALE;
  }
  parent->fd = fd;
  return 0;
}

// Removes everything below the directory open as top, and closes top. Every
// step works relative to an open directory, so a link inside the tree is
// removed as an entry and never followed, and a directory swapped for a link
// while the deletion runs is refused rather than entered. The walk keeps an
// explicit stack of levels (no recursion) and at most kMaxOpenLevels of them
// open, so neither the stack nor the descriptors grow with the depth.
int DeleteBelow(int top, int *count) {
  std::vector<Level> stack;
  size_t first_open = 0;  // levels from here on are open, those before closed
  int rc = 0;
  try {
    stack.emplace_back();
    stack.back().fd = top;
    rc = ListLevel(&stack.back(), count);
    while (rc == 0) {
      const size_t i = stack.size() - 1;
      if (stack[i].next < stack[i].subdirs.size()) {
        const char *name = stack[i].subdirs[stack[i].next].c_str();
        if (std::strchr(name, '\\') != nullptr) {
          ox_log_msg(1, kSrc, __LINE__,
                     "Does not support removing files or directories when path='\\'.");
          rc = EINVAL;
          break;
        }
        // The level is added before the open, so a failed allocation leaks no
        // descriptor; the name is looked up again as the stack may have moved.
        stack.emplace_back();
        const Level &here = stack[i];
        stack.back().fd = ::openat(here.fd, here.subdirs[here.next].c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (stack.back().fd < 0) {
          rc = errno;
          break;
        }
        if (stack.size() - first_open > kMaxOpenLevels) {
          ::close(stack[first_open].fd);
          stack[first_open++].fd = -1;
        }
        rc = ListLevel(&stack.back(), count);
        continue;
      }
      // This level is empty now: its parent removes it.
      if (i == 0) break;
      Level &parent = stack[i - 1];
      if (parent.fd < 0) {
        rc = ReopenParent(stack[i].fd, &parent);
        if (rc != 0) break;
        first_open = i - 1;
      }
      ::close(stack[i].fd);
      stack.pop_back();
      if (::unlinkat(parent.fd, parent.subdirs[parent.next].c_str(), AT_REMOVEDIR) != 0) {
        rc = errno;
        break;
      }
      ++parent.next;
      if (count != nullptr) ++*count;
    }
  } catch (const std::bad_alloc &) {
    rc = ENOMEM;
  }
  if (stack.empty()) ::close(top);
  for (const Level &l : stack) {
    if (l.fd >= 0) ::close(l.fd);
  }
  return rc;
}

void PopFrame(ox_dir_walk_t *walk) {
  ox_dir_walk_frame_t *top = walk->top;
  if (!walk->file_mode) ox_dir_close(&top->dir);
  walk->top = top->next;
  std::free(top);
}

// A new frame for path with its directory open; null with *err set.
ox_dir_walk_frame_t *NewFrame(const char *path, int *err) {
  auto *frame = static_cast<ox_dir_walk_frame_t *>(std::calloc(1, sizeof(ox_dir_walk_frame_t)));
  if (frame == nullptr) {
    *err = ENOMEM;
    return nullptr;
  }
  *err = ox_str_ncpy(frame->path, path, sizeof frame->path);
  if (*err == 0) *err = ox_dir_open(path, &frame->dir);
  if (*err != 0) {
    std::free(frame);
    return nullptr;
  }
  return frame;
}

}  // namespace

extern "C" {

int ox_dir_init(ox_dir_t *dir) {
  if (dir == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  dir->handle = nullptr;
  return 0;
}

int ox_dir_open(const char *path, ox_dir_t *dir) {
  if (path == nullptr || dir == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  dir->handle = ::opendir(path);
  return dir->handle != nullptr ? 0 : errno;
}

int ox_dir_valid(const ox_dir_t *dir) {
  if (dir == nullptr) return EINVAL;
  return dir->handle != nullptr ? 1 : 0;
}

int ox_dir_close(ox_dir_t *dir) {
  if (dir == nullptr || dir->handle == nullptr) return EINVAL;
  // closedir releases the stream even when it reports a failure, so the
  // handle is cleared either way: a second close must not release it again.
  const int rc = ::closedir(dir->handle) == 0 ? 0 : errno;
  dir->handle = nullptr;
  return rc;
}

int ox_dir_next(ox_dir_t *dir, char *name) {
  if (dir == nullptr || name == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  if (dir->handle == nullptr) return EBADF;
  errno = 0;
  const dirent *e = ::readdir(dir->handle);
  if (e == nullptr) return errno != 0 ? errno : OX_EDIREND;
  if (errno != 0) return errno;
  if (e->d_name[0] == '\0') return EIO;
  const int rc = ox_str_ncpy(name, e->d_name, OX_PATH_MAX);
  if (rc != 0) name[0] = '\0';
  return rc;
}

int ox_dir_create(const char *path, int mode, int parents) {
  return ox_dir_create_callback(path, mode, parents, nullptr, nullptr);
}

int ox_dir_create_callback(const char *path, int mode, int parents, ox_dir_create_cb_t cb,
                           void *user) {
  if (path == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  ox_stat_t st;
  const int rc = ox_file_stat(path, &st, OX_FILE_STAT_NOFOLLOW);
  if (rc == 0) {
    if (st.type == OX_FILE_TYPE_LNK) {
      const int follow = ox_file_stat(path, &st, 0);
      if (follow != 0) return follow;
    }
    return st.type == OX_FILE_TYPE_DIR ? Report(cb, path, 0, user) : ENOTDIR;
  }
  if (rc != ENOENT && rc != ESRCH) return rc;
  if (parents) {
    for (const char *sep = ox_path_next_dirsep(path); sep != nullptr && sep[1] != '\0';
         sep = ox_path_next_dirsep(sep)) {
      const auto n = static_cast<size_t>(sep - path);
      char parent[OX_PATH_MAX];
      if (n >= sizeof parent) return ERANGE;
      std::memcpy(parent, path, n);
      parent[n] = '\0';
      const int prc = ox_dir_create_callback(parent, mode, 0, cb, user);
      if (prc != 0) return prc;
    }
  }
  return MakeDir(path, mode, cb, user);
}

int ox_dir_create_callback2(const char *path, int mode, ox_dir_create_cb_t cb, void *user) {
  if (path == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  if (*path == '\0') return ENOENT;
  try {
    // Climbs from path to the first ancestor that exists, keeping the missing
    // ones; a loop rather than a recursion, so the depth of a path costs heap,
    // not stack.
    std::vector<std::string> missing;
    std::string at = path;
    for (;;) {
      ox_stat_t st;
      const int rc = ox_file_stat(at.c_str(), &st, OX_FILE_STAT_NOFOLLOW);
      if (rc == 0) break;
      if (rc != ENOENT && rc != ESRCH) return rc;
      missing.push_back(at);
      char parent[OX_PATH_MAX];
      if (ox_path_parent_dir(at.c_str(), parent, sizeof parent) < 0) {
        return at.size() + 3 >= OX_PATH_MAX ? ENAMETOOLONG : EINVAL;
      }
      // A root ("/", "C:/", "//srv/share/") is its own parent: climbing stops
      // there instead of asking for the same directory again and again.
      char self[OX_PATH_MAX];
      if (ox_path_canonical_path(at.c_str(), self, sizeof self) == 0 &&
          std::strcmp(self, parent) == 0) {
        break;
      }
      at = parent;
    }
    if (missing.empty()) return 0;  // path itself is there, of whatever type
    // Makes them from the top down. Above path, a directory that appeared
    // meanwhile (EEXIST) is as good as one made.
    for (size_t i = missing.size() - 1; i > 0; --i) {
      const int rc = MakeDir(missing[i].c_str(), mode, cb, user);
      if (rc != 0 && rc != EEXIST) return rc;
    }
    return MakeDir(path, mode, cb, user);
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
}

int ox_dir_delete(const char *path, int recursive) {
  return ox_dir_delete_ex(path, recursive, nullptr);
}

int ox_dir_delete_ex(const char *path, int recursive, int *count) {
  if (path == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  if (recursive) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ENOTDIR;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
    const int rc = DeleteBelow(fd, count);
    if (rc != 0) return rc;
  }
  if (::rmdir(path) != 0) return errno;
  if (count != nullptr) ++*count;
  return 0;
}

int ox_dir_walk_init(ox_dir_walk_t **walk, const char *path) {
  if (walk == nullptr || path == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  *walk = nullptr;
  auto *w = static_cast<ox_dir_walk_t *>(std::calloc(1, sizeof(ox_dir_walk_t)));
  auto *frame = static_cast<ox_dir_walk_frame_t *>(std::calloc(1, sizeof(ox_dir_walk_frame_t)));
  int rc = w != nullptr && frame != nullptr ? 0 : ENOMEM;
  ox_stat_t st;
  if (rc == 0) rc = ox_str_ncpy(frame->path, path, sizeof frame->path);
  if (rc == 0) rc = ox_file_stat(path, &st, 0);
  if (rc == 0) {
    if (st.type == OX_FILE_TYPE_REG) {
      w->file_mode = 1;
    } else if (st.type == OX_FILE_TYPE_DIR) {
      rc = ox_dir_open(path, &frame->dir);
    } else {
      rc = ENOTDIR;
    }
  }
  if (rc != 0) {
    std::free(frame);
    std::free(w);
    return rc;
  }
  w->top = frame;
  *walk = w;
  return 0;
}

int ox_dir_walk_iterate(ox_dir_walk_t *walk, char *path, uint64_t cap, int *kind) {
  if (walk == nullptr || path == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  int local_kind = 0;
  int *k = kind != nullptr ? kind : &local_kind;
  ox_dir_walk_frame_t *top = walk->top;
  if (top == nullptr) return OX_EDIREND;
  if (walk->file_mode) {
    const int rc = ox_str_ncpy(path, top->path, cap);
    if (rc != 0) return rc;
    *k = OX_DIR_WALK_FILE;
    PopFrame(walk);
    return 0;
  }
  char name[OX_PATH_MAX];
  int rc;
  do {
    rc = ox_dir_next(&top->dir, name);
  } while (rc == 0 && IsDotName(name));
  if (rc == OX_EDIREND) {
    rc = ox_str_ncpy(path, "..", cap);
    if (rc != 0) return rc;
    *k = OX_DIR_WALK_UP;
    PopFrame(walk);
    return 0;
  }
  if (rc != 0) return rc;
  rc = ox_file_append_path(top->path, name, path, cap);
  if (rc != 0) return rc;
  ox_stat_t st;
  rc = ox_file_stat(path, &st, 0);
  if (rc != 0) return rc;
  if (st.type == OX_FILE_TYPE_DIR) {
    *k = OX_DIR_WALK_DIR;
    ox_dir_walk_frame_t *frame = NewFrame(path, &rc);
    if (frame == nullptr) return rc;
    frame->next = top;
    walk->top = frame;
    return 0;
  }
  *k = st.type == OX_FILE_TYPE_REG ? OX_DIR_WALK_FILE : OX_DIR_WALK_OTHER;
  return 0;
}

int ox_dir_walk_pop(ox_dir_walk_t *walk) {
  if (walk == nullptr || walk->top == nullptr) return EINVAL;
  PopFrame(walk);
  return 0;
}

int ox_dir_walk_release(ox_dir_walk_t **walk) {
  if (walk == nullptr || *walk == nullptr) return EINVAL;
  while ((*walk)->top != nullptr) PopFrame(*walk);
  std::free(*walk);
  *walk = nullptr;
  return 0;
}

}  // extern "C"
