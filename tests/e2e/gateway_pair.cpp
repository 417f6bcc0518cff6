#include "gateway_pair.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include <fmt/format.h>

namespace e2e {

const char *kTransportLogging =
    "global_pattern = \"%n|%l|%v\"\n"
    "[[sink]]\nname = \"console\"\ntype = \"stdout_sink_mt\"\n"
    "[[logger]]\nname = \"gateway\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"s2s\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"zelt.io-cpp\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"zelt.io-c\"\nsinks = [\"console\"]\nlevel = \"info\"\n";

namespace {

// A UDP socket bound to `port` on the loopback address (0: any free port), or
// -1.
int BindUdp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

uint16_t FreeUdpPort() {
  int fd = BindUdp(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

uint16_t FreeUdpPortRange(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t base = FreeUdpPort();
    if (base > 65535 - count) continue;
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
      const int fd = BindUdp(static_cast<uint16_t>(base + i));
      if (fd < 0) break;
      held.push_back(fd);
    }
    const bool ok = static_cast<int>(held.size()) == count;
    for (int fd : held) close(fd);
    if (ok) return base;
  }
  throw std::runtime_error("no free UDP port range");
}

std::string Side(const std::string &protocol, const std::string &host, uint16_t port,
                 const std::string &extra) {
  return fmt::format("protocol = \"{}\"\nhost = {}\nport = {}\n{}\n", protocol, host, port, extra);
}

OneBridge::OneBridge(const std::string &local, const std::string &forward,
                     const std::string &general, const std::vector<std::string> &launcher,
                     const std::string &logging, const std::string &binary,
                     const std::string &bridge) {
  dir.Write("logging.toml", logging);
  auto cfg = dir.Write("gateway.toml", fmt::format("{}\n[[bridge]]\n{}\n[bridge.local]\n{}\n"
                                                   "[bridge.forward]\n{}\n",
                                                   general, bridge, local, forward));
  process = std::make_unique<GatewayProcess>(std::vector<std::string>{"-c", cfg}, dir.path(),
                                             launcher, binary);
  ready = process->WaitForOutput("->");
}

int OneBridge::Stop(std::chrono::milliseconds timeout) {
  process->Signal(SIGTERM);
  return process->Wait(timeout);
}

GatewayPair::GatewayPair(uint16_t server_port, const PairOptions &o) {
  far =
      std::make_unique<OneBridge>(Side("zelt", "\"127.0.0.1\"", far_port),
                                  Side("tcp", "\"127.0.0.1\"", server_port, o.far_forward_tls),
                                  o.far_general, o.launcher, o.logging, o.far_binary, o.far_bridge);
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
