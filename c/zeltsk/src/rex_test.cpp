#include "rex.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

// The injected clock starts well away from 0, as the millisecond tick does.
constexpr uint64_t T0 = 1'000'000;

struct Table {
  rex2_t t{};
  explicit Table(uint32_t capacity, uint32_t timer_ms = 1000, uint32_t rtt = 27,
                 rex2_delay_fn_t delay = nullptr) {
    EXPECT_EQ(rex2_init(&t, "3:", capacity, timer_ms, rtt, T0, delay), 0);
  }
  ~Table() { rex2_fini(&t); }
  // Hands out what is due at now: the blocks, in order. Blocks in arrived
  // have come meanwhile, those in not_yet would not be taken now.
  std::vector<uint64_t> tick(uint64_t now, uint32_t max = 1000, std::set<uint64_t> arrived = {},
                             std::set<uint64_t> not_yet = {}, uint32_t flags = 0) {
    std::vector<uint64_t> blocks(max), idx(max);
    struct Sets {
      std::set<uint64_t> arrived, not_yet;
    } sets{std::move(arrived), std::move(not_yet)};
    auto have = [](void *user, uint64_t b) {
      const auto *s = static_cast<const Sets *>(user);
      return s->arrived.count(b) != 0 ? REX2_ARRIVED : s->not_yet.count(b) != 0 ? REX2_NOT_YET : 0;
    };
    const int n = rex2_tick_if(&t, now, have, &sets, blocks.data(), idx.data(), max, flags);
    last_idx.assign(idx.begin(), idx.begin() + n);
    blocks.resize(static_cast<size_t>(n));
    return blocks;
  }
  std::vector<uint64_t> last_idx;
};

using BlockList = std::vector<uint64_t>;

// A missing block is requested at the next wheel step after its initial delay,
// then put back one retransmission timeout later, rounded up to whole 10 ms
// steps (one step at least). An entry due at a wheel step is handed out once
// the clock has passed that step.
TEST(Rex, RequestedAgainEveryTimeout) {
  struct Row {
    uint32_t initial_rtt;  // the timeout is this + 8 ms
    uint64_t steps;
  };
  const Row rows[] = {{27, 4}, {0, 1}, {2, 1}, {3, 2}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.initial_rtt);
    Table tb(16, 1000, r.initial_rtt);
    ASSERT_EQ(rex2_add(&tb.t, T0, 42, 0), 0);
    EXPECT_EQ(tb.tick(T0), BlockList{});  // not within the same step
    EXPECT_EQ(tb.tick(T0 + 10), BlockList{42});
    EXPECT_EQ(tb.last_idx, (BlockList{1}));  // index 0 is never used
    for (uint64_t s = 1; s <= r.steps; ++s) EXPECT_EQ(tb.tick(T0 + 10 + 10 * s), BlockList{}) << s;
    EXPECT_EQ(tb.tick(T0 + 20 + 10 * r.steps), BlockList{42});
  }
}

TEST(Rex, InitialDelayAndEstimates) {
  Table tb(16, 1000, 0, [](const rex2_t *) -> uint32_t { return 55; });
  ASSERT_EQ(rex2_add(&tb.t, T0, 7, 0), 0);
  ASSERT_EQ(rex2_add(&tb.t, T0, 8, REX2_NOW), 0);  // no delay
  EXPECT_EQ(tb.tick(T0 + 10), BlockList{8});
  EXPECT_EQ(tb.tick(T0 + 50), BlockList{8});  // 8 again: its timeout is 8 ms
  EXPECT_EQ(tb.tick(T0 + 60), BlockList{7});  // due at step 5, after 55 ms

  // The default delay is how much later out-of-order blocks turn up than
  // answered requests take.
  Table d(16, 1000, 100);
  EXPECT_EQ(rex2_get_rex_rto(&d.t), 108);
  EXPECT_EQ(_default_rex_delay_function(&d.t), 0u);
  rex2_update_rex_rtt(&d.t, 100);  // srtt 100, deviation 1.5
  EXPECT_EQ(rex2_get_rex_rto(&d.t), 106);
  for (int i = 0; i < 3; ++i) rex2_update_ooo_rtt(&d.t, 300);
  EXPECT_EQ(_default_rex_delay_function(&d.t),
            static_cast<uint32_t>(rex2_get_ooo_rto(&d.t) - rex2_get_rex_rto(&d.t)));
  EXPECT_GT(_default_rex_delay_function(&d.t), 100u);
  rex2_update_rex_rtt(&d.t, 1000000);
  EXPECT_EQ(rex2_get_rex_rto(&d.t), 20000);  // capped
  EXPECT_EQ(_default_rex_delay_function(&d.t), 0u);
}

TEST(Rex, EmptyTableSkipsAheadAndArrivedBlocksAreReleased) {
  Table tb(16);
  EXPECT_EQ(tb.tick(T0 + 3'600'000), BlockList{});
  EXPECT_EQ(tb.t.wheel_now, (T0 + 3'600'000) / 10);
  for (uint64_t b = 1; b <= 4; ++b) ASSERT_EQ(rex2_add(&tb.t, T0 + 3'600'000, b, 0), 0);
  EXPECT_EQ(tb.tick(T0 + 3'600'010, 1000, {2, 4}), (BlockList{1, 3}));
  EXPECT_EQ(tb.t.released, 2u);
  EXPECT_EQ(tb.t.in_use, 2u);
  EXPECT_EQ(tb.t.free_count, 16u - 1 - 2);
  // Released entries are reused first.
  ASSERT_EQ(rex2_add(&tb.t, T0 + 3'600'010, 9, REX2_NOW), 0);
  EXPECT_EQ(tb.tick(T0 + 3'600'020), BlockList{9});
  EXPECT_EQ(tb.last_idx, (BlockList{4}));
}

TEST(Rex, MaxPerRoundLeavesTheRestDue) {
  Table tb(16);
  for (uint64_t b = 10; b < 15; ++b) ASSERT_EQ(rex2_add(&tb.t, T0, b, 0), 0);
  EXPECT_EQ(tb.tick(T0 + 10, 2), (BlockList{10, 11}));
  EXPECT_EQ(tb.tick(T0 + 10, 10), (BlockList{12, 13, 14}));
  EXPECT_EQ(tb.tick(T0 + 10, 10), BlockList{});
}

// An entry whose block the caller would not take now stays in the table,
// is not handed out, and comes due again one timeout later; a walk of every
// slot whose entries all wait ends.
TEST(Rex, EntriesNotTakenYetWaitATimeout) {
  Table tb(16, 1000, 2);  // a timeout of 10 ms: due again two steps on
  for (uint64_t b = 10; b < 15; ++b) ASSERT_EQ(rex2_add(&tb.t, T0, b, 0), 0);
  EXPECT_EQ(tb.tick(T0 + 10, 1000, {}, {11, 12}), (BlockList{10, 13, 14}));
  EXPECT_EQ(tb.t.in_use, 5u);
  EXPECT_EQ(tb.tick(T0 + 20), BlockList{});
  EXPECT_EQ(tb.tick(T0 + 30, 1000, {}, {12}), (BlockList{10, 11, 13, 14}));
  EXPECT_EQ(tb.tick(T0 + 50), (BlockList{10, 11, 12, 13, 14}));
  EXPECT_EQ(tb.tick(T0 + 50, 1000, {}, {10, 11, 12, 13, 14}, REX2_NOW), BlockList{});
  EXPECT_EQ(tb.t.in_use, 5u);
}

TEST(Rex, FullTableAndBadBlock) {
  Table tb(4);  // slot 0 is never used: three entries
  for (uint64_t b = 0; b < 3; ++b) EXPECT_EQ(rex2_add(&tb.t, T0, b, 0), 0);
  EXPECT_EQ(rex2_add(&tb.t, T0, 3, 0), REX2_FULL);
  EXPECT_EQ(rex2_add(&tb.t, T0, UINT64_MAX, 0), REX2_BAD_BLOCK);
  EXPECT_EQ(rex2_remove(&tb.t, 1, 2), 0);
  EXPECT_EQ(rex2_add(&tb.t, T0, 3, 0), 0);
}

// The index that comes back is the entry's index modulo 65,536: every
// candidate is tried. An entry whose index is a multiple of 65,536 comes back
// as 0, reads as a first transmission, and is released when it comes due.
TEST(Rex, RemoveByIndexModulo) {
  Table tb(70000);
  for (uint64_t b = 0; b < 65541; ++b) ASSERT_EQ(rex2_add(&tb.t, T0, b, 0), 0);
  // Block b holds entry b + 1.
  EXPECT_EQ(rex2_remove(&tb.t, 65540, 5), 0);  // entry 65,541
  EXPECT_EQ(rex2_remove(&tb.t, 4, 5), 0);      // entry 5
  EXPECT_EQ(rex2_remove(&tb.t, 4, 5), REX2_BAD_BLOCK);
  EXPECT_EQ(rex2_remove(&tb.t, 100, 5), REX2_BAD_BLOCK);
  EXPECT_EQ(rex2_remove(&tb.t, 100, 65542), REX2_BAD_BLOCK);  // at the high water
  EXPECT_EQ(rex2_remove(&tb.t, UINT64_MAX, 1), REX2_BAD_BLOCK);
  EXPECT_EQ(tb.t.in_use, 65539u);
  EXPECT_EQ(tb.t.timer_elems, 65539u);
  std::vector<uint64_t> b(70000), idx(70000);
  auto arrived = [](void *, uint64_t blk) { return blk == 65535 ? 1 : 0; };
  EXPECT_EQ(rex2_tick_if(&tb.t, T0 + 10, arrived, nullptr, b.data(), idx.data(), 70000, 0), 65538);
  EXPECT_EQ(tb.t.released, 1u);
}

TEST(Rex, DueTimeBeyondTheWheelIsClamped) {
  ztest::LogLines log(3);
  // A wheel of 10 slots (100 ms) and an initial delay of a second.
  Table tb(16, 100, 0, [](const rex2_t *) -> uint32_t { return 1000; });
  ASSERT_EQ(rex2_add(&tb.t, T0, 1, 0), 0);
  ASSERT_EQ(rex2_add(&tb.t, T0 + 4990, 2, 0), 0);
  EXPECT_EQ(log.Count("rex timer overflow auto-adjusted", 3), 1);  // once per 5 s
  EXPECT_EQ(tb.tick(T0 + 90), BlockList{});
  EXPECT_EQ(tb.tick(T0 + 100), (BlockList{1, 2}));  // both in the wheel's last slot
  ASSERT_EQ(rex2_add(&tb.t, T0 + 5000, 3, 0), 0);
  EXPECT_EQ(log.Count("rex timer overflow auto-adjusted", 3), 2);
}

TEST(Rex, RangeAndMinimum) {
  Table tb(64);
  EXPECT_EQ(rex2_get_min(&tb.t), UINT64_MAX);
  for (uint64_t b : {50, 20, 30, 40, 10}) ASSERT_EQ(rex2_add(&tb.t, T0 + b, b, 0), 0);
  EXPECT_EQ(rex2_get_min(&tb.t), 10u);
  EXPECT_EQ(rex2_remove_range(&tb.t, 10, 30), 3u);
  EXPECT_EQ(rex2_get_min(&tb.t), 40u);
  // Free entries are never matched, not even by a range up to all ones.
  EXPECT_EQ(rex2_remove_range(&tb.t, 0, UINT64_MAX), 2u);
  EXPECT_EQ(tb.t.in_use, 0u);
  EXPECT_EQ(tb.t.free_count, 63u);
}

TEST(Rex, InitFailures) {
  ztest::LogLines log(1);
  rex2_t t{};
  EXPECT_EQ(rex2_init(&t, "4:", UINT32_MAX, 1000, 0, T0, nullptr), -1);  // cannot be indexed
  // Both arrays come from fresh pages.
  {
    ztest::FailAllocs fail(0);
    EXPECT_EQ(rex2_init(&t, "4:", 16, 1000, 0, T0, nullptr), -1);
  }
  EXPECT_EQ(log.Count("4:rex failed to create rex table (insufficient memory)", 1), 2);
  {
    ztest::FailAllocs fail(1);
    EXPECT_EQ(rex2_init(&t, "4:", 16, 1000, 0, T0, nullptr), -1);
  }
  EXPECT_EQ(log.Count("4:rex failed to create rex timer table (insufficient memory)", 1), 1);
}

}  // namespace
}  // namespace zsk
