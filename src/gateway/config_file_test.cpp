/*
 * Checks the limits that keep hostile TOML away from the parser. The first test feeds strings
 * straight to the nesting scan and expects a throw or none, then pins the exact message with its
 * line number. The second puts real files, a FIFO and a directory under a fresh temporary
 * directory and checks that each refusal carries its own text. A small valid file must still
 * parse.
 */
#include "gateway/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <cpptoml.h>
#include <gtest/gtest.h>

namespace zelt_io::gateway {
namespace {

// Puts the separator before every part but the first, so Repeat("a", 3, ".") gives "a.a.a": n
// parts carry n - 1 separators. Zero times gives an empty string.
std::string Repeat(const std::string &part, int times, const std::string &separator = "") {
  std::string text;
  for (int i = 0; i < times; ++i) text += (i ? separator : "") + part;
  return text;
}

// Nesting is counted before the parser sees the text: brackets, braces and
// the dots of keys count, wherever TOML nests; those inside strings and
// comments do not.
TEST(CheckTomlNesting, Table) {
  const int kMax = kMaxConfigNesting;
  struct Row {
    const char *name;
    std::string text;
    bool refused;
  };
  const std::string deep = Repeat("[", kMax + 1);  // one level too many
  // The scan refuses once open brackets plus dots of the current key exceed 64. A header of 65
  // parts has 64 dots inside one bracket, 65 in all; 62 braces around a four-part key make 62 + 3
  // = 65. The sibling headers reach only 1 + 62 = 63, and closing brackets, commas and newlines
  // reset the dots between them.
  const Row rows[] = {
      {"arrays at the limit", "x = " + Repeat("[", kMax) + Repeat("]", kMax) + "\n", false},
      {"arrays past the limit", "x = " + deep + Repeat("]", kMax + 1) + "\n", true},
      {"inline tables past the limit",
       "x = " + Repeat("{a=", kMax + 1) + "1" + Repeat("}", kMax + 1) + "\n", true},
      {"arrays of inline tables", "x = " + Repeat("[{a=", kMax / 2 + 1) + "1\n", true},
      // A key of n parts nests n - 1 tables below the one it is in.
      {"dotted key at the limit", Repeat("a", kMax + 1, ".") + " = 1\n", false},
      {"dotted key past the limit", Repeat("a", kMax + 2, " . ") + " = 1\n", true},
      {"table header past the limit", "[" + Repeat("a", kMax + 1, ".") + "]\n", true},
      {"dotted keys inside inline tables",
       "x = " + Repeat("{", kMax - 2) + Repeat("a", 4, ".") + " = 1\n", true},
      {"siblings do not add up",
       Repeat(
           "[" + Repeat("a", kMax - 1, ".") + "]\nx = [1.5, 2.5, " + Repeat("3.5", 9, ", ") + "]\n",
           3),
       false},
      {"basic string", "x = \"" + deep + "\\\"" + deep + "\"\n", false},
      {"literal string", "x = '" + deep + "\\'\ny = 1\n", false},
      {"multi-line basic string", "x = \"\"\"\n" + deep + "\n\\\"\"\"\n" + deep + "\"\"\"\n",
       false},
      {"multi-line literal string", "x = '''" + deep + "\n" + deep + "'''\n", false},
      {"comment", "# " + deep + "\nx = 1 # " + deep + "\n", false},
      {"after a string closed by extra quotes", "x = \"\"\"a\"\"\"\" " + deep + "\n", true},
      {"after an unterminated string", "x = \"abc\ny = " + deep + "\n", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.refused) {
      EXPECT_THROW(CheckTomlNesting(row.text, "f.toml"), std::runtime_error);
    } else {
      EXPECT_NO_THROW(CheckTomlNesting(row.text, "f.toml"));
    }
  }
  try {
    CheckTomlNesting("a = 1\n\nb = " + deep, "/etc/gw.toml");
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(),
                 "/etc/gw.toml: line 3: arrays, tables or dotted keys are nested deeper than 64 "
                 "levels");
  }
}

// Files that would crash or hang the parser, or exhaust memory, are refused
// before it reads them, each with a text that names the file.
TEST(ParseTomlFile, RefusesWhatIsNotASmallRegularFile) {
  // mkdtemp replaces the X characters in place, so the directory path may be taken from the string
  // only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "config-file-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string fifo = (dir / "fifo").string(), big = (dir / "big.toml").string(),
                    good = (dir / "good.toml").string(), absent = (dir / "none.toml").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    // The inner scope closes the stream, so all 16777223 bytes, 7 over the limit, are written
    // before the file is measured.
    std::ofstream out(big);
    out << "x = \"" << std::string(kMaxConfigFileSize, 'a') << "\"\n";
  }
  std::ofstream(good) << "[general]\nthread_count = 3\n";
  struct Row {
    std::string path;
    std::string error;
  };
  // The first three can be opened and fail the file-type check; the big file fails on its measured
  // size, the absent one at opening.
  const Row rows[] = {
      {"/dev/zero", "/dev/zero is not a regular file"},
      {fifo, fifo + " is not a regular file"},
      {dir.string(), dir.string() + " is not a regular file"},
      {big, big + " is larger than 16777216 bytes"},
      {absent, absent + " could not be opened for parsing"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.path);
    try {
      ParseTomlFile(row.path);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(e.what(), row.error);
    }
  }
  EXPECT_EQ(*ParseTomlFile(good)->get_qualified_as<int>("general.thread_count"), 3);
  EXPECT_TRUE(CanOpenForReading(fifo));  // without waiting for a writer
  EXPECT_FALSE(CanOpenForReading(absent));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelt_io::gateway
