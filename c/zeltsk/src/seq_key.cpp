#include "seq_key.h"

namespace zsk {

seq_key_t seq_key_of(const char *uuid, bool client) {
  if (uuid == nullptr || uuid[0] == '\0') return seq_key_t{0, 0};
  // A 64-bit FNV-1a hash of the role and the text, then the mixing step of
  // splitmix64, so that every bit of the UUID reaches every bit of both
  // keys. The keys need to be unpredictable only to whoever does not know
  // the UUID; the 122 random bits of the UUID give that.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix_in = [&h](uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  mix_in(client ? 'C' : 'S');
  for (const char *p = uuid; *p != '\0'; ++p) mix_in(static_cast<uint8_t>(*p));
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  const uint32_t ctrl = static_cast<uint32_t>(h);
  return seq_key_t{ctrl != 0 ? ctrl : 1, static_cast<uint32_t>(h >> 32) % SEQ_KEY_REX_SPAN};
}

}  // namespace zsk
