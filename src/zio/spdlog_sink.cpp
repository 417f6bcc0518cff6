#include "zio/spdlog_sink.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "common/named_logger.h"

namespace zelt_io::detail {

spdlog::level::level_enum spdlog_level(int library_level) noexcept {
  if (library_level < 0 || library_level > 5) return spdlog::level::trace;
  return static_cast<spdlog::level::level_enum>(5 - library_level);
}

int library_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return 5;
    case spdlog::level::debug:
      return 4;
    case spdlog::level::info:
      return 3;
    case spdlog::level::warn:
      return 2;
    case spdlog::level::err:
      return 1;
    case spdlog::level::critical:
      return 0;
    case spdlog::level::off:
      return -1;
    case spdlog::level::n_levels:
      return 5;
  }
  throw std::logic_error("Unsupported spdlog level");
}

void spdlog_sink(int level, const char *, int, const char *fmt, va_list ap) {
  // Looked up once per process and held to the end, so no line pays for the
  // registry's lock.
  static const std::shared_ptr<spdlog::logger> logger = GetOrCreateLogger("zelt.io-c");
  const auto spd_level = spdlog_level(level);
  if (!logger->should_log(spd_level)) return;
  char buffer[4096];
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, ap);
  if (n < 0) return;
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1);
  // Logged as it stands: braces in library texts are not a format.
  logger->log(spdlog::source_loc{}, spd_level, spdlog::string_view_t(buffer, length));
}

}  // namespace zelt_io::detail
