#pragma once

// What a forwarding session does to the lowest layer of a transport stream
// beyond reading, writing and closing: the half-close, the abortive close and
// the connect over a list of endpoints. The TCP overloads live beside the
// sessions; these are found by argument-dependent lookup.

#include <iterator>
#include <utility>
#include <vector>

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

// Prepares the coming close to abort the connection. Nothing is left to do: a
// transport socket closed without its sending direction having been shut
// first ends with its end unknown, which the peer's reader sees as a reset,
// while a clean end is the half-close above followed by the close.
template <typename Protocol, typename Executor>
void ResetOnClose(zelt_stream_socket<Protocol, Executor> &) {}

// Connects to the endpoints, tried in order; `handler(ec, endpoint)` gets the
// endpoint that answered, or the last attempt's error (not_found for none,
// operation_aborted when the socket was closed meanwhile) and a default
// endpoint. Each attempt blocks the calling thread inside zio_connect; when
// every attempt fails there, the handler runs before this call returns.
template <typename Protocol, typename Executor, typename Endpoints, typename Handler>
void ConnectRange(zelt_stream_socket<Protocol, Executor> &socket, const Endpoints &endpoints,
                  Handler &&handler) {
  async_range_connect(
      socket, std::vector<typename Protocol::endpoint>(std::begin(endpoints), std::end(endpoints)),
      std::forward<Handler>(handler));
}

}  // namespace zelt_io
