// Paths that depend on the file system and the process: existence, search
// lists, the installation's root, etc and lib directories, the executable's
// own path and home directories.
#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxfile.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxpath.h"
#include "oxplatform/oxprocess.h"
#include "oxplatform/oxstring.h"

// Backing storage for the executable's path. It is written only while g_executable_mutex is held
// and g_ox_executable_path is still null.
char g_ox_executable_path_store[OX_PATH_MAX];
// Null until ox_path_executable_path first succeeds; from then on it points at the store above,
// and nothing here changes it again.
const char *g_ox_executable_path = nullptr;

namespace {

constexpr char kSrc[] = "c/base/oxplatform/src/oxpath";
// A directory that holds this file is taken as the installation's root.
constexpr char kMarkerFile[] = "product-info.mf";
// The directory that holds this file is taken as the etc directory, ahead of any lookup of the
// root.
constexpr char kConfigFile[] = "oxlen.conf";
constexpr size_t kPwBufferSize = 16384;

// Lets one thread at a time resolve the executable's path, so two first callers cannot write the
// store together.
std::mutex g_executable_mutex;

// Looks for name in one directory; out := "<dir>/<name>" when it is there.
bool FoundIn(const char *dir, const char *name, char *out, size_t cap) {
  const char *dirs[] = {dir, nullptr};
  return ox_path_find_file_in_paths(name, dirs, out, cap) == 0;
}

// The canonical form of "<base><suffix>", cut to fit OX_PATH_MAX bytes
// before it is canonicalised; false when there is none.
bool Candidate(const char *base, const char *suffix, char *out) {
  char text[OX_PATH_MAX];
  ox_str_multito(text, sizeof text, nullptr, base, suffix);
  return ox_path_canonical_path(text, out, OX_PATH_MAX) == 0;
}

// Appends a fixed directory name to out when length + its size fits cap.
int64_t AppendDir(char *out, size_t cap, const char *dir) {
  const size_t len = std::strlen(out), add = std::strlen(dir);
  // The extra 1 is the terminating null: a 10-byte path plus "/etc" needs a cap of at least 15. On
  // failure out keeps its old text.
  if (len + add + 1 > cap) return -1;
  std::memcpy(out + len, dir, add + 1);
  return static_cast<int64_t>(len + add);
}

// The installation root as the etc and lib lookups use it: a root that was
// only found cut is no root.
int64_t RootForLookup(const char *start, char *out, size_t cap) {
  // Callers test only for a negative result, so the buffer code becomes -1 here; otherwise
  // AppendDir would extend a cut path.
  const int64_t rc = ox_path_root_dir(start, out, cap);
  return rc == OX_EBUFFER ? -1 : rc;
}

}  // namespace

extern "C" {

const char *ox_path_product_info_file_name(void) {
  return kMarkerFile;
}

int ox_path_exists(const char *path) {
  return ox_file_exist(path, 0);
}

int ox_path_is_dir(const char *path) {
  if (path == nullptr) return 0;
  ox_stat_t st;
  // The mask keeps the file type bits of the mode, and 0x4000 is the type of a directory. A failed
  // stat also gives 0.
  return ox_file_stat(path, &st, 0) == 0 && (st.mode & 0xF000) == 0x4000 ? 1 : 0;
}

// Returns the new length: "/usr//" becomes "/usr" and gives 4, while a path made only of slashes
// becomes empty and gives 0. A path that does not fit cap gives -1.
int64_t ox_path_remove_trailing_slashes(const char *path, char *out, size_t cap) {
  if (ox_str_ncpy(out, path, cap) != 0) return -1;
  size_t len = std::strlen(out);
  while (len > 0 && out[len - 1] == '/') out[--len] = '\0';
  return static_cast<int64_t>(len);
}

char *ox_path_getcwd(char *buffer, size_t size) {
  return getcwd(buffer, size);
}

// Tries the colon-separated entries from left to right and leaves the first hit in out. After a
// miss, out may still hold the last candidate tried, so only the return value tells whether it is
// valid.
int ox_path_find_file_in_string_of_paths(const char *name, const char *list, char *out,
                                         size_t cap) {
  if (name == nullptr || *name == '\0' || list == nullptr || out == nullptr) return -1;
  const size_t nlen = std::strlen(name);
  for (const char *entry = list;;) {
    const char *colon = std::strchr(entry, ':');
    const size_t elen = colon ? static_cast<size_t>(colon - entry) : std::strlen(entry);
    // The 2 covers the joining slash and the terminating null. An entry that is too long ends the
    // whole search, even if a later, shorter one would fit.
    if (elen + nlen + 2 > cap) return -1;
    std::snprintf(out, cap, "%.*s/%s", static_cast<int>(elen), entry, name);
    if (ox_path_exists(out)) return 0;
    if (colon == nullptr) return -1;
    entry = colon + 1;
  }
}

// Works like the string search above, but over an array that must end with a null pointer.
int ox_path_find_file_in_paths(const char *name, const char *const *dirs, char *out, size_t cap) {
  if (name == nullptr || *name == '\0' || dirs == nullptr || out == nullptr) return -1;
  const size_t nlen = std::strlen(name);
  for (const char *const *d = dirs; *d != nullptr; ++d) {
    if (std::strlen(*d) + nlen + 2 > cap) return -1;
    std::snprintf(out, cap, "%s/%s", *d, name);
    if (ox_path_exists(out)) return 0;
  }
  return -1;
}

// Looks for the marker in the directory of start, then one and two levels up; the nearest wins.
// For /r/a/b/exe the order is /r/a/b, /r/a, /r. The result is a length when the marker is found,
// but the copy's status, 0 on success, when the fallback is used.
int64_t ox_path_root_dir(const char *start, char *out, size_t cap) {
  char parent[OX_PATH_MAX + 1];
  if (ox_path_parent_dir(start, parent, sizeof parent) < 0) return -1;
  char candidate[OX_PATH_MAX];
  for (const char *up : {"", "/..", "/../.."}) {
    if (!Candidate(parent, up, candidate)) continue;
    // FoundIn left "<root>/<marker>" in out; taking the parent in place strips the marker's name.
    if (FoundIn(candidate, kMarkerFile, out, cap)) return ox_path_parent_dir(out, out, cap);
  }
  // Without a marker the layout root/bin/exe is assumed, so the directory above the executable's
  // own is the root.
  if (!Candidate(parent, "/..", candidate)) return -1;
  return ox_str_ncpy(out, candidate, cap);
}

// Each level is tried directly and then through its etc directory before moving up. For
// /cfg/bin/tool the order starts /cfg/bin, /cfg/bin/etc, /cfg, /cfg/etc. Returns the length of the
// path found.
int64_t ox_path_etc_file(const char *name, const char *start, char *out, size_t cap) {
  char parent[OX_PATH_MAX + 1];
  if (name == nullptr || ox_path_parent_dir(start, parent, sizeof parent) < 0) return -1;
  char candidate[OX_PATH_MAX];
  for (const char *up : {"", "/etc", "/..", "/../etc", "/../..", "/../../etc"}) {
    if (!Candidate(parent, up, candidate)) continue;
    if (FoundIn(candidate, name, out, cap)) return static_cast<int64_t>(std::strlen(out));
  }
  return -1;
}

// The directory of a configuration file that was found wins, whatever its name. Otherwise "/etc"
// is appended to the root without checking that it exists.
int64_t ox_path_etc_dir(const char *start, char *out, size_t cap) {
  if (ox_path_etc_file(kConfigFile, start, out, cap) >= 0) return ox_path_parent_dir(out, out, cap);
  const int64_t rc = RootForLookup(start, out, cap);
  return rc < 0 ? rc : AppendDir(out, cap, "/etc");
}

// lib is placed beside the directory that holds the configuration file: /cfg/etc/oxlen.conf loses
// two components to become /cfg, then gains "/lib".
int64_t ox_path_lib_dir(const char *start, char *out, size_t cap) {
  int64_t rc;
  if (ox_path_etc_file(kConfigFile, start, out, cap) >= 0) {
    rc = ox_path_parent_dir(out, out, cap);
    if (rc >= 0) rc = ox_path_parent_dir(out, out, cap);
  } else {
    rc = RootForLookup(start, out, cap);
  }
  return rc < 0 ? rc : AppendDir(out, cap, "/lib");
}

// A name with a slash is a path, relative ones being joined to the current directory; a bare name
// is searched in PATH. Failures are told apart: -1 for bad arguments or a path that cannot be
// built, -2 for a name not found in PATH, -3 when the real path cannot be resolved, -4 when the
// canonical form cannot be stored.
int64_t ox_path_executable_path_from_arg(const char *argument, char *out, size_t cap) {
  if (argument == nullptr || out == nullptr || cap == 0) return -1;
  if (std::strchr(argument, '/') != nullptr) {
    // A path that was cut or could not be joined is no path to resolve.
    if (argument[0] == '/') {
      if (ox_str_ncpy(out, argument, cap) != 0) return -1;
    } else {
      char cwd[OX_PATH_MAX];
      if (ox_path_getcwd(cwd, sizeof cwd) == nullptr) return -1;
      if (ox_path_append(cwd, argument, out, cap) != 0) return -1;
    }
    if (out[0] == '\0') return -1;
  } else {
    const char *search = std::getenv("PATH");
    if (search == nullptr || ox_path_find_file_in_string_of_paths(argument, search, out, cap) != 0)
      return -2;
  }
  // A separate buffer is used because out is still the input of the resolution.
  char real[OX_PATH_MAX];
  if (ox_file_realpath(out, real, sizeof real) != 0) return -3;
  if (ox_path_canonical_path(real, out, cap) != 0) return -4;
  return static_cast<int64_t>(std::strlen(out));
}

// Resolves the path once per process and copies it from the store on later calls. A failed attempt
// leaves the pointer null, so the next call tries again. A null out still fills the store before
// EINVAL is returned.
int64_t ox_path_executable_path(char *out, size_t cap) {
  {
    std::lock_guard<std::mutex> lock(g_executable_mutex);
    if (__atomic_load_n(&g_ox_executable_path, __ATOMIC_ACQUIRE) == nullptr) {
      const int rc = ox_file_readlink("/proc/self/exe", g_ox_executable_path_store,
                                      sizeof g_ox_executable_path_store);
      if (rc != 0) {
        // This glibc variable holds argv[0], which may be a bare name or a relative path, hence
        // the full resolution below.
        const char *name = program_invocation_name;
        if (name == nullptr || *name == '\0') {
          ox_log_msg(1, kSrc, __LINE__, "Unable to generate executable path, rc = %zd",
                     static_cast<ssize_t>(rc));
          return -1;
        }
        ox_log_msg(3, kSrc, __LINE__, "/proc/self/exe not found.  Falling back to argv[0]");
        const int64_t n = ox_path_executable_path_from_arg(name, g_ox_executable_path_store,
                                                           sizeof g_ox_executable_path_store);
        if (n < 0) return n;
      }
      const char *stored = g_ox_executable_path_store;
      // The pointer is published only after the store is complete, so a reader that loads it with
      // acquire order and sees it set also sees the whole text.
      __atomic_store_n(&g_ox_executable_path, stored, __ATOMIC_RELEASE);
    }
  }
  if (out == nullptr) return EINVAL;
  // ox_str_to advances this offset by what it writes, which makes it the length returned.
  uint64_t off = 0;
  if (cap == 0 || ox_str_to(out, g_ox_executable_path, cap, &off) != 0) return -1;
  return static_cast<int64_t>(off);
}

int64_t ox_path_executable_dir(char *out, size_t cap) {
  const int64_t rc = ox_path_executable_path(out, cap);
  if (rc < 0) return rc;
  return ox_path_parent_dir(out, out, cap);
}

// Returns a status, not a length: 0, EINVAL, the lookup's own error, or OX_EBUFFER.
int ox_path_user_home_dir(const char *user, char *out, size_t cap) {
  if (user == nullptr || out == nullptr || cap == 0) return EINVAL;
  // Emptied first, so a failed lookup leaves an empty string rather than the caller's old text.
  out[0] = '\0';
  struct passwd pw;
  char text[kPwBufferSize];
  const int rc = ox_process_getpwnam(user, &pw, text, sizeof text);
  if (rc != 0) return rc;
  char home[OX_PATH_MAX];
  ox_str_ncpy(home, pw.pw_dir != nullptr ? pw.pw_dir : "", sizeof home);
  if (ox_path_canonical_path(home, out, cap) != 0) {
    // The failed call may have left part of a path in out.
    out[0] = '\0';
    return OX_EBUFFER;
  }
  return 0;
}

// Uses HOME alone and does not fall back to the user database. Returns the length, or -1 when HOME
// is unset, too long or does not fit out.
int64_t ox_path_home_dir(char *out, size_t cap) {
  if (out == nullptr || cap == 0) return -1;
  char home[OX_PATH_MAX];
  if (ox_process_getenv("HOME", home, sizeof home) != 0) return -1;
  if (ox_path_canonical_path(home, out, cap) != 0) return -1;
  return static_cast<int64_t>(std::strlen(out));
}

}  // extern "C"
