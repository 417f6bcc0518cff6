// Security parameters of a connection: cipher code, key and the two sequence
// values that travel in the option sets, and the IV prefix of packet
// protection.
#pragma once

#include <cstdint>

namespace zsk {

// Cipher codes.
constexpr int32_t kCipherNone = 0;
constexpr int32_t kCipherAes128 = 0xA128;
constexpr int32_t kCipherAes192 = 0xA192;
constexpr int32_t kCipherAes256 = 0xA256;

struct zelt_sec_params_t {
  // reserved is set to 0 by zelt_sec_init.
  uint64_t reserved;
  // cipher is the cipher code: 0 none, 0xA128, 0xA192, 0xA256.
  int32_t cipher;
  // key_len is 16, 24 or 32 by cipher code (16 for 0 and 0xA128).
  uint32_t key_len;
  // tag_len is the authentication tag length, 16.
  uint32_t tag_len;
  // seq_send is this end's send sequence value (tag 37 of its own set).
  uint32_t seq_send;
  // seq_recv is this end's receive sequence value (tag 38 of its own set).
  uint32_t seq_recv;
  // key holds key_len key bytes.
  uint8_t key[32];
  // ctx is the cipher context, or null.
  void *ctx;
  // counter counts the protected packets sent.
  uint64_t counter;
  // iv_prefix is the first four bytes of the session UUID.
  uint8_t iv_prefix[4];
};

// The key length of a cipher code: 24 for 0xA192, 32 for 0xA256, else 16.
uint32_t sec_key_len(int32_t cipher);

// Frees the existing context; copies the record from source when given, else
// draws a fresh key of the cipher's length and the two sequence values; then
// sets reserved, key length and tag length.
void zelt_sec_init(zelt_sec_params_t *params, const zelt_sec_params_t *source);
// Frees the cipher context.
void zelt_sec_fini(zelt_sec_params_t *params);

}  // namespace zsk
