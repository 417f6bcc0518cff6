#include "gateway/parse_config.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

#include <CLI/CLI.hpp>
#include <cpptoml.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/named_logger.h"
#include "gateway/bridge_config.h"
#include "gateway/config_file.h"
#include "gateway/logging_config.h"
#include "gateway/version.h"

namespace zelt_io::gateway {

std::string ConfigPathPrefix(const std::string &path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

namespace {

void PrintLine(const std::string &text) {
  std::cout << text << std::endl;
}

// Loads the logging file and returns true, or returns false when it cannot be
// opened for reading (which is not an error: the built-in logger stays). What
// the file holds that the loader ignores is added to `warnings`.
bool SetUpLogging(const std::string &path, std::vector<std::string> &warnings) {
  if (!CanOpenForReading(path)) {
    PrintLine("No logging config file found at " + path + ". Using default config");
    return false;
  }
  PrintLine("Loading logging config file: " + path);
  try {
    warnings = logging::LoadLoggingConfig(path);
    spdlog::flush_on(spdlog::level::warn);
    spdlog::set_default_logger(spdlog::get("gateway"));
  } catch (const std::exception &e) {
    if (auto logger = spdlog::default_logger())
      logger->error("Could not load logging config: {}", e.what());
    throw;
  }
  return true;
}

// The keys of [general] that are not read as they stand.
void GeneralWarnings(const cpptoml::table &general, std::vector<std::string> &warnings) {
  // In the order of the keys, not of the table's hashing.
  std::map<std::string, std::shared_ptr<cpptoml::base>> keys(general.begin(), general.end());
  for (const auto &[key, value] : keys) {
    if (key == "thread_count") {
      if (!value->as<std::int64_t>()) {
        warnings.push_back("general.thread_count: is not an integer; the default (2) applies");
      }
    } else if (key == "logging_config") {
      if (!value->as<std::string>()) {
        warnings.push_back(
            "general.logging_config: is not a string; the default (logging.toml) applies");
      }
    } else {
      warnings.push_back(fmt::format("general.{}: is not a valid config key; it is ignored", key));
    }
  }
}

// The keys that are not read as they stand: unknown top-level keys and
// tables (a misspelt [general] among them), unknown keys of [general], and
// keys of another type than the one read, whose default then applies.
std::vector<std::string> ConfigWarnings(const cpptoml::table &config) {
  std::vector<std::string> warnings;
  if (auto general = config.get_table("general")) GeneralWarnings(*general, warnings);
  std::map<std::string, std::shared_ptr<cpptoml::base>> top(config.begin(), config.end());
  for (const auto &entry : top) {
    if (entry.first != "general" && entry.first != "bridge")
      warnings.push_back(fmt::format("{}: is not a valid config key; it is ignored", entry.first));
  }
  return warnings;
}

}  // namespace

std::shared_ptr<cpptoml::table> ParseConfig(int argc, char **argv) {
  std::string config_file = kDefaultConfigFile;
  bool show_help = false;
  bool show_version = false;

  std::string program =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "zelt-gateway";
  CLI::App parser{"", program};
  // Help is an ordinary flag so that the version request can win over it.
  parser.set_help_flag();
  parser.add_flag("-?,-h,--help", show_help, "Display usage information.");
  parser.add_flag("-v,--version", show_version, "display the version");
  parser
      .add_option("-c,--config", config_file,
                  fmt::format("config filename (default: {})", kDefaultConfigFile))
      ->type_name("config");
  try {
    parser.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    throw std::runtime_error(fmt::format("Error in command line: {}", e.what()));
  }

  if (show_version) {
    PrintLine("zelt.io Gateway version: " + Version::ToFullString());
    return nullptr;
  }
  if (show_help) {
    PrintLine(parser.help());
    return nullptr;
  }

  PrintLine("Loading gateway config file: " + config_file);
  std::shared_ptr<cpptoml::table> config;
  try {
    config = ParseTomlFile(config_file);
  } catch (const std::exception &e) {
    spdlog::error("Could not load gateway config: {}", e.what());
    throw;
  }

  // Read before the prefix is inserted, which is no key of the file's.
  const std::vector<std::string> config_warnings = ConfigWarnings(*config);
  const std::string prefix = ConfigPathPrefix(config_file);
  config->insert("config_path_prefix", prefix);

  std::string logging_name = "logging.toml";
  if (auto general = config->get_table("general")) {
    if (auto name = general->get_as<std::string>("logging_config")) logging_name = *name;
  }
  const std::string logging_path = GetPrefixedFilename(prefix, logging_name);
  std::vector<std::string> warnings;
  const bool logging_found = SetUpLogging(logging_path, warnings);

  if (!spdlog::default_logger()) {
    spdlog::set_default_logger(GetOrCreateLogger("gateway"));
  }

  auto logger = spdlog::default_logger();
  logger->info("Gateway version: {}", Version::ToFullString());
  logger->info("Gateway config : {}", config_file);
  if (logging_found) {
    logger->info("Logging config : {}", logging_path);
  } else {
    logger->warn("Logging config : {} (not found)", logging_path);
  }
  for (const auto &text : warnings) logger->warn(text);
  for (const auto &text : config_warnings) logger->warn(text);
  return config;
}

}  // namespace zelt_io::gateway
