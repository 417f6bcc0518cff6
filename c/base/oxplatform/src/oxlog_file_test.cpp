/*
 * Runs the logger with its real file sink in a new temporary directory per test and then reads the
 * files back. It covers the line format, repeat counting, the choice of file number after a
 * restart, rotation, error returns and the replay of early lines. The logger's state is
 * process-wide, so the fixture tears the sink down and restores level, count and size before a
 * test begins. The tests prepare old log files by name and size before ox_log_init looks at the
 * directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "oxplatform/oxlog.h"

namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleanup keeps the threshold and the file limits, so they are set again one by one. A count
    // of 3 left by one test would change the numbering in the next.
    ox_log_cleanup();
    ox_log_set_level(3);
    ox_log_set_logfile_count(9);
    ox_log_set_logfile_size(10);
    char tmpl[] = "/tmp/oxlog_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Closes the log files before their directory is removed.
    ox_log_cleanup();
    fs::remove_all(dir_);
  }
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The configured name is a hard link to the current numbered file, so equal inode numbers show
  // where it points.
  static ino_t Inode(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void Touch(const std::string &name, off_t size) {
    std::ofstream(Path(name)).close();
    // Sets the size without writing data; the sink judges a file by its size alone.
    ASSERT_EQ(truncate(Path(name).c_str(), size), 0);
  }
  fs::path dir_;
};

TEST_F(LogFileTest, LinesHeaderAndRepeats) {
  ASSERT_EQ(ox_log_init(OX_LOG_SINK_FILE, Path("app.log").c_str()), 0);
  EXPECT_EQ(ox_log_is_init(), OX_LOG_SINK_FILE);
  EXPECT_EQ(Inode(Path("app.log")), Inode(Path("app.0.log")));
  ox_log_msg(3, "f", 1, "hello %d", 1);
  // These two repeats are not written. They show up as a count in front of "bad", and "hidden" at
  // level 4 fails the default threshold of 3.
  ox_log_msg(3, "f", 1, "hello %d", 1);
  ox_log_msg(3, "f", 1, "hello %d", 1);
  ox_log_msg(1, "f", 1, "bad");
  ox_log_msg(4, "f", 1, "hidden");
  std::string text = Read(Path("app.0.log"));
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[0-9a-f]+-[0-9a-f]+\] )";
  std::regex want("^" + stamp + "LOG hello 1\nLast message repeated 2 times\n" + stamp +
                  "ERR bad\n$");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST_F(LogFileTest, ContinuesBeforeTheGap) {
  for (int i = 0; i <= 9; ++i) {
    // The sizes are far below the 10 MiB limit, so the sink takes up app.3.log again and does not
    // rotate, which leaves number 4 clear.
    if (i != 4) Touch("app." + std::to_string(i) + ".log", 10);
  }
  ASSERT_EQ(ox_log_init(OX_LOG_SINK_FILE, Path("app.log").c_str()), 0);
  ox_log_msg(3, "f", 1, "here");
  EXPECT_NE(Read(Path("app.3.log")).find("LOG here"), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("app.4.log")));
}

TEST_F(LogFileTest, RotatesIntoTheGapAndKeepsOneAhead) {
  // Numbers 0 to 3 in use with a gap at 2: writing stopped in app.1.log, which
  // is full (1 MiB from the size suffix), so app.2.log starts and app.3.log is
  // cleared to keep a gap after the current file.
  ox_log_set_logfile_count(3);
  Touch("app.0.log", 10);
  // Exactly 1 MiB counts as full, because the sink goes on with a file only while it is smaller
  // than the limit.
  Touch("app.1.log", 1 << 20);
  Touch("app.3.log", 10);
  ASSERT_EQ(ox_log_init(OX_LOG_SINK_FILE, Path("app.log:1").c_str()), 0);
  EXPECT_FALSE(fs::exists(Path("app.3.log")));
  EXPECT_EQ(Inode(Path("app.log")), Inode(Path("app.2.log")));
  ox_log_msg(3, "f", 1, "one");
  EXPECT_NE(Read(Path("app.2.log")).find("LOG one"), std::string::npos);
  // Once app.2.log is full a rotation wraps: app.3.log, with app.0.log cleared.
  ASSERT_EQ(truncate(Path("app.2.log").c_str(), 1 << 20), 0);
  EXPECT_EQ(ox_log_rotate(), 0);
  ox_log_msg(3, "f", 1, "two");
  EXPECT_NE(Read(Path("app.3.log")).find("LOG two"), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("app.0.log")));
  EXPECT_EQ(Inode(Path("app.log")), Inode(Path("app.3.log")));
}

TEST_F(LogFileTest, NamesWithoutExtensionAndErrors) {
  ASSERT_EQ(ox_log_init(OX_LOG_SINK_FILE, Path("plain").c_str()), 0);
  // Level 2 carries the same "LOG" tag as level 3.
  ox_log_msg(2, "f", 1, "w");
  EXPECT_NE(Read(Path("plain.0")).find("LOG w"), std::string::npos);
  ox_log_cleanup();
  EXPECT_EQ(ox_log_init(OX_LOG_SINK_FILE, nullptr), EINVAL);
  EXPECT_EQ(ox_log_init(OX_LOG_SINK_CALLBACK, nullptr), EINVAL);
  // The sink does not create directories for a name that contains a slash, so the open fails and
  // no sink kind is stored.
  EXPECT_NE(ox_log_init(OX_LOG_SINK_FILE, Path("missing/dir/app.log").c_str()), 0);
  EXPECT_EQ(ox_log_is_init(), OX_LOG_SINK_NONE);
}

TEST_F(LogFileTest, PendingLinesReplayIntoTheNewSink) {
  ASSERT_EQ(ox_log_enable_pending_log_lines(), 0);
  ox_log_msg(3, "f", 1, "early %s", "one");
  // Level 5 is kept while no sink exists, although the threshold is 3, and is dropped when the
  // kept lines are replayed.
  ox_log_msg(5, "f", 1, "too detailed");
  ASSERT_EQ(ox_log_init(OX_LOG_SINK_FILE, Path("app.log").c_str()), 0);
  ox_log_msg(3, "f", 1, "late");
  std::string text = Read(Path("app.0.log"));
  size_t early = text.find("LOG early one");
  EXPECT_NE(early, std::string::npos);
  EXPECT_LT(early, text.find("LOG late"));
  EXPECT_EQ(text.find("too detailed"), std::string::npos);
}

}  // namespace
