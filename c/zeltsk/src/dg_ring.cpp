#include "dg_ring.h"

#include <cstdlib>

namespace zsk {
namespace {

// Moves every datagram of r into a ring of cap slots (a power of two that
// spans them all); false without memory, r unchanged.
bool regrow(dg_ring_t *r, uint64_t cap) {
  auto *slots = static_cast<cmn_dg_t **>(calloc(cap, sizeof(cmn_dg_t *)));
  if (slots == nullptr) return false;
  for (uint64_t i = 0; i < r->cap; ++i) {
    cmn_dg_t *dg = r->slots[i];
    if (dg != nullptr) slots[dg->block & (cap - 1)] = dg;
  }
  free(r->slots);
  r->slots = slots;
  r->cap = cap;
  return true;
}

}  // namespace

int dg_ring_reserve(dg_ring_t *r, uint64_t base, uint64_t b) {
  // A block below base wraps to a span no ring reaches.
  const uint64_t span = b - base + 1;
  if (span != 0 && span <= r->cap) return 0;
  // Every block held lies in [base, b], so a ring that spans it keeps each
  // in a slot of its own.
  uint64_t cap = r->cap != 0 ? r->cap : DG_RING_FIRST_CAP;
  while (cap < span && cap <= SIZE_MAX / sizeof(cmn_dg_t *) / 2) cap *= 2;
  if (span == 0 || cap < span || !regrow(r, cap)) return DG_RING_NOMEM;
  return 0;
}

int dg_ring_put(dg_ring_t *r, uint64_t base, cmn_dg_t *dg, uint64_t b) {
  const int rc = dg_ring_reserve(r, base, b);
  if (rc != 0) return rc;
  cmn_dg_t *&slot = r->slots[b & (r->cap - 1)];
  if (slot != nullptr) return DG_RING_TAKEN;
  dg->block = b;
  slot = dg;
  return 0;
}

cmn_dg_t *dg_ring_take(dg_ring_t *r, uint64_t b) {
  cmn_dg_t *dg = dg_ring_get(r, b);
  if (dg != nullptr) r->slots[b & (r->cap - 1)] = nullptr;
  return dg;
}

void dg_ring_fini(dg_ring_t *r) {
  free(r->slots);
  r->slots = nullptr;
  r->cap = 0;
}

}  // namespace zsk
