/*
 * Exercises the text utilities by feeding tables of inputs through them and comparing return
 * codes, results and stop positions. Output variables are often preloaded with a recognisable
 * value such as 77, 99 or -1, so a check can tell "left alone" from "set to zero" after a failure.
 * Results that come from the heap are released within the test that asked for them, while in-place
 * functions get local arrays because they write to their input. The last test also switches the
 * global assert flag off and must put it back for whatever runs later in the process.
 */
#include "oxplatform/oxstrutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"

namespace {

TEST(OxStrUtil, NumbersToTextFitTheirSizes) {
  // One buffer serves the whole test because the %f form is the longest: -DBL_MAX prints a sign,
  // 309 digits, a point and 6 decimals, 317 characters plus the NUL.
  char buf[OX_STR_FTOA_SIZE];
  EXPECT_STREQ("-2147483648", ox_str_itoa(INT32_MIN, buf));
  // Pins the size to the longest text: 11 characters here, so the constant must be 12. A smaller
  // one would make snprintf cut the number silently.
  EXPECT_EQ(OX_STR_ITOA_SIZE - 1, std::strlen(buf));
  EXPECT_STREQ("4294967295", ox_str_uitoa(UINT32_MAX, buf));
  EXPECT_EQ(OX_STR_UITOA_SIZE - 1, std::strlen(buf));
  EXPECT_STREQ("-9223372036854775808", ox_str_lltoa(INT64_MIN, buf));
  EXPECT_STREQ("18446744073709551615", ox_str_ulltoa(UINT64_MAX, buf));
  EXPECT_EQ(OX_STR_ULLTOA_SIZE - 1, std::strlen(buf));
  ox_str_ftoa(-DBL_MAX, buf);
  EXPECT_EQ(OX_STR_FTOA_SIZE - 1, std::strlen(buf));
  EXPECT_STREQ("1.500000", ox_str_ftoa(1.5, buf));
  EXPECT_EQ(-12, ox_str_atoi(" -12x"));
  EXPECT_EQ(0, ox_str_atoi(nullptr));
  EXPECT_EQ(1LL << 40, ox_str_atoll("1099511627776"));
  EXPECT_DOUBLE_EQ(2.5, ox_str_atof("2.5"));
}

TEST(OxStrUtil, NumberParsingTable) {
  struct Case {
    const char *text;
    int rc;
    int64_t value;
    int end;  // where parsing stopped, as an index into text
  } cases[] = {
      {" -0x1F", 0, -31, 6},
      {"017", 0, 15, 3},  // octal
      {"%101", 0, 5, 4},  // base 2
      {"0", 0, 0, 1},
      {"0x", EINVAL, 0, 2},
      {"0xg", EINVAL, 0, 2},
      {"09", EINVAL, 0, 1},  // no octal digit after the dropped 0
      {"12ab", 0, 12, 2},
      {"0xfFz", 0, 255, 4},
      {"%12", 0, 1, 2},
      {"", EINVAL, 0, 0},
      {"-", EINVAL, 0, 1},
      {"9223372036854775807", 0, INT64_MAX, 19},
      {"9223372036854775808", ERANGE, 0, 19},
      {"-9223372036854775808", 0, INT64_MIN, 20},
      {"-9223372036854775809", ERANGE, 0, 20},
      {"0x7fffffffffffffff", 0, INT64_MAX, 18},
      {"0x10000000000000000", ERANGE, 0, 19},
  };
  // The limits differ by sign. For -9223372036854775809 the last step has 922337203685477580
  // gathered and compares it with (2^63 - 9) / 10 = 922337203685477579, so it overflows; with a
  // final 8 the quotient is ...580 and the value is accepted.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 77;
    const char *end = nullptr;
    EXPECT_EQ(c.rc, ox_str_ahtoll_err(c.text, &v, &end));
    EXPECT_EQ(c.rc == 0 ? c.value : 77, v);
    // The stop position is reported on failure too: "0x" stops at 2 because the prefix is already
    // consumed, and an overflowing number is still read to its last digit.
    EXPECT_EQ(c.text + c.end, end);
    EXPECT_EQ(c.rc == 0 ? c.value : 0, ox_str_ahtoll(c.text));
  }
  EXPECT_EQ(EINVAL, ox_str_ahtoll_err(nullptr, nullptr, nullptr));
}

TEST(OxStrUtil, ThirtyTwoBitParsing) {
  int32_t i = 0;
  uint32_t u = 0;
  EXPECT_EQ(0, ox_str_ahtoi_err("-2147483648", &i, nullptr));
  EXPECT_EQ(INT32_MIN, i);
  EXPECT_EQ(ERANGE, ox_str_ahtoi_err("2147483648", &i, nullptr));
  EXPECT_EQ(0, ox_str_ahtou_err("0xFFFFFFFF", &u, nullptr));
  EXPECT_EQ(UINT32_MAX, u);
  EXPECT_EQ(ERANGE, ox_str_ahtou_err("0x100000000", &u, nullptr));
  // The text is parsed as a signed 64-bit value first, so -1 is seen as below the unsigned range
  // instead of wrapping to 4294967295.
  EXPECT_EQ(ERANGE, ox_str_ahtou_err("-1", &u, nullptr));
  EXPECT_EQ(EINVAL, ox_str_ahtou_err("x", &u, nullptr));
  EXPECT_EQ(0, ox_str_ahtoi("4294967296"));
  EXPECT_EQ(-7, ox_str_ahtoi("-7"));
}

TEST(OxStrUtil, SizeTable) {
  struct Case {
    const char *text;
    int rc;
    uint64_t value;
  } cases[] = {
      {"4K", 0, 4096},
      {"4k", 0, 4096},
      {"1Kb", 0, 1024},  // what follows the unit is not examined
      {"10 ", 0, 10},
      {"10", 0, 10},
      {"10x", EINVAL, 0},
      {"8E", ERANGE, 0},
      {"7E", 0, 7ull << 60},
      {"9007199254740991K", 0, 9007199254740991ull << 10},
      {"9007199254740992K", ERANGE, 0},
      {"8191p", 0, 8191ull << 50},
      {"8192P", ERANGE, 0},
      {"8388608T", ERANGE, 0},
      {"8589934591G", 0, 8589934591ull << 30},
      {"8796093022208M", ERANGE, 0},
      {"9223372036854775807", 0, 9223372036854775807ull},
      {"9223372036854775808", ERANGE, 0},
      {"9223372036854775808 ", ERANGE, 0},  // white space gets no larger limit
      {"18446744073709551616", ERANGE, 0},  // beyond the conversion itself
      {"-1", ERANGE, 0},
      {"", EINVAL, 0},
      {"K", EINVAL, 0},  // no number at all
      {" ", EINVAL, 0},
  };
  // The limit per unit is (2^63 - 1) shifted down, so 7E passes while 8E, which would be 2^63,
  // does not. "-1" gets ERANGE by the same check: strtoull turns it into 2^64 - 1 without an
  // error, and that exceeds the limit.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 99;
    EXPECT_EQ(c.rc, ox_str_to_si_binary(c.text, &v));
    EXPECT_EQ(c.rc == 0 ? c.value : 99, v);
  }
  uint64_t v = 0;
  EXPECT_EQ(EINVAL, ox_str_to_si_binary(nullptr, &v));
  EXPECT_EQ(EINVAL, ox_str_to_si_binary("1", nullptr));
}

TEST(OxStrUtil, WildcardTable) {
  struct Case {
    const char *pattern, *text;
    int rc;
  } cases[] = {
      {"a*", "a", 0},         {"a**", "a", 1},    {"*.log", "x.log", 0}, {"*.log", ".log", 0},
      {"*.log", "x.txt", 1},  {"\\*", "*", 0},    {"\\*", "x", 1},       {"a?c", "abc", 0},
      {"a?c", "ac", 1},       {"", "", 0},        {"", "a", 1},          {"*", "", 0},
      {"**", "b", 0},         {"**", "", 1},      {"a*b*c", "aXbYc", 0}, {"a*b*c", "aXcYb", 1},
      {"*ab*c", "abxabc", 0}, {"*a*?", "aab", 0}, {"ABC", "abc", 1},     {"a\\?c", "a?c", 0},
      {"a\\?c", "abc", 1},    {"x\\", "x\\", 0},  {"*?", "", 1},         {"?*", "z", 0},
  };
  // Once the text is used up, a single final star is accepted but two are not, hence "a**" fails
  // on "a" while "**" matches "b". In "*ab*c" on "abxabc" the second star starts at x and moves on
  // byte by byte until c fits at index 5.
  for (const Case &c : cases) {
    EXPECT_EQ(c.rc, ox_str_wildcard_strcmp(c.pattern, c.text))
        << "pattern " << c.pattern << " text " << c.text;
  }
  EXPECT_EQ(1, ox_str_wildcard_strcmp(nullptr, "a"));
  // Many stars against a long text that never matches stay fast.
  const std::string text(4000, 'a');
  // The early stars settle on the first a they try; after that the last star alone walks the rest
  // of the text looking for b.
  EXPECT_EQ(1, ox_str_wildcard_strcmp("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text.c_str()));

  EXPECT_EQ(1, ox_str_wildcards_present("a*"));
  EXPECT_EQ(1, ox_str_wildcards_present("?"));
  EXPECT_EQ(0, ox_str_wildcards_present("a\\*b\\?"));
  EXPECT_EQ(1, ox_str_wildcards_present("a\\\\*"));  // the backslash itself is escaped
  EXPECT_EQ(0, ox_str_wildcards_present("plain\\"));
  EXPECT_EQ(0, ox_str_wildcards_present(nullptr));
}

TEST(OxStrUtil, CharactersAndCase) {
  // The length is passed explicitly because the NUL inside the literal would end a strlen at 3.
  EXPECT_EQ(4u, ox_str_nspn("aab\0c", 5, "ab"));  // the NUL counts, c stops it
  EXPECT_EQ(2u, ox_str_nspn("aab", 2, "ab"));
  EXPECT_EQ(0u, ox_str_nspn("x", 1, "ab"));

  char *lower = ox_str_tolower("MiXeD 1");
  char *upper = ox_str_toupper("MiXeD 1");
  EXPECT_STREQ("mixed 1", lower);
  EXPECT_STREQ("MIXED 1", upper);
  // The copies come from malloc, so they are released with free and not delete.
  std::free(lower);
  std::free(upper);
  EXPECT_EQ(nullptr, ox_str_tolower(nullptr));
  char text[] = "AbC";
  EXPECT_EQ(text, ox_str_lowerize(text));
  EXPECT_STREQ("abc", text);
  EXPECT_STREQ("ABC", ox_str_upperize(text));
  EXPECT_EQ(nullptr, ox_str_upperize(nullptr));

  EXPECT_EQ(3u, ox_str_cntchr("a,b,,c", ','));
  EXPECT_EQ(0u, ox_str_cntchr(nullptr, ','));
  char rep[] = "a,b,,c";
  ox_str_repchr(rep, ',', ';');
  EXPECT_STREQ("a;b;;c", rep);
  ox_str_repchr(nullptr, ',', ';');

  EXPECT_EQ(0, ox_str_tail_cmp("file.txt", ".txt"));
  // A tail longer than the text is rejected before the lengths are subtracted; the unsigned
  // difference would wrap otherwise.
  EXPECT_EQ(1, ox_str_tail_cmp(".txt", "file.txt"));
  EXPECT_EQ(1, ox_str_tail_cmp("file.txt", ".log"));
  EXPECT_EQ(0, ox_str_tail_cmp("x", ""));
  EXPECT_EQ(1, ox_str_tail_cmp(nullptr, ""));
}

TEST(OxStrUtil, TokenizerTable) {
  struct Case {
    const char *text;
    int rc;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a \"b c\" 'd'", 0, {"a", "b c", "d"}},
      {"\"x\"y", 0, {"x", "y"}},
      {"\"abc", OX_ETOKENIZER, {}},
      {"a \"", OX_ETOKENIZER, {}},  // an opening quote at the very end
      {"a", 0, {"a"}},
      {"  lead  trail  ", 0, {"lead", "trail"}},
      {"\"\" x", 0, {"", "x"}},
      {"''", 0, {""}},
      {"a\"b\"c", 0, {"a\"b\"c"}},  // quotes inside a token are ordinary bytes
      {"'it\"s'", 0, {"it\"s"}},
      {"tab\tkept", 0, {"tab\tkept"}},  // only the blank separates
      {"", 0, {}},
      {"   ", 0, {}},
  };
  // A quoted token may touch the next one. For "x"y the text has 4 bytes, the work buffer 5, and
  // the two tokens with their NULs use 4.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A non-null junk pointer and a count of -1 show that both outputs are reset on failure and on
    // input without tokens.
    char **tokens = reinterpret_cast<char **>(1);
    int count = -1;
    EXPECT_EQ(c.rc, ox_str_tokenize(c.text, &tokens, &count));
    // Must stop the test on a mismatch, since the loop below indexes both lists by this count.
    ASSERT_EQ(static_cast<int>(c.tokens.size()), count);
    if (count == 0) {
      EXPECT_EQ(nullptr, tokens);
      continue;
    }
    for (int i = 0; i < count; ++i) EXPECT_EQ(c.tokens[i], tokens[i]);
    // One call releases the whole result: the token texts share a single buffer that starts at the
    // first token, so tokens[0] must still be the original pointer.
    ox_str_tokcleanup(tokens);
  }
  ox_str_tokcleanup(nullptr);
}

TEST(OxStrUtil, TokenizerLimitAndArguments) {
  std::string many;
  for (int i = 0; i < 999; ++i) many += "t ";
  char **tokens = nullptr;
  int count = 0;
  ASSERT_EQ(0, ox_str_tokenize(many.c_str(), &tokens, &count));
  EXPECT_EQ(999, count);
  EXPECT_STREQ("t", tokens[998]);
  ox_str_tokcleanup(tokens);
  // The text already ends in a blank, so this becomes token 1000, one more than the tokenizer
  // accepts.
  many += "u";
  EXPECT_EQ(OX_ETOKENIZER, ox_str_tokenize(many.c_str(), &tokens, &count));
  // The cleanup above got the pointer by value and left this variable dangling; the failing call
  // is what sets it to null.
  EXPECT_EQ(nullptr, tokens);
  EXPECT_EQ(0, count);

  EXPECT_EQ(EINVAL, ox_str_tokenize("a", nullptr, &count));
  EXPECT_EQ(EINVAL, ox_str_tokenize("a", &tokens, nullptr));
}

TEST(OxStrUtil, CommaLists) {
  char *array[3];
  int count = -1;
  // Splitting writes NULs over the commas, so the list has to be a writable array. Neighbouring
  // commas count as one separator, which leaves two pieces here and fills both slots without a
  // closing null.
  char a[] = "a,,b";
  ASSERT_EQ(0, ox_str_csv_list_to_array(a, array, 2, &count));
  ASSERT_EQ(2, count);
  EXPECT_STREQ("a", array[0]);
  EXPECT_STREQ("b", array[1]);

  char b[] = "a,b,c";
  // The third piece finds both slots taken. The count stays 0 even though the slots have been
  // written, so it is the count that callers must go by.
  EXPECT_EQ(OX_EBUFFER, ox_str_csv_list_to_array(b, array, 2, &count));
  EXPECT_EQ(0, count);

  char empty[] = "";
  // Preloaded with a non-null pointer so that the null written for an empty list can be seen.
  array[0] = a;
  EXPECT_EQ(0, ox_str_csv_list_to_array(empty, array, 1, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, array[0]);

  // No slots: the array is not written at all.
  char c[] = "x";
  char *none[1] = {a};
  EXPECT_EQ(EINVAL, ox_str_csv_list_to_array(c, none, 0, &count));
  EXPECT_EQ(a, none[0]);
  EXPECT_EQ(EINVAL, ox_str_csv_list_to_array(nullptr, array, 1, &count));

  // With asserts off, a bad argument still returns EINVAL and adds one to the skipped counter. The
  // counter is global, so the check compares with its value just before the call.
  g_ox_asserts_active = 0;
  const int skipped = g_ox_asserts_skipped;
  EXPECT_EQ(EINVAL, ox_str_csv_list_to_array(c, none, 0, &count));
  EXPECT_EQ(a, none[0]);
  EXPECT_EQ(skipped + 1, g_ox_asserts_skipped);
  g_ox_asserts_active = 1;
}

}  // namespace
