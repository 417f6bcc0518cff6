#pragma once

// What the binding's tests share: the two loggers captured in memory, a fixture
// with an event loop over the fake zio_, and handlers that count their calls.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "fake_zio/fake_zio.h"
#include "zio/zelt_protocol.h"
#include "zio/zelt_stream_socket.h"

namespace zelt_io::test {

struct log_line {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const log_line &) const = default;
};

inline void PrintTo(const log_line &l, std::ostream *os) {
  *os << l.logger << "/" << spdlog::level::to_string_view(l.level).data() << ": " << l.text;
}

class capture_sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<log_line> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg &msg) override {
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<log_line> lines_;
};

// "zelt.io-cpp" and "zelt.io-c" at trace, both writing into one capture.
// Registered before anything in the process looks them up.
inline capture_sink &logs() {
  static const std::shared_ptr<capture_sink> sink = [] {
    auto s = std::make_shared<capture_sink>();
    for (const char *name : {"zelt.io-cpp", "zelt.io-c"}) {
      auto logger = std::make_shared<spdlog::logger>(name, s);
      logger->set_level(spdlog::level::trace);
      spdlog::register_logger(logger);
    }
    return s;
  }();
  return *sink;
}

// Counts the calls of a completion handler and keeps the last arguments.
template <typename... Args>
struct completion {
  int calls = 0;
  boost::system::error_code ec;
  std::optional<std::tuple<Args...>> args;
  auto handler() {
    return [this](const boost::system::error_code &e, Args... a) {
      ++calls;
      ec = e;
      args.emplace(std::move(a)...);
    };
  }
  // The first argument after the error code.
  auto &value() { return std::get<0>(*args); }
};

using socket_type = zelt_stream_socket<zeltstream>;
using endpoint_type = zeltstream::endpoint;

inline endpoint_type v4(uint16_t port) {
  return endpoint_type(boost::asio::ip::make_address("127.0.0.1"), port);
}
inline endpoint_type v6(uint16_t port) {
  return endpoint_type(boost::asio::ip::make_address("::1"), port);
}

class ZioTest : public ::testing::Test {
 protected:
  // Before any socket of a derived fixture creates the service's loggers.
  ZioTest() { logs(); }

  void SetUp() override {
    fake_zio::reset();
    logs().take();
    spdlog::get("zelt.io-c")->set_level(spdlog::level::trace);
  }

  void TearDown() override { EXPECT_EQ(fake_zio::calls().misuses, 0); }

  // Ends one row of a table: the fake saw no misuse, and starts afresh.
  void next_case() {
    EXPECT_EQ(fake_zio::calls().misuses, 0);
    SetUp();
  }

  // Runs the event loop until `done` holds (false after 5 s).
  template <typename Pred>
  bool run_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Runs whatever is ready now.
  void settle() {
    io.restart();
    io.poll();
  }

  boost::asio::any_io_executor strand() { return boost::asio::make_strand(io); }

  // A raw fake listener (no binding object) on `port`.
  static zio_socket_t raw_listener(const endpoint_type &local) {
    zio_socket_t l = zio_socket(local.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(zio_bind(l, local.data(), static_cast<socklen_t>(local.size())), 0);
    EXPECT_EQ(zio_listen(l, 128), 0);
    return l;
  }

  // A binding socket connected to a raw fake listener on `port`, and its raw
  // far end (the accepted child).
  socket_type connected(uint16_t port, zio_socket_t &far) {
    zio_socket_t listener = raw_listener(v4(port));
    socket_type s(strand());
    completion<> connect;
    s.async_connect(v4(port), connect.handler());
    EXPECT_TRUE(run_until([&] { return connect.calls == 1; }));
    EXPECT_FALSE(connect.ec) << connect.ec.message();
    far = zio_accept(listener, nullptr, nullptr);
    EXPECT_NE(far, ZIO_INVALID_SOCKET);
    return s;
  }

  boost::asio::io_context io;
};

}  // namespace zelt_io::test
