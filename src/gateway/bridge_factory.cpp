#include "gateway/bridge_factory.h"

#include <boost/asio/ip/tcp.hpp>

#include "gateway/bridge_impl.h"

namespace zelt_io::gateway {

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
  if (config.local.protocol == "tcp" && config.forward.protocol == "tcp")
    return std::make_unique<BridgeImpl<tcp, tcp>>(io_context, session_manager, config);
  throw std::runtime_error(
      fmt::format("{}: the transport protocol is not available in this build", config.name));
}

}  // namespace zelt_io::gateway
