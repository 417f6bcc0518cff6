/*
 * Pins the pacing arithmetic down with tables of inputs and hand-computed results, covering batch
 * size and period, the step from one batch to the next, the TX timer, and the request poll. Each
 * test walks its rows through the function under test and compares exact integers, so a changed
 * rounding or clamp shows up as a failing row. The functions are pure, and no state passes between
 * rows.
 */
#include "pacing.h"

#include <gtest/gtest.h>

namespace zsk {
namespace {

// Serves both as the value a clamped 32-bit result must take and as an extreme input.
constexpr uint32_t kMax = UINT32_MAX;

TEST(Pacing, Batch) {
  struct Row {
    const char *what;
    uint64_t pkt, rate;
    bool no_batching;
    uint32_t batch_opt;
    tx_batch_t want;
  };
  // The wanted pair is size, then period. Division comes last: a packet in the first row takes
  // 118.4 us, so 16 fit in 2000 us and the period is 16 x 118.4 = 1894, not 16 x 118 = 1888. At
  // 2^63 bit/s the period of 5 follows from the already clamped size.
  const Row rows[] = {
      {"100 Mbit/s, 1,480-byte packets", 1480, 100000000, false, 0, {16, 1894}},
      {"batching off", 1480, 100000000, true, 0, {1, 118}},
      {"fixed batch size", 1480, 100000000, false, 10, {10, 1184}},
      {"a packet takes 11.8 ms", 1480, 1000000, false, 0, {1, 11840}},
      {"a packet takes exactly a batch's time", 1480, 5920000, false, 0, {1, 2000}},
      {"just under it", 1480, 5920001, false, 0, {1, 1999}},
      {"5 Gbit/s, 1,464-byte packets", 1464, 5000000000, false, 0, {853, 1998}},
      {"1 bit/s: the period is clamped", 1480, 1, false, 0, {1, kMax}},
      {"2^63 bit/s: the size is clamped", 1480, uint64_t{1} << 63, false, 0, {kMax, 5}},
      {"huge fixed batch at 1 bit/s", 1480, 1, false, kMax, {kMax, kMax}},
      {"huge packets", UINT64_MAX, 1000, false, 0, {1, kMax}},
      {"no packet size", 0, 100000000, false, 0, {1, 0}},
  };
  for (const Row &r : rows) {
    const tx_batch_t got = tx_batch_calc(r.pkt, r.rate, r.no_batching, r.batch_opt);
    EXPECT_EQ(got.size, r.want.size) << r.what;
    EXPECT_EQ(got.period_us, r.want.period_us) << r.what;
  }
  EXPECT_EQ(tx_ipd_const(1480), 11840000000u);
  // The product saturates instead of wrapping.
  EXPECT_EQ(tx_ipd_const(UINT64_MAX), UINT64_MAX);
}

TEST(Pacing, Step) {
  struct Row {
    const char *what;
    tx_pace_t before;
    int64_t elapsed;
    uint32_t period;
    tx_pace_t after;
  };
  // The rows follow sleep_left - elapsed + period - debt: a positive result becomes sleep, a
  // negative one debt. Late by more gives 5000 - 12000 + 5000 = -2000, hence debt 2000. In the
  // last row 128 periods exceed 32 bits, so the field's own limit applies.
  const Row rows[] = {
      {"early: the rest of the sleep is kept", {5000, 0}, 1000, 5000, {9000, 0}},
      {"late by less than a period", {5000, 0}, 7000, 5000, {3000, 0}},
      {"late by more: debt", {5000, 0}, 12000, 5000, {0, 2000}},
      {"debt repaid whole", {5000, 2000}, 1000, 5000, {7000, 0}},
      {"debt repaid in part", {0, 8000}, 0, 5000, {0, 3000}},
      {"debt capped at 128 periods", {0, 0}, 1000000000, 100, {0, 12800}},
      {"clock went backwards", {3000, 0}, -5, 5000, {8000, 0}},
      {"sleep clamped", {kMax - 1, 0}, 0, kMax, {kMax, 0}},
      {"debt clamped", {0, kMax}, int64_t{1} << 40, 1u << 31, {0, kMax}},
  };
  for (const Row &r : rows) {
    // The step updates its argument in place, so it works on a copy of the const row.
    tx_pace_t p = r.before;
    tx_pace_step(&p, r.elapsed, r.period);
    EXPECT_EQ(p.sleep_left, r.after.sleep_left) << r.what;
    EXPECT_EQ(p.debt, r.after.debt) << r.what;
  }
}

TEST(Pacing, DueAndRearm) {
  struct Row {
    int64_t elapsed;
    uint32_t sleep_left;
    bool due;
    uint32_t rearm_ms;
  };
  // With kMax left, adding 100 before dividing by 1000 already passes 32 bits, so the sum needs a
  // wider type.
  const Row rows[] = {
      {-1, 5000, true, 1},     // clock went backwards
      {5001, 5000, true, 1},   // overdue
      {4101, 5000, true, 1},   // less than 900 us left
      {4100, 5000, false, 1},  // exactly 900 us left: (900 + 100) / 1000
      {0, 5000, false, 5},    {0, 0, true, 1}, {0, kMax, false, 4294967},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(tx_batch_due(r.elapsed, r.sleep_left), r.due) << r.elapsed << " " << r.sleep_left;
    EXPECT_EQ(tx_rearm_delay_ms(r.elapsed, r.sleep_left), r.rearm_ms)
        << r.elapsed << " " << r.sleep_left;
  }
}

TEST(Pacing, RequestPollAndBudget) {
  struct Poll {
    uint32_t block;
    uint64_t target;
    rx_poll_t want;
  };
  // A 1452-byte block is 11,616 bits; 100 Mbit/s brings 1,000,000 bits in 10 ms, hence 86 entries.
  // At 999,999 bit/s slightly less than one block arrives per poll, yet the budget stays 1.
  const Poll polls[] = {
      {1452, 100000000, {10000, 86}},
      {1452, 10000000000, {10000, 240}},  // capped at one packet's entries
      {1452, 1000000, {11616, 1}},        // a block takes 11.6 ms
      {1452, 1, {kMax, 1}},               // clamped
      {1250, 999999, {10000, 1}},         // the quotient rounded down to 10 ms
      {1452, UINT64_MAX, {10000, 240}},
  };
  for (const Poll &p : polls) {
    const rx_poll_t got = rx_calc_rex_poll_int(p.block, p.target);
    EXPECT_EQ(got.poll_us, p.want.poll_us) << p.block << " " << p.target;
    EXPECT_EQ(got.rex_budget, p.want.rex_budget) << p.block << " " << p.target;
  }
  struct Budget {
    uint64_t elapsed, rate;
    uint32_t block, want;
  };
  // Unlike the poll's budget, this one may be 0, and it is not capped at 240.
  const Budget budgets[] = {
      {10000, 100000000, 1452, 86},
      {0, 100000000, 1452, 0},
      {uint64_t{1} << 40, uint64_t{1} << 40, 1452, kMax},  // 2^80 in the product
      {UINT64_MAX, UINT64_MAX, 1, kMax},
      {10000, 100000000, 0, 0},
  };
  for (const Budget &b : budgets) {
    EXPECT_EQ(rx_rex_budget(b.elapsed, b.rate, b.block), b.want) << b.elapsed << " " << b.rate;
  }
}

}  // namespace
}  // namespace zsk
