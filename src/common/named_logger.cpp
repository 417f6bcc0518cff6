#include "common/named_logger.h"

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace zelt_io {

std::shared_ptr<spdlog::logger> GetOrCreateLogger(const std::string &name) {
  if (auto logger = spdlog::get(name)) return logger;
  // The registry throws when a name is registered twice, so the look-up and the
  // creation must be one step for every thread that may create the logger.
  static std::mutex create_mutex;
  std::lock_guard lock(create_mutex);
  if (auto logger = spdlog::get(name)) return logger;
  return spdlog::stdout_color_mt(name, spdlog::color_mode::automatic);
}

}  // namespace zelt_io
