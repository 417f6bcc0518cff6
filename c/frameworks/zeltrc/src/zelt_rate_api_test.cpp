/*
 * Exercises the rate-module API from creation to cleanup, along with the ramp helpers and RTT
 * predictors behind it. Most tests build modules through a Receiver, which owns the estimator and
 * statistics that network modules work on and cleans up whatever was added to its set. Log text is
 * checked where a refusal or fallback would otherwise be hard to tell apart. Times are passed in
 * explicitly in most timing checks, so the boundaries can be hit to the microsecond.
 */
#include "zeltrc/zelt_rate_api.h"

#include <gtest/gtest.h>

#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"
#include "rate_modules.h"
#include "rm_test_module.h"
#include "zeltrc/zelt_rate_sources.h"

namespace {

using zrctest::Us;

// A block that passes validation, with priority at the highest accepted value, so a test can break
// one field at a time.
zelt_rate_params_t Params(uint64_t target = 100000000) {
  zelt_rate_params_t p{};
  p.policy = RC_POLICY_FAIR;
  p.priority = 2;
  p.target = target;
  p.initial = target;
  p.tq_mode = 1;
  return p;
}

// A receiver's worth of state for building network modules.
struct Receiver {
  rtt_estimator_t rtt{};
  zelt_rate_stats_t stats{};
  zelt_rate_module_set_t set{};
  Receiver() { rtt_init(&rtt, RTT_KIND_NET, 50, "r:"); }
  // Runs before rtt and stats are destroyed, so the modules are cleaned up while the state they
  // point to still exists. A module that was not added to the set needs its own cleanup call.
  ~Receiver() { zelt_cleanup_all_rate_modules(&set); }
  zelt_rate_module_t *Net(uint16_t alg, const zelt_rate_params_t &p = Params(),
                          const ox_timeval_t *t = nullptr) {
    const ox_timeval_t zero{0, 0};
    return zelt_create_rate_module("r:", RC_TYPE_NET, alg, 1, &rtt, &stats, nullptr, &p,
                                   t != nullptr ? t : &zero);
  }
};

TEST(RateFactory, BuildsInitialisesUpdatesAndCleansUpNetworkModules) {
  for (uint16_t alg : {RC_ALG_DELAY, RC_ALG_QUEUE_SCALING, RC_ALG_ADV, RC_ALG_DELAY_LAQ}) {
    // A fresh receiver for each algorithm, so the lookup by type below can only find this module.
    Receiver r;
    zelt_rate_module_t *m = r.Net(alg);
    ASSERT_NE(m, nullptr) << alg;
    EXPECT_EQ(m->type, RC_TYPE_NET);
    EXPECT_EQ(m->mode, RC_MODE_NONE);
    EXPECT_STREQ(m->prefix, "r:");
    ASSERT_EQ(zelt_add_rate_module(&r.set, m), 0);
    const ox_timeval_t t0 = Us(5000000);
    // The factory leaves the mode at RC_MODE_NONE; it is init that moves the module into start-up.
    zelt_rate_module_init_at(m, &t0);
    EXPECT_EQ(m->mode, RC_MODE_STARTUP);
    ASSERT_GT(m->update_interval, 0u);
    // Created at time zero: due at the first packet. Then due again only
    // once more than update_interval has passed since the last update.
    EXPECT_EQ(zelt_rate_module_check_update(m, &t0), 1);
    // Same order as a real caller: t_update before the update, t_last_update after it.
    m->t_update = t0;
    zelt_rate_module_update(m, nullptr);
    m->t_last_update = t0;
    const ox_timeval_t at = Us(5000000 + m->update_interval);
    const ox_timeval_t after = Us(5000000 + m->update_interval + 1);
    EXPECT_EQ(zelt_rate_module_check_update(m, &at), 0);
    EXPECT_EQ(zelt_rate_module_check_update(m, &after), 1);
    EXPECT_EQ(zelt_locate_rate_module_by_type(&r.set, RC_TYPE_NET), m);
    // Only the delay modules validate the base RTT.
    const ox_timeval_t later = Us(6000000);
    const bool validates = alg == RC_ALG_DELAY || alg == RC_ALG_DELAY_LAQ;
    // One second after the last update and far beyond the 100 ms check interval, so the answer
    // depends only on whether the module has a validate_brtt hook.
    EXPECT_EQ(zelt_rate_module_check_brtt_reset(m, &later), validates ? 1 : 0) << alg;
  }
}

// Neither type ends up with statistics or a predictor: the factory selects a predictor for network
// modules only, which also means their update skips the common RTT step.
TEST(RateFactory, BuildsVirtualLinkAndIoModules) {
  Receiver r;
  const uint64_t capacity = 50000000;
  zelt_vlq_info_t link{};
  link.swarm_size = 1;
  link.capacity_ref = &capacity;
  zelt_rate_io_source_t io{};
  // Always reports level 0; the test needs a callable source, not a meaningful reading.
  io.callback = [](void *, float *level, float *, float *) { *level = 0; };
  const zelt_rate_params_t p = Params();
  struct Case {
    uint16_t type;
    void *source;
  } cases[] = {{RC_TYPE_VLINK, &link}, {RC_TYPE_IO, &io}};
  for (const Case &c : cases) {
    zelt_rate_module_t *m =
        zelt_create_rate_module("r:", c.type, 0, 1, &r.rtt, &r.stats, c.source, &p, nullptr);
    ASSERT_NE(m, nullptr) << c.type;
    ASSERT_EQ(zelt_add_rate_module(&r.set, m), 0);
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->source, c.source);
    EXPECT_EQ(m->stats, nullptr);
    EXPECT_EQ(m->predictor, nullptr);
    zelt_rate_module_init(m);
    EXPECT_NE(m->mode, RC_MODE_NONE);
    EXPECT_EQ(zelt_rate_module_check_brtt_reset(m, nullptr), 0);
    EXPECT_EQ(zelt_locate_rate_module_by_type(&r.set, c.type), m);
  }
}

TEST(RateFactory, RefusedParametersAndTypes) {
  ztest::LogLines log(4);
  Receiver r;
  zelt_rate_params_t p = Params();
  p.policy = 3;
  EXPECT_EQ(r.Net(RC_ALG_DELAY_LAQ, p), nullptr);
  EXPECT_EQ(log.Count("Internal error: invalid rate policy 3"), 1);
  // Unset is accepted, and this module stays around as the target of the parameter updates below.
  p.policy = RC_POLICY_UNSET;
  zelt_rate_module_t *m = r.Net(RC_ALG_DELAY_LAQ, p);
  ASSERT_NE(m, nullptr);
  zelt_add_rate_module(&r.set, m);
  p.policy = RC_POLICY_FAIR;
  p.priority = 3;
  EXPECT_EQ(r.Net(RC_ALG_DELAY_LAQ, p), nullptr);
  EXPECT_EQ(log.Count("Internal error: invalid rate priority 3"), 1);
  // Null parameters are refused before anything else is looked at.
  EXPECT_EQ(zelt_create_rate_module("r:", RC_TYPE_NET, RC_ALG_DELAY, 1, &r.rtt, &r.stats, nullptr,
                                    nullptr, nullptr),
            nullptr);
  // Parameters are checked before the type, so the priority must be valid again for type 9 to be
  // reached.
  p.priority = 2;
  EXPECT_EQ(zelt_create_rate_module("r:", 9, 0, 1, &r.rtt, &r.stats, nullptr, &p, nullptr),
            nullptr);
  EXPECT_EQ(log.Count("Unsupported rate module type 9"), 1);

  // A refused block keeps the one in force.
  zelt_rate_params_t bad = Params(7);
  bad.policy = 3;
  zelt_rate_module_update_params(m, &bad);
  EXPECT_EQ(m->params.policy, RC_POLICY_UNSET);
  // The same block with an accepted policy now goes in as a whole, which is why the target becomes
  // 7.
  bad.policy = RC_POLICY_TRICKLE;
  zelt_rate_module_update_params(m, &bad);
  EXPECT_EQ(m->params.target, 7u);
  zelt_rate_module_update_params(nullptr, &bad);
  zelt_rate_module_update_params(m, nullptr);
}

// Algorithms 0 and 7 have no case in the factory. A shared update hook identifies the result as
// the generic delay module. Asking for RC_ALG_DELAY directly logs nothing, so exactly two messages
// are expected.
TEST(RateFactory, UnknownAlgorithmsBuildGenericDelay) {
  ztest::LogLines log(3);
  Receiver r;
  zelt_rate_module_t *generic = r.Net(RC_ALG_DELAY);
  ASSERT_NE(generic, nullptr);
  zelt_add_rate_module(&r.set, generic);
  for (uint16_t alg : {0, 7}) {
    zelt_rate_module_t *m = r.Net(alg);
    ASSERT_NE(m, nullptr);
    zelt_add_rate_module(&r.set, m);
    EXPECT_EQ(m->update, generic->update) << alg;
  }
  EXPECT_EQ(log.Count("Using default alg 1"), 2);
}

// Every allocation of a module's construction may fail in turn: each failure
// yields no module and leaves nothing allocated behind.
TEST(RateFactory, AllocationFailuresYieldNothing) {
  Receiver r;
  int failures = 0;
  // Allows one more allocation each round until creation succeeds.
  for (int after = 0;; ++after) {
    zelt_rate_module_t *m = nullptr;
    {
      // Lives only in this inner block, so the rest of the loop runs with normal allocation.
      ztest::FailAllocs fail(after);
      m = r.Net(RC_ALG_DELAY_LAQ);
      if (m == nullptr) {
        // A null result must come from a refused allocation, not from a parameter check.
        EXPECT_GT(fail.refused(), 0) << after;
      }
    }
    if (m != nullptr) {
      zelt_add_rate_module(&r.set, m);
      break;
    }
    ++failures;
  }
  // The module and its private state.
  EXPECT_EQ(failures, 2);
}

TEST(RateSet, HoldsAtMostTenModules) {
  ztest::LogLines log(1);
  Receiver r;
  for (int i = 0; i < ZELT_RATE_MODULES_MAX; ++i) {
    ASSERT_EQ(zelt_add_rate_module(&r.set, r.Net(RC_ALG_DELAY_LAQ)), 0);
  }
  // Creation knows nothing of the set, so the eleventh module is built and only the add refuses
  // it. The set does not own it, hence the separate cleanup below.
  zelt_rate_module_t *extra = r.Net(RC_ALG_DELAY_LAQ);
  EXPECT_EQ(zelt_add_rate_module(&r.set, extra), -1);
  EXPECT_EQ(log.Count("too many modules (10)"), 1);
  EXPECT_EQ(r.set.count, 10);
  zelt_rate_module_cleanup(extra);
  // The set holds network modules only, so this lookup misses and logs.
  EXPECT_EQ(zelt_locate_rate_module_by_type(&r.set, RC_TYPE_IO), nullptr);
  EXPECT_EQ(log.Count("Unable to locate rate module: type 3"), 1);
  // Emptied by hand here; the destructor's second pass then sees a count of 0.
  zelt_cleanup_all_rate_modules(&r.set);
  EXPECT_EQ(r.set.count, 0);
  zelt_cleanup_all_rate_modules(nullptr);
  zelt_rate_module_cleanup(nullptr);
}

TEST(RateModule, EnableDisableAndBaseRttChecks) {
  Receiver r;
  zelt_rate_module_t *m = r.Net(RC_ALG_DELAY_LAQ);
  zelt_add_rate_module(&r.set, m);
  // The module was created at time zero, so these two times sit on either side of the strict
  // 100000 us limit.
  const ox_timeval_t early = Us(100000);
  const ox_timeval_t late = Us(100001);
  EXPECT_EQ(zelt_rate_module_check_brtt_reset(m, &early), 0);
  EXPECT_EQ(zelt_rate_module_check_brtt_reset(m, &late), 1);
  EXPECT_EQ(zelt_disable_rate_module(m), 0);
  EXPECT_EQ(zelt_rate_module_check_brtt_reset(m, &late), 0);
  brtt_validation_t v{};
  // The disabled flag is tested before the hook, so the empty validation state is not used.
  EXPECT_EQ(zelt_rate_module_validate_brtt(m, &v), 0);
  // A disabled module keeps its state through an update.
  const uint64_t rate = m->rate;
  // A value that would show up in the history if the common step ran; the head staying at 0 proves
  // that it did not.
  r.rtt.srtt = 500;
  zelt_rate_module_update(m, nullptr);
  EXPECT_EQ(m->rate, rate);
  EXPECT_EQ(r.rtt.hist.head, 0);
  EXPECT_EQ(zelt_enable_rate_module(m), 0);
  EXPECT_EQ(m->on, 1);
  EXPECT_EQ(zelt_enable_rate_module(nullptr), -1);
  EXPECT_EQ(zelt_disable_rate_module(nullptr), -1);
  EXPECT_EQ(zelt_rate_module_check_update(nullptr, &late), 0);
  EXPECT_EQ(zelt_rate_module_check_brtt_reset(nullptr, &late), 0);
}

// Each row fixes srtt, laq and brtt and checks the rtt_p that the common step leaves in the
// estimator.
TEST(RateModule, CommonStepSetsTheEffectiveRtt) {
  struct Case {
    uint8_t predictor;
    float srtt, laq, brtt;
    float want;
  } cases[] = {
      // No predictor: srtt + laq.
      {RC_PREDICTOR_UNSET, 60, 5, 50, 65},
      {RC_PREDICTOR_NONE, 60, 5, 50, 65},
      // Never below the base RTT.
      {RC_PREDICTOR_NONE, 40, 0, 50, 50},
      // fd31 over a flat history predicts the history itself.
      {RC_PREDICTOR_FD31, 60, 5, 50, 65},
  };
  for (const Case &c : cases) {
    Receiver r;
    r.rtt.predictor = c.predictor;
    zelt_rate_module_t *m = r.Net(RC_ALG_DELAY_LAQ);
    zelt_add_rate_module(&r.set, m);
    // Both the unset and the none id leave a newly created module without a predictor.
    EXPECT_EQ(m->predictor == nullptr, c.predictor <= RC_PREDICTOR_NONE);
    r.rtt.srtt = c.srtt;
    r.rtt.laq = c.laq;
    r.rtt.brtt = c.brtt;
    // Fills the whole history with srtt so the predictor sees no slope: fd31 returns 60, and laq 5
    // makes 65.
    for (int i = 0; i < RC_STAT_HIST_LEN; ++i) rc_stat_hist_add(&r.rtt.hist, c.srtt, 0);
    r.stats.recv_rate = 1234;
    m->update_interval = 60000;
    zelt_rate_module_update(m, nullptr);
    EXPECT_FLOAT_EQ(r.rtt.rtt_p, c.want) << int(c.predictor);
    // The head indexes the newest entry, which also carries the receive rate of that update.
    EXPECT_EQ(r.rtt.hist.rate[r.rtt.hist.head], 1234.0f);
  }
}

TEST(RateModule, StartupRampClimbsByItsStepUntilAnEndCondition) {
  // The start is a tenth of the goal, at least the minimum; the step covers
  // the rest in two seconds of updates.
  zelt_rate_module_t m{};
  m.update_interval = 40000;
  // Two seconds hold 50 updates of 40 ms, so the step is (100M - 10M) / 50 = 1.8M.
  EXPECT_FLOAT_EQ(zrc::rm_ramp_start(&m, 100000000), 1800000.0f);
  EXPECT_EQ(m.rate, 10000000u);
  EXPECT_EQ(m.mode, RC_MODE_STARTUP);
  m.params.min = 20000000;
  // The minimum of 20M replaces the tenth of the goal, leaving (100M - 20M) / 50 = 1.6M.
  EXPECT_FLOAT_EQ(zrc::rm_ramp_start(&m, 100000000), 1600000.0f);
  EXPECT_EQ(m.rate, 20000000u);

  struct Case {
    const char *what;
    uint64_t n, goal, want;
    int mode;
  } cases[] = {
      {"a rise below the step climbs by the step", 10500000, 100000000, 11000000, RC_MODE_STARTUP},
      {"without a goal the climb goes on", 10500000, 0, 11000000, RC_MODE_STARTUP},
      {"no rise ends start-up", 10000000, 100000000, 10000000, RC_MODE_CON},
      {"a rise of a whole step ends it", 11000000, 100000000, 11000000, RC_MODE_CON},
      {"reaching the goal ends it", 10500000, 10500000, 10500000, RC_MODE_CON},
  };
  for (const Case &c : cases) {
    zelt_rate_module_t r{};
    r.rate = 10000000;
    r.mode = RC_MODE_STARTUP;
    // From a rate of 10M with a step of 1M, n = 10.5M is a rise of half a step and yields 11M.
    // When the climb ends, n itself is returned and the mode becomes RC_MODE_CON. A goal of 0
    // switches the goal check off.
    EXPECT_EQ(zrc::rm_ramp_next(&r, c.n, 1e6f, c.goal), c.want) << c.what;
    EXPECT_EQ(r.mode, c.mode) << c.what;
  }
}

TEST(RatePredictors, Table) {
  // History h2, h1, h0 = 100, 110, 120 on a flat older past; horizon
  // t = x0 / x1 = 2, compressed to s = 2 / (1 + 4 / 36) = 1.8.
  rtt_estimator_t e;
  rtt_init(&e, RTT_KIND_NET, 100, nullptr);
  for (float v : {100.f, 100.f, 100.f, 100.f, 100.f, 100.f, 100.f, 100.f, 110.f, 120.f}) {
    rc_stat_hist_add(&e.hist, v, 0);
  }
  e.eta = 0.05f;
  // The last three samples are evenly spaced, so only the slope counts: 120 + 1.8 * 10 = 138.
  EXPECT_FLOAT_EQ(fd31(&e, 200, 100), 138);
  EXPECT_FLOAT_EQ(bezier(&e, 200, 100), 138);
  EXPECT_FLOAT_EQ(alphabeta(&e, 200, 100), 129);
  // Without an interval the horizon is 0: the newest value.
  EXPECT_FLOAT_EQ(fd31(&e, 200, 0), 120);
  EXPECT_FLOAT_EQ(alphabeta(&e, 200, 0), 120);

  // ets over a rising history 10, 20, ..., 100 (oldest to newest).
  rtt_estimator_t lin;
  rtt_init(&lin, RTT_KIND_NET, 100, nullptr);
  for (int i = 1; i <= 10; ++i) rc_stat_hist_add(&lin.hist, 10.0f * i, 0);
  EXPECT_NEAR(ets(&lin, 200, 100), 115.55142, 1e-3);
  ztest::LogLines log(1);
  // A negative lookahead over a positive interval gives a negative horizon, which is reported in
  // the log.
  ets(&lin, -200, 100);
  EXPECT_EQ(log.Count("RTT predictor requires t >= 0"), 1);
}

TEST(RatePredictors, SelectById) {
  Receiver r;
  zelt_rate_module_t *m = r.Net(RC_ALG_DELAY_LAQ);
  zelt_add_rate_module(&r.set, m);
  // The rows share one module and run in order, so each starts from the pointer the previous one
  // left. The unset id expects alphabeta because it follows RC_PREDICTOR_AB; on a new module the
  // same id leaves null. Reordering the rows can change the results.
  struct Case {
    uint8_t id;
    zelt_rtt_predictor_t want;
  } cases[] = {{RC_PREDICTOR_AB, alphabeta},  {RC_PREDICTOR_UNSET, alphabeta},
               {RC_PREDICTOR_FD31, fd31},     {9, fd31},
               {RC_PREDICTOR_BEZIER, bezier}, {RC_PREDICTOR_ETS, ets},
               {RC_PREDICTOR_NONE, nullptr}};
  for (const Case &c : cases) {
    rc_predictor_select(c.id, m);
    EXPECT_EQ(m->predictor, c.want) << int(c.id);
  }
}

}  // namespace
