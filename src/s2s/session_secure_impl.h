#pragma once

#include <memory>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/ostream.h>
#include <spdlog/spdlog.h>

#include "s2s/handshake_timeout.h"
#include "s2s/session_impl.h"
#include "s2s/tls_stream.h"

namespace zelt_io::s2s {

// A forwarding session with TLS on exactly one side: the accepted side
// (`downstream_secured`, a TLS server) or the forward side (`upstream_secured`,
// a TLS client). The secured side's stream is a TlsStream. A handshake that
// has not completed within HandshakeTimeout() fails with a time-out; the TLS
// shutdown keeps no limit.
template <typename Downstream, typename Upstream, bool downstream_secured, bool upstream_secured>
class SessionSecureImpl : public SessionImpl<Downstream, Upstream> {
  static_assert(downstream_secured != upstream_secured, "a session secures exactly one side");
  using Base = SessionImpl<Downstream, Upstream>;

 public:
  using typename Base::endpoint;

  SessionSecureImpl(Session::Manager &manager, Downstream &&downstream, Upstream &&upstream,
                    const std::vector<endpoint> &upstream_endpoints, const SessionConfig &config)
      : Base(manager, std::move(downstream), std::move(upstream), upstream_endpoints, config),
        handshake_timer(this->GetExecutor()) {
    this->logger->debug(
        "{}:SecureSessionImpl() - config={}, downstream_secured={}, upstream_secured={}", this->uid,
        this->config, downstream_secured, upstream_secured);
  }

  ~SessionSecureImpl() override { this->logger->debug("{}:~SecureSessionImpl()", this->uid); }

  void Start() override {
    if constexpr (downstream_secured) {
      if (this->BeginStart()) DownstreamHandshake();
    } else {
      Base::Start();
    }
  }

  void OnUpstreamConnected(const endpoint &ep) override {
    this->logger->debug("{}:Transport Connected! endpoint={}", this->uid, fmt::streamed(ep));
    if constexpr (downstream_secured) {
      Base::OnUpstreamConnected(ep);
    } else {
      UpstreamHandshake(ep);
    }
  }

  void UpstreamShutdown() override {
    this->logger->debug("{}:UpstreamShutdown", this->uid);
    if constexpr (upstream_secured) {
      SecureShutdown(this->upstream, "UpstreamSecureShutdown",
                     [this] { Base::UpstreamShutdown(); });
    } else {
      Base::UpstreamShutdown();
    }
  }

  void DownstreamShutdown() override {
    this->logger->debug("{}:DownstreamShutdown", this->uid);
    if constexpr (downstream_secured) {
      SecureShutdown(this->downstream, "DownstreamSecureShutdown",
                     [this] { Base::DownstreamShutdown(); });
    } else {
      Base::DownstreamShutdown();
    }
  }

 private:
  void DownstreamHandshake() {
    Handshake(this->downstream, TlsStream::server, "DownstreamHandshake",
              [this] { this->ConnectUpstream(); });
  }

  void UpstreamHandshake(const endpoint &ep) {
    Handshake(this->upstream, TlsStream::client, "UpstreamHandshake",
              [this, ep] { Base::OnUpstreamConnected(ep); });
  }

  // Runs the handshake of the secured side under its deadline; `then` goes
  // on once it has succeeded, a failure ends the session.
  template <typename Then>
  void Handshake(TlsStream &stream, TlsStream::handshake_type type, const char *what, Then then) {
    ArmHandshakeDeadline(stream);
    stream.async_handshake(
        type, [this, what, then, self = this->shared_from_this()](boost::system::error_code ec) {
          this->Guarded(what, [&] {
            HandshakeEnded(ec);
            StepEnded(what, ec, "TLS Handshake successful", then);
          });
        });
  }

  // A peer that never completes its handshake would hold the session, its
  // descriptors and buffers for as long as it likes. When the deadline passes
  // first, the secured stream is reset and closed, which ends the handshake.
  void ArmHandshakeDeadline(TlsStream &stream) {
    handshake_pending = true;
    handshake_timer.expires_after(HandshakeTimeout());
    handshake_timer.async_wait(
        [this, &stream, self = this->shared_from_this()](const boost::system::error_code &ec) {
          this->Guarded("HandshakeDeadline", [&] {
            // Cancelled, or the handshake completed while this wait was queued.
            if (ec || !handshake_pending) return;
            handshake_timed_out = true;
            ResetOnClose(stream.lowest_layer());
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
          });
        });
  }

  // Stops the deadline. A handshake that the deadline ended reports the
  // time-out, whatever its own completion said.
  void HandshakeEnded(boost::system::error_code &ec) {
    handshake_pending = false;
    handshake_timer.cancel();
    if (handshake_timed_out) ec = boost::asio::error::timed_out;
  }

  // The end of the TLS step `what`: a failure goes to HandleError, success is
  // logged as `done` and goes on to then.
  template <typename Then>
  void StepEnded(const char *what, const boost::system::error_code &ec, const char *done,
                 Then &then) {
    if (ec) {
      this->logger->debug("{}:{}: error={}({})", this->uid, what, ec.message(), ec.value());
      this->HandleError(ec);
      return;
    }
    this->logger->debug("{}:{}: {}", this->uid, what, done);
    then();
  }

  // Sends close_notify on the secured side, then half-closes the TCP socket
  // beneath it. The other direction keeps reading until the peer's own
  // close_notify, so nothing the peer still sends is lost.
  template <typename Stream, typename Then>
  void SecureShutdown(Stream &stream, const char *what, Then then) {
    stream.async_shutdown(
        [this, what, then, self = this->shared_from_this()](const boost::system::error_code &ec) {
          this->Guarded(what, [&] { StepEnded(what, ec, "TLS shutdown successful", then); });
        });
  }

  // handshake_timer holds the deadline of the handshake under way.
  boost::asio::steady_timer handshake_timer;
  // handshake_pending is set while a handshake runs.
  bool handshake_pending = false;
  // handshake_timed_out is set when the deadline ended the handshake.
  bool handshake_timed_out = false;
};

}  // namespace zelt_io::s2s
