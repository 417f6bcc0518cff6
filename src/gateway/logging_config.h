#pragma once

#include <string>
#include <vector>

namespace zelt_io::gateway::logging {

// Loads the logging configuration file at path (TOML: sinks, patterns, thread
// pools and loggers) into spdlog's registry, registering each logger under its
// name; [global_thread_pool] replaces spdlog's global thread pool. Flush
// levels for all loggers and the default logger are left to the caller.
// Throws std::runtime_error whose text says what is wrong and where (the sink,
// logger, pattern or thread pool, or the TOML parser's text with its line).
// The whole file is read and every sink and logger built before anything is
// registered, so a failure leaves the registry as it was. The file is read as
// ParseTomlFile reads it (no device, FIFO, huge or deeply nested file).
// Returns a warning for each key that nothing reads (a misspelt key, or a key
// that the sink's type does not take), which the caller logs once logging is
// set up.
std::vector<std::string> LoadLoggingConfig(const std::string &path);

}  // namespace zelt_io::gateway::logging
