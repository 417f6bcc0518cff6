// Delay with loss-adjusted queue: the network module every receiver runs.
// It aims at alpha bits queued on the path, counting the loss-adjusted queue
// as delay, moves at most a factor of two per update, ramps up quickly at
// start and validates the base RTT against the rate it achieves.
#include <cmath>

#include "oxplatform/oxlog.h"
#include "rm_delay.h"

namespace zrc {

namespace {

// Private state shared by init, update and validation. laq_init fills d and starts the ramp;
// laq_update refreshes the queue values in d on each run and moves the rate; laq_validate_brtt
// reads those values and may change the base RTT, laq and rate that the next update works from.
struct laq_state {
  rm_delay_state d;
  // t_start is when the start-up ramp began.
  ox_timeval_t t_start;
};

constexpr uint32_t kMaxInterval = 1000000;
constexpr double kMaxGain = 0.5;
// Update intervals (us) up to which the start rate is initial / 1000 and
// initial / 100; above, initial / 10.
constexpr uint32_t kFastStartInterval = 199999;
constexpr uint32_t kMidStartInterval = 999999;

laq_state *state_of(zelt_rate_module_t *m) {
  return static_cast<laq_state *>(m->priv);
}

// The longest start-up ramp (us): 6 intervals plus at least one second.
double ramp_length(uint32_t interval) {
  const double six = 6.0 * interval;
  return six + (six > 1000000 ? six : 1000000);
}

// The step that reaches `initial` from `rate` in the time left. The
// difference is taken as unsigned 64-bit, as the start-up arithmetic defines
// it.
double ramp_step(const zelt_rate_module_t *m, double time_left) {
  const uint64_t diff = m->params.initial - m->rate;
  return static_cast<double>(diff) * m->update_interval / time_left;
}

void laq_init(zelt_rate_module_t *m) {
  laq_state *s = state_of(m);
  const rm_init_step step = rm_init_begin(m);
  if (step == rm_init_step::done) return;
  if (step == rm_init_step::adaptive) {
    const uint64_t I = m->params.initial;
    // This call also sets update_interval, which the choice of start rate and the ramp step below
    // depend on.
    m->stats->target_queue = static_cast<float>(rm_delay_init_queue(m, &s->d, false));
    uint64_t rate;
    if (m->update_interval <= kFastStartInterval) {
      rate = I / 1000;
    } else if (m->update_interval <= kMidStartInterval) {
      rate = I / 100;
    } else {
      rate = I / 10;
    }
    if (rate < ZELT_RATE_FLOOR) rate = ZELT_RATE_FLOOR;
    if (rate < m->params.min) rate = m->params.min;
    m->rate = rate;
    // Needs the final start rate. For 100 Mbit/s at 40 ms: 99,900,000 x 40,000 / 1,240,000, about
    // 3,222,581.
    s->d.r_step = static_cast<float>(ramp_step(m, ramp_length(m->update_interval)));
    m->mode = RC_MODE_STARTUP;
    s->t_start = m->t_update;
  }
  rm_log_init(m, s->d.r_step);
}

// Refreshes the queue target, picks the RTT and mode, computes a proposal, lets start-up override
// it, then limits it. The order matters: mode choice compares with the previous RTT before
// rtt_prev is overwritten, and the priority is repaired before it is divided by.
void laq_update(zelt_rate_module_t *m, void *) {
  laq_state *s = state_of(m);
  rtt_estimator_t *e = m->rtt;
  zelt_rate_stats_t *st = m->stats;
  if (m->on == 0 || m->params.policy == RC_POLICY_FIXED) return;

  const double Q = rm_delay_target_queue(m, false);
  // A target queue of 0 (mode 2 before any RTT deviation or base RTT) gives
  // no queue constant and no gain: the update waits for measurements.
  if (Q <= 0) return;
  rm_delay_set_queue(m, &s->d, Q);

  double r;
  if (m->mode == RC_MODE_STARTUP) {
    // Start-up adds the loss-adjusted queue to the smoothed RTT here; the other modes use rtt_p.
    // rtt_p_used records which of the two was taken.
    r = static_cast<double>(e->srtt) + e->laq;
    e->rtt_p_used = 0;
  } else {
    r = e->rtt_p;
    e->rtt_p_used = 1;
  }
  const rm_delay_view v = rm_delay_view_of(m, r);
  rm_delay_choose_mode(m, &s->d, v);
  rm_repair_priority(m);

  const double rate = static_cast<double>(m->rate);
  double A = 0, g = 0;
  bool failed = false;
  uint64_t n = 0;
  if (m->mode == RC_MODE_CON || m->mode == RC_MODE_STARTUP) {
    A = rm_queue_constant(m, 2, s->d.alpha);
    // The gain is the interval in ms over 50 target queues: 40 ms and Q = 10 give 0.08. It reaches
    // the cap of 0.5 once the interval is 25 times Q.
    g = (m->update_interval / 1000.0) / Q / 50;
    if (g > kMaxGain) g = kMaxGain;
  } else if (m->mode == RC_MODE_DRAIN) {
    A = rm_delay_drain_constant(m, v);
    g = kMaxGain;
  } else {
    OX_LOG(OX_LOG_ERR, "%sfailed to update rate, mode=%d", m->prefix, m->mode);
    // n stays 0 in this case, so the limits below halve the rate, but not under min, and rtt_prev
    // and the statistics keep their values.
    failed = true;
  }

  if (!failed) {
    st->target_queue = static_cast<float>(Q);
    e->rtt_prev = static_cast<float>(v.r);
    n = rm_to_u64(rm_delay_new_rate(m, v, A, g));

    if (m->mode == RC_MODE_STARTUP) {
      const double el = static_cast<double>(rm_usec_between(s->t_start, m->t_update));
      const double L = ramp_length(m->update_interval);
      const uint64_t I = m->params.initial;
      // The ramp ends when the proposal no longer exceeds the rate, when its time is up or when
      // the initial rate is reached. The time test also keeps L - el above 0 for the step computed
      // below.
      if (n <= m->rate || el >= L || (n >= I && I != 0)) {
        m->mode = RC_MODE_CON;
        OX_LOG(OX_LOG_DEBUG, "%sinitiate RC_MODE_CON", m->prefix);
      } else if (s->d.r_step > rate) {
        n = rm_twice(m->rate);
        s->d.r_step = static_cast<float>(ramp_step(m, L - el));
      } else {
        n = rm_add_step(m->rate, s->d.r_step);
      }
    }
    OX_LOG(OX_LOG_TRACE,
           "%srate_update t=%lu r=%lu f=%d TQ=%.1f alpha=%.2f gamma=%.4f C=%.2f srtt=%.2f "
           "brtt=%.2f rtt_p=%.2f artt=%.2f rate_snd=%lu rate_rcv=%lu rate_loss=%lu eta=%.6f",
           m->prefix, rm_update_ms(m), static_cast<unsigned long>(n), m->mode, Q, A, g,
           static_cast<double>(kDrainConstant), e->srtt, e->brtt, e->rtt_p, e->laq,
           static_cast<unsigned long>(st->send_rate), static_cast<unsigned long>(st->recv_rate),
           static_cast<unsigned long>(st->loss_rate), e->eta);
    if (n > rm_twice(m->rate)) n = rm_twice(m->rate);
  }
  // Target and min come after the factor-of-two limits and may override them; min has the last
  // word.
  if (n < m->rate / 2) n = m->rate / 2;
  if (n > m->params.target) n = m->params.target;
  if (n < m->params.min) n = m->params.min;
  m->rate = n;

  const uint32_t interval = rm_to_u32((static_cast<double>(e->brtt) + Q) * 1000);
  // Paths with a base RTT near or above one second are still updated at least once per second.
  m->update_interval = interval > kMaxInterval ? kMaxInterval : interval;
}

// Returns 1 when the base RTT was replaced, else 0. It collects rate and queue samples in a window
// and judges the candidate only when the window is full.
int laq_validate_brtt(zelt_rate_module_t *m, brtt_validation_t *v) {
  laq_state *s = state_of(m);
  rtt_estimator_t *e = m->rtt;
  const double Q = s->d.target_queue;
  v->alpha = s->d.alpha;
  v->target_queue = s->d.target_queue;
  if (m->rate == 0 || v->len == 0 || v->rate_samples == nullptr) return 0;

  const uint32_t srtt_ms = rm_to_u32(e->srtt);
  // The candidate may not exceed the smoothed RTT, so it is lowered to it.
  if (v->brtt_cand > srtt_ms) {
    OX_LOG(OX_LOG_DEBUG,
           "%sInitial base rtt measurement readjustment from %u to %u. Current srtt=%5.2f "
           "var=%5.2f",
           m->prefix, v->brtt_cand, srtt_ms, e->srtt, e->rttvar);
    v->brtt_cand = srtt_ms;
  }
  const double queue = static_cast<double>(e->srtt) - e->brtt + e->laq;
  const brtt_window_result w = brtt_window_add(m, v, static_cast<double>(m->rate), queue);
  if (!w.full) return 0;

  const uint64_t half_max = m->stats->max_recv_rate / 2;
  // A base RTT that is too low shows as a steady rate with a standing queue above Q, yet under
  // half the best receive rate. If one of these signs is absent, the window starts again and the
  // candidate is kept.
  if (!(w.variation < v->varidx && w.mean_queue > Q && m->rate < half_max)) {
    v->index = 0;
    v->below = 0;
    return 0;
  }
  const double c = v->brtt_cand;
  int reset = 0;
  // The candidate is accepted only if the smoothed RTT lies within two deviations of it, the trend
  // is nearly flat, and it exceeds the base RTT by more than Q / 2. With Q = 10 and a base of 30,
  // 40 qualifies and 35 does not.
  if (static_cast<double>(e->srtt) - c <= 2.0 * e->rttvar && std::fabs(e->eta) < 0.02 &&
      c - e->brtt > Q / 2) {
    OX_LOG(OX_LOG_INFO, "%sbase RTT reset from %u(ms) to %u(ms), var=%.2f, eta=%.2f, etavar=%.2f",
           m->prefix, rm_to_u32(e->brtt), v->brtt_cand, w.variation, e->eta, e->etavar);
    // Must come before brtt is overwritten, since it uses the old value: a change from 30 to 40
    // adds 20 to laq.
    e->laq = static_cast<float>(e->laq + 2 * (c - e->brtt));
    e->brtt = static_cast<float>(c);
    // laq_update at most doubles the rate per call unless min lifts it, so regaining the old rate
    // from a tenth takes at least four updates.
    m->rate /= 10;
    reset = 1;
  } else if (c - e->brtt < Q / 2) {
    OX_LOG(OX_LOG_DEBUG,
           "%sInitial base rtt measurement readjustment from %u to %u. Current srtt=%5.2f "
           "var=%5.2f",
           m->prefix, v->brtt_cand, srtt_ms, e->srtt, e->rttvar);
    // The candidate is too close to the present base RTT to matter. It restarts from the smoothed
    // RTT, and the gap between the two is added to laq first.
    e->laq = static_cast<float>(static_cast<double>(e->laq) + e->srtt - c);
    v->brtt_cand = srtt_ms;
  } else {
    const uint32_t brtt_ms = rm_to_u32(e->brtt);
    OX_LOG(OX_LOG_DEBUG,
           "%sInitial base rtt measurement readjustment from %u to %u. Current brtt=%5.2f "
           "var=%5.2f",
           m->prefix, v->brtt_cand, brtt_ms, e->brtt, e->rttvar);
    // The candidate was far enough away but the path was not calm, or the gap was exactly Q / 2.
    // The search restarts from the present base RTT.
    v->brtt_cand = brtt_ms;
  }
  v->index = 0;
  v->below = 0;
  return reset;
}

}  // namespace

zelt_rate_module_t *zelt_create_rm_delay_laq(const char *prefix, uint16_t on, rtt_estimator_t *rtt,
                                             zelt_rate_stats_t *stats,
                                             const zelt_rate_params_t *params,
                                             const ox_timeval_t *t_create) {
  return rm_alloc(prefix, RC_TYPE_NET, on, rtt, stats, nullptr, params, t_create, sizeof(laq_state),
                  rm_ops{laq_init, laq_update, rm_free, laq_validate_brtt}, true);
}

}  // namespace zrc
