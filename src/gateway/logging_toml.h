#pragma once

#include <cpptoml.h>
#include <spdlog/common.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelt_io::gateway::logging::detail {

// Typed access to one table of the logging configuration file. Every fault is a
// std::runtime_error whose text starts with the table's label ("sink 'console'",
// "logger #2", ...), so the user sees what is wrong and where.
class Section {
 public:
  // Borrows nothing: keeps a reference to the table and copies the label.
  Section(std::shared_ptr<cpptoml::table> table, std::string label);

  // The label used in error texts.
  const std::string &label() const { return label_; }
  // The table itself, for the rare key that accepts more than one TOML type.
  const cpptoml::table &table() const { return *table_; }

  // Throws std::runtime_error with "<label>: <problem>".
  [[noreturn]] void Fail(std::string_view problem) const;

  // Whether the key is present. Every key asked about counts as known.
  bool Has(const std::string &key) const {
    known_.insert(key);
    return table_->contains(key);
  }

  // Warnings "<label>: unknown key '<key>' is ignored" for the keys of the
  // table that nothing has asked about.
  std::vector<std::string> UnknownKeys() const;

  // Optional keys: nullopt when absent; a fault when present with another type or range.
  std::optional<std::string> String(const std::string &key) const;
  std::optional<bool> Bool(const std::string &key) const;
  std::optional<std::int64_t> Int(const std::string &key, std::int64_t min, std::int64_t max) const;
  std::optional<std::vector<std::string>> Strings(const std::string &key) const;
  // One of "trace", "debug", "info", "warn", "err", "critical", "off".
  std::optional<spdlog::level::level_enum> Level(const std::string &key) const;

  // Required keys: as above, and a fault when absent.
  std::string RequiredString(const std::string &key) const;
  std::int64_t RequiredInt(const std::string &key, std::int64_t min, std::int64_t max) const;
  std::vector<std::string> RequiredStrings(const std::string &key) const;

  // Throws "<label>: missing required key '<key>'".
  [[noreturn]] void Missing(const std::string &key) const;

 private:
  std::shared_ptr<cpptoml::table> table_;
  std::string label_;
  mutable std::set<std::string> known_;
};

// The label of the index-th (from 1) entry of a table array such as [[sink]]:
// "<kind> '<name>'" when the entry has a string name, else "<kind> #<index>".
std::string EntryLabel(std::string_view kind, const cpptoml::table &entry, std::size_t index);

}  // namespace zelt_io::gateway::logging::detail
