/*
 * Wraps pthread mutexes, condition variables and read-write locks, POSIX semaphores and System V
 * semaphore sets behind a C interface that mostly returns 0 or an errno value. Heap-allocated
 * objects go through one create/dispose pair of templates, which take the matching init and
 * destroy step as a callable. Semaphore calls report through errno, which is copied before logging
 * can change it, while pthread calls return their error directly. Process-wide state is limited to
 * the handler for relocking a mutex; named mutexes live in the kernel and outlast the process
 * until they are removed by force.
 */
#include "oxplatform/oxsynchron.h"

#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/sem.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "oxplatform/oxbtrace.h"
#include "oxplatform/oxlog.h"

// Instances come from ox_rwlock_create and end in ox_rwlock_dispose, which pair the storage with
// the init and destroy of the lock inside.
struct ox_rwlock_s {
  pthread_rwlock_t lock;
};

namespace {

// Atomic because one thread may replace the handler while another is inside ox_mutex_acquire.
std::atomic<ox_mutex_reaquire_handler_t> reaquire_handler{nullptr};

// The attribute object matters just during pthread_mutex_init, so it is destroyed on success and
// failure alike without affecting the mutex.
int init_mutex(ox_mutex_t *m, int type) {
  pthread_mutexattr_t attr;
  int err = pthread_mutexattr_init(&attr);
  if (err != 0) return err;
  err = pthread_mutexattr_settype(&attr, type);
  if (err == 0) err = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return err;
}

// Processes must derive the same key to share a mutex. For an existing path ftok uses the file's
// identity, so creating, deleting or replacing that file between two calls can change the key.
// Otherwise bytes are XORed by position modulo 4: "abcde" gives 'a' ^ 'e' = 0x04, then 0x62, 0x63,
// 0x64, so the key is 0x64636204. Different names can fold to the same key.
key_t named_key(const char *name) {
  const key_t key = ftok(name, 1);
  if (key != -1) return key;
  // No such file: fold the name's bytes into a 32-bit little-endian key.
  unsigned char b[4] = {0, 0, 0, 0};
  for (size_t i = 0; name[i] != '\0'; i++) b[i % 4] ^= static_cast<unsigned char>(name[i]);
  return static_cast<key_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                            uint32_t{b[3]} << 24);
}

// SEM_UNDO makes the kernel reverse the change when the process ends, so a holder that dies gives
// the mutex back. Acquire and release both need it, or the recorded adjustment would not return to
// zero. A signal during a blocking wait comes back as EINTR and is not retried here.
int sem_op(ox_named_mutex_t id, short delta, short flags) {
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = static_cast<short>(flags | SEM_UNDO);
  return semop(id, &op, 1) == 0 ? 0 : errno;
}

// Allocated objects: create runs init on new storage, dispose runs fini,
// frees and clears the caller's pointer.
template <typename T, typename Init>
int create_with(T **out, Init init) {
  // The caller's pointer is written after init has succeeded; on failure it keeps its old value
  // and the storage is already freed.
  if (out == nullptr) return EINVAL;
  auto *p = new (std::nothrow) T;
  if (p == nullptr) return ENOMEM;
  if (int err = init(p)) {
    delete p;
    return err;
  }
  *out = p;
  return 0;
}

// The result of fini is dropped and the storage is freed regardless, so the object must no longer
// be in use by another thread. Clearing the pointer makes a second dispose through it do nothing.
template <typename T, typename Fini>
void dispose_with(T **p, Fini fini) {
  if (p == nullptr || *p == nullptr) return;
  fini(*p);
  delete *p;
  *p = nullptr;
}

}  // namespace

extern "C" {

int ox_mutex_init(ox_mutex_t *m) {
  // The error-checking type is what lets ox_mutex_acquire see EDEADLK when a thread locks its own
  // mutex again; a default mutex need not report it.
  return init_mutex(m, PTHREAD_MUTEX_ERRORCHECK);
}

int ox_mutex_init_recursive(ox_mutex_t *m) {
  return init_mutex(m, PTHREAD_MUTEX_RECURSIVE);
}

int ox_mutex_destroy(ox_mutex_t *m) {
  const int err = pthread_mutex_destroy(m);
  if (err != 0) ox_log_msg(3, __FILE__, __LINE__, "ox_mutex_destroy failed. err=%d", err);
  return err;
}

int ox_mutex_create(ox_mutex_t **out) {
  return create_with(out, ox_mutex_init);
}

void ox_mutex_dispose(ox_mutex_t **m) {
  dispose_with(m, ox_mutex_destroy);
}

int ox_mutex_upgrade(void) {
  return 0;
}

// Returns the previous handler so a caller can put it back. Passing null selects the logging and
// abort path.
ox_mutex_reaquire_handler_t ox_set_mutex_reaquire_handler(ox_mutex_reaquire_handler_t h) {
  return reaquire_handler.exchange(h);
}

int ox_mutex_acquire(ox_mutex_t *m) {
  const int err = pthread_mutex_lock(m);
  if (err == EINVAL) {
    ox_log_msg(3, __FILE__, __LINE__, "ox_mutex_acquire: err=%d", err);
    ox_btrace_log();
  } else if (err == EDEADLK) {
    // Loaded once into a local, so a concurrent reset to null cannot slip in between the test and
    // the call. After the handler returns, the caller still gets EDEADLK and has gained no second
    // hold to release.
    if (ox_mutex_reaquire_handler_t h = reaquire_handler.load()) {
      h();
    } else {
      // A thread locking its own mutex again is a programming error that
      // would otherwise deadlock it.
      ox_log_msg(1, __FILE__, __LINE__,
                 "ox_mutex_acquire: attempt to reacquire non-recursive mutex.  Aborting.");
      ox_btrace_log();
      // Abort does not return, so the log has to be flushed before it.
      ox_log_flush();
      std::abort();
    }
  } else if (err != 0) {
    ox_log_msg(3, __FILE__, __LINE__, "ox_mutex_acquire: unknown err=%d:", err);
  }
  return err;
}

int ox_mutex_acquire_nb(ox_mutex_t *m) {
  const int err = pthread_mutex_trylock(m);
  // EBUSY is the ordinary answer for a mutex that is held and is passed on without a log entry.
  if (err == EINVAL || err == EDEADLK)
    ox_log_msg(3, __FILE__, __LINE__, "ox_mutex_acquire_nb: err=%d", err);
  else if (err != 0 && err != EBUSY)
    ox_log_msg(3, __FILE__, __LINE__, "ox_mutex_acquire_nb: unknown err=%d: ", err);
  return err;
}

int ox_mutex_release(ox_mutex_t *m) {
  const int err = pthread_mutex_unlock(m);
  if (err != 0) ox_log_msg(3, __FILE__, __LINE__, "ox_mutex_release failed. err=%d", err);
  return err;
}

int ox_cond_init(ox_cond_t *c, ox_mutex_t *m) {
  // The address is kept, not a copy: the mutex must stay in place as long as the condition is
  // used, and the waits below release and retake it.
  c->mutex = m;
  int err = pthread_condattr_init(&c->attr);
  if (err != 0) {
    ox_log_msg(3, __FILE__, __LINE__, "ox_cond_init - condattr_init failed. err=%d", err);
    return err;
  }
  err = pthread_condattr_setclock(&c->attr, CLOCK_MONOTONIC);
  if (err != 0) {
    ox_log_msg(3, __FILE__, __LINE__, "ox_cond_init - setclock failed. err=%d", err);
    pthread_condattr_destroy(&c->attr);
    return err;
  }
  err = pthread_cond_init(&c->cond, &c->attr);
  if (err != 0) {
    ox_log_msg(3, __FILE__, __LINE__, "ox_cond_init failed. err=%d", err);
    pthread_condattr_destroy(&c->attr);
  }
  return err;
}

int ox_cond_destroy(ox_cond_t *c) {
  const int err = pthread_cond_destroy(&c->cond);
  if (err != 0) ox_log_msg(3, __FILE__, __LINE__, "ox_cond_destroy failed. err=%d", err);
  const int attr_err = pthread_condattr_destroy(&c->attr);
  if (attr_err != 0)
    ox_log_msg(3, __FILE__, __LINE__, "ox_cond_destroy on attr failed. err=%d", attr_err);
  // Both parts are destroyed even if the first fails; the first error takes precedence.
  return err != 0 ? err : attr_err;
}

// The caller must hold the mutex given to ox_cond_init and holds it again on return. Nothing tells
// a signal from a timeout or a spurious wakeup, so the awaited state has to be checked again in a
// loop. A null interval waits without a time limit.
void ox_cond_timedwait(ox_cond_t *c, const ox_timeval_t *rel) {
  ox_timeval_t deadline;
  if (rel == nullptr || ox_time_gettimeofday(&deadline) != 0) {
    pthread_cond_wait(&c->cond, c->mutex);
    return;
  }
  ox_time_tv_add(&deadline, rel);
  // A deadline at the top of the seconds range counts as no deadline and is kept out of the
  // timespec conversion.
  if (deadline.tv_sec == INT64_MAX) {
    pthread_cond_wait(&c->cond, c->mutex);
    return;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline.tv_sec);
  // Microseconds become nanoseconds: 250000 turns into 250000000. The field has to stay below one
  // second, or the timed wait rejects the deadline.
  ts.tv_nsec = static_cast<long>(deadline.tv_usec * 1000);
  pthread_cond_timedwait(&c->cond, c->mutex, &ts);
}

void ox_cond_wait(ox_cond_t *c) {
  ox_cond_timedwait(c, nullptr);
}

void ox_cond_timedwait_ms(ox_cond_t *c, int ms) {
  if (ms < 0) {
    ox_cond_timedwait(c, nullptr);
    return;
  }
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  const ox_timeval_t rel{ms / 1000, (ms % 1000) * 1000};
  ox_cond_timedwait(c, &rel);
}

int ox_cond_signal(ox_cond_t *c) {
  return pthread_cond_signal(&c->cond);
}

int ox_cond_signal_all(ox_cond_t *c) {
  return pthread_cond_broadcast(&c->cond);
}

int ox_sem_init(ox_sem_t *s, int value) {
  // The 0 keeps the semaphore private to the threads of this process. A negative value turns into
  // a huge unsigned one, which sem_init refuses.
  if (sem_init(s, 0, static_cast<unsigned>(value)) == 0) return 0;
  const int err = errno;
  ox_log_msg(1, __FILE__, __LINE__, "ox_sem_init failed, err=%d", err);
  return err;
}

int ox_sem_destroy(ox_sem_t *s) {
  int err = 0;
  if (sem_destroy(s) != 0) {
    err = errno;
    ox_log_msg(1, __FILE__, __LINE__, "ox_sem_destroy failed, err=%d", err);
  }
  std::memset(static_cast<void *>(s), 0, sizeof *s);
  return err;
}

int ox_sem_create(ox_sem_t **out, int value) {
  return create_with(out, [value](ox_sem_t *s) { return ox_sem_init(s, value); });
}

void ox_sem_dispose(ox_sem_t **s) {
  dispose_with(s, ox_sem_destroy);
}

int ox_sem_post(ox_sem_t *s) {
  if (sem_post(s) == 0) return 0;
  const int err = errno;
  ox_log_msg(1, __FILE__, __LINE__, "ox_sem_post failed, err=%d", err);
  return err;
}

int ox_sem_wait(ox_sem_t *s) {
  while (sem_wait(s) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ox_log_msg(1, __FILE__, __LINE__, "ox_sem_wait failed, err=%d", err);
    return err;
  }
  return 0;
}

int ox_sem_trywait(ox_sem_t *s, unsigned ms) {
  // Waiting happens in half-second steps rounded down: 499 ms means a single try, 1200 ms means up
  // to three tries over about one second.
  unsigned retries = ms / 500;
  for (;;) {
    if (sem_trywait(s) == 0) return 0;
    const int err = errno;
    // An interrupted try is repeated at once and uses up no retry.
    if (err == EINTR) continue;
    if (err != EAGAIN) {
      ox_log_msg(3, __FILE__, __LINE__, "ox_sem_trywait failed, err=%d", err);
      return err;
    }
    if (retries == 0) return EAGAIN;
    struct timeval poll {
      0, 500'000
    };
    // Select without descriptors serves as a sleep. If a signal cuts it short, the wait ends with
    // EAGAIN before its time is up.
    if (select(0, nullptr, nullptr, nullptr, &poll) != 0) return EAGAIN;
    retries--;
  }
}

// The time limit covers the whole batch, not one unit. With 1200 ms and 300 already gone, the next
// unit gets 900, which allows one retry. Other threads may see the units missing for a while even
// if the call fails in the end.
int ox_sem_ntrywait(ox_sem_t *s, int count, unsigned ms) {
  ox_timeval_t start;
  if (int err = ox_time_gettimeofday(&start)) {
    ox_log_msg(1, __FILE__, __LINE__, "ox_sem_ntrywait get current time failed, err%d", err);
    return err;
  }
  int taken = 0;
  int err = 0;
  while (taken < count) {
    uint64_t usec;
    if ((err = ox_time_get_usec_since(&start, &usec)) != 0) {
      ox_log_msg(1, __FILE__, __LINE__, "ox_sem_ntrywait get time diff failed, err%d", err);
      break;
    }
    const uint64_t elapsed = usec / 1000;
    if (elapsed >= ms) {
      err = EAGAIN;
      break;
    }
    if ((err = ox_sem_trywait(s, static_cast<unsigned>(ms - elapsed))) != 0) break;
    taken++;
  }
  if (err != 0) {
    // All or nothing: a caller that failed holds none of the units.
    while (taken-- > 0) sem_post(s);
  }
  return err;
}

int ox_rwlock_create(ox_rwlock_t **out) {
  return create_with(out, [](ox_rwlock_t *l) { return pthread_rwlock_init(&l->lock, nullptr); });
}

void ox_rwlock_dispose(ox_rwlock_t **l) {
  dispose_with(l, [](ox_rwlock_t *p) { pthread_rwlock_destroy(&p->lock); });
}

// clang-format off
int ox_rwlock_write_acquire(ox_rwlock_t *l) { return pthread_rwlock_wrlock(&l->lock); }
// Readers and writers leave through the same pthread call, which knows how the lock is held; it
// must come from the thread that took the lock.
int ox_rwlock_write_release(ox_rwlock_t *l) { return pthread_rwlock_unlock(&l->lock); }
int ox_rwlock_read_acquire(ox_rwlock_t *l) { return pthread_rwlock_rdlock(&l->lock); }
int ox_rwlock_read_release(ox_rwlock_t *l) { return pthread_rwlock_unlock(&l->lock); }
// clang-format on

int ox_named_mutex_init(ox_named_mutex_t *id, const char *name) {
  if (id == nullptr || name == nullptr) return EINVAL;
  const key_t key = named_key(name);
  // Only the creator sets the value: opening a mutex that another process
  // holds must not unlock it. The set is private to its owner.
  int sid = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  if (sid != -1) {
    // On Linux the program has to define this argument union for semctl itself.
    union {
      int val;
      struct semid_ds *buf;
      unsigned short *array;
    } arg;
    // One unit means unlocked: an acquire takes it to 0 and the next one blocks until a release.
    arg.val = 1;
    if (semctl(sid, 0, SETVAL, arg) != 0) {
      const int err = errno;
      // A set left behind without its starting value would be found by later openers, who would
      // treat it as a finished mutex.
      semctl(sid, 0, IPC_RMID);
      *id = -1;
      return err;
    }
  } else if (errno == EEXIST) {
    // The set exists, so it is opened without touching its value. This fails if the set's
    // permissions shut the caller out.
    sid = semget(key, 1, 0);
  }
  if (sid == -1) {
    *id = -1;  // 0 is a valid id of some other set
    return errno;
  }
  *id = sid;
  return 0;
}

int ox_named_local_mutex_init(ox_named_mutex_t *id, const char *name) {
  return ox_named_mutex_init(id, name);
}

int ox_named_mutex_acquire(ox_named_mutex_t id) {
  return sem_op(id, -1, 0);
}

int ox_named_mutex_acquire_nb(ox_named_mutex_t id) {
  // With IPC_NOWAIT a held mutex gives EAGAIN at once, unlike the EBUSY of ox_mutex_acquire_nb.
  return sem_op(id, -1, IPC_NOWAIT);
}

int ox_named_mutex_release(ox_named_mutex_t id) {
  return sem_op(id, 1, 0);
}

// Leaves the kernel object alone, since other processes may be using the same name.
int ox_named_mutex_destroy(void) {
  return 0;
}

// Removes the set for all processes at once: those blocked in an acquire wake up with EIDRM, and
// ids still held elsewhere stop working.
int ox_named_mutex_force_destroy(ox_named_mutex_t id) {
  return semctl(id, 0, IPC_RMID) == 0 ? 0 : errno;
}

}  // extern "C"
