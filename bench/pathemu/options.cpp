/*
 * Turns option text into numbers in two steps: leading_number reads the decimal at the front, then
 * each parser takes the rest as a unit, scales by it and checks the range. Text that fails either
 * step gives nullopt. split_pair only cuts at the colon and validates neither half.
 */
#include "options.h"

#include <charconv>
#include <cmath>

namespace pathemu {

namespace {

// Parses a leading decimal number and returns it with the rest of the text.
std::optional<std::pair<double, std::string_view>> leading_number(std::string_view s) {
  double v = 0;
  // from_chars also accepts "inf" and "nan", hence the isfinite check; it skips no leading space.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data() || !std::isfinite(v) || v < 0) return std::nullopt;
  return std::make_pair(v, s.substr(static_cast<size_t>(end - s.data())));
}

std::optional<uint64_t> with_si_suffix(std::string_view s) {
  const auto n = leading_number(s);
  if (!n) return std::nullopt;
  auto [v, rest] = *n;
  if (rest == "k" || rest == "K") {
    v *= 1e3;
  } else if (rest == "M") {
    v *= 1e6;
  } else if (rest == "G") {
    v *= 1e9;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  // Keeps llround within 64 bits: "1e30" parses as a double but stops here.
  if (v >= 1e18) return std::nullopt;
  return static_cast<uint64_t>(std::llround(v));
}

}  // namespace

std::optional<uint64_t> parse_rate(std::string_view s) {
  return with_si_suffix(s);
}

std::optional<uint64_t> parse_bytes(std::string_view s) {
  return with_si_suffix(s);
}

std::optional<uint64_t> parse_duration(std::string_view s) {
  const auto n = leading_number(s);
  if (!n) return std::nullopt;
  auto [v, rest] = *n;
  if (rest == "s") {
    v *= 1e9;
  } else if (rest == "ms" || rest.empty()) {
    v *= 1e6;
  } else if (rest == "us") {
    v *= 1e3;
  } else {
    return std::nullopt;
  }
  if (v >= 1e18) return std::nullopt;
  return static_cast<uint64_t>(std::llround(v));
}

std::optional<double> parse_fraction(std::string_view s) {
  const auto n = leading_number(s);
  if (!n) return std::nullopt;
  auto [v, rest] = *n;
  if (rest == "%") {
    v /= 100;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  // Checked after the percent division, so "150%" becomes 1.5 and is refused, as is a bare "5".
  if (v > 1) return std::nullopt;
  return v;
}

std::optional<double> parse_number(std::string_view s) {
  const auto n = leading_number(s);
  if (!n || !n->second.empty()) return std::nullopt;
  return n->first;
}

std::pair<std::string_view, std::string_view> split_pair(std::string_view s) {
  const auto colon = s.find(':');
  // Both views point into the caller's text, which must outlive them.
  if (colon == std::string_view::npos) return {s, s};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

}  // namespace pathemu
