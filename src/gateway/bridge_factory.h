#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "gateway/bridge.h"
#include "gateway/bridge_config.h"
#include "s2s/session.h"

namespace zelt_io::gateway {

// Builds the bridge kind that the pair of protocols names (resolved, TLS
// loaded, lanes listening). Throws std::runtime_error for a pair that has no
// bridge kind, after logging it on the default logger.
std::unique_ptr<Bridge> MakeBridge(boost::asio::io_context &io_context,
                                   s2s::Session::Manager &session_manager,
                                   const BridgeConfig &config);

}  // namespace zelt_io::gateway
