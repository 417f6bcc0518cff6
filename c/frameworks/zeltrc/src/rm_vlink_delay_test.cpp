#include <gtest/gtest.h>

#include <cmath>

#include "zelt_testing/log_lines.h"
#include "rm_test_module.h"
#include "zeltrc/zelt_rate_sources.h"

namespace {

using zrctest::Us;

// A virtual-link module over hand-set link figures (base RTT 40 ms,
// capacity 100 Mbit/s unless changed).
struct Link {
  rtt_estimator_t rtt{};
  uint64_t capacity = 100000000;
  zelt_vlq_info_t info{};
  zelt_rate_params_t params{};
  zelt_rate_module_t *m = nullptr;

  explicit Link(bool with_capacity = true, uint64_t initial = 100000000) {
    rtt_init(&rtt, RTT_KIND_NET, 40, "v:");
    info.swarm_size = 1;
    info.capacity_ref = with_capacity ? &capacity : nullptr;
    info.k_inner = 0.5f;
    info.k_outer = 1.0f;
    params.policy = RC_POLICY_FAIR;
    params.priority = 2;
    params.target = params.initial = initial;
    const ox_timeval_t zero{0, 0};
    m = zelt_create_rate_module("v:", RC_TYPE_VLINK, 0, 1, &rtt, nullptr, &info, &params, &zero);
    zelt_rate_module_init(m);
  }
  ~Link() { zelt_rate_module_cleanup(m); }
  void Update() {
    m->t_update = Us(20000000);
    zelt_rate_module_update(m, nullptr);
  }
};

TEST(VlinkInit, StartsAtATenthOfTheCapacity) {
  Link v;
  EXPECT_EQ(v.m->type, RC_TYPE_VLINK);
  EXPECT_EQ(v.m->stats, nullptr);
  EXPECT_EQ(v.m->validate_brtt, nullptr);
  EXPECT_EQ(v.m->mode, RC_MODE_STARTUP);
  EXPECT_EQ(v.m->rate, 10000000u);
  EXPECT_EQ(v.m->update_interval, 80000u);
  // Without a capacity the initial rate stands for it.
  Link no_cap(false, 50000000);
  EXPECT_EQ(no_cap.m->rate, 5000000u);
}

TEST(VlinkUpdate, QueueTermShareAndGain) {
  // Steady updates from 10 Mbit/s with a smoothed virtual queue of 10 ms,
  // half way between the link's limits; Q = 10 ms, alpha = 1e6 bits, gain
  // 40 / 10 / 50 = 0.08 for one connection.
  struct Case {
    const char *name;
    uint16_t swarm;
    float position, k_inner, k_outer;
    bool with_capacity;
    uint64_t initial;
    double want;
  } cases[] = {
      {"one connection", 1, 0.5f, 0.5f, 1, true, 100000000, 10777258},
      // Five connections: f_norm 2, so share and gain halve.
      {"swarm of five", 5, 0.5f, 0.5f, 1, true, 100000000, 10154314},
      // Above the maximum the queue term is 0.001 / n.
      {"queue full", 1, 1, 0.5f, 1, true, 100000000, 9843200},
      {"inner exponent 2", 1, 0.5f, 2, 1, true, 100000000, 12240000},
      {"outer exponent 2", 1, 0.5f, 0.5f, 2, true, 100000000, 10114516},
      {"no capacity: initial 50M", 1, 0.5f, 0.5f, 1, false, 50000000, 10308629},
  };
  for (const Case &c : cases) {
    Link v(c.with_capacity, c.initial);
    v.m->mode = RC_MODE_CON;
    v.m->rate = 10000000;
    v.info.swarm_size = c.swarm;
    v.info.q_delay_smoothed = 10;
    v.info.q_position = c.position;
    v.info.k_inner = c.k_inner;
    v.info.k_outer = c.k_outer;
    v.Update();
    EXPECT_NEAR(static_cast<double>(v.m->rate), c.want, 2) << c.name;
  }
}

TEST(VlinkUpdate, StartupStepsThenSteady) {
  // r_step = (100e6 - 10e6) x 80 ms / 2 s = 3.6e6.
  Link v;
  v.info.q_delay_smoothed = 10;
  v.info.q_position = 0.5f;
  v.Update();
  EXPECT_EQ(v.m->mode, RC_MODE_STARTUP);
  EXPECT_EQ(v.m->rate, 13600000u);
  // An empty virtual queue asks for more than a step (0.08 x (50e6 +
  // 13.6e6) + 0.92 x 13.6e6 = 17.6e6): steady mode takes the proposal.
  v.info.q_delay_smoothed = 0;
  v.info.q_position = 0;
  v.Update();
  EXPECT_EQ(v.m->mode, RC_MODE_CON);
  EXPECT_NEAR(static_cast<double>(v.m->rate), 17600000, 2);
}

TEST(VlinkUpdate, DegenerateFigures) {
  ztest::LogLines log(1);
  // A swarm size of 0 is repaired with a warning on every update.
  Link zero_swarm;
  zero_swarm.m->mode = RC_MODE_CON;
  zero_swarm.info.swarm_size = 0;
  zero_swarm.Update();
  zero_swarm.Update();
  EXPECT_EQ(log.Count("Warning: zero swarm_size, reset to 1"), 2);
  // A capacity of 0 (announced by a peer) constrains nothing and never
  // turns into a non-number.
  Link no_room;
  no_room.capacity = 0;
  no_room.params.min = 20000;
  zelt_rate_module_update_params(no_room.m, &no_room.params);
  no_room.info.q_position = NAN;
  no_room.Update();
  EXPECT_EQ(no_room.m->rate, 100000000u);
  // A position outside [0, 1] counts as a full queue.
  Link odd;
  odd.m->mode = RC_MODE_CON;
  odd.m->rate = 10000000;
  odd.info.q_delay_smoothed = 10;
  odd.info.q_position = 2;
  odd.Update();
  EXPECT_NEAR(static_cast<double>(odd.m->rate), 9843200, 2);
  // A base RTT of 0 makes the module update on every packet.
  Link fast;
  fast.rtt.brtt = 0;
  fast.Update();
  EXPECT_EQ(fast.m->update_interval, 0u);
}

TEST(VlinkInit, CapacityZeroFromTheStart) {
  rtt_estimator_t rtt;
  rtt_init(&rtt, RTT_KIND_NET, 40, nullptr);
  const uint64_t capacity = 0;
  zelt_vlq_info_t info{};
  info.swarm_size = 1;
  info.capacity_ref = &capacity;
  zelt_rate_params_t p{};
  p.policy = RC_POLICY_FAIR;
  p.priority = 2;
  p.target = p.initial = 70000000;
  zelt_rate_module_t *m =
      zelt_create_rate_module(nullptr, RC_TYPE_VLINK, 0, 1, &rtt, nullptr, &info, &p, nullptr);
  ASSERT_NE(m, nullptr);
  zelt_rate_module_init(m);
  EXPECT_EQ(m->mode, RC_MODE_CON);
  EXPECT_EQ(m->rate, 70000000u);
  zelt_rate_module_cleanup(m);
}

}  // namespace
