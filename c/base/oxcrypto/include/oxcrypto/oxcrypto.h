/* AES-GCM with and without additional data, random bytes, wiping and the
 * processor's AES capability. The cipher context is the caller's: it selects
 * AES-GCM and sets the key once; these calls set the IV of each message, and
 * one context may seal and open in turn (it is re-initialised, without key or
 * IV, only when the direction changes). Tags are 16 bytes. The GCM calls
 * return 0, or EINVAL on any failure of the crypto library (a tag mismatch
 * included). */
#ifndef OXCRYPTO_OXCRYPTO_H
#define OXCRYPTO_OXCRYPTO_H

#include <openssl/types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Length of every GCM tag. */
#define OXCRYPTO_GCM_TAG_LEN 16

/* Encrypts len bytes of in into out (the same length) with the IV, after
 * authenticating aad_len bytes of aad, and writes the tag. */
int aes_encrypt_gcm_aad(const uint8_t *in, uint8_t *out, const uint8_t *iv, const uint8_t *aad,
                        uint8_t *tag, uint32_t len, uint32_t aad_len, EVP_CIPHER_CTX *ctx);
/* The same for a message whose data lies in two pieces: len bytes of in
 * into out, then len2 bytes of in2 into out2, under one tag (as if the two
 * followed one another). */
int aes_encrypt_gcm_aad2(const uint8_t *in, uint8_t *out, uint32_t len, const uint8_t *in2,
                         uint8_t *out2, uint32_t len2, const uint8_t *iv, const uint8_t *aad,
                         uint32_t aad_len, uint8_t *tag, EVP_CIPHER_CTX *ctx);
/* Decrypts len bytes of in into out and verifies the tag over aad and the
 * data; out may have been written when the tag does not match. */
int aes_decrypt_gcm_aad(const uint8_t *in, uint8_t *out, const uint8_t *iv, const uint8_t *aad,
                        const uint8_t *tag, uint32_t len, uint32_t aad_len, EVP_CIPHER_CTX *ctx);
/* The same without additional data. */
int aes_encrypt_gcm(const uint8_t *in, uint8_t *out, const uint8_t *iv, uint8_t *tag, uint32_t len,
                    EVP_CIPHER_CTX *ctx);
int aes_decrypt_gcm(const uint8_t *in, uint8_t *out, const uint8_t *iv, const uint8_t *tag,
                    uint32_t len, EVP_CIPHER_CTX *ctx);

/* Adds n bytes of buf to the random generator's pool (credited with n / 2
 * bytes); n = 0 adds a reading of the monotonic clock instead. */
void oxcrypto_seed_random(const void *buf, int n);
/* Fills buf with n random bytes, feeding the generator clock readings while it
 * fails; returns only on success (n <= 0: nothing). */
void oxcrypto_generate_random_bytes(void *buf, int n);
/* A new block of n random bytes in *out, released with
 * oxcrypto_destroy_random_bytes; 0, EINVAL for a null out or n < 0, ENOMEM without
 * memory (*out untouched). */
int oxcrypto_create_random_bytes(void **out, int n);
/* Wipes and frees a block of oxcrypto_create_random_bytes. */
void oxcrypto_destroy_random_bytes(void *block, int n);
/* Overwrites len bytes with zeros in a way the compiler keeps; null or 0:
 * nothing. */
void oxcrypto_secure_zero(void *p, uint64_t len);
/* oxcrypto_secure_zero, then free. */
void oxcrypto_secure_free(void *p, uint64_t len);
/* Non-zero when the processor has the AES instructions. */
int oxcrypto_has_aesni(void);

#ifdef __cplusplus
}
#endif

#endif
