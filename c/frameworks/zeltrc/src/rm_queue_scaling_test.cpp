#include <gtest/gtest.h>

#include "zelt_testing/log_lines.h"
#include "rm_test_module.h"

namespace {

using zrctest::NetModule;

TEST(QueueScalingInit, BandsAndStartRates) {
  struct Case {
    uint64_t initial, min;
    uint64_t rate;
    uint32_t interval;
  } cases[] = {
      // Target queue 80, 20 and 10 ms by band, start at a thousandth.
      {4000000, 0, 11936, 110000},
      {50000000, 0, 50000, 50000},
      {500000000, 0, 500000, 40000},
      {50000000, 100000, 100000, 50000},
  };
  for (const Case &c : cases) {
    NetModule q(RC_ALG_QUEUE_SCALING, c.initial, 30, 1, 2, RC_POLICY_FAIR, c.min);
    EXPECT_EQ(q.m->mode, RC_MODE_STARTUP) << c.initial;
    EXPECT_EQ(q.m->rate, c.rate) << c.initial;
    EXPECT_EQ(q.m->update_interval, c.interval) << c.initial;
    EXPECT_EQ(q.m->validate_brtt, nullptr);
  }
  NetModule fixed(RC_ALG_QUEUE_SCALING, 50000000, 30, 1, 2, RC_POLICY_FIXED);
  EXPECT_EQ(fixed.m->mode, RC_MODE_CON);
  EXPECT_EQ(fixed.m->rate, 50000000u);
}

TEST(QueueScalingUpdate, StartupFollowsTheReceiveRate) {
  // The first start-up update always ramps (its step is still the initial
  // 11936): ten times what arrives plus ten datagrams a second. A lower
  // proposal than the previous one ends start-up.
  NetModule q(RC_ALG_QUEUE_SCALING, 50000000, 30);
  q.stats.recv_rate = q.stats.recv_rate_cur = q.stats.recv_rate_avg = 1000000;
  q.Update(50001, 30);
  EXPECT_EQ(q.m->mode, RC_MODE_STARTUP);
  EXPECT_EQ(q.m->rate, 10119360u);
  EXPECT_FLOAT_EQ(q.rtt.rtt_prev, 30);
  q.stats.recv_rate = 500000;
  q.Update(100002, 30);
  EXPECT_EQ(q.m->mode, RC_MODE_CON);
  EXPECT_EQ(q.m->rate, 5119360u);
}

TEST(QueueScalingUpdate, Envelopes) {
  ztest::LogLines log(4);
  struct Case {
    const char *name;
    int mode;
    uint64_t rate, recv;
    uint64_t want;
    const char *line;
  } cases[] = {
      // No usable proposal: at most a halving per update, never below the
      // floor.
      {"halving", 9, 1000000, 0, 500000, "capped by exponetial MD envelop"},
      {"floor", 9, 20000, 0, 11936, "capped by exponetial MD envelop"},
      // At most five times what arrives (plus five datagrams a second).
      {"flow control", RC_MODE_CON, 100000000, 1000000, 15059680, "capped by flow control envelop"},
  };
  for (const Case &c : cases) {
    NetModule q(RC_ALG_QUEUE_SCALING, 50000000, 30);
    q.m->mode = c.mode;
    q.m->rate = c.rate;
    q.stats.recv_rate = q.stats.recv_rate_cur = q.stats.recv_rate_avg = c.recv;
    q.stats.max_recv_rate_cur = 200000000;
    log.Take();
    q.Update(50001, 31);
    EXPECT_EQ(q.m->rate, c.want) << c.name;
    EXPECT_EQ(log.Count(c.line), 1) << c.name;
  }
}

TEST(QueueScalingUpdate, OverloadFallsBackToTheSmoothedReceiveRate) {
  // Queue 450 ms and rising (above out_factor x Q = 20 x 20 ms, so trickle
  // may drain): the loaded queue outweighs every other term, the proposal is
  // negative, and the module falls back to the smoothed receive rate in
  // steady mode.
  NetModule q(RC_ALG_QUEUE_SCALING, 50000000, 30, 1, 2, RC_POLICY_TRICKLE);
  q.m->mode = RC_MODE_CON;
  q.m->rate = 50000000;
  q.rtt.rtt_prev = 400;
  q.stats.recv_rate = q.stats.recv_rate_cur = q.stats.recv_rate_avg = 40000000;
  q.Update(50001, 480);
  EXPECT_EQ(q.m->mode, RC_MODE_CON);
  EXPECT_EQ(q.m->rate, 40000000u);
  EXPECT_FLOAT_EQ(q.rtt.rtt_prev, 480);
}

}  // namespace
