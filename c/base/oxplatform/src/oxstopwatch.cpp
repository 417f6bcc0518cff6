/*
 * Measures elapsed time by subtracting readings of a pluggable source function, so the unit is
 * whatever that source counts in. A single stopwatch goes from ready to running, then between
 * stopped and running, adding each finished lap to a total; it takes no lock of its own. The
 * second half keeps a fixed array of stopwatches as a stack under a mutex. A start there runs the
 * watch at the current level and moves up, a stop moves down and halts that watch, so nested start
 * and stop pairs are timed by depth. Functions with an int status return 0 or an errno-style code.
 */
#include <cerrno>
#include <cstring>
#include <new>

#include "oxplatform/oxlog.h"
#include "oxplatform/oxsynchron.h"
#include "oxplatform/oxtime.h"

struct ox_conc_stopwatch_s {
  // watches holds capacity stopwatches; the first level of them are in use.
  ox_stopwatch_t *watches;
  // mutex serialises every operation but the size and level queries.
  ox_mutex_t *mutex;
  uint32_t capacity;
  uint32_t level;
};

namespace {

bool running(const ox_stopwatch_t *s) {
  return s->state == OX_STOPWATCH_RUNNING;
}

// Scoped hold of a stack's mutex through the logged wrappers.
class Hold {
 public:
  explicit Hold(ox_mutex_t *m) : m_(m) { ox_mutex_acquire(m_); }
  ~Hold() { ox_mutex_release(m_); }
  // A copy would release the same mutex a second time.
  Hold(const Hold &) = delete;
  Hold &operator=(const Hold &) = delete;

 private:
  ox_mutex_t *m_;
};

}  // namespace

extern "C" {

// Earlier contents are overwritten, so s may be raw memory. A null source selects the default
// clock, which ignores source_arg.
int ox_stopwatch_init_ex(ox_stopwatch_t *s, uint64_t source_arg, ox_stopwatch_source_t source) {
  if (s == nullptr) return EINVAL;
  std::memset(s, 0, sizeof *s);
  s->source = source != nullptr ? source : ox_stopwatch_default_function;
  s->source_arg = source_arg;
  s->state = OX_STOPWATCH_READY;
  return 0;
}

int ox_stopwatch_init(ox_stopwatch_t *s) {
  return ox_stopwatch_init_ex(s, 0, nullptr);
}

// Reads source and source_arg out of s, so s must have been initialised before. Both are passed by
// value and therefore survive the memset that clears the totals. A finished stopwatch becomes
// ready again.
int ox_stopwatch_reset(ox_stopwatch_t *s) {
  if (s == nullptr) return EINVAL;
  return ox_stopwatch_init_ex(s, s->source_arg, s->source);
}

// Frees nothing; the state alone makes later start, stop, count and report calls return EINVAL.
void ox_stopwatch_fini(ox_stopwatch_t *s) {
  if (s != nullptr) s->state = OX_STOPWATCH_FINISHED;
}

int ox_stopwatch_source(ox_stopwatch_t *s, uint64_t *reading) {
  return s->source(s->source_arg, reading);
}

// Gives microseconds: 2 s and 5 us become 2000005. On failure *reading stays unwritten, which is
// why callers return before using it.
int ox_stopwatch_default_function(uint64_t, uint64_t *reading) {
  ox_timeval_t now{0, 0};
  if (int err = ox_time_gettimeofday(&now)) return err;
  *reading = static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_usec);
  return 0;
}

// arg is the address of a uint64_t that must outlive the stopwatch's use of it; changing that
// variable moves the clock.
int ox_stopwatch_mock_function(uint64_t arg, uint64_t *reading) {
  *reading = *reinterpret_cast<const uint64_t *>(static_cast<uintptr_t>(arg));
  return 0;
}

int ox_stopwatch_start_ex(ox_stopwatch_t *s, uint64_t *reading) {
  if (s == nullptr || (s->state != OX_STOPWATCH_READY && s->state != OX_STOPWATCH_STOPPED))
    return EINVAL;
  uint64_t r;
  // Reading the source before any field changes leaves the stopwatch as it was if the source
  // fails.
  if (int err = ox_stopwatch_source(s, &r)) return err;
  s->last_start = r;
  // Must run before the state changes: begin is fixed by the first start and kept by restarts, so
  // the era can span the pauses.
  if (s->state == OX_STOPWATCH_READY) s->begin = r;
  s->start_count++;
  s->state = OX_STOPWATCH_RUNNING;
  if (reading != nullptr) *reading = r;
  return 0;
}

// Outputs are optional, but at least one must be given. A stopwatch that isn't running answers
// from its stored fields without calling the source.
int ox_stopwatch_read_ex(ox_stopwatch_t *s, uint64_t *elapsed, uint64_t *last_start,
                         uint64_t *reading) {
  if (s == nullptr) return EINVAL;
  if (elapsed == nullptr && last_start == nullptr) {
    if (reading == nullptr) return EINVAL;
    if (!running(s)) {
      *reading = s->last_reading;
      return 0;
    }
    return ox_stopwatch_source(s, reading);
  }
  if (running(s)) {
    uint64_t r;
    if (int err = ox_stopwatch_source(s, &r)) return err;
    // The current lap is not in accumulated yet. With 30 accumulated, a last start at 1130 and a
    // reading of 1140, the result is 40.
    if (elapsed != nullptr) *elapsed = r + s->accumulated - s->last_start;
    if (reading != nullptr) *reading = r;
  } else {
    if (elapsed != nullptr) *elapsed = s->accumulated;
    if (reading != nullptr) *reading = s->last_reading;
  }
  if (last_start != nullptr) *last_start = s->last_start;
  return 0;
}

// A lap runs from the last start to now, or to the last stop if the watch is halted. Before the
// first start both stored readings are 0, and so is the lap.
int ox_stopwatch_read(ox_stopwatch_t *s, uint64_t *elapsed, uint64_t *lap) {
  if (lap == nullptr) return ox_stopwatch_read_ex(s, elapsed, nullptr, nullptr);
  uint64_t start = 0, reading = 0;
  if (int err = ox_stopwatch_read_ex(s, elapsed, &start, &reading)) return err;
  *lap = reading - start;
  return 0;
}

int ox_stopwatch_stop_ex(ox_stopwatch_t *s, uint64_t *elapsed, uint64_t *last_start,
                         uint64_t *reading) {
  if (s == nullptr || !running(s)) return EINVAL;
  uint64_t r;
  // Has to happen while the state is still running, so that a fresh reading is taken. The same r
  // then serves the caller's outputs and the stored total, which therefore agree.
  if (int err = ox_stopwatch_read_ex(s, elapsed, last_start, &r)) return err;
  s->accumulated += r - s->last_start;
  s->last_reading = r;
  s->state = OX_STOPWATCH_STOPPED;
  if (reading != nullptr) *reading = r;
  return 0;
}

int ox_stopwatch_epoch(ox_stopwatch_t *s, ox_stopwatch_report_t *report) {
  if (s == nullptr || report == nullptr ||
      (s->state != OX_STOPWATCH_RUNNING && s->state != OX_STOPWATCH_STOPPED))
    return EINVAL;
  report->begin = s->begin;
  return 0;
}

// The era is the span since the first start, pauses included, whereas elapsed leaves them out. It
// stands still while stopped.
int ox_stopwatch_era(ox_stopwatch_t *s, uint64_t *era) {
  if (s == nullptr || era == nullptr) return EINVAL;
  switch (s->state) {
    case OX_STOPWATCH_READY:
      *era = 0;
      return 0;
    case OX_STOPWATCH_STOPPED:
      *era = s->last_reading - s->begin;
      return 0;
    case OX_STOPWATCH_RUNNING: {
      uint64_t r;
      if (int err = ox_stopwatch_source(s, &r)) return err;
      *era = r - s->begin;
      return 0;
    }
    default:
      return EINVAL;
  }
}

// The range test relies on the numeric order of the state constants.
int ox_stopwatch_count(ox_stopwatch_t *s, uint32_t *count) {
  if (s == nullptr || count == nullptr || s->state < OX_STOPWATCH_READY ||
      s->state > OX_STOPWATCH_STOPPED)
    return EINVAL;
  *count = s->start_count;
  return 0;
}

int ox_stopwatch_report(ox_stopwatch_t *s, ox_stopwatch_report_t *report) {
  if (s == nullptr || report == nullptr || s->state < OX_STOPWATCH_READY ||
      s->state > OX_STOPWATCH_STOPPED)
    return EINVAL;
  std::memset(report, 0, sizeof *report);
  // A watch that was never started reports all zeros; returning here also keeps the mean from
  // dividing by zero.
  if (s->start_count == 0) return 0;
  if (int err = ox_stopwatch_read_ex(s, &report->elapsed, &report->last_start, &report->reading))
    return err;
  ox_stopwatch_epoch(s, report);
  report->start_count = s->start_count;
  // Integer division, with a lap still running counted as a start: 40 elapsed over 2 starts gives
  // 20.
  report->mean = report->elapsed / s->start_count;
  report->era = report->reading - report->begin;
  return 0;
}

// *out is written only on success. The capacity is fixed from here on.
int ox_conc_stopwatch_create_ex(ox_conc_stopwatch_t **out, uint32_t capacity, uint64_t source_arg,
                                ox_stopwatch_source_t source) {
  if (out == nullptr || capacity == 0) return EINVAL;
  // The braces zero the pointers and the level, so the dispose call below can tell what was never
  // allocated.
  auto *c = new (std::nothrow) ox_conc_stopwatch_t{};
  if (c == nullptr) return ENOMEM;
  c->capacity = capacity;
  c->watches = new (std::nothrow) ox_stopwatch_t[capacity];
  int err = c->watches == nullptr ? ENOMEM : 0;
  for (uint32_t i = 0; err == 0 && i < capacity; i++)
    err = ox_stopwatch_init_ex(&c->watches[i], source_arg, source);
  if (err == 0) err = ox_mutex_create(&c->mutex);
  if (err != 0) {
    ox_conc_stopwatch_dispose(&c);
    return err;
  }
  *out = c;
  return 0;
}

int ox_conc_stopwatch_create(ox_conc_stopwatch_t **out, uint32_t capacity) {
  return ox_conc_stopwatch_create_ex(out, capacity, 0, nullptr);
}

// Clears the caller's pointer, so a repeated call does nothing. No lock is taken here: other
// threads must have finished with the stack.
void ox_conc_stopwatch_dispose(ox_conc_stopwatch_t **cp) {
  if (cp == nullptr || *cp == nullptr) return;
  ox_conc_stopwatch_t *c = *cp;
  if (c->watches != nullptr)
    for (uint32_t i = 0; i < c->capacity; i++) ox_stopwatch_fini(&c->watches[i]);
  delete[] c->watches;
  ox_mutex_dispose(&c->mutex);
  delete c;
  *cp = nullptr;
}

uint32_t ox_conc_stopwatch_size(const ox_conc_stopwatch_t *c) {
  return c == nullptr ? 0 : c->capacity;
}

// -1 marks a null stack, as 0 is a valid level for an empty one.
int ox_conc_stopwatch_level(const ox_conc_stopwatch_t *c) {
  return c == nullptr ? -1 : static_cast<int>(c->level);
}

int ox_conc_stopwatch_start(ox_conc_stopwatch_t *c) {
  if (c == nullptr) return EINVAL;
  Hold hold(c->mutex);
  if (c->level >= c->capacity) {
    ox_log_msg(1, __FILE__, __LINE__, "ox_conc_stopwatch_start(): Timers exceeded. Cannot start.");
    return EINVAL;
  }
  // The watch may have run before at this depth; it then resumes its total, so each level sums the
  // laps made at that level. The level rises only if the start succeeded.
  const int err = ox_stopwatch_start_ex(&c->watches[c->level], nullptr);
  if (err == 0) c->level++;
  return err;
}

int ox_conc_stopwatch_stop(ox_conc_stopwatch_t *c) {
  if (c == nullptr) return EINVAL;
  Hold hold(c->mutex);
  // Without this check the unsigned level would wrap below zero.
  if (c->level == 0) return EINVAL;
  c->level--;
  return ox_stopwatch_stop_ex(&c->watches[c->level], nullptr, nullptr, nullptr);
}

void ox_conc_stopwatch_log(ox_conc_stopwatch_t *c) {
  if (c == nullptr) return;
  Hold hold(c->mutex);
  for (uint32_t i = 0; i < c->capacity; i++) {
    ox_stopwatch_report_t r;
    // Levels are first used from the bottom up, so nothing above a watch that was never started
    // has data.
    if (ox_stopwatch_report(&c->watches[i], &r) != 0 || r.start_count == 0) break;
    ox_log_msg(3, __FILE__, __LINE__, "level:%u era:%lu elapsed:%lu count:%u mean:%lu\n", i,
               static_cast<unsigned long>(r.era), static_cast<unsigned long>(r.elapsed),
               r.start_count, static_cast<unsigned long>(r.mean));
  }
}

// reports must have room for as many entries as ox_conc_stopwatch_size returns; levels that were
// never started stay zeroed.
int ox_conc_stopwatch_report(ox_conc_stopwatch_t *c, ox_stopwatch_report_t *reports) {
  if (c == nullptr || reports == nullptr) return EINVAL;
  std::memset(reports, 0, sizeof *reports * c->capacity);
  Hold hold(c->mutex);
  for (uint32_t i = 0; i < c->capacity; i++)
    if (ox_stopwatch_report(&c->watches[i], &reports[i]) != 0 || reports[i].start_count == 0) break;
  return 0;
}

}  // extern "C"
