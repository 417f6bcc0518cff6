// The flat socket interface over the transport library: argument checks of
// socket creation, the option-number map, and one forward per call.
#include <netinet/in.h>

#include <cerrno>
#include <cstdarg>

#include "oxplatform/oxlog.h"
#include "zelt.io/zio.h"
#include "zeltsk/zeltsk.h"

#ifndef ZELT_BUILD_ID
#define ZELT_BUILD_ID "dev"
#endif

namespace {

// Transport options by interface option number at level 6.
constexpr int zio_option_map[] = {5, 7, 11, 15, 25};

// The transport option of an interface option at level 6; numbers outside the
// map (compared unsigned) become 0, which the transport refuses.
int map_option(int level, int opt) {
  if (level != IPPROTO_TCP) return opt;
  const unsigned u = static_cast<unsigned>(opt);
  return u < sizeof zio_option_map / sizeof zio_option_map[0] ? zio_option_map[u] : 0;
}

zeltsk_socket_t *sk(zio_socket_t s) {
  return static_cast<zeltsk_socket_t *>(s);
}

}  // namespace

extern "C" {

const zio_socket_t ZIO_INVALID_SOCKET = nullptr;

int zio_lib_init(void) {
  return zeltsk_lib_init();
}

void zio_lib_fini(void) {
  zeltsk_lib_fini();
}

const char *zio_lib_version(void) {
  return "1.1.1." ZELT_BUILD_ID;
}

zio_socket_t zio_socket(int domain, int type, int protocol) {
  if (domain != AF_INET && domain != AF_INET6) {
    errno = EAFNOSUPPORT;
    return ZIO_INVALID_SOCKET;
  }
  if (type != SOCK_STREAM) {
    errno = EPROTOTYPE;
    return ZIO_INVALID_SOCKET;
  }
  if (protocol != IPPROTO_TCP) {
    errno = EPROTONOSUPPORT;
    return ZIO_INVALID_SOCKET;
  }
  return zeltsk_create(nullptr);
}

int zio_bind(zio_socket_t s, const sockaddr *addr, socklen_t len) {
  return zeltsk_bind(sk(s), addr, len);
}

int zio_listen(zio_socket_t s, int) {
  return zeltsk_listen(sk(s));
}

zio_socket_t zio_accept(zio_socket_t s, sockaddr *addr, socklen_t *len) {
  return zeltsk_accept(sk(s), addr, len);
}

int zio_connect(zio_socket_t s, const sockaddr *addr, socklen_t len) {
  // Unprotected, anyone who knows the two UDP ports could put datagrams into
  // the connection that look like the peer's; under the key, such datagrams
  // from anyone who did not see the handshake fail their tag and are dropped.
  // The key travels in clear in the cookie echo's proposal, so one on the path
  // holds it too: TLS from end to end is what keeps the bytes private.
  const int cipher = ZELTSK_CIPHER_AES128;
  if (s != ZIO_INVALID_SOCKET) {
    const int rc = zeltsk_setopt(sk(s), ZELTSK_LEVEL, ZELTSK_OPT_CIPHER, &cipher, sizeof cipher);
    if (rc != 0) {
      errno = rc;
      return -1;
    }
  }
  return zeltsk_connect(sk(s), addr, len);
}

int64_t zio_recv(zio_socket_t s, void *buf, int len) {
  return zeltsk_read(sk(s), buf, len);
}

int64_t zio_send(zio_socket_t s, const void *buf, int len) {
  return zeltsk_write(sk(s), buf, len);
}

int zio_shutdown(zio_socket_t s, int how) {
  return zeltsk_shutdown(sk(s), how);
}

int zio_close(zio_socket_t s) {
  return zeltsk_close(sk(s));
}

int zio_errno(void) {
  return zeltsk_errno();
}

int zio_getpeername(zio_socket_t s, sockaddr *addr, socklen_t *len) {
  return zeltsk_getpeer(sk(s), addr, len);
}

int zio_getsockopt(zio_socket_t s, int level, int opt, void *value, socklen_t *len) {
  return zeltsk_getopt(sk(s), level, map_option(level, opt), value, len);
}

int zio_setsockopt(zio_socket_t s, int level, int opt, const void *value, socklen_t len) {
  return zeltsk_setopt(sk(s), level, map_option(level, opt), value, len);
}

int zio_ioctl(zio_socket_t s, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return zeltsk_ioctl(sk(s), request, arg);
}

int zio_get_signal_fd(zio_socket_t s) {
  return zeltsk_fd(sk(s));
}

void zio_set_log_level(zio_log_level_t level) {
  ox_log_set_level(level == 5 ? 6 : level < 0 ? -1 : level);
}

zio_log_level_t zio_get_log_level(void) {
  return ox_log_get_level();
}

int zio_set_log_sink(zio_log_sink_t sink) {
  return ox_log_init_function(sink);
}

}  // extern "C"
