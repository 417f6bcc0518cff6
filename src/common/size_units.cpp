#include "common/size_units.h"

#include <array>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace zelt_io {

namespace {

// Largest unit first, so that FormatSize takes the first threshold reached.
constexpr std::array<std::pair<DataUnit, std::string_view>, 5> kUnits{{
    {DataUnit::TB, "TB"},
    {DataUnit::GB, "GB"},
    {DataUnit::MB, "MB"},
    {DataUnit::KB, "KB"},
    {DataUnit::B, "B"},
}};

}  // namespace

std::ostream &operator<<(std::ostream &os, DataUnit unit) {
  for (const auto &[u, name] : kUnits) {
    if (u == unit) return os << name;
  }
  throw std::logic_error("Unsupported Data Unit");
}

std::istream &operator>>(std::istream &is, DataUnit &unit) {
  std::string token;
  if (!(is >> token)) return is;
  for (const auto &[u, name] : kUnits) {
    if (token == name) {
      unit = u;
      return is;
    }
  }
  is.setstate(std::ios_base::failbit);
  return is;
}

std::optional<double> ParseSize(const std::string &text) {
  std::istringstream in(text);
  double number = 0;
  DataUnit unit = DataUnit::B;
  in >> number >> unit;
  if (in.fail()) return std::nullopt;  // fail() covers badbit too
  return number * static_cast<double>(unit);
}

std::string FormatSize(std::uint64_t bytes) {
  const auto d = static_cast<double>(bytes);
  // A fresh stream, so the text has the default six significant digits whatever
  // the caller's stream is set to.
  std::ostringstream out;
  for (const auto &[unit, name] : kUnits) {
    const auto multiplier = static_cast<double>(unit);
    if (d >= multiplier || unit == DataUnit::B) {
      out << d / multiplier << ' ' << name;
      break;
    }
  }
  return out.str();
}

}  // namespace zelt_io
