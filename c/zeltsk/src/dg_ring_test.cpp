#include "dg_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "zelt_testing/alloc_fail.h"

namespace zsk {
namespace {

// A ring under test beside a model of what it must hold, with datagram
// descriptors to store (the ring looks at nothing but their block number).
struct RingRig {
  dg_ring_t r{};
  std::map<uint64_t, cmn_dg_t *> model;
  std::vector<std::unique_ptr<cmn_dg_t>> dgs;
  uint64_t base = 0;

  ~RingRig() { dg_ring_fini(&r); }
  cmn_dg_t *fresh() {
    dgs.push_back(std::make_unique<cmn_dg_t>());
    return dgs.back().get();
  }
  // Stores a new datagram for b, as the stream does after its claim.
  int put(uint64_t b) {
    cmn_dg_t *dg = fresh();
    int rc = dg_ring_reserve(&r, base, b);
    if (rc == 0) rc = dg_ring_put(&r, base, dg, b);
    if (rc == 0) model[b] = dg;
    return rc;
  }
  // The reader takes every block in order from base while it is there.
  void read() {
    while (cmn_dg_t *dg = dg_ring_take(&r, base)) {
      EXPECT_EQ(model[base], dg) << base;
      model.erase(base++);
    }
  }
  void check() {
    for (const auto &[b, dg] : model) EXPECT_EQ(dg_ring_get(&r, b), dg) << b;
    size_t held = 0;
    for (uint64_t i = 0; i < r.cap; ++i) held += r.slots[i] != nullptr ? 1 : 0;
    EXPECT_EQ(held, model.size());
  }
};

// Blocks arrive in orders a lossy path produces; the reader follows the
// delivered head. Whatever the order, each block is found under its number,
// nothing else is, and the ring grows only as far as the held span needs.
TEST(DgRing, HoldsBlocksInAnyOrder) {
  struct Row {
    const char *what;
    uint64_t first;               // block numbers start here
    std::vector<uint64_t> order;  // offsets from first, in arrival order
    bool reads;                   // the reader keeps up
    uint64_t cap;                 // capacity at the end
  };
  std::vector<uint64_t> ascending(3000), descending(3000), gaps, around;
  std::iota(ascending.begin(), ascending.end(), 0);
  std::iota(descending.rbegin(), descending.rend(), 0);
  // Every fourth block lost, then sent again after the rest.
  for (uint64_t b = 0; b < 4000; ++b)
    if (b % 4 != 0) gaps.push_back(b);
  for (uint64_t b = 0; b < 4000; b += 4) gaps.push_back(b);
  // Three blocks in flight at a time while the reader keeps up: the slots go
  // round the ring many times without it growing.
  for (uint64_t b = 0; b < 10000; b += 3) around.insert(around.end(), {b + 2, b + 1, b});
  const Row rows[] = {
      {"in order, reader behind", 0, ascending, false, 4096},
      {"in order, reader keeping up", 0, ascending, true, DG_RING_FIRST_CAP},
      {"last block first", 0, descending, false, 4096},
      {"losses filled late", 0, gaps, true, 4096},
      {"reordering, round and round", 0, around, true, DG_RING_FIRST_CAP},
      {"numbers far from 0", (uint64_t{1} << 40) - 5, gaps, true, 4096},
      {"numbers at the top of their range", UINT64_MAX - 4100, gaps, false, 4096},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    RingRig g;
    g.base = row.first;
    for (uint64_t off : row.order) {
      ASSERT_EQ(g.put(row.first + off), 0) << off;
      if (row.reads) g.read();
    }
    g.check();
    EXPECT_EQ(g.r.cap, row.cap);
    g.read();
    EXPECT_TRUE(g.model.empty());
    EXPECT_EQ(g.base, row.first + row.order.size());
  }
}

// A block stored twice keeps its first datagram; a block below the reader,
// or one the ring cannot grow to reach, is refused and changes nothing.
TEST(DgRing, RefusesDuplicatesAndWhatItCannotReach) {
  RingRig g;
  g.base = 100;
  ASSERT_EQ(g.put(105), 0);
  cmn_dg_t *first = dg_ring_get(&g.r, 105);
  EXPECT_EQ(g.put(105), DG_RING_TAKEN);
  EXPECT_EQ(dg_ring_get(&g.r, 105), first);
  EXPECT_EQ(g.put(99), DG_RING_NOMEM);
  EXPECT_EQ(g.put(UINT64_MAX), DG_RING_NOMEM);
  EXPECT_EQ(dg_ring_get(&g.r, 100 + 1024 + 105 - 100), nullptr);  // the same slot as 105
  int rc;
  {
    ztest::FailAllocs fail;
    rc = dg_ring_reserve(&g.r, g.base, 100 + DG_RING_FIRST_CAP);
  }
  EXPECT_EQ(rc, DG_RING_NOMEM);
  EXPECT_EQ(g.r.cap, DG_RING_FIRST_CAP);
  g.check();
  EXPECT_EQ(g.put(100 + DG_RING_FIRST_CAP), 0);
  g.check();
}

// A long random run against the model: arrivals scattered over a window
// ahead of the reader, duplicates among them, the reader taking what is in
// order now and then.
TEST(DgRing, MatchesAModelOverALongRun) {
  std::mt19937_64 rng(11);
  RingRig g;
  for (int i = 0; i < 200000; ++i) {
    const uint64_t b = g.base + rng() % 5000;
    const int rc = g.put(b);
    ASSERT_TRUE(rc == 0 || rc == DG_RING_TAKEN) << rc;
    if (rng() % 8 == 0) g.read();
  }
  g.check();
  EXPECT_LE(g.r.cap, 8192u);
}

}  // namespace
}  // namespace zsk
