// Internals of the file encryption helpers shared by their units and tests.
#ifndef OXCRYPTO_SRC_OXCRYPTO_FILE_INTERNAL_H
#define OXCRYPTO_SRC_OXCRYPTO_FILE_INTERNAL_H

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "oxplatform/oxfile.h"

namespace oxc {

// The chunk cipher from plaintext offset (a multiple of 128) on, for len
// bytes. With whole_tail set, a final part shorter than 16 bytes is handled
// too (through a padded block, so nothing past len is read or written); the
// cipher works byte by byte within a block, so its bytes come out as those of
// the padded block would.
bool chunks(EVP_CIPHER_CTX *ecb, const uint8_t *nonce, uint64_t offset, const uint8_t *in,
            uint8_t *out, uint64_t len, bool decrypt, bool whole_tail);

// The digest (md) of the 16-byte salt followed by n bytes of data into out
// (room for EVP_MAX_MD_SIZE); its size, or 0 on failure.
unsigned salted_digest(const EVP_MD *md, const uint8_t *salt, const void *data, size_t n,
                       uint8_t *out);

// The digest of a hash id as the key operations take it (0 is MD5), or null.
const EVP_MD *key_digest(int hash_id);

// A new AES-128-ECB context without padding, keyed for encryption or
// decryption; null on failure.
EVP_CIPHER_CTX *new_ecb(const uint8_t *key, bool encrypt);

// True while the crypto library runs in FIPS mode.
bool fips_mode();

// Reads n bytes at the file's position, repeating short reads; *got is what
// arrived (less at the end of the file). 0 or the read's error.
int read_fully(ox_file_t *file, uint8_t *buf, uint64_t n, uint64_t *got);

}  // namespace oxc

#endif
