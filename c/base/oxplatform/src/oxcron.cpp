/*
 * Keeps a set of cron jobs and calls those whose schedule matches a given minute, either when the
 * caller evaluates a time or from a thread that wakes once a minute. A new job is parsed and put
 * on a pending list; take_in moves it to the active list, the one that fire and
 * ox_cron_timemachine work from. Both walk a copy with no lock held, so callbacks can add and
 * delete jobs. Where both list locks are held, pending_lock is taken before jobs_lock.
 * ox_cron_init must come first; evaluating and starting need the ready state, which stopping does
 * not restore.
 */
#include "oxplatform/oxcron.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "oxcron_internal.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxprocess.h"

namespace {

constexpr char kSrc[] = "c/base/oxplatform/src/oxcron";

// A macro rather than a function, so that __LINE__ gives the line of the caller.
#define CRON_LOG(level, ...) ox_log_msg((level), kSrc, __LINE__, __VA_ARGS__)

// How far back ox_cron_add looks for the job's previous firing: one week.
constexpr int kLookBackMinutes = 10080;

// Pairs with the release in store_state: a thread that sees a new state also sees what was written
// before it.
int load_state(const ox_cron_t *c) {
  return __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
}
void store_state(ox_cron_t *c, int s) {
  __atomic_store_n(&c->state, s, __ATOMIC_RELEASE);
}

// False when the time has no calendar form, such as a year too large for struct tm.
bool break_down(int64_t when, bool utc, struct tm &t) {
  const time_t s = static_cast<time_t>(when);
  return (utc ? ::gmtime_r(&s, &t) : ::localtime_r(&s, &t)) != nullptr;
}

// The command is an offset into the job's own line, so the text lives as long as the job does.
const char *command_of(const ox_cron_job *j) {
  return j->line + j->command;
}

// The line comes from strdup and the job from new, hence the two ways of freeing. Null is accepted
// because ox_cron_delete passes it for a job it has retired.
void free_job(ox_cron_job *j) {
  if (j == nullptr) return;
  std::free(j->line);
  delete j;
}

// Sorts the active jobs, latest firing first. Caller holds jobs_lock.
void sort_jobs(ox_cron_t *c) {
  std::stable_sort(c->jobs, c->jobs + c->job_count, [](const ox_cron_job *a, const ox_cron_job *b) {
    return a->last_fired > b->last_fired;
  });
}

// Frees the jobs deleted during passes once no pass runs. Caller holds
// jobs_lock.
void end_pass(ox_cron_t *c) {
  // Passes can overlap, for instance when a callback calls ox_cron_timemachine. Any of them may
  // have a retired job in its copy, so the last one to end does the freeing.
  if (--c->eval_depth > 0) return;
  while (c->retired != nullptr) {
    ox_cron_job *j = c->retired;
    c->retired = j->next_retired;
    free_job(j);
  }
}

// Moves pending jobs into the active list while it has room. Busy pending
// lock: skipped this time (-1).
int take_in(ox_cron_t *c) {
  if (__atomic_load_n(&c->pending_count, __ATOMIC_ACQUIRE) == 0) return 0;
  if (ox_mutex_acquire_nb(&c->pending_lock) != 0) return -1;
  ox_mutex_acquire(&c->jobs_lock);
  int moved = 0;
  int active = c->job_count;
  while (moved < c->pending_count && active < OX_CRON_MAX_JOBS) {
    c->jobs[active++] = c->pending[moved++];
  }
  // The active count is published before the pending count drops. A lock-free reader such as
  // ox_cron_is_empty may briefly count a moving job twice, but does not miss it; the reverse order
  // could show an empty scheduler.
  __atomic_store_n(&c->job_count, active, __ATOMIC_RELEASE);
  if (moved > 0) {
    const int left = c->pending_count - moved;
    std::memmove(c->pending, c->pending + moved, sizeof(c->pending[0]) * static_cast<size_t>(left));
    __atomic_store_n(&c->pending_count, left, __ATOMIC_RELEASE);
    sort_jobs(c);
  }
  ox_mutex_release(&c->jobs_lock);
  ox_mutex_release(&c->pending_lock);
  return 0;
}

// Fires every active job matching minute t, stamping it with when. The jobs
// are walked on a snapshot and called without a lock held, so callbacks may
// add or delete jobs; a deleted job stays allocated until the pass ends.
int fire(ox_cron_t *c, int64_t when, const struct tm &t) {
  ox_cron_job *snapshot[OX_CRON_MAX_JOBS];
  ox_mutex_acquire(&c->jobs_lock);
  const int n = c->job_count;
  std::copy(c->jobs, c->jobs + n, snapshot);
  // Raised under the same lock as the copy, so a delete either takes the job out before the copy
  // is made or sees the pass and retires the job.
  ++c->eval_depth;
  ox_mutex_release(&c->jobs_lock);

  bool fired = false;
  int result = 0;
  for (int i = 0; i < n; ++i) {
    ox_cron_job *j = snapshot[i];
    ox_mutex_acquire(&c->jobs_lock);
    const bool alive = !j->dead;
    ox_mutex_release(&c->jobs_lock);
    if (!alive || !oxp::cron_match(*j, t)) continue;
    CRON_LOG(5, "--- trigger --- %s", command_of(j));
    const int r = j->callback != nullptr ? j->callback(j->user_data, command_of(j)) : 0;
    ox_mutex_acquire(&c->jobs_lock);
    j->last_fired = when;
    ox_mutex_release(&c->jobs_lock);
    fired = true;
    // A non-zero result ends the pass and is returned. The job that gave it is already stamped as
    // fired; the matching jobs after it are not called for this minute.
    if (r != 0) {
      result = r;
      break;
    }
  }

  ox_mutex_acquire(&c->jobs_lock);
  if (fired) sort_jobs(c);
  end_pass(c);
  ox_mutex_release(&c->jobs_lock);
  return result;
}

// The previous minute of the past week that the job's schedule allows, with
// the seconds of now; 0 when there is none.
int64_t previous_firing(const ox_cron_job &j, int64_t now, bool utc) {
  struct tm t {};
  if (!break_down(now, utc, t)) return 0;
  for (int i = 0; i < kLookBackMinutes; ++i) {
    ox_cron_submin(&t);
    if (!oxp::cron_match(j, t)) continue;
    struct tm copy = t;
    // Lets mktime work out whether daylight saving applies at the earlier time, which may differ
    // from now.
    copy.tm_isdst = -1;
    const time_t s = utc ? ::timegm(&copy) : ::mktime(&copy);
    if (s != static_cast<time_t>(-1)) return s;
  }
  return 0;
}

// Takes out the first hit only. With a match_arg, match decides on the whole line, returning 0 for
// a hit, and prefix is ignored; otherwise prefix is compared with the start of the command, not
// the schedule, and an empty one hits the first job. The callers hold the list's lock, also during
// match, and pass a copy of the count to publish afterwards.
bool remove_from(ox_cron_job **list, int &count, const char *prefix, void *match_arg,
                 ox_cron_match_fn match, ox_cron_job *&found) {
  for (int i = 0; i < count; ++i) {
    ox_cron_job *j = list[i];
    const bool hit =
        match_arg != nullptr
            ? (match != nullptr && match(j->line, j->user_data, match_arg) == 0)
            : (prefix != nullptr && std::strncmp(command_of(j), prefix, std::strlen(prefix)) == 0);
    if (!hit) continue;
    // Closing the gap keeps the order, which ox_cron_timemachine relies on. With five jobs and a
    // hit at index 1, three pointers move down.
    std::memmove(list + i, list + i + 1, sizeof(list[0]) * static_cast<size_t>(count - i - 1));
    --count;
    found = j;
    return true;
  }
  return false;
}

void *cron_thread(void *arg) {
  auto *c = static_cast<ox_cron_t *>(arg);
  int64_t last_minute = -1;
  while (load_state(c) == OX_CRON_STATE_RUNNING) {
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    struct tm t {};
    int wait_s = 60;
    if (break_down(now, c->utc != 0, t)) {
      // Sleeps to the start of the next minute: 48 seconds when the clock shows 12. A leap second,
      // 60, is taken as 59, so the wait is never zero.
      wait_s = 60 - (t.tm_sec < 60 ? t.tm_sec : 59);
      // A wait can end early; each minute is fired once.
      if (now / 60 != last_minute) {
        last_minute = now / 60;
        CRON_LOG(5, "Now mm:%u hh:%u dm:%u my:%u dw:%u sleep:%u", static_cast<unsigned>(t.tm_min),
                 static_cast<unsigned>(t.tm_hour), static_cast<unsigned>(t.tm_mday),
                 static_cast<unsigned>(t.tm_mon), static_cast<unsigned>(t.tm_wday),
                 static_cast<unsigned>(wait_s));
        // Jobs added before this pass take part in it, as with ox_cron_eval.
        take_in(c);
        fire(c, now, t);
        // Takes in what callbacks or other threads added during the pass.
        take_in(c);
        ox_process_waitany();
      }
    }
    ox_mutex_acquire(&c->wake_lock);
    // The state is tested again under wake_lock, the lock halt_thread holds to change it.
    // Otherwise a stop between test and wait would signal nobody, and the thread would sleep out
    // its minute.
    if (load_state(c) == OX_CRON_STATE_RUNNING) ox_cond_timedwait_ms(&c->wake, wait_s * 1000);
    ox_mutex_release(&c->wake_lock);
  }
  return nullptr;
}

// Ends the scheduler thread, if one runs, and waits for it.
void halt_thread(ox_cron_t *c) {
  if (load_state(c) != OX_CRON_STATE_RUNNING) return;
  ox_mutex_acquire(&c->wake_lock);
  store_state(c, OX_CRON_STATE_STOPPING);
  ox_cond_signal(&c->wake);
  ox_mutex_release(&c->wake_lock);
  // Joined after wake_lock is released, since the thread must get that lock back to leave its
  // wait.
  ox_thread_join(c->thread);
}

}  // namespace

extern "C" {

// Clears the whole structure without freeing anything, so it must not be used on a scheduler that
// still has jobs or a thread. If a step fails, the locks made so far are destroyed in reverse
// order.
int ox_cron_init(ox_cron_t *cron) {
  if (cron == nullptr) return -1;
  std::memset(static_cast<void *>(cron), 0, sizeof *cron);
  if (ox_mutex_init(&cron->jobs_lock) != 0) return -1;
  if (ox_mutex_init(&cron->pending_lock) != 0) {
    ox_mutex_destroy(&cron->jobs_lock);
    return -1;
  }
  if (ox_mutex_init(&cron->wake_lock) != 0) {
    ox_mutex_destroy(&cron->pending_lock);
    ox_mutex_destroy(&cron->jobs_lock);
    return -1;
  }
  if (ox_cond_init(&cron->wake, &cron->wake_lock) != 0) {
    ox_mutex_destroy(&cron->wake_lock);
    ox_mutex_destroy(&cron->pending_lock);
    ox_mutex_destroy(&cron->jobs_lock);
    return -1;
  }
  store_state(cron, OX_CRON_STATE_READY);
  return 0;
}

int ox_cron_create(ox_cron_t **cron) {
  if (cron == nullptr) return EINVAL;
  *cron = nullptr;
  auto *c = static_cast<ox_cron_t *>(std::malloc(sizeof(ox_cron_t)));
  if (c == nullptr) return ENOMEM;
  if (ox_cron_init(c) != 0) {
    std::free(c);
    return -1;
  }
  *cron = c;
  return 0;
}

// Frees the jobs without taking the list locks, so no other thread may be using the scheduler. A
// second call finds the state cleared and does nothing.
int ox_cron_fini(ox_cron_t *cron) {
  if (cron == nullptr || load_state(cron) == OX_CRON_STATE_NONE) return 0;
  halt_thread(cron);
  for (int i = 0; i < cron->pending_count; ++i) free_job(cron->pending[i]);
  for (int i = 0; i < cron->job_count; ++i) free_job(cron->jobs[i]);
  cron->pending_count = 0;
  cron->job_count = 0;
  while (cron->retired != nullptr) {
    ox_cron_job *j = cron->retired;
    cron->retired = j->next_retired;
    free_job(j);
  }
  ox_cond_destroy(&cron->wake);
  ox_mutex_destroy(&cron->wake_lock);
  ox_mutex_destroy(&cron->pending_lock);
  ox_mutex_destroy(&cron->jobs_lock);
  store_state(cron, OX_CRON_STATE_NONE);
  return 0;
}

// For schedulers from ox_cron_create, since the structure itself is freed too.
void ox_cron_dispose(ox_cron_t **cron) {
  if (cron == nullptr || *cron == nullptr) return;
  ox_cron_fini(*cron);
  std::free(*cron);
  *cron = nullptr;
}

// Call it before adding jobs: ox_cron_add works out a job's previous firing with the setting of
// that moment.
void ox_cron_set_utc(ox_cron_t *cron) {
  if (cron != nullptr) cron->utc = 1;
}

int ox_cron_add(ox_cron_t *cron, const char *line, void *user_data, ox_cron_fn callback) {
  if (cron == nullptr || line == nullptr || load_state(cron) == OX_CRON_STATE_NONE) return -1;
  auto *j = new (std::nothrow) ox_cron_job;
  if (j == nullptr) return -1;
  j->line = ::strdup(line);
  if (j->line == nullptr) {
    delete j;
    return -1;
  }
  if (oxp::cron_parse(j->line, OX_CRON_MODE_COMMAND, *j) != 0) {
    CRON_LOG(5, "ERROR: couldn't parse :%s", line);
    free_job(j);
    return -1;
  }
  j->user_data = user_data;
  j->callback = callback;
  j->last_fired = previous_firing(*j, static_cast<int64_t>(::time(nullptr)), cron->utc != 0);

  ox_mutex_acquire(&cron->pending_lock);
  ox_mutex_acquire(&cron->jobs_lock);
  // Holding pending_lock keeps take_in from raising this count after it is read. A delete may
  // lower it, so at worst a job is refused, and the two lists together stay within the limit.
  const int active = cron->job_count;
  ox_mutex_release(&cron->jobs_lock);
  const bool full =
      cron->pending_count >= OX_CRON_MAX_JOBS || cron->pending_count + active >= OX_CRON_MAX_JOBS;
  if (!full) {
    cron->pending[cron->pending_count] = j;
    __atomic_store_n(&cron->pending_count, cron->pending_count + 1, __ATOMIC_RELEASE);
  }
  ox_mutex_release(&cron->pending_lock);
  if (full) {
    free_job(j);
    return -1;
  }
  return 0;
}

int ox_cron_delete(ox_cron_t *cron, const char *prefix, void *match_arg, ox_cron_match_fn match) {
  if (cron == nullptr || load_state(cron) == OX_CRON_STATE_NONE) return -1;
  ox_cron_job *found = nullptr;
  // The pending list is searched first because jobs move from it to the active one. A job that
  // moves between the two searches is still found. A pending job is in no pass's copy, so it can
  // be freed at once.
  ox_mutex_acquire(&cron->pending_lock);
  int pending = cron->pending_count;
  const bool in_pending = remove_from(cron->pending, pending, prefix, match_arg, match, found);
  __atomic_store_n(&cron->pending_count, pending, __ATOMIC_RELEASE);
  ox_mutex_release(&cron->pending_lock);
  if (in_pending) {
    free_job(found);
    return 0;
  }
  ox_mutex_acquire(&cron->jobs_lock);
  int active = cron->job_count;
  const bool in_jobs = remove_from(cron->jobs, active, prefix, match_arg, match, found);
  __atomic_store_n(&cron->job_count, active, __ATOMIC_RELEASE);
  if (in_jobs) {
    if (cron->eval_depth > 0) {
      // A pass may still hold the job: retire it until the pass ends.
      found->dead = true;
      found->next_retired = cron->retired;
      cron->retired = found;
      found = nullptr;
    }
  }
  ox_mutex_release(&cron->jobs_lock);
  if (!in_jobs) return -1;
  free_job(found);
  return 0;
}

// The counts are read without a lock, so the answer may be out of date by the time the caller
// acts; ox_cron_add makes the binding check.
int ox_cron_is_full(ox_cron_t *cron) {
  if (cron == nullptr) return 1;
  const int pending = __atomic_load_n(&cron->pending_count, __ATOMIC_ACQUIRE);
  const int active = __atomic_load_n(&cron->job_count, __ATOMIC_ACQUIRE);
  return (pending >= OX_CRON_MAX_JOBS || pending + active >= OX_CRON_MAX_JOBS) ? 1 : 0;
}

int ox_cron_is_empty(ox_cron_t *cron) {
  if (cron == nullptr) return 1;
  const int pending = __atomic_load_n(&cron->pending_count, __ATOMIC_ACQUIRE);
  const int active = __atomic_load_n(&cron->job_count, __ATOMIC_ACQUIRE);
  return (pending == 0 && active == 0) ? 1 : 0;
}

int ox_cron_eval(ox_cron_t *cron, const int64_t *when) {
  if (cron == nullptr || load_state(cron) != OX_CRON_STATE_READY) return -1;
  take_in(cron);
  const int64_t t = when != nullptr ? *when : static_cast<int64_t>(::time(nullptr));
  struct tm tm {};
  if (!break_down(t, cron->utc != 0, tm)) return errno != 0 ? errno : EOVERFLOW;
  return fire(cron, t, tm);
}

// Calls again the jobs that share the latest firing time, through fn or, if it is null, their own
// callbacks. The list is sorted latest first, so they are its leading run: times 300, 300, 240
// give the first two. Times are not changed, so a repeat picks the same group.
int ox_cron_timemachine(ox_cron_t *cron, ox_cron_fn fn) {
  if (cron == nullptr || load_state(cron) == OX_CRON_STATE_NONE) return -1;
  ox_cron_job *group[OX_CRON_MAX_JOBS];
  ox_mutex_acquire(&cron->jobs_lock);
  int n = 0;
  if (cron->job_count > 0) {
    const int64_t latest = cron->jobs[0]->last_fired;
    while (n < cron->job_count && cron->jobs[n]->last_fired == latest) {
      group[n] = cron->jobs[n];
      ++n;
    }
    ++cron->eval_depth;
  }
  ox_mutex_release(&cron->jobs_lock);
  if (n == 0) return -1;

  int result = 0;
  for (int i = 0; i < n; ++i) {
    ox_cron_job *j = group[i];
    ox_mutex_acquire(&cron->jobs_lock);
    const bool alive = !j->dead;
    ox_mutex_release(&cron->jobs_lock);
    if (!alive) continue;
    CRON_LOG(5, "--- trigger --- %s", command_of(j));
    ox_cron_fn call = fn != nullptr ? fn : j->callback;
    const int r = call != nullptr ? call(j->user_data, command_of(j)) : 0;
    if (r != 0) {
      result = r;
      break;
    }
  }
  ox_mutex_acquire(&cron->jobs_lock);
  end_pass(cron);
  ox_mutex_release(&cron->jobs_lock);
  return result;
}

int ox_cron_last(ox_cron_t *cron, ox_cron_fn fn) {
  if (cron == nullptr || load_state(cron) == OX_CRON_STATE_NONE) return -1;
  take_in(cron);
  return ox_cron_timemachine(cron, fn);
}

int ox_cron_start(ox_cron_t *cron) {
  if (cron == nullptr || load_state(cron) != OX_CRON_STATE_READY) return EINVAL;
  // Set before the thread exists, because its loop ends as soon as it sees another state.
  store_state(cron, OX_CRON_STATE_RUNNING);
  const int rc = ox_thread_spawn(&cron->thread, cron_thread, cron);
  if (rc != 0) store_state(cron, OX_CRON_STATE_READY);
  return rc;
}

// Also frees all jobs and destroys the locks, so the scheduler needs ox_cron_init before it can be
// used again.
int ox_cron_stop(ox_cron_t *cron) {
  if (cron == nullptr) return 0;
  halt_thread(cron);
  return ox_cron_fini(cron);
}

}  // extern "C"
