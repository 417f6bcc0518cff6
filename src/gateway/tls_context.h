#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "gateway/bridge_config.h"

namespace zelt_io::gateway {

// A TLS context for the client or server role, fixed to TLS 1.3 with no
// options set. Throws StepError "context" when the library cannot create it.
boost::asio::ssl::context MakeTLSContext(boost::asio::ssl::context::method method);

// Loads a side's certificate chain, key, trusted authorities, optional host
// name check, cipher list and verify mode into `context`, logging each step on
// the default logger. Throws StepError naming the failed step, with the bridge,
// side, key and file it worked on after the library's text (an encrypted key
// is refused, never asked about), or std::runtime_error for a refused cipher
// list.
void LoadTLSContext(boost::asio::ssl::context &context, const AbutmentConfig &side,
                    const std::string &bridge_name, Abutment abutment);

}  // namespace zelt_io::gateway
