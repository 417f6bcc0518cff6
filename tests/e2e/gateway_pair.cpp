/*
 * Writes a gateway's configuration into a temporary directory, starts the process on it and waits
 * until it is ready. A pair chains two of these, the far gateway first and the near one pointed at
 * it. Neither constructor fails the test itself: the outcome stays in `ready`, which a caller
 * checks before it connects.
 */
#include "gateway_pair.h"

#include <fmt/format.h>

namespace e2e {

const char *kTransportLogging =
    "global_pattern = \"%n|%l|%v\"\n"
    "[[sink]]\nname = \"console\"\ntype = \"stdout_sink_mt\"\n"
    "[[logger]]\nname = \"gateway\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"s2s\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"zelt.io-cpp\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"zelt.io-c\"\nsinks = [\"console\"]\nlevel = \"info\"\n";

std::string Side(const std::string &protocol, const std::string &host, uint16_t port,
                 const std::string &extra) {
  // `protocol` gets its quotes here, but `host` goes in as it is, so the caller supplies a
  // complete TOML value, quotes included.
  return fmt::format("protocol = \"{}\"\nhost = {}\nport = {}\n{}\n", protocol, host, port, extra);
}

OneBridge::OneBridge(const std::string &local, const std::string &forward,
                     const std::string &general, const std::vector<std::string> &launcher,
                     const std::string &logging, const std::string &binary,
                     const std::string &bridge) {
  dir.Write("logging.toml", logging);
  // TOML keys belong to the header above them, so the order matters: `general` comes before the
  // first header, and the `bridge` lines come before [bridge.local], which would otherwise swallow
  // them.
  auto cfg = dir.Write("gateway.toml", fmt::format("{}\n[[bridge]]\n{}\n[bridge.local]\n{}\n"
                                                   "[bridge.forward]\n{}\n",
                                                   general, bridge, local, forward));
  process = std::make_unique<GatewayProcess>(std::vector<std::string>{"-c", cfg}, dir.path(),
                                             launcher, binary);
  ready = process->WaitReady();
}

int OneBridge::Stop(std::chrono::milliseconds timeout) {
  return process->Stop(timeout);
}

GatewayPair::GatewayPair(uint16_t server_port, const PairOptions &o) {
  far =
      std::make_unique<OneBridge>(Side("zelt", "\"127.0.0.1\"", far_port),
                                  Side("tcp", "\"127.0.0.1\"", server_port, o.far_forward_tls),
                                  o.far_general, o.launcher, o.logging, o.far_binary, o.far_bridge);
  // `near` stays null here, which `ready()` reports as false and `Outputs()` skips.
  if (!far->ready) return;
  near = std::make_unique<OneBridge>(
      Side("tcp", "\"127.0.0.1\"", near_port, o.near_local_tls),
      Side("zelt", o.near_forward_host, o.near_forward_port != 0 ? o.near_forward_port : far_port),
      o.near_general, o.launcher, o.logging, o.near_binary, o.near_bridge);
}

std::string GatewayPair::Outputs() const {
  std::string text;
  if (near) text += "--- near gateway\n" + near->Out() + near->process->Stderr();
  if (far) text += "--- far gateway\n" + far->Out() + far->process->Stderr();
  return text;
}

}  // namespace e2e
