#pragma once

// A TLS stream over a TCP socket, driven through a pair of OpenSSL memory BIOs.
//
// The socket is read and written by the stream's own operations, never by
// OpenSSL, so the two directions stay independent: a shutdown only queues the
// close_notify alert and writes it out, while a read pending on the same
// stream keeps delivering data until the peer's close_notify (end of stream)
// or the end of the TCP stream. The session then shuts the TCP socket for
// writing itself.
//
// One read and one other operation (write, handshake or shutdown) may be
// pending at a time. All calls and handlers run on the socket's executor (a
// strand), so nothing here takes a lock. Each pending operation keeps the
// state it works on alive, so the stream may be destroyed while operations are
// pending: they then complete with operation_aborted.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace zelt_io::s2s {

class TlsStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = boost::asio::any_io_executor;
  enum handshake_type { client, server };

  // Takes the socket (connected or not) and creates the TLS object from the
  // context, which the TLS object keeps a reference to. Throws
  // boost::system::system_error when OpenSSL fails.
  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context &context);
  // Moves a stream on which no operation has started yet.
  TlsStream(TlsStream &&other) noexcept;
  ~TlsStream();

  executor_type get_executor() { return core_->socket.get_executor(); }
  next_layer_type &next_layer() { return core_->socket; }
  lowest_layer_type &lowest_layer() { return core_->socket.lowest_layer(); }
  SSL *native_handle() { return core_->ssl; }

  // Runs the TLS handshake in the given role; no server name is set.
  // Handler: void(error_code).
  template <typename Handler>
  auto async_handshake(handshake_type type, Handler &&handler) {
    core_->SetRole(type);
    return Start<void(boost::system::error_code)>(Kind::handshake, nullptr, 0,
                                                  std::forward<Handler>(handler));
  }

  // Reads decrypted bytes into the first non-empty buffer: at least one byte,
  // as many as are ready. Handler: void(error_code, size_t).
  template <typename MutableBufferSequence, typename Handler>
  auto async_read_some(const MutableBufferSequence &buffers, Handler &&handler) {
    auto buffer = First<boost::asio::mutable_buffer>(buffers);
    return Start<void(boost::system::error_code, std::size_t)>(
        Kind::read, buffer.data(), buffer.size(), std::forward<Handler>(handler));
  }

  // Encrypts the first non-empty buffer and completes once its records are
  // written to the socket. Handler: void(error_code, size_t).
  template <typename ConstBufferSequence, typename Handler>
  auto async_write_some(const ConstBufferSequence &buffers, Handler &&handler) {
    auto buffer = First<boost::asio::const_buffer>(buffers);
    return Start<void(boost::system::error_code, std::size_t)>(
        Kind::write, const_cast<void *>(buffer.data()), buffer.size(),
        std::forward<Handler>(handler));
  }

  // Sends close_notify and completes once it is written to the socket. It
  // does not wait for the peer's close_notify. Handler: void(error_code).
  template <typename Handler>
  auto async_shutdown(Handler &&handler) {
    return Start<void(boost::system::error_code)>(Kind::shutdown, nullptr, 0,
                                                  std::forward<Handler>(handler));
  }

 private:
  enum class Kind : unsigned char { handshake, read, write, shutdown };

  // What an operation does next; see Core::Advance.
  enum class Action : unsigned char { read_socket, write_socket, wait, post, complete };

  // The state of one operation, kept inside its composed handler.
  struct OpState {
    OpState(Kind k, void *d, std::size_t s) : kind(k), data(d), size(s) {}

    // kind is what the operation does.
    Kind kind;
    // step is where the operation stands: calling OpenSSL, or writing out
    // queued records before it completes.
    unsigned char step = 0;
    // pending is the asynchronous call the operation waits for.
    unsigned char pending = 0;
    // data and size are the caller's buffer (read into or written from).
    void *data;
    std::size_t size;
    // done counts the caller's bytes read or taken by OpenSSL for writing.
    std::size_t done = 0;
    // ec is the result once the operation knows it.
    boost::system::error_code ec;
  };

  // Everything the operations share. It lives on the heap so that its
  // address stays fixed when the stream is moved, and a write of queued
  // records that no operation waits for keeps it alive until it completes.
  struct Core : std::enable_shared_from_this<Core> {
    Core(boost::asio::ip::tcp::socket s, boost::asio::ssl::context &context);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    void SetRole(handshake_type type);
    // Takes the result of the awaited call, runs OpenSSL as far as it goes
    // and says what to do next. For read_socket and write_socket it reserves
    // the socket direction and sets io_in or io_out.
    Action Advance(OpState &op, boost::system::error_code ec, std::size_t n);

    // socket is the TCP socket beneath.
    boost::asio::ip::tcp::socket socket;
    // wake is a timer that never expires: an operation that needs the socket
    // direction another operation is using waits on it, and that operation
    // cancels it once its socket call has completed.
    boost::asio::steady_timer wake;
    // ssl is the TLS object; its BIOs are the inner end of the pair.
    SSL *ssl = nullptr;
    // net is the outer end of the BIO pair: ciphertext from the socket is
    // written into it, ciphertext for the socket is read from it.
    BIO *net = nullptr;
    // reading and writing say that a socket read or write is in flight
    // (writing also for a write started by FlushInBackground).
    bool reading = false;
    bool writing = false;
    // shutdown_sent says that close_notify has been queued.
    bool shutdown_sent = false;
    // waiters counts the operations waiting on wake.
    unsigned waiters = 0;
    // read_error is a failure met after a read had already decrypted bytes,
    // reported by the next read.
    boost::system::error_code read_error;
    // io_in and io_out are the ciphertext regions of the socket call in flight.
    boost::asio::mutable_buffer io_in;
    boost::asio::const_buffer io_out;

   private:
    enum class Want : unsigned char;
    Want Perform(OpState &op);
    Want Handshake(OpState &op);
    Want Read(OpState &op);
    Want Write(OpState &op);
    Want Shutdown(OpState &op);
    Want Failed(OpState &op, int err);
    void FlushInBackground();
    bool OutputPending() const;
    Action ReadSocket(OpState &op);
    Action WriteSocket(OpState &op);
    Action Wait(OpState &op);
    static Action Finish(OpState &op);
  };

  template <bool kWithBytes>
  struct Op {
    std::shared_ptr<Core> core;
    OpState state;

    template <typename Self>
    void operator()(Self &self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (core->Advance(state, ec, n)) {
        case Action::read_socket:
          core->socket.async_read_some(core->io_in, std::move(self));
          return;
        case Action::write_socket:
          core->socket.async_write_some(core->io_out, std::move(self));
          return;
        case Action::wait:
          core->wake.async_wait(std::move(self));
          return;
        case Action::post:
          boost::asio::post(std::move(self));
          return;
        case Action::complete:
          if constexpr (kWithBytes) {
            self.complete(state.ec, state.ec ? 0 : state.done);
          } else {
            self.complete(state.ec);
          }
          return;
      }
    }
  };

  template <typename Signature, typename Handler>
  auto Start(Kind kind, void *data, std::size_t size, Handler &&handler) {
    constexpr bool kWithBytes = !std::is_same_v<Signature, void(boost::system::error_code)>;
    return boost::asio::async_compose<Handler, Signature>(
        Op<kWithBytes>{core_, OpState(kind, data, size)}, handler, core_->socket);
  }

  template <typename Buffer, typename Sequence>
  static Buffer First(const Sequence &buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  std::shared_ptr<Core> core_;
};

}  // namespace zelt_io::s2s
