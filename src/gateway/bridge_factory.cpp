/*
 * Maps the two protocol texts of a loaded config onto one of three compile-time BridgeImpl
 * instantiations, and formats the port lists that those bridges log.
 */
#include "gateway/bridge_factory.h"

#include <boost/asio/ip/tcp.hpp>

#include "gateway/bridge_impl.h"
#include "gateway/startup_failure.h"
#include "zio/zelt_protocol.h"

namespace zelt_io::gateway {

// Reads only the first and last port, so the text is true just for consecutive ports: 100 to 150
// gives "100-150", a single 808 gives "808" and an empty list gives "".
std::string PortRangeText(const std::vector<uint16_t> &ports) {
  if (ports.empty()) return {};
  std::string text = std::to_string(ports.front());
  if (ports.size() > 1) text += "-" + std::to_string(ports.back());
  return text;
}

std::unique_ptr<Bridge> MakeBridge(boost::asio::io_context &io_context,
                                   s2s::Session::Manager &session_manager,
                                   const BridgeConfig &config) {
  using tcp = boost::asio::ip::tcp;
  const auto &local = config.local.protocol;
  const auto &forward = config.forward.protocol;
  if (local == "tcp" && forward == "tcp")
    return std::make_unique<BridgeImpl<tcp, tcp>>(io_context, session_manager, config);
  if (local == "tcp" && forward == "zelt")
    return std::make_unique<BridgeImpl<tcp, zeltstream>>(io_context, session_manager, config);
  if (local == "zelt" && forward == "tcp")
    return std::make_unique<BridgeImpl<zeltstream, tcp>>(io_context, session_manager, config);
  // "zelt" to "zelt" ends here, and so does "TCP", since the texts are compared exactly.
  LogAndThrow(fmt::format("{}: Invalid protocol name or combination: local={} forward={}",
                          config.name, local, forward));
}

}  // namespace zelt_io::gateway
