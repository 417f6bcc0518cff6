#pragma once

#include <memory>

#include <fmt/ostream.h>
#include <spdlog/spdlog.h>

#include "s2s/session_impl.h"
#include "s2s/tls_stream.h"

namespace zelt_io::s2s {

// A forwarding session with TLS on exactly one side: the accepted side
// (`downstream_secured`, a TLS server) or the forward side (`upstream_secured`,
// a TLS client). The secured side's stream is a TlsStream.
template <typename Downstream, typename Upstream, bool downstream_secured, bool upstream_secured>
class SessionSecureImpl : public SessionImpl<Downstream, Upstream> {
  static_assert(downstream_secured != upstream_secured, "a session secures exactly one side");
  using Base = SessionImpl<Downstream, Upstream>;

 public:
  using typename Base::endpoint;

  SessionSecureImpl(Session::Manager &manager, Downstream &&downstream, Upstream &&upstream,
                    const std::vector<endpoint> &upstream_endpoints, const SessionConfig &config)
      : Base(manager, std::move(downstream), std::move(upstream), upstream_endpoints, config),
        secure_logger(spdlog::get("s2s")) {
    secure_logger->debug(
        "{}:SecureSessionImpl() - config={}, downstream_secured={}, upstream_secured={}", this->uid,
        this->config, downstream_secured, upstream_secured);
  }

  ~SessionSecureImpl() override { secure_logger->debug("{}:~SecureSessionImpl()", this->uid); }

  void Start() override {
    if constexpr (downstream_secured) {
      Session::Start();
      secure_logger->debug("{}:Start", this->uid);
      DownstreamHandshake();
    } else {
      Base::Start();
    }
  }

  void OnUpstreamConnected(const endpoint &ep) override {
    secure_logger->debug("{}:Transport Connected! endpoint={}", this->uid, fmt::streamed(ep));
    if constexpr (downstream_secured) {
      Base::OnUpstreamConnected(ep);
    } else {
      UpstreamHandshake(ep);
    }
  }

  void UpstreamShutdown() override {
    secure_logger->debug("{}:UpstreamShutdown", this->uid);
    if constexpr (upstream_secured) {
      SecureShutdown(this->upstream, "UpstreamSecureShutdown",
                     [this] { Base::UpstreamShutdown(); });
    } else {
      Base::UpstreamShutdown();
    }
  }

  void DownstreamShutdown() override {
    secure_logger->debug("{}:DownstreamShutdown", this->uid);
    if constexpr (downstream_secured) {
      SecureShutdown(this->downstream, "DownstreamSecureShutdown",
                     [this] { Base::DownstreamShutdown(); });
    } else {
      Base::DownstreamShutdown();
    }
  }

 private:
  void DownstreamHandshake() {
    this->downstream.async_handshake(TlsStream::server, [this, self = this->shared_from_this()](
                                                            const boost::system::error_code &ec) {
      if (ec) {
        secure_logger->debug("{}:DownstreamHandshake: error={}({})", this->uid, ec.message(),
                             ec.value());
        this->HandleError(ec);
        return;
      }
      secure_logger->debug("{}:DownstreamHandshake: TLS Handshake successful", this->uid);
      this->ConnectUpstream();
    });
  }

  void UpstreamHandshake(const endpoint &ep) {
    this->upstream.async_handshake(TlsStream::client, [this, ep, self = this->shared_from_this()](
                                                          const boost::system::error_code &ec) {
      if (ec) {
        secure_logger->debug("{}:UpstreamHandshake: error={}({})", this->uid, ec.message(),
                             ec.value());
        this->HandleError(ec);
        return;
      }
      secure_logger->debug("{}:UpstreamHandshake: TLS Handshake successful", this->uid);
      Base::OnUpstreamConnected(ep);
    });
  }

  // Sends close_notify on the secured side, then half-closes the TCP socket
  // beneath it. The other direction keeps reading until the peer's own
  // close_notify, so nothing the peer still sends is lost.
  template <typename Stream, typename Then>
  void SecureShutdown(Stream &stream, const char *what, Then then) {
    stream.async_shutdown(
        [this, what, then, self = this->shared_from_this()](const boost::system::error_code &ec) {
          if (ec) {
            secure_logger->debug("{}:{}: error={}({})", this->uid, what, ec.message(), ec.value());
            this->HandleError(ec);
            return;
          }
          secure_logger->debug("{}:{}: TLS shutdown successful", this->uid, what);
          then();
        });
  }

  std::shared_ptr<spdlog::logger> secure_logger;
};

}  // namespace zelt_io::s2s
