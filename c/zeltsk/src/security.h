// Packet protection: per-packet AES-GCM over everything but a packet's first
// two bytes, which are authenticated in clear, with a 24-byte trailer of
// packet counter and tag. The key travels in the handshake's option set, so
// this is integrity against corruption and a peer's wish honoured, not
// confidentiality against an on-path observer.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "dgram.h"

namespace zsk {

// Cipher codes of the option set.
constexpr int32_t kCipherNone = 0;
constexpr int32_t kCipherAes128 = 0xA128;
constexpr int32_t kCipherAes192 = 0xA192;
constexpr int32_t kCipherAes256 = 0xA256;
// Bytes of the key buffer.
constexpr uint32_t ZELT_SEC_KEY_MAX = 32;
// Both directions of a connection protect their packets under one key, and
// both ends take the nonce's prefix from the session UUID: the nonce differs
// between them only by the packet counter. The connecting end counts from
// 2^63, the accepting end from 0, so the two ends of a connection never seal
// under the same (key, nonce) (neither sends 2^63 packets). A listener makes
// a child of every valid cookie echo that no child of its own takes, and
// each child counts from 0: two children made from one proposal (its echo
// taken again once the first child has gone, the client's own repeat or
// anyone's replay) seal under the same (key, nonce)s. That gives whoever
// sees the packets of both nothing the key, in clear in the echo, does not
// give already. The receiver checks no counter, so a far side that counts
// its own way reads both; it is the connecting end that moves, as an
// accepting end of another make counts from 0.
constexpr uint64_t ZELT_SEC_CLIENT_COUNTER = uint64_t{1} << 63;

// The security parameters of a connection, kept inside its options.
struct zelt_sec_params_t {
  /* public */
  // reserved is zero.
  uint64_t reserved;
  // cipher is the cipher code (ZELT_CIPHER_); 0 means no protection.
  int32_t cipher;
  // key_len is the number of key bytes exchanged: 16, 24 or 32 by cipher code.
  uint32_t key_len;
  // tag_len is the length of the authentication tag, 16.
  uint32_t tag_len;
  // seq_send is this end's send sequence value (tag 37 of its own set).
  uint32_t seq_send;
  // seq_recv is this end's receive sequence value (tag 38 of its own set).
  uint32_t seq_recv;
  // key is the key; only its first 16 bytes key the cipher.
  uint8_t key[ZELT_SEC_KEY_MAX];
  /* private */
  // seal_ctx and open_ctx are two AES-128-GCM contexts keyed with key, one
  // for each direction, so that sealing and opening never wait for each
  // other (null when they could not be set up: every packet then fails to
  // encrypt and decrypt).
  EVP_CIPHER_CTX *seal_ctx;
  EVP_CIPHER_CTX *open_ctx;
  // counter is the packet counter of the next protected packet sent.
  uint64_t counter;
  /* public */
  // iv_prefix is the first 4 bytes of every nonce: the first 4 bytes of the
  // connection's UUID.
  uint8_t iv_prefix[4];
};

// The key length of a cipher code: 24 for 0xA192, 32 for 0xA256, else 16.
uint32_t sec_key_len(int32_t cipher);
// Once per process: mixes the time of day into the random generator.
void zelt_sec_lib_init();
// Frees p's contexts; then copies source (borrowed) into p, or, without one,
// draws a key of the cipher's length and the two sequence values; then keys
// two new AES-128-GCM contexts with the first 16 key bytes, one to seal and
// one to open. 0, or ENOMEM / EINVAL (and a logged line) when they cannot be
// made; p keeps its cipher code.
int zelt_sec_init(zelt_sec_params_t *p, const zelt_sec_params_t *source);
// Frees p's contexts and wipes its key (null p: nothing).
void zelt_sec_fini(zelt_sec_params_t *p);
// 24 when p exists and its cipher is not 0, else 0.
uint32_t zelt_sec_trailer_len(const zelt_sec_params_t *p);
// Protects dg in place with the sealing context and appends the trailer; a
// data block still at dg's payload source is encrypted from there to its
// place behind the header, and the source let go. 0 (also without
// parameters or with cipher 0), or 22 when dg has no room for the block and
// the trailer or the cipher fails; dg must then not be sent. The caller
// holds the sealing mutex (pprocess.h): one thread at a time uses the
// context and the counter.
int zelt_sec_encrypt_locked(zelt_sec_params_t *p, cmn_dg_t *dg);
// Checks and removes the protection of dg with the opening context, the
// caller holding the opening mutex. 0 (also without parameters or with
// cipher 0), or 22 for a datagram shorter than 26 bytes or one whose tag
// does not match.
int zelt_sec_decrypt_locked(zelt_sec_params_t *p, cmn_dg_t *dg);

}  // namespace zsk
