#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include <fmt/ostream.h>

namespace zelt_io {

// A unit of a byte count in the configuration; the value is its multiplier.
enum class DataUnit : std::uint64_t {
  B = 1,
  KB = 1ULL << 10,
  MB = 1ULL << 20,
  GB = 1ULL << 30,
  TB = 1ULL << 40,
};

// Writes the unit's name ("B", "KB", "MB", "GB", "TB"); throws std::logic_error
// "Unsupported Data Unit" for any other value.
std::ostream &operator<<(std::ostream &os, DataUnit unit);

// Reads one whitespace-delimited token that must be a unit name, upper case.
// On a failed read or an unknown token it sets failbit and leaves `unit` as it was.
std::istream &operator>>(std::istream &is, DataUnit &unit);

// Parses a size text such as "5MB", "5 MB" or "1.5 KB": a number and a unit,
// anything after the unit ignored. Returns the number times the unit's multiplier
// (not yet truncated or range-checked), or nothing when the text does not parse.
std::optional<double> ParseSize(const std::string &text);

// The text of a byte count in the largest unit it reaches, with six significant
// digits: 1500 gives "1.46484 KB", 5 MiB gives "5 MB", 1023 gives "1023 B".
std::string FormatSize(std::uint64_t bytes);

}  // namespace zelt_io

template <>
struct fmt::formatter<zelt_io::DataUnit> : fmt::ostream_formatter {};
