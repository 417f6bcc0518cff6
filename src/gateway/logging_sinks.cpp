/*
 * Turns one sink table of the configuration into a deferred builder of an spdlog sink. ReadSink
 * finds the table's type in kSinkTypes and calls the reader stored there, which checks the
 * type-specific keys at once and captures their values in a lambda. When that lambda runs later,
 * it checks the directory for file sinks and constructs the sink, and the wrapper from ReadSink
 * then applies the level. Builders capture values by copy, so they do not depend on the Section
 * they were read from.
 */
#include "gateway/logging_sinks.h"

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <syslog.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace zelt_io::gateway::logging::detail {

namespace {

namespace sinks = spdlog::sinks;

// The rotating file sink refuses to keep more files than this.
constexpr std::int64_t kMaxRotatingFiles = 200000;

// spdlog creates a file sink's missing directories on its own, so the
// create_parent_dir key is honoured by refusing a missing directory up front.
void CheckParentDir(const std::string &filename, bool create_parent_dir) {
  // A bare name such as "gateway.log" has an empty parent path and passes, as it refers to the
  // working directory.
  auto dir = std::filesystem::path(filename).parent_path();
  if (create_parent_dir || dir.empty()) return;
  std::error_code ec;
  // With an error_code the test yields false instead of throwing filesystem_error, so a path that
  // cannot be examined ends in the same message as a missing one.
  if (!std::filesystem::is_directory(dir, ec)) {
    throw std::runtime_error(fmt::format(
        "directory '{}' does not exist (set create_parent_dir = true to create it)", dir.string()));
  }
}

bool CreateParentDir(const Section &sink) {
  return sink.Bool("create_parent_dir").value_or(false);
}

// A number of bytes, optionally followed by K, M, G or T (powers of 1024);
// nullopt when the text is not one or the size is 0 or does not fit.
std::optional<std::size_t> ParseSize(std::string_view text) {
  std::uint64_t number = 0;
  const char *end = text.data() + text.size();
  // For an unsigned target from_chars accepts no leading space or sign, and it reports an error
  // when the digits exceed 64 bits. It stops at the first non-digit, which leaves `rest` on the
  // suffix.
  auto [rest, ec] = std::from_chars(text.data(), end, number);
  if (ec != std::errc() || number == 0) return std::nullopt;
  unsigned shift = 0;
  if (rest != end) {
    constexpr std::string_view kSuffixes = "KMGT";
    auto suffix = kSuffixes.find(*rest);
    // Exactly one upper-case suffix letter may follow the digits, so "10MB" and "10m" are both
    // refused.
    if (end - rest != 1 || suffix == std::string_view::npos) return std::nullopt;
    // In "10M" the M has index 1, so the shift is 20 and the result is 10 * 1048576 = 10485760.
    shift = 10 * static_cast<unsigned>(suffix + 1);
  }
  // Tested before shifting, because a left shift would silently drop the high bits. With a 64-bit
  // size_t the largest number allowed before T is 16777215.
  if (number > (std::numeric_limits<std::size_t>::max() >> shift)) return std::nullopt;
  return static_cast<std::size_t>(number) << shift;
}

// This key may be an integer or a string, so it is read from the raw table instead of through the
// typed getters of Section, which fault on the other type.
std::size_t ReadMaxSize(const Section &sink) {
  static const std::string key = "max_size";
  // Has also records the key as known; without this call UnknownKeys would report max_size as
  // ignored.
  if (!sink.Has(key)) sink.Missing(key);
  std::optional<std::size_t> size;
  std::string given;
  if (auto number = sink.table().get_as<std::int64_t>(key)) {
    // Zero and negative numbers leave `size` empty and so share the failure below with unparsable
    // text.
    if (*number > 0) size = static_cast<std::size_t>(*number);
    given = std::to_string(*number);
  } else if (auto text = sink.table().get_as<std::string>(key)) {
    size = ParseSize(*text);
    given = fmt::format("\"{}\"", *text);
  } else {
    given = "of another type";
  }
  // Fail does not return, so `size` holds a value past this block.
  if (!size) {
    sink.Fail(
        fmt::format("'max_size' must be a positive number of bytes or a string such as \"10M\" "
                    "(suffix K, M, G or T), not {}",
                    given));
  }
  return *size;
}

// For sinks without keys of their own. The table is not consulted here, so a stray "filename"
// stays unrecorded and UnknownKeys can still warn about it.
template <class Sink>
SinkBuilder ReadKeyless(const Section &) {
  return [] { return std::make_shared<Sink>(); };
}

template <class Sink>
SinkBuilder ReadBasicFile(const Section &sink) {
  auto filename = sink.RequiredString("filename");
  bool truncate = sink.Bool("truncate").value_or(false);
  bool create_parent_dir = CreateParentDir(sink);
  return [=] {
    CheckParentDir(filename, create_parent_dir);
    return std::make_shared<Sink>(filename, truncate);
  };
}

template <class Sink>
SinkBuilder ReadRotatingFile(const Section &sink) {
  auto filename = sink.RequiredString("base_filename");
  auto max_size = ReadMaxSize(sink);
  // Checking the limit here reports a bad count under the sink's label while the file is being
  // read, rather than when the sink is constructed. The lower bound of 0 also keeps the later cast
  // to size_t from wrapping.
  auto max_files = sink.RequiredInt("max_files", 0, kMaxRotatingFiles);
  bool create_parent_dir = CreateParentDir(sink);
  return [=] {
    CheckParentDir(filename, create_parent_dir);
    return std::make_shared<Sink>(filename, max_size, static_cast<std::size_t>(max_files));
  };
}

template <class Sink>
SinkBuilder ReadDailyFile(const Section &sink) {
  auto filename = sink.RequiredString("base_filename");
  // The range check comes before the narrowing, so the cast to int cannot change the value.
  auto hour = static_cast<int>(sink.RequiredInt("rotation_hour", 0, 23));
  auto minute = static_cast<int>(sink.RequiredInt("rotation_minute", 0, 59));
  bool create_parent_dir = CreateParentDir(sink);
  return [=] {
    CheckParentDir(filename, create_parent_dir);
    return std::make_shared<Sink>(filename, hour, minute);
  };
}

template <class Sink>
SinkBuilder ReadSyslog(const Section &sink) {
  auto ident = sink.String("ident").value_or("");
  // The INT_MAX bound makes both casts to int lossless. Absent keys fall back to no options and
  // the LOG_USER facility.
  auto option = static_cast<int>(sink.Int("syslog_option", 0, INT_MAX).value_or(0));
  auto facility = static_cast<int>(sink.Int("syslog_facility", 0, INT_MAX).value_or(LOG_USER));
  // Without formatting the system logger receives the bare message; it adds
  // its own time stamp, identity and priority.
  return [=] { return std::make_shared<Sink>(ident, option, facility, false); };
}

struct SinkType {
  std::string_view name;
  SinkBuilder (*read)(const Section &);
};

// The names are the texts accepted for "type", compared exactly. The color entries differ in word
// order from the spdlog types they create, so "color_stdout_sink_mt" maps to stdout_color_sink_mt.
// A new type needs a row here and a reader for its keys.
constexpr SinkType kSinkTypes[] = {
    {"stdout_sink_st", &ReadKeyless<sinks::stdout_sink_st>},
    {"stdout_sink_mt", &ReadKeyless<sinks::stdout_sink_mt>},
    {"stderr_sink_st", &ReadKeyless<sinks::stderr_sink_st>},
    {"stderr_sink_mt", &ReadKeyless<sinks::stderr_sink_mt>},
    {"color_stdout_sink_st", &ReadKeyless<sinks::stdout_color_sink_st>},
    {"color_stdout_sink_mt", &ReadKeyless<sinks::stdout_color_sink_mt>},
    {"color_stderr_sink_st", &ReadKeyless<sinks::stderr_color_sink_st>},
    {"color_stderr_sink_mt", &ReadKeyless<sinks::stderr_color_sink_mt>},
    {"basic_file_sink_st", &ReadBasicFile<sinks::basic_file_sink_st>},
    {"basic_file_sink_mt", &ReadBasicFile<sinks::basic_file_sink_mt>},
    {"rotating_file_sink_st", &ReadRotatingFile<sinks::rotating_file_sink_st>},
    {"rotating_file_sink_mt", &ReadRotatingFile<sinks::rotating_file_sink_mt>},
    {"daily_file_sink_st", &ReadDailyFile<sinks::daily_file_sink_st>},
    {"daily_file_sink_mt", &ReadDailyFile<sinks::daily_file_sink_mt>},
    {"null_sink_st", &ReadKeyless<sinks::null_sink_st>},
    {"null_sink_mt", &ReadKeyless<sinks::null_sink_mt>},
    {"syslog_sink_st", &ReadSyslog<sinks::syslog_sink_st>},
    {"syslog_sink_mt", &ReadSyslog<sinks::syslog_sink_mt>},
};

}  // namespace

SinkBuilder ReadSink(const Section &sink) {
  auto type = sink.RequiredString("type");
  // Read before the type lookup, so a bad level is reported even when the type is unknown as well.
  auto level = sink.Level("level");
  for (const auto &known : kSinkTypes) {
    if (known.name != type) continue;
    auto build = known.read(sink);
    return [build = std::move(build), level] {
      auto built = build();
      // Without a "level" key the sink keeps the level spdlog gave it at construction.
      if (level) built->set_level(*level);
      return built;
    };
  }
  sink.Fail(fmt::format("unknown type '{}'", type));
}

}  // namespace zelt_io::gateway::logging::detail
