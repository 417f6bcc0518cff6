/* Rate modules: the module record and its four operations, the parameter and
 * statistics records they read, the per-receiver set of at most ten modules,
 * the factory, the RTT predictors and base-RTT validation. No locks and no
 * threads: every call for one connection runs under its socket mutex. */
#ifndef ZELTRC_ZELT_RATE_API_H
#define ZELTRC_ZELT_RATE_API_H

#include <stdint.h>

#include "oxplatform/oxtime.h"
#include "zeltrc/rtt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module types. */
#define RC_TYPE_NET 1
#define RC_TYPE_VLINK 2
#define RC_TYPE_IO 3

/* Network algorithms; any other number builds RC_ALG_DELAY. */
#define RC_ALG_DELAY 1
#define RC_ALG_QUEUE_SCALING 2
#define RC_ALG_ADV 3
#define RC_ALG_DELAY_LAQ 4

/* Modes. The advanced module also uses mode 4 (base-RTT probe). */
#define RC_MODE_NONE (-1)
#define RC_MODE_DRAIN 0
#define RC_MODE_CON 1
#define RC_MODE_STARTUP 2
#define RC_MODE_BRTT 3

/* Policies; 255 (unset) is accepted and treated as adaptive. */
#define RC_POLICY_FIXED 0
#define RC_POLICY_FAIR 1
#define RC_POLICY_TRICKLE 2
#define RC_POLICY_UNSET 255

/* RTT predictor ids (the estimator's predictor). */
#define RC_PREDICTOR_UNSET 0
#define RC_PREDICTOR_NONE 1
#define RC_PREDICTOR_AB 2
#define RC_PREDICTOR_FD31 3
#define RC_PREDICTOR_BEZIER 4
#define RC_PREDICTOR_ETS 5

/* Modules a set holds at most. */
#define ZELT_RATE_MODULES_MAX 10

/* The slowest rate any module proposes by its own floors: one 1,492-byte
 * datagram per second. */
#define ZELT_RATE_FLOOR 11936u

/* The rate parameters a module works with. */
typedef struct zelt_rate_params_s {
  /* policy is 0 fixed, 1 fair, 2 trickle, or 255 unset. */
  uint32_t policy;
  /* priority is 1 high, 2 normal; 0 (unset) is replaced by 2 by the module. */
  uint32_t priority;
  /* aggressiveness is a factor times 1,000; 0 means none. */
  uint32_t aggressiveness;
  /* tcp_fair allows drain mode like policy 2. */
  uint32_t tcp_fair;
  /* target is the upper bound (bit/s). */
  uint64_t target;
  /* min is the lower bound (bit/s); it wins over target. */
  uint64_t min;
  /* initial is the rate (bit/s) the module scales its start-up and its queue
   * constants from. */
  uint64_t initial;
  /* tq_mode is the target-queue mode: 2 derives the target queue from the
   * base RTT and the RTT deviation, any other value uses rate bands. */
  uint8_t tq_mode;
} zelt_rate_params_t;

/* The receiver's rate statistics (bit/s unless said). The receiver computes
 * them; modules only read them, except target_queue. */
struct zelt_rate_stats_s {
  /* send_rate is the rate at which the peer's data left it. */
  uint64_t send_rate;
  /* recv_rate is the receive rate over windows of at least 25 ms, capped at
   * the target. */
  uint64_t recv_rate;
  /* recv_rate_cur is the receive rate since the previous update, capped at
   * the target. */
  uint64_t recv_rate_cur;
  /* loss_rate is the rate of lost data. */
  uint64_t loss_rate;
  /* max_send_rate is the largest send_rate. */
  uint64_t max_send_rate;
  /* max_recv_rate is the largest recv_rate. */
  uint64_t max_recv_rate;
  /* max_recv_rate_cur is the largest recv_rate_cur. */
  uint64_t max_recv_rate_cur;
  /* max_loss_rate is the largest loss_rate. */
  uint64_t max_loss_rate;
  /* recv_rate_avg is the average of recv_rate (weight 99/100 on the old). */
  uint64_t recv_rate_avg;
  /* qos is read by queue scaling; never filled here (0). */
  float qos;
  /* s1 is logged by queue scaling; never filled here (0). */
  float s1;
  /* s2 is logged by queue scaling; never filled here (0). */
  float s2;
  /* target_queue is the target queue (ms), written by the delay module with
   * loss-adjusted queue and read by rtt_loss_adjust. */
  float target_queue;
  /* loss_pct is the loss in percent. */
  float loss_pct;
  /* max_loss_pct is the largest loss_pct. */
  float max_loss_pct;
};
typedef struct zelt_rate_stats_s zelt_rate_stats_t;

/* The receiver's base-RTT validation state (brtt_validation_init fills it). */
typedef struct brtt_validation_s {
  /* len is the window length N, 1 to 256. */
  uint32_t len;
  /* brtt_cand is the candidate base RTT (ms). */
  uint32_t brtt_cand;
  /* varidx is the variation-index threshold. */
  float varidx;
  /* rate_samples is N rates; owned. */
  float *rate_samples;
  /* queue_samples is N queueing delays (ms); owned. */
  float *queue_samples;
  /* alpha is the module's queue constant, copied at each call. */
  float alpha;
  /* target_queue is the module's target queue (ms), copied at each call. */
  float target_queue;
  /* index is the next sample slot. */
  int32_t index;
  /* below counts the window's samples whose queueing delay was below
   * target_queue. */
  int32_t below;
} brtt_validation_t;

typedef struct zelt_rate_module_s zelt_rate_module_t;

/* An RTT predictor: (estimator, x0 = 2 x srtt, x1 = update interval in ms)
 * gives the predicted RTT in ms. */
typedef float (*zelt_rtt_predictor_t)(const rtt_estimator_t *e, float x0, float x1);

/* A rate module: one algorithm behind an operations table. Created zeroed by
 * zelt_create_rate_module, freed by zelt_rate_module_cleanup. */
struct zelt_rate_module_s {
  /* read-only */
  /* prefix is the log prefix; borrowed, "" when none was given. */
  const char *prefix;
  /* type is RC_TYPE_NET, RC_TYPE_VLINK or RC_TYPE_IO. */
  uint16_t type;
  /* on is 0 when the module is skipped by update, validation and the
   * minimum. */
  uint16_t on;
  /* mode is one of the RC_MODE_ values. */
  int32_t mode;
  /* public */
  /* rate is the rate (bit/s) the module proposes; the receiver sets it for an
   * IO module before each update. */
  uint64_t rate;
  /* read-only */
  /* params is a copy, replaced before each update. */
  zelt_rate_params_t params;
  /* rtt is the receiver's network estimator; borrowed. */
  rtt_estimator_t *rtt;
  /* stats is the receiver's statistics; borrowed; NULL for virtual-link and IO
   * modules. */
  zelt_rate_stats_t *stats;
  /* source is the virtual-link figures (type 2) or the IO source (type 3);
   * borrowed; NULL for network modules. */
  void *source;
  /* private */
  /* priv is the algorithm's private state; owned. */
  void *priv;
  /* init moves a new module into its first mode. */
  void (*init)(zelt_rate_module_t *m);
  /* update computes a new rate; ctx is the caller's context. */
  void (*update)(zelt_rate_module_t *m, void *ctx);
  /* cleanup frees priv and the module. */
  void (*cleanup)(zelt_rate_module_t *m);
  /* validate_brtt runs base-RTT validation (1: the base RTT was reset); NULL
   * for algorithms without one. */
  int (*validate_brtt)(zelt_rate_module_t *m, brtt_validation_t *v);
  /* read-only */
  /* update_interval is the time between updates (us). */
  uint32_t update_interval;
  /* public */
  /* t_update is the time of the update in progress; the caller sets it before
   * zelt_rate_module_update, and it is "now" inside the update. */
  ox_timeval_t t_update;
  /* t_last_update is the time of the last update; the caller sets it after
   * each update. */
  ox_timeval_t t_last_update;
  /* t_last_brtt is the time of the last base-RTT validation; the caller sets
   * it after each validation. */
  ox_timeval_t t_last_brtt;
  /* read-only */
  /* predictor is the RTT predictor of a network module, or NULL. */
  zelt_rtt_predictor_t predictor;
};

/* The modules of one receiver. Zero-initialise it; the set owns its modules
 * once added. */
typedef struct zelt_rate_module_set_s {
  /* count is the number of modules, 0 to 10. */
  int32_t count;
  /* modules is the modules in the order they were added. */
  zelt_rate_module_t *modules[ZELT_RATE_MODULES_MAX];
} zelt_rate_module_set_t;

/* Builds a module of a type and algorithm (the prefix, estimator, statistics
 * and source are borrowed; params is copied). t_create NULL means now.
 * Returns the module (RC_MODE_NONE, not yet initialised), or NULL for NULL
 * or invalid params, an unknown type or a failed allocation (logged). */
zelt_rate_module_t *zelt_create_rate_module(const char *prefix, uint16_t type, uint16_t alg,
                                            uint16_t on, rtt_estimator_t *rtt,
                                            zelt_rate_stats_t *stats, void *source,
                                            const zelt_rate_params_t *params,
                                            const ox_timeval_t *t_create);
/* Adds a module to the set, which then owns it: 0, or -1 (logged) when the set
 * already holds ten. */
int zelt_add_rate_module(zelt_rate_module_set_t *set, zelt_rate_module_t *m);
/* zelt_rate_module_init_at with now read from the monotonic clock. */
void zelt_rate_module_init(zelt_rate_module_t *m);
/* Sets t_update to *now (NULL: the monotonic clock) and runs init, which
 * starts the start-up ramp's clock at that time. NULL module: nothing. */
void zelt_rate_module_init_at(zelt_rate_module_t *m, const ox_timeval_t *now);
/* Replaces params after checking policy and priority (a refused block is
 * logged and the old one kept). NULL arguments: nothing. */
void zelt_rate_module_update_params(zelt_rate_module_t *m, const zelt_rate_params_t *params);
/* 1 when now (NULL: the clock) is more than update_interval us after
 * t_last_update, else 0; NULL module: 0. */
int zelt_rate_module_check_update(const zelt_rate_module_t *m, const ox_timeval_t *now);
/* The common step (history, effective RTT) then the module's update, with
 * now = t_update. A disabled or NULL module: nothing. */
void zelt_rate_module_update(zelt_rate_module_t *m, void *ctx);
/* 1 when the module is enabled, has base-RTT validation and now (NULL: the
 * clock) is more than 100,000 us after t_last_brtt; else 0. */
int zelt_rate_module_check_brtt_reset(const zelt_rate_module_t *m, const ox_timeval_t *now);
/* Runs base-RTT validation when the module is enabled and has one: 1 when the
 * base RTT was reset, else 0. */
int zelt_rate_module_validate_brtt(zelt_rate_module_t *m, brtt_validation_t *v);
/* Frees a module through its cleanup; NULL: nothing. */
void zelt_rate_module_cleanup(zelt_rate_module_t *m);
/* Frees every module of the set and empties it; NULL: nothing. */
void zelt_cleanup_all_rate_modules(zelt_rate_module_set_t *set);
/* Enables or disables a module: 0, or -1 for NULL. */
int zelt_enable_rate_module(zelt_rate_module_t *m);
int zelt_disable_rate_module(zelt_rate_module_t *m);
/* The first module of a type in the set, or NULL (logged). */
zelt_rate_module_t *zelt_locate_rate_module_by_type(const zelt_rate_module_set_t *set,
                                                    uint16_t type);

/* Sets a module's predictor from a predictor id; 0 and unknown ids leave it
 * unchanged. */
void rc_predictor_select(uint8_t predictor, zelt_rate_module_t *m);
/* The predictors: extrapolate the history's srtt ring x0 ms ahead with x1 ms
 * per step. */
float alphabeta(const rtt_estimator_t *e, float x0, float x1);
float fd31(const rtt_estimator_t *e, float x0, float x1);
float bezier(const rtt_estimator_t *e, float x0, float x1);
float ets(const rtt_estimator_t *e, float x0, float x1);

/* Prepares a validation state: len 0 means 36 and is at most 256, varidx 0
 * means 0.05, two zeroed sample arrays. Returns 0, EINVAL for NULL, or ENOMEM when
 * memory is short (nothing held). */
int brtt_validation_init(brtt_validation_t *v, uint32_t len, uint32_t brtt_cand, float varidx);
/* Frees the sample arrays; NULL: nothing. */
void brtt_validation_fini(brtt_validation_t *v);
/* Base-RTT validation of the generic delay module: 1 when the base RTT was set
 * to the candidate, else 0. */
int rm_validate_brtt(zelt_rate_module_t *m, brtt_validation_t *v);

#ifdef __cplusplus
}
#endif

#endif
