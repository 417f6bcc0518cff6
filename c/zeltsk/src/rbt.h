// The sender's tree of pending retransmissions: a red-black tree over a node
// pool allocated once, ordered by block number, with the minimum cached so that
// taking the next retransmission does not search.
#pragma once

#include <cstdint>

namespace zsk {

// One node; free nodes are chained through their right link.
struct zsk_rbt_node_t {
  // left is the left child (the tree's sentinel when absent).
  zsk_rbt_node_t *left;
  // right is the right child, or the next free node while the node is free.
  zsk_rbt_node_t *right;
  // parent is the parent (the sentinel at the root).
  zsk_rbt_node_t *parent;
  // colour is 1 for red, 0 for black.
  uint32_t colour;
  // key is the block number plus 1.
  uint64_t key;
  // rex_index is the retransmission index the request carried.
  uint16_t rex_index;
  // tick is the tick of the request.
  uint16_t tick;
  // in_use is 1 while the node is in the tree.
  uint32_t in_use;
};

// A tree with its node pool, allocated by zsk_rbt_init.
struct zsk_rbt_t {
  /* private */
  // log_prefix begins the tree's log lines (borrowed; never null).
  const char *log_prefix;
  // size is the number of nodes in the pool.
  uint32_t size;
  // count is the number of nodes in the tree.
  uint32_t count;
  // min is the node with the smallest key (the sentinel when empty).
  zsk_rbt_node_t *min;
  // root is the root (the sentinel when empty).
  zsk_rbt_node_t *root;
  // free_list is the first node given back, or null; reused before a fresh
  // one.
  zsk_rbt_node_t *free_list;
  // fresh is the number of pool nodes ever taken: nodes from fresh on were
  // never used, and their memory is not touched until they are.
  uint32_t fresh;
  // nodes is the pool (zsk_pages_alloc).
  zsk_rbt_node_t *nodes;
  // sentinel stands for every absent child and the root's parent. Each tree
  // has its own: deletion writes the sentinel's parent, and trees of different
  // sockets are changed on different threads at once.
  zsk_rbt_node_t sentinel;
};

// Results besides 0.
constexpr int ZSK_RBT_FULL = 17;     // no free node
constexpr int ZSK_RBT_EXISTS = 18;   // the key was present: its tick was replaced
constexpr int ZSK_RBT_ABSENT = 19;   // no such key, or the tree is empty
constexpr int ZSK_RBT_BAD_KEY = 20;  // the block number cannot be a key

// A tree of count nodes; log_prefix (borrowed, null: "") begins its log lines.
// Null when memory is exhausted ("RBT cannot allocate memory" or
// "%sRBT memory allocation failure" at level 1).
zsk_rbt_t *zsk_rbt_init(const char *log_prefix, uint32_t count);
// Frees the tree and its pool; null does nothing.
void zsk_rbt_free(zsk_rbt_t *t);
// Adds block with its request's index and tick: 0; ZSK_RBT_EXISTS when the
// block is pending already (its tick is replaced); ZSK_RBT_FULL; or
// ZSK_RBT_BAD_KEY for block all ones.
int zsk_rbt_insert(zsk_rbt_t *t, uint64_t block, uint16_t rex_index, uint16_t tick);
// Removes the smallest block and returns it with its index and tick: 0, or
// ZSK_RBT_ABSENT when the tree is empty.
int zsk_rbt_getmin(zsk_rbt_t *t, uint64_t *block, uint16_t *rex_index, uint16_t *tick);
// Deletes the node with key (block + 1): 0 or ZSK_RBT_ABSENT.
int zsk_delte(zsk_rbt_t *t, uint64_t key);
// Looks key up: 0 with *in_use set, or ZSK_RBT_ABSENT.
int zsk_find(const zsk_rbt_t *t, uint64_t key, uint32_t *in_use);
// The smallest key: 0 with *key and *in_use set, or ZSK_RBT_ABSENT.
int zsk_find_min(const zsk_rbt_t *t, uint64_t *key, uint32_t *in_use);
// Number of pending blocks.
inline uint32_t zsk_rbt_count(const zsk_rbt_t *t) {
  return t->count;
}

// Deletes node z from the tree and returns it to the pool.
void zsk_delte_node(zsk_rbt_t *t, zsk_rbt_node_t *z);
// The node with the smallest key under x (x itself when it has no left child).
zsk_rbt_node_t *zsk_find_min_node(const zsk_rbt_t *t, zsk_rbt_node_t *x);

}  // namespace zsk
