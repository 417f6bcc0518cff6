#include <gtest/gtest.h>

#include <iterator>

#include "zelt_testing/log_lines.h"
#include "rm_test_module.h"

namespace {

using zrctest::NetModule;

TEST(AdvancedInit, StartRates) {
  ztest::LogLines log(3);
  struct Case {
    uint64_t initial, min, rate;
  } cases[] = {
      {100000000, 0, 50000},
      {8000000, 0, 11936},
      {4000000, 0, 11936},
      {4000000, 20000, 20000},
  };
  for (const Case &c : cases) {
    NetModule a(RC_ALG_ADV, c.initial, 30, 1, 2, RC_POLICY_FAIR, c.min);
    EXPECT_EQ(a.m->mode, RC_MODE_STARTUP);
    EXPECT_EQ(a.m->rate, c.rate) << c.initial;
    EXPECT_EQ(a.m->update_interval, 40000u);
  }
  EXPECT_EQ(log.Count("RATE init mode=2 target=100000000 min=0 policy=1 rate_current=50000 "
                      "r_step=1999000.0"),
            1);
}

TEST(AdvancedUpdate, FirstUpdateAndWaitingForRtt) {
  NetModule a(RC_ALG_ADV, 100000000, 30);
  // No base RTT (or no srtt) yet: nothing moves.
  a.rtt.brtt = 0;
  a.Update(40001, 30);
  EXPECT_EQ(a.m->rate, 50000u);
  a.rtt.brtt = 30;
  a.Update(80002, 0);
  EXPECT_EQ(a.m->rate, 50000u);
  // The first update in start-up proposes the floor; the interval becomes
  // the base RTT alone.
  a.Update(120003, 30);
  EXPECT_EQ(a.m->rate, 11936u);
  EXPECT_EQ(a.m->update_interval, 30000u);
  EXPECT_FLOAT_EQ(a.rtt.rtt_prev, 30);
  NetModule b(RC_ALG_ADV, 100000000, 30, 1, 2, RC_POLICY_FAIR, 40000);
  b.Update(40001, 30);
  EXPECT_EQ(b.m->rate, 40000u);
}

TEST(AdvancedUpdate, SlowStartProbeAndBack) {
  NetModule a(RC_ALG_ADV, 100000000, 30);
  a.m->mode = 3;
  a.stats.recv_rate_cur = 4000000;
  a.stats.max_recv_rate_cur = 50000000;
  // Slow start proposes ten times what arrives, for more than six updates
  // and more than two seconds after its first update.
  int64_t t = 0;
  int updates = 0;
  while (a.m->mode == 3 && updates < 100) {
    t += 100000;
    a.Update(t, 40);
    ++updates;
    if (a.m->mode == 3) {
      EXPECT_EQ(a.m->rate, 40000000u);
    }
  }
  EXPECT_EQ(a.m->mode, 4);
  EXPECT_EQ(updates, 22);
  // The probe proposes a thousandth of the best receive rate for more than
  // six updates and a second, then returns to it in steady mode.
  updates = 0;
  while (a.m->mode == 4 && updates < 100) {
    t += 100000;
    a.Update(t, 40);
    ++updates;
    if (a.m->mode == 4) {
      EXPECT_EQ(a.m->rate, 50000u);
    }
  }
  EXPECT_EQ(a.m->mode, RC_MODE_CON);
  EXPECT_EQ(updates, 12);
  EXPECT_EQ(a.m->rate, 50000000u);
}

TEST(AdvancedUpdate, LimitAboveTarget) {
  struct Case {
    uint64_t target, recv;
    uint64_t want;
  } cases[] = {
      // 900 kbit/s proposed over a 500 kbit/s target: 1.02 x target.
      {500000, 90000, 510000},
      // 10 Mbit/s proposed: the target itself.
      {500000, 1000000, 500000},
      {50000000, 1000000, 10000000},
  };
  for (const Case &c : cases) {
    NetModule a(RC_ALG_ADV, 100000000, 30);
    a.params.target = c.target;
    a.SetParams();
    a.m->mode = 3;
    a.stats.recv_rate_cur = c.recv;
    a.Update(40001, 40);
    EXPECT_EQ(a.m->rate, c.want) << c.target << " " << c.recv;
  }
}

// Steady mode over a few updates, against figures worked out from the
// module's formulas outside the code. A 100 Mbit/s initial rate gives a queue
// constant of 25,000 bits; the base RTT is 60 ms. The first update proposes
// the floor; from 20 Mbit/s on, the estimate of the bits in flight and the
// correction accumulator carry from update to update, a queue above half the
// aimed-at one pulls each proposal down, and a small best receive rate with a
// short spread of RTTs caps the queue constant.
TEST(AdvancedUpdate, SteadyModeGoldenTrace) {
  NetModule a(RC_ALG_ADV, 100000000, 30);
  a.rtt.brtt = 60;
  a.m->mode = RC_MODE_CON;
  struct Step {
    // The path: smoothed (and, with no predictor, effective), largest and
    // last RTT (ms); the best and the current receive rate (bit/s).
    float srtt, max, last;
    uint64_t max_rcv, rcv;
    // What the module makes of it.
    uint64_t rate;
    uint32_t interval;
  };
  const Step steps[] = {
      {65, 90, 66, 20000000, 18000000, 11936, 60000},
      {66, 90, 67, 20000000, 18000000, 21292309, 71246},
      {75, 90, 74, 20000000, 19000000, 21272227, 71246},
      {100, 110, 98, 20000000, 19000000, 20908818, 71246},
      {70, 72, 70, 2000000, 1900000, 21369674, 74836},
  };
  int64_t t = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step &st = steps[i];
    SCOPED_TRACE(i);
    a.rtt.max = st.max;
    a.rtt.last = st.last;
    a.stats.max_recv_rate_cur = st.max_rcv;
    a.stats.recv_rate_cur = st.rcv;
    t += 40000;
    a.Update(t, st.srtt);
    EXPECT_EQ(a.m->rate, st.rate);
    EXPECT_EQ(a.m->update_interval, st.interval);
    // Below 200 ms of base RTT the next update compares with srtt.
    EXPECT_FLOAT_EQ(a.rtt.rtt_prev, st.srtt);
    EXPECT_EQ(a.m->mode, RC_MODE_CON);
    // The steady mode tracks from 20 Mbit/s rather than from the floor.
    if (i == 0) a.m->rate = 20000000;
  }
}

TEST(AdvancedUpdate, UnknownModeChangesNothing) {
  ztest::LogLines log(1);
  NetModule a(RC_ALG_ADV, 100000000, 30);
  a.m->mode = 9;
  a.Update(40001, 40);
  EXPECT_EQ(a.m->rate, 50000u);
  EXPECT_EQ(log.Count("failed to update rate, unknown mode 9"), 1);
}

}  // namespace
