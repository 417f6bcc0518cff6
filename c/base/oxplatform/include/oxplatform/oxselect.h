/* Select sets: descriptor sets for readiness waits that keep their members
 * apart from the result of the last wait, so a caller adds descriptors once and
 * waits repeatedly. Any descriptor number works (the wait is poll-based); the
 * member list grows as needed and is kept when the set is zeroed again, so a
 * set must be released with ox_select_fd_fini. */
#ifndef OXPLATFORM_OXSELECT_H
#define OXPLATFORM_OXSELECT_H

#include <stdint.h>

#include "oxplatform/oxtime.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pollfd;

/* A descriptor set; embed it and pair ox_select_fd_zero with ox_select_fd_fini. */
typedef struct ox_select_set_s {
  /* read-only */
  /* max_fd is the highest member; -1 when the set is empty. */
  int max_fd;
  /* ready_max is the highest member the last ox_select found ready; -1 when
   * none was. */
  int ready_max;
  /* private */
  /* members holds one poll record per member, sorted by descriptor; its
   * revents field is the member's readiness after the last wait. */
  struct pollfd *members;
  /* count is the number of members. */
  uint32_t count;
  /* capacity is the number of records members has room for. */
  uint32_t capacity;
  /* self is the set's own address while it owns members' memory; a set whose
   * self differs (uninitialised, moved, finished) owns nothing. */
  struct ox_select_set_s *self;
} ox_select_set_t;

/* Empties the set: on a set that ox_select_fd_zero initialised before (at the
 * same address) the member list is kept for reuse, so a loop that zeroes and
 * refills a set allocates nothing after its first pass; any other memory
 * (uninitialised, zero-filled) becomes a new empty set. 22 for a null set. */
int ox_select_fd_zero(ox_select_set_t *set);
/* Releases the member list; the set is empty afterwards and may be reused. */
void ox_select_fd_fini(ox_select_set_t *set);
/* Adds fd; until the next wait it counts as ready. 0, EINVAL for a negative fd or
 * a null set, 12 when the list cannot grow. */
int ox_select_fd_set(int fd, ox_select_set_t *set);
/* Removes fd (no member: nothing) and lowers max_fd when it was the highest;
 * 0, or EINVAL for a negative fd or a null set. */
int ox_select_fd_clr(int fd, ox_select_set_t *set);
/* 1 when fd is a member that the last wait found ready (before any wait: a
 * member), else 0. */
int ox_select_fd_isset(int fd, const ox_select_set_t *set);
/* The descriptor at a position, for loops from 0 to ready_max: the index
 * itself; 0 for a null set or a negative index. */
int ox_select_fd_atidx(int index, const ox_select_set_t *set);
/* Waits until a member of the given sets (each optional) is ready: readable,
 * writable or with an exceptional condition, or until the time-out (null: no
 * limit; the caller's value is never changed). Stores the number of ready
 * (set, descriptor) pairs in *count and updates each set's ready_max.
 * 0, EINVAL for a null count, or the errno of the wait (EINTR included; EBADF when
 * a member is not an open descriptor). */
int ox_select(ox_select_set_t *rd, ox_select_set_t *wr, ox_select_set_t *ex,
              const ox_timeval_t *timeout, int *count);

#ifdef __cplusplus
}
#endif

#endif
