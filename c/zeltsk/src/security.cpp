#include "security.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>

#include "dgram_io.h"
#include "oxcrypto/oxcrypto.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxtime.h"
#include "pkt.h"

namespace zsk {
namespace {

constexpr uint32_t kCounterLen = 8;
constexpr uint32_t kTagLen = 16;
constexpr uint32_t kCipherKeyLen = 16;

void mix_time() {
  ox_timeval_t tv{};
  ox_time_getsystimeofday(&tv, nullptr);
  const uint64_t v = static_cast<uint64_t>(tv.tv_usec) ^ (static_cast<uint64_t>(tv.tv_sec) << 24);
  RAND_add(&v, sizeof v, 2.0);
}

void put_be64(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

bool active(const zelt_sec_params_t *p) {
  return p != nullptr && p->cipher != kCipherNone;
}

}  // namespace

uint32_t sec_key_len(int32_t cipher) {
  switch (cipher) {
    // clang-format off
    case kCipherAes192: return 24;
    case kCipherAes256: return 32;
    default: return 16;
  }
  // clang-format on
}

void zelt_sec_lib_init() {
  mix_time();
}

int zelt_sec_init(zelt_sec_params_t *p, const zelt_sec_params_t *source) {
  if (p == nullptr) return EINVAL;
  zelt_sec_fini(p);
  if (source != nullptr) {
    *p = *source;
    // The copy gets contexts of its own below; the source keeps its own.
    p->seal_ctx = p->open_ctx = nullptr;
  } else {
    mix_time();
    zsk_random(p->key, sec_key_len(p->cipher));
    zsk_random(&p->seq_send, sizeof p->seq_send);
    zsk_random(&p->seq_recv, sizeof p->seq_recv);
  }
  p->reserved = 0;
  p->key_len = sec_key_len(p->cipher);
  p->tag_len = kTagLen;
  p->seal_ctx = EVP_CIPHER_CTX_new();
  p->open_ctx = EVP_CIPHER_CTX_new();
  if (p->seal_ctx == nullptr || p->open_ctx == nullptr) {
    OX_LOG(1, "Failed to allocate AES EVP cipher context\n");
    zelt_sec_fini(p);
    return ENOMEM;
  }
  // GCM pads nothing. Turning padding off would only make the crypto library
  // hand that setting to the cipher again, by name, whenever the context is
  // re-initialised. The opening context is a copy of the keyed one: the key
  // schedule is made once.
  if (EVP_EncryptInit_ex(p->seal_ctx, EVP_aes_128_gcm(), nullptr, p->key, nullptr) != 1 ||
      EVP_CIPHER_CTX_copy(p->open_ctx, p->seal_ctx) != 1) {
    OX_LOG(1, "Failed to initialize AES EVP cipher context\n");
    EVP_CIPHER_CTX_free(p->seal_ctx);
    EVP_CIPHER_CTX_free(p->open_ctx);
    p->seal_ctx = p->open_ctx = nullptr;
    return EINVAL;
  }
  static_assert(sizeof p->key >= kCipherKeyLen);
  return 0;
}

void zelt_sec_fini(zelt_sec_params_t *p) {
  if (p == nullptr) return;
  EVP_CIPHER_CTX_free(p->seal_ctx);
  EVP_CIPHER_CTX_free(p->open_ctx);
  p->seal_ctx = p->open_ctx = nullptr;
  oxcrypto_secure_zero(p->key, sizeof p->key);
}

uint32_t zelt_sec_trailer_len(const zelt_sec_params_t *p) {
  return active(p) ? PKT_TRAILER_LEN : 0;
}

int zelt_sec_encrypt_locked(zelt_sec_params_t *p, cmn_dg_t *dg) {
  if (!active(p)) return 0;
  // A counter is spent once tried, whatever came of it.
  const uint64_t c = p->counter++;
  const size_t n = cmn_dg_len(dg);
  const size_t src_len = static_cast<size_t>(dg->payload_src_len);
  if (n < PKT_CLEAR_LEN || cmn_dg_room(dg) < src_len + PKT_TRAILER_LEN || p->seal_ctx == nullptr)
    return EINVAL;
  uint8_t nonce[12];
  memcpy(nonce, p->iv_prefix, 4);
  put_be64(nonce + 4, c);
  // One pass: the header is encrypted where it stands, and a data block
  // still at its source is encrypted from there to its place behind the
  // header, never copied there first.
  uint8_t *at = dg->start + PKT_CLEAR_LEN;
  uint8_t *trailer = dg->data_end + src_len;
  if (aes_encrypt_gcm_aad2(at, at, static_cast<uint32_t>(n - PKT_CLEAR_LEN), dg->payload_src,
                           dg->data_end, static_cast<uint32_t>(src_len), nonce, dg->start,
                           PKT_CLEAR_LEN, trailer + kCounterLen, p->seal_ctx) != 0)
    return EINVAL;
  memcpy(trailer, nonce + 4, kCounterLen);
  dg->data_end = trailer + PKT_TRAILER_LEN;
  if (dg->payload_src != nullptr) cmn_dg_release_payload(dg);
  return 0;
}

int zelt_sec_decrypt_locked(zelt_sec_params_t *p, cmn_dg_t *dg) {
  if (!active(p)) return 0;
  const size_t len = cmn_dg_len(dg);
  if (len < PKT_CLEAR_LEN + PKT_TRAILER_LEN || p->open_ctx == nullptr) return EINVAL;
  dg->data_end -= PKT_TRAILER_LEN;
  const uint8_t *trailer = dg->data_end;
  uint8_t nonce[12];
  memcpy(nonce, p->iv_prefix, 4);
  memcpy(nonce + 4, trailer, kCounterLen);
  return aes_decrypt_gcm_aad(dg->start + PKT_CLEAR_LEN, dg->start + PKT_CLEAR_LEN, nonce, dg->start,
                             trailer + kCounterLen,
                             static_cast<uint32_t>(len - PKT_CLEAR_LEN - PKT_TRAILER_LEN),
                             PKT_CLEAR_LEN, p->open_ctx) == 0
             ? 0
             : EINVAL;
}

}  // namespace zsk
