#pragma once

#include <spdlog/common.h>

#include <functional>

#include "gateway/logging_toml.h"

namespace zelt_io::gateway::logging::detail {

// Builds one sink of the logging configuration. Reading the file and building
// its sinks are two steps, so a fault anywhere in the file is found before any
// sink opens (or truncates) a file. A builder throws on an I/O failure.
using SinkBuilder = std::function<spdlog::sink_ptr()>;

// Reads the type, level and type-specific keys of one [[sink]] table and
// returns its builder; throws std::runtime_error naming the sink on a bad or
// missing key or an unknown type.
SinkBuilder ReadSink(const Section &sink);

}  // namespace zelt_io::gateway::logging::detail
