#pragma once

// Operations of a session on the lowest layer of its streams. Each stream kind
// (TCP socket, transport socket) overloads them; TLS streams are reached through
// their lowest layer.

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace zelt_io::s2s {

using TcpSocket = boost::asio::basic_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

// Shuts the socket for sending; a failure is ignored.
inline void ShutdownSend(TcpSocket &socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}

// Makes the coming close of the socket reset the connection (SO_LINGER with a
// zero time-out) instead of ending its stream in order, so that the peer
// cannot take a cut stream for a whole one. A failure is ignored.
inline void ResetOnClose(TcpSocket &socket) {
  if (!socket.is_open()) return;
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
}

namespace detail {

// Tries the endpoints in order until one accepts. Asio's own range connect
// reports a socket that could not be opened (no descriptor left) as
// "Operation canceled"; here each attempt keeps its own error, and the
// connect ends with the last one.
class TcpRangeConnect {
 public:
  template <typename Endpoints>
  TcpRangeConnect(TcpSocket &socket, const Endpoints &endpoints)
      : socket_(socket), endpoints_(std::begin(endpoints), std::end(endpoints)) {}

  template <typename Self>
  void operator()(Self &self, boost::system::error_code ec = {}) {
    using boost::asio::error::operation_aborted;
    switch (step_) {
      case Step::start:
        break;
      case Step::connecting:
        if (!ec) return self.complete(ec, endpoints_[index_]);
        // A socket closed meanwhile means the session stopped: no next attempt.
        if (ec == operation_aborted || !socket_.is_open())
          return self.complete(operation_aborted, {});
        last_error_ = ec;
        ++index_;
        break;
      case Step::posted:
        return self.complete(last_error_, {});
    }
    for (; index_ < endpoints_.size(); ++index_) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      socket_.open(endpoints_[index_].protocol(), ec);
      if (ec) {
        last_error_ = ec;
        continue;
      }
      step_ = Step::connecting;
      socket_.async_connect(endpoints_[index_], std::move(self));
      return;
    }
    if (endpoints_.empty()) last_error_ = boost::asio::error::not_found;
    if (step_ == Step::start) {
      // A handler never runs inside the call that started its operation.
      step_ = Step::posted;
      boost::asio::post(std::move(self));
      return;
    }
    self.complete(last_error_, {});
  }

 private:
  enum class Step { start, connecting, posted };

  TcpSocket &socket_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  std::size_t index_ = 0;
  Step step_ = Step::start;
  boost::system::error_code last_error_;
};

}  // namespace detail

// Connects the socket to the endpoints, tried in order; `handler(ec, endpoint)`
// runs on the socket's executor with the endpoint that accepted, or with the
// last attempt's error (not_found for no endpoint, operation_aborted when the
// socket was closed meanwhile) and a default endpoint.
template <typename Endpoints, typename Handler>
void ConnectRange(TcpSocket &socket, const Endpoints &endpoints, Handler &&handler) {
  boost::asio::async_compose<Handler,
                             void(boost::system::error_code, boost::asio::ip::tcp::endpoint)>(
      detail::TcpRangeConnect(socket, endpoints), handler, socket);
}

}  // namespace zelt_io::s2s
