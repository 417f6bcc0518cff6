#include "zeltrc/rtt.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zelt_testing/log_lines.h"
#include "zeltrc/zelt_rate_api.h"

namespace {

rtt_estimator_t Fresh(int kind, uint32_t initial, uint8_t predictor = RC_PREDICTOR_NONE) {
  rtt_estimator_t e;
  rtt_init(&e, kind, initial, nullptr);
  e.predictor = predictor;
  return e;
}

TEST(RttInit, StartsFromTheInitialRtt) {
  struct Case {
    int kind;
    uint32_t initial;
    float rto;
  } cases[] = {
      {RTT_KIND_NET, 0, 8},         {RTT_KIND_NET, 100, 108},     {RTT_KIND_NET, 7995, 8000},
      {RTT_KIND_REX, 10000, 10008}, {RTT_KIND_REX, 19995, 20000}, {RTT_KIND_OOO, 30000, 20000},
  };
  for (const Case &c : cases) {
    rtt_estimator_t e;
    EXPECT_EQ(rtt_init(&e, c.kind, c.initial, nullptr), c.rto) << c.kind << " " << c.initial;
    EXPECT_EQ(rtt_get(&e), static_cast<int>(c.rto));
    EXPECT_EQ(e.srtt, static_cast<float>(c.initial));
    EXPECT_EQ(e.brtt, static_cast<float>(c.initial));
    EXPECT_STREQ(e.prefix, "");
    EXPECT_EQ(e.predictor, RC_PREDICTOR_NONE);
    EXPECT_EQ(e.rttvar, 2.0f);
    EXPECT_EQ(e.etavar, 0.1f);
    EXPECT_EQ(e.interval_ms, 1000.0f);
  }
}

TEST(RttUpdate, JacobsonKarelsSequence) {
  // Each row feeds one more sample to the same estimator (initial 100 ms).
  struct Step {
    uint32_t sample;
    float srtt, rttvar, brtt, max, rto;
  } steps[] = {
      {120, 102.5f, 6.5f, 100, 120, 128.5f},
      {80, 99.6875f, 10.5f, 80, 120, 141.6875f},
      {0, 87.226562f, 32.796875f, 0, 120, 218.41406f},
  };
  rtt_estimator_t e = Fresh(RTT_KIND_NET, 100);
  for (const Step &s : steps) {
    EXPECT_FLOAT_EQ(rtt_update(&e, s.sample), s.rto) << s.sample;
    EXPECT_FLOAT_EQ(e.srtt, s.srtt);
    EXPECT_FLOAT_EQ(e.rttvar, s.rttvar);
    EXPECT_EQ(e.brtt, s.brtt);
    EXPECT_EQ(e.max, s.max);
    EXPECT_EQ(e.last, static_cast<float>(s.sample));
  }
}

TEST(RttUpdate, KindAndPredictorChooseTheFilter) {
  // Only a network estimator with a predictor other than "none" tracks with
  // the alpha-beta filter (here with its initial gains 1 and 1).
  struct Case {
    int kind;
    uint8_t predictor;
    float srtt;
  } cases[] = {
      {RTT_KIND_NET, RC_PREDICTOR_FD31, 110},     {RTT_KIND_NET, RC_PREDICTOR_UNSET, 110},
      {RTT_KIND_NET, RC_PREDICTOR_NONE, 101.25f}, {RTT_KIND_REX, RC_PREDICTOR_FD31, 101.25f},
      {RTT_KIND_OOO, RC_PREDICTOR_ETS, 101.25f},
  };
  for (const Case &c : cases) {
    rtt_estimator_t e = Fresh(c.kind, 100, c.predictor);
    rtt_update(&e, 110);
    EXPECT_FLOAT_EQ(e.srtt, c.srtt) << c.kind << " " << int(c.predictor);
  }
}

TEST(RttUpdate, AlphaBetaTracksPositionAndTrend) {
  rtt_estimator_t e = Fresh(RTT_KIND_NET, 100, RC_PREDICTOR_FD31);
  e.alpha = 0.5f;
  e.beta = 0.25f;
  e.interval_ms = 10;
  EXPECT_FLOAT_EQ(rtt_update(&e, 110), 116);
  EXPECT_FLOAT_EQ(e.srtt, 105);
  EXPECT_FLOAT_EQ(e.eta, 0.25f);
  EXPECT_FLOAT_EQ(e.etavar, 0.425f);
  EXPECT_FLOAT_EQ(e.rttvar, 2.75f);
  // The next prediction runs along the trend: 105 + 0.25 x 10.
  EXPECT_FLOAT_EQ(rtt_update(&e, 100), 115.75f);
  EXPECT_FLOAT_EQ(e.srtt, 103.75f);
  EXPECT_FLOAT_EQ(e.eta, 0.0625f);
  EXPECT_FLOAT_EQ(e.etavar, 0.61875f);
  EXPECT_FLOAT_EQ(e.rttvar, 3.0f);
}

TEST(RttUpdate, AlphaBetaEdges) {
  // A steep falling trend predicts below the base RTT: srtt is held at it.
  rtt_estimator_t e = Fresh(RTT_KIND_NET, 100, RC_PREDICTOR_AB);
  e.alpha = 0.5f;
  e.beta = 0.25f;
  e.interval_ms = 10;
  e.eta = -5;
  rtt_update(&e, 100);
  EXPECT_EQ(e.srtt, 100);
  // A deviation update that would go negative keeps the old deviation.
  rtt_estimator_t f = Fresh(RTT_KIND_NET, 100, RC_PREDICTOR_AB);
  f.beta = 2;
  rtt_update(&f, 100);
  EXPECT_EQ(f.rttvar, 2.0f);
}

TEST(RttUpdate, TimeoutStaysWithinItsBounds) {
  rtt_estimator_t net = Fresh(RTT_KIND_NET, 100);
  rtt_estimator_t rex = Fresh(RTT_KIND_REX, 100);
  for (int i = 0; i < 100; ++i) {
    rtt_update(&net, 30000);
    rtt_update(&rex, 30000);
  }
  EXPECT_EQ(rtt_get(&net), 8000);
  EXPECT_EQ(rtt_get(&rex), 20000);
  rtt_estimator_t zero = Fresh(RTT_KIND_NET, 0);
  for (int i = 0; i < 20; ++i) rtt_update(&zero, 0);
  EXPECT_EQ(zero.rto, 1.0f);
}

TEST(RttWeightCalc, KalataGains) {
  struct Case {
    uint64_t rate;
    float interval, alpha, beta;
  } cases[] = {
      // Rates up to one datagram per second all give the one-second interval,
      // whose tracking index is far past the cap: fixed gains.
      {0, 1000, 0.8649112f, 0.8000005f},
      {11936, 1000, 0.8649112f, 0.8000005f},
      {10000000, 1.1936f, 0.08835566f, 0.00408596f},
      {100000000, 0.11936f, 0.00920869f, 4.2596328e-05f},
  };
  for (const Case &c : cases) {
    rtt_estimator_t e = Fresh(RTT_KIND_NET, 100, RC_PREDICTOR_FD31);
    rtt_weight_calc(&e, c.rate, 1492);
    EXPECT_FLOAT_EQ(e.interval_ms, c.interval) << c.rate;
    EXPECT_NEAR(e.alpha, c.alpha, 1e-6) << c.rate;
    EXPECT_NEAR(e.beta, c.beta, 1e-7) << c.rate;
  }
}

TEST(RttWeightCalc, GainsAreContinuousAtTheCap) {
  // Tracking index L = T^2 x 0.0015 x |(rttvar, etavar)|; with rttvar 1 and
  // etavar 0, T sets L directly. Just below the cap the formula must meet the
  // fixed gains.
  rtt_estimator_t e = Fresh(RTT_KIND_NET, 100, RC_PREDICTOR_FD31);
  e.rttvar = 1;
  e.etavar = 0;
  const double t_cap = std::sqrt(2.17661 / 0.0015);
  const uint64_t rate_below = static_cast<uint64_t>(8 * 1492 / (t_cap * 0.9999) * 1000);
  rtt_weight_calc(&e, rate_below, 1492);
  EXPECT_NEAR(e.alpha, 0.8649112, 2e-4);
  EXPECT_NEAR(e.beta, 0.8000005, 2e-4);
  // A packet size of 0 would give a zero interval: nothing changes.
  const rtt_estimator_t before = e;
  rtt_weight_calc(&e, 100000000, 0);
  EXPECT_EQ(e.interval_ms, before.interval_ms);
  EXPECT_EQ(e.alpha, before.alpha);
}

TEST(RttHistory, RingOrder) {
  rc_stat_hist_t h{};
  EXPECT_EQ(get_win_max_rate(&h), 0);
  for (int i = 1; i <= 12; ++i) rc_stat_hist_add(&h, static_cast<float>(i), i * 10.0f);
  EXPECT_EQ(h.head, 2);
  struct Case {
    int k;
    float srtt;
  } cases[] = {{0, 12}, {1, 11}, {9, 3}, {10, 12}, {-1, 3}, {-2, 4}, {-10, 12}};
  for (const Case &c : cases) EXPECT_EQ(get_rtt_hist(&h, c.k), c.srtt) << c.k;
  EXPECT_EQ(get_win_max_rate(&h), 120);
  rc_stat_hist_t neg{};
  for (int i = 0; i < 10; ++i) rc_stat_hist_add(&neg, 1, -5.0f);
  EXPECT_EQ(get_win_max_rate(&neg), 0);
}

// The estimator and statistics of one loss-adjustment case.
struct LossCase {
  const char *name;
  float srtt, brtt, rttvar, eta, laq, bw_est, hist_max;
  uint64_t send, loss, max_recv;
  float target_queue;
  uint64_t elapsed_us;
  float want_bw, want_laq;
  uint64_t recv = 0;
};

TEST(RttLossAdjust, Table) {
  const LossCase cases[] = {
      // Less than 1 ms: nothing moves.
      {"dt 0", 110, 100, 1, 0.1f, 5, 50e6f, 80e6f, 70000000, 7000000, 90000000, 5, 999, 50e6f, 5},
      // Queue above 4 x rttvar: the target is the history's best rate; the
      // loss term adds 12.19 ms, the growth term (1.97) is smaller than it.
      {"loss", 110, 100, 1, 0.1f, 20, 50e6f, 80e6f, 70000000, 7000000, 90000000, 5, 100000, 60e6f,
       32.189055f},
      // A falling trend drains: 100 x (24 / 14) x (30 x 0.0002 / 5).
      {"falling", 110, 100, 1, -0.1f, 20, 50e6f, 80e6f, 70000000, 7000000, 90000000, 5, 100000,
       60e6f, 31.98334f},
      // Idle path (queue 1 ms < 4 ms, sending at half the estimate).
      {"idle", 101, 100, 1, 0, 50, 100e6f, 0, 50000000, 0, 100000000, 5, 100000, 100e6f,
       3.0293469f},
      // Queue above target without loss: the growth term adds 3.58 ms.
      {"growth", 120, 100, 1, 0, 20, 100e6f, 100e6f, 100000000, 0, 100000000, 5, 100000, 100e6f,
       23.577709f},
      // No bandwidth estimate yet: nothing to divide by, laq is kept.
      {"no estimate", 110, 100, 1, 0, 7, 0, 0, 0, 1000, 0, 5, 100000, 0, 7},
      // A target queue of 0 (never written) cannot scale the terms.
      {"no target", 120, 100, 1, -0.1f, 20, 100e6f, 100e6f, 100000000, 0, 100000000, 0, 100000,
       100e6f, 20},
      // A sender back at full rate after it was held low: the estimate is
      // raised to what arrives now, and 1 % of loss adds half a millisecond
      // of queue, not seconds.
      {"back from a low rate", 20, 20, 1, 0, 0, 45e3f, 0, 72700000, 763870, 100000000, 5, 50000,
       70e6f, 0.56055f, 70000000},
  };
  for (const LossCase &c : cases) {
    rtt_estimator_t e = Fresh(RTT_KIND_NET, 100, RC_PREDICTOR_FD31);
    e.srtt = c.srtt;
    e.brtt = c.brtt;
    e.rttvar = c.rttvar;
    e.eta = c.eta;
    e.laq = c.laq;
    e.bw_est = c.bw_est;
    rc_stat_hist_add(&e.hist, c.srtt, c.hist_max);
    zelt_rate_stats_t s{};
    s.send_rate = c.send;
    s.loss_rate = c.loss;
    s.max_recv_rate = c.max_recv;
    s.target_queue = c.target_queue;
    s.recv_rate = c.recv;
    rtt_loss_adjust(&e, &s, c.elapsed_us);
    EXPECT_FLOAT_EQ(e.bw_est, c.want_bw) << c.name;
    EXPECT_NEAR(e.laq, c.want_laq, 1e-4) << c.name;
    EXPECT_FALSE(std::isnan(e.laq)) << c.name;
  }
}

TEST(RttLossAdjust, HeavyLossIsLoggedAndNeverNegative) {
  ztest::LogLines log(4);
  rtt_estimator_t e = Fresh(RTT_KIND_NET, 100, RC_PREDICTOR_FD31);
  e.bw_est = 10e6f;
  zelt_rate_stats_t s{};
  s.send_rate = 100000000;
  s.loss_rate = 90000000;
  s.max_recv_rate = 10000000;
  s.target_queue = 5;
  rtt_loss_adjust(&e, &s, 100000);
  EXPECT_GT(e.laq, 100);
  EXPECT_EQ(log.Count("High laq"), 1);
  // A value below zero left by someone else is clamped even when nothing
  // else moves.
  e.laq = -3;
  rtt_loss_adjust(&e, &s, 500);
  EXPECT_EQ(e.laq, 0);
}

}  // namespace
