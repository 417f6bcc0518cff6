/*
 * Converts bytes to and from text in hexadecimal, padded base64 and unpadded URL base64. The
 * base64 encoders check the room first, then share one routine that turns three bytes into four
 * characters and ends the text with a zero. The base64 decoders map characters through reverse
 * tables and share one step that joins up to four six-bit values. They differ in what they
 * tolerate: the plain form skips white space, the MIME form skips whatever is outside the
 * alphabet, the URL form skips nothing.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxstring.h"

namespace oxp {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup tables: the 6-bit value of a character, or -1.
struct Reverse {
  int8_t v[256];
};
// Entries outside the alphabet, the pad and the zero byte included, stay -1. Lookups must go
// through unsigned char, since a negative char would index before the table.
constexpr Reverse MakeReverse(const char *alphabet) {
  Reverse r{};
  for (int i = 0; i < 256; ++i) r.v[i] = -1;
  for (int i = 0; i < 64; ++i)
    r.v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr Reverse kStdRev = MakeReverse(kStd);
constexpr Reverse kUrlRev = MakeReverse(kUrl);

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSkippedSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Encodes n bytes with an alphabet; pad adds "=" up to a multiple of four.
size_t Encode(const unsigned char *d, size_t n, char *out, const char *alphabet, bool pad) {
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    out[o++] = alphabet[d[i] >> 2];
    out[o++] = alphabet[((d[i] & 3) << 4) | (d[i + 1] >> 4)];
    out[o++] = alphabet[((d[i + 1] & 15) << 2) | (d[i + 2] >> 6)];
    out[o++] = alphabet[d[i + 2] & 63];
  }
  // One byte left over gives two characters, the second holding its low two bits shifted up: 'M'
  // (77) gives 19 and 16, so "TQ", then "==" when padded.
  if (n - i == 1) {
    out[o++] = alphabet[d[i] >> 2];
    out[o++] = alphabet[(d[i] & 3) << 4];
    if (pad) {
      out[o++] = '=';
      out[o++] = '=';
    }
  } else if (n - i == 2) {
    out[o++] = alphabet[d[i] >> 2];
    out[o++] = alphabet[((d[i] & 3) << 4) | (d[i + 1] >> 4)];
    out[o++] = alphabet[(d[i + 1] & 15) << 2];
    if (pad) out[o++] = '=';
  }
  out[o] = '\0';
  return o;
}

// Decodes one group of k (2 to 4) six-bit values into k - 1 bytes.
size_t DecodeGroup(const int *v, size_t k, unsigned char *out) {
  // For "TWFu" the values 19, 22, 5 and 46 give 77, 97 and 110, the bytes of "Man". In a group of
  // two or three the spare low bits of the last value are dropped unchecked.
  out[0] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
  if (k >= 3) out[1] = static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2));
  if (k >= 4) out[2] = static_cast<unsigned char>(((v[2] & 3) << 6) | v[3]);
  return k - 1;
}

// Decodes one padded group of four characters (pad characters as '=').
// Returns the number of bytes (0 to 3), -1 for a malformed group, or -2 when
// the group starts with a pad character (end of the data).
int PaddedGroup(const char g[4], int v[4]) {
  if (g[0] == '=') return -2;
  if (g[1] == '=') return -1;
  size_t k = 4;
  if (g[2] == '=') {
    // A pad in third place must be followed by another, so "TQ=x" is malformed.
    if (g[3] != '=') return -1;
    k = 2;
  } else if (g[3] == '=') {
    k = 3;
  }
  // Only the first k values are set, which is as many as DecodeGroup reads when given the returned
  // count plus one.
  for (size_t i = 0; i < k; ++i) {
    v[i] = kStdRev.v[static_cast<unsigned char>(g[i])];
    if (v[i] < 0) return -1;
  }
  return static_cast<int>(k - 1);
}

}  // namespace
}  // namespace oxp

using namespace oxp;

extern "C" {

int ox_str_buf_to_base16(const void *data, size_t len, char *buf, size_t cap) {
  if (buf == nullptr || (data == nullptr && len > 0)) return EINVAL;
  if (len > (SIZE_MAX - 1) / 2 || cap < 2 * len + 1) return OX_EBUFFER;
  const auto *d = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < len; ++i) {
    buf[2 * i] = kHex[d[i] >> 4];
    buf[2 * i + 1] = kHex[d[i] & 15];
  }
  buf[2 * len] = '\0';
  return 0;
}

int ox_str_base16_to_buf(const char *text, size_t len, void *buf, size_t cap, size_t *out_len) {
  if (text == nullptr || buf == nullptr) return EINVAL;
  if (len == SIZE_MAX) len = strlen(text);
  if (len % 2 != 0) return EINVAL;
  // Set before the room is checked, so a caller that gets OX_EBUFFER learns the size needed; it
  // also stays set when a bad digit is found later.
  if (out_len != nullptr) *out_len = len / 2;
  if (cap < len / 2) return OX_EBUFFER;
  auto *out = static_cast<unsigned char *>(buf);
  for (size_t i = 0; i < len; i += 2) {
    for (size_t j = i; j < i + 2; ++j) {
      auto c = static_cast<unsigned char>(text[j]);
      if (HexValue(c) < 0) {
        ox_log_msg(1, __FILE__, __LINE__, "Invalid char in hex string: '%c' (0x%02X)", c, c);
        return EINVAL;
      }
    }
    out[i / 2] = static_cast<unsigned char>(HexValue(static_cast<unsigned char>(text[i])) << 4 |
                                            HexValue(static_cast<unsigned char>(text[i + 1])));
  }
  return 0;
}

int ox_str_base64_valid_char(int c) {
  // The range check comes first because c indexes a 256-entry table; '=' does not count as valid.
  return (c >= 0 && c < 256 && kStdRev.v[c] >= 0) ? 1 : 0;
}

int ox_str_buf_to_base64_with_len(const void *data, size_t len, char *buf, size_t cap,
                                  size_t *out_len) {
  if (buf == nullptr || (data == nullptr && len > 0)) return EINVAL;
  if (len == 0) {
    if (cap == 0) return EINVAL;
    buf[0] = '\0';
    if (out_len != nullptr) *out_len = 0;
    return 0;
  }
  // Rounds up to whole groups: 4 bytes make 2 groups, so 8 characters, and need a cap of at least
  // 9 for the zero.
  size_t groups = len / 3 + (len % 3 != 0 ? 1 : 0);
  if (groups > (SIZE_MAX - 1) / 4 || cap <= 4 * groups) return OX_EBUFFER;
  size_t n = Encode(static_cast<const unsigned char *>(data), len, buf, kStd, true);
  if (out_len != nullptr) *out_len = n;
  return 0;
}

int ox_str_buf_to_base64(const void *data, size_t len, char *buf, size_t cap) {
  return ox_str_buf_to_base64_with_len(data, len, buf, cap, nullptr);
}

int ox_str_base64_to_buf(const char *text, size_t len, void *buf, size_t cap, size_t *out_len) {
  if (text == nullptr || buf == nullptr) return EINVAL;
  // First pass: check every character and count the ones that are not skipped.
  size_t m = 0;
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (IsSkippedSpace(c)) continue;
    if (c != '=' && kStdRev.v[c] < 0) {
      ox_log_msg(1, __FILE__, __LINE__, "ox_str_base64_to_buf(): illegal input char %c", c);
      return EINVAL;
    }
    ++m;
  }
  if (m % 4 != 0) return EINVAL;
  // The room is judged by whole groups plus one byte, whatever the padding: "TQ==" yields 1 byte
  // but needs a cap of 4.
  if (cap <= 3 * (m / 4)) return OX_EBUFFER;
  // Second pass: decode group by group, skipping the same white space.
  auto *out = static_cast<unsigned char *>(buf);
  size_t written = 0;
  size_t i = 0;
  int rc = 0;
  for (size_t g = 0; g < m / 4; ++g) {
    char grp[4];
    // No test against len is needed: the first pass counted m kept characters, and the groups
    // together take exactly m.
    for (size_t k = 0; k < 4; ++i) {
      if (!IsSkippedSpace(static_cast<unsigned char>(text[i]))) grp[k++] = text[i];
    }
    int v[4];
    int nb = PaddedGroup(grp, v);
    // A group that opens with a pad ends the data with success, and later groups are not decoded.
    if (nb == -2) break;
    if (nb < 0) {
      rc = EINVAL;
      break;
    }
    written += DecodeGroup(v, static_cast<size_t>(nb) + 1, out + written);
  }
  if (out_len != nullptr) *out_len = written;
  return rc;
}

int ox_str_mime_base64_to_buf(const char *text, size_t len, void *buf, size_t cap,
                              size_t *out_len) {
  if (text == nullptr || buf == nullptr) return EINVAL;
  auto *out = static_cast<unsigned char *>(buf);
  size_t written = 0;
  size_t i = 0;
  int rc = 0;
  for (;;) {
    // A full buffer ends decoding with 0, even with text left. OX_EBUFFER arises only when a group
    // yields more than the remaining room, as with 3 bytes into a cap of 2.
    if (written == cap) break;
    char grp[4];
    size_t k = 0;
    while (k < 4 && i < len) {
      auto c = static_cast<unsigned char>(text[i++]);
      if (kStdRev.v[c] >= 0) grp[k++] = static_cast<char>(c);
    }
    if (k == 0) break;
    // The end of the text stands for the pad characters.
    for (size_t j = k; j < 4; ++j) grp[j] = '=';
    int v[4];
    // A lone last character becomes "T===" and is refused; two become "TQ==" and give one byte.
    int nb = PaddedGroup(grp, v);
    if (nb < 0) {
      rc = EINVAL;
      break;
    }
    if (static_cast<size_t>(nb) > cap - written) {
      rc = OX_EBUFFER;
      break;
    }
    written += DecodeGroup(v, static_cast<size_t>(nb) + 1, out + written);
    if (k < 4) break;
  }
  if (out_len != nullptr) *out_len = written;
  return rc;
}

size_t ox_str_base64url_rqlen(size_t n) {
  // A rest of 1 or 2 bytes takes 2 or 3 characters without padding: n = 4 gives 4 + 2 + 1 = 7, the
  // zero included.
  return 4 * (n / 3) + (n % 3 != 0 ? n % 3 + 1 : 0) + 1;
}

int ox_str_buf_to_base64url_with_len(const void *data, size_t len, char *buf, size_t cap,
                                     size_t *out_len) {
  if (buf == nullptr || (data == nullptr && len > 0)) return EINVAL;
  if (len == 0) {
    if (cap == 0) return EINVAL;
    buf[0] = '\0';
    return 0;
  }
  if (len > SIZE_MAX / 2 || cap < ox_str_base64url_rqlen(len)) return OX_EBUFFER;
  size_t n = Encode(static_cast<const unsigned char *>(data), len, buf, kUrl, false);
  if (out_len != nullptr) *out_len = n;
  return 0;
}

int ox_str_buf_to_base64url(const void *data, size_t len, char *buf, size_t cap) {
  return ox_str_buf_to_base64url_with_len(data, len, buf, cap, nullptr);
}

int ox_str_base64url_to_buf(const char *text, size_t len, void *buf, size_t cap, size_t *out_len) {
  // Empty input succeeds before the pointers are looked at, so text and buf may be null here.
  if (len == 0) {
    if (out_len != nullptr) *out_len = 0;
    return 0;
  }
  if (len == 1 || text == nullptr || buf == nullptr) return EINVAL;
  // 3 * ((len + 2) / 4), written so that it cannot overflow.
  if (cap < 3 * (len / 4 + (len % 4 >= 2 ? 1 : 0))) return OX_EBUFFER;
  auto *out = static_cast<unsigned char *>(buf);
  size_t written = 0;
  int rc = 0;
  for (size_t i = 0; i < len; i += 4) {
    size_t k = len - i < 4 ? len - i : 4;
    if (k == 1) break;  // A single trailing character carries no whole byte.
    int v[4];
    for (size_t j = 0; j < k; ++j) {
      // The pad is not in this alphabet, so "TQ==" fails here with EINVAL.
      v[j] = kUrlRev.v[static_cast<unsigned char>(text[i + j])];
      if (v[j] < 0) {
        rc = EINVAL;
        break;
      }
    }
    if (rc != 0) break;
    written += DecodeGroup(v, k, out + written);
  }
  if (out_len != nullptr) *out_len = written;
  return rc;
}

}  // extern "C"
