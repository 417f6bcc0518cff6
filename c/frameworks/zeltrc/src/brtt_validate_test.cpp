#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"
#include "rate_modules.h"
#include "zeltrc/zelt_rate_api.h"

namespace {

// A network module of an algorithm (initial 100 Mbit/s: target queue 10 ms,
// alpha 1,000,000 bits) with its estimator and a validation window of 36.
struct Validation {
  rtt_estimator_t rtt{};
  zelt_rate_stats_t stats{};
  zelt_rate_module_t *m = nullptr;
  brtt_validation_t v{};

  Validation(uint16_t alg, uint32_t cand) {
    rtt_init(&rtt, RTT_KIND_NET, 100, "v:");
    zelt_rate_params_t p{};
    p.policy = RC_POLICY_FAIR;
    p.priority = 2;
    p.target = p.initial = 100000000;
    p.tq_mode = 1;
    const ox_timeval_t zero{0, 0};
    m = zelt_create_rate_module("v:", RC_TYPE_NET, alg, 1, &rtt, &stats, nullptr, &p, &zero);
    zelt_rate_module_init_at(m, &zero);
    EXPECT_EQ(brtt_validation_init(&v, 0, cand, 0), 0);
    EXPECT_EQ(v.len, 36u);
    EXPECT_FLOAT_EQ(v.varidx, 0.05f);
    rtt.srtt = 120;
    rtt.rttvar = 1;
    m->rate = 50000000;
    stats.max_recv_rate = 200000000;
  }
  ~Validation() {
    zelt_rate_module_cleanup(m);
    brtt_validation_fini(&v);
  }
  // Runs n calls; returns the calls (1-based) that reported a reset.
  std::vector<int> Run(int n) {
    std::vector<int> resets;
    for (int i = 1; i <= n; ++i) {
      if (zelt_rate_module_validate_brtt(m, &v) == 1) resets.push_back(i);
    }
    return resets;
  }
};

TEST(BrttValidationInit, LengthsAndDefaults) {
  brtt_validation_t v{};
  ASSERT_EQ(brtt_validation_init(&v, 1000, 42, 0.2f), 0);
  EXPECT_EQ(v.len, 256u);
  EXPECT_EQ(v.brtt_cand, 42u);
  EXPECT_FLOAT_EQ(v.varidx, 0.2f);
  brtt_validation_fini(&v);
  // Either of the two sample arrays missing: the error, and nothing held.
  for (int after : {0, 1}) {
    ztest::FailAllocs fail(after);
    EXPECT_EQ(brtt_validation_init(&v, 8, 42, 0), ENOMEM) << after;
    EXPECT_EQ(v.rate_samples, nullptr);
    EXPECT_EQ(v.queue_samples, nullptr);
  }
  EXPECT_EQ(brtt_validation_init(nullptr, 8, 42, 0), EINVAL);
  brtt_validation_fini(nullptr);
}

TEST(GenericBrttValidation, ResetsOncePerMatchingWindow) {
  // Rate x queue = 50e6 x 20 ms = 1000 x alpha: the constant explains the
  // queue exactly, so the base RTT is taken to be outdated.
  ztest::LogLines log(4);
  Validation t(RC_ALG_DELAY, 110);
  t.rtt.brtt = 100;
  EXPECT_EQ(t.Run(72), std::vector<int>{36});
  EXPECT_EQ(t.rtt.brtt, 110);
  EXPECT_EQ(log.Count("base RTT reset from 100(ms) to 110(ms), var=0.00"), 1);
  // Neither the rate nor the candidate change.
  EXPECT_EQ(t.m->rate, 50000000u);
  EXPECT_EQ(t.v.brtt_cand, 110u);
}

TEST(GenericBrttValidation, Refusals) {
  struct Case {
    const char *name;
    uint64_t rate;
    float srtt;
  } cases[] = {
      {"rate at target", 100000000, 110},
      {"queue not explained", 80000000, 120},
      {"quiet path", 50000000, 102},
      {"no rate", 0, 120},
  };
  for (const Case &c : cases) {
    Validation t(RC_ALG_DELAY, 110);
    t.rtt.brtt = 100;
    t.m->rate = c.rate;
    t.rtt.srtt = c.srtt;
    EXPECT_TRUE(t.Run(72).empty()) << c.name;
    EXPECT_EQ(t.rtt.brtt, 100) << c.name;
  }
  // A window whose first queue sample is 0 is abandoned; its quiet count is
  // kept.
  Validation t(RC_ALG_DELAY, 110);
  t.rtt.brtt = 100;
  t.rtt.srtt = 100;
  EXPECT_TRUE(t.Run(1).empty());
  t.rtt.srtt = 120;
  EXPECT_TRUE(t.Run(35).empty());
  EXPECT_EQ(t.v.index, 0);
  EXPECT_EQ(t.v.below, 1);
}

TEST(LaqBrttValidation, Table) {
  struct Case {
    const char *name;
    uint32_t cand;
    float srtt, laq, eta;
    uint64_t max_recv;
    int resets;
    float brtt, want_laq;
    uint64_t rate;
    uint32_t want_cand;
  } cases[] = {
      // Queue 20 ms explained by the constant, srtt within 2 x rttvar of the
      // candidate, no trend: reset, rate cut to a tenth, laq + 2 x 19.
      {"reset", 119, 120, 0, 0, 200000000, 1, 119, 38, 5000000, 119},
      // The loss-adjusted queue counts as queue.
      {"reset with laq", 109, 110, 10, 0, 200000000, 1, 109, 28, 5000000, 109},
      // A candidate above srtt is first lowered to trunc(srtt).
      {"candidate above srtt", 130, 120, 0, 0, 200000000, 1, 120, 40, 5000000, 120},
      // Candidate close to the base RTT: its distance to srtt moves into laq
      // and srtt becomes the candidate.
      {"small rise", 103, 120, 0, 0, 200000000, 0, 100, 17, 50000000, 120},
      // A trend forbids the reset; a large rise takes the base RTT back as
      // candidate.
      {"trend", 119, 120, 0, 0.05f, 200000000, 0, 100, 0, 50000000, 100},
      // Rate not below half the best receive rate: the window is dropped.
      {"rate too high", 119, 120, 0, 0, 90000000, 0, 100, 0, 50000000, 119},
  };
  for (const Case &c : cases) {
    ztest::LogLines log(4);
    Validation t(RC_ALG_DELAY_LAQ, c.cand);
    t.rtt.brtt = 100;
    t.rtt.srtt = c.srtt;
    t.rtt.laq = c.laq;
    t.rtt.eta = c.eta;
    t.stats.max_recv_rate = c.max_recv;
    EXPECT_EQ(t.Run(36), c.resets == 1 ? std::vector<int>{36} : std::vector<int>{}) << c.name;
    EXPECT_FLOAT_EQ(t.rtt.brtt, c.brtt) << c.name;
    EXPECT_FLOAT_EQ(t.rtt.laq, c.want_laq) << c.name;
    EXPECT_EQ(t.m->rate, c.rate) << c.name;
    EXPECT_EQ(t.v.brtt_cand, c.want_cand) << c.name;
    EXPECT_EQ(t.v.index, 0) << c.name;
    EXPECT_EQ(log.Count("base RTT reset"), c.resets) << c.name;
  }
}

}  // namespace
