/*
 * Chooses the session class for an accepted connection from the socket types and the TLS switches
 * in the configuration. Compile-time checks on the types decide which TLS branches exist, and the
 * run-time switches then select among them, with a plain session as the fallback. Both sockets are
 * moved into the session, which is returned through its base class.
 */
#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "gateway/bridge_config.h"
#include "s2s/session.h"
#include "s2s/session_impl.h"
#include "s2s/session_secure_impl.h"
#include "s2s/tls_stream.h"
#include "zio/zelt_stream_ops.h"

namespace zelt_io::gateway {

// Builds the session for one accepted connection: the accepted socket joined
// to a new, unconnected socket of the forward protocol on the same strand, with
// TLS on the side that enables it (the accepted side first).
template <typename Forward, typename LocalSocket, typename Endpoint>
std::shared_ptr<s2s::Session> MakeSession(s2s::Session::Manager &manager, LocalSocket accepted,
                                          const std::vector<Endpoint> &forward_endpoints,
                                          const BridgeConfig &config,
                                          boost::asio::ssl::context &server_tls_context,
                                          boost::asio::ssl::context &client_tls_context) {
  using Downstream = LocalSocket;
  using Upstream = typename Forward::socket;
  // Must come before the branches, since each of them moves `accepted` away and its executor is
  // needed here.
  Upstream upstream(accepted.get_executor());
  constexpr bool tcp_local = std::is_same_v<Downstream, boost::asio::ip::tcp::socket>;
  constexpr bool tcp_forward = std::is_same_v<Upstream, boost::asio::ip::tcp::socket>;
  // With `if constexpr` the branch is not instantiated for other socket types, so TlsStream is
  // never built from them here.
  if constexpr (tcp_local) {
    if (config.local.tls_enabled) {
      return std::make_shared<s2s::SessionSecureImpl<s2s::TlsStream, Upstream, true, false>>(
          manager, s2s::TlsStream(std::move(accepted), server_tls_context), std::move(upstream),
          forward_endpoints, config.session_config);
    }
  }
  if constexpr (tcp_forward) {
    if (config.forward.tls_enabled) {
      // The two flags mark which side carries TLS, accepted then forward, and must agree with the
      // stream types before them.
      return std::make_shared<s2s::SessionSecureImpl<Downstream, s2s::TlsStream, false, true>>(
          manager, std::move(accepted), s2s::TlsStream(std::move(upstream), client_tls_context),
          forward_endpoints, config.session_config);
    }
  }
  return std::make_shared<s2s::SessionImpl<Downstream, Upstream>>(
      manager, std::move(accepted), std::move(upstream), forward_endpoints, config.session_config);
}

}  // namespace zelt_io::gateway
