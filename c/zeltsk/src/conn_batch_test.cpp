#include "conn_batch.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zsk {
namespace {

// Connections and datagrams stand in as ints: the batch never looks at what
// its pointers point to. Room for 6 datagrams of 3 connections.
using Batch = conn_batch_t<const int, const int, 6, 3>;
const int kConn[5] = {0, 1, 2, 3, 4};
const int kDg[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// What the batch hands over: each group's connection and datagrams, read
// through the groups' places in dgs.
using Handed = std::vector<std::pair<int, std::vector<int>>>;
Handed handed(Batch *b) {
  conn_batch_group(b);
  Handed out;
  unsigned next = 0;
  for (unsigned g = 0; g < b->ngroups; ++g) {
    EXPECT_EQ(b->groups[g].first, next) << "groups lie one after another";
    next += b->groups[g].n;
    std::vector<int> dgs;
    for (unsigned k = b->groups[g].first; k < b->groups[g].first + b->groups[g].n; ++k)
      dgs.push_back(*b->dgs[k]);
    out.emplace_back(*b->groups[g].conn, dgs);
  }
  EXPECT_EQ(next, b->n);
  return out;
}

TEST(ConnBatch, GroupsByConnectionInTheOrderAdded) {
  struct Add {
    int conn;
    int dg;
    bool added;
  };
  struct Row {
    const char *what;
    std::vector<Add> adds;
    Handed want;
  };
  const Row rows[] = {
      {"interleaved: connections in the order they came, each one's datagrams in order",
       {{1, 0, true}, {2, 1, true}, {1, 2, true}, {3, 3, true}, {2, 4, true}, {1, 5, true}},
       {{1, {0, 2, 5}}, {2, {1, 4}}, {3, {3}}}},
      {"full by datagrams: the seventh is refused, of a connection held or not",
       {{2, 0, true},
        {2, 1, true},
        {2, 2, true},
        {1, 3, true},
        {2, 4, true},
        {2, 5, true},
        {2, 6, false},
        {4, 7, false}},
       {{2, {0, 1, 2, 4, 5}}, {1, {3}}}},
      {"full by connections: a fourth is refused, the three held still take more",
       {{1, 0, true}, {2, 1, true}, {3, 2, true}, {4, 3, false}, {2, 4, true}, {1, 5, true}},
       {{1, {0, 5}}, {2, {1, 4}}, {3, {2}}}},
      {"empty", {}, {}},
      {"one datagram", {{4, 7, true}}, {{4, {7}}}},
  };
  // One batch for every row, emptied in between as the threads do.
  Batch b{};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    conn_batch_clear(&b);
    for (const Add &a : r.adds)
      EXPECT_EQ(conn_batch_add(&b, &kConn[a.conn], &kDg[a.dg]), a.added) << a.dg;
    EXPECT_EQ(handed(&b), r.want);
  }
}

}  // namespace
}  // namespace zsk
