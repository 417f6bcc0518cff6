/*
 * Tests LoadLoggingConfig from the outside: TOML text is written to a temporary directory and
 * loaded, and the results are read back from spdlog's registry, the sinks and the log files.
 * spdlog's registry belongs to the whole process, so the fixture empties it after each test, and
 * tests that load more than once under one logger name drop the loggers in between, since a second
 * load of a registered name throws. Tables of rows cover sink types, file keys and faults; the
 * other tests cover levels, patterns, pools, warnings and name clashes.
 */
#include "gateway/logging_config.h"

#include <cpptoml.h>
#include <gtest/gtest.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace zelt_io::gateway::logging {
namespace {

namespace fs = std::filesystem;
namespace sinks = spdlog::sinks;

// Returns an empty string for a file that cannot be opened as well as for an empty one, so callers
// can poll or compare without checking first that the file exists.
std::string ReadAll(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Async loggers write on their pool's thread; wait (generously) for the line.
// Waits until the file holds text. An async logger's flush is a message of
// its own: with several pool threads it can be handled before the line it
// follows, so the logger, when given, is flushed again on every look.
bool EventuallyContains(const fs::path &path, const std::string &text,
                        spdlog::logger *flushed = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadAll(path).find(text) == std::string::npos) {
    // The deadline is looked at only after a read that missed the text, so a line already in the
    // file returns true without sleeping. A line that never comes ends in false after 20 seconds
    // instead of a test that hangs.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (flushed != nullptr) flushed->flush();
  }
  return true;
}

// The TOML parser's own text for the syntax error in `text`, which the loader
// hands on unchanged: the test pins the pass-through, not the parser's words.
std::string ParserError(const std::string &text) {
  std::istringstream in(text);
  try {
    cpptoml::parser(in).parse();
  } catch (const cpptoml::parse_exception &e) {
    return e.what();
  }
  // Reached when the parser accepts the sample. The loader's message will not contain this text,
  // so the row that uses it fails visibly.
  return "(no syntax error in the sample)";
}

// Counts by visiting the registered loggers. The result can include loggers from outside the test,
// such as the default one, so compare it with an earlier count and not with a fixed number.
size_t RegisteredCount() {
  size_t count = 0;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger> &) { ++count; });
  return count;
}

// Gives each test its own directory and puts spdlog's default logger back afterwards. Write and
// LoadSingle use the same logging.toml in that directory, so a later call replaces the earlier
// text.
class LoggingConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "logcfg-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why the path is held in a
    // modifiable string and read back from it afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    default_logger_ = spdlog::default_logger();
  }

  void TearDown() override {
    // drop_all also clears the default logger, so the saved one is set after it; in the other
    // order it would be dropped again and later tests would run without one.
    spdlog::drop_all();
    spdlog::set_default_logger(default_logger_);
    fs::remove_all(dir_);
  }

  // Writes the configuration (with @DIR@ standing for the temp directory) and
  // returns its path.
  std::string Write(std::string toml) {
    // Each round searches from the start and replaces the five characters of the marker, so a text
    // may hold several: '@DIR@/a.log' becomes 'a.log' below the temporary directory. The loop ends
    // because the directory's path does not contain the marker itself.
    for (auto at = toml.find("@DIR@"); at != std::string::npos; at = toml.find("@DIR@")) {
      toml.replace(at, 5, dir_.string());
    }
    auto path = dir_ / "logging.toml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path reaches the loader. Opening it truncates whatever an earlier call
    // wrote.
    std::ofstream(path) << toml;
    return path.string();
  }

  // Loads one sink "s" with the given keys and one logger "l" on it, with the
  // bare message as its pattern; returns the registered logger.
  std::shared_ptr<spdlog::logger> LoadSingle(const std::string &sink_keys) {
    // sink_keys lands inside the [[sink]] table, so it must be plain key lines and include the
    // type. The logger is always registered as 'l', so a caller must drop it before loading again.
    LoadLoggingConfig(Write("global_pattern = '%v'\n[[sink]]\nname = 's'\n" + sink_keys +
                            "\n[[logger]]\nname = 'l'\nsinks = ['s']\n"));
    return spdlog::get("l");
  }

  fs::path dir_;
  // Kept by the fixture because drop_all releases the registry's own reference, and the logger
  // must outlive that to be set again.
  std::shared_ptr<spdlog::logger> default_logger_;
};

// Has the plain function signature that a table row can store as a pointer, so each row carries
// its own type check. The _st and _mt sinks are different types, so a mix-up of the two is caught
// as well.
template <class Sink>
bool IsA(const spdlog::sinks::sink *sink) {
  return dynamic_cast<const Sink *>(sink) != nullptr;
}

// Where a row's line must turn up. kNowhere means that neither the two streams nor a file may show
// it.
enum class Output { kStdout, kStderr, kFile, kDailyFile, kNowhere };

TEST_F(LoggingConfigTest, EachSinkTypeBuildsAndLogs) {
  struct Row {
    const char *type;
    const char *keys;
    Output output;
    bool (*is)(const spdlog::sinks::sink *);
  };
  // Paired rows differ in more than threading. The _mt file rows log below new/, which does not
  // exist yet, and so need create_parent_dir; max_size is given once as a number and once as
  // '10M'; the daily rows use both ends of the time range, 0:00 and 23:59.
  const Row rows[] = {
      {"stdout_sink_st", "", Output::kStdout, IsA<sinks::stdout_sink_st>},
      {"stdout_sink_mt", "", Output::kStdout, IsA<sinks::stdout_sink_mt>},
      {"stderr_sink_st", "", Output::kStderr, IsA<sinks::stderr_sink_st>},
      {"stderr_sink_mt", "", Output::kStderr, IsA<sinks::stderr_sink_mt>},
      {"color_stdout_sink_st", "", Output::kStdout, IsA<sinks::stdout_color_sink_st>},
      {"color_stdout_sink_mt", "", Output::kStdout, IsA<sinks::stdout_color_sink_mt>},
      {"color_stderr_sink_st", "", Output::kStderr, IsA<sinks::stderr_color_sink_st>},
      {"color_stderr_sink_mt", "", Output::kStderr, IsA<sinks::stderr_color_sink_mt>},
      {"basic_file_sink_st", "filename = '@DIR@/out.log'", Output::kFile,
       IsA<sinks::basic_file_sink_st>},
      {"basic_file_sink_mt", "filename = '@DIR@/new/dir/out.log'\ncreate_parent_dir = true",
       Output::kFile, IsA<sinks::basic_file_sink_mt>},
      {"rotating_file_sink_st",
       "base_filename = '@DIR@/out.log'\nmax_size = 1048576\nmax_files = 2", Output::kFile,
       IsA<sinks::rotating_file_sink_st>},
      {"rotating_file_sink_mt",
       "base_filename = '@DIR@/new/out.log'\nmax_size = '10M'\nmax_files = 0\n"
       "create_parent_dir = true",
       Output::kFile, IsA<sinks::rotating_file_sink_mt>},
      {"daily_file_sink_st",
       "base_filename = '@DIR@/out.log'\nrotation_hour = 0\n"
       "rotation_minute = 0",
       Output::kDailyFile, IsA<sinks::daily_file_sink_st>},
      {"daily_file_sink_mt",
       "base_filename = '@DIR@/new/out.log'\nrotation_hour = 23\n"
       "rotation_minute = 59\ncreate_parent_dir = true",
       Output::kDailyFile, IsA<sinks::daily_file_sink_mt>},
      {"null_sink_st", "", Output::kNowhere, IsA<sinks::null_sink_st>},
      {"null_sink_mt", "", Output::kNowhere, IsA<sinks::null_sink_mt>},
      // Level "off" keeps the test's line out of the system log.
      {"syslog_sink_st",
       "ident = 'zelt-test'\nsyslog_option = 0\nsyslog_facility = 8\n"
       "level = 'off'",
       Output::kNowhere, IsA<sinks::syslog_sink_st>},
      {"syslog_sink_mt", "level = 'off'", Output::kNowhere, IsA<sinks::syslog_sink_mt>},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.type);
    auto logger = LoadSingle(fmt::format("type = '{}'\n{}", row.type, row.keys));
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(logger->sinks().size(), 1u);
    EXPECT_TRUE(row.is(logger->sinks()[0].get()));

    std::string line = fmt::format("line of {}", row.type);
    // Capturing begins after the load and ends after the flush, so only this row's line is in it.
    // The pattern '%v' marks no colour range, so the colour sinks also print the bare line without
    // escape codes.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logger->info(line);
    logger->flush();
    auto out = testing::internal::GetCapturedStdout();
    auto err = testing::internal::GetCapturedStderr();
    // Both streams are compared in full for every row, so a line sent to the wrong stream, or to
    // both, fails too.
    EXPECT_EQ(out, row.output == Output::kStdout ? line + "\n" : "");
    EXPECT_EQ(err, row.output == Output::kStderr ? line + "\n" : "");

    // Every file row writes into out.log, possibly below new/, and a daily
    // file carries the date in its name.
    std::string written;
    for (const auto &entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("out")) written += ReadAll(entry.path());
    }
    bool to_file = row.output == Output::kFile || row.output == Output::kDailyFile;
    EXPECT_EQ(written, to_file ? line + "\n" : "");

    // The registry and the local pointer both hold the logger. Both must let go for its sink to
    // close the file before the directory is emptied, and the name 'l' must be free for the next
    // row.
    spdlog::drop_all();
    logger.reset();
    // Empties the directory but keeps it, because the next row's Write needs it and its search for
    // files starting with "out" must not find this row's.
    for (const auto &entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }
}

// Each logger writes to a file of its own because a logger's pattern is stored in its sinks: on a
// shared sink the last logger's pattern would show on all lines.
TEST_F(LoggingConfigTest, LoggersTakeLevelsPatternsAndThreadPools) {
  // Holding the old pool, if there is one, keeps its address in use, so the later inequality
  // cannot fail just because the new pool was placed at the same address.
  auto pool_before = spdlog::thread_pool();
  LoadLoggingConfig(Write(R"(
global_pattern = "G %n %v"

[global_thread_pool]
queue_size = 64
num_threads = 2

[[pattern]]
name = "short"
value = "S %v"

[[thread_pool]]
name = "pool"
queue_size = 16
num_threads = 1

[[sink]]
name = "a"
type = "basic_file_sink_mt"
filename = "@DIR@/a.log"

[[sink]]
name = "b"
type = "basic_file_sink_mt"
filename = "@DIR@/b.log"
level = "warn"

[[sink]]
name = "c"
type = "basic_file_sink_mt"
filename = "@DIR@/c.log"

[[logger]]
name = "plain"
sinks = ["a"]
level = "debug"
flush_level = "err"

[[logger]]
name = "named"
sinks = ["b"]
type = "async"
thread_pool = "pool"
overflow_policy = "overrun_oldest"
pattern = "short"

[[logger]]
name = "global"
sinks = ["c"]
type = "async"
level = "trace"
)"));
  auto plain = spdlog::get("plain");
  auto named = spdlog::get("named");
  auto global = spdlog::get("global");
  ASSERT_TRUE(plain && named && global);

  EXPECT_EQ(std::dynamic_pointer_cast<spdlog::async_logger>(plain), nullptr);
  EXPECT_EQ(plain->level(), spdlog::level::debug);
  EXPECT_EQ(plain->flush_level(), spdlog::level::err);
  // With level debug the trace line must vanish and the debug line stay. This logger is
  // synchronous, so the file can be read straight after the flush, without waiting.
  plain->trace("hidden");
  plain->debug("one");
  plain->flush();
  EXPECT_EQ(ReadAll(dir_ / "a.log"), "G plain one\n");

  // Levels not given stay spdlog's own: info, and flushing off.
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::async_logger>(named), nullptr);
  EXPECT_EQ(named->level(), spdlog::level::info);
  EXPECT_EQ(named->flush_level(), spdlog::level::off);
  // Passes the logger's level, info, but not the sink's, warn. The pool has one thread and handles
  // messages in order, so once "two" is in the file this line has been dealt with, and the exact
  // comparison proves it was dropped.
  named->info("below the sink's level");
  named->warn("two");
  named->flush();
  EXPECT_TRUE(EventuallyContains(dir_ / "b.log", "two"));
  EXPECT_EQ(ReadAll(dir_ / "b.log"), "S two\n");

  // [global_thread_pool] replaced the registry's pool, which the logger uses.
  EXPECT_NE(spdlog::thread_pool(), pool_before);
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::async_logger>(global), nullptr);
  // Gets through only because the level was taken from the file; at spdlog's default, info, a
  // trace line would be discarded and the wait would time out.
  global->trace("three");
  global->flush();
  EXPECT_TRUE(EventuallyContains(dir_ / "c.log", "three", global.get()));
  EXPECT_EQ(ReadAll(dir_ / "c.log"), "G global three\n");
}

TEST_F(LoggingConfigTest, FileSinkKeysReachTheFile) {
  struct Row {
    const char *keys;
    const char *before;
    const char *after;
  };
  // truncate empties an existing file, else lines are appended.
  const Row rows[] = {
      {"type = 'basic_file_sink_st'\nfilename = '@DIR@/out.log'", "old\n", "old\nnew\n"},
      {"type = 'basic_file_sink_st'\nfilename = '@DIR@/out.log'\ntruncate = false", "old\n",
       "old\nnew\n"},
      {"type = 'basic_file_sink_st'\nfilename = '@DIR@/out.log'\ntruncate = true", "old\n",
       "new\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.keys);
    // The old content must be there before the load, because the sink opens the file, and
    // truncates it if asked, while it is being built.
    std::ofstream(dir_ / "out.log") << row.before;
    auto logger = LoadSingle(row.keys);
    ASSERT_NE(logger, nullptr);
    logger->info("new");
    logger->flush();
    EXPECT_EQ(ReadAll(dir_ / "out.log"), row.after);
    spdlog::drop_all();
  }

  // A max_size suffix counts in powers of 1024: 4 + 1020 bytes fill "1K"
  // exactly, and the next line rotates the file.
  auto logger = LoadSingle(
      "type = 'rotating_file_sink_st'\nbase_filename = '@DIR@/rot.log'\nmax_size = '1K'\n"
      "max_files = 1");
  ASSERT_NE(logger, nullptr);
  logger->info("new");
  // 1019 characters and a newline make 1020 bytes, which with the 4 of "new" come to 1024, not yet
  // over the limit. Were K counted as 1000, this line would already rotate the file and the next
  // check would fail. "next" would bring it to 1029 and so goes into a fresh file.
  logger->info(std::string(1019, 'x'));
  logger->flush();
  EXPECT_FALSE(fs::exists(dir_ / "rot.1.log"));
  logger->info("next");
  logger->flush();
  EXPECT_TRUE(fs::exists(dir_ / "rot.1.log"));
  EXPECT_EQ(ReadAll(dir_ / "rot.log"), "next\n");
}

TEST_F(LoggingConfigTest, FaultsAreNamedAndNothingIsRegistered) {
  // Building blocks for the rows. A key appended after a block belongs to that block's table, so
  // top-level keys such as global_pattern have to stand before the first block.
  const std::string sink = "[[sink]]\nname = 's'\ntype = 'null_sink_mt'\n";
  const std::string logger = "[[logger]]\nname = 'l'\nsinks = ['s']\n";
  const std::string async = logger + "type = 'async'\n";
  struct Row {
    std::string toml;  // Empty: no file at all.
    // A part of the expected message, not all of it; it may contain @DIR@ once, which is filled in
    // before the comparison.
    std::string fragment;
  };
  // Rows go from file and syntax faults through sinks, patterns and pools to loggers, and end with
  // one met while building. '99999999999T' has a valid suffix but comes to about 1.1e23 bytes,
  // more than 64 bits hold, so it must be refused like '10X'.
  const Row rows[] = {
      {"", "could not be opened for parsing"},
      {"x = " + std::string(100, '[') + std::string(100, ']') + "\n" + sink + logger,
       "line 1: arrays, tables or dotted keys are nested deeper than 64 levels"},
      {"[[sink]]\nname = 's'\ntype = \n", ParserError("[[sink]]\nname = 's'\ntype = \n")},
      {"# nothing\n", "No sinks configured for set-up"},
      {sink, "No loggers configured for set-up"},
      {"sink = 5\n" + logger, "'sink' must be an array of tables"},
      {"global_pattern = 5\n" + sink + logger, "'global_pattern' must be a string"},
      // Sinks.
      {"[[sink]]\ntype = 'null_sink_mt'\n" + logger, "sink #1: missing required key 'name'"},
      {"[[sink]]\nname = 's'\n" + logger, "sink 's': missing required key 'type'"},
      {"[[sink]]\nname = 's'\ntype = 'bogus_sink'\n" + logger,
       "sink 's': unknown type 'bogus_sink'"},
      {sink + sink + logger, "sink 's': defined more than once"},
      {sink + "level = 'error'\n" + logger, "sink 's': unknown level 'error'"},
      {"[[sink]]\nname = 's'\ntype = 'basic_file_sink_mt'\n" + logger,
       "sink 's': missing required key 'filename'"},
      {"[[sink]]\nname = 's'\ntype = 'basic_file_sink_st'\nfilename = 'x'\ntruncate = 'yes'\n" +
           logger,
       "sink 's': 'truncate' must be true or false"},
      {"[[sink]]\nname = 's'\ntype = 'basic_file_sink_mt'\nfilename = '@DIR@/no/x.log'\n" + logger,
       "sink 's': directory '@DIR@/no' does not exist"},
      {"[[sink]]\nname = 's'\ntype = 'rotating_file_sink_mt'\nbase_filename = 'x'\n"
       "max_size = '10X'\nmax_files = 1\n" +
           logger,
       "sink 's': 'max_size' must be a positive number of bytes or a string such as \"10M\" "
       "(suffix K, M, G or T), not \"10X\""},
      {"[[sink]]\nname = 's'\ntype = 'rotating_file_sink_mt'\nbase_filename = 'x'\n"
       "max_size = '99999999999T'\nmax_files = 1\n" +
           logger,
       "not \"99999999999T\""},
      {"[[sink]]\nname = 's'\ntype = 'rotating_file_sink_mt'\nbase_filename = 'x'\n"
       "max_size = 0\nmax_files = 1\n" +
           logger,
       "not 0"},
      {"[[sink]]\nname = 's'\ntype = 'rotating_file_sink_mt'\nbase_filename = 'x'\n"
       "max_size = 1.5\nmax_files = 1\n" +
           logger,
       "not of another type"},
      {"[[sink]]\nname = 's'\ntype = 'rotating_file_sink_mt'\nbase_filename = 'x'\n"
       "max_size = 100\n" +
           logger,
       "sink 's': missing required key 'max_files'"},
      {"[[sink]]\nname = 's'\ntype = 'daily_file_sink_st'\nbase_filename = 'x'\n"
       "rotation_hour = 24\nrotation_minute = 0\n" +
           logger,
       "sink 's': 'rotation_hour' is 24, it must be from 0 to 23"},
      // Patterns and thread pools.
      {"[[pattern]]\nname = 'p'\n" + sink + logger, "pattern 'p': missing required key 'value'"},
      {"[[thread_pool]]\nname = 'tp'\nqueue_size = 8\n" + sink + logger,
       "thread pool 'tp': missing required key 'num_threads'"},
      {"[[thread_pool]]\nname = 'tp'\nqueue_size = 8\nnum_threads = 0\n" + sink + logger,
       "thread pool 'tp': 'num_threads' is 0, it must be from 1 to 1000"},
      {"[global_thread_pool]\nqueue_size = 0\n" + sink + logger,
       "global_thread_pool: 'queue_size' is 0"},
      // Loggers; the valid [global_thread_pool] must stay unapplied.
      {"[global_thread_pool]\n" + sink + "[[logger]]\nsinks = ['s']\n",
       "logger #1: missing required key 'name'"},
      {sink + "[[logger]]\nname = 'l'\n", "logger 'l': missing required key 'sinks'"},
      {sink + "[[logger]]\nname = 'l'\nsinks = 's'\n", "logger 'l': 'sinks' must be an array"},
      {sink + "[[logger]]\nname = 'l'\nsinks = ['s', 'nope']\n", "logger 'l': unknown sink 'nope'"},
      {sink + logger + logger, "logger 'l': defined more than once"},
      {sink + logger + "type = 'asynch'\n", "logger 'l': unknown type 'asynch'"},
      {sink + async + "thread_pool = 'nope'\n", "logger 'l': unknown thread pool 'nope'"},
      {sink + logger + "overflow_policy = 'block'\n",
       "logger 'l': 'overflow_policy' applies to async loggers only"},
      {sink + async + "overflow_policy = 'drop'\n", "logger 'l': unknown overflow_policy 'drop'"},
      {sink + logger + "flush_level = 'warning'\n", "logger 'l': unknown flush_level 'warning'"},
      {sink + logger + "pattern = 'nope'\n", "logger 'l': unknown pattern 'nope'"},
      // A fault met while building, after another sink was built already.
      {"[[sink]]\nname = 'f'\ntype = 'basic_file_sink_mt'\nfilename = '@DIR@/ok.log'\n"
       "[[sink]]\nname = 's'\ntype = 'basic_file_sink_mt'\nfilename = '@DIR@/no/x.log'\n"
       "[[logger]]\nname = 'ok'\nsinks = ['f']\n" +
           logger,
       "sink 's': directory"},
  };
  // Both values are taken once, before the first row, so anything a failed load leaves behind
  // shows up in the row that caused it.
  auto registered = RegisteredCount();
  auto pool = spdlog::thread_pool();
  for (const auto &row : rows) {
    SCOPED_TRACE(row.toml);
    // The absent file is never written. An empty file would be another case: it parses, and then
    // fails for having no sinks, as the row with only a comment does.
    auto path = row.toml.empty() ? (dir_ / "absent.toml").string() : Write(row.toml);
    auto fragment = row.fragment;
    if (auto at = fragment.find("@DIR@"); at != std::string::npos) {
      fragment.replace(at, 5, dir_.string());
    }
    try {
      LoadLoggingConfig(path);
      // Records the failure without leaving the loop, so the registry checks below and the
      // remaining rows still run. An exception that is not a runtime_error is not caught here and
      // fails the test.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
    EXPECT_EQ(RegisteredCount(), registered);
    EXPECT_EQ(spdlog::thread_pool(), pool);
  }
}

// A key nothing reads is no fault, but a misspelt key would silently do
// nothing: each one is named in a warning, and the rest still loads.
TEST_F(LoggingConfigTest, UnknownKeysAreWarnedAbout) {
  auto warnings = LoadLoggingConfig(
      Write("global_patern = '%v'\n"
            "[[pattern]]\nname = 'p'\nvalue = '%v'\ncolour = 'red'\n"
            "[global_thread_pool]\nqueue_size = 16\nthreads = 2\n"
            "[[sink]]\nname = 's'\ntype = 'null_sink_mt'\nfilename = 'x.log'\n"
            "[[logger]]\nname = 'l'\nsinks = ['s']\nlevel = 'info'\nflush = 'warn'\n"));
  // The order is that of reading: patterns, pools, sinks, loggers, and the top level last,
  // labelled with the file's path. Write("") is called only to get that path; it empties the file,
  // which does no harm since the load is over.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "pattern 'p': unknown key 'colour' is ignored",
                          "global_thread_pool: unknown key 'threads' is ignored",
                          "sink 's': unknown key 'filename' is ignored",
                          "logger 'l': unknown key 'flush' is ignored",
                          Write("") + ": unknown key 'global_patern' is ignored",
                      }));
  ASSERT_NE(spdlog::get("l"), nullptr);
  EXPECT_EQ(spdlog::get("l")->level(), spdlog::level::info);
}

TEST_F(LoggingConfigTest, AnAlreadyRegisteredNameRegistersNothing) {
  spdlog::create<sinks::null_sink_mt>("taken");
  try {
    // 'free' comes before 'taken' on purpose: a loader that registered loggers as it read them
    // would leave 'free' behind, which the last check would find.
    LoadLoggingConfig(
        Write("[[sink]]\nname = 's'\ntype = 'null_sink_mt'\n"
              "[[logger]]\nname = 'free'\nsinks = ['s']\n"
              "[[logger]]\nname = 'taken'\nsinks = ['s']\n"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error &e) {
    // Compares the whole text, which also pins that the loader does not put the file's path in
    // front of an error that already names its logger.
    EXPECT_STREQ(e.what(), "logger 'taken': a logger of this name is already registered");
  }
  EXPECT_EQ(spdlog::get("free"), nullptr);
}

}  // namespace
}  // namespace zelt_io::gateway::logging
