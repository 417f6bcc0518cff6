#include <gtest/gtest.h>

#include "zelt_testing/log_lines.h"
#include "rm_test_module.h"
#include "zeltrc/zelt_rate_sources.h"

namespace {

// The IO level the callback reports.
struct Level {
  float level = 0, limit = 1.0f, queue = 0;
  int calls = 0;
  static void Read(void *user, float *level, float *limit, float *queue) {
    auto *l = static_cast<Level *>(user);
    l->calls++;
    *level = l->level;
    if (limit != nullptr) *limit = l->limit;
    if (queue != nullptr) *queue = l->queue;
  }
};

// An IO module (base RTT 40 ms, threshold 0.8, base level 0.5, IO rate
// 1 Mbit/s: alpha 4e6) whose receiver runs at 20 Mbit/s.
struct Io {
  Level level;
  rtt_estimator_t rtt{};
  zelt_rate_io_source_t src{};
  zelt_rate_params_t params{};
  zelt_rate_module_t *m = nullptr;
  int other_context = 0;

  Io() {
    rtt_init(&rtt, RTT_KIND_NET, 40, "io:");
    src.io_rate = 1000000;
    src.threshold = 0.8f;
    src.base_level = 0.5f;
    src.callback = Level::Read;
    src.user_data = &level;
    params.policy = RC_POLICY_FAIR;
    params.priority = 2;
    params.target = params.initial = 100000000;
    m = zelt_create_rate_module("io:", RC_TYPE_IO, 0, 1, &rtt, nullptr, &src, &params, nullptr);
    zelt_rate_module_init(m);
  }
  ~Io() { zelt_rate_module_cleanup(m); }
  // The receiver hands the module its current rate before each update.
  void Long() {
    m->rate = 20000000;
    zelt_rate_module_update(m, &level);
  }
  void Short() { zelt_rate_module_update(m, &other_context); }
};

TEST(IoModule, InitRunsAtTheInitialRate) {
  Io io;
  EXPECT_EQ(io.m->type, RC_TYPE_IO);
  EXPECT_EQ(io.m->mode, RC_MODE_CON);
  EXPECT_EQ(io.m->rate, 100000000u);
  EXPECT_EQ(io.m->update_interval, 40000u);
}

TEST(IoModule, LongUpdatePlansShortUpdatesApply) {
  Io io;
  io.level.level = 0.9f;
  io.level.queue = 10;
  // 0.5 (1000 x 4e6 / 50 - 10 x 20e6 / 50) + 20e6 = 58e6, planned only.
  io.Long();
  EXPECT_EQ(io.m->rate, 20000000u);
  EXPECT_EQ(io.level.calls, 1);
  // The next short update applies the plan once...
  io.Short();
  EXPECT_EQ(io.m->rate, 58000000u);
  // ...later ones scale by the headroom: (1 - 0.9) / (1 - 0.5) = 0.2.
  io.Short();
  EXPECT_NEAR(static_cast<double>(io.m->rate), 11600000, 10);
  // Past the limit: the floor.
  io.level.level = 1.2f;
  io.Short();
  EXPECT_EQ(io.m->rate, 11936u);
  // A limit at the base level leaves no range to scale by.
  io.level.level = 0.9f;
  io.level.limit = 0.5f;
  io.m->rate = 30000000;
  io.Short();
  EXPECT_EQ(io.m->rate, 30000000u);
  // Below the threshold: the target, and a long update disengages.
  io.level.level = 0.5f;
  io.Short();
  EXPECT_EQ(io.m->rate, 100000000u);
  io.Long();
  io.level.level = 0.9f;
  io.level.limit = 1.0f;
  io.m->rate = 40000000;
  io.Short();
  EXPECT_NEAR(static_cast<double>(io.m->rate), 8000000, 10);
}

TEST(IoModule, FixedPolicyAndDisabledDoNothing) {
  Io io;
  io.params.policy = RC_POLICY_FIXED;
  zelt_rate_module_update_params(io.m, &io.params);
  io.level.level = 0.9f;
  io.Short();
  EXPECT_EQ(io.level.calls, 0);
  zelt_disable_rate_module(io.m);
  io.Long();
  EXPECT_EQ(io.level.calls, 0);
}

}  // namespace
