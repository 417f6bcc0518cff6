/* Latency frequency tables: samples counted in 29 logarithmic buckets. */
#ifndef OXPLATFORM_OXLATENCY_TAB_H
#define OXPLATFORM_OXLATENCY_TAB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buckets in use: 0 to 9 of width 1, 10 to 18 of width 10, 19 to 27 of width
 * 100 (in units of the resolution) and 28 for the rest. */
#define OX_LATENCY_BUCKETS 29

/* A table of sample counts. Not locked: it belongs to its owner's lock. */
typedef struct ox_latency_freqtab_s {
  /* micro is 1 when the samples were counted by ox_latency_microfreqtab_add. */
  uint64_t micro;
  /* milli is 1 when the samples were counted by ox_latency_freqtab_add. */
  uint64_t milli;
  /* reso_ms is the width of one unit in milliseconds (0 counts as 1). */
  uint64_t reso_ms;
  /* reso_us is the width of one unit in microseconds (0 counts as 1). */
  uint64_t reso_us;
  /* freq holds the counts of buckets 0 to 28. */
  uint32_t freq[31];
} ox_latency_freqtab_t;

/* Counts a sample of usec microseconds in milliseconds of the millisecond
 * resolution. */
void ox_latency_freqtab_add(ox_latency_freqtab_t *t, uint64_t usec);
/* Counts a sample of usec microseconds in units of the microsecond resolution. */
void ox_latency_microfreqtab_add(ox_latency_freqtab_t *t, uint64_t usec);
/* Logs every bucket of the table at level 3 under title. */
void ox_latency_freqtab_show_distrib(const ox_latency_freqtab_t *t, const char *title);
/* Logs the non-empty buckets only. */
void ox_latency_freqtab_show_distrib_compact(const ox_latency_freqtab_t *t, const char *title);
/* Mode 1: compact, else whole. */
void ox_latency_freqtab_show_formatted_distrib(const ox_latency_freqtab_t *t, const char *title,
                                               int mode);
/* Zeroes the counts; flags and resolutions stay. */
void ox_latency_freqtab_clear(ox_latency_freqtab_t *t);
/* Zeroes the whole table; 0. */
int ox_latency_tab_reset(ox_latency_freqtab_t *t);
/* Sets the millisecond / microsecond resolution. */
void ox_latency_freqtab_set_reso_millisecs(ox_latency_freqtab_t *t, int ms);
void ox_latency_freqtab_set_reso_microsecs(ox_latency_freqtab_t *t, int us);

#ifdef __cplusplus
}
#endif

#endif
