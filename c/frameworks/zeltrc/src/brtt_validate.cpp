// Base-RTT validation: a window of (rate, queueing delay) samples taken while
// the path is loaded. When the queue that the module's constant predicts at
// each rate matches the measured queue poorly in one direction only (low
// variation index) while a queue persists, the base RTT is taken to be
// outdated and replaced by the candidate.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "oxplatform/oxlog.h"
#include "rate_modules.h"

namespace {

constexpr uint32_t kDefaultLen = 36;
constexpr uint32_t kMaxLen = 256;
constexpr float kDefaultVaridx = 0.05f;
// Mean queueing delay (ms) above which the generic module judges a window.
constexpr double kMinMeanQueue = 2.5;

}  // namespace

namespace zrc {

brtt_window_result brtt_window_add(const zelt_rate_module_t *m, brtt_validation_t *v, double rate,
                                   double queue) {
  brtt_window_result res{false, 0, 0};
  const rtt_estimator_t *e = m->rtt;
  v->rate_samples[v->index] = static_cast<float>(rate);
  v->queue_samples[v->index] = static_cast<float>(queue);
  if (v->target_queue > queue) v->below++;

  // Too many quiet samples: the path is not loaded enough to judge.
  if (v->below > static_cast<int32_t>(v->len * 0.25)) {
    v->index = 0;
    v->below = 0;
    return res;
  }
  OX_LOG(OX_LOG_TRACE,
         "%svalidate_brtt: alpha=%f brtt=%f rate=%f index_rtt=%f index_brtt=%f (len=%d varidx=%f)",
         m->prefix, v->alpha, e->brtt, rate, queue, v->rate_samples[v->index],
         static_cast<int>(v->len), v->varidx);
  v->index = static_cast<int32_t>((static_cast<uint32_t>(v->index) + 1) % v->len);
  if (v->index != 0) return res;

  if (v->queue_samples[0] == 0 || v->rate_samples[0] == 0) {
    OX_LOG(OX_LOG_TRACE, "%svalidate_brtt: abort zero drtt=%f rate=%f", m->prefix,
           v->queue_samples[0], v->rate_samples[0]);
    v->index = 0;
    return res;
  }
  double sum = 0, x = 0;
  for (uint32_t i = 0; i < v->len; ++i) {
    const double rq = static_cast<double>(v->rate_samples[i]) * v->queue_samples[i];
    sum += v->queue_samples[i];
    // A zero product predicts an infinite queue: the window cannot show a
    // close match, so it is judged with an infinite index (never a reset).
    if (rq == 0) {
      x = std::numeric_limits<double>::infinity();
      continue;
    }
    const double d = 1000.0 * v->alpha / rq - 1;
    x += d * d;
  }
  x /= v->len;
  OX_LOG(OX_LOG_TRACE, "%svariation_index=%.2f", m->prefix, x);
  res.full = true;
  res.variation = x;
  res.mean_queue = sum / v->len;
  return res;
}

}  // namespace zrc

extern "C" {

int brtt_validation_init(brtt_validation_t *v, uint32_t len, uint32_t brtt_cand, float varidx) {
  if (v == nullptr) return EINVAL;
  *v = brtt_validation_t{};
  if (len == 0) len = kDefaultLen;
  if (len > kMaxLen) len = kMaxLen;
  v->rate_samples = static_cast<float *>(std::calloc(len, sizeof(float)));
  v->queue_samples = static_cast<float *>(std::calloc(len, sizeof(float)));
  if (v->rate_samples == nullptr || v->queue_samples == nullptr) {
    brtt_validation_fini(v);
    return ENOMEM;
  }
  v->len = len;
  v->brtt_cand = brtt_cand;
  v->varidx = varidx == 0 ? kDefaultVaridx : varidx;
  return 0;
}

void brtt_validation_fini(brtt_validation_t *v) {
  if (v == nullptr) return;
  std::free(v->rate_samples);
  std::free(v->queue_samples);
  v->rate_samples = v->queue_samples = nullptr;
  v->len = 0;
}

int rm_validate_brtt(zelt_rate_module_t *m, brtt_validation_t *v) {
  if (m->rate == 0 || v->len == 0 || v->rate_samples == nullptr) return 0;
  rtt_estimator_t *e = m->rtt;
  const double queue = static_cast<double>(e->srtt) - e->brtt;
  const zrc::brtt_window_result w = zrc::brtt_window_add(m, v, static_cast<double>(m->rate), queue);
  if (!w.full) return 0;
  int reset = 0;
  if (w.variation < v->varidx && w.mean_queue > kMinMeanQueue && m->rate < m->params.target) {
    OX_LOG(OX_LOG_DEBUG, "%sbase RTT reset from %u(ms) to %u(ms), var=%.2f", m->prefix,
           zrc::rm_to_u32(e->brtt), v->brtt_cand, w.variation);
    e->brtt = static_cast<float>(v->brtt_cand);
    reset = 1;
  }
  v->index = 0;
  v->below = 0;
  return reset;
}

}  // extern "C"
