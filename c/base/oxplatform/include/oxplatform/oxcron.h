/* Cron scheduler: jobs described by crontab lines (five time fields, or an at
 * sign and a keyword, then a command) fire their callback in every minute that
 * matches, either from a scheduler thread or from ox_cron_eval of a given time.
 * Results are 0 or -1 unless a call says otherwise. */
#ifndef OXPLATFORM_OXCRON_H
#define OXPLATFORM_OXCRON_H

#include <stdint.h>
#include <time.h>

#include "oxplatform/oxsynchron.h"
#include "oxplatform/oxthread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most jobs a scheduler holds, pending and active together. */
#define OX_CRON_MAX_JOBS 1024

/* Job flags: from the keyword "reboot"; a plain "*" day of the month; a plain
 * "*" day of the week. */
#define OX_CRON_REBOOT 0x1
#define OX_CRON_DOM_STAR 0x2
#define OX_CRON_DOW_STAR 0x4

/* Parse modes of ox_cron_validate: OX_CRON_MODE_SCHEDULE refuses text after the
 * fifth field and accepts fewer fields; OX_CRON_MODE_COMMAND requires a
 * command after the schedule. */
#define OX_CRON_MODE_SCHEDULE 0
#define OX_CRON_MODE_COMMAND 1

/* States of a scheduler. */
#define OX_CRON_STATE_NONE 0
#define OX_CRON_STATE_READY 1
#define OX_CRON_STATE_RUNNING 2
#define OX_CRON_STATE_STOPPING 3

/* A job's callback: (user data, command text); a non-zero result ends the
 * current pass. */
typedef int (*ox_cron_fn)(void *user_data, const char *command);
/* Selects a job for ox_cron_delete: (job line, job user data, match argument);
 * 0 means it matches. */
typedef int (*ox_cron_match_fn)(const char *line, void *user_data, void *match_arg);

/* One job; its record is private to the scheduler. */
typedef struct ox_cron_job ox_cron_job_t;

/* A scheduler. */
typedef struct ox_cron {
  /* private */
  /* jobs are the active jobs, latest last_fired first. */
  ox_cron_job_t *jobs[OX_CRON_MAX_JOBS];
  /* job_count is the number of active jobs. */
  int job_count;
  /* jobs_lock guards jobs, job_count, eval_depth, retired and the jobs'
   * last_fired. */
  ox_mutex_t jobs_lock;
  /* pending are jobs added and not yet taken into jobs. */
  ox_cron_job_t *pending[OX_CRON_MAX_JOBS];
  /* pending_count is the number of pending jobs. */
  int pending_count;
  /* pending_lock guards pending and pending_count. */
  ox_mutex_t pending_lock;
  /* state is an OX_CRON_STATE_ value. */
  int state;
  /* thread is the scheduler thread while running. */
  ox_thread_t thread;
  /* utc is 1 when schedules are read in UTC, 0 for local time. */
  int utc;
  /* wake_lock guards the scheduler thread's wait. */
  ox_mutex_t wake_lock;
  /* wake ends the scheduler thread's wait when it is stopped. */
  ox_cond_t wake;
  /* eval_depth counts the passes over jobs in progress. */
  int eval_depth;
  /* retired are deleted jobs kept until the passes in progress end. */
  ox_cron_job_t *retired;
} ox_cron_t;

/* Allocates and sets up a scheduler into *cron; 12 when memory is short, -1
 * when a lock cannot be created. Free it with ox_cron_dispose. */
int ox_cron_create(ox_cron_t **cron);
/* Sets up an embedded scheduler: empty lists, state ready; -1 when a lock
 * cannot be created. */
int ox_cron_init(ox_cron_t *cron);
/* Stops the scheduler thread if it runs, deletes every job and destroys the
 * locks; a second call does nothing. 0. */
int ox_cron_fini(ox_cron_t *cron);
/* ox_cron_fini, then frees *cron and sets it to null; null is ignored. */
void ox_cron_dispose(ox_cron_t **cron);
/* Reads schedules in UTC from now on. */
void ox_cron_set_utc(ox_cron_t *cron);
/* Adds a job for line (copied) with its callback and user data (borrowed);
 * -1 when the line does not parse or the scheduler is full. */
int ox_cron_add(ox_cron_t *cron, const char *line, void *user_data, ox_cron_fn callback);
/* Removes the first job that match selects (with match_arg) or, without
 * match_arg, whose command starts with prefix; pending jobs are searched first.
 * -1 when none matched. Safe from other threads and from callbacks. */
int ox_cron_delete(ox_cron_t *cron, const char *prefix, void *match_arg, ox_cron_match_fn match);
/* 1 when no further job fits, else 0. */
int ox_cron_is_full(ox_cron_t *cron);
/* 1 when no job is pending or active, else 0. */
int ox_cron_is_empty(ox_cron_t *cron);
/* Parses line in mode (OX_CRON_MODE_); -1 when it does not parse or when it
 * holds an at sign and keywords are not allowed. */
int ox_cron_validate(const char *line, int keywords_allowed, int mode);
/* Fires the jobs matching the minute of *when (now when null), in order; a
 * non-zero callback result ends the pass and is returned. -1 unless the
 * scheduler is ready and not running its own thread. */
int ox_cron_eval(ox_cron_t *cron, const int64_t *when);
/* Replays the most recent firing through fn (or each job's callback when fn is
 * null); a non-zero result ends it and is returned. -1 without active jobs. */
int ox_cron_timemachine(ox_cron_t *cron, ox_cron_fn fn);
/* Takes in pending jobs, then ox_cron_timemachine. */
int ox_cron_last(ox_cron_t *cron, ox_cron_fn fn);
/* Starts the scheduler thread, keeping the jobs already added; 22 unless the
 * scheduler is ready, else the result of the thread start. */
int ox_cron_start(ox_cron_t *cron);
/* Stops and joins the scheduler thread at once, then ox_cron_fini. 0. */
int ox_cron_stop(ox_cron_t *cron);
/* Steps a broken-down time back by one minute (calendar-aware). */
void ox_cron_submin(struct tm *t);

#ifdef __cplusplus
}
#endif

#endif
