/*
 * Tests the retransmission tree by running the same random operations on it and on a std::map,
 * which serves as the model for result codes, contents and order. Between operations check_tree
 * walks the whole tree and verifies its structure, its count and its cached minimum against the
 * map. Separate tests cover the ends of the block range and failed allocations. The map is keyed
 * by block, while the tree's own keys are one higher.
 */
#include "rbt.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

// Checks the red-black and search-tree properties under x; returns its black
// height (the sentinel counts 1).
int check(const zsk_rbt_t *t, const zsk_rbt_node_t *x, uint64_t lo, uint64_t hi, uint32_t *n) {
  if (x == &t->sentinel) return 1;
  ++*n;
  EXPECT_EQ(x->in_use, 1u);
  EXPECT_TRUE(x->key >= lo && x->key <= hi);
  if (x->colour == 1) {
    EXPECT_EQ(x->left->colour, 0u);
    EXPECT_EQ(x->right->colour, 0u);
  }
  // Sentinel children are skipped because one sentinel serves many parents, so its parent link
  // cannot match them.
  for (const zsk_rbt_node_t *c : {x->left, x->right}) {
    if (c != &t->sentinel) {
      EXPECT_EQ(c->parent, x);
    }
  }
  const int l = check(t, x->left, lo, x->key - 1, n);
  const int r = check(t, x->right, x->key + 1, hi, n);
  // Both sides must cross the same number of black nodes. A black leaf sees 1 from each sentinel
  // child and returns 2; a red leaf returns 1.
  EXPECT_EQ(l, r);
  return l + (x->colour == 0 ? 1 : 0);
}

void check_tree(const zsk_rbt_t *t, const std::map<uint64_t, std::pair<uint16_t, uint16_t>> &m) {
  // This also holds for an empty tree, where the root is the black sentinel.
  EXPECT_EQ(t->root->colour, 0u);
  EXPECT_EQ(t->sentinel.colour, 0u);
  uint32_t n = 0;
  check(t, t->root, 1, UINT64_MAX, &n);
  EXPECT_EQ(n, m.size());
  EXPECT_EQ(zsk_rbt_count(t), m.size());
  uint64_t key;
  uint32_t in_use;
  if (m.empty()) {
    EXPECT_EQ(zsk_find_min(t, &key, &in_use), ZSK_RBT_ABSENT);
  } else {
    ASSERT_EQ(zsk_find_min(t, &key, &in_use), 0);
    EXPECT_EQ(key, m.begin()->first + 1);
  }
}

// Random operations on small key ranges, so that duplicates, a full pool and
// deletions of inner nodes all happen often, compared with std::map.
TEST(Rbt, AgainstStdMap) {
  struct Row {
    uint32_t pool;
    uint64_t keys;
    int ops;
  };
  // Each row gives pool size, number of distinct blocks and operations. There are more blocks than
  // nodes, as with 24 blocks for 16 nodes, so the pool can run full.
  const Row rows[] = {{1, 4, 200}, {16, 24, 20000}, {64, 200, 20000}, {5760, 20000, 60000}};
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937_64 rng(11);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.pool);
    zsk_rbt_t *t = zsk_rbt_init("1:", r.pool);
    ASSERT_NE(t, nullptr);
    std::map<uint64_t, std::pair<uint16_t, uint16_t>> m;
    for (int i = 0; i < r.ops; ++i) {
      const uint64_t b = rng() % r.keys;
      const uint16_t idx = static_cast<uint16_t>(rng()), tick = static_cast<uint16_t>(rng());
      // Half the operations insert, a quarter take the minimum and a quarter delete by key, so the
      // tree tends to fill.
      switch (rng() % 4) {
        case 0:
        case 1: {
          const int rc = zsk_rbt_insert(t, b, idx, tick);
          // Presence is tested before fullness, in the same order as zsk_rbt_insert: a duplicate
          // in a full pool must report ZSK_RBT_EXISTS.
          if (m.count(b) != 0) {
            ASSERT_EQ(rc, ZSK_RBT_EXISTS);
            m[b].second = tick;  // only the tick is refreshed
          } else if (m.size() == r.pool) {
            ASSERT_EQ(rc, ZSK_RBT_FULL);
          } else {
            ASSERT_EQ(rc, 0);
            m[b] = {idx, tick};
          }
          break;
        }
        case 2: {
          uint64_t got;
          uint16_t gi, gt;
          const int rc = zsk_rbt_getmin(t, &got, &gi, &gt);
          if (m.empty()) {
            ASSERT_EQ(rc, ZSK_RBT_ABSENT);
          } else {
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(got, m.begin()->first);
            ASSERT_EQ(std::make_pair(gi, gt), m.begin()->second);
            m.erase(m.begin());
          }
          break;
        }
        default: {
          uint32_t in_use;
          // Erasing from the map first tells whether the block was pending; the tree's lookup and
          // deletion must then agree.
          const bool present = m.erase(b) != 0;
          ASSERT_EQ(zsk_find(t, b + 1, &in_use), present ? 0 : ZSK_RBT_ABSENT);
          ASSERT_EQ(zsk_delte(t, b + 1), present ? 0 : ZSK_RBT_ABSENT);
        }
      }
      // The check visits every node, so larger pools get it only on every 97th operation.
      if (i % 97 == 0 || r.pool <= 16) check_tree(t, m);
    }
    // Draining yields every block in ascending order.
    uint64_t got;
    uint16_t gi, gt;
    for (const auto &kv : m) {
      ASSERT_EQ(zsk_rbt_getmin(t, &got, &gi, &gt), 0);
      EXPECT_EQ(got, kv.first);
    }
    EXPECT_EQ(zsk_rbt_getmin(t, &got, &gi, &gt), ZSK_RBT_ABSENT);
    zsk_rbt_free(t);
  }
}

TEST(Rbt, EdgeKeys) {
  zsk_rbt_t *t = zsk_rbt_init(nullptr, 4);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(zsk_rbt_insert(t, UINT64_MAX, 1, 1), ZSK_RBT_BAD_KEY);
  // This block becomes key UINT64_MAX, the largest possible. Block 0 is added after it, so the
  // cached minimum has to move to the newer node.
  EXPECT_EQ(zsk_rbt_insert(t, UINT64_MAX - 1, 2, 3), 0);
  EXPECT_EQ(zsk_rbt_insert(t, 0, 4, 5), 0);
  uint64_t b;
  uint16_t idx, tick;
  ASSERT_EQ(zsk_rbt_getmin(t, &b, &idx, &tick), 0);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(idx, 4);
  ASSERT_EQ(zsk_rbt_getmin(t, &b, &idx, &tick), 0);
  EXPECT_EQ(b, UINT64_MAX - 1);
  EXPECT_EQ(tick, 3);
  zsk_rbt_free(t);
  zsk_rbt_free(nullptr);
}

TEST(Rbt, InitWithoutMemory) {
  ztest::LogLines log(1);
  // The tree's record, then its node pool (fresh pages).
  for (int after : {0, 1}) {
    ztest::FailAllocs fail(after);
    EXPECT_EQ(zsk_rbt_init("5:", 16), nullptr) << after;
  }
  // Each message is expected once over both rounds, which shows that the two failures take
  // different paths.
  EXPECT_EQ(log.Count("RBT cannot allocate memory", 1), 1);
  EXPECT_EQ(log.Count("5:RBT memory allocation failure", 1), 1);
}

}  // namespace
}  // namespace zsk
