/*
 * Joins the compile-time version numbers, suffix and ZELT_BUILD_ID into one string.
 */
#include "gateway/version.h"

#include <fmt/format.h>

#include "build_id.h"

namespace zelt_io::gateway {

std::string Version::ToFullString() {
  return fmt::format("{}.{}.{}{} {}", major, minor, patch, suffix, ZELT_BUILD_ID);
}

}  // namespace zelt_io::gateway
