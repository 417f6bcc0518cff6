#pragma once

#include <string>

namespace zelt_io::gateway {

// The program's version: major.minor.patch, a suffix and the build identifier.
struct Version {
  static constexpr int major = 1;
  static constexpr int minor = 1;
  static constexpr int patch = 1;
  static constexpr const char *suffix = "";

  // "1.1.1" followed by the suffix, a blank and the build identifier.
  static std::string ToFullString();
};

}  // namespace zelt_io::gateway
