/*
 * Makes and checks handshake cookies without keeping a record for each peer: the time travels in
 * the cookie, and an HMAC-SHA1 ties it to the peer's address. Generation stamps the tick plus
 * base; verification takes base off again, picks the key by comparing the result with the slots'
 * start times, and recomputes the MAC. Initialisation must come first, since it sets the slot
 * pointers and base.
 */
#include "cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "oxplatform/oxtime.h"
#include "platform.h"
#include "wire_be.h"

namespace zsk {
namespace {

// Lowest byte first: 60000 over 4 bytes gives 60 EA 00 00.
void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t clock_ms() {
  ox_timeval_t tv{};
  ox_time_gettimeofday(&tv);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

void draw(const cks_t *k, cks_slot_t *s) {
  const zsk_rand_t *r = k->rand != nullptr ? k->rand : zsk_rand_sys();
  r->fill(r->ctx, s->key, sizeof s->key);
}

// The 20-byte MAC over the cookie time, the lifetime bytes (little-endian
// order of the value as received) and the peer's address record.
void mac(const cks_slot_t *key, uint64_t t, uint32_t lifetime, const sockaddr *peer,
         uint8_t out[20]) {
  uint8_t in[8 + 4 + sizeof(sockaddr_storage)];
  put_le(in, t, 8);
  put_le(in + 8, lifetime, 4);
  const size_t n = sockaddr_len(peer->sa_family);
  memcpy(in + 12, peer, n);
  unsigned len = 20;
  HMAC(EVP_sha1(), key->key, static_cast<int>(sizeof key->key), in, 12 + n, out, &len);
}

}  // namespace

void cks_init(cks_t *k, uint64_t now, const zsk_rand_t *rand) {
  memset(k->slot, 0, sizeof k->slot);
  k->rand = rand;
  k->current = &k->slot[0];
  k->previous = &k->slot[1];
  draw(k, k->current);
  k->current->time = now;
  k->base = clock_ms();
}

void cks_rotate(cks_t *k, uint64_t now) {
  cks_slot_t *old = k->current;
  k->current = k->previous;
  k->previous = old;
  // Drawn after the swap, so the older key is overwritten and the one just in use survives as
  // previous.
  draw(k, k->current);
  k->current->time = now;
}

void cks_gen_cookie(const cks_t *k, uint64_t now, uint8_t out[CKS_COOKIE_LEN],
                    const sockaddr *peer) {
  // Never stamped before the current key's start, or verification would pick another key: with a
  // start of 120000, a now of 119990 gives 120000.
  const uint64_t r = now > k->current->time ? now : k->current->time;
  const uint64_t t = k->base + r;
  be_put(out, t, 8);
  be_put(out + 8, CKS_LIFETIME_MS, 4);
  mac(k->current, t, CKS_LIFETIME_MS, peer, out + 12);
}

uint64_t cks_cookie_age(const cks_t *k, uint64_t now, const uint8_t *cookie) {
  const uint64_t t = be_get64(cookie) - k->base;
  // The stamp may be ahead of now, having been raised to the key's start; the age is then 0.
  return now > t ? now - t : 0;
}

const char *cks_vfy_cookie(const cks_t *k, uint64_t now, const uint8_t *cookie, uint8_t len,
                           const sockaddr *peer) {
  if (cookie == nullptr || peer == nullptr) return "bad arg";
  if (len != CKS_COOKIE_LEN) return "bad size";
  const uint64_t t_abs = be_get64(cookie);
  // Checked before the subtraction, which would wrap.
  if (t_abs < k->base) return "invalid timestamp";
  const uint64_t t = t_abs - k->base;
  const uint64_t r = now > k->current->time ? now : k->current->time;
  // The limit is the constant, not the cookie's lifetime field: at r 130000, a t of 70000 passes
  // and 69999 is expired.
  if (t < r && r - t > CKS_LIFETIME_MS) return "expired";
  const cks_slot_t *key = nullptr;
  if (t >= k->current->time) {
    key = k->current;
  } else if (t >= k->previous->time) {
    key = k->previous;
  } else {
    return "expired";
  }
  const uint32_t lifetime = be_get32(cookie + 8);
  uint8_t want[CKS_COOKIE_LEN];
  // The first 12 bytes are the cookie's own, so only the MAC can differ.
  memcpy(want, cookie, 12);
  mac(key, t_abs, lifetime, peer, want + 12);
  // A forger learns nothing from how long the comparison takes.
  return CRYPTO_memcmp(want, cookie, CKS_COOKIE_LEN) == 0 ? nullptr : "bad value";
}

}  // namespace zsk
