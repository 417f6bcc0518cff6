/* The flat interface's header compiles as C; this translation unit is built by
 * the C compiler. */
#include "zelt.io/zio.h"

int zio_header_c_probe(void);

int zio_header_c_probe(void) {
  zio_socket_t s = ZIO_INVALID_SOCKET;
  zio_log_sink_t sink = 0;
  zio_log_level_t level = 5;
  return (s == 0) + (sink == 0) + level + ZIO_OPT_LOG_STATS_INTERVAL;
}
