// IO module: lowers the rate while an external IO level stays above its
// threshold. A long update (caller context = the source's user data) plans
// a rate from the IO queue; the next short update applies it, and other
// short updates scale the rate by the headroom left below the level's limit.
#include "oxplatform/oxlog.h"
#include "rate_modules.h"
#include "zeltrc/zelt_rate_sources.h"

namespace zrc {

namespace {

struct io_state {
  // alpha is the IO queue constant: io_rate x base_level x 8.
  float alpha;
  // engaged is 1 while the level stays above the threshold.
  uint32_t engaged;
  // long_count counts the long updates that planned a rate.
  uint32_t long_count;
  // long_rate is the rate the last long update planned.
  uint64_t long_rate;
  // seen_count is the long_count a short update last applied.
  uint64_t seen_count;
};

constexpr double kLongGain = 0.5;

io_state *state_of(zelt_rate_module_t *m) {
  return static_cast<io_state *>(m->priv);
}
const zelt_rate_io_source_t *source_of(const zelt_rate_module_t *m) {
  return static_cast<const zelt_rate_io_source_t *>(m->source);
}

// max(min(r, target), min) on a real proposal.
uint64_t bounded(const zelt_rate_module_t *m, double r) {
  const double target = static_cast<double>(m->params.target);
  if (r > target) r = target;
  const uint64_t v = rm_to_u64(r);
  return v < m->params.min ? m->params.min : v;
}

void io_init(zelt_rate_module_t *m) {
  io_state *s = state_of(m);
  if (m->params.priority == 0) m->params.priority = 2;
  if (m->mode != RC_MODE_NONE) return;
  const zelt_rate_io_source_t *src = source_of(m);
  m->mode = RC_MODE_CON;
  m->rate = m->params.initial;
  m->update_interval = rm_to_u32(1000.0 * m->rtt->brtt);
  s->alpha = static_cast<float>(static_cast<double>(src->io_rate) * src->base_level * 8);
  OX_LOG(OX_LOG_TRACE,
         "%sRATE init mode=%d target=%lu min=%lu policy=%u rate_current=%lu update_interval=%u",
         m->prefix, m->mode, static_cast<unsigned long>(m->params.target),
         static_cast<unsigned long>(m->params.min), m->params.policy,
         static_cast<unsigned long>(m->rate), m->update_interval / 1000);
}

void long_update(zelt_rate_module_t *m, io_state *s, const zelt_rate_io_source_t *src) {
  const rtt_estimator_t *e = m->rtt;
  float level = 0, queue = 0;
  src->callback(src->user_data, &level, nullptr, &queue);
  double r;
  if (level > src->threshold) {
    if (!s->engaged) {
      s->engaged = 1;
      s->long_rate = m->rate;
    }
    const double b = e->brtt == 0 ? 1.0 : e->brtt;
    const double w = b + queue > b ? b + queue : b;
    rm_repair_priority(m);
    if (m->mode == RC_MODE_CON) {
      const double lr = static_cast<double>(s->long_rate);
      r = kLongGain * (1000 * s->alpha / w - queue * lr / w) + lr;
      OX_LOG(OX_LOG_TRACE,
             "%src_long_update r=%lu r_old=%lu f=%d alpha=%.2f gamma=%.4f ql=%.2f srtt=%.2f "
             "brtt=%.2f rtt=%.2f",
             m->prefix, static_cast<unsigned long>(rm_to_u64(r)),
             static_cast<unsigned long>(s->long_rate), 1, rm_queue_constant(m, 2, s->alpha),
             kLongGain, queue, e->srtt, e->brtt, e->last);
    } else {
      OX_LOG(OX_LOG_ERR, "%sfailed to update rate, mode=%d", m->prefix, m->mode);
      r = 0;
    }
    s->long_count++;
  } else {
    s->engaged = 0;
    r = static_cast<double>(m->params.target);
  }
  OX_LOG(OX_LOG_TRACE, "%src_long_update r=%lu f=%d cur=%.1f", m->prefix,
         static_cast<unsigned long>(rm_to_u64(r)), m->mode, level);
  s->long_rate = bounded(m, r);
}

void short_update(zelt_rate_module_t *m, io_state *s, const zelt_rate_io_source_t *src) {
  float level = 0, limit = 0;
  src->callback(src->user_data, &level, &limit, nullptr);
  double r;
  double w = 0;
  if (level > src->threshold) {
    if (s->engaged && s->long_count != s->seen_count) {
      s->seen_count = s->long_count;
      r = static_cast<double>(s->long_rate);
    } else {
      // With the limit at the base level there is no range to scale by: the
      // rate stays.
      const double range = static_cast<double>(limit) - src->base_level;
      w = range != 0 ? (static_cast<double>(limit) - level) / range : 1;
      r = static_cast<double>(m->rate) * w;
    }
  } else {
    r = static_cast<double>(m->params.target);
  }
  OX_LOG(OX_LOG_TRACE, "%src_short_update r=%lu r_old=%lu f=%d cur=%.1f max=%.1f alpha=%.2f",
         m->prefix, static_cast<unsigned long>(rm_to_u64(r)), static_cast<unsigned long>(m->rate),
         m->mode, level, limit, w);
  const uint64_t n = bounded(m, r);
  m->rate = n < ZELT_RATE_FLOOR ? ZELT_RATE_FLOOR : n;
  m->update_interval = rm_to_u32(1000.0 * m->rtt->brtt);
}

void io_update(zelt_rate_module_t *m, void *ctx) {
  if (m->on == 0 || m->params.policy == RC_POLICY_FIXED) return;
  const zelt_rate_io_source_t *src = source_of(m);
  if (ctx == src->user_data) {
    long_update(m, state_of(m), src);
  } else {
    short_update(m, state_of(m), src);
  }
}

}  // namespace

zelt_rate_module_t *zelt_create_rm_io_generic(const char *prefix, uint16_t on, rtt_estimator_t *rtt,
                                              void *source, const zelt_rate_params_t *params,
                                              const ox_timeval_t *t_create) {
  return rm_alloc(prefix, RC_TYPE_IO, on, rtt, nullptr, source, params, t_create, sizeof(io_state),
                  rm_ops{io_init, io_update, rm_free, nullptr}, false);
}

}  // namespace zrc
