#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace zelt_io {

// Returns the registry's logger `name`, creating it as a thread-safe colour
// console logger on standard output when it is absent. Two threads asking for
// the same absent name at once both get the one registered logger.
std::shared_ptr<spdlog::logger> GetOrCreateLogger(const std::string &name);

}  // namespace zelt_io
