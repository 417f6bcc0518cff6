#include "gateway/gateway.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <cpptoml.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gateway/bridge_config.h"
#include "gateway/bridge_factory.h"
#include "gateway/parse_config.h"
#include "gateway/startup_failure.h"
#include "gateway/system_error.h"
#include "gateway/toml_range.h"

namespace zelt_io::gateway {

namespace {

// Every session holds two descriptors, and the soft limit a process starts
// with is often far below what it may use (1,024 against 524,288 on Debian):
// raise it to the hard limit.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    spdlog::warn("Could not raise the open-file limit from {} to {}: {}", before, limit.rlim_max,
                 std::strerror(errno));
    return;
  }
  spdlog::debug("Open-file limit raised from {} to {}", before, limit.rlim_max);
}

// Runs the event loop until it is stopped. An exception that escapes a handler
// is logged and the loop goes on: one broken session must not end the process.
void RunLoop(boost::asio::io_context &io_context) {
  for (;;) {
    try {
      io_context.run();
      return;
    } catch (const std::exception &e) {
      spdlog::error("Unhandled exception in event loop: {}", e.what());
    }
  }
}

// Stops the event loop and joins the worker threads when start-up fails after
// some of them already run.
struct WorkerGuard {
  boost::asio::io_context &io_context;
  std::vector<std::thread> &workers;
  bool armed = true;
  ~WorkerGuard() {
    if (!armed) return;
    io_context.stop();
    for (auto &t : workers) t.join();
  }
};

}  // namespace

uint16_t GetNbThreads(const std::shared_ptr<cpptoml::table> &config) {
  // A value out of range fails with the TOML library's text and the key.
  return GetUint16(config, "general.thread_count", "general.thread_count", "0 to 65535", true)
      .value_or(2);
}

Gateway::Gateway(boost::asio::io_context &io_context, const std::shared_ptr<cpptoml::table> &config)
    : io_context(io_context) {
  auto tables = config->get_table_array("bridge");
  if (!tables)
    LogAndThrow<std::invalid_argument>(
        fmt::format("At least one [[{}]] configuration has to be defined", "bridge"));
  const std::string prefix = config->get_as<std::string>("config_path_prefix").value_or("");

  std::set<std::string> names;
  std::size_t position = 1;
  for (const auto &table : *tables) {
    BridgeConfig bridge_config =
        LoadBridgeConfig(table, "Bridge-" + std::to_string(position++), prefix);
    if (!names.insert(bridge_config.name).second)
      LogAndThrow<std::invalid_argument>(
          fmt::format("A bridge named {} already exists", bridge_config.name));
    auto bridge = MakeBridge(io_context, session_manager, bridge_config);
    bridge->Start();
    bridges.push_back(std::move(bridge));
  }
}

void Gateway::Stop() {
  // The loop stops once the last session's stop has run on its strand.
  session_manager.StopAll([this] { io_context.stop(); });
}

int Gateway::Main(int argc, char **argv) {
  int result = 0;
  try {
    auto config = ParseConfig(argc, argv);
    if (config) {
      RaiseOpenFileLimit();
      const uint16_t thread_count = GetNbThreads(config);
      boost::asio::io_context io_context(thread_count);
      Gateway gateway(io_context, config);
      std::vector<std::thread> workers;
      boost::asio::signal_set signals(io_context);
      boost::system::error_code ec;
      signals.add(SIGINT, ec);
      ThrowOnError(ec, "add");
      signals.add(SIGTERM, ec);
      ThrowOnError(ec, "add");
      signals.async_wait([&gateway](const boost::system::error_code &, int) { gateway.Stop(); });

      WorkerGuard guard{io_context, workers};
      for (unsigned i = 1; i < thread_count; ++i)
        workers.emplace_back([&io_context] { RunLoop(io_context); });
      RunLoop(io_context);
      guard.armed = false;
      for (auto &t : workers) t.join();
    }
  } catch (const std::exception &e) {
    std::cerr << "Gateway::Main: " << e.what() << std::endl;
    result = -1;
  }
  spdlog::shutdown();
  return result;
}

}  // namespace zelt_io::gateway
