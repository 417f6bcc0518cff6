// Command-line values of pathemu: rates, durations, fractions and sizes, each
// given once for both directions ("100M") or as a pair ("100M:10M", a>b:b>a).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pathemu {

// Parses a rate in bit/s with an optional k, M or G suffix (powers of 1000).
std::optional<uint64_t> parse_rate(std::string_view s);
// Parses a duration into ns: a number with a unit of s, ms or us (ms if none).
std::optional<uint64_t> parse_duration(std::string_view s);
// Parses a probability: "0.05" or "5%". Values outside [0, 1] are refused.
std::optional<double> parse_fraction(std::string_view s);
// Parses a size in bytes with an optional k, M or G suffix (powers of 1000).
std::optional<uint64_t> parse_bytes(std::string_view s);
// Parses a plain non-negative number (a mean burst length, a count).
std::optional<double> parse_number(std::string_view s);

// Splits "X:Y" into {X, Y}; a value without a colon applies to both.
std::pair<std::string_view, std::string_view> split_pair(std::string_view s);

}  // namespace pathemu
