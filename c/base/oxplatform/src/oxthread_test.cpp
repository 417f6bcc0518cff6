#include "oxplatform/oxthread.h"

#include <gtest/gtest.h>

#include <semaphore.h>

#include <atomic>
#include <cerrno>

#include "oxplatform/oxassert.h"
#include "zelt_testing/wait.h"

namespace {

// What a thread saw of itself. The thread writes the fields and then posts
// ready; the test reads them only after waiting for ready (or after the join).
struct Seen {
  size_t stack = 0;
  int detach = -1;
  pthread_t self{};
  sem_t ready;
  sem_t go;
};

void *Observe(void *p) {
  auto *s = static_cast<Seen *>(p);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &s->stack);
    pthread_attr_getdetachstate(&attr, &s->detach);
    pthread_attr_destroy(&attr);
  }
  s->self = pthread_self();
  sem_post(&s->ready);
  sem_wait(&s->go);
  return nullptr;
}

// The stack a thread really got, read inside it, for a small and a large
// process default.
TEST(OxThread, StackMinimumReadInsideThread) {
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  size_t saved_size = 0;
  pthread_attr_getstacksize(&saved, &saved_size);
  for (size_t def : {size_t{128} * 1024, size_t{8} * 1024 * 1024}) {
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, def);
    ASSERT_EQ(pthread_setattr_default_np(&a), 0);
    pthread_attr_destroy(&a);

    Seen s;
    sem_init(&s.ready, 0, 0);
    sem_init(&s.go, 0, 1);
    ox_thread_t t;
    ASSERT_EQ(ox_thread_spawn(&t, Observe, &s), 0);
    ASSERT_EQ(ox_thread_join(t), 0);
    sem_destroy(&s.go);
    sem_destroy(&s.ready);
    EXPECT_GE(s.stack, def > OX_THREAD_MIN_STACK ? def : size_t{OX_THREAD_MIN_STACK}) << def;
    EXPECT_EQ(s.detach, PTHREAD_CREATE_JOINABLE);
  }
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&saved);
}

TEST(OxThread, AliveFollowsTheThreadsOwnState) {
  Seen s;
  sem_init(&s.ready, 0, 0);
  sem_init(&s.go, 0, 0);
  ox_thread_t t;
  ASSERT_EQ(ox_thread_spawn(&t, Observe, &s), 0);
  EXPECT_EQ(ox_thread_alive(t), 1);
  EXPECT_EQ(ox_thread_getid(&t), t);
  sem_post(&s.go);
  ASSERT_EQ(ox_thread_join(t), 0);
  EXPECT_EQ(ox_thread_alive(t), 0);  // ended: no probe of a stale handle
  EXPECT_EQ(ox_thread_alive(ox_thread_self()), 1);
  sem_destroy(&s.go);
  sem_destroy(&s.ready);

  // A thread that ends itself through ox_thread_exit is no longer alive.
  ASSERT_EQ(ox_thread_spawn(
                &t, [](void *) -> void * { ox_thread_exit(3); }, nullptr),
            0);
  ASSERT_EQ(ox_thread_join(t), 0);
  EXPECT_EQ(ox_thread_alive(t), 0);
}

TEST(OxThread, DetachedWithoutHandle) {
  static Seen s;
  sem_init(&s.ready, 0, 0);
  sem_init(&s.go, 0, 0);
  ASSERT_EQ(ox_thread_spawn(nullptr, Observe, &s), 0);
  sem_wait(&s.ready);  // it has run and written what it saw
  EXPECT_EQ(ox_thread_alive(s.self), 1);
  EXPECT_EQ(s.detach, PTHREAD_CREATE_DETACHED);
  sem_post(&s.go);
  EXPECT_TRUE(zelt_testing::WaitUntil([&] { return ox_thread_alive(s.self) != 1; }))
      << "the thread still runs after it was let go";
}

TEST(OxThread, NullStartRefusedWhetherChecksAreOnOrOff) {
  ox_thread_t t{};
  EXPECT_EQ(ox_thread_spawn(&t, nullptr, nullptr), EINVAL);
  g_ox_asserts_active = 0;
  const int skipped = g_ox_asserts_skipped;
  EXPECT_EQ(ox_thread_spawn(&t, nullptr, nullptr), EINVAL);
  EXPECT_EQ(ox_thread_join(0), EINVAL);
  EXPECT_EQ(g_ox_asserts_skipped, skipped + 2);
  g_ox_asserts_active = 1;
  EXPECT_EQ(ox_thread_sleep(-1), EINVAL);
  EXPECT_EQ(ox_thread_sleep(0), 0);
}

}  // namespace
