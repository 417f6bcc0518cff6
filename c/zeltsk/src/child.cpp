/*
 * Finds a listener's child by peer address in a chained hash table, and keeps the counts and
 * half-open places that the listeners of one port may share. An address is hashed, the hash picks
 * a bucket, and the chain there is compared address by address. Entries borrow the child's address
 * and growing hashes it again, so it must not change while its entry exists. A table starts on its
 * own half-open places; joining a group points it at the group's, and adds and removals then also
 * move the group's child count.
 */
#include "child.h"

#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform.h"

namespace zsk {
namespace {

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t fold(uint32_t a) {
  return a + (a >> 8) + (a >> 16) + (a >> 24);
}

uint32_t hash_of(const sockaddr *addr) {
  uint32_t h;
  if (addr->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    // The load takes in the two bytes after the port as well; the mask drops them.
    const uint32_t p = le32(reinterpret_cast<const uint8_t *>(&in->sin_port)) & 0xFFFFu;
    h = fold(le32(reinterpret_cast<const uint8_t *>(&in->sin_addr))) ^ (p + (p >> 7));
  } else if (addr->sa_family == AF_INET6) {
    const auto *in = reinterpret_cast<const sockaddr_in6 *>(addr);
    const uint8_t *a = in->sin6_addr.s6_addr;
    const uint32_t p = le32(reinterpret_cast<const uint8_t *>(&in->sin6_port)) & 0xFFFFu;
    static const uint8_t kNat64[4] = {0x00, 0x64, 0xFF, 0x9B};
    // Under this prefix the first word adds nothing, so the address hashes like the IPv4 address
    // in its last four bytes with the same port.
    const uint32_t s0 = memcmp(a, kNat64, 4) == 0 ? 0 : fold(le32(a));
    h = (fold(le32(a + 12)) + s0) ^ (p + (p >> 7));
  } else {
    h = addr->sa_family;
  }
  return h;
}

// The bucket of hash h in a table of n buckets: its low bits pick the bucket
// a table of ZSK_CHILD_BUCKETS would, and the bits above come from the top of
// h spread by a multiplication, so that the addresses of one first bucket
// (ports of one host, say) part evenly as the table grows.
uint32_t index_of(uint32_t h, uint32_t n) {
  const uint32_t low = h & (ZSK_CHILD_BUCKETS - 1);
  // Returning here keeps extra at 1 or more below; a 32-bit shift by 32 would be undefined.
  if (n <= ZSK_CHILD_BUCKETS) return low;
  const int extra = std::countr_zero(n) - std::countr_zero(ZSK_CHILD_BUCKETS);
  // With 512 buckets, extra is 2 and the top two bits give 0 to 3, so first bucket 5 parts into 5,
  // 133, 261 and 389.
  return low | ((h * 0x9E3779B1u) >> (32 - extra)) * ZSK_CHILD_BUCKETS;
}

zsk_child_entry_t **head_of(const zsk_childinfo_t *ci, const sockaddr *addr) {
  return &ci->bucket[index_of(hash_of(addr), ci->buckets)];
}

// Doubles the buckets of a table whose children outnumber them (mutex held,
// on the receive thread, so no lookup runs meanwhile). Without memory the
// table keeps its size: lookups only take longer.
void grow(zsk_childinfo_t *ci) {
  const uint32_t n = ci->buckets * 2;
  auto *fresh = static_cast<zsk_child_entry_t **>(calloc(n, sizeof(zsk_child_entry_t *)));
  if (fresh == nullptr) return;
  for (uint32_t b = 0; b < ci->buckets; ++b) {
    // Entries are relinked, not copied, so nothing can fail once the new array exists.
    while (zsk_child_entry_t *e = ci->bucket[b]) {
      ci->bucket[b] = e->next;
      zsk_child_entry_t *&head = fresh[index_of(hash_of(e->peer), n)];
      e->next = head;
      head = e;
    }
  }
  // The first array is part of the table itself and must not be freed.
  if (ci->bucket != ci->first) free(ci->bucket);
  ci->bucket = fresh;
  ci->buckets = n;
}

}  // namespace

uint32_t zsk_child_bucket(const sockaddr *addr) {
  return index_of(hash_of(addr), ZSK_CHILD_BUCKETS);
}

int zsk_new_childinfo(zsk_childinfo_t **out, uint64_t now) {
  auto *ci = static_cast<zsk_childinfo_t *>(calloc(1, sizeof(zsk_childinfo_t)));
  if (ci == nullptr) return ENOMEM;
  ci->buckets = ZSK_CHILD_BUCKETS;
  // The table points into itself from here on, so it must not be copied or moved.
  ci->bucket = ci->first;
  ox_mutex_init(&ci->mutex);
  ial_init(&ci->limit, now);
  half_open_init(&ci->half_open, half_open_file_limit());
  ox_mutex_init(&ci->half_open_mutex);
  ci->places = &ci->half_open;
  ci->places_mutex = &ci->half_open_mutex;
  *out = ci;
  return 0;
}

int zsk_new_port_group(zsk_port_group_t **out) {
  auto *g = new (std::nothrow) zsk_port_group_t{};
  if (g == nullptr) return ENOMEM;
  half_open_init(&g->places, half_open_file_limit());
  ox_mutex_init(&g->places_mutex);
  *out = g;
  return 0;
}

// A child added before the join would be missing from the group's count, yet its removal would
// still be subtracted.
void zsk_childinfo_join(zsk_childinfo_t *ci, zsk_port_group_t *g, unsigned n) {
  ial_share(&ci->limit, n);
  zsk_ho_log_share(&ci->ho_log, &g->ho);
  ci->places = &g->places;
  ci->places_mutex = &g->places_mutex;
  g->users.fetch_add(1, std::memory_order_acq_rel);
  ci->group = g;
}

half_open_t *zsk_places_lock(zsk_childinfo_t *ci) {
  ox_mutex_acquire(ci->places_mutex);
  return ci->places;
}

void zsk_places_unlock(zsk_childinfo_t *ci) {
  ox_mutex_release(ci->places_mutex);
}

bool zsk_childinfo_empty(const zsk_childinfo_t *ci) {
  if (ci->count.load(std::memory_order_acquire) != 0) return false;
  // A removal lowers the table's count before the group's, so this may still say false for a
  // moment.
  return ci->group == nullptr || ci->group->children.load(std::memory_order_acquire) == 0;
}

void zsk_dispose_childinfo(zsk_childinfo_t **ci) {
  if (ci == nullptr || *ci == nullptr) return;
  if (zsk_port_group_t *g = (*ci)->group; g != nullptr) {
    if (g->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      half_open_fini(&g->places);
      ox_mutex_destroy(&g->places_mutex);
      delete g;
    }
  }
  // Only after growth is the bucket array a separate allocation, but the entries always are.
  for (uint32_t b = 0; b < (*ci)->buckets; ++b) {
    while (zsk_child_entry_t *e = (*ci)->bucket[b]) {
      (*ci)->bucket[b] = e->next;
      free(e);
    }
  }
  if ((*ci)->bucket != (*ci)->first) free((*ci)->bucket);
  half_open_fini(&(*ci)->half_open);
  ox_mutex_destroy(&(*ci)->half_open_mutex);
  ox_mutex_destroy(&(*ci)->mutex);
  free(*ci);
  *ci = nullptr;
}

zeltsk_socket_t *zsk_get_child(const zsk_childinfo_t *ci, const sockaddr *addr) {
  for (const zsk_child_entry_t *e = *head_of(ci, addr); e != nullptr; e = e->next)
    if (ox_sockaddr_cmp(e->peer, addr) == 0) return e->child;
  return nullptr;
}

int zsk_add_child(zsk_childinfo_t *ci, zeltsk_socket_t *child, const sockaddr *peer) {
  ox_mutex_acquire(&ci->mutex);
  zsk_child_entry_t **head = head_of(ci, peer);
  int rc = 0;
  for (zsk_child_entry_t *e = *head; e != nullptr; e = e->next) {
    if (ox_sockaddr_cmp(e->peer, peer) == 0) {
      rc = e->child == child ? 0 : EINVAL;
      ox_mutex_release(&ci->mutex);
      return rc;
    }
  }
  auto *e = static_cast<zsk_child_entry_t *>(malloc(sizeof(zsk_child_entry_t)));
  if (e == nullptr) {
    rc = ENOMEM;
  } else {
    e->child = child;
    e->peer = peer;
    e->next = *head;
    *head = e;
    // Runs last because growing may free the array that head points into. The 129th child takes
    // 128 buckets to 256.
    if (static_cast<uint32_t>(++ci->count) > ci->buckets) grow(ci);
    if (ci->group != nullptr) ci->group->children.fetch_add(1, std::memory_order_acq_rel);
  }
  ox_mutex_release(&ci->mutex);
  return rc;
}

void zsk_rm_child(zsk_childinfo_t *ci, zeltsk_socket_t *child, const sockaddr *peer) {
  ox_mutex_acquire(&ci->mutex);
  // The address only selects the chain; the child pointer decides the match. Walking the links
  // themselves lets the first entry be unlinked like any other, and a child not found changes
  // nothing.
  for (zsk_child_entry_t **pe = head_of(ci, peer); *pe != nullptr; pe = &(*pe)->next) {
    if ((*pe)->child == child) {
      zsk_child_entry_t *e = *pe;
      *pe = e->next;
      free(e);
      --ci->count;
      if (ci->group != nullptr) ci->group->children.fetch_sub(1, std::memory_order_acq_rel);
      break;
    }
  }
  ox_mutex_release(&ci->mutex);
}

uint32_t zsk_children(zsk_childinfo_t *ci, zeltsk_socket_t **out, uint32_t cap) {
  uint32_t n = 0;
  ox_mutex_acquire(&ci->mutex);
  for (uint32_t b = 0; b < ci->buckets; ++b)
    for (zsk_child_entry_t *e = ci->bucket[b]; e != nullptr && n < cap; e = e->next)
      out[n++] = e->child;
  ox_mutex_release(&ci->mutex);
  return n;
}

}  // namespace zsk
