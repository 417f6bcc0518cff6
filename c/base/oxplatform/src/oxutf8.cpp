// UTF-8 and UTF-16 text, and URI scheme checks.
#include "oxplatform/oxutf8.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "oxplatform/oxerrno.h"

namespace {

using u8 = unsigned char;

// The length of a character announced by its first byte, for stepping.
size_t StepLength(u8 c) {
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  if (c < 0xFC) return 5;
  return 6;
}

// The length of a well-formed character with lead byte c, and the allowed
// range of its second byte; 0 for a byte that cannot lead.
size_t LeadInfo(u8 c, u8 *lo, u8 *hi) {
  *lo = 0x80;
  *hi = 0xBF;
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return 2;
  if (c == 0xE0) *lo = 0xA0;
  if (c == 0xED) *hi = 0x9F;
  if (c < 0xF0) return 3;
  if (c == 0xF0) *lo = 0x90;
  if (c == 0xF4) *hi = 0x8F;
  if (c < 0xF5) return 4;
  return 0;
}

bool IsCont(u8 c) {
  return (c & 0xC0) == 0x80;
}

// The number of bytes of the well-formed character at s within avail bytes,
// or 0 when it is ill-formed or incomplete; *bad is the index of the last
// byte of its broken start then. Never reads past avail.
size_t Decode(const u8 *s, size_t avail, uint32_t *cp, size_t *bad) {
  *bad = 0;
  if (avail == 0) return 0;
  u8 lo = 0, hi = 0;
  const size_t n = LeadInfo(s[0], &lo, &hi);
  if (n == 0) return 0;
  if (n == 1) {
    *cp = s[0];
    return 1;
  }
  if (avail < 2 || s[1] < lo || s[1] > hi) return 0;
  uint32_t v = s[0] & (0xFF >> (n + 1));
  v = (v << 6) | (s[1] & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    if (avail <= i || !IsCont(s[i])) {
      *bad = i - 1;
      return 0;
    }
    v = (v << 6) | (s[i] & 0x3F);
  }
  *cp = v;
  return n;
}

// Writes code point cp (at most U+FFFF, or a lone surrogate) or a pair's
// code point as UTF-8; returns the byte count. out may be null to count.
size_t PutUtf8(uint32_t cp, char *out) {
  u8 b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<u8>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<u8>(0xC0 | (cp >> 6));
    b[1] = static_cast<u8>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<u8>(0xE0 | (cp >> 12));
    b[1] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<u8>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<u8>(0xF0 | (cp >> 18));
    b[1] = static_cast<u8>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<u8>(0x80 | (cp & 0x3F));
    n = 4;
  }
  if (out != nullptr) std::memcpy(out, b, n);
  return n;
}

bool IsHigh(uint16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(uint16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Runs over units and their 0 unit, calling put(code point) for each
// character; false when strict mode meets a lone surrogate.
template <typename Put>
bool WalkUtf16(const uint16_t *units, bool lenient, Put put) {
  for (size_t i = 0;; ++i) {
    const uint16_t u = units[i];
    if (IsHigh(u) && IsLow(units[i + 1])) {
      put(0x10000 + ((static_cast<uint32_t>(u - 0xD800) << 10) | (units[i + 1] - 0xDC00)));
      ++i;
      continue;
    }
    if ((IsHigh(u) || IsLow(u)) && !lenient) return false;
    put(u);
    if (u == 0) return true;
  }
}

bool SchemeChar(u8 c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

extern "C" {

size_t ox_utf8_len(const char *text) {
  return text != nullptr ? std::strlen(text) : 0;
}

size_t ox_utf16_len(const uint16_t *units) {
  if (units == nullptr) return 0;
  size_t n = 0;
  while (units[n] != 0) ++n;
  return n;
}

size_t ox_utf8_charlength(const char *text) {
  if (text == nullptr) return 0;
  size_t count = 0;
  for (const char *p = text; *p != '\0'; ++count) p = ox_utf8_jump_to_char(p, 1);
  return count;
}

char *ox_utf8_jump_to_char(const char *text, size_t count) {
  if (text == nullptr || *text == '\0') return nullptr;
  const char *p = text;
  for (size_t i = 0; i < count && *p != '\0'; ++i) {
    // The announced length is taken only as far as the text goes: a lead
    // byte near the end never steps past the NUL.
    const size_t n = StepLength(static_cast<u8>(*p));
    for (size_t k = 0; k < n && *p != '\0'; ++k) ++p;
  }
  return const_cast<char *>(p);
}

int ox_utf8_is_valid(const char *text, size_t length) {
  if (text == nullptr) return 0;
  const auto *s = reinterpret_cast<const u8 *>(text);
  size_t pos = 0;
  for (;;) {
    if (pos == length) return s[pos] == 0 ? 1 : 0;
    if (s[pos] == 0) return 1;
    uint32_t cp = 0;
    size_t bad = 0;
    const size_t n = Decode(s + pos, length - pos, &cp, &bad);
    if (n == 0) return 0;
    pos += n;
  }
}

size_t ox_utf8_well_formed_length(const char *text, size_t length) {
  if (text == nullptr) return 0;
  const auto *s = reinterpret_cast<const u8 *>(text);
  size_t pos = 0;
  while (pos < length && s[pos] != 0) {
    uint32_t cp = 0;
    size_t bad = 0;
    const size_t n = Decode(s + pos, length - pos, &cp, &bad);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

const char *ox_utf8c_find_invalid_byte(const char *seq, size_t avail) {
  if (seq == nullptr || avail == 0) return nullptr;
  uint32_t cp = 0;
  size_t bad = 0;
  if (Decode(reinterpret_cast<const u8 *>(seq), avail, &cp, &bad) != 0) return nullptr;
  return seq + bad;
}

int ox_utf8_replace_invalid_sequence(char *out, const char *text, size_t *size, const char *repl,
                                     size_t repl_len) {
  if (out == nullptr || text == nullptr || size == nullptr || *size == 0) return EINVAL;
  static const char kDefault[] = "\xEF\xBF\xBD";
  if (repl == nullptr) {
    repl = kDefault;
    repl_len = 3;
  }
  const size_t cap = *size;
  const size_t len = std::strlen(text);
  size_t in = 0, written = 0;
  int rc = 0;
  while (in < len) {
    const char *bad = ox_utf8c_find_invalid_byte(text + in, len - in);
    const char *piece;
    size_t piece_len, next;
    if (bad != nullptr) {
      piece = repl;
      piece_len = repl_len;
      next = static_cast<size_t>(bad - text) + 1;
    } else {
      piece = text + in;
      piece_len = StepLength(static_cast<u8>(text[in]));
      next = in + piece_len;
    }
    // The piece and the NUL behind it must fit.
    if (piece_len >= cap - written) {
      out[written] = '\0';
      *size = written;
      return OX_EBUFFER;
    }
    std::memcpy(out + written, piece, piece_len);
    written += piece_len;
    if (bad != nullptr) rc = OX_EILLUTFSTR;
    in = next;
  }
  out[written] = '\0';
  *size = written;
  return rc;
}

int ox_utf8_to_utf16(const char *text, int /*lenient*/, uint16_t *out, size_t *size) {
  if (text == nullptr || size == nullptr || (out == nullptr && *size != 0)) return EINVAL;
  const auto *s = reinterpret_cast<const u8 *>(text);
  const size_t len = std::strlen(text);
  size_t units = 1;  // the 0 unit
  for (size_t pos = 0; pos < len;) {
    uint32_t cp = 0;
    size_t bad = 0;
    const size_t n = Decode(s + pos, len - pos, &cp, &bad);
    if (n == 0) return EINVAL;
    units += cp > 0xFFFF ? 2 : 1;
    pos += n;
  }
  if (*size / 2 < units) {
    *size = units * 2;
    return ERANGE;
  }
  size_t k = 0;
  for (size_t pos = 0; pos < len;) {
    uint32_t cp = 0;
    size_t bad = 0;
    pos += Decode(s + pos, len - pos, &cp, &bad);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out[k++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
      out[k++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[k++] = static_cast<uint16_t>(cp);
    }
  }
  out[k] = 0;
  *size = k * 2;
  return 0;
}

int ox_utf16_to_utf8(const uint16_t *units, int lenient, char *out, size_t *size) {
  if (units == nullptr || size == nullptr || (out == nullptr && *size != 0)) return EINVAL;
  size_t total = 0;
  if (!WalkUtf16(units, lenient != 0, [&](uint32_t cp) { total += PutUtf8(cp, nullptr); })) {
    return EINVAL;
  }
  if (*size < total) {
    *size = total;
    return ERANGE;
  }
  size_t k = 0;
  WalkUtf16(units, lenient != 0, [&](uint32_t cp) { k += PutUtf8(cp, out + k); });
  return 0;
}

char *ox_utf8_compress_string_with_ellipsis(const char *text, char *out, size_t width, int mode) {
  if (text == nullptr || *text == '\0' || width <= 2) return nullptr;
  const size_t len = std::strlen(text);
  if (!ox_utf8_is_valid(text, len)) return nullptr;
  const size_t n = ox_utf8_charlength(text);
  // The result is head bytes of the start, the ellipsis (when anything was
  // removed) and tail bytes of the end.
  size_t head = len, tail = 0;
  bool dots = false;
  if (n > width) {
    dots = true;
    size_t keep_start = 0, keep_end = 0;
    if (mode < 0) {
      keep_end = width - 3;
    } else if (mode > 0) {
      keep_start = width - 3;
    } else {
      keep_start = (width - 3) / 2;
      keep_end = (width - 2) / 2;
    }
    head = static_cast<size_t>(ox_utf8_jump_to_char(text, keep_start) - text);
    tail = len - static_cast<size_t>(ox_utf8_jump_to_char(text, n - keep_end) - text);
  }
  const size_t total = head + (dots ? 3 : 0) + tail;
  char *dst = out;
  if (dst == nullptr) {
    dst = static_cast<char *>(std::malloc(total + 1));
    if (dst == nullptr) return nullptr;
  }
  std::memmove(dst, text, head);
  if (dots) std::memcpy(dst + head, "...", 3);
  std::memmove(dst + total - tail, text + len - tail, tail);
  dst[total] = '\0';
  return dst;
}

int ox_uri_valid_scheme(const char *text, size_t length) {
  if (text == nullptr || length == 0) return 0;
  for (size_t i = 0; i < length; ++i) {
    if (!SchemeChar(static_cast<u8>(text[i]), i == 0)) return 0;
  }
  return 1;
}

int ox_uri_valid_scheme_term(const char *text) {
  return ox_uri_valid_scheme(text, ox_utf8_len(text));
}

int ox_uri_valid_uri(const char *text) {
  if (text == nullptr) return 0;
  const char *colon = std::strchr(text, ':');
  if (colon == nullptr) return 0;
  const auto scheme_len = static_cast<size_t>(colon - text);
  if (scheme_len < 2 || !ox_uri_valid_scheme(text, scheme_len)) return 0;
  return colon[1] == '/' && colon[2] == '/' ? 1 : 0;
}

}  // extern "C"
