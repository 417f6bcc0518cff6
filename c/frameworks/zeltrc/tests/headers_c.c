/* The rate-control headers compile as C, each on its own and together; this
 * translation unit is built by the C compiler. */
#include "zeltrc/rtt.h"
#include "zeltrc/r_ott.h"
#include "zeltrc/zelt_rate_api.h"
#include "zeltrc/zelt_rate_sources.h"

int zeltrc_headers_c_probe(void);

int zeltrc_headers_c_probe(void) {
  rtt_estimator_t e;
  rtt_init(&e, RTT_KIND_NET, 0, NULL);
  return rtt_get(&e);
}
