// What the two delay modules share: the first five fields of their private
// state, the target queue, the queue constant and the rate step.
#pragma once

#include "rate_modules.h"

namespace zrc {

// The private state both delay modules start with.
struct rm_delay_state {
  // alpha is the number of bits the module aims to keep queued.
  float alpha;
  // in_factor is the queue (in target queues) below which drain mode ends.
  float in_factor;
  // out_factor is the queue (in target queues) above which drain mode starts.
  float out_factor;
  // target_queue is the target queue Q (ms).
  float target_queue;
  // r_step is the start-up step (bit/s).
  float r_step;
};

// The target queue Q (ms): derived from the base RTT and the RTT deviation in
// target-queue mode 2 (5 ms while the trend exceeds 0.25 when eta_rule is
// set), else from the rate band of the initial rate.
double rm_delay_target_queue(const zelt_rate_module_t *m, bool eta_rule);
// Stores Q, alpha = initial x Q / 1000 and the band's factors, with their two
// trace lines.
void rm_delay_set_queue(const zelt_rate_module_t *m, rm_delay_state *s, double q);
// The adaptive part of init both modules share: Q, alpha, the factors and
// update_interval = trunc((Q + base RTT) x 1000); returns Q.
double rm_delay_init_queue(zelt_rate_module_t *m, rm_delay_state *s, bool eta_rule);

// One delay update's view of the path.
struct rm_delay_view {
  // r is the effective RTT r' (ms), at least the base RTT.
  double r;
  // b is the base RTT (ms), 1 when the estimator's is 0.
  double b;
  // q is the queueing delay r' - b (ms).
  double q;
};
rm_delay_view rm_delay_view_of(const zelt_rate_module_t *m, double rtt);
// Drain-mode switching for policy 2 or the TCP-fair flag, outside start-up.
void rm_delay_choose_mode(zelt_rate_module_t *m, const rm_delay_state *s, const rm_delay_view &v);
// The queue constant A and the drain gain of drain mode.
double rm_delay_drain_constant(const zelt_rate_module_t *m, const rm_delay_view &v);
// N = g (1000 A / r' + (b / r') rate) + (1 - g) rate.
double rm_delay_new_rate(const zelt_rate_module_t *m, const rm_delay_view &v, double A, double g);
// The time of the update in progress in ms, for the log lines.
unsigned long rm_update_ms(const zelt_rate_module_t *m);

}  // namespace zrc
