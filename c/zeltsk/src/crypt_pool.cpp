#include "crypt_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace zsk {
namespace {

// Tasks a woken helper is there for.
constexpr unsigned kTasksAHelper = 4;

// Runs tasks of job until none is left to take, then (when it ran any) the
// job's end; the number it ran.
unsigned take(crypt_job_t *job) {
  unsigned ran = 0;
  for (unsigned i = job->next.fetch_add(1, std::memory_order_relaxed); i < job->n; ++ran) {
    job->fn(job->ctx, i);
    // The next task is taken before this one counts as done, so that the
    // end runs while the batch still waits for this thread.
    i = job->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job->n && job->end != nullptr) job->end(job->ctx);
    // The release pairs with the poster's acquire: what the task (and the
    // end) wrote is seen by the thread that goes on with the batch.
    job->left.fetch_sub(1, std::memory_order_release);
  }
  return ran;
}

// A posted batch with a task left to take, or null (mutex held).
crypt_job_t *pick(crypt_pool_t *p) {
  for (crypt_job_t *job : p->jobs)
    if (job != nullptr && job->next.load(std::memory_order_relaxed) < job->n) return job;
  return nullptr;
}

void *helper(void *arg) {
  auto *p = static_cast<crypt_pool_t *>(arg);
  // Named so that profiles and per-thread CPU figures tell them apart.
  pthread_setname_np(pthread_self(), "zsk-crypt");
  ox_mutex_acquire(&p->mutex);
  while (!p->stop) {
    crypt_job_t *job = pick(p);
    if (job == nullptr) {
      ox_cond_wait(&p->work);
      continue;
    }
    // Counted as a user, the batch stays where it is (its poster waits for
    // its users) until this helper is out of it.
    ++job->users;
    ox_mutex_release(&p->mutex);
    p->helped.fetch_add(take(job), std::memory_order_relaxed);
    ox_mutex_acquire(&p->mutex);
    if (--job->users == 0 && job->left.load(std::memory_order_acquire) == 0)
      ox_cond_signal_all(&p->done);
  }
  ox_mutex_release(&p->mutex);
  return nullptr;
}

void run_alone(unsigned n, void (*fn)(void *, unsigned), void (*end)(void *), void *ctx) {
  for (unsigned i = 0; i < n; ++i) fn(ctx, i);
  if (end != nullptr && n != 0) end(ctx);
}

}  // namespace

unsigned crypt_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

unsigned crypt_pool_size() {
  return std::min(crypt_processors() - 1, CRYPT_POOL_MAX);
}

int crypt_pool_init(crypt_pool_t *p, unsigned helpers) {
  for (crypt_job_t *&job : p->jobs) job = nullptr;
  p->stop = false;
  p->helpers = 0;
  p->helped.store(0, std::memory_order_relaxed);
  int rc = ox_mutex_init(&p->mutex);
  if (rc != 0) return rc;
  if ((rc = ox_cond_init(&p->work, &p->mutex)) != 0) {
    ox_mutex_destroy(&p->mutex);
    return rc;
  }
  if ((rc = ox_cond_init(&p->done, &p->mutex)) != 0) {
    ox_cond_destroy(&p->work);
    ox_mutex_destroy(&p->mutex);
    return rc;
  }
  // A helper that cannot be started leaves the others more to do; with none
  // the callers do it all.
  for (unsigned i = 0; i < std::min(helpers, CRYPT_POOL_MAX); ++i) {
    if (ox_thread_spawn(&p->threads[p->helpers], helper, p) != 0) break;
    ++p->helpers;
  }
  return 0;
}

void crypt_pool_fini(crypt_pool_t *p) {
  ox_mutex_acquire(&p->mutex);
  p->stop = true;
  ox_cond_signal_all(&p->work);
  ox_mutex_release(&p->mutex);
  for (unsigned i = 0; i < p->helpers; ++i) ox_thread_join(p->threads[i]);
  p->helpers = 0;
  ox_cond_destroy(&p->done);
  ox_cond_destroy(&p->work);
  ox_mutex_destroy(&p->mutex);
}

void crypt_pool_run(crypt_pool_t *p, unsigned n, void (*fn)(void *ctx, unsigned i),
                    void (*end)(void *ctx), void *ctx) {
  if (p == nullptr || p->helpers == 0 || n < 2) return run_alone(n, fn, end, ctx);
  crypt_job_t job{fn, end, ctx, n, {0}, {n}, 0};
  ox_mutex_acquire(&p->mutex);
  crypt_job_t **place = std::find(std::begin(p->jobs), std::end(p->jobs), nullptr);
  if (place == std::end(p->jobs)) {
    ox_mutex_release(&p->mutex);
    return run_alone(n, fn, end, ctx);
  }
  *place = &job;
  // A helper for every kTasksAHelper tasks beyond the caller's first (at
  // least one): waking one costs the caller a system call.
  const unsigned wake = std::min((n - 1 + kTasksAHelper - 1) / kTasksAHelper, p->helpers);
  for (unsigned i = 0; i < wake; ++i) ox_cond_signal(&p->work);
  ox_mutex_release(&p->mutex);
  take(&job);
  ox_mutex_acquire(&p->mutex);
  // No helper takes the batch up any more; those inside it finish their
  // tasks and leave.
  *place = nullptr;
  while (job.left.load(std::memory_order_acquire) != 0 || job.users != 0) ox_cond_wait(&p->done);
  ox_mutex_release(&p->mutex);
}

}  // namespace zsk
