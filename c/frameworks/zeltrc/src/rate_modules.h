// The constructors of the rate modules, called only by the factory, and the
// pieces the modules share: allocation, rate bands, time and logging helpers.
#pragma once

#include <cstdint>

#include "zeltrc/zelt_rate_api.h"

namespace zrc {

// Constructors: a zeroed module with zeroed private state of `priv_size`
// bytes, the given operations and RC_MODE_NONE. NULL when memory is short
// (nothing held).
zelt_rate_module_t *zelt_create_rm_delay_laq(const char *prefix, uint16_t on, rtt_estimator_t *rtt,
                                             zelt_rate_stats_t *stats,
                                             const zelt_rate_params_t *params,
                                             const ox_timeval_t *t_create);
zelt_rate_module_t *zelt_create_rm_delay_generic(const char *prefix, uint16_t on,
                                                 rtt_estimator_t *rtt, zelt_rate_stats_t *stats,
                                                 const zelt_rate_params_t *params,
                                                 const ox_timeval_t *t_create);
zelt_rate_module_t *zelt_create_rm_queue_scaling(const char *prefix, uint16_t on,
                                                 rtt_estimator_t *rtt, zelt_rate_stats_t *stats,
                                                 const zelt_rate_params_t *params,
                                                 const ox_timeval_t *t_create);
zelt_rate_module_t *zelt_create_rm_adv_generic(const char *prefix, uint16_t on,
                                               rtt_estimator_t *rtt, zelt_rate_stats_t *stats,
                                               const zelt_rate_params_t *params,
                                               const ox_timeval_t *t_create);
zelt_rate_module_t *zelt_create_rm_vlink_delay(const char *prefix, uint16_t on,
                                               rtt_estimator_t *rtt, zelt_rate_stats_t *stats,
                                               void *source, const zelt_rate_params_t *params,
                                               const ox_timeval_t *t_create);
zelt_rate_module_t *zelt_create_rm_io_generic(const char *prefix, uint16_t on, rtt_estimator_t *rtt,
                                              void *source, const zelt_rate_params_t *params,
                                              const ox_timeval_t *t_create);

// What a constructor fills besides the zeroed record.
struct rm_ops {
  void (*init)(zelt_rate_module_t *m);
  void (*update)(zelt_rate_module_t *m, void *ctx);
  void (*cleanup)(zelt_rate_module_t *m);
  int (*validate_brtt)(zelt_rate_module_t *m, brtt_validation_t *v);
};

// Allocates and fills a module for the constructors: prefix (NULL: ""), type,
// on, the borrowed
// pointers, RC_MODE_NONE, a copy of params, the operations, t_last_update set
// to the creation time (now when NULL) and, when set_brtt_time, t_last_brtt
// too. NULL when an allocation fails.
zelt_rate_module_t *rm_alloc(const char *prefix, uint16_t type, uint16_t on, rtt_estimator_t *rtt,
                             zelt_rate_stats_t *stats, void *source,
                             const zelt_rate_params_t *params, const ox_timeval_t *t_create,
                             size_t priv_size, const rm_ops &ops, bool set_brtt_time);
// Frees priv and the module; NULL: nothing.
void rm_free(zelt_rate_module_t *m);

// The rate band of an `initial` rate: 0 low (up to 4,999,999 bit/s), 1 middle
// (up to 200,000,000), 2 high.
int rm_rate_band(uint64_t initial);
// The in and out factors of a band: 2/5, 8/20, 16/40.
double rm_in_factor(int band);
double rm_out_factor(int band);

// The drain constant, a single-precision value.
constexpr float kDrainConstant = 208634256.0f;

// Microseconds from `from` to `to` (signed).
int64_t rm_usec_between(const ox_timeval_t &from, const ox_timeval_t &to);
// Reads the monotonic clock when t is NULL.
ox_timeval_t rm_time_or_now(const ox_timeval_t *t);

// Converts a non-negative real to an unsigned 64-bit value, truncating toward
// zero; negative values and NaN give 0 and values past the range saturate.
uint64_t rm_to_u64(double v);
// Truncates toward zero into an unsigned 32-bit value, saturating the same way.
uint32_t rm_to_u32(double v);
// rate + trunc(step), saturating (a start-up step can be huge when the
// minimum exceeds the initial rate).
inline uint64_t rm_add_step(uint64_t rate, float step) {
  const uint64_t add = rm_to_u64(step);
  return add > UINT64_MAX - rate ? UINT64_MAX : rate + add;
}
// Twice a rate, saturating (an unlimited target is all ones).
inline uint64_t rm_twice(uint64_t r) {
  return r > UINT64_MAX / 2 ? UINT64_MAX : 2 * r;
}

// The fixed start-up ramp several modules climb. The step (bit/s an update)
// that takes the rate from m->rate to goal in two seconds of updates at
// m->update_interval; the difference is taken as unsigned 64-bit.
float rm_ramp_step(const zelt_rate_module_t *m, uint64_t goal);
// Enters start-up towards goal: a tenth of goal as the rate (at least the
// minimum) and start-up mode. Returns the step.
float rm_ramp_start(zelt_rate_module_t *m, uint64_t goal);
// One start-up update on the proposal n: while n rises above the rate by less
// than a step and stays below goal (0: no goal), the rate climbs by the step
// instead; otherwise start-up ends (steady mode). Returns the proposal to use.
uint64_t rm_ramp_next(zelt_rate_module_t *m, uint64_t n, float r_step, uint64_t goal);

// What an init has left to do after its common start.
enum class rm_init_step {
  // done: the module was initialised before; only the priority was repaired.
  done,
  // fixed: the fixed policy; mode RC_MODE_CON and rate `initial` are set.
  fixed,
  // adaptive: the algorithm's own start-up is to be set.
  adaptive,
};
// The common start of every init: an unset priority becomes 2, a module
// already initialised stops there, the fixed policy runs at `initial`.
rm_init_step rm_init_begin(zelt_rate_module_t *m);

// Logs the "RATE init" line at level 5 with the module's prefix.
void rm_log_init(const zelt_rate_module_t *m, double r_step);

// The repaired priority: logs "%spriority unset before updating rate" and
// sets 2 when it is 0.
void rm_repair_priority(zelt_rate_module_t *m);
// The steady queue constant: factor x alpha / priority, times
// aggressiveness / 1000 when that is set.
double rm_queue_constant(const zelt_rate_module_t *m, double factor, double alpha);

}  // namespace zrc

namespace zrc {

// The outcome of adding one sample to a base-RTT validation window.
struct brtt_window_result {
  // full is true when the sample completed a window that can be judged.
  bool full;
  // variation is the variation index X of the full window.
  double variation;
  // mean_queue is the mean queueing delay (ms) of the full window.
  double mean_queue;
};

// Stores (rate, queueing delay) at the window's index, counts a quiet sample
// (delay below v->target_queue), resets the window when too many samples were
// quiet, advances the index and, when the window is full and its first sample
// is not zero, computes the variation index. Shared by the validations of
// both delay modules.
brtt_window_result brtt_window_add(const zelt_rate_module_t *m, brtt_validation_t *v, double rate,
                                   double queue);

}  // namespace zrc
