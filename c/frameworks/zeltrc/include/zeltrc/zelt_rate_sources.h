/* The inputs of the rate modules that are not driven by the network path
 * alone: the figures of a virtual link (source of a virtual-link module) and
 * an IO source (source of an IO module). */
#ifndef ZELTRC_ZELT_RATE_SOURCES_H
#define ZELTRC_ZELT_RATE_SOURCES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The figures of one virtual link that its rate module reads. The
 * virtual-link set writes them under its own mutex; the module reads them
 * without it, on another thread. Every field is one word written and read
 * whole with relaxed atomic operations: writers use the zelt_vlq_store_
 * helpers below, and the module reads with the matching loads. */
typedef struct zelt_vlq_info_s {
  /* swarm_size is the number of connections sharing the link (0 is repaired
   * to 1 by the module, with a warning). */
  uint16_t swarm_size;
  /* capacity_ref points at the link's capacity (bit/s); NULL makes the module
   * use its initial rate. Borrowed. */
  const uint64_t *capacity_ref;
  /* q_delay is the virtual queue as a delay at the capacity (ms). */
  float q_delay;
  /* q_delay_smoothed is the smoothed virtual queue as a delay (ms). */
  float q_delay_smoothed;
  /* q_position is where the smoothed queue lies: 0 below the link's minimum,
   * 1 above its maximum, linear between. */
  float q_position;
  /* k_inner is the inner exponent applied to q_position. */
  float k_inner;
  /* k_outer is the outer exponent applied to 1 - the inner term. */
  float k_outer;
  /* link is the owner's virtual-link record; not read by the module. */
  void *link;
} zelt_vlq_info_t;

/* Relaxed atomic stores for the writers of a zelt_vlq_info_t (and of the
 * capacity it points at). */
static inline void zelt_vlq_store_f32(float *field, float value) {
  __atomic_store(field, &value, __ATOMIC_RELAXED);
}
static inline void zelt_vlq_store_u16(uint16_t *field, uint16_t value) {
  __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
static inline void zelt_vlq_store_u64(uint64_t *field, uint64_t value) {
  __atomic_store_n(field, value, __ATOMIC_RELAXED);
}

/* The IO level's callback: stores the current level in *level and, when
 * asked (non-NULL), the level's limit in *limit and the IO queue (ms) in
 * *queue. Called on the receive thread under the socket mutex. */
typedef void (*zelt_rate_io_callback_t)(void *user_data, float *level, float *limit, float *queue);

/* An IO source: an external level that lowers the rate when it rises above a
 * threshold. */
typedef struct zelt_rate_io_source_s {
  /* io_rate is the IO rate the queue constant scales from. */
  uint64_t io_rate;
  /* threshold is the level above which the module engages. */
  float threshold;
  /* base_level is the level of an idle IO path. */
  float base_level;
  /* callback reads the level; it must be set. */
  zelt_rate_io_callback_t callback;
  /* user_data is passed to the callback; an update whose caller context
   * equals it is a long update, any other a short one. */
  void *user_data;
} zelt_rate_io_source_t;

#ifdef __cplusplus
}
#endif

#endif
