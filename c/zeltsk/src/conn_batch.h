// A batch of datagrams of several connections, grouped by connection: the
// datagrams are added in the order they come, and handed over a connection
// at a time, each connection's in the order it was added. The send thread
// takes its batches off the send queue into one, the receive thread keeps a
// pass's datagrams pending in another. Plain data: it never looks at what
// its pointers point to.
#pragma once

#include <cstdint>

namespace zsk {

template <class Conn, class Dg, unsigned kDgs, unsigned kConns>
struct conn_batch_t {
  static_assert(kConns >= 1 && kConns <= 256, "a group's index fits a byte");
  // One connection's datagrams.
  struct group_t {
    // conn is the connection.
    Conn *conn;
    // first and n place its datagrams, dgs[first, first + n), once grouped
    // (until then n counts them).
    unsigned first;
    unsigned n;
  };
  /* read-only */
  // n is the number of datagrams added; ngroups the number of connections.
  unsigned n;
  unsigned ngroups;
  // groups are the connections in the order their first datagram came.
  group_t groups[kConns];
  // dgs holds the datagrams a connection after another once grouped
  // (conn_batch_group); bad is the caller's mark of each.
  Dg *dgs[kDgs];
  bool bad[kDgs];
  /* private */
  // added holds the datagrams in the order they were added, group_of the
  // group of each; last is the group added to last.
  Dg *added[kDgs];
  uint8_t group_of[kDgs];
  unsigned last;
};

// Empties b.
template <class C, class D, unsigned N, unsigned G>
void conn_batch_clear(conn_batch_t<C, D, N, G> *b) {
  b->n = 0;
  b->ngroups = 0;
  b->last = 0;
}

// Adds dg of connection c to b. False, and nothing added, when b is full: it
// holds N datagrams, or c would be a connection beyond the G it holds.
template <class C, class D, unsigned N, unsigned G>
bool conn_batch_add(conn_batch_t<C, D, N, G> *b, C *c, D *dg) {
  if (b->n == N) return false;
  // A connection's datagrams mostly come one after another.
  unsigned g = b->last;
  if (g >= b->ngroups || b->groups[g].conn != c) {
    g = 0;
    while (g < b->ngroups && b->groups[g].conn != c) ++g;
  }
  if (g == b->ngroups) {
    if (b->ngroups == G) return false;
    b->groups[b->ngroups++] = {c, 0, 0};
  }
  b->last = g;
  b->added[b->n] = dg;
  b->group_of[b->n++] = static_cast<uint8_t>(g);
  ++b->groups[g].n;
  return true;
}

// Lays the datagrams added out in dgs, a connection after another, each
// connection's in the order they were added, and sets where each group's
// begin.
template <class C, class D, unsigned N, unsigned G>
void conn_batch_group(conn_batch_t<C, D, N, G> *b) {
  unsigned first = 0;
  for (unsigned g = 0; g < b->ngroups; ++g) {
    b->groups[g].first = first;
    first += b->groups[g].n;
    b->groups[g].n = 0;
  }
  for (unsigned k = 0; k < b->n; ++k) {
    auto &g = b->groups[b->group_of[k]];
    b->dgs[g.first + g.n++] = b->added[k];
  }
}

}  // namespace zsk
