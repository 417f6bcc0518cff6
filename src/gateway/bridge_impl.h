#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <spdlog/spdlog.h>

#include "common/named_logger.h"
#include "gateway/bridge.h"
#include "gateway/bridge_config.h"
#include "gateway/lane_ops.h"
#include "gateway/session_factory.h"
#include "gateway/startup_failure.h"
#include "gateway/tls_context.h"
#include "s2s/error_checks.h"
#include "s2s/session.h"
#include "s2s/stream_ops.h"
#include "zio/zelt_io_socket_service.h"
#include "zio/zelt_protocol.h"
#include "zio/zelt_stream_ops.h"

namespace zelt_io::gateway {

// "N" for one port, "N-M" for a list from N to M.
std::string PortRangeText(const std::vector<uint16_t> &ports);

// A bridge from the `Local` protocol to the `Forward` protocol: one listening
// lane per port pair, each turning accepted connections into sessions.
template <typename Local, typename Forward>
class BridgeImpl : public Bridge {
 public:
  using LocalEndpoint = typename Local::endpoint;
  using ForwardEndpoint = typename Forward::endpoint;

  // One listening socket of the bridge, with its own strand.
  class Lane {
   public:
    Lane(BridgeImpl *owner, const LocalEndpoint &local, const std::vector<ForwardEndpoint> &forward)
        : owner(owner),
          acceptor(boost::asio::make_strand(owner->io_context)),
          forward_endpoints(forward),
          retry_timer_(acceptor.get_executor()) {
      OpenListener(acceptor, local,
                   fmt::format("{} listening on {} {}", owner->name(), owner->config.local.protocol,
                               fmt::streamed(local)));
    }

    // Arms one accept; the new connection gets a strand of its own.
    void DoAccept() {
      boost::asio::any_io_executor strand = boost::asio::make_strand(owner->io_context);
      // A TCP acceptor and a transport listener accept alike; the handler runs
      // on the lane's strand.
      acceptor.async_accept(strand, [this](const boost::system::error_code &ec, auto socket) {
        HandleAccept(ec, std::move(socket));
      });
    }

    BridgeImpl *owner;
    typename LaneTraits<Local>::acceptor_type acceptor;
    std::vector<ForwardEndpoint> forward_endpoints;

   private:
    template <typename Socket>
    void HandleAccept(const boost::system::error_code &ec, Socket socket) {
      auto &logger = *owner->logger;
      if (ec) {
        if (s2s::IsOwnAbort(ec)) {
          logger.debug("{}:HandleAccept: Accept stopped ({})", owner->name(), ec.message());
        } else if (IsResourceShortage(ec)) {
          RetryAfterShortage(ec);
        } else {
          logger.error("{}:HandleAccept: ec={}", owner->name(), ec.message());
        }
        return;
      }
      if (owner->session_manager.Stopping()) {
        // An accept that completed after the gateway's stop starts nothing,
        // and the lane accepts no more: the client is reset.
        logger.debug("{}:HandleAccept: Gateway stopping, connection reset", owner->name());
        using s2s::ResetOnClose;
        ResetOnClose(socket);
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
      }
      logger.debug("{}:Accepted new connection!", owner->name());
      // A session's failures name its client, so that the operator can tell
      // whose connection failed (a client speaking plain text to a TLS side,
      // one without a certificate) from the line alone.
      const std::string peer = PeerText(socket);
      const std::string client = peer.empty() ? "" : fmt::format(" (client {})", peer);
      std::shared_ptr<s2s::Session> session;
      try {
        session = MakeSession<Forward>(owner->session_manager, std::move(socket), forward_endpoints,
                                       owner->config, owner->server_tls_context,
                                       owner->client_tls_context);
        session->error_callback = [lane = this, client](const std::shared_ptr<s2s::Session> &s,
                                                        boost::system::error_code e) {
          const bool mild = s2s::IsSystemError(e, EPIPE) || s2s::IsOwnAbort(e);
          lane->owner->logger->log(mild ? spdlog::level::warn : spdlog::level::err,
                                   "{}:Session error: {}{}", s->uid, e.message(), client);
        };
        session->state_change_callback = [lane = this](const std::shared_ptr<s2s::Session> &s) {
          lane->owner->logger->debug("{}:Session state change: state={}", s->uid, s->state.load());
        };
        owner->session_manager.Start(session);
      } catch (const std::exception &e) {
        // A session that could not be built or started must not end the
        // lane: its connection closes with it (a session whose Start failed is
        // stopped on its own strand by the manager) and the lane accepts again.
        logger.error("{}: Could not create a session: {}", owner->name(), e.what());
      }
      DoAccept();
    }

    // Running out of descriptors or memory is usually passing: accept again
    // after a back-off (100 ms doubling to 1 s), logging once per burst. A
    // burst ends when no shortage was met for longer than the longest back-off.
    void RetryAfterShortage(const boost::system::error_code &ec) {
      using namespace std::chrono_literals;
      const auto now = std::chrono::steady_clock::now();
      const bool new_burst = now - last_shortage_ > 2000ms;
      last_shortage_ = now;
      if (new_burst) owner->logger->error("{}:HandleAccept: ec={}", owner->name(), ec.message());
      backoff_ = new_burst ? 100ms : std::min<std::chrono::milliseconds>(backoff_ * 2, 1000ms);
      retry_timer_.expires_after(backoff_);
      retry_timer_.async_wait([this](const boost::system::error_code &e) {
        if (!e) DoAccept();
      });
    }

    boost::asio::steady_timer retry_timer_;
    std::chrono::milliseconds backoff_{0};
    std::chrono::steady_clock::time_point last_shortage_{};
  };

  BridgeImpl(boost::asio::io_context &io_context, s2s::Session::Manager &session_manager,
             BridgeConfig config)
      : logger(GetOrCreateLogger("gateway")),
        io_context(io_context),
        session_manager(session_manager),
        config(std::move(config)),
        client_tls_context(MakeTLSContext(boost::asio::ssl::context::tls_client)),
        server_tls_context(MakeTLSContext(boost::asio::ssl::context::tls_server)) {
    Configure();
    if constexpr (std::is_same_v<Forward, zeltstream>) {
      // The transport starts with the bridge that needs it, not in its first
      // accept handler: its threads, its log routing and the crash handler
      // are in place before the first connection, and a failure to start
      // fails start-up. The lanes' TCP listeners exist by now, so the event
      // loop's reactor is older than the transport's service and outlives it
      // at shutdown.
      boost::asio::use_service<detail::zelt_io_socket_service<zeltstream>>(io_context);
    }
  }

  BridgeImpl(const BridgeImpl &) = delete;
  BridgeImpl &operator=(const BridgeImpl &) = delete;

  const std::string &name() const override { return config.name; }

  void Start() override {
    for (auto &lane : lanes) lane.DoAccept();
  }

  std::shared_ptr<spdlog::logger> logger;
  boost::asio::io_context &io_context;
  s2s::Session::Manager &session_manager;
  BridgeConfig config;
  boost::asio::ssl::context client_tls_context;
  boost::asio::ssl::context server_tls_context;
  std::vector<Lane> lanes;

 private:
  void Configure() {
    const auto &local_host =
        config.local.hosts.empty() ? std::string() : config.local.hosts.front();
    const uint16_t local_port = config.local.ports.at(0);
    const uint16_t forward_port = config.forward.ports.at(0);

    LocalEndpoint local_endpoint = Resolve<Local>(local_host, local_port, "local").front();
    std::vector<ForwardEndpoint> forward_endpoints;
    for (const auto &host : config.forward.hosts) {
      for (const auto &ep : Resolve<Forward>(host, forward_port, "forward"))
        forward_endpoints.push_back(ep);
    }

    LogBridgeInfo(local_endpoint, forward_endpoints);
    if (config.local.tls_enabled)
      LoadTLSContext(server_tls_context, config.local, name(), Abutment::local);
    if (config.forward.tls_enabled)
      LoadTLSContext(client_tls_context, config.forward, name(), Abutment::forward);

    for (std::size_t i = 0; i < config.local.ports.size() && i < config.forward.ports.size(); ++i) {
      local_endpoint.port(config.local.ports[i]);
      for (auto &ep : forward_endpoints) ep.port(config.forward.ports[i]);
      lanes.emplace_back(this, local_endpoint, forward_endpoints);
    }
  }

  // Every address of `host` with `port`, in the resolver's order. A host
  // without one fails start-up, named with its side.
  template <typename Protocol>
  std::vector<typename Protocol::endpoint> Resolve(const std::string &host, uint16_t port,
                                                   const char *side) {
    typename Protocol::resolver resolver(io_context);
    boost::system::error_code ec;
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (!ec && results.empty()) ec = boost::asio::error::host_not_found;
    if (ec)
      LogAndThrow(fmt::format("{}: {}. {}.host={} {}.port={}", name(), ec.message(), side, host,
                              side, port));
    std::vector<typename Protocol::endpoint> endpoints;
    for (const auto &entry : results) endpoints.push_back(entry.endpoint());
    return endpoints;
  }

  void LogBridgeInfo(const LocalEndpoint &local, const std::vector<ForwardEndpoint> &forward) {
    std::string addresses;
    for (const auto &ep : forward) {
      if (!addresses.empty()) addresses += ", ";
      addresses += ep.address().to_string();
    }
    auto protocol_text = [](const AbutmentConfig &side) {
      return side.protocol + (side.tls_enabled ? "+tls" : "");
    };
    logger->info("{}: {}:{} {:>9} -> {:<9} [{}]:{}", name(), local.address().to_string(),
                 PortRangeText(config.local.ports), protocol_text(config.local),
                 protocol_text(config.forward), addresses, PortRangeText(config.forward.ports));
  }
};

}  // namespace zelt_io::gateway
