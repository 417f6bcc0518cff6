#include "half_open.h"

#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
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

// The link pairs of an entry: the listener's queue and its source's.
using link_t = half_open_entry_t *half_open_entry_t::*;
constexpr link_t kPrev = &half_open_entry_t::prev, kNext = &half_open_entry_t::next;
constexpr link_t kSrcPrev = &half_open_entry_t::src_prev, kSrcNext = &half_open_entry_t::src_next;

void push_back(half_open_queue_t *q, half_open_entry_t *e, link_t prev, link_t next) {
  e->*prev = q->tail;
  e->*next = nullptr;
  if (q->tail != nullptr) {
    q->tail->*next = e;
  } else {
    q->head = e;
  }
  q->tail = e;
}

void unlink(half_open_queue_t *q, half_open_entry_t *e, link_t prev, link_t next) {
  if (e->*prev != nullptr) {
    (e->*prev)->*next = e->*next;
  } else {
    q->head = e->*next;
  }
  if (e->*next != nullptr) {
    (e->*next)->*prev = e->*prev;
  } else {
    q->tail = e->*prev;
  }
  e->*prev = e->*next = nullptr;
}

// Takes an idle entry out of both queues.
void settle(half_open_t *h, half_open_entry_t *e) {
  if (!e->idle) return;
  e->idle = false;
  unlink(&h->idle, e, kPrev, kNext);
  if (e->source != nullptr) unlink(&e->source->idle, e, kSrcPrev, kSrcNext);
}

// Gives back e's place, keeping its source's record even when it counts no
// child any more (forget frees it).
void release(half_open_t *h, half_open_entry_t *e) {
  settle(h, e);
  e->held = false;
  --h->total;
  if (e->source != nullptr) --e->source->count;
}

// Frees the record of s once it counts no child.
void forget(half_open_t *h, half_open_source_t *s) {
  if (s == nullptr || s->count != 0) return;
  half_open_source_t **p = find(h, s->family, s->addr);
  assert(*p == s);
  *p = s->next;
  free(s);
}

// The entry that must give its place up before a child of source s (null:
// a family without one) can have one, and whether one must: when s is at its
// cap, s's oldest idle entry; else when the listener is at its cap, the
// listener's; null for either when none is idle, the oldest is still within
// its grace at tick now (for s's own, within HALF_OPEN_OWN_GRACE_MS too), or
// too many evicted children are still to be freed.
half_open_entry_t *in_the_way(const half_open_t *h, const half_open_source_t *s, uint64_t now,
                              bool *full) {
  *full = true;
  auto ready = [&](half_open_entry_t *e, uint64_t own_grace) {
    return h->dying < h->dying_cap && e != nullptr && e->evictable_at <= now &&
                   e->made + own_grace <= now
               ? e
               : nullptr;
  };
  if (s != nullptr && s->count >= h->per_source_cap)
    return ready(s->idle.head, HALF_OPEN_OWN_GRACE_MS);
  if (h->total >= h->total_cap) return ready(h->idle.head, 0);
  *full = false;
  return nullptr;
}

// The record of from's address, or null (a family without one, or none yet);
// *keyed says whether the address has one, family and addr its key.
half_open_source_t *source_of(half_open_t *h, const sockaddr *from, bool *keyed, int *family,
                              uint8_t addr[16]) {
  *keyed = key_of(from, family, addr);
  return *keyed ? *find(h, *family, addr) : nullptr;
}

}  // namespace

uint64_t half_open_file_limit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return l.rlim_cur;
}

void half_open_init(half_open_t *h, uint64_t open_files) {
  memset(h->bucket, 0, sizeof h->bucket);
  h->idle = half_open_queue_t{};
  h->total = h->dying = 0;
  h->dropped.store(0, std::memory_order_relaxed);
  h->evicted.store(0, std::memory_order_relaxed);
  h->total_cap = static_cast<uint32_t>(std::clamp<uint64_t>(open_files / 4, 1, HALF_OPEN_TOTAL));
  h->per_source_cap = std::clamp<uint32_t>(h->total_cap / 4, 1, HALF_OPEN_PER_SOURCE);
  h->dying_cap = std::max<uint32_t>(h->total_cap / 8, 1);
  zsk_random(&h->seed, sizeof h->seed);
}

void half_open_fini(half_open_t *h) {
  for (half_open_source_t *&head : h->bucket) {
    while (half_open_source_t *s = head) {
      head = s->next;
      free(s);
    }
  }
  h->idle = half_open_queue_t{};
  h->total = h->dying = 0;
}

bool half_open_room(half_open_t *h, const sockaddr *from, uint64_t now) {
  bool keyed, full;
  int family;
  uint8_t addr[16];
  const half_open_source_t *s = source_of(h, from, &keyed, &family, addr);
  return in_the_way(h, s, now, &full) != nullptr || !full;
}

bool half_open_take(half_open_t *h, half_open_entry_t *e, const sockaddr *from, uint64_t now,
                    half_open_entry_t **evicted) {
  *evicted = nullptr;
  bool keyed, full;
  int family;
  uint8_t addr[16];
  half_open_source_t *s = source_of(h, from, &keyed, &family, addr);
  half_open_entry_t *victim = in_the_way(h, s, now, &full);
  if (full && victim == nullptr) return false;
  if (keyed && s == nullptr) {
    // Made before anyone is evicted, so that a failure leaves all as it was.
    s = static_cast<half_open_source_t *>(calloc(1, sizeof(half_open_source_t)));
    if (s == nullptr) return false;
    s->family = family;
    memcpy(s->addr, addr, 16);
    *find(h, family, addr) = s;
  }
  if (victim != nullptr) {
    half_open_source_t *was = victim->source;
    release(h, victim);
    victim->source = nullptr;
    victim->dying = true;
    ++h->dying;
    if (was != s) forget(h, was);
    *evicted = victim;
  }
  e->source = s;
  e->made = now;
  e->held = e->idle = true;
  push_back(&h->idle, e, kPrev, kNext);
  if (s != nullptr) {
    push_back(&s->idle, e, kSrcPrev, kSrcNext);
    ++s->count;
  }
  ++h->total;
  return true;
}

void half_open_progress(half_open_t *h, half_open_entry_t *e, uint64_t now) {
  if (!e->idle || e->progressed) return;
  e->progressed = true;
  unlink(&h->idle, e, kPrev, kNext);
  push_back(&h->idle, e, kPrev, kNext);
  if (e->source != nullptr) {
    unlink(&e->source->idle, e, kSrcPrev, kSrcNext);
    push_back(&e->source->idle, e, kSrcPrev, kSrcNext);
  }
  e->evictable_at = std::max(e->evictable_at, now + HALF_OPEN_SETUP_GRACE_MS);
}

void half_open_in_use(half_open_t *h, half_open_entry_t *e) {
  settle(h, e);
}

void half_open_leave(half_open_t *h, half_open_entry_t *e) {
  if (e->dying) {
    e->dying = false;
    --h->dying;
  }
  if (!e->held) return;
  half_open_source_t *s = e->source;
  release(h, e);
  e->source = nullptr;
  forget(h, s);
}

}  // namespace zsk
