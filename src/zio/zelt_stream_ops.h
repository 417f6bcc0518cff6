#pragma once

// What a forwarding session does to the lowest layer of a transport stream
// beyond reading, writing and closing: the half-close, the abortive close and
// the connect over a list of endpoints. The TCP overloads live beside the
// sessions; these are found by argument-dependent lookup.

#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/socket_base.hpp>

#include "zelt.io/zio.h"
#include "zio/range_connect_op.h"
#include "zio/zelt_stream_socket.h"

namespace zelt_io {

// Ends the sending direction: the bytes already handed over are still
// delivered, then the peer reads end of stream. A failure is ignored.
template <typename Protocol, typename Executor>
void ShutdownSend(zelt_stream_socket<Protocol, Executor> &socket) {
  if (socket.native_handle() != ZIO_INVALID_SOCKET) zio_shutdown(socket.native_handle(), 1);
}

// Makes the coming close abortive (SO_LINGER on with a zero time-out, as for
// TCP): the transport then ends the connection without marking the end of
// the stream, and the peer's reader sees a reset instead of a clean end. A
// failure is ignored.
template <typename Protocol, typename Executor>
void ResetOnClose(zelt_stream_socket<Protocol, Executor> &socket) {
  if (!socket.is_open()) return;
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
}

// Connects to the endpoints, tried in order; `handler(ec, endpoint)` gets the
// endpoint that answered, or the last attempt's error (not_found for none,
// operation_aborted when the socket was closed meanwhile) and a default
// endpoint. No attempt holds the calling thread; when every attempt fails as
// zio_connect starts it, the handler runs before this call returns.
template <typename Protocol, typename Executor, typename Endpoints, typename Handler>
void ConnectRange(zelt_stream_socket<Protocol, Executor> &socket, const Endpoints &endpoints,
                  Handler &&handler) {
  async_range_connect(
      socket, std::vector<typename Protocol::endpoint>(std::begin(endpoints), std::end(endpoints)),
      std::forward<Handler>(handler));
}

}  // namespace zelt_io
