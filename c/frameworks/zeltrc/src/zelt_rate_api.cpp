// The rate-module framework: the factory, the set, the timing checks and the
// common step every network update runs first.
#include "zeltrc/zelt_rate_api.h"

#include "oxplatform/oxlog.h"
#include "rate_modules.h"

namespace {

// Base-RTT validation runs at most this often (us).
constexpr int64_t kBrttCheckInterval = 100000;

// Gate shared by the factory and zelt_rate_module_update_params. The unset policy is accepted
// explicitly, whatever its value relative to RC_POLICY_TRICKLE; priorities 0 to 2 pass.
bool params_valid(const char *prefix, const zelt_rate_params_t *p) {
  if (p->policy != RC_POLICY_UNSET && p->policy > RC_POLICY_TRICKLE) {
    OX_LOG(OX_LOG_ERR, "%sInternal error: invalid rate policy %d", prefix,
           static_cast<int>(p->policy));
    return false;
  }
  if (p->priority > 2) {
    OX_LOG(OX_LOG_ERR, "%sInternal error: invalid rate priority %d", prefix,
           static_cast<int>(p->priority));
    return false;
  }
  return true;
}

// An explicit RC_ALG_DELAY leaves the switch silently, while an unknown algorithm is logged first;
// both end in the generic delay module, so a bad algorithm number does not make creation fail.
zelt_rate_module_t *create_net(const char *prefix, uint16_t alg, uint16_t on, rtt_estimator_t *rtt,
                               zelt_rate_stats_t *stats, const zelt_rate_params_t *params,
                               const ox_timeval_t *t_create) {
  switch (alg) {
    case RC_ALG_QUEUE_SCALING:
      return zrc::zelt_create_rm_queue_scaling(prefix, on, rtt, stats, params, t_create);
    case RC_ALG_ADV:
      return zrc::zelt_create_rm_adv_generic(prefix, on, rtt, stats, params, t_create);
    case RC_ALG_DELAY_LAQ:
      return zrc::zelt_create_rm_delay_laq(prefix, on, rtt, stats, params, t_create);
    case RC_ALG_DELAY:
      break;
    default:
      OX_LOG(OX_LOG_INFO, "Unsupported NET rate adapt alg %hu. Using default alg %d", alg,
             RC_ALG_DELAY);
      break;
  }
  return zrc::zelt_create_rm_delay_generic(prefix, on, rtt, stats, params, t_create);
}

}  // namespace

extern "C" {

zelt_rate_module_t *zelt_create_rate_module(const char *prefix, uint16_t type, uint16_t alg,
                                            uint16_t on, rtt_estimator_t *rtt,
                                            zelt_rate_stats_t *stats, void *source,
                                            const zelt_rate_params_t *params,
                                            const ox_timeval_t *t_create) {
  // The prefix is kept by pointer in m->prefix, so the caller's string must outlive the module.
  // Null becomes an empty string because the prefix is later printed with %s.
  const char *pfx = prefix != nullptr ? prefix : "";
  if (params == nullptr || !params_valid(pfx, params)) return nullptr;
  OX_LOG(OX_LOG_DEBUG, "%sCreating rate module: type %hu alg %hu on %hu", pfx, type, alg, on);
  zelt_rate_module_t *m = nullptr;
  switch (type) {
    case RC_TYPE_VLINK:
      m = zrc::zelt_create_rm_vlink_delay(pfx, on, rtt, stats, source, params, t_create);
      break;
    case RC_TYPE_IO:
      m = zrc::zelt_create_rm_io_generic(pfx, on, rtt, source, params, t_create);
      break;
    case RC_TYPE_NET:
      m = create_net(pfx, alg, on, rtt, stats, params, t_create);
      // Leave before rc_predictor_select is handed a null module.
      if (m == nullptr) return nullptr;
      OX_LOG(OX_LOG_DEBUG, "%screate net rate module: target_queue_mode=%hhu predictor=%hhu", pfx,
             params->tq_mode, rtt->predictor);
      // The id is read once, at creation. Later changes to rtt->predictor do not alter
      // m->predictor unless the selection is run again.
      rc_predictor_select(rtt->predictor, m);
      break;
    default:
      OX_LOG(OX_LOG_ERR, "Unsupported rate module type %hu", type);
      return nullptr;
  }
  if (m != nullptr) m->prefix = pfx;
  return m;
}

// On -1 the set has not taken the module, so the caller still has to clean it up. A null m uses up
// a slot, which lookup and cleanup skip.
int zelt_add_rate_module(zelt_rate_module_set_t *set, zelt_rate_module_t *m) {
  if (set->count >= ZELT_RATE_MODULES_MAX) {
    OX_LOG(OX_LOG_ERR, "%sfailed to add rate module, too many modules (%u)",
           m != nullptr ? m->prefix : "", static_cast<unsigned>(set->count));
    return -1;
  }
  set->modules[set->count++] = m;
  return 0;
}

void zelt_rate_module_init(zelt_rate_module_t *m) {
  zelt_rate_module_init_at(m, nullptr);
}

void zelt_rate_module_init_at(zelt_rate_module_t *m, const ox_timeval_t *now) {
  if (m == nullptr) return;
  // Stamped before the init callback so that the callback can read the start time.
  m->t_update = zrc::rm_time_or_now(now);
  if (m->init != nullptr) m->init(m);
}

void zelt_rate_module_update_params(zelt_rate_module_t *m, const zelt_rate_params_t *params) {
  if (m == nullptr || params == nullptr) return;
  if (!params_valid(m->prefix, params)) return;
  // The whole block is replaced at once; a refused one has returned above and leaves the old
  // values in force.
  m->params = *params;
}

// Only answers whether an update is due. The caller stamps t_last_update after running it,
// otherwise the module stays due. The comparison is strict: with an interval of 40000 us, 40000
// elapsed is not due and 40001 is.
int zelt_rate_module_check_update(const zelt_rate_module_t *m, const ox_timeval_t *now) {
  if (m == nullptr) return 0;
  const ox_timeval_t t = zrc::rm_time_or_now(now);
  return zrc::rm_usec_between(m->t_last_update, t) > static_cast<int64_t>(m->update_interval);
}

// A disabled module returns before the common step, so it adds nothing to the RTT history and
// leaves rtt_p alone.
void zelt_rate_module_update(zelt_rate_module_t *m, void *ctx) {
  if (m == nullptr || m->on == 0) return;
  if (m->type == RC_TYPE_NET) {
    rtt_estimator_t *e = m->rtt;
    // Recorded before the prediction, so the predictor already sees the current srtt as its newest
    // sample.
    rc_stat_hist_add(&e->hist, e->srtt, static_cast<float>(m->stats->recv_rate));
    double p;
    if (m->predictor != nullptr) {
      // Integer division drops fractions of a millisecond: 40500 us gives 40, and anything below
      // 1000 us gives 0.
      const float interval_ms = static_cast<float>(m->update_interval / 1000);
      // Predicts two smoothed RTTs ahead. With srtt 60 and an interval of 60 ms the horizon is 120
      // / 60 = 2 intervals. The loss-adjusted part is added afterwards and is not itself
      // predicted.
      p = static_cast<double>(m->predictor(e, 2 * e->srtt, interval_ms)) + e->laq;
    } else {
      p = static_cast<double>(e->srtt) + e->laq;
    }
    e->rtt_p = static_cast<float>(p);
    // The effective RTT may not fall below the base RTT: srtt 40 with laq 0 and brtt 50 gives 50.
    if (e->rtt_p < e->brtt) e->rtt_p = e->brtt;
  }
  if (m->update != nullptr) m->update(m, ctx);
}

// Modules without a validate_brtt hook are never due. As with updates, the caller stamps
// t_last_brtt itself.
int zelt_rate_module_check_brtt_reset(const zelt_rate_module_t *m, const ox_timeval_t *now) {
  if (m == nullptr || m->on == 0 || m->validate_brtt == nullptr) return 0;
  const ox_timeval_t t = zrc::rm_time_or_now(now);
  return zrc::rm_usec_between(m->t_last_brtt, t) > kBrttCheckInterval;
}

// Returns 0 when validation cannot run, otherwise the hook's own result.
int zelt_rate_module_validate_brtt(zelt_rate_module_t *m, brtt_validation_t *v) {
  if (m == nullptr || m->on == 0 || m->validate_brtt == nullptr || v == nullptr) return 0;
  return m->validate_brtt(m, v);
}

void zelt_rate_module_cleanup(zelt_rate_module_t *m) {
  if (m != nullptr && m->cleanup != nullptr) m->cleanup(m);
}

// Slots are cleared and the count reset, so a second call finds nothing to clean up.
void zelt_cleanup_all_rate_modules(zelt_rate_module_set_t *set) {
  if (set == nullptr) return;
  for (int32_t i = 0; i < set->count && i < ZELT_RATE_MODULES_MAX; ++i) {
    zelt_rate_module_cleanup(set->modules[i]);
    set->modules[i] = nullptr;
  }
  set->count = 0;
}

// Only flips the flag; the rate and mode from before a disable are kept.
int zelt_enable_rate_module(zelt_rate_module_t *m) {
  if (m == nullptr) return -1;
  m->on = 1;
  return 0;
}

int zelt_disable_rate_module(zelt_rate_module_t *m) {
  if (m == nullptr) return -1;
  m->on = 0;
  return 0;
}

// Returns the first match in the order of adding. A miss also logs an error.
zelt_rate_module_t *zelt_locate_rate_module_by_type(const zelt_rate_module_set_t *set,
                                                    uint16_t type) {
  for (int32_t i = 0; i < set->count && i < ZELT_RATE_MODULES_MAX; ++i) {
    if (set->modules[i] != nullptr && set->modules[i]->type == type) return set->modules[i];
  }
  OX_LOG(OX_LOG_ERR, "Unable to locate rate module: type %hu", type);
  return nullptr;
}

}  // extern "C"
