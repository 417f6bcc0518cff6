/*
 * Table-driven GoogleTest cases pin down the path functions: which texts they accept, which return
 * code they give and which bytes they write. The tables cover canonical forms, prefixes, parents,
 * joins, yes-or-no checks, Windows legality and rootedness; loose checks after them cover null,
 * empty and oversized input. Most loops feed a row to the function, compare the code first and
 * read the output text only where the row promises success. The last test drives the component
 * object, which keeps its parsed state between calls and must be initialised before it is filled.
 */
#include "oxplatform/oxpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "zelt_testing/log_lines.h"

namespace {

// Each row runs twice, once into a separate buffer and once with input and output being the same
// memory, so the function may not write ahead of what it has still to read. The rows also fix less
// obvious results: "../a/.." keeps its slash and gives "../", while "a/.." collapses to ".". A
// text with a URI scheme comes back unchanged, dots included.
TEST(OxPath, CanonicalFormTable) {
  struct Case {
    const char *in;
    int rc;
    const char *out;
  } cases[] = {
      {"a/./b/../c", 0, "a/c"},
      {"/../x", 0, "/x"},
      {"../x/../../y", 0, "../../y"},
      {"a/..", 0, "."},
      {"../a/..", 0, "../"},
      {"a//b///", 0, "a/b"},
      {"D:\\dir\\..\\f", 0, "D:/f"},
      {"D:x", 0, "D:/x"},
      {"d:/../x", 0, "d:/x"},
      {"//srv/share/a/../b", 0, "//srv/share/b"},
      {"//srv/share", 0, "//srv/share/"},
      {"//srv/share/..", 0, "//srv/share/"},
      {"///x", 0, "/x"},
      {"/", 0, "/"},
      {".", 0, "."},
      {"./", 0, "."},
      {"..", 0, ".."},
      {"../", 0, "../"},
      {"/usr/lib/", 0, "/usr/lib"},
      {"", 0, ""},
      {"zelt://host/../x", 0, "zelt://host/../x"},
      {"https://h/a/../b", 0, "https://h/a/../b"},
      {"a\rb", 0, "a\rb"},  // a carriage return is an ordinary byte
      {"a\nb", -1, nullptr},
      {"//srv", 0, "/srv"},  // no share path without a '/' after the server
  };
  for (const Case &c : cases) {
    // Names the input in the failure message, since the checks below share their source lines
    // between all rows.
    SCOPED_TRACE(c.in);
    char out[64];
    EXPECT_EQ(c.rc, ox_path_canonical_path(c.in, out, sizeof out));
    if (c.rc == 0) {
      EXPECT_STREQ(c.out, out);
    }
    // In place gives the same.
    char inplace[64];
    // The copy has no bound of its own, so a new row must stay below 64 bytes, terminator
    // included.
    std::strcpy(inplace, c.in);
    EXPECT_EQ(c.rc, ox_path_canonical_path(inplace, inplace, sizeof inplace));
    if (c.rc == 0) {
      EXPECT_STREQ(c.out, inplace);
    }
  }
  // A null path is read as an empty one and succeeds, while a null output is an error even with a
  // capacity given.
  char out[8];
  EXPECT_EQ(0, ox_path_canonical_path(nullptr, out, sizeof out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(-1, ox_path_canonical_path("a", nullptr, 8));
}

TEST(OxPath, CanonicalFormCapacity) {
  // The path's length must stay below the capacity, even when its canonical
  // form would be shorter.
  char out[6];
  EXPECT_EQ(-1, ox_path_canonical_path("a/../b", out, sizeof out));
  // Five characters and the terminator fit the capacity of 6, whereas the six characters of
  // "a/../b" above do not.
  EXPECT_EQ(0, ox_path_canonical_path("a/./b", out, sizeof out));
  EXPECT_STREQ("a/b", out);
  // An output that fills exactly while only separators remain fails.
  EXPECT_EQ(-1, ox_path_canonical_path("D:x//", out, sizeof out));
  // The inserted slash makes "D:xy" one longer: "D:/xy" is five characters and fills the six bytes
  // exactly.
  EXPECT_EQ(0, ox_path_canonical_path("D:xy", out, sizeof out));
  EXPECT_STREQ("D:/xy", out);
  char four[4];
  // The three characters of "D:a" would fit, but "D:/a" needs five bytes and only four are there.
  EXPECT_EQ(-1, ox_path_canonical_path("D:a", four, sizeof four));
  // A long path against a large buffer is bounded by the unit's buffers.
  const std::string longest(OX_PATH_MAX - 1, 'a');
  // Twice the unit's limit, so the failure for one character more cannot come from this buffer
  // being too small.
  std::vector<char> big(OX_PATH_MAX * 2);
  EXPECT_EQ(0, ox_path_canonical_path(longest.c_str(), big.data(), big.size()));
  EXPECT_EQ(-1, ox_path_canonical_path((longest + "b").c_str(), big.data(), big.size()));
  // A URI is copied even when cut.
  EXPECT_EQ(0, ox_path_canonical_path("zelt://a-long-host", out, sizeof out));
  // Five characters and the terminator fill the six bytes. A return of 0 for a URI is therefore no
  // proof that all of it was copied.
  EXPECT_STREQ("zelt:", out);
}

// The prefix is written in canonical form, with doubled slashes merged and a slash added after a
// bare drive, while the rest is the remaining text after the separators. "//a" has no share, so it
// falls back to the plain root "/" with the rest "a".
TEST(OxPath, PrefixesAndShares) {
  struct Case {
    const char *in;
    int rc;
    const char *prefix;
    const char *rest;  // null: no rest
  } cases[] = {
      {"//srv/share/a/b", 0, "//srv/share/", "a/b"},
      {"////srv//share", 0, "//srv/share/", nullptr},
      {"C:/x", 0, "C:/", "x"},
      {"c:///x", 0, "c:/", "x"},
      {"C:x", 0, "C:/", "x"},
      {"  C:x", 0, "C:/", "x"},  // white space before the letter is dropped
      {"/a", 0, "/", "a"},
      {"//a", 0, "/", "a"},
      {"a/b", 0, "", "a/b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    char prefix[OX_PATH_MAX];
    // Starting from a text that is not null shows that the row without a rest really has null
    // written to it.
    const char *rest = "unset";
    // A wrong code ends the test here, because prefix may hold nothing readable after a failure.
    ASSERT_EQ(c.rc, ox_path_extract_prefix(c.in, prefix, &rest));
    EXPECT_STREQ(c.prefix, prefix);
    if (c.rest == nullptr) {
      EXPECT_EQ(nullptr, rest);
    } else {
      EXPECT_STREQ(c.rest, rest);
    }
  }
  char prefix[OX_PATH_MAX];
  const char *rest = nullptr;
  // ox_path_unc_parts has no fallback to "/": a server without a share name is an error, and
  // slashes alone after the server do not count as a share.
  EXPECT_EQ(-1, ox_path_unc_parts("//srv", prefix, &rest));
  EXPECT_EQ(-1, ox_path_unc_parts("//srv///", prefix, &rest));
  // A share prefix longer than the unit's buffers is refused, not written.
  const std::string huge = "//" + std::string(OX_PATH_MAX, 's') + "/share";
  EXPECT_EQ(-1, ox_path_unc_parts(huge.c_str(), prefix, &rest));

  // The server name must follow exactly two slashes and be ended by another one. "///x" has no
  // server name and "//ab" has no slash after it.
  EXPECT_EQ(1, ox_path_is_unc_path("//a/b"));
  EXPECT_EQ(0, ox_path_is_unc_path("///x"));
  EXPECT_EQ(0, ox_path_is_unc_path("//ab"));
  EXPECT_EQ(0, ox_path_is_unc_path("//"));
  // Leading blanks and tabs are skipped before the letter is looked at, and a digit does not count
  // as a drive.
  EXPECT_EQ(1, ox_path_has_windows_drive_letter(" \tz:"));
  EXPECT_EQ(0, ox_path_has_windows_drive_letter("1:"));
}

// On success the return value is the length of the text written: "/usr/lib/" gives "/usr" and 4. A
// root is its own parent, and the parent of ".." lies one level higher, so it gives "../.." and 5.
TEST(OxPath, ParentDirectory) {
  struct Case {
    const char *in;
    int64_t rc;
    const char *out;
  } cases[] = {
      {"a", 1, "."},     {"/", 1, "/"},      {"/usr/lib/", 4, "/usr"}, {"..", 5, "../.."},
      {"/a/b", 2, "/a"}, {"D:/x", 3, "D:/"}, {"", -1, nullptr},        {nullptr, -1, nullptr},
  };
  for (const Case &c : cases) {
    char out[32];
    EXPECT_EQ(c.rc, ox_path_parent_dir(c.in, out, sizeof out)) << (c.in ? c.in : "null");
    if (c.rc >= 0) {
      EXPECT_STREQ(c.out, out);
    }
  }
}

// The strip argument says whether leading slashes of the relative text are dropped before the
// join. A relative text is placed below the base even when it looks absolute: "/a" with "D:/x"
// gives "/a/D:/x". The joined text is canonicalised as a whole, so "../etc/./x" can climb out of
// "/usr".
TEST(OxPath, JoinTable) {
  struct Case {
    const char *base, *rel;
    int strip;
    int rc;
    const char *out;
  } cases[] = {
      {"/usr", "lib", 1, 0, "/usr/lib"},
      {"/usr/", "/lib", 1, 0, "/usr/lib"},
      {"/usr", "/lib", 0, 0, "/usr/lib"},  // the doubled '/' is canonicalised away
      {"/usr", "../etc/./x", 1, 0, "/etc/x"},
      {"", "a/../b", 1, 0, "b"},
      {".", "x/y", 1, 0, "x/y"},
      {".", "/x", 1, 0, "x"},  // stripped of its '/', read below "."
      {"/", "/abs", 1, 0, "/abs"},
      {"/", "rel", 1, 0, "/rel"},
      {"/a", "D:/x", 1, 0, "/a/D:/x"},
      {"a", "b\nc", 1, -1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.rel);
    char out[64];
    EXPECT_EQ(c.rc, ox_path_append_ex(c.base, c.rel, out, sizeof out, c.strip));
    if (c.rc == 0) {
      EXPECT_STREQ(c.out, out);
    }
  }
  // Out may be the base's buffer or the relative text's.
  char buf[64] = "/base";
  EXPECT_EQ(0, ox_path_append(buf, "x", buf, sizeof buf));
  EXPECT_STREQ("/base/x", buf);
  char rel[64] = "y/z";
  EXPECT_EQ(0, ox_path_append("/b", rel, rel, sizeof rel));
  EXPECT_STREQ("/b/y/z", rel);
  // What does not fit fails and leaves a terminated text.
  char small[6] = "#####";
  EXPECT_EQ(-1, ox_path_append("/base", "x", small, sizeof small));
  EXPECT_EQ('\0', small[0]);
  char mid[8];
  // "/b/longer" has nine characters and needs ten bytes, two more than there are.
  EXPECT_EQ(-1, ox_path_append("/b", "longer", mid, sizeof mid));
  EXPECT_LT(std::strlen(mid), sizeof mid);
  EXPECT_EQ(-1, ox_path_append(nullptr, "x", mid, sizeof mid));
  EXPECT_EQ(-1, ox_path_append("/b", "x", mid, 0));
}

// The five flags of a row are independent answers: "//x" counts as full but is neither rooted nor
// canonical, and "x/y" is canonical without being full. The legal variants hold only where the
// text is canonical as well.
TEST(OxPath, FullPathChecks) {
  struct Case {
    const char *text;
    int full, rooted, canonical, legal_full, legal_rooted;
  } cases[] = {
      {"/x", 1, 1, 1, 1, 1},      {"//x", 1, 0, 0, 0, 0},    {"//s/h/x", 1, 0, 1, 1, 0},
      {"C:/x", 1, 0, 1, 1, 0},    {"ab://h", 1, 0, 1, 1, 0}, {"x/y", 0, 0, 1, 0, 0},
      {"/x/../y", 1, 1, 0, 0, 0}, {"/x/", 1, 1, 0, 0, 0},
  };
  using Check = int (*)(const char *, int *);
  // The order must match the order of the values in want below, since both are read with the same
  // index.
  const Check checks[] = {ox_path_is_full_path, ox_path_is_rooted_full_path,
                          ox_path_is_canonical_path, ox_path_is_legal_full_path,
                          ox_path_is_legal_rooted_full_path};
  for (const Case &c : cases) {
    const int want[] = {c.full, c.rooted, c.canonical, c.legal_full, c.legal_rooted};
    for (size_t i = 0; i < 5; ++i) {
      // The value 7 is no valid answer, so a check that leaves the flag untouched is noticed.
      int flag = 7;
      EXPECT_EQ(0, checks[i](c.text, &flag)) << c.text << " check " << i;
      EXPECT_EQ(want[i], flag) << c.text << " check " << i;
    }
  }
  int flag = 7;
  EXPECT_EQ(EINVAL, ox_path_is_full_path("", &flag));
  EXPECT_EQ(0, flag) << "cleared before the failure";
  EXPECT_EQ(EINVAL, ox_path_is_full_path("/a\r", &flag));
  EXPECT_EQ(EINVAL, ox_path_is_rooted_full_path(nullptr, &flag));
  EXPECT_EQ(EINVAL, ox_path_is_full_path("/x", nullptr));
  // Empty text is canonical, though the full-path check above refuses it with EINVAL.
  EXPECT_EQ(0, ox_path_is_canonical_path("", &flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(EINVAL, ox_path_is_canonical_path("a\nb", &flag));
  EXPECT_EQ(EINVAL, ox_path_is_legal_full_path("a\nb", &flag));

  // The uri column holds either the expected flag or EINVAL. EINVAL means that the call itself
  // fails, in which case the flag is not compared.
  struct Named {
    const char *text;
    int rc, filename, uri;
  } names[] = {
      {"file.txt", 0, 1, 0},  {".", 0, 0, 0},      {"..", 0, 0, 0},        {"a/b", 0, 0, 0},
      {"a\\b", 0, 0, EINVAL}, {"ab://x", 0, 0, 1}, {"a\rb", 0, 0, EINVAL},
  };
  for (const Named &n : names) {
    EXPECT_EQ(n.rc, ox_path_is_legal_filename(n.text, &flag)) << n.text;
    EXPECT_EQ(n.filename, flag) << n.text;
    EXPECT_EQ(n.uri == EINVAL ? EINVAL : 0, ox_path_is_legal_uri(n.text, &flag)) << n.text;
    if (n.uri != EINVAL) {
      EXPECT_EQ(n.uri, flag) << n.text;
    }
  }
  EXPECT_EQ(EINVAL, ox_path_is_legal_filename("", &flag));
  // The local file system check accepts even a null text.
  EXPECT_EQ(0, ox_path_is_legal_for_local_FS(nullptr, &flag));
  EXPECT_EQ(1, flag);
}

// A path leaves its home when the depth drops below zero at some point, not only at its end. In
// "x/../../b/y" the depth runs 1, 0, -1, so it leaves although names follow. "a/.." only gets back
// to 0 and stays. Names that merely start with two dots, such as "..x", are ordinary.
TEST(OxPath, RelativeAndDotDot) {
  struct Case {
    const char *text;
    int relative, dotdot, leaves;
  } cases[] = {
      {"x", 1, 0, 0},           {"../x", 1, 1, 1},    {"../a/x", 1, 1, 1}, {"x/../y", 1, 1, 0},
      {"/x", 0, 0, 0},          {"D:x", 1, 0, 0},     {"D:/x", 0, 0, 0},   {"D:\\x", 0, 0, 0},
      {" \\x", 0, 0, 0},        {"", 1, 0, 0},        {"  ", 1, 0, 0},     {"ab://x", 0, 0, 0},
      {"a/..", 1, 1, 0},        {"a/../..", 1, 1, 1}, {"..x/y", 1, 0, 0},  {"x/..y", 1, 0, 0},
      {"x/../../b/y", 1, 1, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.relative, ox_path_is_relative(c.text)) << c.text;
    EXPECT_EQ(c.dotdot, ox_path_contains_dotdot(c.text)) << c.text;
    EXPECT_EQ(c.leaves, ox_path_leaves_home_dir(c.text)) << c.text;
  }
  // When the answer cannot be found, the path counts as leaving.
  EXPECT_EQ(1, ox_path_leaves_home_dir("a\nb"));
  // This is one character more than the longest path the unit takes.
  EXPECT_EQ(1, ox_path_leaves_home_dir(std::string(OX_PATH_MAX, 'x').c_str()));
  EXPECT_EQ(1, ox_path_leaves_home_dir(nullptr));
}

// Offending bytes are replaced one for one, so the length stays the same: both blanks in "a/  /b"
// become underscores. A blank or dot is at fault only where it ends a component, which is why "a/
// b" is legal and "dir./x" is not. Of the two colons in "a:b:c" only the second is replaced.
TEST(OxPath, WindowsLegality) {
  struct Case {
    const char *text;
    int legal;
    const char *fixed;  // ox_path_to_legal_windows with '_'
  } cases[] = {
      {"D:/dir/file.txt", 1, "D:/dir/file.txt"},
      {"a:b", 1, "a:b"},
      {"./x", 1, "./x"},
      {"a/ b", 1, "a/ b"},
      {"\xC3\xA9t\xC3\xA9", 1, "\xC3\xA9t\xC3\xA9"},
      {"..", 1, ".."},
      {"../..", 1, "../.."},
      {"//?/C:/x", 1, "//?/C:/x"},
      {"dir./x", 0, "dir_/x"},
      {"a/ /b", 0, "a/_/b"},
      {"a/  /b", 0, "a/__/b"},
      {"x.", 0, "x_"},
      {"a<b", 0, "a_b"},
      {"a<b>.txt ", 0, "a_b_.txt_"},
      {"a:b:c", 0, "a:b_c"},
      {"x\x01y", 0, "x_y"},
      {"a/ ", 0, "a/_"},
  };
  for (const Case &c : cases) {
    int flag = 7;
    EXPECT_EQ(0, ox_path_is_legal_windows(c.text, &flag)) << c.text;
    EXPECT_EQ(c.legal, flag) << c.text;
    char out[64];
    EXPECT_EQ(0, ox_path_to_legal_windows(c.text, out, sizeof out, '_')) << c.text;
    EXPECT_STREQ(c.fixed, out);
    EXPECT_EQ(0, ox_path_is_legal_windows(out, &flag));
    EXPECT_EQ(1, flag) << "the fixed form is legal: " << out;
  }
  int flag = 0;
  EXPECT_EQ(EINVAL, ox_path_is_legal_windows("", &flag));
  EXPECT_EQ(EINVAL, ox_path_is_legal_windows("a\nb", &flag));
  char out[16];
  // Replacement characters that are refused: the call fails, but the input has been copied to the
  // output by then.
  for (const char bad : {'/', ':', '*', ' ', '\x80'}) {
    EXPECT_EQ(EINVAL, ox_path_to_legal_windows("a<b", out, sizeof out, bad)) << int(bad);
    EXPECT_STREQ("a<b", out) << "the copy stays";
  }
  // A zero byte as replacement succeeds and leaves the text as it was, even though it holds an
  // illegal character.
  EXPECT_EQ(0, ox_path_to_legal_windows("a<b", out, sizeof out, '\0'));
  EXPECT_STREQ("a<b", out);
  EXPECT_EQ(0, ox_path_to_legal_windows(nullptr, out, sizeof out, '_'));
  EXPECT_STREQ("", out);
  EXPECT_EQ(EINVAL, ox_path_to_legal_windows("a\rb", out, sizeof out, '_'));
  EXPECT_EQ(EINVAL, ox_path_to_legal_windows("toolongtoolongtoolong", out, sizeof out, '_'));
}

// The path is changed in place, and the capacity covers the added slash and the terminator. "abc"
// becomes "/abc" and fills five bytes exactly, while "abcd" would need six. A drive without a
// slash after it cannot be rooted and fails.
TEST(OxPath, Rootedness) {
  struct Case {
    const char *in;
    size_t cap;
    int rc;
    const char *out;
  } cases[] = {
      {"x", 16, 0, "/x"},           {"  /x", 16, 0, "/x"},
      {"D:x", 16, EINVAL, nullptr}, {"D:\\x", 16, 0, "D:/x"},
      {" //s/h", 16, 0, "//s/h"},   {"a\\b", 16, 0, "/a/b"},
      {"abc", 5, 0, "/abc"},        {"abcd", 5, ENAMETOOLONG, nullptr},
  };
  for (const Case &c : cases) {
    // The array is larger than the smallest capacities in the table, so the capacity passed in is
    // the limit under test.
    char buf[16];
    std::strcpy(buf, c.in);
    EXPECT_EQ(c.rc, ox_path_enforce_rootedness(buf, c.cap)) << c.in;
    if (c.rc == 0) {
      EXPECT_STREQ(c.out, buf) << c.in;
    }
  }
  EXPECT_EQ(EINVAL, ox_path_enforce_rootedness(nullptr, 4));
}

TEST(OxPath, SmallHelpers) {
  char out[16];
  // The result is the length that remains, so "/" gives 0 and an empty text.
  EXPECT_EQ(0, ox_path_remove_trailing_slashes("/", out, sizeof out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(2, ox_path_remove_trailing_slashes("/a//", out, sizeof out));
  // Sixteen characters leave no byte for the terminator.
  EXPECT_EQ(-1, ox_path_remove_trailing_slashes("0123456789abcdef", out, sizeof out));

  // A leading pair of slashes survives because it can start a share path. Backslashes are not
  // merged or converted here.
  char slashes[] = "//a///b//c\\d\\";
  ox_path_remove_redundant_slashes(slashes, sizeof slashes);
  EXPECT_STREQ("//a/b/c\\d\\", slashes);
  // The length of 9 covers indexes 0 to 8. The backslash at index 7 is converted, the one at index
  // 9 is not.
  ox_path_convert_path_to_forward_slashes(slashes, 9);
  EXPECT_STREQ("//a/b/c/d\\", slashes) << "only within the length";

  const char *p = "//a/b";
  // Leading separators are skipped first, so the answer is the slash after "a". A text of slashes
  // alone has no name to end and gives null.
  EXPECT_EQ(p + 3, ox_path_next_dirsep(p));
  EXPECT_EQ(nullptr, ox_path_next_dirsep("///"));
  EXPECT_EQ(nullptr, ox_path_next_dirsep(nullptr));

  EXPECT_EQ(1, ox_path_pathname_has_extension("a.txt", 5, ".txt", 4));
  // A name that consists of the extension alone does not have it, and an empty extension never
  // matches.
  EXPECT_EQ(0, ox_path_pathname_has_extension(".txt", 4, ".txt", 4));
  EXPECT_EQ(0, ox_path_pathname_has_extension("a.txt", 5, "", 0));
  EXPECT_EQ(1, ox_path_is_zelt_uri("zelt://x"));
  EXPECT_EQ(0, ox_path_is_zelt_uri("Zelt://x"));
  EXPECT_STREQ("product-info.mf", ox_path_product_info_file_name());
}

// The arguments are formatted as by printf and the result is then canonicalised: "/%s/../%d" with
// "a" and 7 becomes "/a/../7" and then "/7". Success returns the output buffer; failure returns
// null with the reason in error, ERANGE for a text too long and EINVAL for a bad one.
TEST(OxPath, BuildCanonicalPath) {
  ztest::LogLines log;
  char out[32];
  int error = -1;
  EXPECT_EQ(out, ox_path_build_canonical_path(out, sizeof out, &error, "/%s/../%d", "a", 7));
  EXPECT_EQ(0, error);
  EXPECT_STREQ("/7", out);
  EXPECT_EQ(nullptr, ox_path_build_canonical_path(out, sizeof out, &error, "a\n"));
  EXPECT_EQ(EINVAL, error);
  const std::string huge(OX_PATH_MAX, 'x');
  EXPECT_EQ(nullptr, ox_path_build_canonical_path(out, sizeof out, &error, "%s", huge.c_str()));
  EXPECT_EQ(ERANGE, error);
  EXPECT_EQ(nullptr, ox_path_build_canonical_path(nullptr, 4, &error, "x"));
  EXPECT_EQ(EINVAL, error);
  EXPECT_EQ(1, log.Count("ox_path_build_canonical_path: Null buffer"));
}

// The root is set by hand and decides what happens to a leading "..": below an empty root it is
// kept, below "/" it has nowhere to go and is dropped. Empty components and "." vanish in parsing.
TEST(OxPath, ComponentObject) {
  struct Case {
    const char *root, *text, *out;
  } cases[] = {
      {"", "a/b/../c", "a/c"}, {"", "../../x", "../../x"},
      {"/", "../x", "/x"},     {"", "", "."},
      {"/", "", "/"},          {"", "a/..", "."},
      {"", "a/../..", ".."},   {"D:/", "//x//./y/", "D:/x/y"},
  };
  // One object serves all rows, so ox_path_init must run before each of them.
  static ox_path_t path;
  for (const Case &c : cases) {
    ox_path_init(&path);
    std::strcpy(path.root, c.root);
    EXPECT_EQ(0, ox_path_string_to_path(&path, c.text));
    char out[32];
    EXPECT_EQ(0, ox_path_path_to_string(&path, out, sizeof out)) << c.text;
    EXPECT_STREQ(c.out, out) << c.text;
    // The entry after the last component has a null start, which marks the end for code that walks
    // the array without the count.
    EXPECT_EQ(nullptr, path.components[path.count].start);
  }
  // Going up needs an ordinary name to drop at the end. An empty path has none, and a trailing
  // ".." cannot be undone that way.
  ox_path_init(&path);
  EXPECT_EQ(0, ox_path_can_go_up_a_directory(&path));
  ox_path_string_to_path(&path, "..");
  EXPECT_EQ(0, ox_path_can_go_up_a_directory(&path));
  ox_path_string_to_path(&path, "x");
  EXPECT_EQ(1, ox_path_can_go_up_a_directory(&path));
  char small[4];
  // Parsing appends to what the object holds, so ".." and then "x" make "../x", which needs five
  // bytes.
  EXPECT_EQ(-1, ox_path_path_to_string(&path, small, sizeof small));

  // More components than slots: those that fit stay, the rest is refused.
  std::string many;
  // The bound is inclusive, which makes one component more than there are slots.
  for (int i = 0; i <= OX_PATH_COMPONENTS_MAX; ++i) many += "c/";
  ox_path_init(&path);
  EXPECT_EQ(OX_EBUFFER, ox_path_string_to_path(&path, many.c_str()));
  EXPECT_EQ(static_cast<uint32_t>(OX_PATH_COMPONENTS_MAX), path.count);
  // The array has one entry beyond the maximum, so the null end mark fits even when every slot is
  // taken.
  EXPECT_EQ(nullptr, path.components[OX_PATH_COMPONENTS_MAX].start);
}

}  // namespace
