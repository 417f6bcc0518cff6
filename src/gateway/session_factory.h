#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "gateway/bridge_config.h"
#include "s2s/session.h"
#include "s2s/session_impl.h"

namespace zelt_io::gateway {

// Builds the session for one accepted connection: the accepted socket joined
// to a new, unconnected socket of the forward protocol on the same strand.
template <typename Forward, typename LocalSocket, typename Endpoint>
std::shared_ptr<s2s::Session> MakeSession(s2s::Session::Manager &manager, LocalSocket &&accepted,
                                          const std::vector<Endpoint> &forward_endpoints, const BridgeConfig &config,
                                          boost::asio::ssl::context &server_tls_context,
                                          boost::asio::ssl::context &client_tls_context) {
  using Downstream = std::decay_t<LocalSocket>;
  using Upstream = typename Forward::socket;
  Upstream upstream(accepted.get_executor());
  return std::make_shared<s2s::SessionImpl<Downstream, Upstream>>(manager, std::move(accepted), std::move(upstream),
                                                                   forward_endpoints, config.session_config);
}

}  // namespace zelt_io::gateway
