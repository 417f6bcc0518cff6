#include "rx_gap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zsk {
namespace {

constexpr uint64_t kNow = 1'000'000;

struct Arrival {
  uint64_t b;
  rx_arrival_t how;
  // limit is the edge of the receive window at the arrival.
  uint64_t limit = UINT64_MAX;
};

// The blocks the table holds, in ascending order.
std::vector<uint64_t> held(rex2_t *t) {
  std::vector<uint64_t> out;
  for (uint32_t i = 1; i < t->high_water; ++i)
    if (t->entries[i].block != UINT64_MAX) out.push_back(t->entries[i].block);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RxGap, Scan) {
  struct Row {
    const char *what;
    std::vector<Arrival> arrivals;
    uint64_t next_scan;
    std::vector<uint64_t> missing;
    uint64_t arms;
  };
  const Row rows[] = {
      {"in order", {{0, RX_CLAIMED}, {1, RX_CLAIMED}, {2, RX_CLAIMED}}, 3, {}, 0},
      {"first packet is not block 0", {{2, RX_CLAIMED}}, 3, {0, 1}, 1},
      {"a gap", {{0, RX_CLAIMED}, {1, RX_CLAIMED}, {5, RX_CLAIMED}}, 6, {2, 3, 4}, 1},
      {"two gaps, the first still open", {{1, RX_CLAIMED}, {3, RX_CLAIMED}}, 4, {0, 2}, 1},
      {"a late first transmission stays entered",
       {{0, RX_CLAIMED}, {3, RX_CLAIMED}, {1, RX_CLAIMED}},
       4,
       {1, 2},
       1},
      {"a refused block is entered too", {{0, RX_CLAIMED}, {3, RX_REFUSED}}, 4, {1, 2, 3}, 1},
      {"a refused block below the scan",
       {{0, RX_CLAIMED}, {3, RX_CLAIMED}, {1, RX_REFUSED}},
       4,
       {1, 2},
       1},
      {"a duplicate ahead moves nothing", {{0, RX_CLAIMED}, {2, RX_DUPLICATE}}, 1, {}, 0},
      {"a block far beyond the window enters only what the window holds",
       {{0, RX_CLAIMED}, {1000000, RX_REFUSED, 4}},
       4,
       {1, 2, 3},
       1},
      {"the window moved: the next arrival enters the blocks it now holds",
       {{0, RX_CLAIMED}, {9, RX_REFUSED, 4}, {9, RX_REFUSED, 8}, {9, RX_CLAIMED, 10}},
       10,
       {1, 2, 3, 4, 5, 6, 7, 8},
       1},
      {"an edge below the scan enters nothing", {{0, RX_CLAIMED}, {7, RX_REFUSED, 1}}, 1, {}, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    rex2_t t{};
    ASSERT_EQ(rex2_init(&t, "", 64, 1000, 10, kNow, nullptr), 0);
    uint64_t next_scan = 0, arms = 0;
    for (const Arrival &a : r.arrivals) {
      rx_gap_t out;
      rx_gap_scan(&t, kNow, 0, &next_scan, a.b, a.how, a.limit, &out);
      EXPECT_EQ(out.status, 0);
      arms += out.arm ? 1 : 0;
    }
    EXPECT_EQ(next_scan, r.next_scan);
    EXPECT_EQ(held(&t), r.missing);
    EXPECT_EQ(arms, r.arms);
    rex2_fini(&t);
  }
}

// A full table stops the scan at the block that did not fit. A duplicate of a
// block stored beyond it must not move the scan past the blocks never entered:
// once there is room again, the next first transmission enters them.
TEST(RxGap, FullTableThenDuplicate) {
  rex2_t t{};
  ASSERT_EQ(rex2_init(&t, "", 4, 1000, 10, kNow, nullptr), 0);  // three entries
  uint64_t next_scan = 0;
  rx_gap_t out;
  rx_gap_scan(&t, kNow, 0, &next_scan, 0, RX_CLAIMED, UINT64_MAX, &out);
  rx_gap_scan(&t, kNow, 0, &next_scan, 10, RX_CLAIMED, UINT64_MAX, &out);
  EXPECT_EQ(out.status, REX2_FULL);
  EXPECT_EQ(out.added, 3u);
  EXPECT_EQ(next_scan, 4u);
  rx_gap_scan(&t, kNow, 0, &next_scan, 10, RX_DUPLICATE, UINT64_MAX, &out);
  EXPECT_EQ(next_scan, 4u);
  rx_gap_scan(&t, kNow, 0, &next_scan, 12, RX_CLAIMED, UINT64_MAX, &out);  // still full
  EXPECT_EQ(out.status, REX2_FULL);
  EXPECT_EQ(next_scan, 4u);
  // The requested blocks arrive; the table has room again.
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(rex2_remove(&t, i, i), 0);
  rx_gap_scan(&t, kNow, 0, &next_scan, 13, RX_CLAIMED, UINT64_MAX, &out);
  EXPECT_TRUE(out.arm);
  EXPECT_EQ(held(&t), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(next_scan, 7u);
  rex2_fini(&t);
}

TEST(RxGap, OutOfOrder) {
  struct Row {
    uint64_t next_scan, b;
    bool ooo;
  };
  const Row rows[] = {{0, 0, false}, {0, 5, true}, {5, 3, true}, {5, 4, false}, {5, 9, false}};
  for (const Row &r : rows) EXPECT_EQ(rx_gap_out_of_order(r.next_scan, r.b), r.ooo) << r.b;
}

// Gaps are this side's own while its receive thread was seen dropping
// datagrams within the last RX_CROWDED_US (a gap seen or not), and after
// that until the head passes what had arrived by then; gaps that come later
// are the path's.
TEST(RxGap, OwnDropsWhileCrowdedAndUntilTheirGapsFill) {
  constexpr uint64_t kDrop = 5'000'000;  // when drops were last seen
  uint64_t crowded_end = 0;
  const struct {
    const char *what;
    uint64_t overflow_us, now_us, head, claimed;
    bool own;
    uint64_t crowded_end;
  } steps[] = {
      {"never crowded, a gap", 0, 1'000'000, 10, 50, false, 0},
      {"crowded, no gap", kDrop, kDrop, 50, 50, true, 50},
      {"crowded, a gap", kDrop, kDrop + 1000, 50, 80, true, 80},
      {"still within the time", kDrop, kDrop + RX_CROWDED_US - 1, 60, 120, true, 120},
      {"after it, the gap below the mark", kDrop, kDrop + RX_CROWDED_US, 100, 300, true, 120},
      {"the head past the mark", kDrop, kDrop + 2 * RX_CROWDED_US, 120, 400, false, 120},
      {"a later drop moves the mark", kDrop * 2, kDrop * 2 + 10, 130, 500, true, 500},
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(st.what);
    EXPECT_EQ(rx_gaps_own(&crowded_end, st.head, st.claimed, st.overflow_us, st.now_us), st.own);
    EXPECT_EQ(crowded_end, st.crowded_end);
  }
}

}  // namespace
}  // namespace zsk
