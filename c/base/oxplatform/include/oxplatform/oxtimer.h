/* Hierarchical timing wheel over caller-supplied integer ticks. */
#ifndef OXPLATFORM_OXTIMER_H
#define OXPLATFORM_OXTIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OX_TIMERS_LEVELS 7
#define OX_TIMERS_SLOTS 32

/* One pending entry, embedded in its owner's record (found back from the
 * entry's address). The wheel takes no lock: its user serialises all calls. */
typedef struct ox_timer_s {
  /* private */
  /* next is the next entry of its slot list, or the entry itself when unlinked. */
  struct ox_timer_s *next;
  /* prev is the previous entry, or the entry itself when unlinked. */
  struct ox_timer_s *prev;
  /* read-only */
  /* expires is the absolute expiry tick; all ones after ox_timer_init. */
  uint64_t expires;
} ox_timer_t;

/* The wheel. Its list heads point into the record itself, so it must not be
 * moved or copied once initialised. */
typedef struct ox_timers_s {
  /* read-only */
  /* count is the number of pending entries. */
  uint32_t count;
  /* start is the tick given to ox_timers_init. */
  uint64_t start;
  /* cursor is the wheel's current tick; it never decreases. */
  uint64_t cursor;
  /* private */
  /* earliest is the result of the last ox_timers_next, kept while valid. */
  ox_timer_t *earliest;
  /* went_back is set after a backwards clock was reported, until time is sane again. */
  uint32_t went_back;
  /* lists are circular lists per level and slot; an empty head points to
   * itself (only the links of a head are used). */
  ox_timer_t lists[OX_TIMERS_LEVELS][OX_TIMERS_SLOTS];
  /* pending has bit level * 32 + slot set while that list may hold entries. */
  uint64_t pending[4];
  /* least holds, per list, its entry of smallest expiry (the first in list
   * order among equals), or NULL when the list is empty or that entry is not
   * known since it was removed. */
  ox_timer_t *least[OX_TIMERS_LEVELS][OX_TIMERS_SLOTS];
  /* unordered has bit level * 32 + slot set when that list may not be in
   * order of expiry. */
  uint64_t unordered[4];
} ox_timers_t;

/* Initialises an empty wheel whose cursor starts at tick start. */
void ox_timers_init(ox_timers_t *w, uint64_t start);
/* Finishes a wheel; it owns no memory. */
void ox_timers_fini(ox_timers_t *w);

/* Makes t an unlinked entry that expires never. */
void ox_timer_init(ox_timer_t *t);
/* 1 when t is unlinked (not pending), else 0. */
int ox_timer_is_init(const ox_timer_t *t);

/* Schedules entry t (borrowed until it is removed or returned) for tick
 * expires; a tick at or before the cursor is due at once. An entry that is
 * already pending is re-armed: it leaves its old place and is scheduled anew
 * (behind entries already due on the same tick), so it is counted and
 * returned once. 1 when t was pending (re-armed), 0 when it was unlinked. */
int ox_timer_add(ox_timers_t *w, ox_timer_t *t, uint64_t expires);
/* Removes t: 1 when it was pending, 0 when it was unlinked already. */
int ox_timer_del(ox_timers_t *w, ox_timer_t *t);

/* 1 when no entry is pending, else 0. */
int ox_timers_empty(const ox_timers_t *w);
/* The first entry due at the cursor's tick, still pending, or NULL. */
ox_timer_t *ox_timers_expired(ox_timers_t *w);
/* The pending entry with the earliest expiry, or NULL when the wheel is empty.
 * Its cost is bounded by the wheel's shape (at most its 224 list heads), not
 * by the number of entries: each list keeps its least entry, through adding,
 * expiring and cascading, and through removals from a list whose entries
 * arrived in order of expiry. Only after the least entry was removed from a
 * list whose entries arrived out of order is that list walked, once. */
ox_timer_t *ox_timers_next(ox_timers_t *w);
/* Advances the cursor toward now and returns one due entry, unlinked, or
 * NULL when none is due by now. Entries due on the same tick come out in the
 * order they were added, one per call. A now below the cursor is reported
 * once and returns NULL. */
ox_timer_t *ox_timers_expire(ox_timers_t *w, uint64_t now);

#ifdef __cplusplus
}
#endif

#endif
