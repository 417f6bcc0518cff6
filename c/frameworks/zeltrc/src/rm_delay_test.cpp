#include <gtest/gtest.h>

#include <cmath>

#include "zelt_testing/log_lines.h"
#include "rm_delay.h"
#include "rm_test_module.h"
#include "zeltrc/zelt_rate_api.h"

namespace {

// A delay module and its shared private state.
struct Delay : zrctest::NetModule {
  using NetModule::NetModule;
  const zrc::rm_delay_state &state() const {
    return *static_cast<const zrc::rm_delay_state *>(m->priv);
  }
};

TEST(DelayLaqInit, BandsAndStartRates) {
  struct Case {
    uint64_t initial;
    float brtt;
    float q, alpha, in, out;
    uint32_t interval;
    uint64_t rate;
  } cases[] = {
      {100000000, 30, 10, 1000000, 8, 20, 40000, 100000},
      {5000000, 30, 10, 50000, 8, 20, 40000, 11936},
      {4999999, 30, 40, 199999.96f, 2, 5, 70000, 11936},
      {200000001, 30, 5, 1000000, 16, 40, 35000, 200000},
      // Longer intervals start from a larger share of the initial rate.
      {100000000, 250, 10, 1000000, 8, 20, 260000, 1000000},
      {100000000, 1000, 10, 1000000, 8, 20, 1010000, 10000000},
      // A base RTT of 0 leaves the interval at the target queue.
      {100000000, 0, 10, 1000000, 8, 20, 10000, 100000},
  };
  for (const Case &c : cases) {
    Delay d(RC_ALG_DELAY_LAQ, c.initial, c.brtt);
    EXPECT_EQ(d.m->mode, RC_MODE_STARTUP) << c.initial << " " << c.brtt;
    EXPECT_FLOAT_EQ(d.state().target_queue, c.q) << c.initial;
    EXPECT_FLOAT_EQ(d.stats.target_queue, c.q) << c.initial;
    EXPECT_FLOAT_EQ(d.state().alpha, c.alpha) << c.initial;
    EXPECT_FLOAT_EQ(d.state().in_factor, c.in) << c.initial;
    EXPECT_FLOAT_EQ(d.state().out_factor, c.out) << c.initial;
    EXPECT_EQ(d.m->update_interval, c.interval) << c.initial << " " << c.brtt;
    EXPECT_EQ(d.m->rate, c.rate) << c.initial << " " << c.brtt;
    EXPECT_EQ(d.m->params.priority, 2u);
  }
  // The ramp step reaches the initial rate in 6 intervals plus a second.
  Delay d(RC_ALG_DELAY_LAQ, 100000000, 30);
  EXPECT_FLOAT_EQ(d.state().r_step, 99900000.0f * 40000 / 1240000);
}

TEST(DelayLaqInit, TargetQueueFromDeviation) {
  struct Case {
    float brtt, rttvar, q;
  } cases[] = {{100, 1, 10}, {100, 3, 20}, {20, 0.1f, 5}, {400, 1, 40}};
  for (const Case &c : cases) {
    Delay d(RC_ALG_DELAY_LAQ, 100000000, c.brtt, 2, c.rttvar);
    EXPECT_FLOAT_EQ(d.state().target_queue, c.q) << c.brtt << " " << c.rttvar;
  }
}

TEST(DelayLaqInit, FixedPolicyAndSecondInit) {
  Delay d(RC_ALG_DELAY_LAQ, 100000000, 30, 1, 2, RC_POLICY_FIXED);
  EXPECT_EQ(d.m->mode, RC_MODE_CON);
  EXPECT_EQ(d.m->rate, 100000000u);
  d.Update(50000, 500);
  EXPECT_EQ(d.m->rate, 100000000u);
  // A second init only repairs the priority.
  d.m->params.priority = 0;
  d.m->rate = 7;
  zelt_rate_module_init(d.m);
  EXPECT_EQ(d.m->params.priority, 2u);
  EXPECT_EQ(d.m->rate, 7u);
}

TEST(DelayLaqUpdate, SteadyStateHoldsAlphaBitsQueued) {
  // At rate R the module holds still when R x queue = 1000 x alpha: 100e6
  // bit/s with alpha 1e6 bits keeps 10 ms queued.
  Delay d(RC_ALG_DELAY_LAQ, 100000000, 30);
  d.m->mode = RC_MODE_CON;
  d.m->rate = 100000000;
  d.m->params.target = 1000000000;
  d.Update(40001, 40);
  EXPECT_NEAR(static_cast<double>(d.m->rate), 1e8, 2);
  EXPECT_FLOAT_EQ(d.rtt.rtt_prev, 40);
  EXPECT_EQ(d.rtt.rtt_p_used, 1);
  // Less queue: up; more queue: down.
  d.Update(80002, 35);
  EXPECT_GT(d.m->rate, 100000000u);
  const uint64_t up = d.m->rate;
  d.Update(120003, 60);
  EXPECT_LT(d.m->rate, up);
}

TEST(DelayLaqUpdate, FirstSteadyUpdateGain) {
  // g = (interval / 1000) / Q / 50 = 40 / 10 / 50 = 0.08; from 100 kbit/s at
  // r' 40 ms: N = 0.08 (1000 x 1e6 / 40 + 0.75 x 1e5) + 0.92 x 1e5 = 2,098,000,
  // held to twice the rate.
  Delay d(RC_ALG_DELAY_LAQ, 100000000, 30);
  d.m->mode = RC_MODE_CON;
  d.Update(40001, 40);
  EXPECT_EQ(d.m->rate, 200000u);
  EXPECT_EQ(d.m->update_interval, 40000u);
}

TEST(DelayLaqUpdate, StepAndBoundsClamps) {
  struct Case {
    const char *name;
    uint64_t rate, min, target;
    float srtt;
    uint64_t want;
  } cases[] = {
      {"at most double", 1000000, 0, 1000000000, 40, 2000000},
      {"target", 1000000, 0, 1500000, 40, 1500000},
      // The gain limits a steady step down to 8 % here.
      {"gain", 100000000, 0, 1000000000, 5000, 92064000},
      {"min", 100000000, 95000000, 1000000000, 5000, 95000000},
      {"min wins over target", 1000000, 3000000, 2000000, 40, 3000000},
  };
  for (const Case &c : cases) {
    Delay d(RC_ALG_DELAY_LAQ, 100000000, 30);
    d.m->mode = RC_MODE_CON;
    d.m->rate = c.rate;
    d.params.min = c.min;
    d.params.target = c.target;
    d.SetParams();
    d.Update(40001, c.srtt);
    EXPECT_EQ(d.m->rate, c.want) << c.name;
  }
}

TEST(DelayLaqUpdate, StartupRamp) {
  // I = 100 Mbit/s, interval 40 ms: the ramp doubles while its step exceeds
  // the rate, and ends at the latest after 6 x 40 ms + 1 s.
  Delay d(RC_ALG_DELAY_LAQ, 100000000, 30);
  d.Update(40001, 30);
  EXPECT_EQ(d.m->mode, RC_MODE_STARTUP);
  EXPECT_EQ(d.m->rate, 200000u);
  EXPECT_EQ(d.rtt.rtt_p_used, 0);
  EXPECT_FLOAT_EQ(d.state().r_step,
                  static_cast<float>((100000000.0 - 100000) * 40000 / (1240000.0 - 40001)));
  d.Update(1240000, 30);
  EXPECT_EQ(d.m->mode, RC_MODE_CON);

  // Once the step is below the rate the ramp adds it.
  Delay s(RC_ALG_DELAY_LAQ, 100000000, 30);
  s.m->rate = 5000000;
  s.Update(40001, 30);
  EXPECT_EQ(s.m->rate, 5000000u + static_cast<uint64_t>(s.state().r_step));
  // A rate the formula would lower ends the ramp.
  s.Update(80002, 2000);
  EXPECT_EQ(s.m->mode, RC_MODE_CON);
}

TEST(DelayLaqUpdate, DrainOnlyForTrickleOrTcpFair) {
  struct Case {
    uint32_t policy, tcp_fair;
    int mode;
  } cases[] = {
      {RC_POLICY_FAIR, 0, RC_MODE_CON},
      {RC_POLICY_TRICKLE, 0, RC_MODE_DRAIN},
      {RC_POLICY_FAIR, 1, RC_MODE_DRAIN},
      {RC_POLICY_UNSET, 0, RC_MODE_CON},
  };
  for (const Case &c : cases) {
    Delay d(RC_ALG_DELAY_LAQ, 100000000, 30);
    d.m->mode = RC_MODE_CON;
    d.m->rate = 100000000;
    d.params.policy = c.policy;
    d.params.tcp_fair = c.tcp_fair;
    d.params.target = 1000000000;
    d.SetParams();
    // Queue 300 ms, above out_factor x Q = 200 ms, and rising.
    d.rtt.rtt_prev = 300;
    d.Update(40001, 330);
    EXPECT_EQ(d.m->mode, c.mode) << c.policy << " " << c.tcp_fair;
    if (c.mode == RC_MODE_DRAIN) {
      // Gain 0.5 and the drain term q K / r' / D (D 10000 for trickle, else
      // 1000).
      const double div = c.policy == RC_POLICY_TRICKLE ? 10000 : 1000;
      const double drain = 1000 * (300.0 * 208634256 / 330 / div) / 330;
      EXPECT_NEAR(static_cast<double>(d.m->rate), 0.5 * (drain + 1e8 * 30 / 330) + 0.5e8, 2);
      // A falling queue below in_factor x Q = 80 ms returns to steady mode.
      d.Update(80002, 100);
      EXPECT_EQ(d.m->mode, RC_MODE_CON);
    }
  }
}

TEST(DelayLaqUpdate, RepairsAndGuards) {
  ztest::LogLines log(1);
  // An unset priority is repaired on every update that finds it.
  Delay d(RC_ALG_DELAY_LAQ, 100000000, 30);
  d.m->mode = RC_MODE_CON;
  d.params.priority = 0;
  d.SetParams();
  d.Update(40001, 40);
  EXPECT_EQ(log.Count("priority unset before updating rate"), 1);
  EXPECT_EQ(d.m->params.priority, 2u);
  // An impossible mode halves the rate.
  d.m->mode = 7;
  d.m->rate = 1000000;
  d.Update(80002, 40);
  EXPECT_EQ(d.m->rate, 500000u);
  EXPECT_EQ(log.Count("failed to update rate, mode=7"), 1);
  // Target-queue mode 2 without base RTT or deviation has no target queue:
  // the update waits and nothing turns into a non-number.
  Delay z(RC_ALG_DELAY_LAQ, 100000000, 0, 2, 0);
  const uint64_t rate = z.m->rate;
  z.Update(10, 0);
  EXPECT_EQ(z.m->rate, rate);
  EXPECT_FALSE(std::isnan(z.rtt.rtt_p));
  // An unlimited target does not wrap the doubling.
  Delay u(RC_ALG_DELAY_LAQ, UINT64_MAX, 30);
  u.m->rate = UINT64_MAX - 5;
  u.Update(40001, 30);
  EXPECT_GE(u.m->rate, UINT64_MAX / 2);
}

TEST(DelayLaqUpdate, LossBacksOff) {
  // Two identical steady modules; one sees loss, which the receiver turns
  // into queue (laq) before the update: its rate ends lower.
  uint64_t rates[2];
  for (int lossy = 0; lossy < 2; ++lossy) {
    Delay d(RC_ALG_DELAY_LAQ, 100000000, 30);
    d.m->mode = RC_MODE_CON;
    d.m->rate = 100000000;
    d.rtt.rtt_p_used = 1;
    d.rtt.bw_est = 100e6f;
    d.stats.send_rate = 100000000;
    d.stats.max_recv_rate = 100000000;
    d.stats.loss_rate = lossy ? 5000000 : 0;
    d.rtt.srtt = 40;
    rtt_loss_adjust(&d.rtt, &d.stats, 40000);
    d.Update(40001, 40);
    rates[lossy] = d.m->rate;
  }
  EXPECT_LT(rates[1], rates[0]);
}

TEST(DelayGenericInit, Table) {
  struct Case {
    uint64_t initial, min;
    float brtt;
    uint64_t rate;
    uint32_t interval;
  } cases[] = {
      {100000000, 0, 30, 10000000, 40000},
      // No floor of its own, but the minimum holds.
      {50000, 0, 30, 5000, 70000},
      {50000, 20000, 30, 20000, 70000},
      // No cap on the interval.
      {100000000, 0, 2000, 10000000, 2010000},
  };
  for (const Case &c : cases) {
    Delay d(RC_ALG_DELAY, c.initial, c.brtt, 1, 2, RC_POLICY_FAIR, c.min);
    EXPECT_EQ(d.m->rate, c.rate) << c.initial;
    EXPECT_EQ(d.m->update_interval, c.interval) << c.initial;
    EXPECT_FLOAT_EQ(d.state().r_step,
                    static_cast<float>((c.initial - c.rate) * 1.0 * c.interval / 2000 / 1000));
    EXPECT_EQ(d.stats.target_queue, 0) << c.initial;
  }
}

TEST(DelayGenericUpdate, GainRampAndClamps) {
  // Gain b / Q / 50 = 30 / 10 / 50 = 0.06; no doubling limit.
  Delay d(RC_ALG_DELAY, 100000000, 30);
  d.m->mode = RC_MODE_CON;
  d.m->rate = 1000000;
  d.params.target = 1000000000;
  d.SetParams();
  d.Update(40001, 40);
  EXPECT_NEAR(static_cast<double>(d.m->rate), 0.06 * (25e6 + 0.75e6) + 0.94e6, 1);
  EXPECT_EQ(d.rtt.rtt_p_used, 0);

  // Start-up adds the step while the formula's rise stays below it.
  Delay s(RC_ALG_DELAY, 100000000, 30);
  const uint64_t start = s.m->rate;
  s.Update(40001, 129);
  EXPECT_EQ(s.m->mode, RC_MODE_STARTUP);
  EXPECT_EQ(s.m->rate, start + static_cast<uint64_t>(s.state().r_step));
  s.Update(80002, 2000);
  EXPECT_EQ(s.m->mode, RC_MODE_CON);

  // Target-queue mode 2 with a rising trend uses 5 ms.
  Delay e(RC_ALG_DELAY, 100000000, 100, 2, 3);
  e.rtt.eta = 0.3f;
  e.Update(40001, 100);
  EXPECT_FLOAT_EQ(e.state().target_queue, 5);

  // An impossible mode sets the minimum.
  ztest::LogLines log(1);
  Delay f(RC_ALG_DELAY, 100000000, 30);
  f.params.min = 12345;
  f.SetParams();
  f.m->mode = 9;
  f.Update(40001, 40);
  EXPECT_EQ(f.m->rate, 12345u);
  EXPECT_EQ(log.Count("failed to update rate, mode=9"), 1);
}

}  // namespace
