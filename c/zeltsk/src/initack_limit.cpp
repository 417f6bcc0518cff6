#include "initack_limit.h"

#include <netinet/in.h>

#include <cstring>

namespace zsk {
namespace {

void refill(ial_bucket_t *b, uint32_t rate, uint32_t burst, uint64_t now) {
  const uint64_t cap = static_cast<uint64_t>(burst) * 1000;
  if (now > b->last) {
    const uint64_t add = (now - b->last) * rate;  // rate per s = rate milli-tokens per ms
    b->milli = add >= cap - b->milli ? cap : b->milli + add;
  }
  b->last = now > b->last ? now : b->last;
}

bool take(ial_bucket_t *b) {
  if (b->milli < 1000) return false;
  b->milli -= 1000;
  return true;
}

// A non-zero key of the source address without its port.
uint64_t source_key(const sockaddr *from) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(&from->sa_family, sizeof from->sa_family);
  if (from->sa_family == AF_INET) {
    mix(&reinterpret_cast<const sockaddr_in *>(from)->sin_addr, 4);
  } else if (from->sa_family == AF_INET6) {
    mix(&reinterpret_cast<const sockaddr_in6 *>(from)->sin6_addr, 16);
  }
  return h | 1;
}

}  // namespace

void ial_init(initack_limit_t *l, uint64_t now) {
  memset(l, 0, sizeof *l);
  l->total.last = now;
  l->total.milli = static_cast<uint64_t>(IAL_TOTAL_BURST) * 1000;
}

bool ial_allow(initack_limit_t *l, const sockaddr *from, uint64_t now) {
  const uint64_t key = source_key(from);
  ial_bucket_t *s = &l->source[key % IAL_SOURCES];
  if (s->key != key) {
    s->key = key;
    s->last = now;
    s->milli = static_cast<uint64_t>(IAL_SOURCE_BURST) * 1000;
  }
  refill(s, IAL_SOURCE_RATE, IAL_SOURCE_BURST, now);
  refill(&l->total, IAL_TOTAL_RATE, IAL_TOTAL_BURST, now);
  if (s->milli < 1000 || l->total.milli < 1000) {
    ++l->refused;
    return false;
  }
  take(s);
  take(&l->total);
  return true;
}

}  // namespace zsk
