#pragma once

#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

namespace zelt_io::gateway {

// Logs `text` at error on the default logger, then throws Exception with it:
// the start-up failures that are logged before they end the process.
template <typename Exception = std::runtime_error>
[[noreturn]] void LogAndThrow(const std::string &text) {
  spdlog::error(text);
  throw Exception(text);
}

}  // namespace zelt_io::gateway
