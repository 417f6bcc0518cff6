// Pieces the rate modules share: allocation, the rate bands, time and
// conversion helpers.
#include <cmath>
#include <cstdlib>

#include "oxplatform/oxlog.h"
#include "rate_modules.h"

namespace zrc {

namespace {

constexpr uint64_t kLowBandTop = 4999999;
constexpr uint64_t kMiddleBandTop = 200000000;
// Indexed by the result of rm_rate_band, so both tables need one entry per band.
constexpr double kInFactors[] = {2, 8, 16};
constexpr double kOutFactors[] = {5, 20, 40};

}  // namespace

// Builds a module with zeroed private state. params is copied and must not be null, while prefix,
// rtt, stats and source are kept as pointers: they must outlive the module, and rm_free does not
// release them. If either allocation fails, nothing is kept and null is returned.
zelt_rate_module_t *rm_alloc(const char *prefix, uint16_t type, uint16_t on, rtt_estimator_t *rtt,
                             zelt_rate_stats_t *stats, void *source,
                             const zelt_rate_params_t *params, const ox_timeval_t *t_create,
                             size_t priv_size, const rm_ops &ops, bool set_brtt_time) {
  auto *m = static_cast<zelt_rate_module_t *>(std::calloc(1, sizeof(zelt_rate_module_t)));
  if (m == nullptr) return nullptr;
  m->priv = std::calloc(1, priv_size);
  if (m->priv == nullptr) {
    std::free(m);
    return nullptr;
  }
  m->prefix = prefix != nullptr ? prefix : "";
  m->type = type;
  m->on = on;
  m->rtt = rtt;
  m->stats = stats;
  m->source = source;
  // rm_init_begin takes this mode as the sign that init has not run yet.
  m->mode = RC_MODE_NONE;
  m->params = *params;
  m->init = ops.init;
  m->update = ops.update;
  m->cleanup = ops.cleanup;
  m->validate_brtt = ops.validate_brtt;
  m->t_last_update = rm_time_or_now(t_create);
  if (set_brtt_time) m->t_last_brtt = m->t_last_update;
  return m;
}

void rm_free(zelt_rate_module_t *m) {
  if (m == nullptr) return;
  std::free(m->priv);
  std::free(m);
}

// Edges belong to the lower band: 4,999,999 gives 0, 5,000,000 and 200,000,000 give 1, 200,000,001
// gives 2.
int rm_rate_band(uint64_t initial) {
  if (initial <= kLowBandTop) return 0;
  if (initial <= kMiddleBandTop) return 1;
  return 2;
}

double rm_in_factor(int band) {
  return kInFactors[band];
}
double rm_out_factor(int band) {
  return kOutFactors[band];
}

int64_t rm_usec_between(const ox_timeval_t &from, const ox_timeval_t &to) {
  return ox_time_get_usec_diff(&to, &from);
}

ox_timeval_t rm_time_or_now(const ox_timeval_t *t) {
  if (t != nullptr) return *t;
  ox_timeval_t now{0, 0};
  ox_time_gettimeofday(&now);
  return now;
}

uint64_t rm_to_u64(double v) {
  // Written as a negation so that NaN also gives 0. Casting NaN, a negative or a too large double
  // to an unsigned integer would be undefined behaviour.
  if (!(v > 0)) return 0;
  // The bound is 2^64, because UINT64_MAX has no exact double.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

uint32_t rm_to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967296.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// Spreads the distance to goal over 2 s of updates: a 40 ms interval gives 50 steps. Rate and
// interval must be set before the call.
float rm_ramp_step(const zelt_rate_module_t *m, uint64_t goal) {
  const uint64_t diff = goal - m->rate;
  return static_cast<float>(static_cast<double>(diff) * m->update_interval / 2000 / 1000);
}

float rm_ramp_start(zelt_rate_module_t *m, uint64_t goal) {
  m->rate = goal / 10 < m->params.min ? m->params.min : goal / 10;
  m->mode = RC_MODE_STARTUP;
  return rm_ramp_step(m, goal);
}

uint64_t rm_ramp_next(zelt_rate_module_t *m, uint64_t n, float r_step, uint64_t goal) {
  // The ramp goes on while the proposal is above the rate by less than one step and below goal; a
  // goal of 0 means no such limit. Otherwise the proposal is taken and start-up ends. The first
  // test keeps the unsigned subtraction from wrapping.
  if (n > m->rate && static_cast<double>(n - m->rate) < r_step && (n < goal || goal == 0))
    return rm_add_step(m->rate, r_step);
  m->mode = RC_MODE_CON;
  return n;
}

void rm_log_init(const zelt_rate_module_t *m, double r_step) {
  OX_LOG(OX_LOG_TRACE,
         "%sRATE init mode=%d target=%lu min=%lu policy=%u rate_current=%lu r_step=%.1f "
         "aggressiveness=%.2f, update_interval=%u",
         m->prefix, m->mode, static_cast<unsigned long>(m->params.target),
         static_cast<unsigned long>(m->params.min), m->params.policy,
         static_cast<unsigned long>(m->rate), r_step, m->params.aggressiveness / 1000.0,
         m->update_interval / 1000);
}

rm_init_step rm_init_begin(zelt_rate_module_t *m) {
  // Done before the mode check, so a repeated init also fills in a missing priority.
  if (m->params.priority == 0) m->params.priority = 2;
  if (m->mode != RC_MODE_NONE) return rm_init_step::done;
  if (m->params.policy != RC_POLICY_FIXED) return rm_init_step::adaptive;
  m->mode = RC_MODE_CON;
  m->rate = m->params.initial;
  return rm_init_step::fixed;
}

void rm_repair_priority(zelt_rate_module_t *m) {
  if (m->params.priority != 0) return;
  OX_LOG(OX_LOG_ERR, "%spriority unset before updating rate", m->prefix);
  m->params.priority = 2;
}

// The priority must not be 0, so updates call rm_repair_priority first. Factor 2 with priority 2
// leaves alpha unchanged; aggressiveness is in thousandths, so 500 halves the result, and 0 means
// no scaling.
double rm_queue_constant(const zelt_rate_module_t *m, double factor, double alpha) {
  double a = factor * alpha / m->params.priority;
  if (m->params.aggressiveness != 0) a *= m->params.aggressiveness / 1000.0;
  return a;
}

}  // namespace zrc
