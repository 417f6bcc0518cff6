#pragma once

// How a lane listens and accepts, per local protocol.

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include "gateway/system_error.h"
#include "zelt.io/zio.h"
#include "zio/zelt_protocol.h"
#include "zio/zelt_stream_socket.h"

namespace zelt_io::gateway {

template <typename Protocol>
struct LaneTraits;

template <>
struct LaneTraits<boost::asio::ip::tcp> {
  using acceptor_type = boost::asio::ip::tcp::acceptor;
};

// Opens, binds and listens; each failure throws StepError naming the step.
inline void OpenListener(boost::asio::ip::tcp::acceptor &acceptor,
                         const boost::asio::ip::tcp::endpoint &local) {
  boost::system::error_code ec;
  acceptor.open(local.protocol(), ec);
  ThrowOnError(ec, "open");
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  ThrowOnError(ec, "set_option");
  acceptor.bind(local, ec);
  ThrowOnError(ec, "bind");
  acceptor.listen(128, ec);
  ThrowOnError(ec, "listen");
  acceptor.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  ThrowOnError(ec, "set_option");
}

// Accepts one connection onto a new socket whose executor is `executor`.
template <typename Handler>
void AsyncAccept(boost::asio::ip::tcp::acceptor &acceptor,
                 const boost::asio::any_io_executor &executor, Handler &&handler) {
  acceptor.async_accept(executor, std::forward<Handler>(handler));
}

template <>
struct LaneTraits<zeltstream> {
  using acceptor_type = zelt_stream_socket<>;
};

// Opens the transport listener, asks for address reuse (which the transport
// accepts and ignores), binds and listens; each failure throws StepError
// naming the step. The listener's backlog is ignored by the transport.
inline void OpenListener(zelt_stream_socket<> &listener, const zeltstream::endpoint &local) {
  // A failed call that left no errno must still fail its step.
  auto last_error = [] {
    const int e = zio_errno();
    return boost::system::error_code(e != 0 ? e : EIO, boost::system::system_category());
  };
  boost::system::error_code ec;
  listener.open(local.protocol(), ec);
  ThrowOnError(ec, "open");
  const zio_socket_t handle = listener.native_handle();
  const int one = 1;
  // The option call returns the error itself instead of setting errno.
  const int rc = zio_setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ThrowOnError(boost::system::error_code(rc, boost::system::system_category()), "set_option");
  if (zio_bind(handle, local.data(), static_cast<socklen_t>(local.size())) != 0)
    ThrowOnError(last_error(), "bind");
  if (zio_listen(handle, 128) != 0) ThrowOnError(last_error(), "listen");
}

// Accepts one transport connection onto a new socket whose executor is
// `executor`; the handler runs on the listener's strand.
template <typename Handler>
void AsyncAccept(zelt_stream_socket<> &listener, const boost::asio::any_io_executor &executor,
                 Handler &&handler) {
  listener.async_accept(executor, std::forward<Handler>(handler));
}

// Out of descriptors, buffers or memory: a passing shortage worth retrying.
inline bool IsResourceShortage(const boost::system::error_code &ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace zelt_io::gateway
