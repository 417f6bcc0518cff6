#pragma once

// A blocking TLS 1.3 peer over a plain socket, for the end-to-end tests: the
// TLS client or server on the far side of the gateway.

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace e2e {

// The test PKI made by make-test-pki in `dir`.
struct TestPki {
  explicit TestPki(const std::string &dir);
  std::string dir;
  std::string Path(const std::string &name) const { return dir + "/" + name; }
};

// The test PKI in a directory of its own, made at the first call and removed
// when the process ends.
const TestPki &SharedPki();

class TlsPeer {
 public:
  // A TLS server (role true) or client on the connected socket `fd`, which it
  // owns. `cert` may be empty (no certificate); `ca` is the trusted CA file.
  TlsPeer(bool server, int fd, const std::string &cert, const std::string &key,
          const std::string &ca);
  ~TlsPeer();
  TlsPeer(const TlsPeer &) = delete;
  TlsPeer &operator=(const TlsPeer &) = delete;

  // Runs the handshake; false (with error()) when it fails.
  bool Handshake();
  bool Write(const std::vector<uint8_t> &data);
  // Sends close_notify without waiting for the peer's.
  void SendCloseNotify();
  // Reads until the peer's close_notify (closed_cleanly() then true) or the
  // end of the connection.
  std::vector<uint8_t> ReadAll();
  // Both ways at once from this one thread (an SSL object serves one thread
  // at a time): writes `out` and then close_notify while reading until the
  // peer's close_notify or the connection's end, for at most `limit_ms`;
  // what was read. written() tells whether all of `out` and the close_notify
  // went out.
  std::vector<uint8_t> Exchange(const std::vector<uint8_t> &out, int limit_ms);
  bool written() const { return written_; }
  bool closed_cleanly() const { return clean_close_; }
  const std::string &error() const { return error_; }

 private:
  // Keeps the crypto library's text of an SSL_ERROR_SSL as error().
  void NoteError(int err);
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  int fd_ = -1;
  bool server_;
  bool clean_close_ = false;
  bool written_ = false;
  std::string error_;
};

}  // namespace e2e
