// Path texts: prefixes, the canonical form, joining, checks, legal Windows
// names and the component-list object. Nothing here touches the file system.
#include "oxplatform/oxpath.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxstring.h"
#include "oxplatform/oxutf8.h"

namespace {

// Passed to ox_log_msg as the source name of lines logged here.
constexpr char kSrc[] = "c/base/oxplatform/src/oxpath";

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const char *SkipWhite(const char *p) {
  while (IsWhite(*p)) ++p;
  return p;
}

// Bytes Windows refuses in a path component.
bool IsReserved(unsigned char c) {
  // std::strchr also finds the terminating NUL, so a zero byte would count as reserved.
  // WindowsWalk stops before the end of the text and does not pass one.
  return (c >= 0x01 && c <= 0x1F) || std::strchr("\"*:<>?\\|", c) != nullptr;
}

// The part of a path that the Windows rules judge: after a leading run of
// "./" and "../", the "//?/" prefix and a drive letter up to its ':'. *alone
// is set when "." or ".." stands alone after the run.
size_t WindowsRestStart(const char *p, bool *alone) {
  // For "../../c:/x" the run ends at 6, the drive test finds "c:", and judging starts at 8, so the
  // drive's colon is not refused.
  size_t i = 0;
  for (;;) {
    if (std::strncmp(p + i, "./", 2) == 0) {
      i += 2;
    } else if (std::strncmp(p + i, "../", 3) == 0) {
      i += 3;
    } else {
      break;
    }
  }
  *alone = std::strcmp(p + i, ".") == 0 || std::strcmp(p + i, "..") == 0;
  if (std::strncmp(p + i, "//?/", 4) == 0) i += 4;
  // The drive test skips white space before the letter, so the colon is searched for instead of
  // being assumed at index 1.
  if (ox_path_has_windows_drive_letter(p + i))
    i = static_cast<size_t>(std::strchr(p + i, ':') - p) + 1;
  return i;
}

// Walks the judged part of a Windows path and calls bad(index) for every
// byte the rules refuse: reserved bytes, a '.' or ' ' before a '/' or at the
// end, and each space of a component (after a '/') made of spaces only.
template <typename Bad>
void WindowsWalk(const char *p, size_t from, Bad bad) {
  // The length is taken once, and bad may overwrite the byte at its index while the walk goes on.
  // An index can be reported twice, so bad must tolerate that.
  const size_t len = std::strlen(p);
  for (size_t i = from; i < len; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '/') {
      if (i > from && (p[i - 1] == '.' || p[i - 1] == ' ')) bad(i - 1);
      size_t j = i + 1;
      while (j < len && p[j] == ' ') ++j;
      // In "a/  /b" both spaces are reported. In "a/ b" the run ends at a letter, so a leading
      // space is allowed.
      if (j > i + 1 && (j == len || p[j] == '/')) {
        for (size_t k = i + 1; k < j; ++k) bad(k);
      }
    } else if (IsReserved(c)) {
      bad(i);
    }
  }
  if (len > from && (p[len - 1] == '.' || p[len - 1] == ' ')) bad(len - 1);
}

// Output of the canonical form: at most cap - 1 bytes and a NUL.
struct Out {
  char *buf;
  size_t cap;
  size_t pos;
  // Writes what fits of n bytes; false when not all of them did.
  bool Put(const char *s, size_t n) {
    const size_t room = cap - 1 - pos;
    const size_t take = n < room ? n : room;
    std::memcpy(buf + pos, s, take);
    pos += take;
    return take == n;
  }
  bool Full() const { return pos == cap - 1; }
};

// Writes the components of rest after the prefix already in out. The output
// must not fill up while input is still unread, separators included.
int CanonicalRest(const char *rest, bool rooted, Out *out) {
  // Holds the output position before each named component, so ".." can go back to it. A component
  // takes at least one byte plus a separator and the input is shorter than OX_PATH_MAX, so half of
  // that is enough.
  size_t stack[OX_PATH_MAX / 2 + 1];
  size_t depth = 0;
  const char *p = rest;
  bool ok = true;
  while (*p != '\0' && ok) {
    if (*p == '/') {
      ++p;
      continue;
    }
    const char *start = p;
    while (*p != '\0' && *p != '/') ++p;
    const auto n = static_cast<size_t>(p - start);
    const bool dotdot = n == 2 && start[0] == '.' && start[1] == '.';
    if (n == 1 && start[0] == '.') continue;
    if (dotdot && depth > 0) {
      // For "a/b/../c" the stack holds 0 and 2. The ".." sets the position from 4 back to 2, and
      // "c" then overwrites "b", which gives "a/c".
      out->pos = stack[--depth];
      continue;
    }
    if (dotdot && rooted) continue;  // ".." at the root stays at the root
    // A ".." that is written out is not pushed, so a following ".." cannot cancel it and "../../x"
    // keeps both.
    if (!dotdot) stack[depth++] = out->pos;
    // Output may fill up exactly at the end of the input. With cap 4, "abc" fits, but "abc/" fails
    // because a byte is still unread.
    ok = out->Put(start, n) && !(out->Full() && *p != '\0');
    if (ok && *p == '/') {
      ++p;
      ok = out->Put("/", 1) && !(out->Full() && *p != '\0');
    }
  }
  // Takes off the slash left by a trailing separator or by going back, as in "/a/b/..", which
  // gives "/a". Without a named component it stays, so the root "/" is not emptied.
  if (ok && depth > 0 && out->pos > 0 && out->buf[out->pos - 1] == '/') --out->pos;
  out->buf[out->pos] = '\0';
  return ok ? 0 : -1;
}

// Clears the flag before any other test, so a check that returns EINVAL also leaves 0 behind.
bool FlagArg(int *flag) {
  if (flag == nullptr) return false;
  *flag = 0;
  return true;
}

// The failures shared by the full-path checks.
bool BadFullPathText(const char *text) {
  return text == nullptr || *text == '\0' || std::strpbrk(text, "\n\r") != nullptr;
}

// A ".." of length bytes at p, standing alone or followed by '/'.
bool IsDotDot(const char *p, size_t length) {
  // Tests the length first, because a component is not NUL-terminated and p[2] may belong to the
  // text after it.
  return length >= 2 && p[0] == '.' && p[1] == '.' && (length == 2 || p[2] == '/');
}

}  // namespace

extern "C" {

int ox_path_is_zelt_uri(const char *text) {
  return text != nullptr && std::strncmp(text, "zelt://", 7) == 0 ? 1 : 0;
}

void ox_path_convert_path_to_forward_slashes(char *text, size_t length) {
  if (text == nullptr) return;
  // Ends at the NUL or at length, whichever comes first, so part of a text can be converted.
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
    if (text[i] == '\\') text[i] = '/';
  }
}

// Works in place and ends with a NUL, which can land at text[length], so the buffer needs length +
// 1 bytes.
void ox_path_remove_redundant_slashes(char *text, size_t length) {
  if (text == nullptr) return;
  size_t r = 0, w = 0;
  // Two leading slashes are kept because they mark a network path: "//a//b" becomes "//a/b", and
  // "///a" becomes "//a".
  if (length >= 2 && text[0] == '/' && text[1] == '/') r = w = 2;
  for (; r < length && text[r] != '\0'; ++r) {
    if (text[r] == '/' && w > 0 && text[w - 1] == '/') continue;
    text[w++] = text[r];
  }
  text[w] = '\0';
}

int ox_path_is_unc_path(const char *text) {
  // The bytes are tested from left to right, so a short text is not read past its NUL.
  if (text == nullptr || text[0] != '/' || text[1] != '/' || text[2] == '\0' || text[3] == '\0')
    return 0;
  return std::strchr(text + 3, '/') != nullptr ? 1 : 0;
}

// Splits "//srv/share/dir/f" into the prefix "//srv/share/" and the rest "dir/f". The rest is null
// when nothing follows the share, and a missing server end or share gives -1. The rest points into
// path, so path must outlive it.
int ox_path_unc_parts(const char *path, char *prefix, const char **rest) {
  if (path == nullptr || prefix == nullptr || rest == nullptr) return -1;
  const char *p = path;
  while (*p == '/') ++p;
  const char *server_end = std::strchr(p, '/');
  if (server_end == nullptr) return -1;
  const char *share = server_end;
  while (*share == '/') ++share;
  if (*share == '\0') return -1;
  const char *share_end = std::strchr(share, '/');
  const size_t share_len = share_end ? static_cast<size_t>(share_end - share) : std::strlen(share);
  const auto server_len = static_cast<size_t>(server_end - p);
  // "//" server "/" share "/" and the NUL.
  if (server_len + share_len + 5 > OX_PATH_MAX) return -1;
  char *w = prefix;
  std::memcpy(w, "//", 2);
  w += 2;
  std::memcpy(w, p, server_len);
  w += server_len;
  *w++ = '/';
  std::memcpy(w, share, share_len);
  w += share_len;
  *w++ = '/';
  *w = '\0';
  *rest = share_end != nullptr ? share_end + 1 : nullptr;
  return 0;
}

int ox_path_has_windows_drive_letter(const char *text) {
  if (text == nullptr) return 0;
  const char *p = SkipWhite(text);
  return IsAsciiLetter(p[0]) && p[1] == ':' ? 1 : 0;
}

// Tests network paths before the plain '/', since both start with a slash. A relative path gets an
// empty prefix, which ox_path_canonical_path takes as "not rooted".
int ox_path_extract_prefix(const char *path, char *prefix, const char **rest) {
  if (path == nullptr || prefix == nullptr || rest == nullptr) return -1;
  *rest = path;
  if (ox_path_is_unc_path(path)) return ox_path_unc_parts(path, prefix, rest);
  if (ox_path_has_windows_drive_letter(path)) {
    // The letter is the one the drive test found, so white space before it is
    // dropped rather than taken for the drive.
    const char *letter = SkipWhite(path);
    prefix[0] = letter[0];
    prefix[1] = ':';
    // The slash is added whether or not the path has one, so "c:x" and "c:/x" both come out below
    // "c:/".
    prefix[2] = '/';
    prefix[3] = '\0';
    const char *r = letter + 2;
    while (*r == '/') ++r;
    *rest = r;
    return 0;
  }
  if (path[0] == '/') {
    std::memcpy(prefix, "/", 2);
    *rest = path + (path[1] == '/' ? 2 : 1);
    return 0;
  }
  prefix[0] = '\0';
  return 0;
}

// Rewrites a path with forward slashes and without ".", repeated slashes or ".." parts that can be
// resolved: "/a/./b/../c" gives "/a/c". Empty or null input gives an empty text and 0. A newline
// or a lack of room gives -1, and out may then hold a partial result.
int ox_path_canonical_path(const char *path, char *out, size_t cap) {
  if (out == nullptr || cap == 0) return -1;
  if (path == nullptr || *path == '\0') {
    out[0] = '\0';
    return 0;
  }
  if (std::strchr(path, '\n') != nullptr) return -1;
  // A URI is not split into components, as that would merge the two slashes after its scheme.
  if (ox_path_is_zelt_uri(path) || ox_uri_valid_uri(path)) {
    if (out != path) ox_str_ncpy(out, path, cap);
    return 0;
  }
  const size_t work_size = cap < OX_PATH_MAX ? cap : OX_PATH_MAX;
  const size_t len = std::strlen(path);
  // The input itself must fit, even if its canonical form would be shorter.
  if (len >= work_size) return -1;
  char work[OX_PATH_MAX];
  // The work goes on in a copy, so out and path may be the same buffer, as in ox_path_append_ex.
  std::memcpy(work, path, len + 1);
  ox_path_convert_path_to_forward_slashes(work, len);
  char prefix[OX_PATH_MAX];
  const char *rest = nullptr;
  if (ox_path_extract_prefix(work, prefix, &rest) != 0) return -1;
  const size_t plen = std::strlen(prefix);
  if (plen + 1 > cap) return -1;
  std::memcpy(out, prefix, plen + 1);
  // A network path that ends at its share is complete with the prefix.
  if (rest == nullptr) return 0;
  if (plen > 0 && prefix[plen - 1] == '/' && rest[0] == '/') ++rest;
  Out o{out, cap, plen};
  if (CanonicalRest(rest, plen > 0, &o) != 0) return -1;
  // Everything cancelled out, as in "a/..", so the result is the current directory.
  if (o.pos == 0) {
    if (cap < 2) return -1;
    std::memcpy(out, ".", 2);
  }
  return 0;
}

// Appends ".." and lets the canonical form resolve it: "/a/b" gives "/a" and returns 2, "a" gives
// ".", and "/" stays "/". Failures return -1.
int64_t ox_path_parent_dir(const char *path, char *out, size_t cap) {
  if (path == nullptr || *path == '\0') return -1;
  char work[OX_PATH_MAX + 4];
  const size_t len = std::strlen(path);
  const char *up = path[len - 1] == '/' ? ".." : "/..";
  if (len + std::strlen(up) + 1 > sizeof work) return -1;
  std::memcpy(work, path, len);
  std::strcpy(work + len, up);
  if (ox_path_canonical_path(work, out, cap) != 0) return -1;
  return static_cast<int64_t>(std::strlen(out));
}

// Returns out, or null with the reason in *error: ERANGE when the formatted text is too long,
// EINVAL for the other failures. error may be null.
char *ox_path_build_canonical_path(char *out, size_t cap, int *error, const char *format, ...) {
  int dummy = 0;
  int *err = error != nullptr ? error : &dummy;
  if (out == nullptr) {
    *err = EINVAL;
    ox_log_msg(1, kSrc, __LINE__, "ox_path_build_canonical_path: Null buffer");
    return nullptr;
  }
  // The text is formatted here first, so the arguments may point into out.
  char text[OX_PATH_MAX + 1];
  va_list ap;
  va_start(ap, format);
  const int n = format != nullptr ? std::vsnprintf(text, sizeof text, format, ap) : -1;
  va_end(ap);
  if (n < 0) {
    *err = EINVAL;
    return nullptr;
  }
  if (n >= OX_PATH_MAX) {
    *err = ERANGE;
    return nullptr;
  }
  if (ox_path_canonical_path(text, out, cap) != 0) {
    *err = EINVAL;
    return nullptr;
  }
  *err = 0;
  return out;
}

// Null and blank text count as relative. A drive letter alone is not enough: "c:x" is relative and
// "c:/x" is not.
int ox_path_is_relative(const char *text) {
  if (text == nullptr) return 1;
  if (ox_uri_valid_uri(text)) return 0;
  const char *p = SkipWhite(text);
  if (*p == '\0') return 1;
  if (*p == '/' || *p == '\\') return 0;
  if (IsAsciiLetter(p[0]) && p[1] == ':') return p[2] == '/' || p[2] == '\\' ? 0 : 1;
  return 1;
}

// Joins the two texts and then takes the canonical form, so "/a" with "../b" gives "/b". The
// result can therefore lie outside base; ox_path_leaves_home_dir tests a relative path for that.
int ox_path_append_ex(const char *base, const char *relative, char *out, size_t cap, int strip) {
  if (base == nullptr || relative == nullptr || out == nullptr || cap == 0) {
    if (out != nullptr && cap > 0) out[0] = '\0';
    return -1;
  }
  // In these cases base adds nothing, so the result is the canonical form of relative alone.
  if (*base == '\0' || (std::strcmp(base, ".") == 0 && ox_path_is_relative(relative)) ||
      (std::strcmp(base, "/") == 0 && !ox_path_is_relative(relative))) {
    return ox_path_canonical_path(relative, out, cap);
  }
  // The relative text is read after out is written, so a copy keeps it when
  // the two share storage.
  char copy[OX_PATH_MAX];
  const bool overlaps = relative >= out && relative < out + cap;
  if (overlaps) {
    if (ox_str_ncpy(copy, relative, sizeof copy) != 0) {
      out[0] = '\0';
      return -1;
    }
    relative = copy;
  }
  const size_t blen = std::strlen(base);
  const bool sep = base[blen - 1] != '/';
  // Counts base, the added slash and the NUL. With cap 4, "/ab" fails because it would need 5.
  if (blen + (sep ? 1 : 0) + 1 > cap) {
    out[0] = '\0';
    return -1;
  }
  // memmove, because base may lie in out.
  std::memmove(out, base, blen);
  uint64_t off = blen;
  if (sep) out[off++] = '/';
  out[off] = '\0';
  if (strip) {
    while (*relative == '/') ++relative;
  }
  if (ox_str_to(out, relative, cap, &off) != 0) return -1;
  return ox_path_canonical_path(out, out, cap);
}

int ox_path_append(const char *base, const char *relative, char *out, size_t cap) {
  return ox_path_append_ex(base, relative, out, cap, 1);
}

int ox_path_leaves_home_dir(const char *relative) {
  if (relative == nullptr) return 1;
  // The path is read below two probe directories of different names. A path
  // that climbs out ends at the same place from both, which cannot start
  // with both names; one that stays in starts with its probe's name.
  for (const char probe : {'a', 'b'}) {
    char text[OX_PATH_MAX + 3];
    const int n = std::snprintf(text, sizeof text, "/%c/%s", probe, relative);
    char canonical[OX_PATH_MAX];
    if (n < 0 || static_cast<size_t>(n) >= sizeof text ||
        ox_path_canonical_path(text, canonical, sizeof canonical) != 0) {
      return 1;  // unknown counts as leaving
    }
    // One probe is not enough: "../a/x" below "/a" ends at "/a/x" and seems to stay inside. Below
    // "/b" it also ends at "/a/x", which gives it away.
    if (canonical[1] != probe) return 1;
  }
  return 0;
}

// Edits the path in place: leading white space goes, backslashes become slashes and a relative
// path gets a leading slash, so "  a\b" becomes "/a/b". The text must be NUL-terminated, and the
// slashes are already changed when an error is returned.
int ox_path_enforce_rootedness(char *path, size_t cap) {
  if (path == nullptr || cap == 0) return EINVAL;
  const size_t lead = static_cast<size_t>(SkipWhite(path) - path);
  char *text = path + lead;
  for (size_t i = lead; i < cap && path[i] != '\0'; ++i) {
    if (path[i] == '\\') path[i] = '/';
  }
  const size_t len = std::strlen(text);
  if (ox_path_has_windows_drive_letter(text)) {
    // "c:x" depends on the drive's current directory, so it cannot be made rooted by adding a
    // slash.
    if (text[2] != '/') return EINVAL;
  } else if (!ox_path_is_unc_path(text) && text[0] != '/') {
    // The text grows by one byte at most, so the slash and the NUL are counted on top of its
    // length.
    if (len + 2 > cap) return ENAMETOOLONG;
    std::memmove(path + 1, text, len + 1);
    path[0] = '/';
    return 0;
  }
  std::memmove(path, text, len + 1);
  return 0;
}

// Finds ".." as a whole component: "a/../b" counts, "a/..b" does not. The start test comes first,
// so p[-1] is not read before the text.
int ox_path_contains_dotdot(const char *path) {
  if (path == nullptr) return 0;
  for (const char *p = path; *p != '\0'; ++p) {
    if ((p == path || p[-1] == '/') && p[0] == '.' && p[1] == '.' &&
        (p[2] == '/' || p[2] == '\0')) {
      return 1;
    }
  }
  return 0;
}

// Skips leading slashes and returns the slash after the first component: "/b" for "//a/b", null
// for "/a".
char *ox_path_next_dirsep(const char *path) {
  if (path == nullptr) return nullptr;
  const char *p = path;
  while (*p == '/') ++p;
  return const_cast<char *>(std::strchr(p, '/'));
}

int ox_path_is_full_path(const char *text, int *flag) {
  if (!FlagArg(flag) || BadFullPathText(text)) return EINVAL;
  *flag = ox_uri_valid_uri(text) || ox_path_is_unc_path(text) ||
          ox_path_has_windows_drive_letter(text) || text[0] == '/';
  return 0;
}

int ox_path_is_rooted_full_path(const char *text, int *flag) {
  // The second-slash test below keeps network paths out, which ox_path_is_full_path accepts.
  if (!FlagArg(flag) || BadFullPathText(text)) return EINVAL;
  *flag = text[0] == '/' && text[1] != '/';
  return 0;
}

// A path is canonical when converting it changes nothing. Empty text passes, but a path that
// cannot be converted gives EINVAL rather than flag 0.
int ox_path_is_canonical_path(const char *text, int *flag) {
  if (!FlagArg(flag) || text == nullptr) return EINVAL;
  char canonical[OX_PATH_MAX];
  if (ox_path_canonical_path(text, canonical, sizeof canonical) != 0) return EINVAL;
  *flag = std::strcmp(canonical, text) == 0;
  return 0;
}

int ox_path_is_legal_filename(const char *text, int *flag) {
  if (!FlagArg(flag) || text == nullptr || *text == '\0') return EINVAL;
  *flag = std::strpbrk(text, "\n\r\\/") == nullptr && std::strcmp(text, ".") != 0 &&
          std::strcmp(text, "..") != 0;
  return 0;
}

// The flag first holds the canonical result and is then overwritten by the full-path check. A path
// that is not canonical returns 0 with flag 0.
int ox_path_is_legal_full_path(const char *text, int *flag) {
  int rc = ox_path_is_canonical_path(text, flag);
  if (rc != 0 || *flag == 0) return rc;
  return ox_path_is_full_path(text, flag);
}

int ox_path_is_legal_rooted_full_path(const char *text, int *flag) {
  int rc = ox_path_is_canonical_path(text, flag);
  if (rc != 0 || *flag == 0) return rc;
  return ox_path_is_rooted_full_path(text, flag);
}

int ox_path_is_legal_uri(const char *text, int *flag) {
  if (!FlagArg(flag) || text == nullptr || *text == '\0' ||
      std::strpbrk(text, "\n\r\\") != nullptr) {
    return EINVAL;
  }
  *flag = ox_uri_valid_uri(text);
  return 0;
}

int ox_path_is_legal_windows(const char *text, int *flag) {
  if (!FlagArg(flag) || BadFullPathText(text)) return EINVAL;
  bool alone = false;
  const size_t from = WindowsRestStart(text, &alone);
  bool legal = true;
  // A lone "." or ".." is legal, but the walk would refuse it for ending in a dot.
  if (!alone) WindowsWalk(text, from, [&](size_t) { legal = false; });
  *flag = legal;
  return 0;
}

int ox_path_is_legal_for_local_FS(const char *, int *flag) {
  if (!FlagArg(flag)) return EINVAL;
  *flag = 1;
  return 0;
}

// Uses the same walk as ox_path_is_legal_windows and overwrites the refused bytes. With '_',
// "c:a?b./d" becomes "c:a_b_/d", and the drive's colon stays.
int ox_path_to_legal_windows(const char *path, char *out, size_t cap, char replacement) {
  if (out == nullptr || cap == 0) return EINVAL;
  if (path == nullptr || *path == '\0') {
    out[0] = '\0';
    return 0;
  }
  if (std::strpbrk(path, "\n\r") != nullptr) return EINVAL;
  if (ox_str_ncpy(out, path, cap) != 0) return EINVAL;
  // A zero replacement asks for a plain copy.
  if (replacement == '\0') return 0;
  const auto r = static_cast<unsigned char>(replacement);
  // Refuses a replacement that is itself reserved, a space, a control byte or outside ASCII. out
  // already holds the unchanged copy at this point.
  if (r <= 0x20 || r >= 0x80 || std::strchr("\"*/:<>?\\|", r) != nullptr) return EINVAL;
  bool alone = false;
  const size_t from = WindowsRestStart(out, &alone);
  if (!alone) WindowsWalk(out, from, [&](size_t i) { out[i] = replacement; });
  return 0;
}

int ox_path_pathname_has_extension(const char *name, size_t name_len, const char *ext,
                                   size_t ext_len) {
  // The name must be longer than the extension, so ".log" alone does not have the extension
  // ".log". The test also keeps the start of the comparison inside name.
  if (name == nullptr || ext == nullptr || ext_len == 0 || ext_len >= name_len) return 0;
  return std::memcmp(name + name_len - ext_len, ext, ext_len) == 0 ? 1 : 0;
}

void ox_path_init(ox_path_t *path) {
  if (path == nullptr) return;
  path->root[0] = '\0';
  path->count = 0;
  // An entry with a null start marks the end of the list, and the functions that change the list
  // keep it after the last component.
  path->components[0].start = nullptr;
  path->components[0].length = 0;
}

// Splits text at slashes and applies the components to what path already holds. The components
// point into text, so text must outlive path. Leading slashes are skipped without setting the
// root, and on an error the components added so far stay.
int ox_path_string_to_path(ox_path_t *path, const char *text) {
  if (path == nullptr || text == nullptr) return 0;
  const char *p = text;
  while (*p == '/') ++p;
  while (*p != '\0') {
    const char *start = p;
    while (*p != '\0' && *p != '/') ++p;
    const int rc = ox_path_change_directory(path, start, static_cast<size_t>(p - start));
    if (rc != 0) return rc;
    while (*p == '/') ++p;
  }
  return 0;
}

int ox_path_change_directory(ox_path_t *path, const char *component, size_t length) {
  if (path == nullptr || component == nullptr || length == 0) return 0;
  if (component[0] == '.' && (length == 1 || component[1] == '/')) return 0;
  // Since ".." removes a named component when there is one, components kept as ".." stand at the
  // front of a list built here. From an empty list, ".." and "a" followed by ".." leave just "..".
  if (IsDotDot(component, length) && ox_path_can_go_up_a_directory(path)) {
    // With a root and no components, ".." is accepted and changes nothing: the path stays at its
    // root.
    if (path->count > 0) {
      --path->count;
      path->components[path->count].start = nullptr;
      path->components[path->count].length = 0;
    }
    return 0;
  }
  // After a push count can equal OX_PATH_COMPONENTS_MAX, and the end mark goes at that index, so
  // the array needs one entry more than the limit.
  if (path->count >= OX_PATH_COMPONENTS_MAX) return OX_EBUFFER;
  path->components[path->count].start = component;
  path->components[path->count].length = length;
  ++path->count;
  path->components[path->count].start = nullptr;
  path->components[path->count].length = 0;
  return 0;
}

int ox_path_can_go_up_a_directory(const ox_path_t *path) {
  if (path == nullptr) return 0;
  // An empty list can take ".." when a root is set. Without a root, the ".." has to be stored by
  // ox_path_change_directory.
  if (path->count == 0) return path->root[0] != '\0' ? 1 : 0;
  for (uint32_t i = 0; i < path->count; ++i) {
    const ox_path_component_t &c = path->components[i];
    if (!IsDotDot(c.start, c.length)) return 1;
  }
  return 0;
}

int ox_path_path_to_string(const ox_path_t *path, char *out, size_t cap) {
  if (path == nullptr || out == nullptr || cap == 0) return -1;
  uint64_t off = 0;
  out[0] = '\0';
  if (ox_str_to(out, path->root, cap, &off) != 0) return -1;
  for (uint32_t i = 0; i < path->count; ++i) {
    const ox_path_component_t &c = path->components[i];
    // No slash is put between the root and the first component, so the root must bring its own.
    const size_t sep = i > 0 ? 1 : 0;
    // off is below cap here, so the subtraction does not wrap. The added 1 is for the NUL.
    if (sep + c.length + 1 > cap - off) return -1;
    if (sep) out[off++] = '/';
    std::memcpy(out + off, c.start, c.length);
    off += c.length;
    out[off] = '\0';
  }
  // A path without root and components is the current directory.
  if (off == 0) return ox_str_ncpy(out, ".", cap) == 0 ? 0 : -1;
  return 0;
}

}  // extern "C"
