#include "dgram.h"

#include "sock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "pkt.h"

namespace zsk {
namespace {

struct Sock {
  zeltsk_socket_t s{};
  Sock(uint32_t in, uint32_t out, dg_pool_t *pool = nullptr) {
    s.in_dgram_sz = in;
    s.out_dgram_sz = out;
    s.pool = pool;
  }
};

TEST(Dgram, AllocCapacity) {
  struct Row {
    uint32_t in, out, size;
    size_t cap;
  };
  const Row rows[] = {
      {0, 0, 0, 1492},                                  // no sizes yet
      {1500, 9000, 0, 9000},                            // the larger direction
      {9000, 1500, 0, 9000}, {1500, 1500, 1024, 1048},  // exact sizes keep room for the trailer
      {0, 0, 70000, 70024},                             // beyond the pool's classes
  };
  dg_pool_t pool;
  ASSERT_EQ(dg_pool_init(&pool, 8), 0);
  for (dg_pool_t *p : {static_cast<dg_pool_t *>(nullptr), &pool}) {
    for (const Row &r : rows) {
      Sock k(r.in, r.out, p);
      cmn_dg_t *dg = cmn_dg_alloc(&k.s, 0, r.size);
      ASSERT_NE(dg, nullptr);
      EXPECT_EQ(static_cast<size_t>(dg->buf_end - dg->begin), r.cap) << r.size;
      EXPECT_EQ(cmn_dg_len(dg), 0u);
      EXPECT_EQ(dg->free_user, &k.s);
      // The whole capacity is writable (ASan checks the bound).
      memset(dg->begin, 0xAB, r.cap);
      cmn_dg_free(dg);
    }
  }
  EXPECT_EQ(pool.in_use, 0u);
  dg_pool_fini(&pool);
}

// A datagram to be held moves from its receive buffer, sized for the
// largest datagram, into one of the smallest class that holds it; one that
// fits already, or one outside any pool, stays as it is.
TEST(Dgram, CompactMovesIntoTheSmallestClass) {
  dg_pool_t pool;
  ASSERT_EQ(dg_pool_init(&pool, 8), 0);
  Sock k(0, 0, &pool);
  cmn_dg_t *dg = cmn_dg_alloc(&k.s, 0, 10000);
  ASSERT_NE(dg, nullptr);
  const uint8_t pkt[14] = {0x58, 7, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 'h', 'i'};
  memcpy(dg->begin, pkt, sizeof pkt);
  dg->data_end = dg->begin + sizeof pkt;
  dg->payload = dg->begin + 12;
  dg->rx_tick = 77;
  cmn_dg_t *c = cmn_dg_compact(dg);
  ASSERT_NE(c, dg);
  EXPECT_EQ(c->buf_end - c->begin, static_cast<ptrdiff_t>(DG_POOL_CLASS_CAP[0]));
  ASSERT_EQ(cmn_dg_len(c), sizeof pkt);
  EXPECT_EQ(memcmp(c->start, pkt, sizeof pkt), 0);
  EXPECT_EQ(c->payload, c->start + 12);
  EXPECT_EQ(c->rx_tick, 77u);
  EXPECT_EQ(c->free_user, &k.s);
  EXPECT_EQ(pool.in_use, 1u);  // the receive buffer went back
  EXPECT_EQ(cmn_dg_compact(c), c);
  cmn_dg_free(c);
  Sock heap(0, 0);
  cmn_dg_t *h = cmn_dg_alloc(&heap.s, 0, 10000);
  h->data_end = h->begin + 10;
  EXPECT_EQ(cmn_dg_compact(h), h);
  cmn_dg_free(h);
  EXPECT_EQ(pool.in_use, 0u);
  dg_pool_fini(&pool);
}

TEST(Dgram, InitForKind) {
  struct Row {
    uint8_t kind;
    size_t hdr;
  };
  const Row rows[] = {{0, 0},     {PROTOCOL_INIT, 8}, {PROTOCOL_CLOSE, 128}, {PROTOCOL_CONTROL, 16},
                      {0x5A, 12}, {PROTOCOL_NOP, 0}};
  Sock k(0, 0);
  for (const Row &r : rows) {
    cmn_dg_t *dg = cmn_dg_alloc(&k.s, 0, 200);
    memset(dg->begin, 0xFF, 200);
    dg->peer.ss_family = AF_INET;
    cmn_dg_reinit(dg, r.kind);
    EXPECT_EQ(dg->peer.ss_family, 0);
    EXPECT_EQ(dg->start, dg->begin);
    EXPECT_EQ(dg->header, dg->begin);
    EXPECT_EQ(static_cast<size_t>(dg->payload - dg->start), r.hdr);
    EXPECT_EQ(cmn_dg_len(dg), r.hdr);
    if (r.kind != 0) {
      EXPECT_EQ(dg->begin[0], r.kind);
      for (size_t i = 1; i < r.hdr; ++i) ASSERT_EQ(dg->begin[i], 0) << i;
    } else {
      EXPECT_EQ(dg->begin[0], 0xFF);  // a receive buffer is left as it is
    }
    // The receive state of the previous use is cleared; free callback is not.
    EXPECT_EQ(dg->rx_len, 0);
    dg->free_cb = _cmn_dg_free;
    cmn_dg_free(dg);
  }
}

// A packet handler that turns a received datagram into its answer keeps the
// free callback that accounts the datagram to its socket; a bare reinit
// clears it (and the payload source) like a fresh init.
TEST(Dgram, ReuseKeepsTheAccounting) {
  struct Counter {
    int frees = 0;
  } counter;
  auto count = [](void *user, cmn_dg_t *dg) {
    static_cast<Counter *>(user)->frees++;
    _cmn_dg_free(nullptr, dg);
  };
  dg_pool_t pool;
  ASSERT_EQ(dg_pool_init(&pool, 4), 0);
  Sock k(0, 0, &pool);
  cmn_dg_t *dg = cmn_dg_alloc(&k.s, 0, 0);
  dg->free_cb = count;
  dg->free_user = &counter;
  const uint8_t block[3] = {1, 2, 3};
  dg->payload_src = block;
  dg->payload_src_len = 3;
  dg->block = 9;
  cmn_dg_reuse(dg, PROTOCOL_CONTROL);
  EXPECT_EQ(dg->free_cb, static_cast<cmn_dg_free_cb_t>(count));
  EXPECT_EQ(dg->free_user, &counter);
  EXPECT_EQ(dg->payload_src, nullptr);
  EXPECT_EQ(dg->payload_src_len, 0u);
  EXPECT_EQ(dg->block, 0u);
  EXPECT_EQ(dg->begin[0], PROTOCOL_CONTROL);
  cmn_dg_free(dg);
  EXPECT_EQ(counter.frees, 1);
  EXPECT_EQ(pool.in_use, 0u);

  dg = cmn_dg_alloc(&k.s, 0, 0);
  dg->free_cb = count;
  dg->free_user = &counter;
  cmn_dg_reinit(dg, PROTOCOL_CONTROL);
  EXPECT_EQ(dg->free_cb, nullptr);
  EXPECT_EQ(dg->free_user, nullptr);
  cmn_dg_free(dg);  // back to its pool, but not through the callback
  EXPECT_EQ(counter.frees, 1);
  EXPECT_EQ(pool.in_use, 0u);
  dg_pool_fini(&pool);
}

TEST(Dgram, AppendStopsAtTheBufferEnd) {
  Sock k(0, 0);
  cmn_dg_t *dg = cmn_dg_alloc(&k.s, PROTOCOL_CONTROL, 16);  // 16 + 24 trailer
  const uint8_t block[40] = {1, 2, 3};
  EXPECT_EQ(cmn_dg_room(dg), 24u);
  EXPECT_EQ(cmn_dg_append(dg, block, 25), OX_EBUFFER);
  EXPECT_EQ(cmn_dg_len(dg), 16u);
  EXPECT_EQ(cmn_dg_append(dg, block, 24), 0);
  EXPECT_EQ(cmn_dg_room(dg), 0u);
  EXPECT_EQ(dg->begin[16], 1);
  cmn_dg_free(dg);
}

TEST(Dgram, ListsKeepOrderAndSplice) {
  Sock k(0, 0);
  dg_list_t a, b;
  dg_list_init(&a);
  dg_list_init(&b);
  std::vector<cmn_dg_t *> dgs;
  for (int i = 0; i < 5; ++i) {
    dgs.push_back(cmn_dg_alloc(&k.s, PROTOCOL_INIT, 8));
    dg_list_push_back(i < 3 ? &a : &b, dgs.back());
  }
  dg_list_remove(dgs[1]);
  dg_list_splice(&a, &b);
  EXPECT_TRUE(dg_list_empty(&b));
  for (int want : {0, 2, 3, 4}) EXPECT_EQ(dg_list_pop_front(&a), dgs[want]);
  EXPECT_EQ(dg_list_pop_front(&a), nullptr);
  dg_list_push_back(&a, dgs[0]);
  dg_list_push_back(&a, dgs[1]);
  dg_list_free(&a);
  for (int i = 2; i < 5; ++i) cmn_dg_free(dgs[i]);
}

TEST(Dgram, PoolRecyclesAfterWarmUp) {
  dg_pool_t pool;
  ASSERT_EQ(dg_pool_init(&pool, 64), 0);
  Sock k(1500, 1500, &pool);
  std::vector<cmn_dg_t *> held;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 32; ++i) held.push_back(cmn_dg_alloc(&k.s, 0, 0));
    for (int i = 0; i < 8; ++i) held.push_back(cmn_dg_alloc(&k.s, PROTOCOL_CONTROL, 4000));
    EXPECT_EQ(pool.in_use, 40u);
    for (cmn_dg_t *dg : held) cmn_dg_free(dg);
    held.clear();
  }
  EXPECT_EQ(pool.allocs, 40u);  // only the first round allocated
  EXPECT_EQ(pool.in_use, 0u);
  dg_pool_fini(&pool);
}

TEST(Dgram, PoolKeepsAtMostMaxFree) {
  dg_pool_t pool;
  ASSERT_EQ(dg_pool_init(&pool, 2), 0);
  Sock k(0, 0, &pool);
  cmn_dg_t *d[4];
  for (auto &dg : d) dg = cmn_dg_alloc(&k.s, 0, 0);
  for (auto &dg : d) cmn_dg_free(dg);
  for (auto &dg : d) dg = cmn_dg_alloc(&k.s, 0, 0);
  EXPECT_EQ(pool.allocs, 6u);
  for (auto &dg : d) cmn_dg_free(dg);
  dg_pool_fini(&pool);
}

// The pool hands back the buffer freed last first, whether buffers come back
// one by one or many at once and go out one by one or many at once: its bytes
// are the likeliest to be still in the processor's caches.
TEST(Dgram, PoolHandsBackTheMostRecentlyFreedFirst) {
  dg_pool_t pool;
  ASSERT_EQ(dg_pool_init(&pool, 8), 0);
  Sock k(0, 0, &pool);
  cmn_dg_t *d[4];
  for (auto &dg : d) dg = cmn_dg_alloc(&k.s, 0, 0);
  cmn_dg_free(d[2]);
  cmn_dg_t *const run[] = {d[0], d[3]};
  cmn_dg_free_many(run, 2);
  cmn_dg_free(d[1]);
  // Freed in the order 2, 0, 3, 1: taken back in the reverse order.
  EXPECT_EQ(cmn_dg_alloc(&k.s, 0, 0), d[1]);
  cmn_dg_t *many[2] = {};
  EXPECT_EQ(dg_pool_get_many(&pool, DG_POOL_CLASS_CAP[0], many, 2), 2u);
  EXPECT_EQ(many[0], d[3]);
  EXPECT_EQ(many[1], d[0]);
  EXPECT_EQ(dg_pool_get(&pool, 100), d[2]);
  EXPECT_EQ(pool.allocs, 4u);
  dg_pool_put(d[2]);
  dg_pool_put(many[0]);
  dg_pool_put(many[1]);
  cmn_dg_free(d[1]);
  dg_pool_fini(&pool);
}

// Freeing many at once: datagrams of one pool go back together, those of
// another pool, of the heap or with a callback of their own each go their
// way; the pool keeps at most max_free and frees the rest. Taking many at
// once takes only idle buffers of the class asked for.
TEST(Dgram, PoolTakesAndGivesBackManyAtOnce) {
  dg_pool_t a, b;
  ASSERT_EQ(dg_pool_init(&a, 3), 0);
  ASSERT_EQ(dg_pool_init(&b, 8), 0);
  Sock ka(0, 0, &a), kb(0, 0, &b), kh(0, 0, nullptr);
  int own_frees = 0;
  cmn_dg_t *own = cmn_dg_alloc(&kb.s, 0, 0);
  own->free_user = &own_frees;
  own->free_cb = [](void *user, cmn_dg_t *dg) {
    ++*static_cast<int *>(user);
    dg_pool_put(dg);
  };
  cmn_dg_t *mixed[] = {cmn_dg_alloc(&ka.s, 0, 0),
                       cmn_dg_alloc(&ka.s, 0, 0),
                       nullptr,
                       cmn_dg_alloc(&kb.s, 0, 0),
                       own,
                       cmn_dg_alloc(&kh.s, 0, 0),
                       cmn_dg_alloc(&ka.s, 0, 0),
                       cmn_dg_alloc(&ka.s, 0, 0),
                       cmn_dg_alloc(&ka.s, 0, 0)};
  EXPECT_EQ(a.in_use, 5u);
  EXPECT_EQ(b.in_use, 2u);
  cmn_dg_free_many(mixed, sizeof mixed / sizeof mixed[0]);
  EXPECT_EQ(own_frees, 1);
  EXPECT_EQ(a.in_use, 0u);
  EXPECT_EQ(b.in_use, 0u);
  EXPECT_EQ(a.nfree[0], 3u);  // two of five freed: max_free is 3
  EXPECT_EQ(b.nfree[0], 2u);

  cmn_dg_t *out[8] = {};
  EXPECT_EQ(dg_pool_get_many(&a, 10000, out, 8), 0u);  // no idle buffer of that class
  EXPECT_EQ(dg_pool_get_many(&a, 100, out, 8), 3u);
  EXPECT_EQ(a.in_use, 3u);
  EXPECT_EQ(a.nfree[0], 0u);
  dg_list_t l;
  dg_list_init(&l);
  for (int i = 0; i < 3; ++i) dg_list_push_back(&l, out[i]);
  dg_list_free(&l);
  EXPECT_EQ(a.in_use, 0u);
  EXPECT_EQ(a.nfree[0], 3u);
  dg_pool_fini(&a);
  dg_pool_fini(&b);
}

// A burst of buffers given back stays in the pool for as long as it may be
// taken again: a trim frees only what stayed idle since the trim before, and
// never what the class keeps for good.
TEST(Dgram, PoolTrimFreesOnlyWhatStayedIdleAPeriod) {
  const size_t each = sizeof(cmn_dg_t) + DG_POOL_CLASS_CAP[0];
  dg_pool_t pool;
  ASSERT_EQ(dg_pool_init_bytes(&pool, 8 * each, 2 * each), 0);
  Sock k(0, 0, &pool);
  cmn_dg_t *d[8];
  for (auto &dg : d) dg = cmn_dg_alloc(&k.s, 0, 0);
  EXPECT_FALSE(pool.over.load());
  cmn_dg_free_many(d, 8);
  EXPECT_EQ(pool.nfree[0], 8u);
  EXPECT_TRUE(pool.over.load());

  // Given back just now: none of them has been idle for a whole period.
  EXPECT_EQ(dg_pool_trim(&pool), 0u);
  // One is taken and given back within the period: seven stayed idle, of
  // which the class keeps two.
  cmn_dg_free(cmn_dg_alloc(&k.s, 0, 0));
  EXPECT_EQ(dg_pool_trim(&pool), 5u);
  EXPECT_EQ(pool.nfree[0], 3u);
  EXPECT_TRUE(pool.over.load());
  EXPECT_EQ(dg_pool_trim(&pool), 1u);
  EXPECT_EQ(pool.nfree[0], 2u);
  EXPECT_FALSE(pool.over.load());
  EXPECT_EQ(dg_pool_trim(&pool), 0u);
  // Beyond what a class may hold at all, buffers go straight back.
  cmn_dg_t *more[10];
  for (auto &dg : more) dg = cmn_dg_alloc(&k.s, 0, 0);
  cmn_dg_free_many(more, 10);
  EXPECT_EQ(pool.nfree[0], 8u);
  dg_pool_fini(&pool);
}

// The owner of a pool hears when buffers given back take it over what it
// keeps, so that a trim asleep with nothing due wakes for them: once per
// crossing, whichever way they come back, not once per buffer.
TEST(Dgram, PoolTellsItsOwnerOnceWhenItGoesOverWhatItKeeps) {
  const size_t each = sizeof(cmn_dg_t) + DG_POOL_CLASS_CAP[0];
  dg_pool_t pool;
  ASSERT_EQ(dg_pool_init_bytes(&pool, 8 * each, 2 * each), 0);
  int told = 0;
  dg_pool_on_over(
      &pool, [](void *ctx) { ++*static_cast<int *>(ctx); }, &told);
  Sock k(0, 0, &pool);
  cmn_dg_t *d[6];
  for (auto &dg : d) dg = cmn_dg_alloc(&k.s, 0, 0);
  cmn_dg_free(d[0]);
  cmn_dg_free(d[1]);
  EXPECT_EQ(told, 0);  // what the class keeps for good
  cmn_dg_free(d[2]);
  EXPECT_EQ(told, 1);
  cmn_dg_free_many(d + 3, 3);
  EXPECT_EQ(told, 1);
  // Trimmed back to what it keeps, the pool is told of the next crossing.
  EXPECT_EQ(dg_pool_trim(&pool), 0u);
  EXPECT_EQ(dg_pool_trim(&pool), 4u);
  ASSERT_FALSE(pool.over.load());
  for (auto &dg : d) dg = cmn_dg_alloc(&k.s, 0, 0);
  cmn_dg_free_many(d, 6);
  EXPECT_EQ(told, 2);
  dg_pool_fini(&pool);
}

}  // namespace
}  // namespace zsk
