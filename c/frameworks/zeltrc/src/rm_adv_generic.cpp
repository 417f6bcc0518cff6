// Advanced generic: a four-mode machine. Start-up ramps until the rate
// estimate stops rising, slow start then pushes to a multiple of what
// arrives, a base-RTT probe nearly stops sending for a second so the path
// drains, and the steady mode tracks an estimate of the bits in flight.
#include <cmath>

#include "oxplatform/oxlog.h"
#include "rate_modules.h"

namespace zrc {

namespace {

// Private state that adv_init and adv_update share. It starts zeroed, because rm_alloc uses
// calloc, and the counters rely on that: a count of 0 marks the first update of a phase. adv_init
// picks the start rate and enters start-up; adv_update then picks a proposal by mode, limits it
// and stores rate and interval. The modes run from start-up through slow start and probe to
// steady, and no code here leads back, so each phase runs once unless the mode is set from
// outside.
struct adv_state {
  // a is the effective queue constant of the last update.
  float a;
  // a0 is the estimate of the bits in flight.
  float a0;
  // g is the gain.
  float g;
  // acc is the correction accumulator.
  float acc;
  // target_queue is 10 ms.
  float target_queue;
  // r_step is the start-up step (bit/s).
  float r_step;
  // b_q is the queue the module aims at (ms); b_low, b_mid, b_high are its
  // fractions 0.33, 0.5 and 0.8.
  float b_q;
  float b_low;
  float b_mid;
  float b_high;
  // cnt_probe counts the updates of the base-RTT probe.
  int32_t cnt_probe;
  // cnt counts the updates in the steady and start-up modes.
  int32_t cnt;
  // cnt2 counts those updates after the first.
  int32_t cnt2;
  // cnt_ss counts the updates of slow start.
  int32_t cnt_ss;
  // t_start, t_ss, t_probe and t_cnt2 are when start-up, slow start, the
  // probe and the second count began.
  ox_timeval_t t_start;
  ox_timeval_t t_ss;
  ox_timeval_t t_probe;
  ox_timeval_t t_cnt2;
};

constexpr int kModeSlowStart = 3;
constexpr int kModeProbe = 4;
constexpr double kTargetQueue = 10;
constexpr double kFloor = ZELT_RATE_FLOOR;
// The three times are in microseconds, as rm_usec_between returns them: 10 ms, 2 s and 1 s.
constexpr int64_t kRampInterval = 10000;
constexpr int64_t kSlowStartTime = 2000000;
constexpr int64_t kProbeTime = 1000000;

adv_state *state_of(zelt_rate_module_t *m) {
  return static_cast<adv_state *>(m->priv);
}

double max2(double a, double b) {
  return a > b ? a : b;
}
double min2(double a, double b) {
  return a < b ? a : b;
}

// a becomes a fortieth of the bits that 10 ms hold at the initial rate: 100 Mbit/s gives 1,000,000
// / 40 = 25,000. adv_update calls this before each proposal, so a changed initial rate takes
// effect and a value capped by the last update does not carry over.
void set_queue_constant(zelt_rate_module_t *m, adv_state *s) {
  s->target_queue = static_cast<float>(kTargetQueue);
  s->a = static_cast<float>(static_cast<double>(m->params.initial) * kTargetQueue / 1000 / 40);
  OX_LOG(OX_LOG_TRACE, "%sAlpha updated, new alpha=%.1f new queue=%.1f", m->prefix, s->a,
         kTargetQueue);
}

void adv_init(zelt_rate_module_t *m) {
  adv_state *s = state_of(m);
  const rm_init_step step = rm_init_begin(m);
  // A module that already has a mode is left as it is, so a repeated init does not restart the
  // ramp.
  if (step == rm_init_step::done) return;
  if (step == rm_init_step::adaptive) {
    const uint64_t I = m->params.initial;
    set_queue_constant(m, s);
    // The start rate is a small share of the initial rate, then raised to the larger of min and
    // the floor: 8 Mbit/s / 1000 = 8,000 becomes 11,936.
    uint64_t rate = I > 10000000 ? I / 2000 : I > 5000000 ? I / 1000 : I / 500;
    const uint64_t floor = m->params.min > ZELT_RATE_FLOOR ? m->params.min : ZELT_RATE_FLOOR;
    m->rate = rate < floor ? floor : rate;
    m->update_interval = rm_to_u32((static_cast<double>(m->rtt->brtt) + kTargetQueue) * 1000);
    // rm_ramp_step reads m->rate and m->update_interval, so both must be set first. For 100 Mbit/s
    // with 40 ms intervals: 99,950,000 x 40,000 / 2,000,000 = 1,999,000.
    s->r_step = rm_ramp_step(m, I);
    m->mode = RC_MODE_STARTUP;
  }
  OX_LOG(OX_LOG_INFO,
         "RATE init mode=%d target=%lu min=%lu policy=%u rate_current=%lu r_step=%.1f "
         "aggressiveness=%.2f, update_interval=%u",
         m->mode, static_cast<unsigned long>(m->params.target),
         static_cast<unsigned long>(m->params.min), m->params.policy,
         static_cast<unsigned long>(m->rate), s->r_step, m->params.aggressiveness / 1000.0,
         m->update_interval / 1000);
}

// Steady and start-up modes (1 and 2). Returns the proposal.
double update_tracking(zelt_rate_module_t *m, adv_state *s) {
  const rtt_estimator_t *e = m->rtt;
  const zelt_rate_stats_t *st = m->stats;
  const int mode = m->mode;
  const double I = static_cast<double>(m->params.initial);
  const double rate = static_cast<double>(m->rate);

  double D = e->brtt;
  double h = mode == RC_MODE_STARTUP ? e->srtt : e->rtt_p;
  const double F = e->max;
  double ed;
  if (D != 0) {
    h = max2(D, h);
    // On paths with a base RTT above 200 ms, steady mode takes the last sample instead of the
    // filtered RTT. That sample can lie below D, which is why ed is clamped to 0 further down.
    ed = D > 200 && mode == RC_MODE_CON ? static_cast<double>(e->last) - D : h - D;
  } else {
    // Not reached: updates wait while the base RTT is 0; kept so the
    // arithmetic below never divides by a zero RTT.
    D = 1;
    if (h < 1) {
      h = 1;
      ed = 0;
    } else {
      ed = h - 1;
    }
  }
  const double l = max2(static_cast<double>(e->rtt_prev) - D, 0);
  if (ed < 0) ed = 0;
  const double lq = I > 10000000 ? ed - 3 : ed;
  const double kq = I > 10000000 ? h - 3 : h;
  // lq and kq are already taken, so this cap only affects the comparison with b_mid and the trace
  // line.
  if (mode == RC_MODE_CON && ed > 600 && rate > 10000000) ed = 600;
  // Must come before rm_queue_constant, which divides by the priority.
  rm_repair_priority(m);

  const int32_t was = s->cnt++;
  // The first update has no estimates to build on. It returns before a0 and acc are written, so
  // the second update starts them from 0. cnt is not reset after the probe, so steady mode then
  // goes on from the a0 and acc that start-up left.
  if (was == 0) {
    s->t_start = m->t_update;
    s->b_q = s->b_low = s->b_mid = s->b_high = 0;
    return kFloor;
  }
  if (s->cnt2++ == 0) s->t_cnt2 = m->t_update;

  const double X = static_cast<double>(st->max_recv_rate_cur);
  double cq = rm_queue_constant(m, 2, s->a);
  // Caps the constant at half of what the best receive rate delivers during the spread between
  // largest and base RTT. With X = 2 Mbit/s and F - D = 12 ms, 25,000 becomes 12,000. The lower
  // limit of 5,000 comes after, so the cap cannot undercut it.
  if (mode == RC_MODE_CON && X != 0 && cq > X * 0.5 * (F - D) / 1000 && F - D > 10) {
    cq = X * 0.5 * (F - D) / 1000;
  }
  if (cq < 5000) cq = 5000;
  // The RTT aimed at is the midpoint of F and D, held between D + 9 and D + 10 ms. D = 60 gives 70
  // for F = 90 and 69 for F = 72. bq is therefore at least about 9 and can be divided by below.
  double br = max2(0.9 * kTargetQueue + D, min2(kTargetQueue + D, 0.5 * (F + D)));
  if (D > 200) br += 3;
  const double bq = br - D;

  double o, o1;
  if (m->rate != 0 && m->params.initial != 0) {
    // o and o1 are the times in ms that cq bits take at the initial and at the best receive rate.
    // The added 56,000 keeps the divisor above 0 while nothing has been received.
    o = 1000 * cq / I;
    o1 = mode == RC_MODE_CON ? 1000 * cq / (X + 56000) : o;
  } else {
    o = o1 = 2.5;
  }
  const double b_q = bq + o1;
  const double b_mid = 0.5 * b_q;
  const double rcv = static_cast<double>(st->recv_rate_cur);
  const double od = rcv != 0 ? rate / rcv : 0;

  // With D = 60 and bq = 10 the gain is 60 / 10 / 40 = 0.15. In the other case D is reduced by the
  // time 12,000 bits take at the initial rate; the + 1 avoids a division by zero.
  double g = X > 5000000 ? D / bq / 40 : (D - 1000.0 * 12000 / (I + 1)) / 2000;
  g = min2(max2(g, 0.1), 1);
  // Halving follows the clamp, so the gain can go down to 0.05.
  if ((D > 200 || I > 200000000) && X > 5000000) g /= 2;
  OX_LOG(OX_LOG_TRACE, "%srate_update_con, alpha = %.1f, gamma =%.1f", m->prefix, cq, g);

  // Chooses what is compared: whole RTTs (br, kq) when wide, else only the queueing part (bq, lq).
  // The two values must come from the same choice, or mm would mix RTT with queue.
  const bool wide = o < 2.5 || I > 10000000;
  const double rr = wide ? br : bq;
  const double qr = wide ? kq : lq;
  const double p = rr * rate / 1000 + cq;
  // Goes 10% past p, seen from the old estimate, but not below 0.45 p. From a0 = 0 and p =
  // 1,425,000 it gives 1,567,500.
  const double a0 = max2(0.45 * p, s->a0 + 1.1 * (p - s->a0));
  const double mm = a0 - qr * rate / 1000;
  const double step = g / h * 1000 * mm;
  // Same pattern with factor 2: from acc = 0, a step of 698,864 gives about 1,397,727.
  const double acc = max2(0.45 * step, 2 * (step - s->acc) + s->acc);
  // H is the rate that puts a0 bits in flight within qr ms. A qr of 0 or less gives H = 0, which
  // also switches off the correction below.
  const double H = qr > 0 ? a0 / (qr / 1000) : 0;
  double v = 0.1 * step + rate + 0.9 * acc;
  // Shifts v by 1% of v - H: v = 21,327,841 and H = 24,880,952 give 21,292,309.
  if (ed > b_mid && H > 0 && 10.1 * v > H) v = 1.01 * v - 0.01 * H;

  double n = v;
  if (mode == RC_MODE_STARTUP) {
    const double target = static_cast<double>(m->params.target);
    const int64_t since = rm_usec_between(s->t_start, m->t_update);
    const int64_t long_enough = h > 2 * D ? 4000000 : 2000000;
    // Start-up ends when the proposal stops rising with enough delay built up, when it reaches
    // 1.02 x target or 90% of the initial rate, or after 2 s (4 s if the RTT exceeds twice the
    // base). The time limit also needs cnt above 5; ramping updates count twice, so that is met
    // from the fourth update if each one after the first ramps. The update that switches still
    // returns v.
    if ((v <= rate && cq <= rate * (h - br) / 1000) || v >= 1.02 * target ||
        (since >= long_enough && s->cnt > 5) || (I != 0 && v >= 0.9 * I)) {
      m->mode = kModeSlowStart;
    } else if (rm_usec_between(m->t_last_update, m->t_update) > kRampInterval) {
      s->cnt++;
      const double grow = s->cnt == 1 ? kFloor : s->r_step;
      OX_LOG(OX_LOG_INFO,
             "Startup mode: c=%d f=%d g=%.2f a0=%.2f a=%.2f plr=%.2f od=%.2f b=%.1f s=%.1f "
             "r_u=%lu rcv=%.1f",
             s->cnt, m->mode, g, a0, cq, rcv != 0 ? st->loss_pct : 0.0f, od,
             static_cast<double>(e->brtt), static_cast<double>(e->srtt),
             static_cast<unsigned long>(m->rate), rcv);
      // The first term holds back the fixed step while the rate is tiny: at 11,936 with nothing
      // received it allows 5 x 23,872 = 119,360, not 11,936 + r_step.
      n = min2(5 * (rate + static_cast<double>(st->recv_rate_cur) + kFloor), rate + grow);
    }
  }

  // Saved only now, because the formulas above need the previous a0 and acc. adv_update reads b_q
  // next, for the interval.
  s->a = static_cast<float>(cq);
  s->a0 = static_cast<float>(a0);
  s->g = static_cast<float>(g);
  s->acc = static_cast<float>(acc);
  s->b_q = static_cast<float>(b_q);
  s->b_low = static_cast<float>(0.33 * b_q);
  s->b_mid = static_cast<float>(b_mid);
  s->b_high = static_cast<float>(0.8 * b_q);
  OX_LOG(OX_LOG_TRACE,
         "%srate_update_con f=%d g=%.2f a0=%.1f a=%.1f packet_loss_ratio=%.2f od=%.2f b=%.1f "
         "s=%.1f rate=%.1f rcv=%lu lst=%lu d=%.1f m=%.1f drs=%.1f dqs=%.1f bq=%.1f br=%.1f "
         "ar=%.1f at=%.1f od=%.1f dr=%.3f eb=%1.f",
         m->prefix, m->mode, g, a0, cq, rcv != 0 ? st->loss_pct : 0.0f, od,
         static_cast<double>(e->brtt), static_cast<double>(e->srtt), n,
         static_cast<unsigned long>(st->recv_rate_cur), static_cast<unsigned long>(e->last), ed, mm,
         rr, qr, bq, br, acc, H, o1, l, v);
  return n;
}

void adv_update(zelt_rate_module_t *m, void *) {
  adv_state *s = state_of(m);
  rtt_estimator_t *e = m->rtt;
  const zelt_rate_stats_t *st = m->stats;
  // Both RTTs are needed: update_tracking divides by h, and slow start compares srtt with the base
  // RTT.
  if (m->on == 0 || m->params.policy == RC_POLICY_FIXED || e->brtt == 0 || e->srtt == 0) return;
  set_queue_constant(m, s);

  double n;
  const double max_rcv = static_cast<double>(st->max_recv_rate_cur);
  if (m->mode == RC_MODE_CON || m->mode == RC_MODE_STARTUP) {
    n = update_tracking(m, s);
  } else if (m->mode == kModeSlowStart) {
    if (s->cnt_ss == 0) s->t_ss = m->t_update;
    n = e->srtt > 2 * e->brtt ? 2 * max_rcv : 10 * static_cast<double>(st->recv_rate_cur);
    // Both limits must be passed. At one update per 100 ms the 21st falls exactly 2 s after the
    // first, so the 22nd switches. It still uses the slow-start rate; the probe rate starts one
    // update later.
    if (++s->cnt_ss > 6 && rm_usec_between(s->t_ss, m->t_update) > kSlowStartTime) {
      m->mode = kModeProbe;
    }
    OX_LOG(OX_LOG_INFO,
           "rate_upate_ss: c=%d m=%d g=%.2f a0=%.2f a=%.2f b=%.1f s=%.1f r_u=%lu rcv=%lu",
           s->cnt_ss, m->mode, s->g, s->a0, s->a, e->brtt, e->srtt,
           static_cast<unsigned long>(m->rate), static_cast<unsigned long>(st->recv_rate_cur));
  } else if (m->mode == kModeProbe) {
    n = 0.001 * max_rcv;
    if (s->cnt_probe == 0) {
      s->cnt_probe = 1;
      s->t_probe = m->t_update;
    } else if (++s->cnt_probe > 6 && rm_usec_between(s->t_probe, m->t_update) > kProbeTime) {
      n = max_rcv;
      m->mode = RC_MODE_CON;
    }
    OX_LOG(OX_LOG_INFO,
           "rate_update_brtt: c=%d, f=%d g=%.2f a0=%.2f a=%.2f b=%.1f s=%.1f r_u=%lu rcv=%lu",
           s->cnt_probe, m->mode, s->g, s->a0, s->a, e->brtt, e->srtt,
           static_cast<unsigned long>(m->rate), static_cast<unsigned long>(st->recv_rate_cur));
  } else {
    OX_LOG(OX_LOG_ERR, "%sfailed to update rate, unknown mode %d", m->prefix, m->mode);
    return;
  }

  // The mode read here is the one after any switch above, so the update that ends the probe
  // already follows the steady-mode rule.
  e->rtt_prev = e->brtt > 200 && m->mode == RC_MODE_CON ? e->last : e->srtt;
  const double target = static_cast<double>(m->params.target);
  // Proposals up to 2% over target pass unchanged. The lower limit is applied afterwards, so min
  // wins if it exceeds target.
  if (n > 1.02 * target) n = n < 1000000 ? 1.02 * target : target;
  n = max2(n, max2(static_cast<double>(m->params.min), kFloor));
  m->rate = rm_to_u64(n);
  OX_LOG(OX_LOG_TRACE, "%srate_update mode=%d rmax=%lu rmin=%lu rate=%lu", m->prefix, m->mode,
         static_cast<unsigned long>(m->params.target), static_cast<unsigned long>(m->params.min),
         static_cast<unsigned long>(m->rate));
  // Slow start and probe do not write b_q, so they keep using the value of the last tracking
  // update. A base RTT of 60 and b_q of 11.2465 give 71,246 us.
  m->update_interval = rm_to_u32((static_cast<double>(e->brtt) + s->b_q) * 1000);
}

}  // namespace

zelt_rate_module_t *zelt_create_rm_adv_generic(const char *prefix, uint16_t on,
                                               rtt_estimator_t *rtt, zelt_rate_stats_t *stats,
                                               const zelt_rate_params_t *params,
                                               const ox_timeval_t *t_create) {
  return rm_alloc(prefix, RC_TYPE_NET, on, rtt, stats, nullptr, params, t_create, sizeof(adv_state),
                  rm_ops{adv_init, adv_update, rm_free, nullptr}, true);
}

}  // namespace zrc
