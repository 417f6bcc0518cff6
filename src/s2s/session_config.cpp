/*
 * Writes both sizes through FormatSize, so float flags and precision set on `os` do not alter the
 * numbers.
 */
#include "s2s/session_config.h"

#include <ostream>

#include "common/size_units.h"

namespace zelt_io::s2s {

std::ostream &operator<<(std::ostream &os, const SessionConfig &config) {
  return os << "{ session_buffer_size: " << FormatSize(config.session_buffer_size)
            << ", max_transfer_size: " << FormatSize(config.max_transfer_size) << " }";
}

}  // namespace zelt_io::s2s
