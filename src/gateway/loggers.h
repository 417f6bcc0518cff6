#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

namespace zelt_io::gateway {

// Returns the registry's logger `name`, creating it as a thread-safe colour
// console logger on standard output when it is absent. Two threads asking for
// the same absent name at once both get the one registered logger.
std::shared_ptr<spdlog::logger> GetOrCreateLogger(const std::string &name);

// Logs `text` at error on the default logger, then throws Exception with it:
// the start-up failures that are logged before they end the process.
template <typename Exception = std::runtime_error>
[[noreturn]] void LogAndThrow(const std::string &text) {
  spdlog::error(text);
  throw Exception(text);
}

}  // namespace zelt_io::gateway
