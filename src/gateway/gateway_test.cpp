// The gateway's stop against its lanes, with the event loop run by the test:
// an accept that completes after the stop starts no session.

#include "gateway/gateway.h"

#include <chrono>
#include <sstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <cpptoml.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace zelt_io::gateway {
namespace {

// A client that connects while the stop is under way waits in the lane's
// backlog; the lane's accept completes once the event loop runs again. That
// late accept builds no session: the client is reset, never ended in order,
// and the lane arms no further accept, so the loop runs out of work.
TEST(GatewayStop, AnAcceptCompletedAfterTheStopStartsNoSession) {
  std::ostringstream log;
  spdlog::drop("gateway");
  auto logger = std::make_shared<spdlog::logger>(
      "gateway", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  logger->set_level(spdlog::level::debug);
  spdlog::register_logger(logger);

  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context client_io;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  const uint16_t port = tcp::acceptor(client_io, loopback).local_endpoint().port();
  std::istringstream text(
      fmt::format("[[bridge]]\n[bridge.local]\nhost = \"127.0.0.1\"\nport = {}\n"
                  "[bridge.forward]\nhost = \"127.0.0.1\"\nport = 9\n",
                  port));
  asio::io_context io;
  Gateway gateway(io, cpptoml::parser(text).parse());
  tcp::socket client(client_io);
  client.connect(tcp::endpoint(loopback.address(), port));

  gateway.Stop();
  io.restart();
  // A lane that accepted again would keep the loop busy for the whole while.
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(io.stopped()) << "the lane still accepts after the stop";
  char byte;
  boost::system::error_code read_ec = asio::error::timed_out;
  client.async_read_some(asio::buffer(&byte, 1),
                         [&](const boost::system::error_code &ec, std::size_t) { read_ec = ec; });
  client_io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(read_ec, asio::error::connection_reset) << read_ec.message();
  EXPECT_EQ(log.str().find("Accepted new connection!"), std::string::npos) << log.str();
  spdlog::drop("gateway");
}

}  // namespace
}  // namespace zelt_io::gateway
