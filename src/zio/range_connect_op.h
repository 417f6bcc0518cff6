#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "zio/zelt_stream_socket.h"

namespace zelt_io {

// The connect condition that tries every endpoint.
struct default_connect_condition {
  template <typename Endpoint>
  bool operator()(const boost::system::error_code &, const Endpoint &) const noexcept {
    return true;
  }
};

// Connects a transport socket to a list of endpoints tried in order, one
// attempt each, and completes exactly once with (error, endpoint): success and
// the endpoint that answered; not_found for an empty list; operation_aborted
// when the socket was closed meanwhile; the error of a reopen that failed
// (out of descriptors, say: the reason the session failed, not a cancel),
// with no further attempt; otherwise the last attempt's error. Failures
// carry a default endpoint (IPv4 0.0.0.0 port 0).
//
// Each attempt closes the socket, reopens it for the endpoint's family and
// starts a non-blocking transport connect, bounded by the transport's own
// set-up deadlines; its outcome arrives on the socket's executor. Attempts
// that fail as zio_connect starts them (a bad address, the UDP socket's
// set-up) run on, nested, in the same call, so when all of them do the
// handler runs before the first `process` returns; otherwise it runs on the
// socket's executor.
template <typename Protocol, typename Executor, typename ConnectCondition, typename Handler>
class range_connect_op : private ConnectCondition {
 public:
  using socket_type = zelt_stream_socket<Protocol, Executor>;
  using endpoint_type = typename Protocol::endpoint;
  using executor_type = boost::asio::associated_executor_t<Handler, Executor>;
  using allocator_type = boost::asio::associated_allocator_t<Handler>;

  range_connect_op(socket_type &socket, std::vector<endpoint_type> endpoints,
                   ConnectCondition condition, Handler handler)
      : ConnectCondition(std::move(condition)),
        socket_(socket),
        endpoints_(std::move(endpoints)),
        handler_(std::move(handler)) {}

  executor_type get_executor() const noexcept {
    return boost::asio::get_associated_executor(handler_, socket_.get_executor());
  }
  allocator_type get_allocator() const noexcept {
    return boost::asio::get_associated_allocator(handler_);
  }

  // Start with `start` 1 and success; every later step is a call with `start`
  // 0 and the outcome of the attempt on the current endpoint.
  void process(boost::system::error_code ec, int start) {
    start_ = start;
    if (start_ != 0) {
      index_ = next_candidate(0, ec);
      if (index_ == endpoints_.size()) {
        const auto executor = socket_.get_executor();
        boost::asio::post(executor, boost::asio::append(std::move(*this),
                                                        make_error(boost::asio::error::not_found)));
        return;
      }
      return attempt();
    }
    if (index_ == endpoints_.size()) return complete(ec, endpoint_type());
    // Closed meanwhile, or a reopen failed: no further attempt. A failed
    // reopen ends it with its own error (out of descriptors, say), which is
    // why the session failed; a close with a cancel.
    if (!socket_.is_open()) {
      const bool reopen_failed = ec && ec != boost::asio::error::operation_aborted;
      return complete(
          reopen_failed ? ec : boost::system::error_code(boost::asio::error::operation_aborted),
          endpoint_type());
    }
    if (!ec) return complete(ec, endpoints_[index_]);
    index_ = next_candidate(index_ + 1, ec);
    if (index_ == endpoints_.size()) return complete(ec, endpoint_type());
    attempt();
  }

  // The outcome of one attempt.
  void operator()(const boost::system::error_code &ec) { process(ec, 0); }

 private:
  static boost::system::error_code make_error(boost::asio::error::misc_errors e) {
    return boost::asio::error::make_error_code(e);
  }

  std::size_t next_candidate(std::size_t from, const boost::system::error_code &ec) {
    auto &condition = static_cast<ConnectCondition &>(*this);
    while (from < endpoints_.size() && !condition(ec, endpoints_[from])) ++from;
    return from;
  }

  void attempt() {
    socket_.close();
    socket_type &socket = socket_;
    const endpoint_type endpoint = endpoints_[index_];
    // This object moves into the attempt; nothing of it is touched afterwards.
    socket.async_connect(endpoint, std::move(*this));
  }

  void complete(const boost::system::error_code &ec, const endpoint_type &endpoint) {
    std::move(handler_)(ec, endpoint);
  }

  socket_type &socket_;
  std::vector<endpoint_type> endpoints_;
  std::size_t index_ = 0;
  int start_ = 0;
  Handler handler_;
};

// Connects `socket` to `endpoints` (copied) in order through a
// range_connect_op. Handler: void(error_code, endpoint).
template <typename Protocol, typename Executor, typename Handler>
void async_range_connect(zelt_stream_socket<Protocol, Executor> &socket,
                         std::vector<typename Protocol::endpoint> endpoints, Handler &&handler) {
  range_connect_op<Protocol, Executor, default_connect_condition, std::decay_t<Handler>>(
      socket, std::move(endpoints), default_connect_condition(), std::forward<Handler>(handler))
      .process(boost::system::error_code(), 1);
}

}  // namespace zelt_io
