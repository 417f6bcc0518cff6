#include "oxplatform/oxthread.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_set>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxlog.h"

namespace {

// Threads started here that have not ended yet. A handle of an ended thread
// may be reused by a new one, so liveness is what the threads record
// themselves, never a probe of the handle.
struct Registry {
  std::mutex mutex;
  std::unordered_set<pthread_t> live;
};

Registry &registry() {
  static Registry *r = new Registry;  // outlives threads still running at exit
  return *r;
}

std::atomic<bool> thread_spawn_stack_error{false};

struct Start {
  ox_thread_start_t fn;
  void *arg;
};

// Leaves the registry when the thread ends, also through ox_thread_exit.
struct LiveGuard {
  ~LiveGuard() {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.erase(pthread_self());
  }
};

void *trampoline(void *p) {
  const Start start = *static_cast<Start *>(p);
  delete static_cast<Start *>(p);
  LiveGuard guard;
  return start.fn(start.arg);
}

}  // namespace

extern "C" {

int ox_thread_spawn(ox_thread_t *out, ox_thread_start_t start, void *arg) {
  if (start == nullptr) {
    ox_assert_arg(0);  // counted while checks are off, refused either way
    return EINVAL;
  }
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) {
    ox_log_msg(1, __FILE__, __LINE__, "ox_thread_spawn: pthread_attr_init() error %d", err);
    return err;
  }
  size_t stack = 0;
  if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack < OX_THREAD_MIN_STACK) {
    err = pthread_attr_setstacksize(&attr, OX_THREAD_MIN_STACK);
    if (err != 0 && !thread_spawn_stack_error.exchange(true))
      ox_log_msg(3, __FILE__, __LINE__, "ox_thread_spawn: pthread_attr_setstacksize(%zu) error %d",
                 static_cast<size_t>(OX_THREAD_MIN_STACK), err);
  }
  if (out == nullptr && (err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
    pthread_attr_destroy(&attr);
    return err;
  }
  auto *s = new (std::nothrow) Start{start, arg};
  if (s == nullptr) {
    pthread_attr_destroy(&attr);
    return ENOMEM;
  }
  pthread_t t;
  {
    // Held across the creation so the new thread cannot leave the registry
    // before it has entered it.
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    err = pthread_create(&t, &attr, trampoline, s);
    if (err == 0) {
      try {
        r.live.insert(t);
      } catch (const std::bad_alloc &) {
        // Liveness of this one thread is lost; the thread itself runs.
      }
    }
  }
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete s;
    return err;
  }
  if (out != nullptr) *out = t;
  return 0;
}

int ox_thread_join(ox_thread_t t) {
  if (t == 0) {
    ox_assert_arg(0);
    return EINVAL;
  }
  return pthread_join(t, nullptr);
}

int ox_thread_sleep(int ms) {
  if (ms < 0) return EINVAL;
  const struct timespec ts { ms / 1000, (ms % 1000) * 1'000'000L };
  return nanosleep(&ts, nullptr) == 0 ? 0 : errno;
}

ox_thread_t ox_thread_self(void) {
  return pthread_self();
}

ox_thread_t ox_thread_getid(const ox_thread_t *t) {
  return t == nullptr ? 0 : *t;
}

void ox_thread_exit(int code) {
  pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(code)));
}

int ox_thread_alive(ox_thread_t t) {
  if (pthread_equal(t, pthread_self())) return 1;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.live.count(t) != 0 ? 1 : 0;
}

}  // extern "C"
