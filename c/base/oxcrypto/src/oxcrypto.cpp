// AES-GCM through the EVP interface, random bytes and wiping. The GCM calls
// run once per protected packet: one parameter set per call, no allocation.
#include "oxcrypto/oxcrypto.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "oxplatform/oxthread.h"
#include "oxplatform/oxtime.h"

namespace {

constexpr int kFail = EINVAL;

// The microseconds field of the monotonic clock, as entropy.
void add_clock_entropy(double estimate) {
  ox_timeval_t now{};
  ox_time_gettimeofday(&now);
  RAND_add(&now.tv_usec, sizeof now.tv_usec, estimate);
}

// Readies ctx for one message in the direction asked, then sets params (the
// message's IV, and for opening its tag) in one call. The crypto library's
// init forgets the IV length it keeps and asks the cipher for it again by a
// lookup of parameters by name, every time; the IV set as a parameter leaves
// the rest of the context as it is. Only a change of direction, on a context
// that seals and opens in turn, goes through init, without key or IV.
bool start_message(EVP_CIPHER_CTX *ctx, bool seal, OSSL_PARAM *params) {
  if ((EVP_CIPHER_CTX_is_encrypting(ctx) == 1) != seal &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, seal ? 1 : 0) != 1)
    return false;
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// The parameter that sets a message's whole IV: the cipher's fixed IV field
// with a length of -1, what EVP_CTRL_GCM_SET_IV_FIXED with -1 passes.
OSSL_PARAM whole_iv(const uint8_t *iv) {
  return OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, const_cast<uint8_t *>(iv),
                                 static_cast<size_t>(-1));
}

// One piece of a message's data: len bytes of in, encrypted into out.
struct piece_t {
  const uint8_t *in;
  uint8_t *out;
  uint32_t len;
};

// Encrypts the data of one message, given in pieces that follow one another
// in it (the second may be empty), under one tag.
int encrypt(piece_t first, piece_t second, const uint8_t *iv, const uint8_t *aad, uint8_t *tag,
            uint32_t aad_len, EVP_CIPHER_CTX *ctx, bool with_aad) {
  const auto unusable = [](const piece_t &p) { return p.len && (!p.in || !p.out); };
  if (!ctx || !iv || !tag || (aad_len && !aad) || unusable(first) || unusable(second)) return kFail;
  int outl = 0;
  OSSL_PARAM set[] = {whole_iv(iv), OSSL_PARAM_END};
  if (!start_message(ctx, true, set)) return kFail;
  if (with_aad && EVP_EncryptUpdate(ctx, nullptr, &outl, aad, static_cast<int>(aad_len)) != 1)
    return kFail;
  // Without additional data the data step runs for every length, as the
  // finalisation of an empty message expects.
  if ((first.len || !with_aad) &&
      EVP_EncryptUpdate(ctx, first.out, &outl, first.in, static_cast<int>(first.len)) != 1)
    return kFail;
  if (second.len &&
      EVP_EncryptUpdate(ctx, second.out, &outl, second.in, static_cast<int>(second.len)) != 1)
    return kFail;
  uint8_t none[16];  // GCM's final step writes no data
  if (EVP_EncryptFinal_ex(ctx, none, &outl) != 1) return kFail;
  OSSL_PARAM get[] = {
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, OXCRYPTO_GCM_TAG_LEN),
      OSSL_PARAM_END};
  if (EVP_CIPHER_CTX_get_params(ctx, get) != 1) return kFail;
  return 0;
}

int decrypt(const uint8_t *in, uint8_t *out, const uint8_t *iv, const uint8_t *aad,
            const uint8_t *tag, uint32_t len, uint32_t aad_len, EVP_CIPHER_CTX *ctx,
            bool with_aad) {
  if (!ctx || !iv || !tag || (len && (!in || !out)) || (aad_len && !aad)) return kFail;
  int outl = 0;
  OSSL_PARAM set[] = {whole_iv(iv),
                      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                              const_cast<uint8_t *>(tag), OXCRYPTO_GCM_TAG_LEN),
                      OSSL_PARAM_END};
  if (!start_message(ctx, false, set)) return kFail;
  if (with_aad && EVP_DecryptUpdate(ctx, nullptr, &outl, aad, static_cast<int>(aad_len)) != 1)
    return kFail;
  if ((len || !with_aad) && EVP_DecryptUpdate(ctx, out, &outl, in, static_cast<int>(len)) != 1)
    return kFail;
  uint8_t none[16];  // GCM's final step writes no data
  if (EVP_DecryptFinal_ex(ctx, none, &outl) != 1) return kFail;
  return 0;
}

}  // namespace

extern "C" {

int aes_encrypt_gcm_aad(const uint8_t *in, uint8_t *out, const uint8_t *iv, const uint8_t *aad,
                        uint8_t *tag, uint32_t len, uint32_t aad_len, EVP_CIPHER_CTX *ctx) {
  return encrypt({in, out, len}, {}, iv, aad, tag, aad_len, ctx, true);
}

int aes_encrypt_gcm_aad2(const uint8_t *in, uint8_t *out, uint32_t len, const uint8_t *in2,
                         uint8_t *out2, uint32_t len2, const uint8_t *iv, const uint8_t *aad,
                         uint32_t aad_len, uint8_t *tag, EVP_CIPHER_CTX *ctx) {
  return encrypt({in, out, len}, {in2, out2, len2}, iv, aad, tag, aad_len, ctx, true);
}

int aes_decrypt_gcm_aad(const uint8_t *in, uint8_t *out, const uint8_t *iv, const uint8_t *aad,
                        const uint8_t *tag, uint32_t len, uint32_t aad_len, EVP_CIPHER_CTX *ctx) {
  return decrypt(in, out, iv, aad, tag, len, aad_len, ctx, true);
}

int aes_encrypt_gcm(const uint8_t *in, uint8_t *out, const uint8_t *iv, uint8_t *tag, uint32_t len,
                    EVP_CIPHER_CTX *ctx) {
  return encrypt({in, out, len}, {}, iv, nullptr, tag, 0, ctx, false);
}

int aes_decrypt_gcm(const uint8_t *in, uint8_t *out, const uint8_t *iv, const uint8_t *tag,
                    uint32_t len, EVP_CIPHER_CTX *ctx) {
  return decrypt(in, out, iv, nullptr, tag, len, 0, ctx, false);
}

void oxcrypto_seed_random(const void *buf, int n) {
  if (n > 0 && buf) {
    RAND_add(buf, n, n / 2);
  } else if (n == 0) {
    add_clock_entropy(2.0);
  }
}

void oxcrypto_generate_random_bytes(void *buf, int n) {
  if (!buf || n <= 0) return;
  while (RAND_bytes(static_cast<unsigned char *>(buf), n) != 1) {
    do {
      for (int i = 0; i < 13; ++i) {
        add_clock_entropy(2.49145);
        ox_thread_sleep(1);
      }
    } while (RAND_status() != 1);
  }
}

int oxcrypto_create_random_bytes(void **out, int n) {
  if (!out || n < 0) return EINVAL;
  void *block = std::malloc(n > 0 ? static_cast<size_t>(n) : 1);
  if (!block) return ENOMEM;
  oxcrypto_generate_random_bytes(block, n);
  *out = block;
  return 0;
}

void oxcrypto_destroy_random_bytes(void *block, int n) {
  oxcrypto_secure_free(block, n > 0 ? static_cast<uint64_t>(n) : 0);
}

void oxcrypto_secure_zero(void *p, uint64_t len) {
  if (p && len) OPENSSL_cleanse(p, len);
}

void oxcrypto_secure_free(void *p, uint64_t len) {
  oxcrypto_secure_zero(p, len);
  std::free(p);
}

int oxcrypto_has_aesni(void) {
#if defined(__x86_64__) || defined(__i386__)
  // OpenSSL 3 keeps its capability vector to itself: ask the processor. The
  // AES bit is bit 25 of ECX in leaf 1, the same bit the library tests.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  return static_cast<int>(ecx & (1u << 25));
#else
  return 0;
#endif
}

}  // extern "C"
