/* Round-trip-time estimation on the receiving side of a connection: the
 * estimator with its ten-slot history, the alpha-beta gains and the
 * loss-adjusted queue that the rate modules read. Plain data with no lock:
 * every call for one connection runs under that connection's socket mutex. */
#ifndef ZELTRC_RTT_H
#define ZELTRC_RTT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Estimator kinds: retransmission round trips, network round trips (the one
 * the rate modules read and partly write) and out-of-order round trips. */
#define RTT_KIND_REX 1
#define RTT_KIND_NET 2
#define RTT_KIND_OOO 4

/* Largest retransmission time-out (ms) of a network estimator and of the
 * other kinds. */
#define RTT_RTO_CAP_NET 8000
#define RTT_RTO_CAP_OTHER 20000

/* Slots of the history ring. */
#define RC_STAT_HIST_LEN 10

/* The receiver's rate statistics (zeltrc/zelt_rate_api.h). */
typedef struct zelt_rate_stats_s zelt_rate_stats_t;

/* A ring of the last ten (smoothed RTT, receive rate) pairs. */
typedef struct rc_stat_hist_s {
  /* srtt is the smoothed RTT (ms) of each slot. */
  float srtt[RC_STAT_HIST_LEN];
  /* rate is the receive rate (bit/s) of each slot. */
  float rate[RC_STAT_HIST_LEN];
  /* head is the index of the newest slot, 0 to 9. */
  int32_t head;
} rc_stat_hist_t;

/* A round-trip-time estimator. Times are milliseconds. Embedded in its owner;
 * rtt_init fills every field. */
typedef struct rtt_estimator_s {
  /* read-only */
  /* prefix is the owner's log prefix; borrowed, never NULL after rtt_init. */
  const char *prefix;
  /* last is the last sample. */
  float last;
  /* max is the largest sample seen. */
  float max;
  /* srtt is the smoothed RTT. */
  float srtt;
  /* laq is the loss-adjusted queue: extra delay, never negative, counted into
   * the RTT that the rate modules use. */
  float laq;
  /* rtt_prev is the RTT that a delay module used at its previous update. */
  float rtt_prev;
  /* brtt is the base RTT: the smallest sample, or what base-RTT validation
   * set. */
  float brtt;
  /* rttvar is the RTT deviation. */
  float rttvar;
  /* rto is the retransmission time-out. */
  float rto;
  /* eta is the trend of the alpha-beta filter (RTT change per ms). */
  float eta;
  /* etavar is the deviation of the trend. */
  float etavar;
  /* rtt_p is the effective (predicted) RTT of the network rate module. */
  float rtt_p;
  /* alpha is the position gain of the alpha-beta filter. */
  float alpha;
  /* beta is the trend gain of the alpha-beta filter and of its deviation. */
  float beta;
  /* interval_ms is the filter's sample interval: one packet at the current
   * rate. */
  float interval_ms;
  /* bw_est is the bandwidth estimate (bit/s) of the loss adjustment. */
  float bw_est;
  /* hist is the ring of (srtt, receive rate) pairs of the module updates. */
  rc_stat_hist_t hist;
  /* public */
  /* predictor is the RTT predictor id, 0 to 5; 1 (none) selects the
   * Jacobson/Karels filter. The owner sets it after rtt_init. */
  uint8_t predictor;
  /* read-only */
  /* kind is RTT_KIND_REX, RTT_KIND_NET or RTT_KIND_OOO. */
  int32_t kind;
  /* rtt_p_used is 1 when the delay-with-loss-adjusted-queue module last used
   * rtt_p (the owner then runs rtt_loss_adjust before its next update), 0 when
   * it used srtt + laq. */
  int32_t rtt_p_used;
} rtt_estimator_t;

/* Zeroes *e and starts it with an initial RTT (ms): srtt = brtt = initial,
 * predictor 1, prefix NULL becomes "". Returns the time-out: initial + 8,
 * within [1, the kind's cap]. */
float rtt_init(rtt_estimator_t *e, int kind, uint32_t initial_rtt_ms, const char *prefix);
/* The retransmission time-out in whole ms (truncated). */
int rtt_get(const rtt_estimator_t *e);
/* Feeds one sample (ms); returns the new time-out. */
float rtt_update(rtt_estimator_t *e, uint32_t sample_ms);
/* Recomputes the sample interval and the alpha-beta gains for a rate (bit/s;
 * up to 11936 counts as 11936) and a packet size (bytes). */
void rtt_weight_calc(rtt_estimator_t *e, uint64_t rate, int packet_size);
/* Updates bw_est and laq from the rate statistics (read only) and the time
 * since the previous call (us). */
void rtt_loss_adjust(rtt_estimator_t *e, const zelt_rate_stats_t *stats, uint64_t elapsed_us);

/* Advances head and stores the pair in the newest slot. */
void rc_stat_hist_add(rc_stat_hist_t *h, float srtt, float rate);
/* srtt of slot (head - k) mod 10: k = 0 the newest, 1 the one before, -1 the
 * oldest. */
float get_rtt_hist(const rc_stat_hist_t *h, int k);
/* The largest rate of the ten slots, and at least 0. */
float get_win_max_rate(const rc_stat_hist_t *h);

#ifdef __cplusplus
}
#endif

#endif
