/*
 * Builds NUL-terminated text in caller-owned buffers, never writing past a given capacity. Plain
 * copies end up in ox_str_nto and formatted ones in ox_str_vprintf_to; both write at *off and
 * advance it to the new NUL, so chained calls append. Text that doesn't fit is cut back to a whole
 * UTF-8 character and reported as OX_EBUFFER. The resize forms run the same appends through
 * GrowUntilFits, which reallocates and retries on that code, so their buffers must be null or come
 * from malloc.
 */
#include "oxplatform/oxstring.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"

namespace oxp {
namespace {

constexpr size_t kDefaultResizeCap = 1024;

// Empties the text when there is room for the NUL at all.
void ClearFirst(char *buf, size_t cap) {
  if (buf != nullptr && cap >= 1) buf[0] = '\0';
}

// Only the capacity and offset are logged: the text may be a secret.
void LogArgFailure(const char *fn, size_t cap, uint64_t off) {
  ox_log_msg(3, __FILE__, __LINE__, "Warning: %s failure, args capacity %zu offset %llu", fn, cap,
             static_cast<unsigned long long>(off));
}

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs one bounded append into a growing buffer until it fits, doubling the
// capacity each time it was cut. The buffer belongs to the caller throughout.
template <typename Append>
int GrowUntilFits(char **buf, size_t *cap, uint64_t *off, Append append) {
  // realloc on a null pointer allocates, so a caller may begin with a null buffer and capacity 0.
  // A new buffer starts as empty text.
  if (*cap == 0 || *buf == nullptr) {
    size_t want = *cap == 0 ? kDefaultResizeCap : *cap;
    auto *p = static_cast<char *>(std::realloc(*buf, want));
    if (p == nullptr) return ENOMEM;
    if (*buf == nullptr) p[0] = '\0';
    *buf = p;
    *cap = want;
  }
  // A cut append has already moved *off past the part it kept, so each retry must go back to this
  // position.
  const uint64_t start = *off;
  for (;;) {
    int rc = append(*buf, *cap, off);
    if (rc != OX_EBUFFER) return rc;
    if (*cap > SIZE_MAX / 2) return ENOMEM;
    // The result goes to p first: if realloc fails, the caller's buffer is still valid and still
    // theirs to free.
    auto *p = static_cast<char *>(std::realloc(*buf, *cap * 2));
    if (p == nullptr) return ENOMEM;
    *buf = p;
    *cap *= 2;
    *off = start;
  }
}

}  // namespace
}  // namespace oxp

using namespace oxp;

extern "C" {

// Examines just the last character, not the whole text. With a null len the text must be
// NUL-terminated. On EINVAL neither text nor length changes.
int ox_utf8_trim_trailing_partial(char *text, uint64_t *len) {
  if (text == nullptr) return EINVAL;
  uint64_t n = len != nullptr ? *len : strlen(text);
  if (n == 0) return 0;
  auto *s = reinterpret_cast<unsigned char *>(text);
  unsigned char last = s[n - 1];
  if (last < 0x80) return 0;
  // A lead byte announces at least one more byte, so in last place it is always incomplete.
  if (last >= 0xC0) {
    s[n - 1] = '\0';
    if (len != nullptr) *len = n - 1;
    return 0;
  }
  // A continuation byte: find its lead byte, looking back no further than the
  // longest character a lead byte can announce.
  constexpr uint64_t kMaxCharLen = 6;
  uint64_t lead = n - 1;
  for (;;) {
    if (n - lead >= kMaxCharLen || lead == 0) return EINVAL;
    --lead;
    if (s[lead] < 0x80) return EINVAL;
    if (s[lead] >= 0xC0) break;
  }
  unsigned char c = s[lead];
  // The lead byte's high bits give the length: 0xE2 announces 3. For 'a' E2 82, lead is 1 and 2
  // bytes are present, so the length drops from 3 to 1.
  uint64_t want = c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : c < 0xFC ? 5 : 6;
  if (n - lead == want) return 0;
  s[lead] = '\0';
  if (len != nullptr) *len = lead;
  return 0;
}

// Copies at most n bytes of text. On bad arguments the whole buffer is emptied, not just the part
// from *off, and *off keeps its value.
int ox_str_nto(char *buf, const char *text, size_t n, size_t cap, uint64_t *off) {
  uint64_t local = 0;
  uint64_t *pos = off != nullptr ? off : &local;
  if (buf == nullptr || text == nullptr || *pos >= cap) {
    LogArgFailure("ox_str_to", cap, *pos);
    if (buf != nullptr) ClearFirst(buf, cap);
    return EINVAL;
  }
  // One byte is held back for the NUL; the check above keeps this subtraction from wrapping.
  size_t room = cap - static_cast<size_t>(*pos) - 1;
  size_t len = strnlen(text, n);
  size_t take = len < room ? len : room;
  // memmove allows text to overlap the destination.
  std::memmove(buf + *pos, text, take);
  *pos += take;
  buf[*pos] = '\0';
  if (len <= room) return 0;
  // The result is ignored on purpose: text that isn't UTF-8 simply stays cut at the byte limit.
  ox_utf8_trim_trailing_partial(buf, pos);
  return OX_EBUFFER;
}

int ox_str_to(char *buf, const char *text, size_t cap, uint64_t *off) {
  return ox_str_nto(buf, text, SIZE_MAX, cap, off);
}

int ox_str_ncpy(char *buf, const char *text, size_t cap) {
  return ox_str_to(buf, text, cap, nullptr);
}

int ox_str_ncat(char *buf, const char *text, size_t cap) {
  if (buf == nullptr || text == nullptr) return EINVAL;
  // Appending nothing succeeds even if buf is full or has no NUL.
  if (text[0] == '\0') return 0;
  size_t used = strnlen(buf, cap);
  if (used >= cap) return OX_EBUFFER;
  uint64_t off = used;
  return ox_str_to(buf, text, cap, &off);
}

// *off must lie below *cap unless *cap is 0, or the append returns EINVAL. text must not point
// into *buf, because growing may move it.
int ox_str_nto_resize(char **buf, const char *text, size_t n, size_t *cap, uint64_t *off) {
  if (buf == nullptr || text == nullptr || cap == nullptr || off == nullptr) return EINVAL;
  return GrowUntilFits(
      buf, cap, off, [&](char *b, size_t c, uint64_t *o) { return ox_str_nto(b, text, n, c, o); });
}

int ox_str_to_resize(char **buf, const char *text, size_t *cap, uint64_t *off) {
  return ox_str_nto_resize(buf, text, SIZE_MAX, cap, off);
}

int ox_str_ncat_resize(char **buf, const char *text, size_t *cap) {
  if (buf == nullptr || text == nullptr || cap == nullptr) return EINVAL;
  uint64_t off = (*buf != nullptr && *cap > 0) ? strnlen(*buf, *cap) : 0;
  // Here off equals *cap, which the append would refuse with EINVAL instead of asking for growth.
  if (*buf != nullptr && *cap > 0 && off >= *cap) {
    // Full without a NUL: make room for one before appending.
    if (*cap > SIZE_MAX / 2) return ENOMEM;
    auto *p = static_cast<char *>(std::realloc(*buf, *cap * 2));
    if (p == nullptr) return ENOMEM;
    *buf = p;
    *cap *= 2;
  }
  const uint64_t start = off;
  return GrowUntilFits(buf, cap, &off, [&](char *b, size_t c, uint64_t *o) {
    // Restores the old end before each attempt: the byte may be fresh from realloc, or hold text
    // from a cut attempt.
    b[start] = '\0';
    return ox_str_to(b, text, c, o);
  });
}

int ox_trimmed_str_to(char *buf, const char *text, size_t cap, uint64_t *off) {
  uint64_t local = 0;
  uint64_t *pos = off != nullptr ? off : &local;
  if (buf == nullptr || text == nullptr || *pos >= cap) {
    ox_log_msg(3, __FILE__, __LINE__, "ox_trimmed_str_to failure, args capacity %zu offset %llu",
               cap, static_cast<unsigned long long>(*pos));
    if (buf != nullptr) ClearFirst(buf, cap);
    return EINVAL;
  }
  while (IsSpace(static_cast<unsigned char>(*text))) ++text;
  size_t len = strlen(text);
  while (len > 0 && IsSpace(static_cast<unsigned char>(text[len - 1]))) --len;
  size_t room = cap - static_cast<size_t>(*pos) - 1;
  if (len <= room) return ox_str_nto(buf, text, len, cap, pos);
  // len exceeds room, so the cut falls inside the trimmed part and the trailing blanks are never
  // reached. "  abcdef  " with capacity 5 gives "abcd" and OX_EBUFFER.
  return ox_str_to(buf, text, cap, pos);
}

int _ox_str_multito_IMPL(char *buf, size_t cap, uint64_t *off, const char *t1, const char *t2,
                         const char *t3, const char *t4, const char *t5, const char *t6,
                         const char *t7, const char *t8, const char *t9, const char *end) {
  // Unused slots are null, so a value here means more than nine texts; it is refused before
  // anything is written.
  if (end != nullptr) return EINVAL;
  const char *texts[] = {t1, t2, t3, t4, t5, t6, t7, t8, t9};
  uint64_t local = 0;
  uint64_t *pos = off != nullptr ? off : &local;
  for (const char *t : texts) {
    if (t == nullptr) break;
    int rc = ox_str_to(buf, t, cap, pos);
    // Pieces already appended stay in the buffer, and *pos marks their end.
    if (rc != 0) return rc;
  }
  return 0;
}

int _ox_str_multicat_IMPL(char *buf, size_t cap, const char *t1, const char *t2, const char *t3,
                          const char *t4, const char *t5, const char *t6, const char *t7,
                          const char *t8, const char *t9, const char *end) {
  if (buf == nullptr) return EINVAL;
  uint64_t off = strnlen(buf, cap);
  if (off >= cap) return OX_EBUFFER;
  return _ox_str_multito_IMPL(buf, cap, &off, t1, t2, t3, t4, t5, t6, t7, t8, t9, end);
}

size_t ox_str_nlen(const char *text, size_t n) {
  return text != nullptr ? strnlen(text, n) : 0;
}

// The copy comes from strndup, so the caller releases it with free.
char *ox_str_ndup(const char *text, size_t n) {
  if (text == nullptr) {
    ox_log_msg(1, __FILE__, __LINE__, "ox_str_ndup() called with null string");
    return nullptr;
  }
  return strndup(text, n);
}

int ox_str_vprintf_to(char *buf, size_t cap, uint64_t *off, const char *fmt, va_list ap) {
  uint64_t local = 0;
  uint64_t *pos = off != nullptr ? off : &local;
  if (buf == nullptr) return EINVAL;
  if (fmt == nullptr || *pos >= cap) {
    ClearFirst(buf, cap);
    return EINVAL;
  }
  // Unlike in ox_str_nto, room includes the NUL here, as vsnprintf expects.
  size_t room = cap - static_cast<size_t>(*pos);
  va_list cp;
  // Formatting consumes a va_list. Working on a copy leaves ap usable when the resize form formats
  // again after growing.
  va_copy(cp, ap);
  errno = 0;
  int n = vsnprintf(buf + *pos, room, fmt, cp);
  int err = errno;
  va_end(cp);
  if (n < 0) {
    buf[*pos] = '\0';
    return err != 0 ? err : EINVAL;
  }
  // n excludes the NUL, so n == room already means that the last byte was lost.
  if (static_cast<size_t>(n) < room) {
    *pos += static_cast<size_t>(n);
    return 0;
  }
  // vsnprintf kept the first room - 1 bytes; cut them back to a whole
  // character, so no temporary copy of the text is needed.
  *pos += room - 1;
  ox_utf8_trim_trailing_partial(buf, pos);
  return OX_EBUFFER;
}

int ox_str_printf_to(char *buf, size_t cap, uint64_t *off, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = ox_str_vprintf_to(buf, cap, off, fmt, ap);
  va_end(ap);
  return rc;
}

int ox_str_vprintf_to_resize(char **buf, size_t *cap, uint64_t *off, const char *fmt, va_list ap) {
  if (buf == nullptr || cap == nullptr || off == nullptr || fmt == nullptr) return EINVAL;
  return GrowUntilFits(buf, cap, off, [&](char *b, size_t c, uint64_t *o) {
    return ox_str_vprintf_to(b, c, o, fmt, ap);
  });
}

int ox_str_printf_to_resize(char **buf, size_t *cap, uint64_t *off, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = ox_str_vprintf_to_resize(buf, cap, off, fmt, ap);
  va_end(ap);
  return rc;
}

}  // extern "C"
