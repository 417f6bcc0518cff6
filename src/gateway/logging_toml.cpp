/*
 * Implements the checked reads of one configuration table. The getters first call Has, which
 * records the key as known, and then ask cpptoml for the typed value; the Required variants build
 * on the optional ones and add a fault for absence. Faults pass through Fail, which puts the
 * table's label in front. UnknownKeys reports what was never recorded, so it gives a true answer
 * only after the table's keys have been read.
 */
#include "gateway/logging_toml.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace zelt_io::gateway::logging::detail {

namespace {

struct LevelName {
  std::string_view name;
  spdlog::level::level_enum level;
};

// Only these exact texts are accepted; spdlog's own parser would also take
// "warning" and "error" and quietly turn anything else into "off".
constexpr LevelName kLevels[] = {
    {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
    {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
    {"err", spdlog::level::err},     {"critical", spdlog::level::critical},
    {"off", spdlog::level::off},
};

}  // namespace

Section::Section(std::shared_ptr<cpptoml::table> table, std::string label)
    : table_(std::move(table)), label_(std::move(label)) {}

void Section::Fail(std::string_view problem) const {
  throw std::runtime_error(fmt::format("{}: {}", label_, problem));
}

void Section::Missing(const std::string &key) const {
  Fail(fmt::format("missing required key '{}'", key));
}

std::optional<std::string> Section::String(const std::string &key) const {
  // Presence is tested first because get_as gives an empty result both for an absent key and for
  // one of another type; past this line, empty can only mean the wrong type.
  if (!Has(key)) return std::nullopt;
  auto value = table_->get_as<std::string>(key);
  if (!value) Fail(fmt::format("'{}' must be a string", key));
  return *value;
}

std::optional<bool> Section::Bool(const std::string &key) const {
  if (!Has(key)) return std::nullopt;
  auto value = table_->get_as<bool>(key);
  if (!value) Fail(fmt::format("'{}' must be true or false", key));
  return *value;
}

std::optional<std::int64_t> Section::Int(const std::string &key, std::int64_t min,
                                         std::int64_t max) const {
  if (!Has(key)) return std::nullopt;
  auto value = table_->get_as<std::int64_t>(key);
  if (!value) Fail(fmt::format("'{}' must be an integer", key));
  // Both bounds are inclusive: with a range of 0 to 23, a rotation_hour of 23 passes and 24 is a
  // fault.
  if (*value < min || *value > max) {
    Fail(fmt::format("'{}' is {}, it must be from {} to {}", key, *value, min, max));
  }
  return *value;
}

std::optional<std::vector<std::string>> Section::Strings(const std::string &key) const {
  if (!Has(key)) return std::nullopt;
  // A single element that is not a string makes the whole result empty, so mixed arrays are
  // refused rather than filtered.
  auto value = table_->get_array_of<std::string>(key);
  if (!value) Fail(fmt::format("'{}' must be an array of strings", key));
  return *value;
}

std::optional<spdlog::level::level_enum> Section::Level(const std::string &key) const {
  auto text = String(key);
  if (!text) return std::nullopt;
  for (const auto &level : kLevels) {
    // The comparison is case-sensitive, so "INFO" falls through to the fault below.
    if (level.name == *text) return level.level;
  }
  Fail(fmt::format("unknown {} '{}' (expected trace, debug, info, warn, err, critical or off)", key,
                   *text));
}

std::string Section::RequiredString(const std::string &key) const {
  auto value = String(key);
  // A value of the wrong type has already thrown inside String, so an empty result here means the
  // key is absent.
  if (!value) Missing(key);
  return std::move(*value);
}

std::int64_t Section::RequiredInt(const std::string &key, std::int64_t min,
                                  std::int64_t max) const {
  auto value = Int(key, min, max);
  if (!value) Missing(key);
  return *value;
}

std::vector<std::string> Section::RequiredStrings(const std::string &key) const {
  auto value = Strings(key);
  if (!value) Missing(key);
  return std::move(*value);
}

std::vector<std::string> Section::UnknownKeys() const {
  std::vector<std::string> warnings;
  // Only the keys of this table are visited; a nested table counts as one key and its contents are
  // not examined.
  for (const auto &[key, value] : *table_) {
    if (known_.count(key) == 0) {
      warnings.push_back(fmt::format("{}: unknown key '{}' is ignored", label_, key));
    }
  }
  return warnings;
}

std::string EntryLabel(std::string_view kind, const cpptoml::table &entry, std::size_t index) {
  // A "name" that is not a string is treated like an absent one, so the third such sink is
  // labelled "sink #3".
  if (auto name = entry.get_as<std::string>("name")) return fmt::format("{} '{}'", kind, *name);
  return fmt::format("{} #{}", kind, index);
}

}  // namespace zelt_io::gateway::logging::detail
