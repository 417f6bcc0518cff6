// Pieces shared by the two delay modules.
#include <cmath>

#include "oxplatform/oxlog.h"
#include "rm_delay.h"

namespace zrc {

namespace {

// Indexed by rate band, in ms.
constexpr double kBandQueues[] = {40, 10, 5};
// Drain-mode divisor for the trickle policy and for the others.
constexpr double kDrainDivTrickle = 10000;
constexpr double kDrainDivOther = 1000;

}  // namespace

double rm_delay_target_queue(const zelt_rate_module_t *m, bool eta_rule) {
  const rtt_estimator_t *e = m->rtt;
  if (m->params.tq_mode == 2) {
    if (eta_rule && e->eta > 0.25) return 5;
    // Takes the larger of a tenth of the base RTT and six deviations, rounded up to a multiple of
    // 5 ms. Base RTT 120 and deviation 3 give 12 and 18, so 20. If both are 0 the result is 0.
    const double base = 0.1 * e->brtt;
    const double var = 6.0 * e->rttvar;
    return 5 * std::ceil((base > var ? base : var) / 5);
  }
  return kBandQueues[rm_rate_band(m->params.initial)];
}

void rm_delay_set_queue(const zelt_rate_module_t *m, rm_delay_state *s, double q) {
  s->target_queue = static_cast<float>(q);
  s->alpha = static_cast<float>(static_cast<double>(m->params.initial) * q / 1000);
  OX_LOG(OX_LOG_TRACE, "%sAlpha updated, new alpha=%.1f new queue=%.1f", m->prefix, s->alpha, q);
  const int band = rm_rate_band(m->params.initial);
  s->in_factor = static_cast<float>(rm_in_factor(band));
  s->out_factor = static_cast<float>(rm_out_factor(band));
  OX_LOG(OX_LOG_TRACE, "%sZELT in-out factors updated, zeltin=%.1f zeltout=%.1f", m->prefix,
         s->in_factor, s->out_factor);
}

double rm_delay_init_queue(zelt_rate_module_t *m, rm_delay_state *s, bool eta_rule) {
  const double q = rm_delay_target_queue(m, eta_rule);
  rm_delay_set_queue(m, s, q);
  m->update_interval = rm_to_u32((q + m->rtt->brtt) * 1000);
  return q;
}

rm_delay_view rm_delay_view_of(const zelt_rate_module_t *m, double rtt) {
  rm_delay_view v;
  v.b = m->rtt->brtt == 0 ? 1.0 : m->rtt->brtt;
  // r is never below b, so q is not negative and the divisions by r elsewhere have a divisor above
  // 0.
  v.r = rtt > v.b ? rtt : v.b;
  v.q = v.r - v.b;
  return v;
}

void rm_delay_choose_mode(zelt_rate_module_t *m, const rm_delay_state *s, const rm_delay_view &v) {
  if (m->mode == RC_MODE_STARTUP) return;
  if (m->params.policy != RC_POLICY_TRICKLE && m->params.tcp_fair == 0) return;
  const double prev = m->rtt->rtt_prev;
  const double q = s->target_queue;
  // Two thresholds keep the mode from flapping. With a 10 ms target and the middle band's factors,
  // drain starts above 200 ms of rising queue and ends below 80 ms once the RTT stops rising; in
  // between the mode stays.
  if (v.r > prev && v.q > s->out_factor * q) {
    m->mode = RC_MODE_DRAIN;
  } else if (v.r <= prev && v.q < s->in_factor * q) {
    m->mode = RC_MODE_CON;
  }
}

// Grows with the queue's share of the RTT. The trickle policy gets a tenth of what the others get.
double rm_delay_drain_constant(const zelt_rate_module_t *m, const rm_delay_view &v) {
  const double div = m->params.policy == RC_POLICY_TRICKLE ? kDrainDivTrickle : kDrainDivOther;
  return v.q * static_cast<double>(kDrainConstant) / v.r / div;
}

double rm_delay_new_rate(const zelt_rate_module_t *m, const rm_delay_view &v, double A, double g) {
  const double rate = static_cast<double>(m->rate);
  const double u = v.b / v.r;
  // The rate settles where 1000 A / q equals it, that is, with A bits queued. A = 1,000,000 and q
  // = 10 ms settle at 100 Mbit/s. A smaller g only slows the approach.
  return g * (1000 * A / v.r + u * rate) + (1 - g) * rate;
}

unsigned long rm_update_ms(const zelt_rate_module_t *m) {
  return static_cast<unsigned long>(m->t_update.tv_sec * 1000 + m->t_update.tv_usec / 1000);
}

}  // namespace zrc
