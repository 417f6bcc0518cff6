// Text utilities: numbers, case, counting, wildcards, tokens and lists.
#include "oxplatform/oxstrutil.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"

namespace {

constexpr int kMaxTokens = 999;
constexpr uint64_t kMaxSize = 9223372036854775807ull;  // 2^63 - 1

// The value of c as a digit of any base up to 36, or 99.
unsigned DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Formats one number into a buffer sized for the longest text of its type.
template <typename T>
char *Format(char *buf, size_t size, const char *fmt, T value) {
  std::snprintf(buf, size, fmt, value);
  return buf;
}

// ox_str_ahtoll_err narrowed to a 32-bit type: ERANGE when the value does not fit.
template <typename T>
int ParseNarrow(const char *text, T *value, const char **end) {
  if (value == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  int64_t v = 0;
  const int rc = ox_str_ahtoll_err(text, &v, end);
  if (rc != 0) return rc;
  if (v < std::numeric_limits<T>::min() || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return ERANGE;
  *value = static_cast<T>(v);
  return 0;
}

// Maps text through a case table into dst (which may be text itself).
char *MapCase(const char *text, char *dst, int (*map)(int)) {
  size_t i = 0;
  for (; text[i] != '\0'; ++i) dst[i] = static_cast<char>(map(static_cast<unsigned char>(text[i])));
  dst[i] = '\0';
  return dst;
}

char *MapCaseCopy(const char *text, int (*map)(int)) {
  if (text == nullptr) return nullptr;
  auto *dst = static_cast<char *>(std::malloc(std::strlen(text) + 1));
  return dst != nullptr ? MapCase(text, dst, map) : nullptr;
}

// Frees what a failed tokenisation holds and reports code.
int TokenizeFail(char *work, char **tokens, char ***out, int *count, int code) {
  std::free(work);
  std::free(tokens);
  *out = nullptr;
  *count = 0;
  return code;
}

}  // namespace

extern "C" {

char *ox_str_itoa(int32_t value, char *buf) {
  return Format(buf, OX_STR_ITOA_SIZE, "%" PRId32, value);
}
char *ox_str_uitoa(uint32_t value, char *buf) {
  return Format(buf, OX_STR_UITOA_SIZE, "%" PRIu32, value);
}
char *ox_str_lltoa(int64_t value, char *buf) {
  return Format(buf, OX_STR_LLTOA_SIZE, "%" PRId64, value);
}
char *ox_str_ulltoa(uint64_t value, char *buf) {
  return Format(buf, OX_STR_ULLTOA_SIZE, "%" PRIu64, value);
}
char *ox_str_ftoa(double value, char *buf) {
  return Format(buf, OX_STR_FTOA_SIZE, "%f", value);
}

int ox_str_atoi(const char *text) {
  return text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
}
long ox_str_atol(const char *text) {
  return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}
long long ox_str_atoll(const char *text) {
  return text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
}
double ox_str_atof(const char *text) {
  return text != nullptr ? std::strtod(text, nullptr) : 0;
}

int ox_str_ahtoll_err(const char *text, int64_t *value, const char **end) {
  if (text == nullptr || value == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  while (std::isspace(*p)) ++p;
  const bool negative = *p == '-';
  if (negative) ++p;
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') {
    base = 8;
    p += 1;
  } else if (p[0] == '%') {
    base = 2;
    p += 1;
  }
  // The magnitude is gathered unsigned against the limit of the sign, so the
  // most negative value is accepted and nothing wraps.
  const uint64_t limit = negative ? (1ull << 63) : kMaxSize;
  uint64_t magnitude = 0;
  bool digits = false, overflow = false;
  for (unsigned d; (d = DigitValue(*p)) < base; ++p) {
    digits = true;
    if (magnitude > (limit - d) / base) overflow = true;
    if (!overflow) magnitude = magnitude * base + d;
  }
  if (end != nullptr) *end = reinterpret_cast<const char *>(p);
  if (!digits) return EINVAL;
  if (overflow) return ERANGE;
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return 0;
}

int ox_str_ahtoi_err(const char *text, int32_t *value, const char **end) {
  return ParseNarrow(text, value, end);
}

int ox_str_ahtou_err(const char *text, uint32_t *value, const char **end) {
  return ParseNarrow(text, value, end);
}

int64_t ox_str_ahtoll(const char *text) {
  int64_t v = 0;
  return ox_str_ahtoll_err(text, &v, nullptr) == 0 ? v : 0;
}

int32_t ox_str_ahtoi(const char *text) {
  const int64_t v = ox_str_ahtoll(text);
  return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : 0;
}

int ox_str_to_si_binary(const char *text, uint64_t *value) {
  if (text == nullptr || value == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  if (*text == '\0') return EINVAL;
  char *after = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &after, 10);
  if (errno != 0) return errno;
  // A text without a number would otherwise read as a size of 0.
  if (after == text) return EINVAL;
  struct Unit {
    char letter;
    uint64_t limit;
    unsigned shift;
  };
  static constexpr Unit kUnits[] = {
      {'K', 9007199254740991ull, 10}, {'M', 8796093022207ull, 20}, {'G', 8589934591ull, 30},
      {'T', 8388607ull, 40},          {'P', 8191ull, 50},          {'E', 7ull, 60},
  };
  const auto c = static_cast<unsigned char>(*after);
  uint64_t limit = kMaxSize;
  unsigned shift = 0;
  if (c != '\0' && !std::isspace(c)) {
    const Unit *u = nullptr;
    for (const Unit &k : kUnits) {
      if (std::toupper(c) == k.letter) u = &k;
    }
    if (u == nullptr) return EINVAL;
    limit = u->limit;
    shift = u->shift;
  }
  // White space after the number takes the same limit as the end of the text,
  // so no size above 2^63 - 1 is ever handed out.
  if (n > limit) return ERANGE;
  *value = static_cast<uint64_t>(n) << shift;
  return 0;
}

size_t ox_str_nspn(const char *bytes, size_t n, const char *set) {
  if (bytes == nullptr || set == nullptr) return 0;
  size_t i = 0;
  while (i < n && (bytes[i] == '\0' || std::strchr(set, bytes[i]) != nullptr)) ++i;
  return i;
}

char *ox_str_tolower(const char *text) {
  return MapCaseCopy(text, std::tolower);
}
char *ox_str_toupper(const char *text) {
  return MapCaseCopy(text, std::toupper);
}
char *ox_str_lowerize(char *text) {
  return text != nullptr ? MapCase(text, text, std::tolower) : nullptr;
}
char *ox_str_upperize(char *text) {
  return text != nullptr ? MapCase(text, text, std::toupper) : nullptr;
}

size_t ox_str_cntchr(const char *text, int c) {
  if (text == nullptr) return 0;
  size_t n = 0;
  for (; *text != '\0'; ++text) n += *text == static_cast<char>(c);
  return n;
}

void ox_str_repchr(char *text, int c, int r) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    if (*text == static_cast<char>(c)) *text = static_cast<char>(r);
  }
}

int ox_str_tail_cmp(const char *text, const char *tail) {
  if (text == nullptr || tail == nullptr) return 1;
  const size_t n = std::strlen(text), m = std::strlen(tail);
  if (m > n) return 1;
  return std::memcmp(text + n - m, tail, m) == 0 ? 0 : 1;
}

int ox_str_wildcard_strcmp(const char *pattern, const char *text) {
  if (pattern == nullptr || text == nullptr) return 1;
  // Only the most recent "*" is ever retried: when the rest after a later "*"
  // fails from every position, starting an earlier "*" further on can only
  // start that later one further on too. This keeps the time polynomial.
  const char *p = pattern, *t = text;
  const char *star_p = nullptr, *star_t = nullptr;
  for (;;) {
    if (*p == '\0') {
      if (*t == '\0') return 0;
    } else if (*t == '\0') {
      if (p[0] == '*' && p[1] == '\0') return 0;
    } else if (*p == '*') {
      if (p[1] == '\0') return 0;
      star_p = p + 1;
      star_t = t;
      p = star_p;
      continue;
    } else {
      const char *lit = *p == '\\' && p[1] != '\0' ? p + 1 : p;
      if (*p == '?' || *lit == *t) {
        p = lit + 1;
        ++t;
        continue;
      }
    }
    // A mismatch: the last "*" starts its rest one byte later, as long as a
    // byte is left for it.
    if (star_p == nullptr || *++star_t == '\0') return 1;
    p = star_p;
    t = star_t;
  }
}

int ox_str_wildcards_present(const char *text) {
  if (text == nullptr) return 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '\\') {
      if (p[1] == '\0') break;
      ++p;
    } else if (*p == '*' || *p == '?') {
      return 1;
    }
  }
  return 0;
}

int ox_str_tokenize(const char *text, char ***tokens, int *count) {
  if (text == nullptr || tokens == nullptr || count == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  *tokens = nullptr;
  *count = 0;
  const size_t len = std::strlen(text);
  if (len == 0) return 0;
  // Every token needs its bytes and a NUL; an unquoted token gives up at
  // least the blank behind it (or is the last), a quoted one its two quotes,
  // so the text's length plus one always holds them.
  const size_t cap = len + 1;
  auto *work = static_cast<char *>(std::malloc(cap));
  if (work == nullptr) return ENOMEM;
  char *starts[kMaxTokens];
  int n = 0;
  size_t used = 0;
  size_t i = 0;
  while (i < len) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t from, to;
    const char q = text[i];
    if (q == '"' || q == '\'') {
      const char *close = i + 1 < len ? std::strchr(text + i + 1, q) : nullptr;
      if (close == nullptr) return TokenizeFail(work, nullptr, tokens, count, OX_ETOKENIZER);
      from = i + 1;
      to = static_cast<size_t>(close - text);
      i = to + 1;
    } else {
      from = i;
      while (i < len && text[i] != ' ') ++i;
      to = i;
    }
    if (n == kMaxTokens) return TokenizeFail(work, nullptr, tokens, count, OX_ETOKENIZER);
    const size_t tlen = to - from;
    if (tlen + 1 > cap - used) return TokenizeFail(work, nullptr, tokens, count, OX_ETOKENIZER);
    std::memcpy(work + used, text + from, tlen);
    work[used + tlen] = '\0';
    starts[n++] = work + used;
    used += tlen + 1;
  }
  if (n == 0) {
    std::free(work);
    return 0;
  }
  // One slot more than the tokens, null, so the array also reads as a list.
  auto **array = static_cast<char **>(std::malloc(sizeof(char *) * (n + 1)));
  if (array == nullptr) return TokenizeFail(work, nullptr, tokens, count, ENOMEM);
  std::memcpy(array, starts, sizeof(char *) * n);
  array[n] = nullptr;
  *tokens = array;
  *count = n;
  return 0;
}

void ox_str_tokcleanup(char **tokens) {
  if (tokens == nullptr) return;
  std::free(tokens[0]);  // the working buffer: the first token starts it
  std::free(tokens);
}

char *ox_str_tok(char *text, const char *delimiters, char **save) {
  return strtok_r(text, delimiters, save);
}

int ox_str_csv_list_to_array(char *text, char **array, int slots, int *count) {
  if (text == nullptr || array == nullptr || count == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  *count = 0;
  if (slots <= 0) {
    ox_assert_arg(0);
    return EINVAL;
  }
  array[0] = nullptr;
  int n = 0;
  char *save = nullptr;
  for (char *piece = ox_str_tok(text, ",", &save); piece != nullptr;
       piece = ox_str_tok(nullptr, ",", &save)) {
    if (n == slots) return OX_EBUFFER;
    array[n++] = piece;
  }
  *count = n;
  return 0;
}

}  // extern "C"
