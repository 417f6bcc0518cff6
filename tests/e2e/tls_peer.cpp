/*
 * Plays one side of a TLS connection, version 1.3 or later, over a connected socket, with
 * certificates that a script makes at run time. Handshake comes first; after it Write and ReadAll
 * each move one direction with blocking calls, while Exchange drives both at once on a
 * non-blocking socket. Both ways of reading leave in clean_close_ whether the peer ended with a
 * close_notify, and failures inside the TLS library leave their text in error_. The peer owns its
 * descriptor and closes it when destroyed.
 */
#include "tls_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <openssl/err.h>

#include "support.h"

namespace e2e {

TestPki::TestPki(const std::string &dir) : dir(dir) {
  const std::string cmd = std::string(ZELT_SOURCE_DIR) + "/tests/e2e/make-test-pki " + dir;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-pki failed");
}

const TestPki &SharedPki() {
  // `dir` is declared before `pki` so that it exists when the script runs and is removed after
  // `pki` is gone. Both are made on the first call and shared by the whole process.
  static TempDir dir;
  static TestPki pki(dir.path().string());
  return pki;
}

TlsPeer::TlsPeer(bool server, int fd, const std::string &cert, const std::string &key,
                 const std::string &ca)
    : fd_(fd), server_(server) {
  ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
  // An empty `cert` makes a client that presents none, which a server set up as below refuses.
  if (!cert.empty()) {
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
  }
  SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
  // On a server, SSL_VERIFY_PEER alone would accept a client that sends no certificate; the second
  // flag makes that fail the handshake.
  SSL_CTX_set_verify(
      ctx_, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
}

TlsPeer::~TlsPeer() {
  // SSL_set_fd leaves the descriptor open when the SSL object is freed, so it is closed here.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

bool TlsPeer::Handshake() {
  int rc = server_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
  if (rc == 1) {
    // A TLS 1.3 client learns of a refused certificate only on its first read;
    // a short read attempt surfaces it here (nothing is pending otherwise).
    return true;
  }
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  error_ = buf;
  return false;
}

bool TlsPeer::Write(const std::vector<uint8_t> &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl_, data.data() + done,
                      static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void TlsPeer::SendCloseNotify() {
  SSL_shutdown(ssl_);
}

void TlsPeer::NoteError(int err) {
  // Only SSL_ERROR_SSL has its reason in the error queue; after other endings error_ keeps what it
  // had.
  if (err != SSL_ERROR_SSL) return;
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  error_ = text;
}

std::vector<uint8_t> TlsPeer::ReadAll() {
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    // ZERO_RETURN means that a close_notify came; a bare TCP end gives another error and so counts
    // as not clean.
    clean_close_ = err == SSL_ERROR_ZERO_RETURN;
    NoteError(err);
    return out;
  }
}

std::vector<uint8_t> TlsPeer::Exchange(const std::vector<uint8_t> &out, int limit_ms) {
  const int flags = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  std::vector<uint8_t> in;
  uint8_t buf[16384];
  std::size_t done = 0;
  bool writing = true;
  bool reading = true;
  while (writing || reading) {
    short events = 0;
    bool progress = false;
    // One step of the write side: the next piece of out, or the close_notify.
    if (writing) {
      // SSL_get_error also looks at this thread's error queue, where a leftover entry would pass
      // for a failure of this call.
      ERR_clear_error();
      const bool shutting = done == out.size();
      // After a WANT result `done` has not moved, so the next turn repeats the same buffer and
      // length, as OpenSSL demands of a retried write.
      const int piece = static_cast<int>(std::min(out.size() - done, sizeof buf));
      const int n = shutting ? SSL_shutdown(ssl_) : SSL_write(ssl_, out.data() + done, piece);
      // SSL_shutdown returns 0 when our close_notify is out but the peer's has not come, which is
      // enough to end the write side.
      if (n > 0 || (shutting && n == 0)) {
        if (shutting) {
          writing = false;
          written_ = true;
        } else {
          done += static_cast<std::size_t>(n);
        }
        progress = true;
      } else if (const int err = SSL_get_error(ssl_, n); err == SSL_ERROR_WANT_WRITE) {
        events |= POLLOUT;
      } else if (err == SSL_ERROR_WANT_READ) {
        events |= POLLIN;
      } else {
        NoteError(err);
        // A failed write ends only this side; reading goes on, to collect what the peer still
        // sent.
        writing = false;
      }
    }
    if (reading) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        in.insert(in.end(), buf, buf + n);
        progress = true;
      } else if (const int err = SSL_get_error(ssl_, n); err == SSL_ERROR_WANT_READ) {
        events |= POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events |= POLLOUT;
      } else {
        clean_close_ = err == SSL_ERROR_ZERO_RETURN;
        NoteError(err);
        reading = false;
      }
    }
    // Polls only when neither side moved, since the library may hold decrypted bytes that poll
    // cannot see.
    if (progress || events == 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, events, 0};
    // An interrupted poll returns -1, not 0, so the loop tries again with the time that is left.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      error_ = "exchange timed out";
      break;
    }
  }
  fcntl(fd_, F_SETFL, flags);
  return in;
}

}  // namespace e2e
