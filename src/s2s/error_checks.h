#pragma once

// Checks of error codes shared by the sessions and the bridges.

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace zelt_io::s2s {

// Whether `ec` is the operating-system error `value`; the category is compared
// too, so the same number in another category does not match.
inline bool IsSystemError(const boost::system::error_code &ec, int value) {
  return ec.value() == value && ec.category() == boost::system::system_category();
}

// Whether an operation ended because our own close or cancel aborted it
// (ECANCELED in the system category).
inline bool IsOwnAbort(const boost::system::error_code &ec) {
  return IsSystemError(ec, ECANCELED);
}

}  // namespace zelt_io::s2s
