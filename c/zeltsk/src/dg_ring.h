// The received datagrams a byte stream holds, indexed by block number: a ring
// of pointers whose slot for block b is b modulo its capacity. Storing and
// finding a block take constant time however far out of order blocks
// arrive; the ring doubles when a block lies beyond what it spans.
#pragma once

#include <cstdint>

#include "dgram.h"

namespace zsk {

// Slots of a ring's first allocation.
constexpr uint32_t DG_RING_FIRST_CAP = 1024;

struct dg_ring_t {
  /* private */
  // slots holds cap datagram pointers (null: empty); null until the first
  // put. The datagram of block b sits in slot b & (cap - 1).
  cmn_dg_t **slots;
  // cap is a power of two, 0 before the first put.
  uint64_t cap;
};

// Results of dg_ring_put besides 0.
constexpr int DG_RING_TAKEN = 17;  // the block is held already
constexpr int DG_RING_NOMEM = 12;  // the ring could not grow to reach it

// Makes the ring span blocks base to b, growing it when it does not: base is
// the lowest block the ring may still hold (the reader's next), so every
// block held lies in that span. 0, or DG_RING_NOMEM (nothing changes).
int dg_ring_reserve(dg_ring_t *r, uint64_t base, uint64_t b);
// Stores dg (owned by the ring from then on) for block b, after
// dg_ring_reserve for base and b: 0, DG_RING_TAKEN (b's slot is in use), or
// DG_RING_NOMEM; on failure dg stays the caller's.
int dg_ring_put(dg_ring_t *r, uint64_t base, cmn_dg_t *dg, uint64_t b);
// The datagram held for block b, or null.
inline cmn_dg_t *dg_ring_get(const dg_ring_t *r, uint64_t b) {
  if (r->cap == 0) return nullptr;
  cmn_dg_t *dg = r->slots[b & (r->cap - 1)];
  return dg != nullptr && dg->block == b ? dg : nullptr;
}
// Takes the datagram held for block b out of the ring (null when none).
cmn_dg_t *dg_ring_take(dg_ring_t *r, uint64_t b);
// Frees the slots (not the datagrams: take them out first).
void dg_ring_fini(dg_ring_t *r);

}  // namespace zsk
