// Security parameters: drawing and adopting keys and sequence values.
#include "security.h"

#include <cstring>

#include "oxcrypto/oxcrypto.h"

namespace zsk {

uint32_t sec_key_len(int32_t cipher) {
  if (cipher == kCipherAes192) return 24;
  if (cipher == kCipherAes256) return 32;
  return 16;
}

void zelt_sec_init(zelt_sec_params_t *p, const zelt_sec_params_t *source) {
  if (!p) return;
  zelt_sec_fini(p);
  if (source) {
    memcpy(p, source, sizeof *p);
    p->ctx = nullptr;
  } else {
    oxcrypto_generate_random_bytes(p->key, static_cast<int>(sec_key_len(p->cipher)));
    oxcrypto_generate_random_bytes(&p->seq_send, sizeof p->seq_send);
    oxcrypto_generate_random_bytes(&p->seq_recv, sizeof p->seq_recv);
  }
  p->reserved = 0;
  p->key_len = sec_key_len(p->cipher);
  p->tag_len = 16;
}

void zelt_sec_fini(zelt_sec_params_t *p) {
  if (p) p->ctx = nullptr;
}

}  // namespace zsk
