/* Logged wrappers over POSIX mutexes, conditions, semaphores, read-write locks
 * and System V named mutexes. Results are 0 or an errno value. */
#ifndef OXPLATFORM_OXSYNCHRON_H
#define OXPLATFORM_OXSYNCHRON_H

#include <pthread.h>
#include <semaphore.h>

#include "oxplatform/oxtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A mutex, error-checking (a re-lock by its owner is a fatal error) or recursive. */
typedef pthread_mutex_t ox_mutex_t;

/* A condition whose timed waits run on the monotonic clock. */
typedef struct ox_cond_s {
  /* private */
  /* mutex is the mutex the condition is used with (borrowed; must outlive it). */
  ox_mutex_t *mutex;
  /* cond is the POSIX condition. */
  pthread_cond_t cond;
  /* attr is the condition's attribute, set to the monotonic clock. */
  pthread_condattr_t attr;
} ox_cond_t;

/* A process-private counting semaphore. */
typedef sem_t ox_sem_t;
/* A read-write lock with default attributes (allocated, opaque). */
typedef struct ox_rwlock_s ox_rwlock_t;
/* The id of a System V semaphore set of one semaphore; -1 when not open. */
typedef int ox_named_mutex_t;

/* Called instead of aborting when a thread re-locks its own error-checking mutex. */
typedef void (*ox_mutex_reaquire_handler_t)(void);

/* Initialises m error-checking / recursive; 0 or the POSIX error. */
int ox_mutex_init(ox_mutex_t *m);
int ox_mutex_init_recursive(ox_mutex_t *m);
/* Destroys m; failures are logged and returned. */
int ox_mutex_destroy(ox_mutex_t *m);
/* Allocates an error-checking mutex into *out: 0, ENOMEM or the POSIX error. */
int ox_mutex_create(ox_mutex_t **out);
/* Destroys and frees *m and clears it; null-safe. */
void ox_mutex_dispose(ox_mutex_t **m);
/* Does nothing; 0. */
int ox_mutex_upgrade(void);
/* Installs the re-lock handler (null: abort) and returns the previous one. */
ox_mutex_reaquire_handler_t ox_set_mutex_reaquire_handler(ox_mutex_reaquire_handler_t h);
/* Locks m. A re-lock of an error-checking mutex by its owner calls the handler
 * and returns 35, or without a handler logs a back-trace and aborts. */
int ox_mutex_acquire(ox_mutex_t *m);
/* Tries to lock m: 0, EBUSY when it is taken, or the (logged) POSIX error. */
int ox_mutex_acquire_nb(ox_mutex_t *m);
/* Unlocks m; failures are logged and returned. */
int ox_mutex_release(ox_mutex_t *m);

/* Initialises c for use with m (borrowed); 0 or the first (logged) error. */
int ox_cond_init(ox_cond_t *c, ox_mutex_t *m);
/* Destroys c; the condition's error, else the attribute's. */
int ox_cond_destroy(ox_cond_t *c);
/* Waits, holding c's mutex, until signalled or rel (null: no limit) has passed
 * on the monotonic clock. A time-out, a signal and a spurious wake-up look
 * alike: callers test their own state again. */
void ox_cond_timedwait(ox_cond_t *c, const ox_timeval_t *rel);
/* Waits without limit. */
void ox_cond_wait(ox_cond_t *c);
/* Waits at most ms milliseconds; a negative ms waits without limit. */
void ox_cond_timedwait_ms(ox_cond_t *c, int ms);
/* Wakes one / all waiters; the POSIX result. */
int ox_cond_signal(ox_cond_t *c);
int ox_cond_signal_all(ox_cond_t *c);

/* Initialises s with value; failures are logged. */
int ox_sem_init(ox_sem_t *s, int value);
/* Destroys s and zeroes it. */
int ox_sem_destroy(ox_sem_t *s);
/* Allocates and initialises a semaphore into *out: 0, ENOMEM or the error. */
int ox_sem_create(ox_sem_t **out, int value);
/* Destroys and frees *s and clears it; null-safe. */
void ox_sem_dispose(ox_sem_t **s);
/* Adds one unit. */
int ox_sem_post(ox_sem_t *s);
/* Takes one unit, waiting without limit. */
int ox_sem_wait(ox_sem_t *s);
/* Takes one unit, polling every 500 ms for at most ms milliseconds (rounded
 * down to whole polls): 0, EAGAIN on time-out, or the error. */
int ox_sem_trywait(ox_sem_t *s, unsigned ms);
/* Takes count units within ms milliseconds: 0, or EAGAIN (or the error) with the
 * units it took given back. */
int ox_sem_ntrywait(ox_sem_t *s, int count, unsigned ms);

/* Allocates a read-write lock into *out: 0, ENOMEM or the error. */
int ox_rwlock_create(ox_rwlock_t **out);
/* Destroys and frees *l and clears it; null-safe. */
void ox_rwlock_dispose(ox_rwlock_t **l);
int ox_rwlock_write_acquire(ox_rwlock_t *l);
int ox_rwlock_write_release(ox_rwlock_t *l);
int ox_rwlock_read_acquire(ox_rwlock_t *l);
int ox_rwlock_read_release(ox_rwlock_t *l);

/* Opens the named mutex of name into *id, creating it (owner-only, unlocked)
 * when it does not exist; an existing one keeps its state. 0, or the errno
 * with *id -1. */
int ox_named_mutex_init(ox_named_mutex_t *id, const char *name);
int ox_named_local_mutex_init(ox_named_mutex_t *id, const char *name);
/* Locks, waiting; undone if the process exits. */
int ox_named_mutex_acquire(ox_named_mutex_t id);
/* Locks without waiting: 0 or 11 when taken. */
int ox_named_mutex_acquire_nb(ox_named_mutex_t id);
/* Unlocks. */
int ox_named_mutex_release(ox_named_mutex_t id);
/* Does nothing; 0. The mutex stays in the system. */
int ox_named_mutex_destroy(void);
/* Removes the mutex from the system. */
int ox_named_mutex_force_destroy(ox_named_mutex_t id);

#ifdef __cplusplus
}
#endif

#endif
