// Stateless handshake cookies of a listener: 32 bytes binding a time, a
// lifetime and the peer's address and port under a 16-byte key that rotates
// every 120,000 ms; the previous key still verifies cookies made before the
// last rotation.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "dgram_io.h"

namespace zsk {

// Bytes of a cookie.
constexpr uint8_t CKS_COOKIE_LEN = 32;
// A cookie's lifetime in ms.
constexpr uint32_t CKS_LIFETIME_MS = 60000;
// Key rotation interval in ms.
constexpr uint64_t CKS_ROTATE_MS = 120000;
// Bytes of a key.
constexpr size_t CKS_KEY_LEN = 16;

// One key and the tick at which it became current.
struct cks_slot_t {
  // time is the manager tick of the key's start.
  uint64_t time;
  // key is the HMAC-SHA1 key.
  uint8_t key[CKS_KEY_LEN];
};

// The cookie keys of a listener.
struct cks_t {
  /* private */
  // slot holds the two keys.
  cks_slot_t slot[2];
  // current is the key new cookies are made with.
  cks_slot_t *current;
  // previous is the key that was current before the last rotation.
  cks_slot_t *previous;
  // base is the monotonic clock in ms when the record was initialised.
  uint64_t base;
  // rand draws the keys (borrowed).
  const zsk_rand_t *rand;
};

// Both slots zeroed; slot 0 gets a fresh key and time now; base := the
// monotonic clock in ms. rand (borrowed; null: the system's) draws the keys.
void cks_init(cks_t *k, uint64_t now, const zsk_rand_t *rand);
// Swaps current and previous; the new current slot gets a fresh key and time
// now.
void cks_rotate(cks_t *k, uint64_t now);
// Writes a cookie for peer (borrowed) into out.
void cks_gen_cookie(const cks_t *k, uint64_t now, uint8_t out[CKS_COOKIE_LEN],
                    const sockaddr *peer);
// The ms since cookie (CKS_COOKIE_LEN bytes, one cks_vfy_cookie took at
// now) was made: the round trip of the handshake that carried it, plus
// however long its client held it.
uint64_t cks_cookie_age(const cks_t *k, uint64_t now, const uint8_t *cookie);
// Null when cookie (len bytes) is valid for peer at now, else the verdict:
// "bad arg", "bad size", "invalid timestamp", "expired" or "bad value". The
// MAC is compared in constant time.
const char *cks_vfy_cookie(const cks_t *k, uint64_t now, const uint8_t *cookie, uint8_t len,
                           const sockaddr *peer);

}  // namespace zsk
