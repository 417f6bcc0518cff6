#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/ostream.h>
#include <spdlog/spdlog.h>

#include "common/named_logger.h"
#include "s2s/buffer_pool.h"
#include "s2s/error_checks.h"
#include "s2s/session.h"
#include "s2s/session_config.h"
#include "s2s/stream_ops.h"
#include "zio/transfer_condition.h"

namespace zelt_io::s2s {

// The endpoint type of the protocol under a stream (a TLS stream's is that of
// the socket beneath it).
template <typename Stream>
using EndpointOf = typename std::decay_t<
    decltype(std::declval<Stream &>().lowest_layer())>::protocol_type::endpoint;

// A forwarding session: joins the accepted (downstream) stream to a stream it
// connects out (upstream), with one buffer per direction.
template <typename Downstream, typename Upstream>
class SessionImpl : public Session {
 public:
  using endpoint = EndpointOf<Upstream>;

  SessionImpl(Manager &manager, Downstream &&downstream, Upstream &&upstream,
              const std::vector<endpoint> &upstream_endpoints, const SessionConfig &config)
      : Session(manager),
        logger(GetOrCreateLogger("s2s")),
        downstream(std::move(downstream)),
        upstream(std::move(upstream)),
        upstream_endpoints(upstream_endpoints),
        config(config),
        downstream_buffer(config.session_buffer_size),
        upstream_buffer(config.session_buffer_size),
        transfer_condition(config.max_transfer_size) {
    logger->debug("{}:SessionImpl() - config={}", uid, config);
  }

  ~SessionImpl() override { logger->debug("{}:~SessionImpl()", uid); }

  void Start() override {
    if (BeginStart()) ConnectUpstream();
  }

  void Stop() override {
    std::lock_guard lock(session_mutex);
    stopped = true;
    if (state.load() == State::Closed) {
      // A session stopped before it started holds its accepted stream alone,
      // and that client was cut off before anything began. (A started one
      // that is still Closed is in the TLS handshake of its accepted side.)
      if (!started_) CloseSide(downstream.lowest_layer(), "downstream", true);
      return;
    }
    logger->debug("{}:Close", uid);
    // A side whose stream from us has ended in order keeps that end; every
    // other side of a session cut short is reset.
    const bool reset = reset_streams.load();
    CloseSide(downstream.lowest_layer(), "downstream", reset && !downstream_stats.shut_down);
    CloseSide(upstream.lowest_layer(), "upstream", reset && !upstream_stats.shut_down);
    logger->debug("{}:Closed", uid);
    logger->info(
        "{}:Stats downstream_received={}, upstream_sent={}, upstream_received={}, "
        "downstream_sent={}",
        uid, downstream_stats.received.load(), upstream_stats.sent.load(),
        upstream_stats.received.load(), downstream_stats.sent.load());
    ChangeState(State::Closed);
  }

  boost::asio::any_io_executor GetExecutor() override {
    return downstream.lowest_layer().get_executor();
  }

  virtual void OnUpstreamConnected(const endpoint &ep) {
    logger->debug("{}:Connected! endpoint={}", uid, fmt::streamed(ep));
    ChangeState(State::Open);
    ReadUpstream();
    ReadDownstream();
  }

  // Shuts the upstream stream for sending once the downstream has ended.
  virtual void UpstreamShutdown() {
    logger->debug("{}:UpstreamShutdown", uid);
    HalfClose(upstream.lowest_layer(), upstream_stats, downstream_stats);
    upstream_shutdown_pending = false;
  }

  // Shuts the downstream stream for sending once the upstream has ended.
  virtual void DownstreamShutdown() {
    logger->debug("{}:DownstreamShutdown", uid);
    HalfClose(downstream.lowest_layer(), downstream_stats, upstream_stats);
    downstream_shutdown_pending = false;
  }

 protected:
  void ConnectUpstream() {
    {
      std::lock_guard lock(session_mutex);
      // A stop that came after the start but before this point (during the
      // TLS handshake of the accepted side, or from another thread) found
      // nothing open to close: the session connects nothing, and its client
      // is reset. Nothing else of the session runs at this moment.
      if (stopped.load()) {
        CloseSide(downstream.lowest_layer(), "downstream", true);
        return;
      }
      ChangeState(State::Connecting);
    }
    // The connect starts on the session's strand, never beside a stop: a
    // session started from its lane's accept handler would otherwise open
    // and connect its forward socket on the lane's strand while the gateway's
    // stop closes it on the session's. It is posted, not dispatched, so the
    // lane's next accept never waits for the connect's first steps (opening
    // the forward socket, starting its set-up). A session stopped before the connect began has
    // nothing left to connect.
    boost::asio::post(GetExecutor(), [this, self = shared_from_this()] {
      Guarded("ConnectUpstream", [&] {
        if (state.load() == State::Closed) return;
        ConnectRange(upstream.lowest_layer(), upstream_endpoints,
                     [this, self](const boost::system::error_code &ec, const endpoint &ep) {
                       Guarded("HandleUpstreamConnect", [&] { HandleUpstreamConnect(ec, ep); });
                     });
      });
    });
  }

  void HandleUpstreamConnect(const boost::system::error_code &ec, const endpoint &ep) {
    if (ec) {
      logger->debug("{}:HandleUpstreamConnect: error={}({})", uid, ec.message(), ec.value());
      HandleError(ec);
      return;
    }
    OnUpstreamConnected(ep);
  }

  // The data pump: one read then one write per direction, until it ends.
  void ReadUpstream() {
    upstream.async_read_some(
        upstream_buffer.ForRead(),
        [this, self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
          Guarded("HandleUpstreamRead", [&] { HandleUpstreamRead(ec, n); });
        });
  }

  void ReadDownstream() {
    downstream.async_read_some(
        downstream_buffer.ForRead(),
        [this, self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
          Guarded("HandleDownstreamRead", [&] { HandleDownstreamRead(ec, n); });
        });
  }

  void WriteDownstream(std::size_t n) {
    boost::asio::async_write(
        downstream, boost::asio::buffer(upstream_buffer.data(), n), transfer_condition,
        [this, self = shared_from_this()](const boost::system::error_code &ec, std::size_t total) {
          Guarded("HandleDownstreamWrite", [&] { HandleDownstreamWrite(ec, total); });
        });
  }

  void WriteUpstream(std::size_t n) {
    boost::asio::async_write(
        upstream, boost::asio::buffer(downstream_buffer.data(), n), transfer_condition,
        [this, self = shared_from_this()](const boost::system::error_code &ec, std::size_t total) {
          Guarded("HandleUpstreamWrite", [&] { HandleUpstreamWrite(ec, total); });
        });
  }

  // The read handlers record what the read wrote before anything else, so
  // the buffer is cleaned whatever the session does next.
  void HandleUpstreamRead(const boost::system::error_code &ec, std::size_t n) {
    upstream_buffer.MarkUsed(n);
    if (StoppedMeanwhile(ec)) return;
    if (!ec) {
      upstream_stats.received.fetch_add(n);
      downstream_write_pending = true;
      WriteDownstream(n);
    } else if (ec == boost::asio::error::eof) {
      logger->debug("{}:HandleUpstreamRead: EOF(upstream_received={}, downstream_sent={})", uid,
                    upstream_stats.received.load(), downstream_stats.sent.load());
      if (downstream_write_pending) {
        logger->debug("{}:HandleUpstreamRead: Need to shutdown downstream", uid);
        downstream_shutdown_pending = true;
      } else {
        DownstreamShutdown();
      }
    } else if (IsOwnAbort(ec)) {
      logger->debug("{}:HandleUpstreamRead: operation_aborted", uid);
    } else {
      logger->debug("{}:HandleUpstreamRead: error={}({})", uid, ec.message(), ec.value());
      HandleError(ec);
    }
  }

  // The ends of a downstream read, told apart by the code's value alone,
  // whatever its category: the TLS and transport streams report them in
  // categories of their own.

  // TLS "stream truncated" (value 1, also EPERM in the system category).
  static constexpr int kStreamTruncated = boost::asio::ssl::error::stream_truncated;
  // End of stream (value 2, also TLS "unspecified system error").
  static constexpr int kEndOfStream = boost::asio::error::eof;
  static constexpr int kBrokenPipe = EPIPE;
  static constexpr int kConnectionReset = ECONNRESET;
  static constexpr int kCancelled = ECANCELED;

  void HandleDownstreamRead(const boost::system::error_code &ec, std::size_t n) {
    downstream_buffer.MarkUsed(n);
    if (StoppedMeanwhile(ec)) return;
    if (!ec) {
      downstream_stats.received.fetch_add(n);
      upstream_write_pending = true;
      WriteUpstream(n);
      return;
    }
    switch (ec.value()) {
      case kStreamTruncated:
      case kBrokenPipe:
      case kConnectionReset:
        logger->debug("{}:HandleDownstreamRead: Client closed connection abruptly. error={}({})",
                      uid, ec.message(), ec.value());
        StopAbortively();
        break;
      case kEndOfStream:
        logger->debug("{}:HandleDownstreamRead: EOF (downstream_received={}, upstream_sent={})",
                      uid, downstream_stats.received.load(), upstream_stats.sent.load());
        if (upstream_write_pending) {
          logger->debug("{}:HandleDownstreamRead: Need to shutdown upstream", uid);
          upstream_shutdown_pending = true;
        } else {
          UpstreamShutdown();
        }
        break;
      case kCancelled:
        logger->debug("{}:HandleDownstreamRead: Operation cancelled", uid);
        break;
      default:
        logger->debug("{}:HandleDownstreamRead: error={}({})", uid, ec.message(), ec.value());
        HandleError(ec);
    }
  }

  void HandleDownstreamWrite(const boost::system::error_code &ec, std::size_t total) {
    downstream_write_pending = false;
    if (StoppedMeanwhile(ec)) return;
    if (!ec) {
      UpdateDownstreamSent(total);
      if (downstream_shutdown_pending) {
        DownstreamShutdown();
      } else {
        ReadUpstream();
      }
    } else if (IsSystemError(ec, EPIPE) || IsOwnAbort(ec)) {
      logger->debug("{}:HandleDownstreamWrite: Treat client error as EOF. error={}({})", uid,
                    ec.message(), ec.value());
      StopAbortively();
    } else {
      logger->debug("{}:HandleDownstreamWrite: error={}({})", uid, ec.message(), ec.value());
      HandleError(ec);
    }
  }

  void HandleUpstreamWrite(const boost::system::error_code &ec, std::size_t total) {
    upstream_write_pending = false;
    if (StoppedMeanwhile(ec)) return;
    if (!ec) {
      UpdateUpstreamSent(total);
      if (upstream_shutdown_pending) {
        UpstreamShutdown();
      } else {
        ReadDownstream();
      }
    } else {
      logger->debug("{}:HandleUpstreamWrite: error={}({})", uid, ec.message(), ec.value());
      HandleError(ec);
    }
  }

  // A completion that succeeded (or met end of stream) but was still queued
  // when the session stopped: its sockets are closed, so it starts nothing
  // and reports nothing. Failures keep their own handling.
  bool StoppedMeanwhile(const boost::system::error_code &ec) const {
    return (!ec || ec == boost::asio::error::eof) && state.load() == State::Closed;
  }

  // Marks the session started and records its start, unless a stop came
  // first: a session that the gateway's stop reached between its
  // registration and its start stays stopped (its stop has reset its accepted
  // stream), and false is returned. What the start does next (connecting, or
  // first the TLS handshake of the accepted side) is the caller's.
  bool BeginStart() {
    {
      std::lock_guard lock(session_mutex);
      if (stopped.load()) return false;
      started_ = true;
    }
    Session::Start();
    logger->debug("{}:Start", uid);
    return true;
  }

  // Runs the body of a completion handler. An exception leaving it (from a
  // callback, a logger or a failed allocation) would end in the event loop
  // and leave the session behind, with its sockets and buffers, until the
  // gateway stops: it is logged and the session is stopped as after a failure.
  template <typename Body>
  void Guarded(const char *handler, Body &&body) {
    try {
      body();
    } catch (const std::exception &e) {
      logger->error("{}:{}: unexpected exception: {}", uid, handler, e.what());
      StopAbortively();
    }
  }

  std::shared_ptr<spdlog::logger> logger;
  Downstream downstream;
  Upstream upstream;
  std::vector<endpoint> upstream_endpoints;
  SessionConfig config;
  bool downstream_write_pending = false;
  bool upstream_write_pending = false;
  bool downstream_shutdown_pending = false;
  bool upstream_shutdown_pending = false;
  SessionBuffer downstream_buffer;
  SessionBuffer upstream_buffer;
  transfer_all_with_max_transfer_size_t transfer_condition;

 private:
  // session_mutex orders the session's start, which runs on its lane's
  // strand, against a stop from the gateway, which runs on the session's own:
  // the start's check for an earlier stop and its move to Connecting are one
  // step against the stop's look at the state. The handlers need no lock;
  // the session's strand runs them one at a time.
  std::mutex session_mutex;
  // started_ is set, under session_mutex, by a start that came before any stop.
  bool started_ = false;

  // The socket-level half-close, the side's mark, and the stop once both sides
  // are shut (HalfClosed otherwise).
  template <typename Lowest>
  void HalfClose(Lowest &lowest, SideStats &side, const SideStats &other) {
    if (lowest.is_open()) ShutdownSend(lowest);
    const bool other_shut = other.shut_down;
    side.shut_down = true;
    if (state.load() == State::Closed) return;  // stopped meanwhile: nothing left to change
    if (other_shut) {
      manager.Stop(shared_from_this());
    } else {
      ChangeState(State::HalfClosed);
    }
  }

  template <typename Lowest>
  void CloseSide(Lowest &lowest, const char *side, bool reset) {
    if (!lowest.is_open()) return;
    if (reset) ResetOnClose(lowest);
    boost::system::error_code ec;
    lowest.close(ec);
    if (ec) logger->error("{}:Error closing {}: error={}({})", uid, side, ec.message(), ec.value());
  }
};

}  // namespace zelt_io::s2s
