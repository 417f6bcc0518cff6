#pragma once

// Operations of a session on the lowest layer of its streams. Each stream kind
// (TCP socket, transport socket) overloads them; TLS streams are reached through
// their lowest layer.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zelt_io::s2s {

// Shuts the socket for sending; a failure is ignored.
inline void ShutdownSend(
    boost::asio::basic_socket<boost::asio::ip::tcp, boost::asio::any_io_executor> &socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}

// Connects the socket to the endpoints, tried in order; `handler(ec, endpoint)`.
template <typename Endpoints, typename Handler>
void ConnectRange(
    boost::asio::basic_socket<boost::asio::ip::tcp, boost::asio::any_io_executor> &socket,
    const Endpoints &endpoints, Handler &&handler) {
  boost::asio::async_connect(socket, endpoints, std::forward<Handler>(handler));
}

}  // namespace zelt_io::s2s
