/*
 * Counts latencies in a fixed set of buckets that widen by a factor of ten per decade, and logs
 * them as a table with count and mean. The add functions divide a microsecond value by the
 * resolution, pick a bucket and note in the table which unit was used last. The show functions
 * turn bucket numbers back into bounds using that unit and resolution. Counts do not record either
 * one, so keep to one unit and resolution between clears.
 */
#include "oxplatform/oxlatency_tab.h"

#include <cstring>

#include "oxplatform/oxlog.h"

namespace {

// Width is 1 below 10, 10 below 100 and 100 below 1000, with everything higher in the last bucket.
// For example 15 gives 9 + 1 = 10, and 250 gives 18 + 2 = 20.
unsigned bucket_of(uint64_t v) {
  if (v < 10) return static_cast<unsigned>(v);
  if (v < 100) return static_cast<unsigned>(9 + v / 10);
  if (v < 1000) return static_cast<unsigned>(18 + v / 100);
  return OX_LATENCY_BUCKETS - 1;
}

// Bounds of bucket i in units of the resolution; the last one has no upper.
uint64_t lower_of(unsigned i) {
  return i < 10 ? i : i < 19 ? (i - 9) * 10 : i < 28 ? (i - 18) * 100 : 1000;
}
uint64_t upper_of(unsigned i) {
  return i < 10 ? i + 1 : i < 19 ? (i - 8) * 10 : (i - 17) * 100;
}

void count(ox_latency_freqtab_t *t, uint64_t v) {
  t->freq[bucket_of(v)]++;
}

void show(const ox_latency_freqtab_t *t, const char *title, bool compact) {
  const bool micro = t->micro != 0;
  uint64_t r = t->milli != 0 ? t->reso_ms : t->reso_us;
  // An unset resolution counts as 1, matching what the add functions do.
  if (r == 0) r = 1;
  const char *unit = micro ? "us" : "ms";
  const char *next_unit = micro ? "ms" : " s";
  const auto lu = [](uint64_t v) { return static_cast<unsigned long>(v); };

  ox_log_msg(3, __FILE__, __LINE__, "------- Latency Frequency Table %s (resolution %lu%s) -------",
             title, lu(r), unit);
  uint64_t total = 0, weighted = 0;
  for (unsigned i = 0; i < OX_LATENCY_BUCKETS; i++) {
    const uint32_t n = t->freq[i];
    total += n;
    // Each sample counts as its bucket's lower bound, so the mean is never above the true one.
    // Buckets 2, 10 and 28 at 100 ms give 1012 * 100 / 3 = 33733 ms.
    weighted += n * lower_of(i);
    if (compact && n == 0) continue;
    uint64_t lo = lower_of(i) * r;
    if (i == OX_LATENCY_BUCKETS - 1) {
      const bool scaled = lo > 1000;
      ox_log_msg(3, __FILE__, __LINE__, "%s [%2d] freq[%4lu%s -       ) %8d", title,
                 static_cast<int>(i), lu(scaled ? lo / 1000 : lo), scaled ? next_unit : unit,
                 static_cast<int>(n));
      continue;
    }
    uint64_t hi = upper_of(i) * r;
    // The upper bound decides the unit for both ends. Exactly 1000 is not scaled, so 900 to 1000
    // us keeps its unit, while 1000 to 2000 ms prints as 1 to 2 s.
    const bool scaled = hi > 1000;
    if (scaled) {
      lo /= 1000;
      hi /= 1000;
    }
    const char *u = scaled ? next_unit : unit;
    ox_log_msg(3, __FILE__, __LINE__, "%s [%2d] freq[%4lu%s - %4lu%s) %8d", title,
               static_cast<int>(i), lu(lo), u, lu(hi), u, static_cast<int>(n));
  }
  ox_log_msg(3, __FILE__, __LINE__, "%s Count : %lu", title, lu(total));
  ox_log_msg(3, __FILE__, __LINE__, "%s Mean  : %lu %s", title,
             lu(total == 0 ? 0 : weighted * r / total), unit);
  ox_log_msg(3, __FILE__, __LINE__, "------- (end) -------");
}

}  // namespace

extern "C" {

void ox_latency_freqtab_add(ox_latency_freqtab_t *t, uint64_t usec) {
  // Two whole-number divisions take microseconds to units of the resolution: 250000 / 100 / 1000
  // gives 2, the bucket for 200 to 300 ms.
  const uint64_t v = (t->reso_ms != 0 ? usec / t->reso_ms : usec) / 1000;
  count(t, v);
  t->milli = 1;
  t->micro = 0;
}

void ox_latency_microfreqtab_add(ox_latency_freqtab_t *t, uint64_t usec) {
  count(t, t->reso_us != 0 ? usec / t->reso_us : usec);
  t->micro = 1;
  t->milli = 0;
}

void ox_latency_freqtab_show_distrib(const ox_latency_freqtab_t *t, const char *title) {
  show(t, title, false);
}

void ox_latency_freqtab_show_distrib_compact(const ox_latency_freqtab_t *t, const char *title) {
  show(t, title, true);
}

// Mode 1 leaves out empty buckets; any other mode prints them all.
void ox_latency_freqtab_show_formatted_distrib(const ox_latency_freqtab_t *t, const char *title,
                                               int mode) {
  show(t, title, mode == 1);
}

// Only the counts go; resolutions and unit flags stay, unlike in ox_latency_tab_reset.
void ox_latency_freqtab_clear(ox_latency_freqtab_t *t) {
  std::memset(t->freq, 0, sizeof t->freq);
}

int ox_latency_tab_reset(ox_latency_freqtab_t *t) {
  std::memset(t, 0, sizeof *t);
  return 0;
}

// Call this before adding samples, since counts already stored would be shown with the new bounds.
void ox_latency_freqtab_set_reso_millisecs(ox_latency_freqtab_t *t, int ms) {
  t->reso_ms = static_cast<uint64_t>(ms);
}

void ox_latency_freqtab_set_reso_microsecs(ox_latency_freqtab_t *t, int us) {
  t->reso_us = static_cast<uint64_t>(us);
}

}  // extern "C"
