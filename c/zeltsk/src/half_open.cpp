#include "half_open.h"

#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dgram_io.h"

namespace zsk {
namespace {

// The address bytes of from (the port left out); false for a family without
// one, whose children are counted only in the total.
bool key_of(const sockaddr *from, int *family, uint8_t addr[16]) {
  memset(addr, 0, 16);
  *family = from->sa_family;
  if (from->sa_family == AF_INET) {
    memcpy(addr, &reinterpret_cast<const sockaddr_in *>(from)->sin_addr, 4);
    return true;
  }
  if (from->sa_family == AF_INET6) {
    memcpy(addr, &reinterpret_cast<const sockaddr_in6 *>(from)->sin6_addr, 16);
    return true;
  }
  return false;
}

uint32_t bucket_of(const half_open_t *h, int family, const uint8_t addr[16]) {
  uint64_t x = h->seed ^ static_cast<uint64_t>(family);
  for (int i = 0; i < 16; i += 8) {
    uint64_t w;
    memcpy(&w, addr + i, 8);
    x = (x ^ w) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
  }
  return static_cast<uint32_t>(x % HALF_OPEN_BUCKETS);
}

// The link that points to the record of (family, addr), or to the null at
// the end of its bucket.
half_open_source_t **find(half_open_t *h, int family, const uint8_t addr[16]) {
  half_open_source_t **p = &h->bucket[bucket_of(h, family, addr)];
  while (*p != nullptr && ((*p)->family != family || memcmp((*p)->addr, addr, 16) != 0))
    p = &(*p)->next;
  return p;
}

}  // namespace

uint64_t half_open_file_limit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return l.rlim_cur;
}

void half_open_init(half_open_t *h, uint64_t open_files) {
  memset(h->bucket, 0, sizeof h->bucket);
  h->total = 0;
  h->dropped.store(0, std::memory_order_relaxed);
  h->total_cap = static_cast<uint32_t>(std::clamp<uint64_t>(open_files / 4, 1, HALF_OPEN_TOTAL));
  h->per_source_cap = std::clamp<uint32_t>(h->total_cap / 4, 1, HALF_OPEN_PER_SOURCE);
  zsk_random(&h->seed, sizeof h->seed);
}

void half_open_fini(half_open_t *h) {
  for (half_open_source_t *&head : h->bucket) {
    while (half_open_source_t *s = head) {
      head = s->next;
      free(s);
    }
  }
  h->total = 0;
}

bool half_open_take(half_open_t *h, const sockaddr *from) {
  int family;
  uint8_t addr[16];
  const bool keyed = key_of(from, &family, addr);
  half_open_source_t **p = keyed ? find(h, family, addr) : nullptr;
  if (h->total >= h->total_cap ||
      (p != nullptr && *p != nullptr && (*p)->count >= h->per_source_cap))
    return false;
  if (p != nullptr && *p == nullptr) {
    auto *s = static_cast<half_open_source_t *>(calloc(1, sizeof(half_open_source_t)));
    if (s == nullptr) return false;
    s->family = family;
    memcpy(s->addr, addr, 16);
    *p = s;
  }
  if (p != nullptr) ++(*p)->count;
  ++h->total;
  return true;
}

void half_open_give(half_open_t *h, const sockaddr *from) {
  int family;
  uint8_t addr[16];
  if (h->total > 0) --h->total;
  if (!key_of(from, &family, addr)) return;
  half_open_source_t **p = find(h, family, addr);
  half_open_source_t *s = *p;
  if (s == nullptr) return;
  if (--s->count == 0) {
    *p = s->next;
    free(s);
  }
}

}  // namespace zsk
