#pragma once

// How a lane listens and accepts, per local protocol.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include "gateway/system_error.h"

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
