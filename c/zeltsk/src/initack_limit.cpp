/*
 * Decides whether a listener may answer one more init, with token buckets refilled lazily from the
 * now that the caller passes. ial_allow hashes the source address to a bucket, refills that bucket
 * and the listener's total, and takes a token from each only if both hold one. ial_init must run
 * first, then ial_share where listeners split a port.
 */
#include "initack_limit.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace zsk {
namespace {

void refill(ial_bucket_t *b, uint32_t rate, uint32_t burst, uint64_t now) {
  const uint64_t cap = static_cast<uint64_t>(burst) * 1000;
  if (now > b->last) {
    const uint64_t add = (now - b->last) * rate;  // rate per s = rate milli-tokens per ms
    // Comparing with the room left avoids an overflowing sum, but needs milli <= cap, or cap -
    // milli would wrap.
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

// A listener's rate or burst for one of share listeners of its port.
uint32_t part(uint32_t whole, uint32_t share) {
  return share > 1 ? std::max<uint32_t>(whole / share, 1) : whole;
}

}  // namespace

void ial_init(initack_limit_t *l, uint64_t now) {
  memset(l, 0, sizeof *l);
  l->share = 1;
  l->total.last = now;
  l->total.milli = static_cast<uint64_t>(IAL_TOTAL_BURST) * 1000;
}

void ial_share(initack_limit_t *l, uint32_t n) {
  l->share = std::max<uint32_t>(n, 1);
  // Keeps the total within the smaller cap, as refill requires.
  l->total.milli = std::min<uint64_t>(
      l->total.milli, static_cast<uint64_t>(part(IAL_TOTAL_BURST, l->share)) * 1000);
}

bool ial_allow(initack_limit_t *l, const sockaddr *from, uint64_t now) {
  const uint64_t key = source_key(from);
  ial_bucket_t *s = &l->source[key % IAL_SOURCES];
  const uint32_t source_burst = part(IAL_SOURCE_BURST, l->share);
  // A new source takes the bucket over with a full burst, whatever the old one had left.
  if (s->key != key) {
    s->key = key;
    s->last = now;
    s->milli = static_cast<uint64_t>(source_burst) * 1000;
  }
  refill(s, part(IAL_SOURCE_RATE, l->share), source_burst, now);
  refill(&l->total, part(IAL_TOTAL_RATE, l->share), part(IAL_TOTAL_BURST, l->share), now);
  // Both are tested before either is taken from, so a refusal costs no token.
  if (s->milli < 1000 || l->total.milli < 1000) {
    ++l->refused;
    return false;
  }
  take(s);
  take(&l->total);
  return true;
}

}  // namespace zsk
