#include "child.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace

uint32_t zsk_child_bucket(const sockaddr *addr) {
  uint32_t h;
  if (addr->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    const uint32_t p = le32(reinterpret_cast<const uint8_t *>(&in->sin_port)) & 0xFFFFu;
    h = fold(le32(reinterpret_cast<const uint8_t *>(&in->sin_addr))) ^ (p + (p >> 7));
  } else if (addr->sa_family == AF_INET6) {
    const auto *in = reinterpret_cast<const sockaddr_in6 *>(addr);
    const uint8_t *a = in->sin6_addr.s6_addr;
    const uint32_t p = le32(reinterpret_cast<const uint8_t *>(&in->sin6_port)) & 0xFFFFu;
    static const uint8_t kNat64[4] = {0x00, 0x64, 0xFF, 0x9B};
    const uint32_t s0 = memcmp(a, kNat64, 4) == 0 ? 0 : fold(le32(a));
    h = (fold(le32(a + 12)) + s0) ^ (p + (p >> 7));
  } else {
    h = addr->sa_family;
  }
  return h & (ZSK_CHILD_BUCKETS - 1);
}

int zsk_new_childinfo(zsk_childinfo_t **out, uint64_t now) {
  auto *ci = static_cast<zsk_childinfo_t *>(calloc(1, sizeof(zsk_childinfo_t)));
  if (ci == nullptr) return ENOMEM;
  ox_mutex_init(&ci->mutex);
  ial_init(&ci->limit, now);
  half_open_init(&ci->half_open, half_open_file_limit());
  *out = ci;
  return 0;
}

void zsk_dispose_childinfo(zsk_childinfo_t **ci) {
  if (ci == nullptr || *ci == nullptr) return;
  for (zsk_child_entry_t *&head : (*ci)->bucket) {
    while (zsk_child_entry_t *e = head) {
      head = e->next;
      free(e);
    }
  }
  half_open_fini(&(*ci)->half_open);
  ox_mutex_destroy(&(*ci)->mutex);
  free(*ci);
  *ci = nullptr;
}

zeltsk_socket_t *zsk_get_child(const zsk_childinfo_t *ci, const sockaddr *addr) {
  for (const zsk_child_entry_t *e = ci->bucket[zsk_child_bucket(addr)]; e != nullptr; e = e->next)
    if (ox_sockaddr_cmp(e->peer, addr) == 0) return e->child;
  return nullptr;
}

int zsk_add_child(zsk_childinfo_t *ci, zeltsk_socket_t *child, const sockaddr *peer) {
  const uint32_t b = zsk_child_bucket(peer);
  ox_mutex_acquire(&ci->mutex);
  int rc = 0;
  for (zsk_child_entry_t *e = ci->bucket[b]; e != nullptr; e = e->next) {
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
    e->next = ci->bucket[b];
    ci->bucket[b] = e;
    ++ci->count;
  }
  ox_mutex_release(&ci->mutex);
  return rc;
}

void zsk_rm_child(zsk_childinfo_t *ci, zeltsk_socket_t *child, const sockaddr *peer) {
  const uint32_t b = zsk_child_bucket(peer);
  ox_mutex_acquire(&ci->mutex);
  for (zsk_child_entry_t **pe = &ci->bucket[b]; *pe != nullptr; pe = &(*pe)->next) {
    if ((*pe)->child == child) {
      zsk_child_entry_t *e = *pe;
      *pe = e->next;
      free(e);
      --ci->count;
      break;
    }
  }
  ox_mutex_release(&ci->mutex);
}

uint32_t zsk_children(zsk_childinfo_t *ci, zeltsk_socket_t **out, uint32_t cap) {
  uint32_t n = 0;
  ox_mutex_acquire(&ci->mutex);
  for (zsk_child_entry_t *e : ci->bucket)
    for (; e != nullptr && n < cap; e = e->next) out[n++] = e->child;
  ox_mutex_release(&ci->mutex);
  return n;
}

}  // namespace zsk
