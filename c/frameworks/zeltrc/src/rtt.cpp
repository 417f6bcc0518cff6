// The round-trip-time estimator: Jacobson/Karels or an alpha-beta tracking
// filter with Kalata's gains, the history ring and the loss-adjusted queue.
// Formulas are evaluated in double and stored in the record's floats.
#include "zeltrc/rtt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "oxplatform/oxlog.h"
#include "zeltrc/zelt_rate_api.h"

namespace {

// One 1,492-byte datagram per second: the slowest rate the sample interval is
// computed for.
constexpr double kMinIntervalRate = 11936.0;
// Tracking index from which the gains stay fixed, and those gains (the values
// of the formula at that index).
constexpr double kTrackingIndexCap = 2.17661;
constexpr double kFixedAlpha = 0.8649112;
constexpr double kFixedBeta = 2.2701776 - 4 * 0.36754428;

double rto_cap(int kind) {
  return kind == RTT_KIND_NET ? RTT_RTO_CAP_NET : RTT_RTO_CAP_OTHER;
}

float bounded_rto(int kind, double rto) {
  if (rto < 1) rto = 1;
  double cap = rto_cap(kind);
  if (rto > cap) rto = cap;
  return static_cast<float>(rto);
}

int ring_index(int32_t head, int k) {
  int i = (head - k) % RC_STAT_HIST_LEN;
  return i < 0 ? i + RC_STAT_HIST_LEN : i;
}

}  // namespace

extern "C" {

float rtt_init(rtt_estimator_t *e, int kind, uint32_t initial_rtt_ms, const char *prefix) {
  std::memset(e, 0, sizeof *e);
  e->prefix = prefix != nullptr ? prefix : "";
  e->srtt = e->brtt = static_cast<float>(initial_rtt_ms);
  e->rttvar = 2.0f;
  e->eta = 0.0f;
  e->etavar = 0.1f;
  e->alpha = 1.0f;
  e->beta = 1.0f;
  e->interval_ms = 1000.0f;
  e->laq = 0.0f;
  e->predictor = RC_PREDICTOR_NONE;
  e->kind = kind;
  e->rto = bounded_rto(kind, static_cast<double>(initial_rtt_ms) + 8);
  return e->rto;
}

int rtt_get(const rtt_estimator_t *e) {
  return static_cast<int>(e->rto);
}

float rtt_update(rtt_estimator_t *e, uint32_t sample_ms) {
  const double s = static_cast<double>(sample_ms);
  e->last = static_cast<float>(s);
  if (s < e->brtt) e->brtt = static_cast<float>(s);
  if (s > e->max) e->max = static_cast<float>(s);

  if (e->kind == RTT_KIND_NET && e->predictor != RC_PREDICTOR_NONE) {
    // Alpha-beta tracking: predict one sample interval ahead along the trend,
    // then correct position and trend by the residual.
    const double T = e->interval_ms;
    const double p = static_cast<double>(e->srtt) + static_cast<double>(e->eta) * T;
    const double r = s - p;
    e->srtt = static_cast<float>(p + e->alpha * r);
    e->eta = static_cast<float>(e->eta + e->beta * r / T);
    e->etavar = static_cast<float>(e->etavar + e->alpha * (std::fabs(r / T - e->eta) - e->etavar));
    double d = std::fabs(s - e->srtt);
    if (d < 0.5) d = 0.5;
    const double candidate = e->rttvar + e->beta * (d - e->rttvar);
    if (candidate > 0) e->rttvar = static_cast<float>(candidate);
  } else {
    const double err = s - e->srtt;
    e->srtt = static_cast<float>(e->srtt + err / 8);
    e->rttvar = static_cast<float>(e->rttvar + (std::fabs(err) - e->rttvar) / 4);
  }
  if (e->brtt > e->srtt) e->srtt = e->brtt;
  e->rto = bounded_rto(e->kind, static_cast<double>(e->srtt) + 4.0 * e->rttvar);
  return e->rto;
}

void rtt_weight_calc(rtt_estimator_t *e, uint64_t rate, int packet_size) {
  // A sample interval of 0 would make the filter divide by zero; no packet
  // has that size, so such a call keeps the current interval and gains.
  if (packet_size <= 0) return;
  const double r =
      static_cast<double>(rate) <= kMinIntervalRate ? kMinIntervalRate : static_cast<double>(rate);
  e->interval_ms = static_cast<float>(8.0 * packet_size / r * 1000.0);
  const double T = e->interval_ms;
  const double L = T * T * 0.0015 *
                   std::sqrt(static_cast<double>(e->rttvar) * e->rttvar +
                             static_cast<double>(e->etavar) * e->etavar);
  if (L < kTrackingIndexCap) {
    const double q = (4 + L - std::sqrt(L * L + 8 * L)) / 4;
    const double a = 1 - q * q;
    e->alpha = static_cast<float>(a);
    e->beta = static_cast<float>(2 * (2 - a) - 4 * std::sqrt(1 - a));
  } else {
    e->alpha = static_cast<float>(kFixedAlpha);
    e->beta = static_cast<float>(kFixedBeta);
  }
}

void rtt_loss_adjust(rtt_estimator_t *e, const zelt_rate_stats_t *st, uint64_t elapsed_us) {
  const double dt = static_cast<double>(elapsed_us / 1000);
  const double laq = e->laq;
  const double q = static_cast<double>(e->srtt) - e->brtt;
  const double D = 4.0 * e->rttvar;
  const double send = static_cast<double>(st->send_rate);
  const double loss = static_cast<double>(st->loss_rate);
  const double tq = st->target_queue;

  double M = q > D ? get_win_max_rate(&e->hist) : 1.5 * e->bw_est;
  if (M > static_cast<double>(st->max_recv_rate)) M = static_cast<double>(st->max_recv_rate);
  if (M == 0) M = send;
  double bw = e->bw_est + (M - e->bw_est) * dt / (200 + dt);
  // The path carries at least what the receiver measures arriving now. An
  // estimate that grew slowly while little was sent (a sender held low, or
  // a reader that took little) would otherwise stand far below a sender
  // back at full rate, and the loss term, which divides by it, would add
  // minutes of queue for a fraction of a percent of loss: the rate would
  // sink to its floor and stay there while the estimate drained.
  bw = std::max(bw, static_cast<double>(st->recv_rate));
  e->bw_est = static_cast<float>(bw);

  // Without a bandwidth estimate the loss term and the drain terms have no
  // meaning (they divide by it); the queue estimate is left as it was.
  if (e->bw_est == 0 || loss + e->bw_est == 0) {
    if (e->laq < 0) e->laq = 0;
    return;
  }
  const double b = e->bw_est;
  const double v = send * loss / (loss + b) / b * dt;

  double w = laq;
  // While the path is idle (little queue, sending below the estimate) the
  // queue estimate drains; D is 0 only with q below 0, where the term is 0.
  if (q < D && b > send && D != 0) w += (send / b - 1) * dt * std::exp(-(q / D) * (q / D));
  w += v;
  if (v > dt) OX_LOG(OX_LOG_DEBUG, "%sHigh laq %.1f bw_est %.1f", e->prefix, v, b);

  if (e->eta < 0) {
    if (q + D != 0 && tq > 0) w -= dt * ((laq + D) / (q + D)) * ((q + laq) * 0.0002 / tq);
  } else if (q > tq && tq > 0) {
    const double g = dt * (e->eta + 1) * (0.02 * q / std::sqrt((laq + tq) * tq));
    if (v < g) w += g;
  }
  e->laq = static_cast<float>(w > 0 ? w : 0);
}

void rc_stat_hist_add(rc_stat_hist_t *h, float srtt, float rate) {
  h->head = (h->head + 1) % RC_STAT_HIST_LEN;
  h->srtt[h->head] = srtt;
  h->rate[h->head] = rate;
}

float get_rtt_hist(const rc_stat_hist_t *h, int k) {
  return h->srtt[ring_index(h->head, k)];
}

float get_win_max_rate(const rc_stat_hist_t *h) {
  float m = 0;
  for (float r : h->rate) m = r > m ? r : m;
  return m;
}

}  // extern "C"
