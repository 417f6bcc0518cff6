// Queue scaling: a delay module whose delay signal is reshaped by the load
// (sending rate over receive rate) and which is bounded by envelopes derived
// from the receive rates: at most a halving per update and at most about five
// times what arrives.
#include <cmath>

#include "oxplatform/oxlog.h"
#include "rate_modules.h"

namespace zrc {

namespace {

// Per-module state kept in m->priv. The first four fields are rewritten by set_queue on each
// adaptive update; the rest carry history from one update to the next.
struct qs_state {
  float alpha;
  float in_factor;
  float out_factor;
  float target_queue;
  // Equal to kStartStep until the first start-up update replaces it; qs_update tests for that
  // value.
  float r_step;
  // log_started is 1 once the periodic log has a start time.
  uint32_t log_started;
  // t_log is the time of the last periodic log line.
  ox_timeval_t t_log;
  // credit counts steady updates while the cap on the queue constant loosens.
  uint64_t credit;
  // startup_floor is the last start-up proposal; a lower one ends start-up.
  uint64_t startup_floor;
  // t_rstep is when the start-up step was last recomputed.
  ox_timeval_t t_rstep;
  // prev_rate is the capped receive rate seen at the previous update.
  float prev_rate;
};

// Milliseconds of target queue, indexed by the band of the initial rate.
constexpr double kBandQueues[] = {80, 20, 10};
// Limits g = b / Q / 50, so with Q = 10 ms it takes hold once the base RTT passes 250 ms.
constexpr double kMaxGain = 0.5;
constexpr float kStartStep = static_cast<float>(ZELT_RATE_FLOOR);
// Start-up proposes ten times the receive rate plus ten datagrams a second.
constexpr double kStartupExtra = 119360;
// The flow-control envelope adds five datagrams a second.
constexpr double kEnvelopeExtra = 59680;
// Both intervals are in microseconds: one second between log lines, one millisecond between step
// recomputations.
constexpr int64_t kLogInterval = 1000000;
constexpr int64_t kStepInterval = 1000;

qs_state *state_of(zelt_rate_module_t *m) {
  return static_cast<qs_state *>(m->priv);
}

// Runs at init and again on every adaptive update, so a changed initial rate moves the queue,
// alpha and drain thresholds together. Returns the target queue in ms.
double set_queue(zelt_rate_module_t *m, qs_state *s) {
  const int band = rm_rate_band(m->params.initial);
  const double q = kBandQueues[band];
  s->target_queue = static_cast<float>(q);
  // The bits that q ms hold at the initial rate: 100 Mbit/s with 10 ms gives 1,000,000.
  s->alpha = static_cast<float>(static_cast<double>(m->params.initial) * q / 1000);
  OX_LOG(OX_LOG_TRACE, "%sAlpha updated, new alpha=%.1f new queue=%.1f", m->prefix, s->alpha, q);
  s->in_factor = static_cast<float>(rm_in_factor(band));
  s->out_factor = static_cast<float>(rm_out_factor(band));
  OX_LOG(OX_LOG_TRACE, "%sZELT in-out factors updated, zeltin=%.1f zeltout=%.1f", m->prefix,
         s->in_factor, s->out_factor);
  return q;
}

// The exponent of the load weight: a smooth approximation used as
// z^P(log2 z).
double load_exponent(double y) {
  // y = 0 gives exponent 0, so the weight is 1 at z = 1 and meets the linear branch of
  // loaded_queue there. y = 1 gives about 0.993, a weight of about 1.99 at z = 2.
  const double y2 = y * y;
  return 1.25663706 * (0.85 * y * (0.4378497304 * y2 + 1.6867629106) / (y2 + 1.6867633134) +
                       0.15 * (0.7854 * y - y * (y - 1) * (0.0663 * y + 0.2447)));
}

// Converts a proposal to the rate type: truncated to signed 64 bits (values
// past the range saturate), then taken as unsigned.
uint64_t as_rate(double n) {
  int64_t v;
  // Casting a NaN or an out-of-range double to an integer is undefined in C++, so those cases are
  // settled before the cast. A negative result wraps to a huge unsigned value, which callers have
  // to expect.
  if (std::isnan(n)) {
    v = 0;
  } else if (n >= 9223372036854775807.0) {
    v = INT64_MAX;
  } else if (n <= -9223372036854775808.0) {
    v = INT64_MIN;
  } else {
    v = static_cast<int64_t>(n);
  }
  return static_cast<uint64_t>(v);
}

// The adaptive path starts at a thousandth of the initial rate, raised to the minimum and the
// floor: 100 Mbit/s starts at 100,000. With a base RTT of 30 ms and a 10 ms queue the interval is
// 40,000 us.
void qs_init(zelt_rate_module_t *m) {
  qs_state *s = state_of(m);
  const rm_init_step step = rm_init_begin(m);
  if (step == rm_init_step::done) return;
  if (step == rm_init_step::adaptive) {
    const double q = set_queue(m, s);
    uint64_t rate = m->params.initial / 1000;
    if (rate < m->params.min) rate = m->params.min;
    if (rate < ZELT_RATE_FLOOR) rate = ZELT_RATE_FLOOR;
    m->rate = rate;
    m->update_interval = rm_to_u32((static_cast<double>(m->rtt->brtt) + q) * 1000);
    s->r_step = kStartStep;
    m->mode = RC_MODE_STARTUP;
  }
  rm_log_init(m, s->r_step);
}

// The figures of the loaded-queue computation, kept for the periodic log.
struct load_figures {
  double o1 = 1, o2 = 1, z = 1, exponent = 1, amp = 1, d = 0;
};

// Scales the measured queue by how far sending outruns receiving and by the qos level. The result
// f.d replaces the plain queue in the steady and drain formulas; of the other figures, o1 serves
// the log only.
load_figures loaded_queue(zelt_rate_module_t *m, qs_state *s, double Q, double q3) {
  const zelt_rate_stats_t *st = m->stats;
  load_figures f;
  const double R = static_cast<double>(st->recv_rate_cur);
  // Nothing received means no ratio to divide by: the queue passes unscaled and prev_rate stays.
  if (R <= 0) {
    f.d = q3;
    return f;
  }
  const double rate = static_cast<double>(m->rate);
  const double sm = s->prev_rate > 0 ? 0.75 * s->prev_rate + 0.25 * R : R;
  f.o1 = (rate + static_cast<double>(st->loss_rate) + R) / R * 0.5;
  f.o2 = rate / sm;
  // Sending as fast as receiving gives 2, and each doubling of the ratio adds 1. The branches
  // below hold z to 0.5..10, so a ratio of 0, whose logarithm is minus infinity, ends at 0.5.
  f.z = std::log2(f.o2) + 2;
  double w;
  if (f.z > 10) {
    f.z = 10;
    f.exponent = load_exponent(std::log2(10.0));
    w = std::pow(10.0, f.exponent);
  } else if (f.z < 0.5) {
    f.z = 0.5;
    w = 0.5;
  } else if (f.z < 1) {
    w = f.z;
  } else {
    f.exponent = load_exponent(std::log2(f.z));
    w = std::pow(f.z, f.exponent);
  }
  // Stored after sm has used the old value, and unsmoothed, so the average reaches back one
  // update.
  s->prev_rate = static_cast<float>(R);
  const double L = st->qos;
  f.amp = ((36791.68 * L * L - 495580.72) * L * L + 999403.07) / 1000000 * w;
  // The Q / 6 share keeps the signal above zero even with an empty queue. With Q = 10, q3 = 10,
  // qos 0 and balanced rates, amp is about 1.99 and d about 23 ms.
  f.d = (Q / 6 + q3) * f.amp;
  return f;
}

void qs_update(zelt_rate_module_t *m, void *) {
  qs_state *s = state_of(m);
  rtt_estimator_t *e = m->rtt;
  const zelt_rate_stats_t *st = m->stats;
  if (m->on == 0 || m->params.policy == RC_POLICY_FIXED) return;

  const double Q = set_queue(m, s);
  if (!s->log_started) {
    s->t_log = m->t_update;
    s->log_started = 1;
  }
  // A base RTT of 0 counts as 1 ms; r is never below b, so the divisions by r hold.
  const double b = e->brtt == 0 ? 1.0 : e->brtt;
  const double M = e->max > b + 1 ? static_cast<double>(e->max) : b + 1;
  const double r_raw = m->mode == RC_MODE_STARTUP ? e->srtt : e->rtt_p;
  const double r = r_raw > b ? r_raw : b;
  const double q = r - b;
  // A queue under 3 ms counts as empty. The drain term below still uses the unfiltered q.
  const double q3 = q < 3 ? 0 : q;
  const load_figures f = loaded_queue(m, s, Q, q3);

  if (m->mode != RC_MODE_STARTUP &&
      (m->params.policy == RC_POLICY_TRICKLE || m->params.tcp_fair != 0)) {
    // Must run before rtt_prev is overwritten. Between the two thresholds, or when trend and queue
    // disagree, the mode stays, which avoids flapping.
    if (r > e->rtt_prev && q3 > s->out_factor * Q) {
      m->mode = RC_MODE_DRAIN;
    } else if (r <= e->rtt_prev && q3 < s->in_factor * Q) {
      m->mode = RC_MODE_CON;
    }
  }
  rm_repair_priority(m);
  double A = rm_queue_constant(m, 2, s->alpha);
  double g = b / Q / 50;
  if (g > kMaxGain) g = kMaxGain;
  const double rate = static_cast<double>(m->rate);

  uint64_t n = 0;
  bool failed = false;
  if (m->mode >= RC_MODE_DRAIN && m->mode <= RC_MODE_STARTUP) e->rtt_prev = static_cast<float>(r);
  if (m->mode == RC_MODE_STARTUP) {
    // While the ramp continues this proposal only decides whether to stay in start-up; the rate
    // itself is then taken from the receive rate.
    n = as_rate(rate + (A - q3 * rate / 1000) * 1000 * g / r);
  } else if (m->mode == RC_MODE_CON || m->mode == RC_MODE_DRAIN) {
    double nd;
    if (m->mode == RC_MODE_CON) {
      // A quarter of the bits the largest observed queue holds at the peak receive rate: 40 ms at
      // 100 Mbit/s gives 1,000,000.
      const double t1 = (M - b) / 4000 * static_cast<double>(st->max_recv_rate_cur);
      const double decay =
          std::exp(-0.4 * static_cast<double>(s->credit) * (b / 5000 > 0.02 ? b / 5000 : 0.02));
      // Rises from near 0 towards 1 as credit grows, letting more of A above t1 through. For base
      // RTTs up to 100 ms it starts at about 0.004 and passes 0.99 at credit 662, where counting
      // stops.
      const double sl = 2 / (1 + decay) - 1;
      if (sl < 0.99) s->credit++;
      if (A > t1) A = t1 + (A - t1) * sl;
      nd = rate + (A - f.d * rate / 1000) * 1000 * g / r;
    } else {
      const double div = m->params.policy == RC_POLICY_TRICKLE ? 10000 : 1000;
      const double x = q * static_cast<double>(kDrainConstant) / r / div;
      // Drain uses a fixed gain of 0.5, hence 500 instead of 1000 * g. Trickle's larger divisor
      // leaves a tenth of the drain term.
      nd = rate + (x - f.d * rate / 1000) * 500 / r;
    }
    n = as_rate(nd);
    // Catches proposals that as_rate would have wrapped to a huge rate, and falls back to the
    // average receive rate. A negative one also ends a drain.
    if (r == 0 || nd <= 0) {
      n = st->recv_rate_avg;
      if (nd < 0) m->mode = RC_MODE_CON;
    }
  } else {
    OX_LOG(OX_LOG_ERR, "%sfailed to update rate, mode=%d", m->prefix, m->mode);
    // n stays 0 here, so the lower bounds below pick the rate: with no minimum, 1,000,000 becomes
    // 500,000.
    failed = true;
  }

  if (!failed) {
    if (m->mode == RC_MODE_STARTUP) {
      const double d = static_cast<double>(n) - rate;
      const uint64_t I = m->params.initial;
      // Start-up goes on while the formula still rises by less than the step. The first pass is
      // let through because no real step exists yet.
      const bool ramp = (m->rate < n && d < s->r_step) || s->r_step == kStartStep;
      const auto log_startup = [&](const char *what, int m_value) {
        OX_LOG(OX_LOG_DEBUG,
               "%s%s STARTUP mode: n=%lu c=%lu rs=%lu ru=%lu r=%lu d=%1.f r_s= %1.f a=%1.f "
               "g=%.3f srtt=%.1f drttp=%.1f m=%d",
               m->prefix, what, static_cast<unsigned long>(n), static_cast<unsigned long>(m->rate),
               static_cast<unsigned long>(st->recv_rate_avg),
               static_cast<unsigned long>(st->recv_rate),
               static_cast<unsigned long>(st->recv_rate_cur), d, s->r_step, A, g, r, f.d, m_value);
      };
      if (ramp && (n < I || I == 0)) {
        log_startup("In", 2);
        n = rm_to_u64(10.0 * static_cast<double>(st->recv_rate) + kStartupExtra);
        // A falling receive rate ends start-up, though this update still applies the lower
        // proposal.
        if (n < s->startup_floor) m->mode = RC_MODE_CON;
        s->startup_floor = n;
        if (rm_usec_between(s->t_rstep, m->t_update) > kStepInterval) {
          s->r_step = rm_ramp_step(m, I);
          s->t_rstep = m->t_update;
        }
      } else {
        m->mode = RC_MODE_CON;
        log_startup("Exiting", 1);
        // Leaving start-up drops the formula's proposal, which may have wrapped, and takes one
        // step up from the current rate.
        n = rm_add_step(m->rate, s->r_step);
      }
    }
    if (rm_usec_between(s->t_log, m->t_update) > kLogInterval) {
      OX_LOG(OX_LOG_DEBUG,
             "%sc=%lu r=%lu rc=%lu qos=%.3f od1=%.2f od2=%.2f nqd=%.2f a=%1.f g=%.3f brtt=%1.f "
             "rtt=%1.f nqdp=%.1f amp=%.1f credit=%lu srtt=%.1f drtt=%.1f drttp=%.1f s1=%1.f "
             "s2=%.2f rex=%d ring=%d",
             m->prefix, static_cast<unsigned long>(m->rate),
             static_cast<unsigned long>(st->recv_rate_cur),
             static_cast<unsigned long>(st->recv_rate_avg), st->qos, f.o1, f.o2, f.z, A, g, b,
             e->last, f.exponent, f.amp, static_cast<unsigned long>(s->credit), r, q3, f.d, st->s1,
             st->s2, 0, 0);
      s->t_log = m->t_update;
    }
    OX_LOG(OX_LOG_TRACE,
           "%srate_update r=%lu f=%d alpha=%.2f gamma=%.4f C=%.2f srtt=%.2f brtt=%.2f rtt=%.2f",
           m->prefix, static_cast<unsigned long>(n), m->mode, A, g,
           static_cast<double>(kDrainConstant), e->srtt, e->brtt, e->last);
    if (n > m->params.target) n = m->params.target;
  }

  // Applied after the target, so the minimum wins when the two conflict.
  if (n < m->params.min) n = m->params.min;
  // The halving limit also outranks the target: at 10 Mbit/s a new target of 2 Mbit/s is
  // approached through 5 Mbit/s.
  if (m->rate / 2 > n) {
    OX_LOG(OX_LOG_DEBUG, "%sRATE capped by exponetial MD envelop: rs=%lu r=%lu n=%lu c=%lu",
           m->prefix, static_cast<unsigned long>(st->recv_rate_avg),
           static_cast<unsigned long>(st->recv_rate_cur), static_cast<unsigned long>(m->rate / 2),
           static_cast<unsigned long>(m->rate));
    n = m->rate / 2;
  }
  if (n < ZELT_RATE_FLOOR) n = ZELT_RATE_FLOOR;
  // Comes last, so it overrides the minimum and the halving limit. Three receive rates of 1 Mbit/s
  // allow 15,059,680; a zero recv_rate skips the cap.
  if (st->recv_rate != 0) {
    const double envelope =
        5.0 * (static_cast<double>(st->recv_rate_avg) + static_cast<double>(st->recv_rate_cur) +
               static_cast<double>(st->recv_rate)) +
        kEnvelopeExtra;
    if (envelope < static_cast<double>(n)) {
      const uint64_t cap = rm_to_u64(envelope);
      OX_LOG(OX_LOG_DEBUG, "%sRATE capped by flow control envelop: rs=%lu r=%lu n=%lu c=%lu",
             m->prefix, static_cast<unsigned long>(st->recv_rate_avg),
             static_cast<unsigned long>(st->recv_rate_cur), static_cast<unsigned long>(cap),
             static_cast<unsigned long>(m->rate));
      n = cap;
    }
  }
  m->rate = n;
  m->update_interval = rm_to_u32((static_cast<double>(e->brtt) + Q) * 1000);
}

}  // namespace

zelt_rate_module_t *zelt_create_rm_queue_scaling(const char *prefix, uint16_t on,
                                                 rtt_estimator_t *rtt, zelt_rate_stats_t *stats,
                                                 const zelt_rate_params_t *params,
                                                 const ox_timeval_t *t_create) {
  zelt_rate_module_t *m =
      rm_alloc(prefix, RC_TYPE_NET, on, rtt, stats, nullptr, params, t_create, sizeof(qs_state),
               rm_ops{qs_init, qs_update, rm_free, nullptr}, true);
  // credit starts at 1 because at 0 the first steady update would let nothing above t1 through. A
  // repeated init leaves it alone.
  if (m != nullptr) static_cast<qs_state *>(m->priv)->credit = 1;
  return m;
}

}  // namespace zrc
