#include "s2s/tls_stream.h"

#include <algorithm>
#include <cassert>

#include <openssl/err.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

namespace zelt_io::s2s {
namespace {

using boost::system::error_code;

// Each direction's ciphertext lives in one ring of the BIO pair, allocated
// when the stream is built. A ring holds several full records, so one socket
// call carries several records.
constexpr std::size_t kInputRing = 64 * 1024;
constexpr std::size_t kOutputRing = 64 * 1024;
// A write call hands OpenSSL at most one record of plaintext, and only when
// the whole record fits into the output ring: OpenSSL then never has to keep
// a half-written record of its own.
constexpr std::size_t kMaxPlaintext = SSL3_RT_MAX_PLAIN_LENGTH;
constexpr std::size_t kRecordRoom =
    SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;
// Room for an alert record, with any cipher.
constexpr std::size_t kAlertRoom = SSL3_RT_HEADER_LENGTH + 2 + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;
static_assert(kOutputRing >= 2 * kRecordRoom,
              "the output ring must hold a record while another is written");

// OpState::step: what the operation does when it runs next.
enum Step : unsigned char {
  kPerform,       // call OpenSSL
  kDrain,         // write out all queued records, then complete
  kDrainQuietly,  // write out queued records if the socket is free, then complete whatever happens
};

// OpState::pending: the asynchronous call the operation has started.
enum Pending : unsigned char { kNone, kPosted, kSocketRead, kSocketWrite, kWake };

// The error code of the failure OpenSSL has queued, as the TLS layer of Asio
// reports it.
error_code QueuedError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return boost::asio::ssl::error::unspecified_system_error;
  return error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
}

}  // namespace

enum class TlsStream::Core::Want : unsigned char {
  done,           // complete with op.ec
  wait,           // wait until another operation's socket call completes
  input,          // read ciphertext from the socket, then call OpenSSL again
  output,         // write queued ciphertext to the socket, then call OpenSSL again
  drain,          // see Step
  drain_quietly,  // see Step
};

TlsStream::TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context &context)
    : core_(std::make_shared<Core>(std::move(socket), context)) {}

TlsStream::TlsStream(TlsStream &&other) noexcept = default;

TlsStream::~TlsStream() {
  // Ends the operations still pending, which hold the core: their socket
  // calls are aborted by the close, and an operation waiting for another's
  // socket call is woken to find the socket closed.
  if (core_) {
    error_code ignored;
    core_->socket.close(ignored);
    // The timer's cancel throws only when the system refuses it; a
    // destructor has nothing better to do then than to go on.
    try {
      core_->wake.cancel();
    } catch (...) {
    }
  }
}

TlsStream::Core::Core(boost::asio::ip::tcp::socket s, boost::asio::ssl::context &context)
    : socket(std::move(s)), wake(socket.get_executor()) {
  wake.expires_at(boost::asio::steady_timer::time_point::max());
  ssl = SSL_new(context.native_handle());
  if (ssl == nullptr) throw boost::system::system_error(QueuedError(), "SSL_new");
  BIO *inner = nullptr;
  if (BIO_new_bio_pair(&inner, kOutputRing, &net, kInputRing) != 1) {
    SSL_free(ssl);
    throw boost::system::system_error(QueuedError(), "BIO_new_bio_pair");
  }
  SSL_set_bio(ssl, inner, inner);
}

TlsStream::Core::~Core() {
  SSL_free(ssl);
  BIO_free(net);
}

void TlsStream::Core::SetRole(handshake_type type) {
  if (type == client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
}

TlsStream::Action TlsStream::Core::Advance(OpState &op, error_code ec, std::size_t n) {
  char *unused;
  switch (op.pending) {
    case kNone:
      break;
    case kPosted:
      return Action::complete;
    case kSocketRead:
      reading = false;
      if (n != 0) BIO_nwrite(net, &unused, static_cast<int>(n));
      if (waiters != 0) wake.cancel();
      if (ec) {
        // OpenSSL asked for more input, so the stream ended inside a record
        // or before the peer's close_notify.
        op.ec = ec == boost::asio::error::eof
                    ? error_code(boost::asio::ssl::error::stream_truncated)
                    : ec;
        return Action::complete;
      }
      break;
    case kSocketWrite:
      writing = false;
      if (n != 0) BIO_nread(net, &unused, static_cast<int>(n));
      if (waiters != 0) wake.cancel();
      if (ec) {
        if (op.step != kDrainQuietly) op.ec = ec;
        return Action::complete;
      }
      break;
    case kWake:
      --waiters;
      break;
  }
  if (op.pending != kNone && !socket.is_open()) {
    // The socket was closed while the operation waited, after its own
    // socket call had completed or while another operation's was in flight.
    op.ec = boost::asio::error::operation_aborted;
    return Action::complete;
  }

  for (;;) {
    Want want = Want::done;
    switch (op.step) {
      case kPerform:
        want = Perform(op);
        break;
      case kDrain:
        want = OutputPending() ? Want::output : Want::done;
        break;
      case kDrainQuietly:
        want = OutputPending() && !writing ? Want::output : Want::done;
        break;
    }
    switch (want) {
      case Want::done:
        return Finish(op);
      case Want::wait:
        return Wait(op);
      case Want::input:
        return reading ? Wait(op) : ReadSocket(op);
      case Want::output:
        return writing ? Wait(op) : WriteSocket(op);
      case Want::drain:
        op.step = kDrain;
        break;
      case Want::drain_quietly:
        op.step = kDrainQuietly;
        break;
    }
  }
}

TlsStream::Core::Want TlsStream::Core::Perform(OpState &op) {
  switch (op.kind) {
    case Kind::handshake:
      return Handshake(op);
    case Kind::read:
      return Read(op);
    case Kind::write:
      return Write(op);
    case Kind::shutdown:
      return Shutdown(op);
  }
  return Want::done;
}

TlsStream::Core::Want TlsStream::Core::Handshake(OpState &op) {
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl);
  if (ret == 1) return Want::drain;
  return Failed(op, SSL_get_error(ssl, ret));
}

TlsStream::Core::Want TlsStream::Core::Read(OpState &op) {
  if (op.size == 0) return Want::done;
  if (read_error) {
    op.ec = read_error;
    read_error.clear();
    return Want::done;
  }
  // Decrypt every whole record that has arrived, as far as the buffer goes,
  // so that one completion carries what one socket read brought.
  auto *data = static_cast<unsigned char *>(op.data);
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    int ret = SSL_read_ex(ssl, data + op.done, op.size - op.done, &got);
    if (ret == 1) {
      op.done += got;
      if (op.done == op.size || (SSL_pending(ssl) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0))
        break;
      continue;
    }
    int err = SSL_get_error(ssl, ret);
    if (op.done == 0) return Failed(op, err);
    // The bytes already decrypted are delivered now. The end of stream comes
    // again with the next read by itself; a failure is kept for it.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_ZERO_RETURN) {
      read_error = QueuedError();
    }
    break;
  }
  // Reading may have queued records of its own (a key update).
  FlushInBackground();
  return Want::done;
}

TlsStream::Core::Want TlsStream::Core::Write(OpState &op) {
  const auto *data = static_cast<const unsigned char *>(op.data);
  while (op.done < op.size) {
    std::size_t chunk = std::min(op.size - op.done, kMaxPlaintext);
    if (BIO_ctrl_get_write_guarantee(SSL_get_wbio(ssl)) < chunk + kRecordRoom) return Want::output;
    ERR_clear_error();
    std::size_t written = 0;
    int ret = SSL_write_ex(ssl, data + op.done, chunk, &written);
    if (ret != 1) return Failed(op, SSL_get_error(ssl, ret));
    op.done += written;
  }
  return Want::drain;
}

TlsStream::Core::Want TlsStream::Core::Shutdown(OpState &op) {
  // SSL_shutdown is called once only: called again it would wait for the
  // peer's close_notify and throw away the data still arriving before it.
  if (!shutdown_sent && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
    if (BIO_ctrl_get_write_guarantee(SSL_get_wbio(ssl)) < kAlertRoom) return Want::output;
    ERR_clear_error();
    int ret = SSL_shutdown(ssl);
    if (ret < 0) {
      int err = SSL_get_error(ssl, ret);
      return Failed(op, err == SSL_ERROR_SSL ? err : SSL_ERROR_SYSCALL);
    }
  }
  shutdown_sent = true;
  return Want::drain;
}

TlsStream::Core::Want TlsStream::Core::Failed(OpState &op, int err) {
  switch (err) {
    case SSL_ERROR_WANT_READ:
      if (op.kind == Kind::read) {
        FlushInBackground();
        return Want::input;
      }
      // Records queued before waiting for the peer (a handshake flight) must
      // reach it first.
      return OutputPending() ? Want::output : Want::input;
    case SSL_ERROR_WANT_WRITE:
      if (op.kind == Kind::read) {
        FlushInBackground();
        return writing ? Want::wait : Want::output;
      }
      return Want::output;
    case SSL_ERROR_ZERO_RETURN:
      op.ec = boost::asio::error::eof;
      return Want::done;
    default:
      // The alert OpenSSL queued tells the peer why; it goes out if it can.
      op.ec = QueuedError();
      return Want::drain_quietly;
  }
}

bool TlsStream::Core::OutputPending() const {
  return BIO_ctrl_pending(net) != 0;
}

// A read never waits for its own records to be written: the peer may not
// read before it has written, and it may be waiting for this side to read.
// So a read leaves them to a write of their own, which goes on until the
// ring is empty, takes along whatever else is queued meanwhile and wakes the
// operations waiting for the socket. A failure ends it quietly: the next
// operation that writes meets it again.
void TlsStream::Core::FlushInBackground() {
  if (writing || !OutputPending() || !socket.is_open()) return;
  char *data = nullptr;
  int size = BIO_nread0(net, &data);
  writing = true;
  socket.async_write_some(boost::asio::buffer(data, static_cast<std::size_t>(std::max(size, 0))),
                          [self = shared_from_this()](const error_code &ec, std::size_t n) {
                            char *unused;
                            self->writing = false;
                            if (n != 0) BIO_nread(self->net, &unused, static_cast<int>(n));
                            if (self->waiters != 0) self->wake.cancel();
                            if (!ec) self->FlushInBackground();
                          });
}

TlsStream::Action TlsStream::Core::ReadSocket(OpState &op) {
  // OpenSSL asks for input only once it has taken all there was, so the ring
  // is empty and its free space is one piece that nothing else touches until
  // the socket read completes.
  assert(BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0);
  char *space = nullptr;
  int size = BIO_nwrite0(net, &space);
  assert(size > 0);
  io_in = boost::asio::buffer(space, static_cast<std::size_t>(std::max(size, 0)));
  reading = true;
  op.pending = kSocketRead;
  return Action::read_socket;
}

TlsStream::Action TlsStream::Core::WriteSocket(OpState &op) {
  // The records are sent from the ring itself; OpenSSL appends behind them
  // while the write is in flight.
  char *data = nullptr;
  int size = BIO_nread0(net, &data);
  assert(size > 0);
  io_out = boost::asio::buffer(data, static_cast<std::size_t>(std::max(size, 0)));
  writing = true;
  op.pending = kSocketWrite;
  return Action::write_socket;
}

TlsStream::Action TlsStream::Core::Wait(OpState &op) {
  ++waiters;
  op.pending = kWake;
  return Action::wait;
}

TlsStream::Action TlsStream::Core::Finish(OpState &op) {
  // A handler never runs inside the call that started its operation.
  if (op.pending == kNone) {
    op.pending = kPosted;
    return Action::post;
  }
  return Action::complete;
}

}  // namespace zelt_io::s2s
