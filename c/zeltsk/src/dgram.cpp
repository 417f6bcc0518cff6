#include "dgram.h"

#include "sock.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"

namespace zsk {
namespace {

// The class that holds cap bytes, or DG_POOL_CLASSES when none does.
size_t class_of(size_t cap) {
  for (size_t c = 0; c < DG_POOL_CLASSES; ++c)
    if (cap <= DG_POOL_CLASS_CAP[c]) return c;
  return DG_POOL_CLASSES;
}

// Buffers come from malloc, as the library's other allocations do, so that a
// test can make any of them fail.
cmn_dg_t *heap_alloc(size_t cap) {
  void *mem = malloc(sizeof(cmn_dg_t) + cap);
  if (mem == nullptr) return nullptr;
  auto *dg = static_cast<cmn_dg_t *>(mem);
  dg->alloc_cap = cap;
  dg->pool = nullptr;
  dg->link.prev = dg->link.next = nullptr;
  return dg;
}

// The capacity of the class that holds len bytes (len itself when none
// does).
size_t class_cap(size_t len) {
  const size_t c = class_of(len);
  return c < DG_POOL_CLASSES ? DG_POOL_CLASS_CAP[c] : len;
}

uint8_t *bytes_of(cmn_dg_t *dg) {
  return reinterpret_cast<uint8_t *>(dg + 1);
}

// Lets go of the keeping of the bytes dg borrows. payload_src is left for the
// caller: a datagram let go is freed or set up again, and clearing it would
// cost a cache line per datagram freed.
void let_go(cmn_dg_t *dg) {
  if (dg->payload_lend != nullptr) {
    cmn_dg_lend_drop(dg->payload_lend);
    dg->payload_lend = nullptr;
  }
}

}  // namespace

void cmn_dg_lend_drop(cmn_dg_lend_t *lend) {
  // The release orders every holder's use of the bytes before the free.
  if (lend->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) lend->release(lend);
}

int cmn_dg_borrow_held(cmn_dg_t *dg, const uint8_t *src, size_t len, cmn_dg_lend_t *lend) {
  if (len > cmn_dg_room(dg)) return OX_EBUFFER;
  let_go(dg);
  dg->payload_src = src;
  dg->payload_src_len = len;
  dg->payload_lend = lend;
  return 0;
}

int cmn_dg_borrow(cmn_dg_t *dg, const uint8_t *src, size_t len, cmn_dg_lend_t *lend) {
  if (len > cmn_dg_room(dg)) return OX_EBUFFER;
  if (lend != nullptr) cmn_dg_lend_hold(lend);
  return cmn_dg_borrow_held(dg, src, len, lend);
}

int cmn_dg_join_payload(cmn_dg_t *dg) {
  if (dg->payload_src == nullptr) return 0;
  if (dg->payload_src_len > cmn_dg_room(dg)) return OX_EBUFFER;
  memcpy(dg->data_end, dg->payload_src, static_cast<size_t>(dg->payload_src_len));
  dg->data_end += dg->payload_src_len;
  cmn_dg_release_payload(dg);
  return 0;
}

void cmn_dg_release_payload(cmn_dg_t *dg) {
  let_go(dg);
  dg->payload_src = nullptr;
  dg->payload_src_len = 0;
}

void cmn_dg_init(cmn_dg_t *dg, uint8_t kind, uint8_t *bytes, size_t length) {
  dg->peer.ss_family = 0;
  dg->local.ss_family = 0;
  dg->payload_src = nullptr;
  dg->payload_src_len = 0;
  dg->payload_lend = nullptr;
  dg->free_cb = nullptr;
  dg->rx_time = ox_timeval_t{};
  dg->rx_tick = 0;
  dg->rx_waited_us = 0;
  dg->rx_len = 0;
  dg->block = 0;
  dg->consumed = 0;
  dg->copy_dst = nullptr;
  dg->copy_room = 0;
  dg->free_user = nullptr;
  dg->link.prev = dg->link.next = nullptr;
  dg->begin = dg->start = dg->data_end = dg->header = dg->payload = bytes;
  dg->buf_end = bytes + length;
  if (kind == 0) return;
  const size_t hdr = pkt_hdr_len(kind);
  // Callers size buffers for their packets; a header that does not fit is a
  // programming error, and the cut keeps the cursor inside the buffer.
  assert(hdr <= length);
  const size_t n = hdr <= length ? hdr : length;
  if (n > 0) memset(bytes, 0, n);
  if (length > 0) bytes[0] = kind;
  dg->payload = dg->data_end = bytes + n;
}

void cmn_dg_reinit(cmn_dg_t *dg, uint8_t kind) {
  let_go(dg);
  cmn_dg_init(dg, kind, dg->begin, static_cast<size_t>(dg->buf_end - dg->begin));
}

void cmn_dg_reuse(cmn_dg_t *dg, uint8_t kind) {
  const cmn_dg_free_cb_t cb = dg->free_cb;
  void *const user = dg->free_user;
  cmn_dg_reinit(dg, kind);
  dg->free_cb = cb;
  dg->free_user = user;
}

cmn_dg_t *cmn_dg_alloc(zeltsk_socket_t *s, uint8_t kind, uint32_t size) {
  size_t cap = size;
  if (size != 0) {
    // Room for the protection trailer is always kept behind an exact size, so
    // a packet built to its size can still be protected.
    cap += PKT_TRAILER_LEN;
  } else {
    cap = s->in_dgram_sz > s->out_dgram_sz ? s->in_dgram_sz : s->out_dgram_sz;
    if (cap == 0) cap = CMN_DG_DEFAULT_CAP;
  }
  cmn_dg_t *dg = dg_pool_get(s->pool, cap);
  if (dg == nullptr) {
    OX_LOG(1, "dgb alloc err");
    return nullptr;
  }
  cmn_dg_init(dg, kind, bytes_of(dg), cap);
  dg->free_cb = _cmn_dg_free;
  dg->free_user = s;
  return dg;
}

void _cmn_dg_free(void *, cmn_dg_t *dg) {
  dg_pool_put(dg);
}

void cmn_dg_free(cmn_dg_t *dg) {
  if (dg == nullptr) return;
  let_go(dg);
  if (dg->free_cb != nullptr) {
    dg->free_cb(dg->free_user, dg);
  } else {
    dg_pool_put(dg);
  }
}

cmn_dg_t *cmn_dg_compact(cmn_dg_t *dg) {
  if (dg->pool == nullptr) return dg;
  const size_t used = static_cast<size_t>(dg->data_end - dg->begin);
  if (class_of(used) >= class_of(dg->alloc_cap)) return dg;
  cmn_dg_t *n = dg_pool_get(dg->pool, used);
  if (n == nullptr) return dg;
  dg_pool_t *const pool = n->pool;
  const size_t cap = n->alloc_cap;
  *n = *dg;
  // What dg borrowed, n borrows now.
  dg->payload_lend = nullptr;
  n->pool = pool;
  n->alloc_cap = cap;
  n->link.prev = n->link.next = nullptr;
  uint8_t *const bytes = bytes_of(n);
  memcpy(bytes, dg->begin, used);
  auto rebase = [&](uint8_t *p) { return bytes + (p - dg->begin); };
  n->start = rebase(dg->start);
  n->payload = rebase(dg->payload);
  n->data_end = rebase(dg->data_end);
  n->header = rebase(dg->header);
  n->begin = bytes;
  n->buf_end = bytes + cap;
  if (dg->copy_dst >= dg->begin && dg->copy_dst < dg->buf_end) n->copy_dst = rebase(dg->copy_dst);
  cmn_dg_free(dg);
  return n;
}

size_t cmn_dg_block_footprint(uint32_t block_size) {
  return sizeof(cmn_dg_t) + class_cap(size_t{block_size} + PKT_DATA_HDR_LEN);
}

size_t cmn_dg_compact_footprint(const cmn_dg_t *dg) {
  if (dg->pool == nullptr) return cmn_dg_footprint(dg);
  const size_t c = class_of(static_cast<size_t>(dg->data_end - dg->begin));
  if (c >= class_of(dg->alloc_cap)) return cmn_dg_footprint(dg);
  return sizeof(cmn_dg_t) + DG_POOL_CLASS_CAP[c];
}

int cmn_dg_append(cmn_dg_t *dg, const void *src, size_t len) {
  if (len > cmn_dg_room(dg)) return OX_EBUFFER;
  if (len > 0) memcpy(dg->data_end, src, len);
  dg->data_end += len;
  return 0;
}

void dg_list_init(dg_list_t *l) {
  l->head.prev = l->head.next = &l->head;
}

bool dg_list_empty(const dg_list_t *l) {
  return l->head.next == &l->head;
}

void dg_list_push_back(dg_list_t *l, cmn_dg_t *dg) {
  assert(dg->link.next == nullptr);
  dg_link_t *tail = l->head.prev;
  dg->link.prev = tail;
  dg->link.next = &l->head;
  tail->next = &dg->link;
  l->head.prev = &dg->link;
}

void dg_list_push_front(dg_list_t *l, cmn_dg_t *dg) {
  assert(dg->link.next == nullptr);
  dg_link_t *first = l->head.next;
  dg->link.prev = &l->head;
  dg->link.next = first;
  first->prev = &dg->link;
  l->head.next = &dg->link;
}

void dg_list_insert_before(cmn_dg_t *pos, cmn_dg_t *dg) {
  assert(dg->link.next == nullptr && pos->link.next != nullptr);
  dg_link_t *prev = pos->link.prev;
  dg->link.prev = prev;
  dg->link.next = &pos->link;
  prev->next = &dg->link;
  pos->link.prev = &dg->link;
}

void dg_list_remove(cmn_dg_t *dg) {
  if (dg->link.next == nullptr) return;
  dg->link.prev->next = dg->link.next;
  dg->link.next->prev = dg->link.prev;
  dg->link.prev = dg->link.next = nullptr;
}

cmn_dg_t *dg_list_pop_front(dg_list_t *l) {
  if (dg_list_empty(l)) return nullptr;
  cmn_dg_t *dg = dg_from_link(l->head.next);
  dg_list_remove(dg);
  return dg;
}

void dg_list_splice(dg_list_t *dst, dg_list_t *src) {
  if (dg_list_empty(src)) return;
  dg_link_t *first = src->head.next;
  dg_link_t *last = src->head.prev;
  dg_link_t *tail = dst->head.prev;
  tail->next = first;
  first->prev = tail;
  last->next = &dst->head;
  dst->head.prev = last;
  dg_list_init(src);
}

void dg_list_free(dg_list_t *l) {
  cmn_dg_t *batch[64];
  size_t n = 0;
  while (cmn_dg_t *dg = dg_list_pop_front(l)) {
    batch[n++] = dg;
    if (n == sizeof batch / sizeof batch[0]) {
      cmn_dg_free_many(batch, n);
      n = 0;
    }
  }
  cmn_dg_free_many(batch, n);
}

namespace {

// Sets up p with the idle bounds most[c] and keep[c] already in place.
int pool_setup(dg_pool_t *p) {
  for (size_t c = 0; c < DG_POOL_CLASSES; ++c) {
    p->idle[c] = nullptr;
    p->nfree[c] = 0;
    p->low[c] = 0;
  }
  p->over.store(false, std::memory_order_relaxed);
  p->on_over = nullptr;
  p->over_ctx = nullptr;
  p->in_use = 0;
  p->allocs = 0;
  for (size_t c = 0; c < DG_POOL_CLASSES; ++c) {
    if (p->most[c] == 0) continue;
    p->idle[c] = static_cast<cmn_dg_t **>(calloc(p->most[c], sizeof(cmn_dg_t *)));
    if (p->idle[c] == nullptr) {
      for (size_t k = 0; k < c; ++k) free(p->idle[k]);
      return ENOMEM;
    }
  }
  const int rc = ox_mutex_init(&p->mutex);
  if (rc != 0)
    for (size_t c = 0; c < DG_POOL_CLASSES; ++c) free(p->idle[c]);
  return rc;
}

// Notes that class c lost idle buffers (p's mutex held).
void note_taken(dg_pool_t *p, size_t c) {
  if (p->nfree[c] < p->low[c]) p->low[c] = p->nfree[c];
}

}  // namespace

int dg_pool_init(dg_pool_t *p, size_t max_free) {
  for (size_t c = 0; c < DG_POOL_CLASSES; ++c) p->most[c] = p->keep[c] = max_free;
  return pool_setup(p);
}

int dg_pool_init_bytes(dg_pool_t *p, size_t most_bytes, size_t keep_bytes) {
  for (size_t c = 0; c < DG_POOL_CLASSES; ++c) {
    const size_t each = sizeof(cmn_dg_t) + DG_POOL_CLASS_CAP[c];
    p->most[c] = std::max<size_t>(1, most_bytes / each);
    p->keep[c] = std::min(p->most[c], std::max<size_t>(1, keep_bytes / each));
  }
  return pool_setup(p);
}

void dg_pool_on_over(dg_pool_t *p, void (*on_over)(void *ctx), void *ctx) {
  ox_mutex_acquire(&p->mutex);
  p->on_over = on_over;
  p->over_ctx = ctx;
  ox_mutex_release(&p->mutex);
}

void dg_pool_fini(dg_pool_t *p) {
  assert(p->in_use == 0);
  for (size_t c = 0; c < DG_POOL_CLASSES; ++c) {
    for (size_t k = 0; k < p->nfree[c]; ++k) free(p->idle[c][k]);
    free(p->idle[c]);
    p->idle[c] = nullptr;
    p->nfree[c] = 0;
  }
  ox_mutex_destroy(&p->mutex);
}

size_t dg_pool_trim(dg_pool_t *p) {
  size_t freed = 0;
  for (size_t c = 0; c < DG_POOL_CLASSES; ++c) {
    // What stayed idle the whole period goes, a few at a time so that the
    // lock is held briefly; the frees run outside it.
    cmn_dg_t *drop[256];
    ox_mutex_acquire(&p->mutex);
    size_t excess = p->low[c] > p->keep[c] ? p->low[c] - p->keep[c] : 0;
    p->low[c] = p->nfree[c];
    while (excess > 0) {
      const size_t n = std::min({excess, p->nfree[c], sizeof drop / sizeof drop[0]});
      if (n == 0) break;
      p->nfree[c] -= n;
      memcpy(drop, p->idle[c] + p->nfree[c], n * sizeof drop[0]);
      p->low[c] = std::min(p->low[c], p->nfree[c]);
      excess -= n;
      ox_mutex_release(&p->mutex);
      for (size_t k = 0; k < n; ++k) free(drop[k]);
      freed += n;
      ox_mutex_acquire(&p->mutex);
    }
    ox_mutex_release(&p->mutex);
  }
  ox_mutex_acquire(&p->mutex);
  bool over = false;
  for (size_t c = 0; c < DG_POOL_CLASSES; ++c) over = over || p->nfree[c] > p->keep[c];
  p->over.store(over, std::memory_order_relaxed);
  ox_mutex_release(&p->mutex);
  return freed;
}

cmn_dg_t *dg_pool_get(dg_pool_t *p, size_t cap) {
  if (p == nullptr) return heap_alloc(cap);
  const size_t c = class_of(cap);
  if (c < DG_POOL_CLASSES) {
    cmn_dg_t *dg = nullptr;
    ox_mutex_acquire(&p->mutex);
    if (p->nfree[c] > 0) {
      dg = p->idle[c][--p->nfree[c]];
      ++p->in_use;
      note_taken(p, c);
    }
    ox_mutex_release(&p->mutex);
    if (dg != nullptr) return dg;
    // Warming up: buffers of a class all have the class's size so that any of
    // them serves any request of the class later.
    cap = DG_POOL_CLASS_CAP[c];
  }
  cmn_dg_t *dg = heap_alloc(cap);
  if (dg == nullptr) return nullptr;
  dg->pool = p;
  ox_mutex_acquire(&p->mutex);
  ++p->in_use;
  ++p->allocs;
  ox_mutex_release(&p->mutex);
  return dg;
}

size_t dg_pool_get_many(dg_pool_t *p, size_t cap, cmn_dg_t **out, size_t n) {
  const size_t c = class_of(cap);
  if (p == nullptr || c >= DG_POOL_CLASSES || n == 0) return 0;
  ox_mutex_acquire(&p->mutex);
  const size_t k = n < p->nfree[c] ? n : p->nfree[c];
  cmn_dg_t **top = p->idle[c] + p->nfree[c];
  for (size_t i = 0; i < k; ++i) out[i] = *--top;
  p->nfree[c] -= k;
  p->in_use += k;
  note_taken(p, c);
  ox_mutex_release(&p->mutex);
  return k;
}

namespace {

// Gives dgs[0, n) (all of pool p, none on a list) back under one lock; those
// the pool does not keep are freed after it.
void pool_put_many(dg_pool_t *p, cmn_dg_t *const *dgs, size_t n) {
  cmn_dg_t *drop[64];
  size_t ndrop = 0;
  size_t i = 0;
  // Set when these buffers took the pool over what it keeps: its owner is
  // told once, after the lock.
  void (*tell)(void *) = nullptr;
  void *tell_ctx = nullptr;
  while (i < n) {
    ox_mutex_acquire(&p->mutex);
    for (; i < n && ndrop < sizeof drop / sizeof drop[0]; ++i) {
      cmn_dg_t *dg = dgs[i];
      assert(dg->link.next == nullptr);
      const size_t c = class_of(dg->alloc_cap);
      --p->in_use;
      if (c < DG_POOL_CLASSES && DG_POOL_CLASS_CAP[c] == dg->alloc_cap &&
          p->nfree[c] < p->most[c]) {
        // A stack: the buffer freed last, whose bytes are the likeliest to be
        // still in the processor's caches, goes out first.
        p->idle[c][p->nfree[c]++] = dg;
        if (p->nfree[c] > p->keep[c] && !p->over.load(std::memory_order_relaxed)) {
          p->over.store(true, std::memory_order_relaxed);
          tell = p->on_over;
          tell_ctx = p->over_ctx;
        }
      } else {
        drop[ndrop++] = dg;
      }
    }
    ox_mutex_release(&p->mutex);
    for (size_t k = 0; k < ndrop; ++k) free(drop[k]);
    ndrop = 0;
  }
  if (tell != nullptr) tell(tell_ctx);
}

}  // namespace

void dg_pool_put(cmn_dg_t *dg) {
  if (dg == nullptr) return;
  assert(dg->link.next == nullptr);
  if (dg->pool == nullptr) {
    free(dg);
    return;
  }
  pool_put_many(dg->pool, &dg, 1);
}

void cmn_dg_free_many(cmn_dg_t *const *dgs, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (dgs[k] != nullptr) let_go(dgs[k]);
  size_t i = 0;
  while (i < n) {
    cmn_dg_t *dg = dgs[i];
    // A datagram with a callback of its own, or from the heap, goes alone.
    if (dg == nullptr || dg->pool == nullptr ||
        (dg->free_cb != nullptr && dg->free_cb != _cmn_dg_free)) {
      cmn_dg_free(dg);
      ++i;
      continue;
    }
    // The run of datagrams that go straight back to this one's pool.
    size_t j = i + 1;
    while (j < n && dgs[j] != nullptr && dgs[j]->pool == dg->pool &&
           (dgs[j]->free_cb == nullptr || dgs[j]->free_cb == _cmn_dg_free))
      ++j;
    pool_put_many(dg->pool, dgs + i, j - i);
    i = j;
  }
}

}  // namespace zsk
