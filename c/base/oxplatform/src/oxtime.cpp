/*
 * Reads the clocks, does arithmetic on second and microsecond pairs, and converts or formats
 * calendar times. The exported calls are thin: they pass their arguments to a few shared helpers,
 * and failures come back as errno values. Elapsed times and ticks use the monotonic clock, with
 * ticks counted from the start_time that ox_time_init stores. Seconds of INT64_MAX or INT64_MIN
 * stand for plus and minus infinity, and increments and additions saturate there. Formatting first
 * expands %L to milliseconds and then leaves the rest to strftime.
 */
#include "oxplatform/oxtime.h"

#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <string>

#include "oxplatform/oxlog.h"

namespace {

constexpr int64_t kUsecPerSec = 1'000'000;

// Set once by ox_time_init before the threads that read the tick exist.
ox_timeval_t start_time{0, 0};

// Looks at the seconds alone, so {INT64_MAX, 3} is infinite here, while ox_time_is_infinite also
// wants the microseconds to match.
bool is_inf(const ox_timeval_t *t) {
  return t->tv_sec == INT64_MAX || t->tv_sec == INT64_MIN;
}

// Orders correctly only if both microsecond fields are within 0 to 999'999.
bool earlier(const ox_timeval_t &a, const ox_timeval_t &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// Leaves *tv untouched on failure. Nanoseconds are cut, not rounded: 1'999 become 1 microsecond.
int monotonic_now(ox_timeval_t *tv) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return errno;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

// The three "microseconds since" calls differ only in the name they log.
int usec_since(const char *name, const ox_timeval_t *start, ox_timeval_t *now_out, uint64_t *usec) {
  if (start == nullptr || usec == nullptr) return EINVAL;
  ox_timeval_t now{0, 0};
  if (int err = monotonic_now(&now)) return err;
  // Stored before the comparison, so the caller gets the current time even when the start is
  // refused.
  if (now_out != nullptr) *now_out = now;
  *usec = 0;
  // A start in the future would give a negative difference, which the unsigned result would turn
  // into a huge one. The caller sees 0 and EINVAL instead.
  if (earlier(now, *start)) {
    ox_log_msg(1, __FILE__, __LINE__, "%s (start ticks %ld): big old %ld.%ld > %ld.%ld", name, 0L,
               static_cast<long>(start->tv_sec), static_cast<long>(start->tv_usec),
               static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec));
    return EINVAL;
  }
  *usec = static_cast<uint64_t>((now.tv_sec - start->tv_sec) * kUsecPerSec + now.tv_usec -
                                start->tv_usec);
  return 0;
}

// Adds whole seconds and microseconds to a finite value, saturating at
// infinity rather than overflowing.
void add_normalised(ox_timeval_t *t, int64_t sec, int64_t usec) {
  // Expects t's microseconds in range and usec not negative. For {10, 600'000} plus 1 s and
  // 500'000 us, the microseconds reach 1'100'000, one second is carried, and the result is {12,
  // 100'000}.
  sec += usec / kUsecPerSec;
  int64_t us = t->tv_usec + usec % kUsecPerSec;
  if (us >= kUsecPerSec) {
    us -= kUsecPerSec;
    sec = sec == INT64_MAX ? sec : sec + 1;
  }
  int64_t s;
  // A sum that lands exactly on a reserved seconds value is turned into a proper infinity too. The
  // sum can only run over in the direction of sec, so its sign picks the side.
  if (__builtin_add_overflow(t->tv_sec, sec, &s) || s == INT64_MAX || s == INT64_MIN) {
    *t = sec > 0 ? ox_time_infinite : ox_timeval_t{INT64_MIN, 0};
    return;
  }
  t->tv_sec = s;
  t->tv_usec = us;
}

// Copies fmt with every "%L" directive replaced by the three digits given;
// "%%" stays as it is, so a literal "%L" can still be written as "%%L".
std::string expand_millis(const char *fmt, const char *digits) {
  std::string out;
  // A directive of two characters grows to three digits, so twice the length is enough to avoid
  // reallocation.
  out.reserve(2 * std::char_traits<char>::length(fmt) + 1);
  for (const char *p = fmt; *p != '\0'; p++) {
    if (p[0] == '%' && p[1] == 'L') {
      out += digits;
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      // Both characters are consumed together; otherwise the second percent sign of "%%L" would be
      // taken as the start of "%L".
      out += "%%";
      p++;
    } else {
      out += *p;
    }
  }
  return out;
}

int format(char *buf, size_t size, const char *fmt, const struct tm *tm, const char *digits) {
  if (buf == nullptr || size == 0 || fmt == nullptr || tm == nullptr) return EINVAL;
  // The callers are C functions, so an allocation failure must become an error code here and not
  // leave as an exception.
  try {
    const std::string f = expand_millis(fmt, digits);
    // strftime returns 0 when the text and its terminator do not fit. It does so for an output of
    // no characters as well, so an empty format also gives ERANGE.
    return strftime(buf, size, f.c_str(), tm) == 0 ? ERANGE : 0;
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
}

int to_tm(uint64_t secs, bool local, struct tm *out) {
  const time_t t = static_cast<time_t>(secs);
  // Cleared so that an old errno is not reported if the conversion fails without setting one.
  errno = 0;
  if ((local ? localtime_r(&t, out) : gmtime_r(&t, out)) == nullptr)
    return errno != 0 ? errno : EOVERFLOW;
  return 0;
}

int format_usec(char *buf, size_t size, const char *fmt, const ox_timeval_t *tv, bool local) {
  if (buf == nullptr || size == 0 || tv == nullptr) return EINVAL;
  struct tm tm;
  if (int err = to_tm(static_cast<uint64_t>(tv->tv_sec), local, &tm)) return err;
  uint64_t ms = static_cast<uint64_t>(tv->tv_usec) / 1000;
  // Keeps the number to the three digits the buffer has room for: 42'999 us gives "042", while
  // 5'000'000 us gives "999" with no carry into the seconds.
  if (ms > 999) ms = 999;
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(ms));
  return format(buf, size, fmt, &tm, digits);
}

int format_sec(char *buf, size_t size, const char *fmt, uint64_t secs, bool local) {
  if (buf == nullptr || size == 0) return EINVAL;
  struct tm tm;
  if (int err = to_tm(secs, local, &tm)) return err;
  return format(buf, size, fmt, &tm, "000");
}

}  // namespace

extern "C" {

const ox_timeval_t ox_time_infinite = {INT64_MAX, 999'999};

// Despite its name this reads the monotonic clock, so the value suits intervals and not dates;
// ox_time_getsystimeofday reads the wall clock.
int ox_time_gettimeofday(ox_timeval_t *tv) {
  if (tv == nullptr) return EINVAL;
  return monotonic_now(tv);
}

int ox_time_getsystimeofday(ox_timeval_t *tv, void *tz) {
  if (tv == nullptr) return EINVAL;
  struct timeval now;
  if (gettimeofday(&now, static_cast<struct timezone *>(tz)) != 0) return errno;
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = now.tv_usec;
  return 0;
}

int ox_time_init(void) {
  monotonic_now(&start_time);
  return 0;
}

uint64_t ox_time_tick(void) {
  return ox_time_tick_us() / 1000;
}

uint64_t ox_time_tick_us(void) {
  ox_timeval_t now{0, 0};
  // Gives 0 when the clock fails or stands before the start, so the cast below never sees a
  // negative difference.
  if (monotonic_now(&now) != 0 || earlier(now, start_time)) return 0;
  return static_cast<uint64_t>(ox_time_get_usec_diff(&now, &start_time));
}

int ox_time_get_usec_since(const ox_timeval_t *start, uint64_t *usec) {
  return usec_since("get_usec_since", start, nullptr, usec);
}

int ox_time_get_usec_since_small(const ox_timeval_t *start, uint64_t *usec) {
  return usec_since("get_usec_since_small", start, nullptr, usec);
}

int ox_time_getnstore_usec_since(const ox_timeval_t *start, ox_timeval_t *now, uint64_t *usec) {
  // Checked here because usec_since takes a null now to mean that the time is not wanted.
  if (now == nullptr) return EINVAL;
  return usec_since("getnstore_usec_since", start, now, usec);
}

// Signed a minus b: {3, 700'000} and {5, 200'000} give -1'500'000. Both pointers must be valid and
// the values finite, as the product must fit in int64_t.
int64_t ox_time_get_usec_diff(const ox_timeval_t *a, const ox_timeval_t *b) {
  return (a->tv_sec - b->tv_sec) * kUsecPerSec + a->tv_usec - b->tv_usec;
}

int ox_time_is_infinite(const ox_timeval_t *t) {
  return t->tv_sec == ox_time_infinite.tv_sec && t->tv_usec == ox_time_infinite.tv_usec;
}

void ox_time_tv_incr(ox_timeval_t *t, uint64_t usec) {
  if (t == nullptr) return;
  // The largest count means forever. It is tested before is_inf, so it even replaces minus
  // infinity, without a log line.
  if (usec == UINT64_MAX) {
    *t = ox_time_infinite;
    return;
  }
  if (is_inf(t)) {
    ox_log_msg(5, __FILE__, __LINE__, "Ignoring request to increment infinite time value");
    return;
  }
  add_normalised(t, static_cast<int64_t>(usec / kUsecPerSec),
                 static_cast<int64_t>(usec % kUsecPerSec));
}

void ox_time_tv_add(ox_timeval_t *t, const ox_timeval_t *d) {
  if (t == nullptr || d == nullptr) return;
  // An infinite t wins over whatever d holds; an infinite d is copied whole, with its own
  // microseconds.
  if (is_inf(t)) {
    ox_log_msg(5, __FILE__, __LINE__, "Ignoring request to increment infinite time value");
  } else if (d->tv_sec == INT64_MAX) {
    ox_log_msg(5, __FILE__, __LINE__,
               "Incrementing time by infinity.  Setting result to infinity.");
    *t = *d;
  } else if (d->tv_sec == INT64_MIN) {
    ox_log_msg(5, __FILE__, __LINE__,
               "Decrementing time by infinity.  Setting result to minus infinity.");
    *t = *d;
  } else {
    add_normalised(t, d->tv_sec, d->tv_usec);
  }
}

void ox_time_tv_dec(ox_timeval_t *t, uint32_t usec) {
  if (t == nullptr) return;
  // Takes away at most one second per call, so for a value in range the single borrow below is
  // enough: {5, 300'000} less 2'000'000 is {4, 300'000}.
  t->tv_usec -= usec < kUsecPerSec ? usec : kUsecPerSec;
  if (t->tv_usec < 0) {
    t->tv_sec--;
    t->tv_usec += kUsecPerSec;
  }
}

int ox_time_val_subtract(ox_timeval_t *result, const ox_timeval_t *xp, const ox_timeval_t *yp) {
  // Working on copies lets result point to either operand.
  ox_timeval_t x = *xp, y = *yp;
  // Moves seconds of y into its microseconds. For {5, 200'000} minus {3, 700'000}, y becomes {4,
  // -300'000} and the result {1, 500'000}.
  if (x.tv_usec < y.tv_usec) {
    const int64_t k = (y.tv_usec - x.tv_usec) / kUsecPerSec + 1;
    y.tv_usec -= kUsecPerSec * k;
    y.tv_sec += k;
  }
  if (x.tv_usec - y.tv_usec > kUsecPerSec) {
    const int64_t k = (x.tv_usec - y.tv_usec) / kUsecPerSec;
    y.tv_usec += kUsecPerSec * k;
    y.tv_sec -= k;
  }
  result->tv_sec = x.tv_sec - y.tv_sec;
  result->tv_usec = x.tv_usec - y.tv_usec;
  // Nonzero means a negative result, whose microseconds still count upwards: {-2, 500'000} is -1.5
  // seconds.
  return x.tv_sec < y.tv_sec;
}

void ox_time_print(void) {}

int ox_time_gmtime(const uint64_t *secs, struct tm *out) {
  if (secs == nullptr || out == nullptr) return EINVAL;
  return to_tm(*secs, false, out);
}

int ox_time_localtime(const uint64_t *secs, struct tm *out) {
  if (secs == nullptr || out == nullptr) return EINVAL;
  return to_tm(*secs, true, out);
}

int ox_time_timegm(struct tm *tm, uint64_t *secs) {
  if (tm == nullptr || secs == nullptr) return EINVAL;
  const time_t t = timegm(tm);
  // timegm uses -1 for failure, so the last second before 1970 is refused as well.
  if (t == -1) return EINVAL;
  *secs = static_cast<uint64_t>(t);
  return 0;
}

int ox_time_mktime(struct tm *tm, uint64_t *secs) {
  if (tm == nullptr || secs == nullptr) return EINVAL;
  const time_t t = mktime(tm);
  if (t == -1) return EINVAL;
  *secs = static_cast<uint64_t>(t);
  return 0;
}

int ox_time_convert_epoch(uint64_t *out, uint64_t secs) {
  if (out == nullptr) return EINVAL;
  *out = secs;
  return 0;
}

int ox_time_strftime(char *buf, size_t size, const char *fmt, const struct tm *tm) {
  // A struct tm carries no fraction of a second, so %L prints as zeros.
  return format(buf, size, fmt, tm, "000");
}

int ox_time_strftime_sec(char *buf, size_t size, const char *fmt, uint64_t secs) {
  return format_sec(buf, size, fmt, secs, false);
}

int ox_time_strftime_sec_local(char *buf, size_t size, const char *fmt, uint64_t secs) {
  return format_sec(buf, size, fmt, secs, true);
}

int ox_time_strftime_usec(char *buf, size_t size, const char *fmt, const ox_timeval_t *tv) {
  return format_usec(buf, size, fmt, tv, false);
}

int ox_time_strftime_usec_local(char *buf, size_t size, const char *fmt, const ox_timeval_t *tv) {
  return format_usec(buf, size, fmt, tv, true);
}

}  // extern "C"
