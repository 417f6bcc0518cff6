/* The socket, socket I/O, address, select, TLV and platform headers compile as C, all
 * together; this translation unit is built by the C compiler. */
#include "oxplatform/oxplatform.h"
#include "oxplatform/oxselect.h"
#include "oxplatform/oxsockaddr.h"
#include "oxplatform/oxsocket.h"
#include "oxplatform/oxsocket_io.h"
#include "oxplatform/oxtlv.h"

int oxplatform_net_headers_c_probe(void);

/* Calls through a few declarations so that C sees their real types. */
int oxplatform_net_headers_c_probe(void) {
  uint8_t buf[8];
  ox_tlv_t tlv;
  ox_select_set_t set;
  ox_sock_t s = {-1};
  int ok = 0;
  ox_tlv_init(&tlv, buf, sizeof buf);
  ok += ox_tlv_write(&tlv, 1, "one", 1, "x") == 0;
  ok += ox_select_fd_zero(&set) == 0;
  ox_select_fd_fini(&set);
  ok += ox_sock_close(&s) == 9;
  ok += ox_htonll(1) == ((uint64_t)1 << 56);
  ok += ox_buf_read_tmout(&s, NULL, 0, NULL, 0) == 22;
  return ok;
}
