// Validation of received datagrams: the first input byte chooses the socket's
// set-up (bit 0: protected; the rest: the session-id byte), the remaining
// bytes are the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dgram.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "pprocess.h"
#include "security.h"
#include "sock.h"

using namespace zsk;

namespace {

// The key and IV prefix that the corpus's protected seeds were made with:
// key bytes 0, 1, ..., 31 and prefix 01 02 03 04.
zelt_sec_params_t *params() {
  static zelt_sec_params_t *p = [] {
    static zelt_sec_params_t src{};
    src.cipher = kCipherAes128;
    for (int i = 0; i < 32; ++i) src.key[i] = static_cast<uint8_t>(i);
    const uint8_t prefix[4] = {1, 2, 3, 4};
    memcpy(src.iv_prefix, prefix, 4);
    static zelt_sec_params_t q{};
    zelt_sec_init(&q, &src);
    return &q;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  ox_log_set_level(-1);
  // One zeroed record for every input: only its drop counters change.
  static zeltsk_socket_t *const rec = zsk_sock_alloc();
  zeltsk_socket_t &s = *rec;
  for (auto &d : s.drops) d.store(0);
  pprocess_t pp;
  pprocess_init(&pp, s.prefix, s.drops);
  if ((data[0] & 1) != 0) pprocess_setup_sec(&pp, nullptr, params());
  pprocess_set_sessid(&pp, static_cast<uint8_t>(data[0] >> 1));
  const size_t len = size - 1;
  // An exact-size buffer, so that any read past the datagram is caught.
  cmn_dg_t *dg = cmn_dg_alloc(&s, 0, static_cast<uint32_t>(len));
  if (dg == nullptr) return 0;
  dg->buf_end = dg->begin + len;
  if (len > 0) memcpy(dg->begin, data + 1, len);
  dg->data_end = dg->begin + len;
  uint8_t *const end_before = dg->data_end;
  if (pprocess_in(&pp, dg) == 0) {
    const size_t n = cmn_dg_len(dg);
    const uint32_t hdr = pkt_hdr_len(dg->start[0]);
    if (hdr == 0 || n < hdr || dg->payload != dg->start + hdr || dg->data_end > end_before) abort();
  } else if (s.drops[0] + s.drops[2] != 1) {
    abort();
  }
  cmn_dg_free(dg);
  pprocess_fini(&pp);
  return 0;
}
