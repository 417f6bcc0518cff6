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

// One thread's AES-128-GCM context for one direction, keyed for the last key
// it was asked for: the send and receive threads and the helpers each seal
// and open any connection's packets with their own, so no context is shared
// between threads, and a connection holds only its key. Keying one anew
// (185 ns here) costs a sixth of one packet's cipher, and a thread takes a
// connection's packets a run at a time.
struct thread_ctx_t {
  EVP_CIPHER_CTX *ctx = nullptr;
  uint8_t key[kCipherKeyLen] = {};
  bool keyed = false;

  // The context keyed with key, or null (logged) when it cannot be set up.
  EVP_CIPHER_CTX *keyed_for(const uint8_t *k, bool seal) {
    if (keyed && memcmp(key, k, sizeof key) == 0) return ctx;
    keyed = false;
    const bool fresh = ctx == nullptr;
    if (fresh && (ctx = EVP_CIPHER_CTX_new()) == nullptr) {
      OX_LOG(1, "Failed to allocate AES EVP cipher context\n");
      return nullptr;
    }
    // GCM pads nothing. Turning padding off would only make the crypto
    // library hand that setting to the cipher again, by name, whenever the
    // context is re-initialised.
    if (EVP_CipherInit_ex(ctx, fresh ? EVP_aes_128_gcm() : nullptr, nullptr, k, nullptr,
                          seal ? 1 : 0) != 1) {
      OX_LOG(1, "Failed to initialize AES EVP cipher context\n");
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
      return nullptr;
    }
    memcpy(key, k, sizeof key);
    keyed = true;
    return ctx;
  }
  ~thread_ctx_t() {
    EVP_CIPHER_CTX_free(ctx);
    oxcrypto_secure_zero(key, sizeof key);
  }
};
thread_local thread_ctx_t t_seal;
thread_local thread_ctx_t t_open;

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
  } else {
    mix_time();
    zsk_random(p->key, sec_key_len(p->cipher));
    zsk_random(&p->seq_send, sizeof p->seq_send);
    zsk_random(&p->seq_recv, sizeof p->seq_recv);
  }
  p->reserved = 0;
  p->key_len = sec_key_len(p->cipher);
  p->tag_len = kTagLen;
  static_assert(sizeof p->key >= kCipherKeyLen);
  return 0;
}

void zelt_sec_fini(zelt_sec_params_t *p) {
  if (p == nullptr) return;
  oxcrypto_secure_zero(p->key, sizeof p->key);
}

uint32_t zelt_sec_trailer_len(const zelt_sec_params_t *p) {
  return active(p) ? PKT_TRAILER_LEN : 0;
}

zelt_sec_key_t zelt_sec_key_of(const zelt_sec_params_t *p) {
  zelt_sec_key_t k;
  memcpy(k.key, p->key, sizeof k.key);
  memcpy(k.iv_prefix, p->iv_prefix, sizeof k.iv_prefix);
  return k;
}

int zelt_sec_seal(const zelt_sec_key_t *k, uint64_t c, cmn_dg_t *dg) {
  const size_t n = cmn_dg_len(dg);
  const size_t src_len = static_cast<size_t>(dg->payload_src_len);
  if (n < PKT_CLEAR_LEN || cmn_dg_room(dg) < src_len + PKT_TRAILER_LEN) return EINVAL;
  EVP_CIPHER_CTX *ctx = t_seal.keyed_for(k->key, true);
  if (ctx == nullptr) return EINVAL;
  uint8_t nonce[12];
  memcpy(nonce, k->iv_prefix, 4);
  put_be64(nonce + 4, c);
  // One pass: the header is encrypted where it stands, and a data block
  // still at its source is encrypted from there to its place behind the
  // header, never copied there first.
  uint8_t *at = dg->start + PKT_CLEAR_LEN;
  uint8_t *trailer = dg->data_end + src_len;
  if (aes_encrypt_gcm_aad2(at, at, static_cast<uint32_t>(n - PKT_CLEAR_LEN), dg->payload_src,
                           dg->data_end, static_cast<uint32_t>(src_len), nonce, dg->start,
                           PKT_CLEAR_LEN, trailer + kCounterLen, ctx) != 0)
    return EINVAL;
  memcpy(trailer, nonce + 4, kCounterLen);
  dg->data_end = trailer + PKT_TRAILER_LEN;
  if (dg->payload_src != nullptr) cmn_dg_release_payload(dg);
  return 0;
}

int zelt_sec_open(const zelt_sec_key_t *k, cmn_dg_t *dg) {
  const size_t len = cmn_dg_len(dg);
  if (len < PKT_CLEAR_LEN + PKT_TRAILER_LEN) return EINVAL;
  EVP_CIPHER_CTX *ctx = t_open.keyed_for(k->key, false);
  if (ctx == nullptr) return EINVAL;
  dg->data_end -= PKT_TRAILER_LEN;
  const uint8_t *trailer = dg->data_end;
  uint8_t nonce[12];
  memcpy(nonce, k->iv_prefix, 4);
  memcpy(nonce + 4, trailer, kCounterLen);
  return aes_decrypt_gcm_aad(dg->start + PKT_CLEAR_LEN, dg->start + PKT_CLEAR_LEN, nonce, dg->start,
                             trailer + kCounterLen,
                             static_cast<uint32_t>(len - PKT_CLEAR_LEN - PKT_TRAILER_LEN),
                             PKT_CLEAR_LEN, ctx) == 0
             ? 0
             : EINVAL;
}

int zelt_sec_encrypt_locked(zelt_sec_params_t *p, cmn_dg_t *dg) {
  if (!active(p)) return 0;
  zelt_sec_key_t k = zelt_sec_key_of(p);
  const int rc = zelt_sec_seal(&k, p->counter++, dg);
  oxcrypto_secure_zero(&k, sizeof k);
  return rc;
}

int zelt_sec_decrypt_locked(zelt_sec_params_t *p, cmn_dg_t *dg) {
  if (!active(p)) return 0;
  zelt_sec_key_t k = zelt_sec_key_of(p);
  const int rc = zelt_sec_open(&k, dg);
  oxcrypto_secure_zero(&k, sizeof k);
  return rc;
}

int zelt_sec_encrypt(zelt_sec_params_t *p, cmn_dg_t *dg, ox_mutex_t *mutex) {
  if (!active(p)) return 0;
  ox_mutex_acquire(mutex);
  const int rc = zelt_sec_encrypt_locked(p, dg);
  ox_mutex_release(mutex);
  return rc;
}

int zelt_sec_decrypt(zelt_sec_params_t *p, cmn_dg_t *dg, ox_mutex_t *mutex) {
  if (!active(p)) return 0;
  ox_mutex_acquire(mutex);
  const int rc = zelt_sec_decrypt_locked(p, dg);
  ox_mutex_release(mutex);
  return rc;
}

}  // namespace zsk
