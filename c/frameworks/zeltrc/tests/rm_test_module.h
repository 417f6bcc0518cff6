// Test helper: one network rate module with its own estimator and
// statistics, updated by hand at chosen times.
#pragma once

#include "zeltrc/zelt_rate_api.h"

namespace zrctest {

inline ox_timeval_t Us(int64_t us) {
  return ox_timeval_t{us / 1000000, us % 1000000};
}

// The module is built through the factory at time zero and initialised at
// 10 s; the estimator has no predictor, so the effective RTT is srtt + laq.
struct NetModule {
  static constexpr int64_t kStartUs = 10000000;
  rtt_estimator_t rtt{};
  zelt_rate_stats_t stats{};
  zelt_rate_params_t params{};
  zelt_rate_module_t *m = nullptr;

  NetModule(uint16_t alg, uint64_t initial, float brtt, uint8_t tq_mode = 1, float rttvar = 2,
            uint32_t policy = RC_POLICY_FAIR, uint64_t min = 0) {
    rtt_init(&rtt, RTT_KIND_NET, static_cast<uint32_t>(brtt), "d:");
    rtt.rttvar = rttvar;
    params.policy = policy;
    params.priority = 2;
    params.target = params.initial = initial;
    params.min = min;
    params.tq_mode = tq_mode;
    const ox_timeval_t zero{0, 0};
    m = zelt_create_rate_module("d:", RC_TYPE_NET, alg, 1, &rtt, &stats, nullptr, &params, &zero);
    const ox_timeval_t t0 = Us(kStartUs);
    zelt_rate_module_init_at(m, &t0);
  }
  ~NetModule() { zelt_rate_module_cleanup(m); }
  NetModule(const NetModule &) = delete;
  NetModule &operator=(const NetModule &) = delete;

  // Replaces the parameters as the receiver does before an update.
  void SetParams() { zelt_rate_module_update_params(m, &params); }
  // One update at at_us after the init, the path showing srtt.
  void Update(int64_t at_us, float srtt) {
    rtt.srtt = srtt;
    m->t_update = Us(kStartUs + at_us);
    zelt_rate_module_update(m, nullptr);
    m->t_last_update = m->t_update;
  }
};

}  // namespace zrctest
