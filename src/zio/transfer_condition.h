#pragma once

#include <cstddef>

#include <boost/system/error_code.hpp>

namespace zelt_io {

// Completion condition of a composed write: no single write call is given more
// than `max` bytes, and the write stops after the first failed call.
struct transfer_all_with_max_transfer_size_t {
  explicit transfer_all_with_max_transfer_size_t(std::size_t max) : max(max) {}
  std::size_t operator()(const boost::system::error_code &ec, std::size_t) const {
    return ec ? 0 : max;
  }
  std::size_t max;
};

}  // namespace zelt_io
