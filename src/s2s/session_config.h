#pragma once

#include <cstdint>
#include <iosfwd>

#include <fmt/ostream.h>

namespace zelt_io::s2s {

// The per-bridge settings every session of the bridge copies.
struct SessionConfig {
  // session_buffer_size is the size in bytes of each of the two per-direction buffers.
  std::uint64_t session_buffer_size = 5ULL << 20;
  // max_transfer_size is the largest single write in bytes on a session stream.
  std::uint64_t max_transfer_size = 1ULL << 20;

  bool operator==(const SessionConfig &) const = default;
};

// Writes "{ session_buffer_size: 5 MB, max_transfer_size: 1 MB }", each size in
// the largest unit it reaches.
std::ostream &operator<<(std::ostream &os, const SessionConfig &config);

}  // namespace zelt_io::s2s

template <>
struct fmt::formatter<zelt_io::s2s::SessionConfig> : fmt::ostream_formatter {};
