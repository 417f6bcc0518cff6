// Test helper: writes data in the encrypted-file format with the library's
// public calls (nothing in the library writes a header record).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "oxcrypto/oxcrypto.h"
#include "oxcrypto/oxcrypto_file.h"
#include "oxcrypto_file_internal.h"

namespace oxc::testing {

using Bytes = std::vector<uint8_t>;

inline void PutBe(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

inline void PutMagic(uint8_t *p, uint32_t magic) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(magic >> (8 * i));
}

inline Bytes Random(size_t n) {
  Bytes b(n);
  if (n > 0) oxcrypto_generate_random_bytes(b.data(), static_cast<int>(n));
  return b;
}

// The file key, nonce and salt of one encrypted object.
struct Keys {
  Bytes key = Random(16), nonce = Random(16), salt = Random(16);
};

// The ciphertext of plain, as long as plain: a final part shorter than a
// block is the first bytes of its zero-padded block's ciphertext.
inline Bytes Encrypt(const Keys &k, const Bytes &plain) {
  Bytes out = plain;
  out.resize((plain.size() + 15) / 16 * 16);
  file_encryption_t fe;
  EXPECT_EQ(0, file_encryption_init_ex(nullptr, 1, k.salt.data(), &fe, k.key.data(), 4));
  EXPECT_EQ(0, file_encrypt_block(fe.ecb, k.nonce.data(), 0, out.data(), out.data(),
                                  static_cast<uint32_t>(out.size())));
  file_encryption_cleanup(&fe);
  out.resize(plain.size());
  return out;
}

// The 120-byte header of a passphrase-protected object.
inline Bytes Header(const Keys &k, uint64_t true_size, const char *passphrase) {
  file_encryption_t fe;
  EXPECT_EQ(0, file_encryption_init(passphrase, k.salt.data(), &fe, k.key.data()));
  Bytes h(OXCRYPTO_HEADER_LEN, 0);
  PutBe(h.data(), true_size, 8);
  std::memcpy(h.data() + 8, k.nonce.data(), 16);
  std::memcpy(h.data() + 24, fe.wrapped_key, 16);
  std::memcpy(h.data() + 40, fe.key_digest, 16);
  std::memcpy(h.data() + 56, k.salt.data(), 16);
  PutBe(h.data() + 104, 4, 2);  // SHA-256
  PutBe(h.data() + 110, 1, 2);  // passphrase slots
  h[112] = 0x81;
  h[113] = 6;
  h[114] = 0x80;  // the flag bit, ignored when read
  h[115] = OXCRYPTO_HEADER_LEN;
  PutMagic(h.data() + 116, OXCRYPTO_MAGIC_2);
  file_encryption_cleanup(&fe);
  return h;
}

// A whole passphrase-protected object: ciphertext, then the header.
inline Bytes Protected(const Keys &k, const Bytes &plain, const char *passphrase) {
  Bytes out = Encrypt(k, plain);
  const Bytes h = Header(k, plain.size(), passphrase);
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

// The header and blob of the external-key form, behind the "EarMagic" prefix
// when asked for.
inline Bytes ExternalHeader(const Keys &k, uint64_t true_size, const std::string &blob,
                            bool prefix) {
  Bytes h(122 + blob.size(), 0);
  PutBe(h.data(), true_size, 8);
  std::memcpy(h.data() + 8, k.nonce.data(), 16);
  uint8_t check[EVP_MAX_MD_SIZE];
  EXPECT_EQ(32u, salted_digest(EVP_sha256(), k.salt.data(), k.key.data(), 16, check));
  std::memcpy(h.data() + 24, check, 32);
  std::memcpy(h.data() + 56, k.salt.data(), 16);
  PutBe(h.data() + 104, 4, 2);
  PutBe(h.data() + 110, 2, 2);  // external key service
  h[112] = 0x81;
  h[113] = 6;
  PutBe(h.data() + 114, 122 + blob.size(), 2);
  PutMagic(h.data() + 116, OXCRYPTO_MAGIC_2);
  PutBe(h.data() + 120, blob.size(), 2);
  std::memcpy(h.data() + 122, blob.data(), blob.size());
  if (!prefix) return h;
  Bytes p(24, 'x');
  std::memcpy(p.data(), "EarMagic", 8);
  p.insert(p.end(), h.begin(), h.end());
  return p;
}

}  // namespace oxc::testing
