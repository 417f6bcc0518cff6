#pragma once

// Gateways joined by the transport, for the end-to-end tests: one gateway with
// one bridge, and a pair of them (a near gateway that takes TCP and forwards
// over the transport, a far gateway that listens on the transport and
// forwards to a TCP server).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace e2e {

// Bridges and sessions at debug, the binding ("zelt.io-cpp") at debug and the
// lower layer ("zelt.io-c") at info, as "name|level|text".
extern const char *kTransportLogging;

// The lines of one side table: protocol, host (a TOML value), port and
// `extra` lines (TLS keys).
std::string Side(const std::string &protocol, const std::string &host, uint16_t port,
                 const std::string &extra = "");

// A gateway with one bridge from `local` to `forward` (side tables' lines),
// `bridge` lines in the bridge's own table.
struct OneBridge {
  OneBridge(const std::string &local, const std::string &forward, const std::string &general = "",
            const std::vector<std::string> &launcher = {},
            const std::string &logging = kTransportLogging,
            const std::string &binary = GatewayBinary(), const std::string &bridge = "");
  // The gateway's Stop: SIGTERM, then the exit status (-1 when it did not end
  // within `timeout` and was killed, which fails the test).
  int Stop(std::chrono::milliseconds timeout = 10s);
  std::string Out() const { return process->Stdout(); }

  TempDir dir;
  std::unique_ptr<GatewayProcess> process;
  bool ready = false;
};

// What a pair may change: TLS lines of the near gateway's local side and of
// the far gateway's forward side, the near gateway's forward hosts and port
// (the far gateway's by default), [general] tables, lines of each bridge's
// own table, a launcher and the logging configuration for both.
struct PairOptions {
  std::string near_local_tls;
  std::string far_forward_tls;
  std::string near_forward_host = "\"127.0.0.1\"";
  // The near gateway's forward port (0: the far gateway's), for a relay
  // between the two.
  uint16_t near_forward_port = 0;
  std::string near_general;
  std::string far_general;
  std::string near_bridge;
  std::string far_bridge;
  std::vector<std::string> launcher;
  std::string near_binary = GatewayBinary();
  std::string far_binary = GatewayBinary();
  std::string logging = kTransportLogging;
};

// client -> near (TCP near_port) -> transport (UDP far_port) -> far -> TCP
// server_port. The far gateway is started first.
struct GatewayPair {
  explicit GatewayPair(uint16_t server_port, const PairOptions &options = {});
  bool ready() const { return far && far->ready && near && near->ready; }
  // The output of both, for failure messages.
  std::string Outputs() const;

  const uint16_t near_port = FreePort();
  const uint16_t far_port = FreeUdpPort();
  std::unique_ptr<OneBridge> far;
  std::unique_ptr<OneBridge> near;
};

}  // namespace e2e
