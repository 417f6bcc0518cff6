#include "gateway/logging_config.h"

#include <cpptoml.h>
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/registry.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/config_file.h"
#include "gateway/logging_sinks.h"
#include "gateway/logging_toml.h"

namespace zelt_io::gateway::logging {

namespace {

using detail::Section;
using ThreadPool = spdlog::details::thread_pool;

// spdlog's thread pool accepts from 1 to this many threads.
constexpr std::int64_t kMaxPoolThreads = 1000;

struct PoolSettings {
  std::size_t queue_size;
  std::size_t num_threads;
};

struct SinkSettings {
  std::string label;
  detail::SinkBuilder build;
};

struct LoggerSettings {
  std::string label;
  std::string name;
  std::vector<std::size_t> sinks;  // Indices into Config::sinks.
  bool async = false;
  std::optional<std::string> thread_pool;  // A named pool; the global pool when absent.
  spdlog::async_overflow_policy overflow = spdlog::async_overflow_policy::block;
  std::optional<spdlog::level::level_enum> level;
  std::optional<spdlog::level::level_enum> flush_level;
  std::optional<std::string> pattern;  // The pattern text itself.
};

// Everything the file says, checked, before anything is built.
struct Config {
  std::vector<SinkSettings> sinks;
  std::map<std::string, std::size_t> sink_index;
  std::map<std::string, std::string> patterns;
  std::optional<std::string> global_pattern;
  std::map<std::string, PoolSettings> pools;
  std::optional<PoolSettings> global_pool;
  std::vector<LoggerSettings> loggers;
  // Keys nothing reads, one warning each.
  std::vector<std::string> warnings;
};

void AddUnknownKeys(const Section &section, Config &config) {
  for (auto &warning : section.UnknownKeys()) config.warnings.push_back(std::move(warning));
}

// The entries of a table array such as [[sink]], each labelled for errors.
std::vector<Section> Entries(const Section &root, const std::string &key, std::string_view kind) {
  std::vector<Section> entries;
  if (!root.Has(key)) return entries;
  auto array = root.table().get_table_array(key);
  if (!array) root.Fail(fmt::format("'{}' must be an array of tables ([[{}]])", key, key));
  std::size_t index = 0;
  for (const auto &table : *array) {
    entries.emplace_back(table, detail::EntryLabel(kind, *table, ++index));
  }
  return entries;
}

template <class Names>
void CheckUnique(const Names &seen, const std::string &name, const Section &entry) {
  if (seen.count(name) != 0) entry.Fail("defined more than once");
}

PoolSettings ReadPool(const Section &pool, bool keys_required) {
  auto queue_size = pool.Int("queue_size", 1, INT64_MAX);
  auto num_threads = pool.Int("num_threads", 1, kMaxPoolThreads);
  if (keys_required && !queue_size) pool.Missing("queue_size");
  if (keys_required && !num_threads) pool.Missing("num_threads");
  return {static_cast<std::size_t>(queue_size.value_or(spdlog::details::default_async_q_size)),
          static_cast<std::size_t>(num_threads.value_or(1))};
}

LoggerSettings ReadLogger(const Section &entry, const Config &config) {
  LoggerSettings logger;
  logger.label = entry.label();
  logger.name = entry.RequiredString("name");
  for (const auto &sink : entry.RequiredStrings("sinks")) {
    auto found = config.sink_index.find(sink);
    if (found == config.sink_index.end()) entry.Fail(fmt::format("unknown sink '{}'", sink));
    logger.sinks.push_back(found->second);
  }

  auto type = entry.String("type").value_or("sync");
  if (type != "sync" && type != "async") {
    entry.Fail(fmt::format("unknown type '{}' (expected sync or async)", type));
  }
  logger.async = type == "async";

  logger.thread_pool = entry.String("thread_pool");
  auto overflow = entry.String("overflow_policy");
  for (const char *key : {"thread_pool", "overflow_policy"}) {
    if (!logger.async && entry.Has(key)) {
      entry.Fail(fmt::format("'{}' applies to async loggers only", key));
    }
  }
  if (logger.thread_pool && config.pools.count(*logger.thread_pool) == 0) {
    entry.Fail(fmt::format("unknown thread pool '{}'", *logger.thread_pool));
  }
  if (overflow == "overrun_oldest") {
    logger.overflow = spdlog::async_overflow_policy::overrun_oldest;
  } else if (overflow && *overflow != "block") {
    entry.Fail(
        fmt::format("unknown overflow_policy '{}' (expected block or overrun_oldest)", *overflow));
  }

  logger.level = entry.Level("level");
  logger.flush_level = entry.Level("flush_level");

  logger.pattern = config.global_pattern;
  if (auto pattern = entry.String("pattern")) {
    auto found = config.patterns.find(*pattern);
    if (found == config.patterns.end()) entry.Fail(fmt::format("unknown pattern '{}'", *pattern));
    logger.pattern = found->second;
  }
  return logger;
}

Config ReadConfig(std::shared_ptr<cpptoml::table> file, const std::string &path) {
  Section root(std::move(file), path);
  Config config;
  config.global_pattern = root.String("global_pattern");

  for (const auto &entry : Entries(root, "pattern", "pattern")) {
    auto name = entry.RequiredString("name");
    CheckUnique(config.patterns, name, entry);
    config.patterns.emplace(name, entry.RequiredString("value"));
    AddUnknownKeys(entry, config);
  }

  for (const auto &entry : Entries(root, "thread_pool", "thread pool")) {
    auto name = entry.RequiredString("name");
    CheckUnique(config.pools, name, entry);
    config.pools.emplace(name, ReadPool(entry, true));
    AddUnknownKeys(entry, config);
  }
  if (root.Has("global_thread_pool")) {
    auto table = root.table().get_table("global_thread_pool");
    if (!table) root.Fail("'global_thread_pool' must be a table");
    Section pool(table, "global_thread_pool");
    config.global_pool = ReadPool(pool, false);
    AddUnknownKeys(pool, config);
  }

  auto sinks = Entries(root, "sink", "sink");
  if (sinks.empty()) throw std::runtime_error("No sinks configured for set-up");
  for (const auto &entry : sinks) {
    auto name = entry.RequiredString("name");
    CheckUnique(config.sink_index, name, entry);
    config.sink_index.emplace(name, config.sinks.size());
    config.sinks.push_back({entry.label(), detail::ReadSink(entry)});
    AddUnknownKeys(entry, config);
  }

  auto loggers = Entries(root, "logger", "logger");
  if (loggers.empty()) throw std::runtime_error("No loggers configured for set-up");
  std::set<std::string> logger_names;
  for (const auto &entry : loggers) {
    auto logger = ReadLogger(entry, config);
    CheckUnique(logger_names, logger.name, entry);
    logger_names.insert(logger.name);
    config.loggers.push_back(std::move(logger));
    AddUnknownKeys(entry, config);
  }
  AddUnknownKeys(root, config);
  return config;
}

// Runs step and prefixes the text of any exception it throws with label.
template <class Step>
auto Within(const std::string &label, Step &&step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception &e) {
    throw std::runtime_error(fmt::format("{}: {}", label, e.what()));
  }
}

// A named thread pool with the loggers that use it.
struct PoolUse {
  std::shared_ptr<ThreadPool> pool;
  std::vector<std::weak_ptr<spdlog::logger>> users;
};

struct Built {
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  // The new global thread pool, when the registry's one is to be replaced.
  std::shared_ptr<ThreadPool> global_pool;
  // The named pools that async loggers use; the others are never started.
  std::map<std::string, PoolUse> pools;
};

std::shared_ptr<ThreadPool> MakePool(const PoolSettings &pool) {
  return std::make_shared<ThreadPool>(pool.queue_size, pool.num_threads);
}

Built Build(const Config &config) {
  Built built;
  std::vector<spdlog::sink_ptr> sinks;
  for (const auto &sink : config.sinks) sinks.push_back(Within(sink.label, sink.build));

  if (config.global_pool) {
    built.global_pool = Within("global_thread_pool", [&] { return MakePool(*config.global_pool); });
  }
  auto global_pool = built.global_pool ? built.global_pool : spdlog::thread_pool();
  for (const auto &settings : config.loggers) {
    if (!settings.async) continue;
    if (settings.thread_pool && built.pools.count(*settings.thread_pool) == 0) {
      built.pools[*settings.thread_pool].pool =
          Within(fmt::format("thread pool '{}'", *settings.thread_pool),
                 [&] { return MakePool(config.pools.at(*settings.thread_pool)); });
    }
    if (!settings.thread_pool && !global_pool) {
      // As spdlog's own async factory does, the first async logger brings the
      // global pool into being with the default sizes.
      built.global_pool = global_pool = MakePool({spdlog::details::default_async_q_size, 1});
    }
  }

  for (const auto &settings : config.loggers) {
    std::vector<spdlog::sink_ptr> own;
    for (auto index : settings.sinks) own.push_back(sinks[index]);
    std::shared_ptr<spdlog::logger> logger;
    if (!settings.async) {
      logger = std::make_shared<spdlog::logger>(settings.name, own.begin(), own.end());
    } else {
      auto pool = settings.thread_pool ? built.pools[*settings.thread_pool].pool : global_pool;
      logger = std::make_shared<spdlog::async_logger>(settings.name, own.begin(), own.end(), pool,
                                                      settings.overflow);
      if (settings.thread_pool) built.pools[*settings.thread_pool].users.push_back(logger);
    }
    if (settings.level) logger->set_level(*settings.level);
    if (settings.flush_level) logger->flush_on(*settings.flush_level);
    // The formatter lives in the sinks, so when loggers with different
    // patterns share a sink, the later logger's pattern is the one it keeps.
    if (settings.pattern) {
      logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(*settings.pattern));
    }
    built.loggers.push_back(std::move(logger));
  }
  return built;
}

// An async logger holds only a weak reference to its thread pool, so the named
// pools are kept here while any logger that uses them lives. A pool whose
// loggers are all gone has nothing queued (queued messages hold their logger)
// and is released at the next load, on the loading thread rather than on one
// of its own workers.
void KeepPools(Built &built) {
  static std::mutex mutex;
  static std::vector<PoolUse> kept;
  std::lock_guard lock(mutex);
  std::erase_if(kept, [](const PoolUse &use) {
    return std::all_of(use.users.begin(), use.users.end(),
                       [](const auto &user) { return user.expired(); });
  });
  for (auto &[name, use] : built.pools) kept.push_back(std::move(use));
}

void Register(Built &built) {
  std::vector<std::string> registered;
  try {
    for (const auto &logger : built.loggers) {
      spdlog::register_logger(logger);
      registered.push_back(logger->name());
    }
  } catch (const std::exception &e) {
    for (const auto &name : registered) spdlog::drop(name);
    throw std::runtime_error(e.what());
  }
  if (built.global_pool) spdlog::details::registry::instance().set_tp(built.global_pool);
  KeepPools(built);
}

}  // namespace

std::vector<std::string> LoadLoggingConfig(const std::string &path) {
  try {
    // The file checks' and cpptoml's own errors (a file that cannot be
    // opened, a syntax error with its line) are runtime errors already and
    // pass through unchanged.
    auto config = ReadConfig(ParseTomlFile(path), path);
    for (const auto &logger : config.loggers) {
      if (spdlog::get(logger.name)) {
        throw std::runtime_error(
            fmt::format("{}: a logger of this name is already registered", logger.label));
      }
    }
    auto built = Build(config);
    Register(built);
    return std::move(config.warnings);
  } catch (const std::runtime_error &) {
    throw;
  } catch (const std::exception &e) {
    throw std::runtime_error(fmt::format("{}: {}", path, e.what()));
  }
}

}  // namespace zelt_io::gateway::logging
