#pragma once

// How a lane listens, and how it names the peer of a connection it accepted,
// per local protocol.

#include <cerrno>
#include <string>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "gateway/system_error.h"
#include "zio/zelt_protocol.h"
#include "zio/zelt_stream_socket.h"

namespace zelt_io::gateway {

// The listening socket of a lane whose local side speaks `Protocol`: a TCP
// acceptor, or a transport stream socket that listens.
template <typename Protocol>
struct LaneTraits;

template <>
struct LaneTraits<boost::asio::ip::tcp> {
  using acceptor_type = boost::asio::ip::tcp::acceptor;
};

template <>
struct LaneTraits<zeltstream> {
  using acceptor_type = zelt_stream_socket<>;
};

// Opens the listener, asks for address reuse, binds and listens with the
// longest queue of connections waiting for accept that the system allows
// (the transport ignores it): with a queue of 128, a burst of clients beyond
// it that arrives while the event loop is busy meets a queue that overflows,
// and the kernel answers the connections beyond it with cookies whose data
// it then drops, so that those clients' requests are lost. A TCP listener
// then turns Nagle's algorithm off. Each failure throws StepError naming the step, with
// `context` (which bridge listens where) after the system's text.
template <typename Acceptor, typename Endpoint>
void OpenListener(Acceptor &acceptor, const Endpoint &local, const std::string &context) {
  boost::system::error_code ec;
  acceptor.open(local.protocol(), ec);
  ThrowOnError(ec, "open", context);
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  ThrowOnError(ec, "set_option", context);
  acceptor.bind(local, ec);
  ThrowOnError(ec, "bind", context);
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  ThrowOnError(ec, "listen", context);
  if constexpr (std::is_same_v<Acceptor, boost::asio::ip::tcp::acceptor>) {
    acceptor.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    ThrowOnError(ec, "set_option", context);
  }
}

// The address and port of the peer of an accepted TCP connection ("a.b.c.d:p"
// or "[v6]:p"); empty when the socket cannot tell.
template <typename Executor>
std::string PeerText(const boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor> &s) {
  boost::system::error_code ec;
  const auto endpoint = s.remote_endpoint(ec);
  return ec ? std::string() : fmt::format("{}", fmt::streamed(endpoint));
}

// The same for an accepted transport connection.
template <typename Executor>
std::string PeerText(const zelt_stream_socket<zeltstream, Executor> &s) {
  zeltstream::endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (zio_getpeername(s.native_handle(), endpoint.data(), &length) != 0 ||
      length > endpoint.capacity() || endpoint.data()->sa_family == AF_UNSPEC)
    return {};
  endpoint.resize(length);
  return fmt::format("{}", fmt::streamed(endpoint));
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
