#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "gateway/bridge.h"
#include "s2s/session.h"

namespace cpptoml {
class table;
}

namespace zelt_io::gateway {

// `general.thread_count` as a 16-bit count; 2 when absent or not an integer.
// A value outside 0..65535 throws the TOML library's range error, its text
// followed by the key and the value.
uint16_t GetNbThreads(const std::shared_ptr<cpptoml::table> &config);

// The running gateway: its bridges and the one session manager.
class Gateway {
 public:
  // Builds and starts every configured bridge, in file order; throws on the
  // first failure (the bridges already built are closed again).
  Gateway(boost::asio::io_context &io_context, const std::shared_ptr<cpptoml::table> &config);

  // The whole life of the process: 0 after an orderly stop or after printing
  // the version or help, -1 after a start-up failure.
  static int Main(int argc, char **argv);

  // Stops every live session, each on its own strand, then the event loop.
  void Stop();

 private:
  boost::asio::io_context &io_context;
  s2s::Session::Manager session_manager;
  std::vector<std::unique_ptr<Bridge>> bridges;
};

}  // namespace zelt_io::gateway
