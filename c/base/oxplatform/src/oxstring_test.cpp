/*
 * Exercises the bounded string builders, their growing forms, the UTF-8 trimmer and the base16,
 * base64 and base64url codecs. The builder tests check the return code together with the text and
 * offset left behind, since a cut result is still meant to be usable. The codec tests run shared
 * vectors in both directions, once with a capacity that suffices and once with one byte less.
 * Further tables hold malformed input next to the exact result expected for it.
 */
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxstring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A strict UTF-8 check: no truncated, overlong-free lead/continuation structure.
bool ValidUtf8(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The top bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three; 0xF0
    // >> 3 is 30, so four. A continuation byte in lead position gives 0 and is rejected.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The size test catches a character cut off at the end, which is what the trimming must
    // prevent.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      // Continuation bytes have the form 10xxxxxx.
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Every capacity from 1 to len+1, at offset 0 and behind a prefix: the result is
// NUL-terminated, valid UTF-8, a prefix of the input, and the heap buffer of
// exactly cap bytes is never overrun (ASan builds catch that).
TEST(StringTest, CutPropertyOverMixedWidthText) {
  // Holds characters of one to four bytes. The literal is split because b, c and d are hex digits
  // and would otherwise be read as part of the escape before them.
  const std::string text =
      "a\xC3\xA9"
      "b\xE2\x82\xAC"
      "c\xF0\x9F\x98\x80"
      "d\xC3\xA9\xF0\x9F\x98\x80";
  const std::string head = "x\xE2\x82\xAC";
  for (const std::string &prefix : {std::string(), head}) {
    const std::string whole = prefix + text;
    // The smallest capacity holds just the prefix and its NUL, the largest is an exact fit, so the
    // cut lands at each byte of the text in turn.
    for (size_t cap = prefix.size() + 1; cap <= whole.size() + 1; ++cap) {
      // Copying, formatting and counted copying must all cut at the same place.
      for (int form = 0; form < 3; ++form) {
        std::unique_ptr<char[]> buf(new char[cap]);
        // The extra byte copies the prefix's NUL.
        std::memcpy(buf.get(), prefix.c_str(), prefix.size() + 1);
        uint64_t off = prefix.size();
        int rc = form == 0   ? ox_str_to(buf.get(), text.c_str(), cap, &off)
                 : form == 1 ? ox_str_printf_to(buf.get(), cap, &off, "%s", text.c_str())
                             : ox_str_nto(buf.get(), text.c_str(), text.size(), cap, &off);
        std::string got(buf.get());
        SCOPED_TRACE("cap " + std::to_string(cap) + " form " + std::to_string(form));
        // Only the last capacity holds the whole text and its NUL.
        EXPECT_EQ(rc, cap == whole.size() + 1 ? 0 : OX_EBUFFER);
        EXPECT_EQ(off, got.size());
        EXPECT_LT(got.size(), cap);
        EXPECT_TRUE(ValidUtf8(got));
        // Compares what was kept with the head of the input. The longest character here has four
        // bytes, so a cut may cost at most three bytes of the available room.
        EXPECT_EQ(whole.compare(0, got.size(), got), 0);
        // The cut loses less than one whole character.
        EXPECT_GT(got.size() + 4, cap - 1);
      }
    }
  }
}

TEST(StringTest, ArgumentErrors) {
  char buf[8] = "keep";
  // An offset equal to the capacity leaves no room even for a NUL: the call fails, empties the
  // buffer and leaves the offset alone.
  uint64_t off = 8;
  EXPECT_EQ(ox_str_to(buf, "ab", sizeof buf, &off), EINVAL);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(off, 8u);
  std::strcpy(buf, "keep");
  EXPECT_EQ(ox_str_to(buf, nullptr, sizeof buf, nullptr), EINVAL);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(ox_str_to(nullptr, "ab", sizeof buf, nullptr), EINVAL);
  std::strcpy(buf, "keep");
  off = 0;
  EXPECT_EQ(ox_str_to(buf, "ab", 0, &off), EINVAL);  // capacity 0: nothing written
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(ox_str_printf_to(buf, 0, nullptr, "%d", 1), EINVAL);
  EXPECT_STREQ(buf, "keep");
  // A null format also empties the buffer, as there is capacity for the NUL.
  EXPECT_EQ(ox_str_printf_to(buf, sizeof buf, nullptr, nullptr), EINVAL);
  EXPECT_EQ(buf[0], '\0');
}

TEST(StringTest, AppendsAndExactFit) {
  char buf[8];
  uint64_t off = 0;
  EXPECT_EQ(ox_str_to(buf, "ab", sizeof buf, &off), 0);
  EXPECT_EQ(ox_str_printf_to(buf, sizeof buf, &off, "%d-%s", 12, "x"), 0);
  EXPECT_STREQ(buf, "ab12-x");
  // Six bytes are in use, so one more character and the NUL fill all 8.
  EXPECT_EQ(ox_str_printf_to(buf, sizeof buf, &off, "%c", 'z'), 0);  // exactly fills
  EXPECT_STREQ(buf, "ab12-xz");
  EXPECT_EQ(off, 7u);
  // With seven bytes used, room is 0: nothing of "q" is kept and the text stays as it was.
  EXPECT_EQ(ox_str_ncat(buf, "q", sizeof buf), OX_EBUFFER);
  EXPECT_EQ(ox_str_ncpy(buf, "hi", sizeof buf), 0);
  EXPECT_EQ(ox_str_ncat(buf, " you", sizeof buf), 0);
  EXPECT_EQ(ox_str_ncat(buf, "", sizeof buf), 0);
  EXPECT_STREQ(buf, "hi you");
  // "hi you" leaves room for a single byte, so one of the two marks is kept even though the call
  // reports a cut.
  EXPECT_EQ(ox_str_ncat(buf, "!!", sizeof buf), OX_EBUFFER);
  EXPECT_STREQ(buf, "hi you!");
  // ab followed by a two-byte character: capacity 4 drops the split character.
  off = 0;
  EXPECT_EQ(ox_str_to(buf, "ab\xC3\xA9", 4, &off), OX_EBUFFER);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(off, 2u);
  // Four bytes of text and the NUL need exactly 5.
  EXPECT_EQ(ox_str_to(buf, "ab\xC3\xA9", 5, nullptr), 0);
}

TEST(StringTest, MultiAndTrimmed) {
  char buf[16];
  uint64_t off = 0;
  EXPECT_EQ(ox_str_multito(buf, sizeof buf, &off, "a", "b", "c"), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ox_str_multicat(buf, sizeof buf, "d", "e"), 0);
  EXPECT_STREQ(buf, "abcde");
  // Ten texts are one more than _ox_str_multito_IMPL has slots for; 22 is the value of EINVAL.
  EXPECT_EQ(
      ox_str_multito(buf, sizeof buf, nullptr, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"),
      22);
  // Capacity 7 leaves one byte of room after "abcde". The "x" goes in, "y" is cut, and the loop
  // returns before it reaches "z".
  EXPECT_EQ(ox_str_multicat(buf, 7, "xy", "z"), OX_EBUFFER);
  EXPECT_STREQ(buf, "abcdex");
  off = 0;
  // Blanks inside the text stay; only those at its ends go.
  EXPECT_EQ(ox_trimmed_str_to(buf, " \t mid dle \r\n", sizeof buf, &off), 0);
  EXPECT_STREQ(buf, "mid dle");
  off = 0;
  // Room is 4 while the trimmed text has 6 bytes, so this takes the cutting branch.
  EXPECT_EQ(ox_trimmed_str_to(buf, "  abcdef  ", 5, &off), OX_EBUFFER);
  EXPECT_STREQ(buf, "abcd");
}

TEST(StringTest, GrowingForms) {
  // A null buffer with capacity 0 leaves the first allocation to the callee.
  char *buf = nullptr;
  size_t cap = 0;
  uint64_t off = 0;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(ox_str_printf_to_resize(&buf, &cap, &off, "%d,", i), 0);
    want += std::to_string(i) + ",";
  }
  ASSERT_EQ(ox_str_to_resize(&buf, "\xE2\x82\xAC", &cap, &off), 0);
  want += "\xE2\x82\xAC";
  EXPECT_EQ(std::string(buf), want);
  EXPECT_EQ(off, want.size());
  // The numbers take 10 * 2 + 90 * 3 + 200 * 4 = 1090 bytes with their commas, and the last
  // character adds 3. That outgrows the initial 1024 once.
  EXPECT_EQ(cap, 2048u);
  free(buf);
  buf = static_cast<char *>(malloc(4));
  std::strcpy(buf, "abc");
  cap = 4;
  EXPECT_EQ(ox_str_ncat_resize(&buf, "defgh", &cap), 0);
  EXPECT_STREQ(buf, "abcdefgh");
  // Eight characters and a NUL need 9 bytes, so the capacity doubles twice, from 4 to 8 to 16.
  EXPECT_EQ(cap, 16u);
  free(buf);
  EXPECT_EQ(ox_str_to_resize(nullptr, "x", &cap, &off), EINVAL);
}

TEST(StringTest, Utf8TrimTable) {
  // Rows with EINVAL repeat the input as output, because a refused text must come back unchanged.
  struct Row {
    const char *in;
    int rc;
    const char *out;
  } rows[] = {
      {"ab", 0, "ab"},
      {"a\xE2\x82\xAC", 0, "a\xE2\x82\xAC"},  // complete three-byte character
      {"a\xE2\x82", 0, "a"},                  // its first two bytes
      {"a\xE2", 0, "a"},                      // a lone lead byte
      {"a\xF0\x9F\x98", 0, "a"},
      {"\x82\x82", EINVAL, "\x82\x82"},  // no lead byte before the start
      {"a\x82", EINVAL, "a\x82"},        // ASCII before the continuation
      {"\xF0\x82\x82\x82\x82\x82\x82", EINVAL, "\xF0\x82\x82\x82\x82\x82\x82"},  // too far back
      {"", 0, ""},
  };
  for (const auto &r : rows) {
    // The function writes into the text, so it works on a copy and not on the literal.
    std::string s = r.in;
    uint64_t len = s.size();
    EXPECT_EQ(ox_utf8_trim_trailing_partial(s.data(), &len), r.rc) << r.in;
    EXPECT_STREQ(s.c_str(), r.out);
    EXPECT_EQ(len, std::strlen(r.out));
  }
}

TEST(StringTest, NdupAndNlen) {
  char *d = ox_str_ndup("abcdef", 3);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "abc");
  free(d);
  EXPECT_EQ(ox_str_ndup(nullptr, 3), nullptr);
  EXPECT_EQ(ox_str_nlen("abcdef", 4), 4u);
}

// RFC 4648 section 10 vectors.
struct Vector {
  // One input and its encodings: uppercase hex, padded base64, and base64url without padding.
  const char *raw, *b16, *b64, *b64url;
};
// The lengths run from 0 to 6, so each remainder modulo 3, and with it each amount of padding,
// occurs twice or more.
const Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "66", "Zg==", "Zg"},
    {"fo", "666F", "Zm8=", "Zm8"},
    {"foo", "666F6F", "Zm9v", "Zm9v"},
    {"foob", "666F6F62", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "666F6F6261", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "666F6F626172", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(CodecTest, EncodeVectorsAndOneShort) {
  for (const auto &v : kVectors) {
    size_t n = std::strlen(v.raw);
    SCOPED_TRACE(v.raw);
    char out[32];
    // Starting at 99 shows that the length is written even for empty input, where 0 is expected.
    size_t len = 99;
    ASSERT_EQ(ox_str_buf_to_base16(v.raw, n, out, 2 * n + 1), 0);
    EXPECT_STREQ(out, v.b16);
    ASSERT_EQ(ox_str_buf_to_base64_with_len(v.raw, n, out, std::strlen(v.b64) + 1, &len), 0);
    EXPECT_STREQ(out, v.b64);
    EXPECT_EQ(len, std::strlen(v.b64));
    // The required length counts the NUL.
    ASSERT_EQ(ox_str_base64url_rqlen(n), std::strlen(v.b64url) + 1);
    ASSERT_EQ(ox_str_buf_to_base64url(v.raw, n, out, ox_str_base64url_rqlen(n)), 0);
    EXPECT_STREQ(out, v.b64url);
    // For empty input, one byte less would mean capacity 0, for which the base64 encoders are
    // expected to return EINVAL, as checked after the loop.
    if (n == 0) continue;
    EXPECT_EQ(ox_str_buf_to_base16(v.raw, n, out, 2 * n), OX_EBUFFER);
    EXPECT_EQ(ox_str_buf_to_base64(v.raw, n, out, std::strlen(v.b64)), OX_EBUFFER);
    EXPECT_EQ(ox_str_buf_to_base64url(v.raw, n, out, ox_str_base64url_rqlen(n) - 1), OX_EBUFFER);
  }
  char out[4] = "zz";
  EXPECT_EQ(ox_str_buf_to_base64("", 0, out, 0), EINVAL);
  EXPECT_EQ(ox_str_buf_to_base64url("", 0, out, 0), EINVAL);
  EXPECT_STREQ(out, "zz");
}

TEST(CodecTest, DecodeVectorsAndOneShort) {
  for (const auto &v : kVectors) {
    size_t n = std::strlen(v.raw);
    SCOPED_TRACE(v.raw);
    unsigned char out[32];
    size_t len = 99;
    size_t l16 = std::strlen(v.b16), l64 = std::strlen(v.b64), lurl = std::strlen(v.b64url);
    // Three bytes for each group of four characters, with a last group of two or three counted as
    // full: 6 characters give 3 * (8 / 4) = 6.
    size_t url_cap = 3 * ((lurl + 2) / 4);
    // A length of SIZE_MAX expects the decoder to stop at the NUL. The output is plain bytes, so n
    // is enough room.
    ASSERT_EQ(ox_str_base16_to_buf(v.b16, SIZE_MAX, out, n, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), v.raw);
    // The strict decoder is expected to want 3 bytes per group plus one, whatever the padding:
    // "Zg==" needs 4 for its single byte. The MIME form below gets by with n.
    ASSERT_EQ(ox_str_base64_to_buf(v.b64, l64, out, 3 * (l64 / 4) + 1, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), v.raw);
    ASSERT_EQ(ox_str_mime_base64_to_buf(v.b64, l64, out, n, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), v.raw);
    ASSERT_EQ(ox_str_base64url_to_buf(v.b64url, lurl, out, url_cap, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), v.raw);
    if (n == 0) continue;
    EXPECT_EQ(ox_str_base16_to_buf(v.b16, l16, out, n - 1, &len), OX_EBUFFER);
    EXPECT_EQ(ox_str_base64_to_buf(v.b64, l64, out, 3 * (l64 / 4), &len), OX_EBUFFER);
    EXPECT_EQ(ox_str_base64url_to_buf(v.b64url, lurl, out, url_cap - 1, &len), OX_EBUFFER);
  }
}

TEST(CodecTest, DecodeRejects) {
  unsigned char out[16];
  size_t len = 0;
  // Some accepted rows are easy to misread: blanks and newlines are skipped in strict base64,
  // padding may end a group in mid-text, and a leftover fifth character in base64url is dropped,
  // although a single one on its own is refused.
  struct Row {
    int which;  // 0 base16, 1 strict base64, 2 base64url
    const char *text;
    int rc;
    // Null for refused input, whose output isn't compared.
    const char *bytes;
  } rows[] = {
      // clang-format off
      {0, "0a1B", 0, "\x0a\x1b"},   {0, "0g", 22, nullptr},      {0, "abc", 22, nullptr},
      {1, "YWJj\n", 0, "abc"},      {1, "YW Jj", 0, "abc"},      {1, "YWJ", 22, nullptr},
      {1, "Y===", 22, nullptr},     {1, "YW=j", 22, nullptr},    {1, "YW*j", 22, nullptr},
      {1, "YQ==YWJj", 0, "aabc"},   {1, "====YWJj", 0, ""},      {2, "YWI", 0, "ab"},
      {2, "YWI=", 22, nullptr},     {2, "Y", 22, nullptr},       {2, "YWJjZ", 0, "abc"},
      {2, "YW+j", 22, nullptr},     {2, "-_-_", 0, "\xfb\xff\xbf"},
      // clang-format on
  };
  for (const auto &r : rows) {
    size_t n = std::strlen(r.text);
    int rc = r.which == 0   ? ox_str_base16_to_buf(r.text, n, out, sizeof out, &len)
             : r.which == 1 ? ox_str_base64_to_buf(r.text, n, out, sizeof out, &len)
                            : ox_str_base64url_to_buf(r.text, n, out, sizeof out, &len);
    EXPECT_EQ(rc, r.rc) << r.text;
    if (r.bytes != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), r.bytes) << r.text;
    }
  }
}

TEST(CodecTest, MimeSkipsNoiseAndBoundsOutput) {
  unsigned char out[8];
  size_t len = 0;
  // Without the line break, the star and the blank this reads Zm9vYmFy.
  const char *text = "Zm9v\r\nYm*F y";
  EXPECT_EQ(ox_str_mime_base64_to_buf(text, std::strlen(text), out, sizeof out, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), "foobar");
  EXPECT_EQ(ox_str_mime_base64_to_buf(text, std::strlen(text), out, 3, &len), 0);  // exactly full
  EXPECT_EQ(len, 3u);
  // After the first group one byte is free, too little for the next three, so this reports
  // OX_EBUFFER. With capacity 3 the output is exactly full and the expected code is 0, although
  // input remains.
  EXPECT_EQ(ox_str_mime_base64_to_buf(text, std::strlen(text), out, 4, &len), OX_EBUFFER);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(ox_str_base64_valid_char('+'), 1);
  // '-' belongs to the base64url alphabet, and '=' below is padding, not a data character.
  EXPECT_EQ(ox_str_base64_valid_char('-'), 0);
  EXPECT_EQ(ox_str_base64_valid_char('='), 0);
}

}  // namespace
