// Generic delay: the fallback network module. It aims at alpha bits queued on
// the path with a gain set by the base RTT, ramps up in fixed steps at start
// and lets the generic base-RTT validation replace an outdated base RTT.
#include "oxplatform/oxlog.h"
#include "rm_delay.h"

namespace zrc {

namespace {

constexpr double kMaxGain = 0.5;

rm_delay_state *state_of(zelt_rate_module_t *m) {
  return static_cast<rm_delay_state *>(m->priv);
}

void generic_init(zelt_rate_module_t *m) {
  rm_delay_state *s = state_of(m);
  const rm_init_step step = rm_init_begin(m);
  if (step == rm_init_step::done) return;
  if (step == rm_init_step::adaptive) {
    rm_delay_init_queue(m, s, true);
    s->r_step = rm_ramp_start(m, m->params.initial);
  }
  rm_log_init(m, s->r_step);
}

void generic_update(zelt_rate_module_t *m, void *) {
  rm_delay_state *s = state_of(m);
  rtt_estimator_t *e = m->rtt;
  if (m->on == 0 || m->params.policy == RC_POLICY_FIXED) return;

  const double Q = rm_delay_target_queue(m, true);
  // A target queue of 0 (mode 2 before any RTT deviation or base RTT) gives
  // no queue constant and no gain: the update waits for measurements.
  if (Q <= 0) return;
  rm_delay_set_queue(m, s, Q);

  const double r = m->mode == RC_MODE_STARTUP ? e->srtt : e->rtt_p;
  const rm_delay_view v = rm_delay_view_of(m, r);
  rm_delay_choose_mode(m, s, v);
  rm_repair_priority(m);

  double A = 0, g = 0;
  if (m->mode == RC_MODE_CON || m->mode == RC_MODE_STARTUP) {
    A = rm_queue_constant(m, 2, s->alpha);
    g = v.b / Q / 50;
    if (g > kMaxGain) g = kMaxGain;
  } else if (m->mode == RC_MODE_DRAIN) {
    A = rm_delay_drain_constant(m, v);
    g = kMaxGain;
  } else {
    OX_LOG(OX_LOG_ERR, "%sfailed to update rate, mode=%d", m->prefix, m->mode);
    m->rate = m->params.min;
    m->update_interval = rm_to_u32((static_cast<double>(e->brtt) + Q) * 1000);
    return;
  }

  e->rtt_prev = static_cast<float>(v.r);
  uint64_t n = rm_to_u64(rm_delay_new_rate(m, v, A, g));
  if (m->mode == RC_MODE_STARTUP) n = rm_ramp_next(m, n, s->r_step, m->params.initial);
  OX_LOG(OX_LOG_TRACE,
         "%srate_update t=%lu r=%lu f=%d alpha=%.2f gamma=%.4f C=%.2f srtt=%.2f brtt=%.2f "
         "rtt_p=%.2f eta=%10.5e",
         m->prefix, rm_update_ms(m), static_cast<unsigned long>(n), m->mode, A, g,
         static_cast<double>(kDrainConstant), e->srtt, e->brtt, e->rtt_p, e->eta);
  if (n > m->params.target) n = m->params.target;
  if (n < m->params.min) n = m->params.min;
  m->rate = n;
  m->update_interval = rm_to_u32((static_cast<double>(e->brtt) + Q) * 1000);
}

int generic_validate_brtt(zelt_rate_module_t *m, brtt_validation_t *v) {
  const rm_delay_state *s = state_of(m);
  v->alpha = s->alpha;
  v->target_queue = s->target_queue;
  return rm_validate_brtt(m, v);
}

}  // namespace

zelt_rate_module_t *zelt_create_rm_delay_generic(const char *prefix, uint16_t on,
                                                 rtt_estimator_t *rtt, zelt_rate_stats_t *stats,
                                                 const zelt_rate_params_t *params,
                                                 const ox_timeval_t *t_create) {
  return rm_alloc(prefix, RC_TYPE_NET, on, rtt, stats, nullptr, params, t_create,
                  sizeof(rm_delay_state),
                  rm_ops{generic_init, generic_update, rm_free, generic_validate_brtt}, true);
}

}  // namespace zrc
