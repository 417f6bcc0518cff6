#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include "zelt.io/zio.h"
#include "zio/zelt_io_socket_service.h"
#include "zio/zelt_protocol.h"

namespace zelt_io {

// A stream socket over one transport socket, used like a TCP socket: it meets
// the event loop's requirements for an asynchronous read and write stream, so
// the composed write and the sessions take it as they take a TCP socket. It is
// its own lowest layer. Every operation completes on the socket's executor
// (the handler's own associated executor when it has one).
template <typename Protocol, typename Executor>
class zelt_stream_socket {
 public:
  using executor_type = Executor;
  using protocol_type = Protocol;
  using endpoint_type = typename Protocol::endpoint;
  using service_type = detail::zelt_io_socket_service<Protocol>;
  using implementation_type = typename service_type::implementation_type;
  using native_handle_type = zio_socket_t;
  using lowest_layer_type = zelt_stream_socket;

  template <typename Executor1>
  struct rebind_executor {
    using other = zelt_stream_socket<Protocol, Executor1>;
  };

  // A closed socket on `executor`; creates the event loop's transport service
  // (and with it starts the transport library) on first use.
  explicit zelt_stream_socket(const executor_type &executor)
      : executor_(executor),
        impl_(executor),
        service_(&boost::asio::use_service<service_type>(
            boost::asio::query(executor, boost::asio::execution::context))) {}

  template <typename ExecutionContext, typename = std::enable_if_t<std::is_convertible_v<
                                           ExecutionContext &, boost::asio::execution_context &>>>
  explicit zelt_stream_socket(ExecutionContext &context)
      : zelt_stream_socket(executor_type(context.get_executor())) {}

  // Takes the transport socket and its registration; `other` is left closed,
  // on its executor still (copied, not moved: as a moved-from Asio socket, it
  // may be opened again).
  zelt_stream_socket(zelt_stream_socket &&other) noexcept
      // NOLINTNEXTLINE(performance-move-constructor-init): `other` keeps its executor.
      : executor_(other.executor_), impl_(std::move(other.impl_)), service_(other.service_) {}
  zelt_stream_socket &operator=(zelt_stream_socket &&) = delete;
  zelt_stream_socket(const zelt_stream_socket &) = delete;

  // Closes the transport socket if the socket holds one.
  ~zelt_stream_socket() { service_->destroy(impl_); }

  executor_type get_executor() const noexcept { return executor_; }
  lowest_layer_type &lowest_layer() noexcept { return *this; }
  const lowest_layer_type &lowest_layer() const noexcept { return *this; }

  // Creates the transport socket; already_open when the socket holds one.
  void open(const protocol_type &protocol, boost::system::error_code &ec) {
    if (is_open()) {
      ec = boost::asio::error::already_open;
      return;
    }
    service_->open(impl_, protocol, ec);
  }

  // Cancels the pending operations (operation_aborted) and closes the
  // transport socket; never fails.
  void close(boost::system::error_code &ec) { service_->close(impl_, ec); }
  void close() {
    boost::system::error_code ignored;
    close(ignored);
  }

  bool is_open() const noexcept { return impl_.zio_ != ZIO_INVALID_SOCKET; }

  // Sets a socket option, as on a TCP socket: the transport accepts
  // reuse_address (and ignores it) and linger (an abortive close with a zero
  // time-out); others fail with the library's error.
  template <typename SettableSocketOption>
  void set_option(const SettableSocketOption &option, boost::system::error_code &ec) {
    service_->set_option(impl_, option, ec);
  }

  // Binds the open socket to the local `endpoint`, for listening.
  void bind(const endpoint_type &endpoint, boost::system::error_code &ec) {
    service_->bind(impl_, endpoint, ec);
  }

  // Makes the bound socket a listener, whose connections async_accept takes.
  // The transport's accept queue has no limit: `backlog` is ignored.
  void listen(int backlog, boost::system::error_code &ec) { service_->listen(impl_, backlog, ec); }

  // The transport socket, for the zio_ calls that have no operation here
  // (zio_shutdown); ZIO_INVALID_SOCKET when closed. Ownership stays with the
  // socket.
  native_handle_type native_handle() const noexcept { return impl_.zio_; }

  implementation_type &implementation() noexcept { return impl_; }
  const implementation_type &implementation() const noexcept { return impl_; }

  // Opens the socket for the endpoint's family when it is closed, then
  // connects without holding the calling thread: the outcome completes on
  // the socket's executor, except a failure to start the set-up, whose
  // handler runs inside this call. An open failure is posted. Closing the
  // socket meanwhile completes it with operation_aborted.
  // Handler: void(error_code).
  template <typename ConnectHandler>
  void async_connect(const endpoint_type &endpoint, ConnectHandler &&handler) {
    if (!is_open()) {
      boost::system::error_code ec;
      open(endpoint.protocol(), ec);
      if (ec) {
        boost::asio::post(executor_,
                          boost::asio::append(std::forward<ConnectHandler>(handler), ec));
        return;
      }
    }
    service_->async_connect(impl_, endpoint, std::forward<ConnectHandler>(handler), executor_);
  }

  // Reads at least one byte into the first non-empty buffer once the
  // transport has data: (success, n), (eof, 0) at end of stream, or the
  // library's errno in the system category. Cancelled by close with
  // operation_aborted.
  template <typename MutableBufferSequence,
            typename ReadToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(
      const MutableBufferSequence &buffers,
      ReadToken &&token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          service_->async_receive(impl_, buffer, std::move(handler), executor_);
        },
        token, first_buffer<boost::asio::mutable_buffer>(buffers));
  }

  // Hands the first non-empty buffer to the transport in one piece once it
  // can take it (at most 2,147,483,647 bytes per library call).
  template <typename ConstBufferSequence,
            typename WriteToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(
      const ConstBufferSequence &buffers,
      WriteToken &&token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          service_->async_send(impl_, buffer, std::move(handler), executor_);
        },
        token, first_buffer<boost::asio::const_buffer>(buffers));
  }

  // Accepts one connection of this listening socket onto a new socket on
  // `peer_executor`. A readiness with nobody to accept waits again. Handler:
  // void(error_code, zelt_stream_socket), on this socket's executor.
  template <typename AcceptToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_accept(
      const executor_type &peer_executor,
      AcceptToken &&token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_initiate<AcceptToken,
                                       void(boost::system::error_code, zelt_stream_socket)>(
        [this](auto handler, const executor_type &peer) {
          service_->template async_move_accept<zelt_stream_socket>(impl_, peer, std::move(handler),
                                                                   executor_);
        },
        token, peer_executor);
  }

 private:
  // The socket moves one buffer per call, as the transport takes one transmit
  // buffer per send.
  template <typename Buffer, typename Sequence>
  static Buffer first_buffer(const Sequence &buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  executor_type executor_;
  // Built before the service is looked up, so the event loop's reactor exists
  // first and the service, being newer, is shut down before it.
  implementation_type impl_;
  service_type *service_;
};

}  // namespace zelt_io
