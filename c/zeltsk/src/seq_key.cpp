#include "seq_key.h"

#include "sock.h"

namespace zsk {
namespace {

// The mixing step of splitmix64: every bit of x reaches every bit of the
// result.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

seq_key_t seq_key_of(const char *uuid, bool client) {
  if (uuid == nullptr || uuid[0] == '\0') return seq_key_t{0, 0, 0};
  // A 64-bit FNV-1a hash of the role and the text, mixed twice over. The
  // keys need to be unpredictable only to whoever does not know the UUID;
  // its 122 random bits give that.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix_in = [&h](uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  mix_in(client ? 'C' : 'S');
  for (const char *p = uuid; *p != '\0'; ++p) mix_in(static_cast<uint8_t>(*p));
  const uint64_t a = mix(h);
  const uint64_t b = mix(h ^ 0x9e3779b97f4a7c15ull);
  const uint32_t ctrl = static_cast<uint32_t>(a);
  return seq_key_t{ctrl != 0 ? ctrl : 1, static_cast<uint32_t>(a >> 32) % SEQ_KEY_REX_SPAN,
                   static_cast<uint32_t>(b)};
}

seq_keys_t seq_keys_of(const zeltsk_socket_t *s) {
  const bool client = !sock_flag_test(s, ZSK_SF_SERVER);
  return seq_keys_t{seq_key_of(s->connini.uuid, client), seq_key_of(s->connini.uuid, !client)};
}

}  // namespace zsk
