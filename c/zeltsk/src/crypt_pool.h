// The helper threads that seal and open protected packets beside the send
// and the receive thread. Either thread hands a batch over as tasks (one
// connection's packets each, or a piece of them: mgr.h says which), takes
// part in the work itself, and goes on once every task of its batch is done:
// what leaves and what is handled does so in the order it would without
// helpers, and on the wire nothing changes. Without helpers (one processor,
// or a manager whose threads a test steps by hand) the caller runs every
// task.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxplatform/oxsynchron.h"
#include "oxplatform/oxthread.h"

namespace zsk {

// The most helpers a pool has: enough for a gateway's protected transport to
// grow with the processors of a large machine, while each batch still splits
// into tasks of several packets.
constexpr unsigned CRYPT_POOL_MAX = 7;
// Batches that may be under way at once: the send thread's and the receive
// thread's.
constexpr unsigned CRYPT_POOL_JOBS = 2;

// One batch under way: fn(ctx, i) for i from 0 to n - 1.
struct crypt_job_t {
  /* private */
  // fn runs task i of the batch with ctx; end (when not null) runs on each
  // thread that ran a task of it, after its last.
  void (*fn)(void *ctx, unsigned i);
  void (*end)(void *ctx);
  void *ctx;
  // n is the number of tasks.
  unsigned n;
  // next is the next task to take; left counts the tasks not done yet.
  std::atomic<unsigned> next;
  std::atomic<unsigned> left;
  // users counts the helpers inside the batch (under the pool's mutex).
  unsigned users;
};

struct crypt_pool_t {
  /* private */
  // mutex guards jobs, users, stop and helpers' waits; it is a leaf: nothing
  // else is taken while it is held, and no task runs under it.
  ox_mutex_t mutex;
  // work wakes helpers for a posted batch or the stop; done wakes the thread
  // that posted a batch once its last task ended.
  ox_cond_t work;
  ox_cond_t done;
  // jobs are the batches posted (null: a free place).
  crypt_job_t *jobs[CRYPT_POOL_JOBS];
  // stop ends the helpers.
  bool stop;
  // helpers is the number of helper threads running.
  unsigned helpers;
  ox_thread_t threads[CRYPT_POOL_MAX];
  /* read-only */
  // helped counts the tasks the helpers ran.
  std::atomic<uint64_t> helped;
};

// The processors the process may run on (1 when the system does not say).
unsigned crypt_processors();
// The helpers a manager's pool gets: one fewer than the processors the
// process may run on, at most CRYPT_POOL_MAX.
unsigned crypt_pool_size();
// Initialises p and starts `helpers` threads (at most CRYPT_POOL_MAX; fewer
// when a thread cannot be started). 0, or the error of the locks.
int crypt_pool_init(crypt_pool_t *p, unsigned helpers);
// Stops and joins the helpers and releases p. No batch may be under way.
void crypt_pool_fini(crypt_pool_t *p);
// Runs fn(ctx, i) for every i below n, on the calling thread and the
// helpers, then end(ctx) on each thread that ran one (end may be null), and
// returns once all have run. Alone (no helpers, p null, one task, or both
// places taken) the caller runs every task in order, then end.
void crypt_pool_run(crypt_pool_t *p, unsigned n, void (*fn)(void *ctx, unsigned i),
                    void (*end)(void *ctx), void *ctx);
// A task of a batch: n packets from first, of owner (a connection of the
// batch).
struct crypt_task_t {
  uint8_t owner;
  uint16_t first;
  uint16_t n;
};
// Appends to tasks the tasks of owner's n packets from first: pieces of at
// most chunk packets (chunk 0: one task); the number appended.
inline unsigned crypt_split(crypt_task_t *tasks, unsigned owner, unsigned first, unsigned n,
                            unsigned chunk) {
  if (chunk == 0) chunk = n;
  unsigned k = 0;
  for (; k * chunk < n; ++k)
    tasks[k] = crypt_task_t{static_cast<uint8_t>(owner), static_cast<uint16_t>(first + k * chunk),
                            static_cast<uint16_t>(n - k * chunk < chunk ? n - k * chunk : chunk)};
  return k;
}
// The pool for a batch of which `protected_tasks` tasks seal or open: p when
// there are two or more, else null (waking a helper costs more than the
// rest of such a batch).
inline crypt_pool_t *crypt_pool_for(crypt_pool_t *p, unsigned protected_tasks) {
  return protected_tasks >= 2 ? p : nullptr;
}

}  // namespace zsk
