// The gateway's start-up with the real transport library: a library that
// cannot start fails it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <cpptoml.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "gateway/gateway.h"
#include "zelt_testing/thread_fail.h"

namespace zelt_io::gateway {
namespace {

// A loopback TCP port that was free a moment ago.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::shared_ptr<cpptoml::table> OneBridge(const char *local, const char *forward) {
  std::istringstream text(
      fmt::format("[[bridge]]\n[bridge.local]\nprotocol = \"{}\"\nhost = \"127.0.0.1\"\nport = {}\n"
                  "[bridge.forward]\nprotocol = \"{}\"\nhost = \"127.0.0.1\"\nport = {}\n",
                  local, FreePort(), forward, FreePort()));
  return cpptoml::parser(text).parse();
}

// The transport's threads refused: the bridge that needs the transport fails
// the gateway's construction with "zio_lib_init: " and the reason, which the
// binding's logger has logged, and nothing keeps the failed start alive.
TEST(GatewayStartup, TransportThreadsRefusedFailTheStart) {
  std::ostringstream logged;
  auto logger = std::make_shared<spdlog::logger>(
      "zelt.io-cpp", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  spdlog::register_logger(logger);
  for (const auto &[local, forward] : {std::pair{"tcp", "zelt"}, std::pair{"zelt", "tcp"}}) {
    SCOPED_TRACE(fmt::format("{} -> {}", local, forward));
    logged.str("");
    const auto config = OneBridge(local, forward);
    boost::asio::io_context io_context;
    ztest::FailThreads refuse;
    std::string failure;
    try {
      Gateway gateway(io_context, config);
    } catch (const std::exception &e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "zio_lib_init: Resource temporarily unavailable");
    EXPECT_NE(logged.str().find("zio_lib_init: Resource temporarily unavailable"),
              std::string::npos)
        << logged.str();
  }
  spdlog::drop("zelt.io-cpp");
}

}  // namespace
}  // namespace zelt_io::gateway
