/*
 * Tests the UTF-8 and UTF-16 helpers and the URI scheme checks, mostly with tables of inputs,
 * bounds and expected results. Malformed text is written as escaped bytes, and '#' or 9 fills the
 * buffers so that writes past the stated size show. The conversion tests follow the calling
 * pattern of the functions: ask for the size with a null buffer, see a short buffer refused, then
 * convert.
 */
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxutf8.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Validity needs the text to end at or before the bound: at the bound itself the next byte is read
// and must be zero. So "abc" with bound 2 is invalid although its first 2 bytes are well-formed. A
// bound of 99 does no harm, because the zero byte stops the scan.
TEST(OxUtf8, ValidityAndWellFormedLength) {
  struct Case {
    const char *text;
    size_t length;  // the bound given to both calls
    int valid;
    // The offset of the first broken character, or of the end. It falls between characters: for
    // "a" and a cut three-byte character it is 1.
    size_t well_formed;
  } cases[] = {
      {"", 0, 1, 0},
      {"abc", 3, 1, 3},
      {"abc", 99, 1, 3},
      {"abc", 2, 0, 2},               // the text goes on past the bound
      {"\xC0\x80", 2, 0, 0},          // overlong NUL
      {"\xE0\x80\x80", 3, 0, 0},      // overlong three-byte form
      {"\xED\xA0\x80", 3, 0, 0},      // encoded surrogate
      {"\xF4\x90\x80\x80", 4, 0, 0},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", 4, 1, 4},  // U+10FFFF
      {"\xF0\x9F\x98\x80", 4, 1, 4},  // U+1F600
      {"a\xE2\x82\xAC", 2, 0, 1},     // a three-byte character cut by the bound
      {"a\xE2\x82\xAC", 4, 1, 4},
      {"\xE2\x82", 2, 0, 0},          // cut by the NUL
      {"ok\x80", 3, 0, 2},            // a stray continuation byte
      {"\xF5\x80\x80\x80", 4, 0, 0},  // a byte that cannot lead
      {"\xC3\xA9z", 3, 1, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " bound " +
                 std::to_string(c.length));
    EXPECT_EQ(c.valid, ox_utf8_is_valid(c.text, c.length));
    EXPECT_EQ(c.well_formed, ox_utf8_well_formed_length(c.text, c.length));
  }
  EXPECT_EQ(0, ox_utf8_is_valid(nullptr, 4));
  EXPECT_EQ(0u, ox_utf8_well_formed_length(nullptr, 4));
}

TEST(OxUtf8, FindInvalidBytePointsAtTheBrokenStart) {
  struct Case {
    const char *seq;
    size_t avail;
    // The last byte of the broken start, from which a repair can go on one byte later. A wrong or
    // missing second byte gives 0, because only the lead byte belongs to the start; with a good
    // second byte and a bad third it is 1.
    int expect;  // index of the reported byte, -1 for none
  } cases[] = {
      {"a", 1, -1},
      {"\xC3\xA9", 2, -1},
      {"\xC3\xA9", 1, 0},  // only one byte available
      {"\xC3"
       "a",
       2, 0},                  // wrong second byte
      {"\x80", 1, 0},          // no lead byte
      {"\xE0\x80\x80", 3, 0},  // second byte below the allowed range
      {"\xE2\x82", 2, 1},      // third missing
      {"\xE2\x82"
       "b",
       3, 1},                  // third wrong
      {"\xF0\x9F\x98", 3, 2},  // fourth missing
      {"\xF0\x9F\x98"
       "x",
       4, 2},
      {"\xF0\x9F\x98\x80", 4, -1},
      {"x", 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.seq)));
    const char *got = ox_utf8c_find_invalid_byte(c.seq, c.avail);
    // Null is returned both for a well-formed character and when there is nothing to look at.
    if (c.expect < 0) {
      EXPECT_EQ(nullptr, got);
    } else {
      EXPECT_EQ(c.seq + c.expect, got);
    }
  }
  EXPECT_EQ(nullptr, ox_utf8c_find_invalid_byte(nullptr, 3));
}

// One replacement stands for a whole broken start: in a, E2, 82, b the two middle bytes become one
// "?", and b is kept. Two stray continuation bytes give two.
TEST(OxUtf8, RepairTable) {
  struct Case {
    const char *text;
    const char *repl;  // null: the default replacement
    // On entry the capacity including the zero byte, on return the length without it. With "a" and
    // 0x80 in 4 bytes, 3 are left after "a", and the three-byte default replacement plus the zero
    // byte needs 4. Size 5 is just enough.
    size_t size;
    int rc;
    std::string out;
  } cases[] = {
      {"plain \xC3\xA9", nullptr, 32, 0, "plain \xC3\xA9"},
      {"a\xE2\x82"
       "b",
       nullptr, 32, OX_EILLUTFSTR,
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE2\x82"
       "b",
       "?", 32, OX_EILLUTFSTR, "a?b"},
      {"\x80\x80", "?", 32, OX_EILLUTFSTR, "??"},  // each stray byte on its own
      {"\xF0\x9F\x98", "?", 32, OX_EILLUTFSTR, "?"},
      {"", nullptr, 1, 0, ""},
      // Pieces that do not fit with their NUL: the text ends before them.
      {"abc", nullptr, 3, OX_EBUFFER, "ab"},
      {"a\xC3\xA9", nullptr, 3, OX_EBUFFER, "a"},
      {"a\x80", nullptr, 4, OX_EBUFFER, "a"},
      {"a\x80", nullptr, 5, OX_EILLUTFSTR, "a\xEF\xBF\xBD"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " size " + std::to_string(c.size));
    // The 8 extra bytes keep their '#', so a zero byte written one place too far is noticed.
    std::vector<char> buf(c.size + 8, '#');
    size_t size = c.size;
    EXPECT_EQ(c.rc, ox_utf8_replace_invalid_sequence(buf.data(), c.text, &size, c.repl,
                                                     c.repl ? std::strlen(c.repl) : 0));
    EXPECT_EQ(c.out, std::string(buf.data()));
    EXPECT_EQ(c.out.size(), size);
    EXPECT_EQ('#', buf[c.size]) << "written past the size";
  }
  // A size of 0 is refused because not even the closing zero byte would fit.
  char buf[4];
  size_t size = 0;
  EXPECT_EQ(EINVAL, ox_utf8_replace_invalid_sequence(buf, "a", &size, nullptr, 0));
  // The size is made valid again so that the null output is the only reason for the refusal.
  size = 4;
  EXPECT_EQ(EINVAL, ox_utf8_replace_invalid_sequence(nullptr, "a", &size, nullptr, 0));
  EXPECT_EQ(EINVAL, ox_utf8_replace_invalid_sequence(buf, "a", nullptr, nullptr, 0));
}

// Sizes are in bytes, not units. A short buffer gets ERANGE and the needed size with the 0 unit,
// here 4 units = 8 bytes; success reports the size without it, here 6.
TEST(OxUtf8, ConversionToUtf16) {
  const char *text = "a\xF0\x9F\x98\x80";  // a and U+1F600
  size_t size = 0;
  EXPECT_EQ(ERANGE, ox_utf8_to_utf16(text, 0, nullptr, &size));
  EXPECT_EQ(8u, size);  // a, a surrogate pair, the 0 unit
  uint16_t units[5] = {9, 9, 9, 9, 9};
  size = 6;
  EXPECT_EQ(ERANGE, ox_utf8_to_utf16(text, 0, units, &size));
  EXPECT_EQ(9, units[0]) << "nothing written when the room is short";
  size = 8;
  ASSERT_EQ(0, ox_utf8_to_utf16(text, 0, units, &size));
  EXPECT_EQ(6u, size);
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00. The last 9 shows that nothing was written behind the 0 unit.
  EXPECT_EQ((std::vector<uint16_t>{'a', 0xD83D, 0xDE00, 0, 9}),
            std::vector<uint16_t>(units, units + 5));
  EXPECT_EQ(3u, ox_utf16_len(units));

  size = 64;
  // The second argument has no effect in this direction: an encoded surrogate is refused even when
  // it is 1.
  EXPECT_EQ(EINVAL, ox_utf8_to_utf16("a\xED\xA0\x80", 1, units, &size));
  // A null output is accepted only together with size 0; here size is still 64.
  EXPECT_EQ(EINVAL, ox_utf8_to_utf16("a", 0, nullptr, &size));
  EXPECT_EQ(EINVAL, ox_utf8_to_utf16(nullptr, 0, units, &size));
}

// Lenient mode encodes a lone surrogate as three bytes, strict mode refuses it. A proper pair
// becomes one four-byte character in either mode.
TEST(OxUtf8, ConversionToUtf8) {
  struct Case {
    std::vector<uint16_t> units;  // without the 0 unit
    int lenient;
    int rc;
    std::string out;
  } cases[] = {
      {{'h', 'i'}, 0, 0, "hi"},
      {{0xE9, 0x20AC}, 0, 0, "\xC3\xA9\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, 0, 0, "\xF0\x9F\x98\x80"},
      {{0xDC00}, 0, EINVAL, ""},
      {{0xDC00}, 1, 0, "\xED\xB0\x80"},
      {{0xD800, 'x'}, 0, EINVAL, ""},
      {{0xD800, 'x'}, 1, 0, "\xED\xA0\x80x"},
      {{0xD800}, 1, 0, "\xED\xA0\x80"},  // a high surrogate just before the 0 unit
  };
  for (const Case &c : cases) {
    std::vector<uint16_t> in = c.units;
    in.push_back(0);
    size_t size = 0;
    const int probe = ox_utf16_to_utf8(in.data(), c.lenient, nullptr, &size);
    // The units are checked before the size, so a strict failure already shows in the probe and
    // there is no size to go on with.
    if (c.rc != 0) {
      EXPECT_EQ(c.rc, probe);
      continue;
    }
    ASSERT_EQ(ERANGE, probe);
    ASSERT_EQ(c.out.size() + 1, size);
    std::vector<char> buf(size + 1, '#');
    // One byte less than needed. The size is compared before anything is written, so the buffer
    // stays untouched.
    size_t short_size = size - 1;
    EXPECT_EQ(ERANGE, ox_utf16_to_utf8(in.data(), c.lenient, buf.data(), &short_size));
    EXPECT_EQ('#', buf[0]) << "nothing written when the room is short";
    ASSERT_EQ(0, ox_utf16_to_utf8(in.data(), c.lenient, buf.data(), &size));
    // The size counts the zero byte and stays as given, unlike in the conversion to UTF-16, which
    // stores the length it wrote.
    EXPECT_EQ(c.out.size() + 1, size) << "unchanged on success";
    EXPECT_EQ(c.out, std::string(buf.data()));
    EXPECT_EQ('#', buf[size]);
  }
}

TEST(OxUtf8, RoundTripOfEveryPlaneBoundary) {
  // Code points at the edges of each encoding length survive both ways.
  const char *text = "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
  // The text needs 10 units: five characters of one unit, two pairs and the 0 unit. Back in UTF-8
  // it takes 20 bytes with the zero byte.
  uint16_t units[16];
  size_t size = sizeof units;
  ASSERT_EQ(0, ox_utf8_to_utf16(text, 0, units, &size));
  char back[32];
  size = sizeof back;
  ASSERT_EQ(0, ox_utf16_to_utf8(units, 0, back, &size));
  EXPECT_STREQ(text, back);
}

// Characters begin at bytes 0, 1, 3, 6 and 10, and the zero byte is at 11. Jumping too far stops
// there, but an empty text gives null even for count 0.
TEST(OxUtf8, CountingAndJumping) {
  const char *text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // 5 characters
  EXPECT_EQ(5u, ox_utf8_charlength(text));
  EXPECT_EQ(text, ox_utf8_jump_to_char(text, 0));
  EXPECT_EQ(text + 3, ox_utf8_jump_to_char(text, 2));
  EXPECT_EQ(text + 10, ox_utf8_jump_to_char(text, 4));
  EXPECT_EQ(text + 11, ox_utf8_jump_to_char(text, 99));  // the NUL
  EXPECT_EQ(nullptr, ox_utf8_jump_to_char("", 0));
  EXPECT_EQ(nullptr, ox_utf8_jump_to_char(nullptr, 1));
  // Stepping takes the announced length but never passes the NUL.
  const char *cut = "x\xF0\x9F";
  // 0xF0 announces four bytes and only two remain, so they count as one character and the step
  // ends on the zero byte.
  EXPECT_EQ(2u, ox_utf8_charlength(cut));
  EXPECT_EQ(cut + 3, ox_utf8_jump_to_char(cut, 2));
  EXPECT_EQ(2u, ox_utf8_charlength("\x80\x80"));  // stray bytes count one each
  EXPECT_EQ(0u, ox_utf8_charlength(nullptr));
  EXPECT_EQ(0u, ox_utf8_len(nullptr));
  EXPECT_EQ(0u, ox_utf16_len(nullptr));
}

// The width counts characters and includes the three dots. Mode 0 splits the rest with any odd
// character going to the end: width 8 leaves 5, so 2 at the start and 3 at the end. A positive
// mode keeps the start, a negative one the end. Text that fits is returned whole, and a width
// below 3 gives null.
TEST(OxUtf8, EllipsisTable) {
  struct Case {
    const char *text;
    size_t width;
    int mode;
    const char *out;  // null: no result
  } cases[] = {
      {"0123456789", 7, 0, "01...89"},
      {"0123456789", 7, 1, "0123..."},
      {"0123456789", 7, -1, "...6789"},
      {"0123456789", 8, 0, "01...789"},
      {"0123456789", 10, 0, "0123456789"},
      {"0123456789", 3, 1, "..."},
      {"0123456789", 2, 0, nullptr},
      {"", 5, 0, nullptr},
      {"ab\x80", 5, 0, nullptr},  // not well-formed
      // Characters, not bytes: the multi-byte ones are kept whole.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 5, 0, "\xC3\xA9...\xC3\xA9"},
      {"\xE2\x82\xAC"
       "bcdef",
       5, 1,
       "\xE2\x82\xAC"
       "b..."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " width " + std::to_string(c.width));
    // With a null output the result is allocated and the caller must free it. With a given buffer
    // that same pointer comes back; no size is passed, so the buffer must be large enough.
    char *heap = ox_utf8_compress_string_with_ellipsis(c.text, nullptr, c.width, c.mode);
    char given[64];
    char *into = ox_utf8_compress_string_with_ellipsis(c.text, given, c.width, c.mode);
    if (c.out == nullptr) {
      EXPECT_EQ(nullptr, heap);
      EXPECT_EQ(nullptr, into);
      continue;
    }
    ASSERT_NE(nullptr, heap);
    EXPECT_STREQ(c.out, heap);
    EXPECT_EQ(given, into);
    EXPECT_STREQ(c.out, given);
    std::free(heap);
  }
}

// The part before the first colon must have at least two characters, begin with a letter and be
// followed by two slashes.
TEST(OxUtf8, UriSchemes) {
  struct Case {
    const char *text;
    int uri;
  } cases[] = {
      {"ab://host", 1},   {"https://example.com/x", 1},
      {"svn+ssh://h", 1}, {"C:/dir", 0},  // a drive letter
      {"c://x", 0},                       // one-letter schemes are not accepted
      {"ab:/host", 0},                    // a single slash
      {"1a://host", 0},                   // starts with a digit
      {"a_b://h", 0},     {"/ab://h", 0},
      {"ab", 0},          {"ab:", 0},
      {"ab:/", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.uri, ox_uri_valid_uri(c.text)) << c.text;
  EXPECT_EQ(0, ox_uri_valid_uri(nullptr));
  // The length decides what is checked: 4 covers "http", while 5 takes in the colon, which no
  // scheme may contain.
  EXPECT_EQ(1, ox_uri_valid_scheme("http://", 4));
  EXPECT_EQ(0, ox_uri_valid_scheme("http://", 5));
  EXPECT_EQ(0, ox_uri_valid_scheme("http", 0));
  EXPECT_EQ(1, ox_uri_valid_scheme_term("a.b-c+d9"));
  EXPECT_EQ(0, ox_uri_valid_scheme_term(""));
  EXPECT_EQ(0, ox_uri_valid_scheme_term(nullptr));
}

}  // namespace
