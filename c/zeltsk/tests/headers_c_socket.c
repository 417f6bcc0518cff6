/* The socket and flat-interface headers compile as C; this translation unit
 * is built by the C compiler. */
#include "zelt.io/zio.h"
#include "zeltsk/zeltsk.h"

#include <errno.h>

int zeltsk_socket_headers_c_probe(void);

int zeltsk_socket_headers_c_probe(void) {
  zio_socket_t s = zio_socket(AF_UNIX, SOCK_STREAM, 6);
  int failed = s == ZIO_INVALID_SOCKET && zio_errno() == EAFNOSUPPORT;
  return failed + (zeltsk_shutdown(0, 3) == -1) + (zeltsk_close(0) == 0);
}
