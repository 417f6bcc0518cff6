/*
 * Keeps pending block numbers in a red-black tree whose nodes come from a fixed pool and whose
 * smallest node is cached. Blocks are stored under block + 1, so key 0 belongs to no node.
 * Insertion descends to a leaf, takes a node from the free list or the unused end of the pool, and
 * rebalances; deletion relinks nodes, repairs the black heights and puts the node on the free
 * list. A black sentinel stands for missing children, so the repair loops need no null checks. No
 * lock is taken on the tree, so callers must serialise changes to it.
 */
#include "rbt.h"

#include <cstdlib>

#include "log_prefix.h"
#include "pages.h"
#include "oxplatform/oxlog.h"

namespace zsk {
namespace {

constexpr uint32_t kRed = 1;
constexpr uint32_t kBlack = 0;

void rotate_left(zsk_rbt_t *t, zsk_rbt_node_t *x) {
  zsk_rbt_node_t *nil = &t->sentinel;
  zsk_rbt_node_t *y = x->right;
  x->right = y->left;
  // The sentinel's parent must not be overwritten here: delete_fixup may be working from the
  // sentinel and finds its position through that link.
  if (y->left != nil) y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == nil) {
    t->root = y;
  } else if (x == x->parent->left) {
    x->parent->left = y;
  } else {
    x->parent->right = y;
  }
  y->left = x;
  x->parent = y;
}

void rotate_right(zsk_rbt_t *t, zsk_rbt_node_t *x) {
  zsk_rbt_node_t *nil = &t->sentinel;
  zsk_rbt_node_t *y = x->left;
  x->left = y->right;
  if (y->right != nil) y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == nil) {
    t->root = y;
  } else if (x == x->parent->right) {
    x->parent->right = y;
  } else {
    x->parent->left = y;
  }
  y->right = x;
  x->parent = y;
}

// z enters red, which keeps black heights equal but may put red under red. Keys 1, 2, 3 in order
// leave 3 under red 2, so a left rotation at 1 makes 2 the black root over red 1 and 3. Adding 4
// finds a red uncle: 1 and 3 turn black, 2 turns red, and the final statement blackens it as the
// root.
void insert_fixup(zsk_rbt_t *t, zsk_rbt_node_t *z) {
  // A red parent is never the root, so the grandparent is a real node. At the root the parent is
  // the black sentinel, which ends the loop.
  while (z->parent->colour == kRed) {
    zsk_rbt_node_t *gp = z->parent->parent;
    const bool left = z->parent == gp->left;
    zsk_rbt_node_t *uncle = left ? gp->right : gp->left;
    if (uncle->colour == kRed) {
      z->parent->colour = kBlack;
      uncle->colour = kBlack;
      gp->colour = kRed;
      z = gp;
      continue;
    }
    // An inner grandchild is first turned into an outer one; otherwise the rotation at the
    // grandparent would only move the red pair to the other side.
    if (z == (left ? z->parent->right : z->parent->left)) {
      z = z->parent;
      left ? rotate_left(t, z) : rotate_right(t, z);
    }
    z->parent->colour = kBlack;
    z->parent->parent->colour = kRed;
    left ? rotate_right(t, z->parent->parent) : rotate_left(t, z->parent->parent);
  }
  t->root->colour = kBlack;
}

// Puts v where u was (v may be the sentinel, whose parent is then set).
void transplant(zsk_rbt_t *t, zsk_rbt_node_t *u, zsk_rbt_node_t *v) {
  if (u->parent == &t->sentinel) {
    t->root = v;
  } else if (u == u->parent->left) {
    u->parent->left = v;
  } else {
    u->parent->right = v;
  }
  v->parent = u->parent;
}

// Paths through x are one black node short. Reddening the sibling passes the shortage up to the
// parent, a rotation ends it, and a red x absorbs it by turning black.
void delete_fixup(zsk_rbt_t *t, zsk_rbt_node_t *x) {
  while (x != t->root && x->colour == kBlack) {
    const bool left = x == x->parent->left;
    zsk_rbt_node_t *w = left ? x->parent->right : x->parent->left;
    // After this rotation the sibling is a former child of the red w and therefore black, as the
    // cases below require.
    if (w->colour == kRed) {
      w->colour = kBlack;
      x->parent->colour = kRed;
      left ? rotate_left(t, x->parent) : rotate_right(t, x->parent);
      w = left ? x->parent->right : x->parent->left;
    }
    zsk_rbt_node_t *near = left ? w->left : w->right;
    zsk_rbt_node_t *far = left ? w->right : w->left;
    if (near->colour == kBlack && far->colour == kBlack) {
      w->colour = kRed;
      x = x->parent;
      continue;
    }
    // Makes the far nephew red, so that it can turn black when the last rotation takes a black
    // node from its side.
    if (far->colour == kBlack) {
      near->colour = kBlack;
      w->colour = kRed;
      left ? rotate_right(t, w) : rotate_left(t, w);
      w = left ? x->parent->right : x->parent->left;
      far = left ? w->right : w->left;
    }
    w->colour = x->parent->colour;
    x->parent->colour = kBlack;
    far->colour = kBlack;
    left ? rotate_left(t, x->parent) : rotate_right(t, x->parent);
    x = t->root;
  }
  x->colour = kBlack;
}

// The in-order successor of x, or the sentinel.
zsk_rbt_node_t *successor(const zsk_rbt_t *t, zsk_rbt_node_t *x) {
  const zsk_rbt_node_t *nil = &t->sentinel;
  if (x->right != nil) return zsk_find_min_node(t, x->right);
  zsk_rbt_node_t *y = x->parent;
  while (y != nil && x == y->right) {
    x = y;
    y = y->parent;
  }
  return y;
}

zsk_rbt_node_t *find_node(const zsk_rbt_t *t, uint64_t key) {
  zsk_rbt_node_t *x = t->root;
  while (x != &t->sentinel && x->key != key) x = key < x->key ? x->left : x->right;
  return x;
}

}  // namespace

zsk_rbt_t *zsk_rbt_init(const char *log_prefix, uint32_t count) {
  const char *prefix = pfx(log_prefix);
  auto *t = static_cast<zsk_rbt_t *>(calloc(1, sizeof(zsk_rbt_t)));
  if (t == nullptr) {
    OX_LOG(1, "RBT cannot allocate memory");
    return nullptr;
  }
  // The pool is taken from fresh pages and handed out in order, so a tree that
  // never holds many blocks costs only the pages of the nodes it used.
  t->nodes = static_cast<zsk_rbt_node_t *>(
      zsk_table_alloc(sizeof(zsk_rbt_node_t) * (count > 0 ? count : 1)));
  if (t->nodes == nullptr) {
    OX_LOG(1, "%sRBT memory allocation failure", prefix);
    free(t);
    return nullptr;
  }
  t->log_prefix = prefix;
  // With count 0 one node is allocated but size stays 0, so inserting a valid block reports
  // ZSK_RBT_FULL.
  t->size = count;
  zsk_rbt_node_t *nil = &t->sentinel;
  nil->left = nil->right = nil->parent = nil;
  nil->colour = kBlack;
  t->root = t->min = nil;
  t->free_list = nullptr;
  t->fresh = 0;
  return t;
}

void zsk_rbt_free(zsk_rbt_t *t) {
  if (t == nullptr) return;
  zsk_table_free(t->nodes, sizeof(zsk_rbt_node_t) * (t->size > 0 ? t->size : 1));
  free(t);
}

int zsk_rbt_insert(zsk_rbt_t *t, uint64_t block, uint16_t rex_index, uint16_t tick) {
  // Adding 1 to this value would wrap to key 0 and sort it before block 0, whose key is 1.
  if (block == UINT64_MAX) return ZSK_RBT_BAD_KEY;
  const uint64_t key = block + 1;
  zsk_rbt_node_t *nil = &t->sentinel;
  zsk_rbt_node_t *parent = nil;
  zsk_rbt_node_t *x = t->root;
  while (x != nil) {
    // The search precedes the pool check, so a pending block is refreshed even when the pool is
    // full. Its rex_index stays that of the first request.
    if (key == x->key) {
      x->tick = tick;
      return ZSK_RBT_EXISTS;
    }
    parent = x;
    x = key < x->key ? x->left : x->right;
  }
  zsk_rbt_node_t *z = t->free_list;
  if (z != nullptr) {
    t->free_list = z->right;
  } else if (t->fresh < t->size) {
    z = &t->nodes[t->fresh++];
  } else {
    return ZSK_RBT_FULL;
  }
  *z = zsk_rbt_node_t{nil, nil, parent, kRed, key, rex_index, tick, 1};
  if (parent == nil) {
    t->root = z;
  } else if (key < parent->key) {
    parent->left = z;
  } else {
    parent->right = z;
  }
  if (t->min == nil || key < t->min->key) t->min = z;
  insert_fixup(t, z);
  t->count++;
  return 0;
}

void zsk_delte_node(zsk_rbt_t *t, zsk_rbt_node_t *z) {
  zsk_rbt_node_t *nil = &t->sentinel;
  // Must run while z is still linked, because the successor is found through its right and parent
  // links.
  if (z == t->min) t->min = successor(t, z);
  // Nodes move rather than their contents, so the cached minimum stays valid.
  zsk_rbt_node_t *y = z;
  zsk_rbt_node_t *x;
  uint32_t y_colour = y->colour;
  if (z->left == nil) {
    x = z->right;
    transplant(t, z, z->right);
  } else if (z->right == nil) {
    x = z->left;
    transplant(t, z, z->left);
  } else {
    y = zsk_find_min_node(t, z->right);
    y_colour = y->colour;
    x = y->right;
    if (y->parent == z) {
      // x may be the sentinel, whose parent this path has not set yet; delete_fixup starts from
      // that link.
      x->parent = y;
    } else {
      transplant(t, y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    transplant(t, z, y);
    y->left = z->left;
    y->left->parent = y;
    // Taking z's colour keeps the balance at z's old place, so a black node can be missing only
    // where y came from, hence the saved y_colour.
    y->colour = z->colour;
  }
  if (y_colour == kBlack) delete_fixup(t, x);
  nil->parent = nil;
  z->in_use = 0;
  z->left = z->parent = nullptr;
  z->right = t->free_list;
  t->free_list = z;
  t->count--;
}

zsk_rbt_node_t *zsk_find_min_node(const zsk_rbt_t *t, zsk_rbt_node_t *x) {
  while (x->left != &t->sentinel) x = x->left;
  return x;
}

int zsk_rbt_getmin(zsk_rbt_t *t, uint64_t *block, uint16_t *rex_index, uint16_t *tick) {
  zsk_rbt_node_t *m = t->min;
  if (m == &t->sentinel) return ZSK_RBT_ABSENT;
  // A left child would hold a smaller key, so the cached minimum must not have one. A mismatch is
  // only logged, and the cached node is still returned.
  if (m->left != &t->sentinel) {
    OX_LOG(1, "%srbt internal error: rbt_getmin failed to find minimum", t->log_prefix);
  }
  *block = m->key - 1;
  *rex_index = m->rex_index;
  *tick = m->tick;
  zsk_delte_node(t, m);
  return 0;
}

// Takes the stored key, not the block: block 7 is deleted with key 8.
int zsk_delte(zsk_rbt_t *t, uint64_t key) {
  zsk_rbt_node_t *z = find_node(t, key);
  if (z == &t->sentinel) return ZSK_RBT_ABSENT;
  zsk_delte_node(t, z);
  return 0;
}

int zsk_find(const zsk_rbt_t *t, uint64_t key, uint32_t *in_use) {
  const zsk_rbt_node_t *z = find_node(t, key);
  if (z == &t->sentinel) return ZSK_RBT_ABSENT;
  *in_use = z->in_use;
  return 0;
}

int zsk_find_min(const zsk_rbt_t *t, uint64_t *key, uint32_t *in_use) {
  if (t->min == &t->sentinel) return ZSK_RBT_ABSENT;
  *key = t->min->key;
  *in_use = t->min->in_use;
  return 0;
}

}  // namespace zsk
