/*
 * Decides whether a line is logged and hands admitted lines to the sink kind held in logtype:
 * callback, system log, log file or none. A line passes Admit against the threshold and then
 * Dispatch, which forwards it to that sink. Lines that arrive before a sink exists can be kept in
 * a queue under a mutex, and ox_log_init replays them into the sink it sets up. Level, kind,
 * callback and pending flag are atomics shared by the whole process. A sink must be ready before
 * its kind is stored, because logging threads read the kind without a lock.
 */
#include "oxplatform/oxlog.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <new>
#include <string>
#include <utility>

#include "oxlog_internal.h"
#include "oxplatform/oxbtrace.h"

namespace oxp {
namespace {

// The threshold and the sink are read by every logging thread without a lock.
// The callback is stored before the kind (release) and read after it (acquire),
// so a thread that sees kind 3 also sees its callback.
std::atomic<int> g_log_level{3};
// Also serves as the installed mark: ox_log_init, ox_log_init_function and ox_syslog_init return 0
// and change nothing while it differs from OX_LOG_SINK_NONE.
std::atomic<int> logtype{OX_LOG_SINK_NONE};
std::atomic<ox_log_sink_t> log_vmsg_func{nullptr};

// Lines kept while no sink exists.
std::atomic<int> pending_enabled{0};
// Has no static initialiser. ox_log_enable_pending_log_lines initialises it before it sets
// pending_enabled, so test that flag before locking.
pthread_mutex_t pending_log_mutex;
std::deque<std::pair<int, std::string>> *pending_lines = nullptr;

// Includes the NUL, so a kept line holds at most 4095 characters and the rest is cut.
constexpr size_t kPendingLineMax = 4096;

// -1: logging is off; 0: not admitted; 1: pass on to a sink.
int Admit(int level) {
  int thr = g_log_level.load(std::memory_order_relaxed);
  if (thr == -1) return -1;
  // The unsigned comparison turns a negative level into a huge number, so level -1 fails against a
  // threshold of 3 like any level above it. While lines are being kept the threshold is passed
  // over here, because ox_log_pending tests them again at replay.
  if (thr >= 0 && static_cast<unsigned>(level) > static_cast<unsigned>(thr) &&
      pending_enabled.load(std::memory_order_relaxed) == 0) {
    return 0;
  }
  return 1;
}

// Restores the caller's errno however the sink ends.
class ErrnoGuard {
 public:
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }
  ErrnoGuard(const ErrnoGuard &) = delete;
  ErrnoGuard &operator=(const ErrnoGuard &) = delete;

 private:
  int saved_;
};

// Formats at once, since the arguments behind ap are gone when the logging call returns. The
// caller holds pending_log_mutex. A format failure keeps an empty line, and running out of memory
// gives ENOMEM instead of an exception crossing the C interface.
int KeepPendingLocked(int level, const char *fmt, va_list ap) {
  char text[kPendingLineMax];
  va_list cp;
  va_copy(cp, ap);
  int n = vsnprintf(text, sizeof text, fmt, cp);
  va_end(cp);
  if (n < 0) text[0] = '\0';
  try {
    if (pending_lines == nullptr) pending_lines = new std::deque<std::pair<int, std::string>>;
    pending_lines->emplace_back(level, text);
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
  return 0;
}

// Setting the pointer back to null lets KeepPendingLocked create a new queue later and makes a
// second call harmless.
void FreePendingLocked() {
  delete pending_lines;
  pending_lines = nullptr;
}

int Dispatch(int kind, int level, const char *file, int line, const char *fmt, va_list ap) {
  switch (kind) {
    case OX_LOG_SINK_NONE: {
      ErrnoGuard keep;
      // Lines logged before any sink exists are kept only when asked for.
      if (pending_enabled.load(std::memory_order_acquire) != 0 &&
          pthread_mutex_lock(&pending_log_mutex) == 0) {
        int rc = KeepPendingLocked(level, fmt, ap);
        pthread_mutex_unlock(&pending_log_mutex);
        (void)rc;
      }
      return 0;
    }
    case OX_LOG_SINK_CALLBACK: {
      ErrnoGuard keep;
      ox_log_sink_t fn = log_vmsg_func.load(std::memory_order_acquire);
      if (fn != nullptr) {
        va_list cp;
        // The callback consumes a copy, so the caller's ap stays usable for its own va_end.
        va_copy(cp, ap);
        fn(level, file, line, fmt, cp);
        va_end(cp);
      }
      return 0;
    }
    case OX_LOG_SINK_SYSLOG: {
      ErrnoGuard keep;
      return syslog_vmsg(level, fmt, ap);
    }
    case OX_LOG_SINK_FILE: {
      ErrnoGuard keep;
      return file_vmsg(level, fmt, ap);
    }
    default:
      return EINVAL;
  }
}

}  // namespace
}  // namespace oxp

using namespace oxp;

extern "C" {

int ox_log_vmsg_local(int kind, int level, const char *file, int line, const char *fmt,
                      va_list ap) {
  int a = Admit(level);
  if (a <= 0) return a;
  return Dispatch(kind, level, file, line, fmt, ap);
}

int ox_log_msg(int level, const char *file, int line, const char *fmt, ...) {
  // Two loads and a comparison before anything is formatted.
  int a = Admit(level);
  if (a <= 0) return a;
  va_list ap;
  va_start(ap, fmt);
  int rc = Dispatch(logtype.load(std::memory_order_acquire), level, file, line, fmt, ap);
  va_end(ap);
  return rc;
}

// The caller's level decides admission, but the sink is told level 3. With threshold 2, a call at
// level 1 is therefore still emitted as 3.
int ox_log_vmsg(int level, const char *fmt, va_list ap) {
  int a = Admit(level);
  if (a <= 0) return a;
  // Admitted on its own level: the emitted level 3 is not tested again.
  return Dispatch(logtype.load(std::memory_order_acquire), 3, nullptr, -1, fmt, ap);
}

// The first sink wins: with one installed, even a null fn returns 0. Without one, null gives
// ERANGE and the kind stays OX_LOG_SINK_NONE.
int ox_log_init_function(ox_log_sink_t fn) {
  if (logtype.load(std::memory_order_acquire) != OX_LOG_SINK_NONE) return 0;
  if (fn == nullptr) return ERANGE;
  log_vmsg_func.store(fn, std::memory_order_release);
  logtype.store(OX_LOG_SINK_CALLBACK, std::memory_order_release);
  ox_btrace_init();
  return 0;
}

void ox_log_set_level(int level) {
  // All negative levels collapse to -1, the one value that Admit and ox_log_get test for "off".
  g_log_level.store(level < 0 ? -1 : level, std::memory_order_relaxed);
}

int ox_log_get_level(void) {
  return g_log_level.load(std::memory_order_relaxed);
}

void ox_log_set(int flag) {
  ox_log_set_level(flag != 0 ? 3 : -1);
}

int ox_log_get(void) {
  return ox_log_get_level() != -1 ? 1 : 0;
}

void ox_dbg_set(int flag) {
  ox_log_set_level(flag != 0 ? 4 : 3);
}

int ox_dbg_get(void) {
  return ox_log_get_level() > 3 ? 1 : 0;
}

void ox_dbg_set_all(int n) {
  // Counts debug steps above the default level 3: n = 2 gives level 5, and n = 0 or below goes
  // back to 3.
  ox_log_set_level(n <= 0 ? 3 : 3 + n);
}

int ox_log_is_default_level(void) {
  return ox_log_get_level() == 3 ? 1 : 0;
}

// Returns the sink kind itself, not a plain 0 or 1.
int ox_log_is_init(void) {
  return logtype.load(std::memory_order_acquire);
}

int ox_log_btrace(void) {
  return ox_btrace_log();
}

// Refuses the callback kind because no function comes with it. Any kind other than the file sink
// is stored as the system log.
int _ox_set_logtype(int kind) {
  if (kind == OX_LOG_SINK_CALLBACK) return EINVAL;
  logtype.store(kind == OX_LOG_SINK_FILE ? OX_LOG_SINK_FILE : OX_LOG_SINK_SYSLOG,
                std::memory_order_release);
  return 0;
}

// Sets the sink up first, replays the kept lines into it and publishes the kind last. A file sink
// that cannot be opened returns its error with the kind still OX_LOG_SINK_NONE, so the call can be
// repeated.
int ox_log_init(int kind, const char *arg) {
  if (logtype.load(std::memory_order_acquire) != OX_LOG_SINK_NONE) return 0;
  if (kind == OX_LOG_SINK_CALLBACK) return EINVAL;
  if (kind == OX_LOG_SINK_FILE) {
    int rc = file_sink_init(arg);
    if (rc != 0) return rc;
  } else {
    syslog_sink_init(nullptr);
  }
  // Replay what was kept before the sink existed, in order, then forget it.
  bool had_pending = pending_enabled.exchange(0, std::memory_order_acq_rel) != 0;
  if (had_pending) pthread_mutex_lock(&pending_log_mutex);
  if (pending_lines != nullptr) {
    // The kept text goes through "%s" because it is already formatted, and a '%' in it must not be
    // read as a conversion. The kind is passed explicitly since logtype does not name the new sink
    // yet.
    for (const auto &[lvl, text] : *pending_lines) ox_log_pending(kind, lvl, "%s", text.c_str());
  }
  FreePendingLocked();
  // Stored while the mutex is held, so a thread waiting in ox_log_add_pending_log_line_va_list
  // sees the new kind once it gets the lock.
  _ox_set_logtype(kind);
  if (had_pending) pthread_mutex_unlock(&pending_log_mutex);
  return 0;
}

int ox_syslog_init(const char *ident) {
  if (logtype.load(std::memory_order_acquire) == OX_LOG_SINK_NONE) {
    syslog_sink_init(ident);
    logtype.store(OX_LOG_SINK_SYSLOG, std::memory_order_release);
  }
  return 0;
}

int ox_log_pending(int kind, int level, const char *fmt, ...) {
  if (ox_log_get_level() == -1) return 0;
  va_list ap;
  va_start(ap, fmt);
  ox_log_vmsg_local(kind, level, nullptr, -1, fmt, ap);
  va_end(ap);
  return 0;
}

int ox_log_enable_pending_log_lines(void) {
  if (pending_enabled.load(std::memory_order_acquire) != 0) return 0;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // With this type, a thread that locks the mutex twice gets an error code instead of hanging.
  // Dispatch then skips keeping the line.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  int rc = pthread_mutex_init(&pending_log_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc == 0) pending_enabled.store(1, std::memory_order_release);
  return rc;
}

int ox_log_add_pending_log_line_va_list(int level, const char *fmt, va_list ap) {
  if (pending_enabled.load(std::memory_order_acquire) == 0) return 0;
  int rc = pthread_mutex_lock(&pending_log_mutex);
  if (rc != 0) return rc;
  // The kind is read under the mutex, because ox_log_init may have finished between the flag test
  // and the lock.
  int kind = logtype.load(std::memory_order_acquire);
  if (kind == OX_LOG_SINK_NONE) {
    rc = KeepPendingLocked(level, fmt, ap);
  } else {
    // A sink came into being meanwhile: the line goes straight to it.
    rc = ox_log_vmsg_local(kind, level, nullptr, -1, fmt, ap);
  }
  pthread_mutex_unlock(&pending_log_mutex);
  return rc;
}

void ox_log_flush(void) {
  if (logtype.load(std::memory_order_acquire) == OX_LOG_SINK_FILE) file_sink_flush();
}

int ox_log_cleanup(void) {
  // Taking the kind away first sends later lines to the no-sink branch of Dispatch before the sink
  // is torn down.
  int kind = logtype.exchange(OX_LOG_SINK_NONE, std::memory_order_acq_rel);
  if (kind == OX_LOG_SINK_FILE) file_sink_cleanup();
  if (kind == OX_LOG_SINK_SYSLOG) syslog_sink_cleanup();
  log_vmsg_func.store(nullptr, std::memory_order_release);
  // The standard-error-only flag and the echo level belong to the file sink.
  file_sink_cleanup();
  ox_btrace_cleanup();
  int rc = 0;
  if (pending_enabled.exchange(0, std::memory_order_acq_rel) != 0) {
    pthread_mutex_lock(&pending_log_mutex);
    FreePendingLocked();
    pthread_mutex_unlock(&pending_log_mutex);
    rc = pthread_mutex_destroy(&pending_log_mutex);
  } else {
    FreePendingLocked();
  }
  return rc;
}

}  // extern "C"
