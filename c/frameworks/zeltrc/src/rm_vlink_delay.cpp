// Virtual link: caps a receiver's rate so that all connections sharing a
// virtual link keep its virtual queue near the target. The queue term falls
// as the smoothed virtual queue moves from the link's minimum to its maximum,
// and the share and the gain shrink as the swarm grows.
#include <cassert>
#include <cmath>

#include "oxplatform/oxlog.h"
#include "rate_modules.h"
#include "zeltrc/zelt_rate_sources.h"

namespace zrc {

namespace {

struct vlink_state {
  // alpha is the number of bits the link aims to keep queued.
  float alpha;
  // target_queue is the target queue Q (ms).
  float target_queue;
  // r_step is the start-up step (bit/s).
  float r_step;
};

constexpr double kMinGain = 0.001;
constexpr double kMaxGain = 1;
constexpr double kMinQueueTerm = 0.001;

vlink_state *state_of(zelt_rate_module_t *m) {
  return static_cast<vlink_state *>(m->priv);
}
const zelt_vlq_info_t *source_of(const zelt_rate_module_t *m) {
  return static_cast<const zelt_vlq_info_t *>(m->source);
}

float load_f32(const float *field) {
  float v;
  __atomic_load(field, &v, __ATOMIC_RELAXED);
  return v;
}

// The link's capacity, or the initial rate without a capacity.
uint64_t capacity_of(const zelt_rate_module_t *m) {
  const zelt_vlq_info_t *src = source_of(m);
  const uint64_t *ref =
      src != nullptr ? __atomic_load_n(&src->capacity_ref, __ATOMIC_RELAXED) : nullptr;
  return ref != nullptr ? __atomic_load_n(ref, __ATOMIC_RELAXED) : m->params.initial;
}

double set_queue(zelt_rate_module_t *m, vlink_state *s, uint64_t cap) {
  const double q = cap <= 4999999 ? 40 : cap <= 200000000 ? 10 : 5;
  s->target_queue = static_cast<float>(q);
  s->alpha = static_cast<float>(static_cast<double>(cap) * q / 1000);
  OX_LOG(OX_LOG_TRACE, "%sAlpha updated, new alpha=%.1f new queue=%.1f", m->prefix, s->alpha, q);
  return q;
}

// A link of capacity 0 (a peer can announce one) has no queue to keep: the
// module stops constraining, proposing the target (or the minimum above it).
void stand_aside(zelt_rate_module_t *m) {
  m->rate = m->params.target > m->params.min ? m->params.target : m->params.min;
}

void vlink_init(zelt_rate_module_t *m) {
  vlink_state *s = state_of(m);
  const rm_init_step step = rm_init_begin(m);
  if (step == rm_init_step::done) return;
  if (step == rm_init_step::adaptive) {
    const uint64_t cap = capacity_of(m);
    set_queue(m, s, cap);
    m->update_interval = rm_to_u32(2000.0 * m->rtt->brtt);
    if (cap == 0) {
      stand_aside(m);
      m->mode = RC_MODE_CON;
    } else {
      s->r_step = rm_ramp_start(m, cap);
    }
  }
  rm_log_init(m, s->r_step);
}

void vlink_update(zelt_rate_module_t *m, void *) {
  vlink_state *s = state_of(m);
  const rtt_estimator_t *e = m->rtt;
  const zelt_vlq_info_t *src = source_of(m);
  if (m->on == 0 || m->params.policy == RC_POLICY_FIXED) return;
  assert(src != nullptr);

  const uint64_t cap = capacity_of(m);
  const double Q = set_queue(m, s, cap);
  m->update_interval = rm_to_u32(2000.0 * e->brtt);
  if (cap == 0) {
    stand_aside(m);
    return;
  }

  const double sa = load_f32(&src->q_delay_smoothed);
  const double u = load_f32(&src->q_position);
  const double k_inner = load_f32(&src->k_inner);
  const double k_outer = load_f32(&src->k_outer);
  const uint16_t swarm = __atomic_load_n(&src->swarm_size, __ATOMIC_RELAXED);

  const double b = e->brtt == 0 ? 1.0 : e->brtt;
  double l = b + sa;
  double ratio = b / l;
  if (sa < 0) {
    l = b;
    ratio = 1;
  }
  double f_norm = 1;
  if (swarm == 0) {
    OX_LOG(OX_LOG_ERR, "%sWarning: zero swarm_size, reset to 1", m->prefix);
  } else {
    f_norm = 1 + (swarm - 1) * 0.25;
  }
  const double n_share = std::trunc(f_norm);

  double x = u;
  if (u != 0 && u != 1 && k_inner != 1) x = k_inner == 0.5 ? std::sqrt(u) : std::pow(u, k_inner);
  double y = 1 - x;
  if (k_outer != 1) y = std::pow(y, k_outer);
  // A position outside [0, 1] would give a negative base and no real power;
  // such a term counts like a full queue.
  if (!(y >= kMinQueueTerm)) y = kMinQueueTerm;
  const double ql = y / n_share;

  rm_repair_priority(m);
  const double A = rm_queue_constant(m, 4, s->alpha);
  double g = b / Q / 50 / f_norm;
  g = g < kMinGain ? kMinGain : g > kMaxGain ? kMaxGain : g;
  const double rate = static_cast<double>(m->rate);
  uint64_t n = rm_to_u64(g * (ql * A / l * 1000 + ratio * rate) + (1 - g) * rate);

  // cap is not 0 here (stand_aside took that case), so it always bounds the
  // ramp.
  if (m->mode == RC_MODE_STARTUP) n = rm_ramp_next(m, n, s->r_step, cap);
  OX_LOG(OX_LOG_TRACE,
         "%svlink_rate_update r=%lu f=%d alpha=%.2f gamma=%.4f ql=%.2f f_norm=%.2f sa=%.2f "
         "srtt=%.2f brtt=%.2f rtt=%.2f",
         m->prefix, static_cast<unsigned long>(n), m->mode, A, g, ql, f_norm, sa, e->srtt, e->brtt,
         e->last);
  if (n > m->params.target) n = m->params.target;
  if (n < m->params.min) n = m->params.min;
  m->rate = n;
}

}  // namespace

zelt_rate_module_t *zelt_create_rm_vlink_delay(const char *prefix, uint16_t on,
                                               rtt_estimator_t *rtt, zelt_rate_stats_t *stats,
                                               void *source, const zelt_rate_params_t *params,
                                               const ox_timeval_t *t_create) {
  return rm_alloc(prefix, RC_TYPE_VLINK, on, rtt, nullptr, source, params, t_create,
                  sizeof(vlink_state), rm_ops{vlink_init, vlink_update, rm_free, nullptr}, false);
}

}  // namespace zrc
