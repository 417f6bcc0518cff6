/* The option-set and configuration headers compile as C; this translation
 * unit is built by the C compiler. */
#include "zeltsk/zelt_tlv.h"
#include "zeltsk/zeltsk_conf.h"

int zeltsk_opts_headers_c_probe(void);

int zeltsk_opts_headers_c_probe(void) {
  zeltsk_conf_t conf;
  zelt_tlv_t *set = 0;
  uint32_t version = 0;
  zeltsk_conf_init(&conf);
  if (zelt_tlv_create(&set, "c:", 0, 0) != 0) return -1;
  zelt_tlv_read_32_(set, 1, &version);
  zelt_tlv_dispose(&set);
  zeltsk_conf_fini(&conf);
  return (int)(version == ZELT_TLV_VERSION) + conf.udp_port;
}
