// RTT predictors: extrapolations of the history's smoothed RTTs to a horizon
// of two RTTs, measured in update intervals. The horizon t is compressed as
// s = t / (1 + t^2 / 36), so far horizons do not blow up the extrapolation.
#include <cmath>

#include "oxplatform/oxlog.h"
#include "zeltrc/zelt_rate_api.h"

namespace {

// The horizon in update intervals. With no interval (x1 of 0) the horizon is
// taken as 0, which is also what the compressed horizon tends to for an
// infinitely far one: the prediction is the newest smoothed RTT.
double horizon(float x0, float x1) {
  return x1 != 0 ? static_cast<double>(x0) / x1 : 0.0;
}

double compressed(double t) {
  return t / (1 + t * t / 36);
}

// ets's damping factor.
constexpr double kPhi = 0.88;

}  // namespace

extern "C" {

void rc_predictor_select(uint8_t predictor, zelt_rate_module_t *m) {
  switch (predictor) {
    case RC_PREDICTOR_NONE:
      m->predictor = nullptr;
      break;
    case RC_PREDICTOR_AB:
      m->predictor = alphabeta;
      break;
    case RC_PREDICTOR_FD31:
      m->predictor = fd31;
      break;
    case RC_PREDICTOR_BEZIER:
      m->predictor = bezier;
      break;
    case RC_PREDICTOR_ETS:
      m->predictor = ets;
      break;
    default:
      break;
  }
}

float alphabeta(const rtt_estimator_t *e, float x0, float x1) {
  const double s = compressed(horizon(x0, x1));
  const double h0 = get_rtt_hist(&e->hist, 0);
  return static_cast<float>(h0 + e->eta * s * x1);
}

float fd31(const rtt_estimator_t *e, float x0, float x1) {
  const double s = compressed(horizon(x0, x1));
  const double h0 = get_rtt_hist(&e->hist, 0);
  const double h1 = get_rtt_hist(&e->hist, 1);
  const double h2 = get_rtt_hist(&e->hist, 2);
  return static_cast<float>(h0 + s * (1.5 * h0 - 2 * h1 + 0.5 * h2));
}

float bezier(const rtt_estimator_t *e, float x0, float x1) {
  const double s = compressed(horizon(x0, x1));
  const double h0 = get_rtt_hist(&e->hist, 0);
  const double h1 = get_rtt_hist(&e->hist, 1);
  const double h2 = get_rtt_hist(&e->hist, 2);
  return static_cast<float>(h0 * (1 + s + s * s / 4) - h1 * (s + s * s / 2) + h2 * s * s / 4);
}

float ets(const rtt_estimator_t *e, float x0, float x1) {
  const double t = horizon(x0, x1);
  if (t < 0) OX_LOG(OX_LOG_ERR, "RTT predictor requires t >= 0");
  double level = get_rtt_hist(&e->hist, -1);
  double trend = static_cast<double>(get_rtt_hist(&e->hist, -2)) - level;
  for (int k = RC_STAT_HIST_LEN; k >= 0; --k) {
    const double y = get_rtt_hist(&e->hist, k);
    const double next = 0.9 * y + 0.1 * (level + kPhi * trend);
    trend = 0.7 * (next - level) + 0.3 * kPhi * trend;
    level = next;
  }
  return static_cast<float>(level + trend * kPhi * (1 - std::pow(kPhi, t)) / 0.12);
}

}  // extern "C"
