/*
 * Checks the platform's mutexes, condition variables, semaphores, read-write locks and System V
 * named mutexes through their C calls, by return code and by the state left behind. Most tests run
 * on one thread and use non-blocking acquires to see whether a lock is held. Helper threads appear
 * where ownership or waking matters, and get their data through a void pointer.
 */
#include "oxplatform/oxsynchron.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "oxplatform/oxlog.h"
#include "oxplatform/oxthread.h"

namespace {

// A death test matches its pattern against the child's stderr, so the log must be sent there for
// the abort message to be seen.
void StderrSink(int, const char *, int, const char *fmt, va_list ap) {
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}

TEST(OxMutexDeathTest, SelfRelockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ox_log_cleanup();
        ox_log_init_function(StderrSink);
        ox_mutex_t m;
        ox_mutex_init(&m);
        ox_mutex_acquire(&m);
        ox_mutex_acquire(&m);
      },
      "attempt to reacquire non-recursive mutex.  Aborting.");
}

// At namespace scope because the handler that counts here is a lambda without captures and cannot
// reach a local.
std::atomic<int> g_relocks{0};

TEST(OxMutex, RelockHandlerAndRecursive) {
  g_relocks = 0;  // a run before this one in the process counted its own
  ox_mutex_t m;
  ASSERT_EQ(ox_mutex_init(&m), 0);
  EXPECT_EQ(ox_set_mutex_reaquire_handler([] { g_relocks++; }), nullptr);
  ASSERT_EQ(ox_mutex_acquire(&m), 0);
  // With a handler set, a relock returns an error instead of aborting. The mutex is still held
  // once, so the single release below frees it.
  EXPECT_EQ(ox_mutex_acquire(&m), 35);
  EXPECT_EQ(g_relocks.load(), 1);
  EXPECT_NE(ox_set_mutex_reaquire_handler(nullptr), nullptr);
  EXPECT_EQ(ox_mutex_release(&m), 0);
  EXPECT_EQ(ox_mutex_destroy(&m), 0);

  ox_mutex_t r;
  ASSERT_EQ(ox_mutex_init_recursive(&r), 0);
  ASSERT_EQ(ox_mutex_acquire(&r), 0);
  ASSERT_EQ(ox_mutex_acquire(&r), 0);
  // The probe must run on another thread, since the owner of a recursive mutex could always take
  // it again. It gives back what it took, so probing leaves the lock as it was.
  auto try_elsewhere = [](void *p) -> void * {
    auto *m = static_cast<ox_mutex_t *>(p);
    const int err = ox_mutex_acquire_nb(m);
    if (err == 0) ox_mutex_release(m);
    return reinterpret_cast<void *>(static_cast<intptr_t>(err));
  };
  auto other_thread_try = [&] {
    pthread_t t;
    void *res = nullptr;
    pthread_create(&t, nullptr, try_elsewhere, &r);
    pthread_join(t, &res);
    return static_cast<int>(reinterpret_cast<intptr_t>(res));
  };
  ox_mutex_release(&r);
  EXPECT_EQ(other_thread_try(), EBUSY);  // still held once
  ox_mutex_release(&r);
  EXPECT_EQ(other_thread_try(), 0);
  ox_mutex_destroy(&r);

  ox_mutex_t *heap = nullptr;
  ASSERT_EQ(ox_mutex_create(&heap), 0);
  ox_mutex_dispose(&heap);
  EXPECT_EQ(heap, nullptr);
}

// The flag is written and read only under m, the mutex that c is tied to at initialisation.
struct Waiter {
  ox_mutex_t m;
  ox_cond_t c;
  bool flag = false;
};

TEST(OxCond, WaitTable) {
  struct Case {
    int ms;
    bool signal;
  };
  for (const Case &k : {Case{0, false}, Case{200, false}, Case{-1, true}}) {
    SCOPED_TRACE(k.ms);
    Waiter w;
    ASSERT_EQ(ox_mutex_init(&w.m), 0);
    ASSERT_EQ(ox_cond_init(&w.c, &w.m), 0);
    // Taken before the spawn, so the thread cannot set the flag or signal until the wait below
    // gives the mutex up.
    ox_mutex_acquire(&w.m);
    ox_thread_t t{};
    if (k.signal) {
      ASSERT_EQ(ox_thread_spawn(
                    &t,
                    [](void *p) -> void * {
                      auto *w = static_cast<Waiter *>(p);
                      ox_mutex_acquire(&w->m);
                      w->flag = true;
                      ox_cond_signal(&w->c);
                      ox_mutex_release(&w->m);
                      return nullptr;
                    },
                    &w),
                0);
    }
    ox_timeval_t before, after;
    ox_time_gettimeofday(&before);
    // A condition wait may wake without a signal, so the flag decides when to stop.
    if (k.signal) {
      while (!w.flag) ox_cond_timedwait_ms(&w.c, k.ms);
    } else {
      ox_cond_timedwait_ms(&w.c, k.ms);
    }
    ox_time_gettimeofday(&after);
    EXPECT_EQ(w.flag, k.signal);
    // Only a lower bound is checked, here 200'000 microseconds, since a loaded machine may wake
    // the waiter later.
    if (k.ms > 0) {
      EXPECT_GE(ox_time_get_usec_diff(&after, &before), k.ms * 1000);
    }
    ox_mutex_release(&w.m);
    // Joined before the destroys and before w goes out of scope, because the thread works on w
    // itself.
    if (k.signal) ox_thread_join(t);
    EXPECT_EQ(ox_cond_destroy(&w.c), 0);
    ox_mutex_destroy(&w.m);
  }
}

int SemValue(ox_sem_t *s) {
  int v = -1;
  sem_getvalue(s, &v);
  return v;
}

TEST(OxSem, TryWaitsTakeAllOrNothing) {
  ox_sem_t *s = nullptr;
  ASSERT_EQ(ox_sem_create(&s, 2), 0);
  EXPECT_EQ(ox_sem_ntrywait(s, 0, 0), 0);
  // Asks for three of two units, so it must fail and leave the count unchanged.
  EXPECT_EQ(ox_sem_ntrywait(s, 3, 400), EAGAIN);
  EXPECT_EQ(SemValue(s), 2);  // the two units it took are back
  EXPECT_EQ(ox_sem_ntrywait(s, 2, 400), 0);
  EXPECT_EQ(SemValue(s), 0);
  EXPECT_EQ(ox_sem_trywait(s, 0), EAGAIN);
  EXPECT_EQ(ox_sem_post(s), 0);
  EXPECT_EQ(ox_sem_trywait(s, 0), 0);
  // Raises the count from 0 to 1 first; otherwise the blocking wait below would never return.
  EXPECT_EQ(ox_sem_post(s), 0);
  EXPECT_EQ(ox_sem_wait(s), 0);
  ox_sem_dispose(&s);
  EXPECT_EQ(s, nullptr);
}

TEST(OxRwlock, ReadersShareThenWriter) {
  ox_rwlock_t *l = nullptr;
  ASSERT_EQ(ox_rwlock_create(&l), 0);
  EXPECT_EQ(ox_rwlock_read_acquire(l), 0);
  EXPECT_EQ(ox_rwlock_read_acquire(l), 0);
  EXPECT_EQ(ox_rwlock_read_release(l), 0);
  EXPECT_EQ(ox_rwlock_read_release(l), 0);
  EXPECT_EQ(ox_rwlock_write_acquire(l), 0);
  EXPECT_EQ(ox_rwlock_write_release(l), 0);
  ox_rwlock_dispose(&l);
  EXPECT_EQ(l, nullptr);
}

// A second opener of a held named mutex must find it held, and the set is
// private to its owner.
TEST(OxNamedMutex, OpenKeepsStateAndOwnerOnlyMode) {
  char path[] = "/tmp/oxnamedXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ox_named_mutex_t a = -1, b = -1;
  ASSERT_EQ(ox_named_mutex_init(&a, path), 0);
  ASSERT_GE(a, 0);
  struct semid_ds ds;
  ASSERT_EQ(semctl(a, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
  ASSERT_EQ(ox_named_mutex_acquire(a), 0);
  ASSERT_EQ(ox_named_local_mutex_init(&b, path), 0);
  EXPECT_EQ(b, a);
  // Refused although the same thread holds it: the second open neither reset the semaphore nor
  // made it recursive.
  EXPECT_EQ(ox_named_mutex_acquire_nb(b), EAGAIN);
  EXPECT_EQ(ox_named_mutex_release(a), 0);
  EXPECT_EQ(ox_named_mutex_acquire_nb(b), 0);
  EXPECT_EQ(ox_named_mutex_release(b), 0);
  EXPECT_EQ(ox_named_mutex_destroy(), 0);
  // A System V set outlives the process unless it is removed, so the test must not leave it
  // behind.
  EXPECT_EQ(ox_named_mutex_force_destroy(a), 0);
  EXPECT_NE(ox_named_mutex_acquire_nb(a), 0);
  unlink(path);
}

}  // namespace
