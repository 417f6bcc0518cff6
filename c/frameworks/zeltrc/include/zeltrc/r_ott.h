/* The relative one-way-transit estimator of a sender, with clock-skew
 * estimation over a ring of 300 observations (lower convex hull of the
 * transit times). Plain data with no lock; the owner serialises the calls. */
#ifndef ZELTRC_R_OTT_H
#define ZELTRC_R_OTT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Observations kept in the ring. */
#define R_OTT_RING_LEN 300
/* Sender time (ms) between two skew re-estimations. */
#define R_OTT_REESTIMATE_MS 30000

/* One observation. */
typedef struct r_ott_entry_s {
  /* valid is 0 once the hull search found the point above a hull edge. */
  uint8_t valid;
  /* on_hull is 1 for a vertex of the lower hull. */
  uint8_t on_hull;
  /* next is the ring index of the next lower-hull vertex, -1 none. */
  int32_t next;
  /* send is the send time (ms, sender clock). */
  int32_t send;
  /* recv is the receive time (ms, receiver clock). */
  int32_t recv;
  /* corrected is the send time corrected for the estimated skew. */
  int32_t corrected;
} r_ott_entry_t;

/* The estimator. r_ott_init allocates the ring; r_ott_fini frees it. */
typedef struct r_ott_s {
  /* estimate_skew is 1 when clock-skew estimation is on. */
  uint32_t estimate_skew;
  /* ref_send is the send time of the oldest observation at the last
   * re-estimation, the origin of the skew correction. */
  uint32_t ref_send;
  /* last_estimate is the send time of the newest observation at the last
   * re-estimation. */
  uint32_t last_estimate;
  /* head is the ring index of the slot being filled, 0 to 299. */
  int32_t head;
  /* count is the number of observations recorded. */
  uint64_t count;
  /* min_ott is the minimum relative one-way transit. */
  int64_t min_ott;
  /* cur_ott is the current relative one-way transit. */
  int64_t cur_ott;
  /* skew is the smoothed clock skew (receiver drift per unit of sender time). */
  float skew;
  /* skew_raw is the last raw skew estimate. */
  float skew_raw;
  /* ring is the 300 observations; owned. */
  r_ott_entry_t *ring;
} r_ott_t;

/* Allocates a zeroed ring; skew estimation is on when skew_off is 0. Returns 0,
 * or -1 (logged) when memory is short, leaving the ring NULL. */
int r_ott_init(r_ott_t *o, int skew_off);
/* Frees the ring; NULL or a record without ring: nothing. */
void r_ott_fini(r_ott_t *o);
/* Writes an observation (ms times) into the slot at head; head advances in
 * r_ott_update. NULL record or ring: nothing. */
void r_ott_record_new(r_ott_t *o, uint32_t send_ms, uint32_t recv_ms);
/* Re-estimates the skew when due, updates the transit figures and advances
 * head. NULL record or ring: nothing. */
void r_ott_update(r_ott_t *o);
/* One lower-hull step over the n slots from start to end inclusive (ring
 * indices, wrapping at 300). */
void r_ott_skew_qhull_core(r_ott_entry_t *ring, int start, int end, int n);
/* cur_ott, min_ott and skew (0 for NULL). */
int64_t r_ott_get_cur(const r_ott_t *o);
int64_t r_ott_get_min(const r_ott_t *o);
float r_ott_get_skew(const r_ott_t *o);

#ifdef __cplusplus
}
#endif

#endif
