/* Monotonic time, the millisecond tick, time-value arithmetic, calendar
 * conversions and stopwatches. */
#ifndef OXPLATFORM_OXTIME_H
#define OXPLATFORM_OXTIME_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A time value. Values from ox_time_gettimeofday are monotonic, values from
 * ox_time_getsystimeofday are wall time (seconds since 1970). */
typedef struct ox_timeval_s {
  /* tv_sec is the whole seconds. */
  int64_t tv_sec;
  /* tv_usec is the microseconds, 0 to 999,999. */
  int64_t tv_usec;
} ox_timeval_t;

/* No time limit: {largest int64, 999,999}. Seconds of the largest or the
 * smallest int64 count as (plus or minus) infinite for increments. */
extern const ox_timeval_t ox_time_infinite;

/* Reads the monotonic clock into tv: 0, EINVAL for a null tv, or errno. */
int ox_time_gettimeofday(ox_timeval_t *tv);
/* Reads the wall clock into tv (tz as gettimeofday's, may be null): 0, EINVAL for a
 * null tv, or errno. */
int ox_time_getsystimeofday(ox_timeval_t *tv, void *tz);
/* Takes the start of the millisecond tick from the monotonic clock; 0. Called
 * once at start-up, before any thread reads the tick. */
int ox_time_init(void);
/* Milliseconds since ox_time_init, rounded down. */
uint64_t ox_time_tick(void);
/* Microseconds since ox_time_init: the tick's own clock, for callers that pace
 * below a millisecond (ox_time_tick() is this divided by 1,000). */
uint64_t ox_time_tick_us(void);

/* Microseconds from *start to now (monotonic) into *usec: 0, EINVAL for null
 * arguments or a start in the future (logged; *usec stays 0), or errno. */
int ox_time_get_usec_since(const ox_timeval_t *start, uint64_t *usec);
/* The same, with its own log text. */
int ox_time_get_usec_since_small(const ox_timeval_t *start, uint64_t *usec);
/* The same, storing the time read into *now first. */
int ox_time_getnstore_usec_since(const ox_timeval_t *start, ox_timeval_t *now, uint64_t *usec);
/* a - b in microseconds. */
int64_t ox_time_get_usec_diff(const ox_timeval_t *a, const ox_timeval_t *b);
/* 1 when *t equals ox_time_infinite, else 0. */
int ox_time_is_infinite(const ox_timeval_t *t);
/* Adds usec microseconds to *t; all ones makes it infinite; an infinite *t
 * stays; a sum past the largest time becomes infinite. Null t: nothing. */
void ox_time_tv_incr(ox_timeval_t *t, uint64_t usec);
/* Adds *d to *t; an infinite *t stays, an infinite *d is copied; a sum past
 * the largest time becomes infinite. Null arguments: nothing. */
void ox_time_tv_add(ox_timeval_t *t, const ox_timeval_t *d);
/* Subtracts min(usec, 1,000,000) microseconds from *t. Null t: nothing. */
void ox_time_tv_dec(ox_timeval_t *t, uint32_t usec);
/* *result := *x - *y normalised; 1 when x is earlier than y, else 0. */
int ox_time_val_subtract(ox_timeval_t *result, const ox_timeval_t *x, const ox_timeval_t *y);
/* Does nothing. */
void ox_time_print(void);

/* Broken-down UTC / local time of *secs: 0, EINVAL for null arguments, or errno. */
int ox_time_gmtime(const uint64_t *secs, struct tm *out);
int ox_time_localtime(const uint64_t *secs, struct tm *out);
/* Seconds since 1970 of a UTC / local broken-down time (tm may be normalised):
 * 0, or EINVAL when it cannot be converted. */
int ox_time_timegm(struct tm *tm, uint64_t *secs);
int ox_time_mktime(struct tm *tm, uint64_t *secs);
/* Copies secs to *out; 0. */
int ox_time_convert_epoch(uint64_t *out, uint64_t secs);
/* strftime into buf with every "%L" of fmt written as "000": 0, EINVAL for null
 * arguments or size 0, ENOMEM when memory is short, ERANGE when nothing was written. */
int ox_time_strftime(char *buf, size_t size, const char *fmt, const struct tm *tm);
/* Formats secs in UTC / local time as ox_time_strftime. */
int ox_time_strftime_sec(char *buf, size_t size, const char *fmt, uint64_t secs);
int ox_time_strftime_sec_local(char *buf, size_t size, const char *fmt, uint64_t secs);
/* Formats *tv in UTC / local time, every "%L" giving its milliseconds as three
 * digits. */
int ox_time_strftime_usec(char *buf, size_t size, const char *fmt, const ox_timeval_t *tv);
int ox_time_strftime_usec_local(char *buf, size_t size, const char *fmt, const ox_timeval_t *tv);

/* A time source: stores a reading for its argument in *reading; 0 or an error. */
typedef int (*ox_stopwatch_source_t)(uint64_t arg, uint64_t *reading);

/* Stopwatch states. */
#define OX_STOPWATCH_FINISHED 0u
#define OX_STOPWATCH_READY 1u
#define OX_STOPWATCH_RUNNING 2u
#define OX_STOPWATCH_STOPPED 3u

/* A stopwatch adding up laps in its source's unit (microseconds by default).
 * Not locked. */
typedef struct ox_stopwatch_s {
  /* read-only */
  /* state is OX_STOPWATCH_FINISHED, _READY, _RUNNING or _STOPPED. */
  uint32_t state;
  /* private */
  /* source reads the time. */
  ox_stopwatch_source_t source;
  /* source_arg is passed to source. */
  uint64_t source_arg;
  /* begin is the reading at the first start. */
  uint64_t begin;
  /* last_start is the reading at the latest start. */
  uint64_t last_start;
  /* last_reading is the reading at the latest stop. */
  uint64_t last_reading;
  /* accumulated is the sum of all finished laps. */
  uint64_t accumulated;
  /* start_count is the number of starts. */
  uint32_t start_count;
} ox_stopwatch_t;

/* What a stopwatch measured. */
typedef struct ox_stopwatch_report_s {
  /* begin is the reading at the first start. */
  uint64_t begin;
  /* era is the latest reading minus begin. */
  uint64_t era;
  /* last_start is the reading at the latest start. */
  uint64_t last_start;
  /* reading is the latest reading. */
  uint64_t reading;
  /* elapsed is the accumulated time plus the running lap. */
  uint64_t elapsed;
  /* mean is elapsed divided by the start count. */
  uint64_t mean;
  /* start_count is the number of starts. */
  uint32_t start_count;
} ox_stopwatch_report_t;

/* Makes s ready with a source and its argument (null source: the default). 0 or 22. */
int ox_stopwatch_init_ex(ox_stopwatch_t *s, uint64_t source_arg, ox_stopwatch_source_t source);
/* ox_stopwatch_init_ex with the default source. */
int ox_stopwatch_init(ox_stopwatch_t *s);
/* Makes s ready again with its own source. 0 or 22. */
int ox_stopwatch_reset(ox_stopwatch_t *s);
/* Finishes s. */
void ox_stopwatch_fini(ox_stopwatch_t *s);
/* Reads s's source into *reading; the source's result. */
int ox_stopwatch_source(ox_stopwatch_t *s, uint64_t *reading);
/* Monotonic microseconds; 0 or errno. */
int ox_stopwatch_default_function(uint64_t arg, uint64_t *reading);
/* Reads the uint64_t at address arg (a test clock); 0. */
int ox_stopwatch_mock_function(uint64_t arg, uint64_t *reading);
/* Starts a lap of a ready or stopped stopwatch, the reading into *reading
 * when asked: 0, EINVAL in another state, or the source's error. */
int ox_stopwatch_start_ex(ox_stopwatch_t *s, uint64_t *reading);
/* Reads without stopping: each out argument is optional, but at least one of
 * them must be given (EINVAL). 0 or the source's error. */
int ox_stopwatch_read_ex(ox_stopwatch_t *s, uint64_t *elapsed, uint64_t *last_start,
                         uint64_t *reading);
/* Elapsed time, and the running lap when lap is not null. */
int ox_stopwatch_read(ox_stopwatch_t *s, uint64_t *elapsed, uint64_t *lap);
/* Ends the running lap (22 when not running), reading as ox_stopwatch_read_ex. */
int ox_stopwatch_stop_ex(ox_stopwatch_t *s, uint64_t *elapsed, uint64_t *last_start,
                         uint64_t *reading);
/* Sets report->begin of a running or stopped stopwatch; 0 or 22. */
int ox_stopwatch_epoch(ox_stopwatch_t *s, ox_stopwatch_report_t *report);
/* Time from the first start to the latest reading (0 when never started). */
int ox_stopwatch_era(ox_stopwatch_t *s, uint64_t *era);
/* Number of starts; 0 or 22. */
int ox_stopwatch_count(ox_stopwatch_t *s, uint32_t *count);
/* Fills *report (zeroed when never started); 0, EINVAL or the source's error. */
int ox_stopwatch_report(ox_stopwatch_t *s, ox_stopwatch_report_t *report);

/* A stack of nested stopwatches shared by threads (allocated, opaque). */
typedef struct ox_conc_stopwatch_s ox_conc_stopwatch_t;

/* Creates a stack of capacity stopwatches on a source: 0, EINVAL for capacity 0 or
 * a null out, ENOMEM when memory is short, or a lock error. */
int ox_conc_stopwatch_create_ex(ox_conc_stopwatch_t **out, uint32_t capacity, uint64_t source_arg,
                                ox_stopwatch_source_t source);
/* The same on the default source. */
int ox_conc_stopwatch_create(ox_conc_stopwatch_t **out, uint32_t capacity);
/* Frees *c and clears it; null-safe. */
void ox_conc_stopwatch_dispose(ox_conc_stopwatch_t **c);
/* The capacity (0 for null). */
uint32_t ox_conc_stopwatch_size(const ox_conc_stopwatch_t *c);
/* Stopwatches in use; -1 for null. */
int ox_conc_stopwatch_level(const ox_conc_stopwatch_t *c);
/* Starts the next stopwatch of the stack: 0, EINVAL when all are in use (logged)
 * or the source's error. */
int ox_conc_stopwatch_start(ox_conc_stopwatch_t *c);
/* Stops the innermost running stopwatch: 0, EINVAL when none is. */
int ox_conc_stopwatch_stop(ox_conc_stopwatch_t *c);
/* Logs a line per used stopwatch at level 3. */
void ox_conc_stopwatch_log(ox_conc_stopwatch_t *c);
/* Fills reports[0 .. capacity - 1], zeroed past the used ones; 0 or 22. */
int ox_conc_stopwatch_report(ox_conc_stopwatch_t *c, ox_stopwatch_report_t *reports);

#ifdef __cplusplus
}
#endif

#endif
