#pragma once

#include <cstdarg>

#include <spdlog/common.h>

namespace zelt_io::detail {

// The level at which a line of the lower layer is logged: library levels 0 to
// 5 become critical, err, warn, info, debug and trace; every other value trace.
spdlog::level::level_enum spdlog_level(int library_level) noexcept;

// The lower layer's threshold that matches a logger's level: trace 5, debug 4,
// info 3, warn 2, err 1, critical 0, off -1 (n_levels 5). Throws
// std::logic_error("Unsupported spdlog level") above n_levels.
int library_level(spdlog::level::level_enum level);

// The lower layer's log sink: formats the printf message into a 4,096-byte
// buffer (longer ones cut to 4,095 characters) and logs it unchanged on
// "zelt.io-c". Source file and line are not used. Safe on any thread.
void spdlog_sink(int level, const char *file, int line, const char *fmt, va_list ap);

}  // namespace zelt_io::detail
