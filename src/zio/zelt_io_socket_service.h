#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <spdlog/spdlog.h>

#include "common/named_logger.h"
#include "zelt.io/zio.h"
#include "zio/spdlog_sink.h"

namespace zelt_io::detail {

// The event loop's service for transport sockets. It owns the transport
// library's lifetime (started when the service is created, stopped when the
// event loop shuts its services down), routes the lower layer's log into the
// application's loggers, and runs the sockets' operations: readiness waits on
// each transport socket's signal descriptor through the event loop's reactor,
// then non-blocking zio_ calls on the socket's executor. The signal descriptor
// belongs to the transport library: the service registers it and releases it
// again at close, but never reads, writes or closes it.
//
// Every operation completes its handler exactly once while the event loop
// runs; one still pending when the event loop is destroyed is destroyed with
// its handler, uncalled.
template <typename Protocol>
class zelt_io_socket_service : public boost::asio::execution_context::service {
 public:
  using protocol_type = Protocol;
  using endpoint_type = typename Protocol::endpoint;

  static inline boost::asio::execution_context::id id;

  // The most one zio_recv or zio_send call may carry: the library takes the
  // length as a signed 32-bit integer.
  static constexpr std::size_t max_call_bytes = INT_MAX;

  // The state of one transport stream socket. Closed: no handle, no
  // descriptor. Open: a handle and its registered signal descriptor. Open but
  // unregistered (registration failed): a handle without descriptor; every
  // wait then completes at once with bad_descriptor.
  struct implementation_type {
    explicit implementation_type(const boost::asio::any_io_executor &executor) : signal(executor) {}
    implementation_type(implementation_type &&other) noexcept
        : signal(std::move(other.signal)),
          protocol(std::exchange(other.protocol, Protocol::v4())),
          zio_(std::exchange(other.zio_, ZIO_INVALID_SOCKET)) {}
    implementation_type &operator=(implementation_type &&) = delete;
    // The descriptor object would close the descriptor it holds.
    ~implementation_type() {
      if (signal.is_open()) signal.release();
    }

    // signal is the registration of the transport socket's signal descriptor
    // with the reactor, on the socket's executor; closed when there is none.
    boost::asio::posix::stream_descriptor signal;
    // protocol is what the socket was opened with (IPv4 until then).
    Protocol protocol = Protocol::v4();
    // zio_ is the transport socket, owned from zio_socket or zio_accept until
    // zio_close; ZIO_INVALID_SOCKET when there is none.
    zio_socket_t zio_ = ZIO_INVALID_SOCKET;
  };

  // Starts the transport library. When it cannot start (its threads did not
  // start), the failure is logged and thrown as a std::system_error whose text
  // is "zio_lib_init: " and the reason: a transport socket without the
  // library's threads would never connect, and a stop would never end.
  explicit zelt_io_socket_service(boost::asio::execution_context &context)
      : boost::asio::execution_context::service(context),
        logger_(GetOrCreateLogger("zelt.io-cpp")) {
    // zio_lib_init answers 0 also when the library already runs; what the
    // library logs before its sink is installed is discarded.
    if (zio_lib_init() != 0) {
      const std::system_error failure(zio_errno(), std::system_category(), "zio_lib_init");
      logger_->error("{}", failure.what());
      throw failure;
    }
    const auto library_logger = GetOrCreateLogger("zelt.io-c");
    zio_set_log_sink(&spdlog_sink);  // the first sink stays; it also installs the crash handler
    // Set once: later changes of the logger's level do not reach the library.
    zio_set_log_level(library_level(library_logger->level()));
  }

  zelt_io_socket_service(const zelt_io_socket_service &) = delete;
  zelt_io_socket_service &operator=(const zelt_io_socket_service &) = delete;

  // Creates a transport socket for `protocol` and registers its signal
  // descriptor. A failed zio_socket reports zio_errno and leaves the record
  // closed; a failed registration is logged and reported, and leaves the
  // handle in the record for close to release.
  void open(implementation_type &impl, const Protocol &protocol, boost::system::error_code &ec) {
    const zio_socket_t s = zio_socket(protocol.family(), protocol.type(), protocol.protocol());
    if (s == ZIO_INVALID_SOCKET) {
      ec.assign(zio_errno(), boost::system::system_category());
      return;
    }
    impl.zio_ = s;
    const int fd = zio_get_signal_fd(s);
    impl.signal.assign(fd, ec);
    if (ec) {
      logger_->error("Could not assign native handle({}): error={}", fd, ec.message());
      return;
    }
    impl.protocol = protocol;
  }

  // Completes every wait still queued on the socket with operation_aborted
  // (through its own executor), takes the signal descriptor out of the
  // reactor without closing it, and gives the transport socket to zio_close.
  // Always reports success.
  void close(implementation_type &impl, boost::system::error_code &ec) {
    ec = {};
    if (impl.zio_ == ZIO_INVALID_SOCKET) return;
    if (impl.signal.is_open()) {
      impl.signal.release();  // cancels the queued waits, unregisters, leaves the descriptor open
    } else {
      logger_->error("close: cancel failed: ec={}",
                     boost::system::error_code(EBADF, boost::system::system_category()).message());
    }
    // Once the library has stopped it has freed every socket, so a handle
    // still held then (a socket destroyed with the event loop's leftovers)
    // must not reach it again.
    if (!shut_down_.load()) zio_close(impl.zio_);
    impl.zio_ = ZIO_INVALID_SOCKET;
  }

  // Sets a socket option on the transport socket. The option call answers
  // with the error itself, not through errno.
  template <typename SettableSocketOption>
  void set_option(implementation_type &impl, const SettableSocketOption &option,
                  boost::system::error_code &ec) {
    const int rc = zio_setsockopt(impl.zio_, option.level(impl.protocol),
                                  option.name(impl.protocol), option.data(impl.protocol),
                                  static_cast<socklen_t>(option.size(impl.protocol)));
    ec.assign(rc, boost::system::system_category());
  }

  // Binds the transport socket's own UDP socket to `endpoint`, which makes it
  // a server-side socket.
  void bind(implementation_type &impl, const endpoint_type &endpoint,
            boost::system::error_code &ec) {
    ec = {};
    if (zio_bind(impl.zio_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
      ec = last_error();
  }

  // Makes a bound transport socket a listener; the library ignores the backlog.
  void listen(implementation_type &impl, int backlog, boost::system::error_code &ec) {
    ec = {};
    if (zio_listen(impl.zio_, backlog) != 0) ec = last_error();
  }

  void destroy(implementation_type &impl) {
    if (impl.zio_ == ZIO_INVALID_SOCKET) return;
    boost::system::error_code ignored;
    close(impl, ignored);
  }

  // Reads what the transport holds into `buffer` once the socket is readable.
  // Handler: void(error_code, std::size_t).
  template <typename Handler>
  void async_receive(implementation_type &impl, boost::asio::mutable_buffer buffer,
                     Handler &&handler, const boost::asio::any_io_executor &io_executor) {
    start_transfer<false>(impl, static_cast<char *>(buffer.data()), buffer.size(),
                          std::forward<Handler>(handler), io_executor);
  }

  // Hands `buffer` to the transport once the socket is writable.
  // Handler: void(error_code, std::size_t).
  template <typename Handler>
  void async_send(implementation_type &impl, boost::asio::const_buffer buffer, Handler &&handler,
                  const boost::asio::any_io_executor &io_executor) {
    start_transfer<true>(impl, static_cast<char *>(const_cast<void *>(buffer.data())),
                         buffer.size(), std::forward<Handler>(handler), io_executor);
  }

  // Accepts one established child of the listener `impl` onto a new `Socket`
  // built on `peer_executor`. Handler: void(error_code, Socket), called on the
  // listener's executor.
  template <typename Socket, typename Handler>
  void async_move_accept(implementation_type &impl,
                         const typename Socket::executor_type &peer_executor, Handler &&handler,
                         const boost::asio::any_io_executor &io_executor) {
    accept_op<Socket, std::decay_t<Handler>>{this, &impl, peer_executor,
                                             std::forward<Handler>(handler), io_executor}
        .start();
  }

  // Connects the open socket `impl` to `endpoint` without holding a thread:
  // the socket goes into non-blocking mode, zio_connect starts the transport's
  // set-up (EINPROGRESS), and a write wait on the signal descriptor completes
  // once it has succeeded or failed; the pending error (SO_ERROR) then gives
  // the outcome. A failure to start (a bad address, the UDP socket's set-up)
  // calls the handler at once, inside this call. Closing the socket while it
  // connects completes the handler with operation_aborted.
  // Handler: void(error_code).
  template <typename Handler>
  void async_connect(implementation_type &impl, const endpoint_type &endpoint, Handler &&handler,
                     const boost::asio::any_io_executor &io_executor) {
    int nonblocking = 1;
    if (const int e = zio_ioctl(impl.zio_, FIONBIO, &nonblocking); e != 0) {
      std::forward<Handler>(handler)(
          boost::system::error_code(e, boost::system::system_category()));
      return;
    }
    if (zio_connect(impl.zio_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
      const int e = zio_errno();
      if (e != EINPROGRESS) {
        std::forward<Handler>(handler)(
            boost::system::error_code(e, boost::system::system_category()));
        return;
      }
    }
    connect_op<std::decay_t<Handler>>{this, &impl, std::forward<Handler>(handler), io_executor}
        .start();
  }

  const std::shared_ptr<spdlog::logger> &logger() const { return logger_; }

 private:
  void shutdown() override {
    shut_down_.store(true);
    zio_lib_fini();
  }

  // The failure a zio_ call just reported; one that left no errno still
  // fails (EIO).
  static boost::system::error_code last_error() {
    const int e = zio_errno();
    return boost::system::error_code(e != 0 ? e : EIO, boost::system::system_category());
  }

  // A wait that our own close cancelled (a stop, a lane closed at the end of
  // the run) is logged at debug; any other failure of a wait is an error.
  static spdlog::level::level_enum own_cancel_level(const boost::system::error_code &ec) {
    return ec == boost::asio::error::operation_aborted ? spdlog::level::debug : spdlog::level::err;
  }

  static std::string eagain_text() {
    return boost::system::error_code(EAGAIN, boost::system::system_category()).message();
  }

  // What every continuation shares: the service, the socket's record, the
  // caller's handler, and the executor the handler runs on (its own associated
  // executor, else the socket's).
  template <typename Handler>
  class op_base {
   public:
    using executor_type = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
    using allocator_type = boost::asio::associated_allocator_t<Handler>;

    op_base(zelt_io_socket_service *service, implementation_type *impl, Handler handler,
            const boost::asio::any_io_executor &io_executor)
        : service_(service), impl_(impl), handler_(std::move(handler)), io_executor_(io_executor) {}

    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler_, io_executor_);
    }
    allocator_type get_allocator() const noexcept {
      return boost::asio::get_associated_allocator(handler_);
    }

   protected:
    zelt_io_socket_service *service_;
    implementation_type *impl_;
    Handler handler_;
    boost::asio::any_io_executor io_executor_;
  };

  template <bool IsSend, typename Handler>
  void start_transfer(implementation_type &impl, char *data, std::size_t size, Handler &&handler,
                      const boost::asio::any_io_executor &io_executor) {
    using op = transfer_op<IsSend, std::decay_t<Handler>>;
    // Nothing to wait for and nothing to ask the library: an empty buffer, or
    // a socket already closed, which answers like one closed while waiting.
    if (size == 0 || impl.zio_ == ZIO_INVALID_SOCKET) {
      boost::system::error_code ec;
      if (size != 0) ec = boost::asio::error::operation_aborted;
      boost::asio::post(io_executor,
                        boost::asio::append(std::forward<Handler>(handler), ec, std::size_t{0}));
      return;
    }
    op{this, &impl, std::forward<Handler>(handler), io_executor, data, size}.start();
  }

  // Receive (IsSend false) or send: one readiness wait, then as many library
  // calls as the buffer and the library allow.
  template <bool IsSend, typename Handler>
  class transfer_op : public op_base<Handler> {
   public:
    transfer_op(zelt_io_socket_service *service, implementation_type *impl, Handler handler,
                const boost::asio::any_io_executor &io_executor, char *data, std::size_t size)
        : op_base<Handler>(service, impl, std::move(handler), io_executor),
          data_(data),
          size_(size) {}

    void start() {
      auto &signal = this->impl_->signal;
      signal.async_wait(IsSend ? boost::asio::posix::descriptor_base::wait_write
                               : boost::asio::posix::descriptor_base::wait_read,
                        std::move(*this));
    }

    void operator()(boost::system::error_code ec) {
      if (ec) return complete(ec, 0);
      auto &logger = *this->service_->logger_;
      if (this->impl_->zio_ == ZIO_INVALID_SOCKET) {
        // Closed after the reactor had already reported readiness: the
        // session's own close (a stop) cut it short, which is no fault.
        logger.debug(IsSend ? "async_send(handler): wait_write error: impl.zio_ == "
                              "ZIO_INVALID_SOCKET. Operation aborted but not reported?"
                            : "async_receive(handler): wait_read error: impl.zio_ == "
                              "ZIO_INVALID_SOCKET. Operation aborted but not reported?");
        return complete(boost::asio::error::operation_aborted, 0);
      }
      std::size_t total = 0;
      int calls = 0;
      boost::system::error_code result;
      while (total < size_) {
        ++calls;
        const int chunk = static_cast<int>(std::min(size_ - total, max_call_bytes));
        const int64_t n = IsSend ? zio_send(this->impl_->zio_, data_ + total, chunk)
                                 : zio_recv(this->impl_->zio_, data_ + total, chunk);
        if (n < 0) {
          const int e = zio_errno();
          if (e != EAGAIN) {
            result.assign(e, boost::system::system_category());
            break;
          }
          if (total > 0) break;
          // Readiness without anything to move: wait again, uncompleted.
          // It is a stale one, no fault: the signal descriptor's readiness
          // reaches the reactor as an edge, and an edge raised while an
          // earlier pass of this loop was still moving data is reported
          // after that pass has used up what it announced. The library's
          // answer has reset the descriptor, so the next wait waits.
          logger.debug(IsSend ? "async_send({}): Unexpected error, No data and {}"
                              : "async_receive({}): Unexpected error, No data and {}",
                       calls, eagain_text());
          return start();
        }
        if (n == 0) {
          // End of stream for a receive. A send never takes nothing without
          // failing; stopping here keeps a library that does from spinning us.
          if (!IsSend) result = boost::asio::error::eof;
          break;
        }
        total += static_cast<std::size_t>(n);
      }
      // A failure or end of stream met after data is not reported with it: the
      // library repeats it to the next call.
      complete(total > 0 ? boost::system::error_code() : result, total);
    }

   private:
    void complete(const boost::system::error_code &ec, std::size_t n) {
      std::move(this->handler_)(ec, n);
    }

    char *data_;
    std::size_t size_;
  };

  template <typename Socket, typename Handler>
  class accept_op : public op_base<Handler> {
   public:
    accept_op(zelt_io_socket_service *service, implementation_type *listener,
              const typename Socket::executor_type &peer_executor, Handler handler,
              const boost::asio::any_io_executor &io_executor)
        : op_base<Handler>(service, listener, std::move(handler), io_executor),
          peer_executor_(peer_executor) {}

    void start() {
      auto &signal = this->impl_->signal;
      signal.async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(*this));
    }

    void operator()(boost::system::error_code ec) {
      auto &logger = *this->service_->logger_;
      if (ec) {
        logger.log(own_cancel_level(ec), "async_accept wait_read error={}", ec.message());
        return std::move(this->handler_)(ec, Socket(peer_executor_));
      }
      if (this->impl_->zio_ == ZIO_INVALID_SOCKET) {
        logger.debug(
            "async_accept(handler): wait_read error: impl.zio_ == ZIO_INVALID_SOCKET. Operation "
            "aborted but not reported?");
        return std::move(this->handler_)(boost::asio::error::operation_aborted,
                                         Socket(peer_executor_));
      }
      Socket socket(peer_executor_);
      // An empty queue leaves errno alone; only a listener that is not
      // listening sets it (EINVAL), and waiting again would then spin.
      errno = 0;
      const zio_socket_t child = zio_accept(this->impl_->zio_, nullptr, nullptr);
      if (child == ZIO_INVALID_SOCKET) {
        if (zio_errno() == EINVAL) {
          return std::move(this->handler_)(
              boost::system::error_code(EINVAL, boost::system::system_category()),
              std::move(socket));
        }
        // The child that was signalled is gone (or the readiness was stale):
        // the lane keeps accepting.
        logger.debug("async_accept: no connection waiting, waiting again");
        return start();
      }
      auto &child_impl = socket.implementation();
      child_impl.zio_ = child;
      boost::system::error_code registration;
      child_impl.signal.assign(zio_get_signal_fd(child), registration);
      std::move(this->handler_)(registration, std::move(socket));
    }

   private:
    typename Socket::executor_type peer_executor_;
  };

  template <typename Handler>
  class connect_op : public op_base<Handler> {
   public:
    using op_base<Handler>::op_base;

    void start() {
      auto &signal = this->impl_->signal;
      signal.async_wait(boost::asio::posix::descriptor_base::wait_write, std::move(*this));
    }

    void operator()(boost::system::error_code ec) {
      auto &logger = *this->service_->logger_;
      if (ec) {
        logger.log(own_cancel_level(ec), "async_connect signal_handler error={}", ec.message());
        return std::move(this->handler_)(ec);
      }
      if (this->impl_->zio_ == ZIO_INVALID_SOCKET) {
        logger.debug(
            "async_connect(handler): wait_write error: impl.zio_ == ZIO_INVALID_SOCKET. "
            "Operation aborted but not reported?");
        return std::move(this->handler_)(boost::asio::error::operation_aborted);
      }
      int pending = 0;
      socklen_t length = sizeof pending;
      const int rc = zio_getsockopt(this->impl_->zio_, SOL_SOCKET, SO_ERROR, &pending, &length);
      // A failed read of the pending error is no proof of a connection.
      std::move(this->handler_)(
          boost::system::error_code(rc != 0 ? rc : pending, boost::system::system_category()));
    }
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace zelt_io::detail
