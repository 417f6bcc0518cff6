// Crontab line parsing, minute matching and calendar stepping.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "oxcron_internal.h"

namespace {

using oxp::cron::kDom;
using oxp::cron::kDow;
using oxp::cron::kHour;
using oxp::cron::kMinute;
using oxp::cron::kMonth;

// read_value stops its search at the closing null pointer; a name's position plus the field's
// name_base gives its value.
const char *const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                                   "aug", "sep", "oct", "nov", "dec", nullptr};
const char *const kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

struct Field {
  int offset;                // first bit of the field in the schedule
  int lo;                    // smallest value
  int hi;                    // largest value
  const char *const *names;  // names of the values from name_base, or null
  int name_base;
  int star_flag;  // flag set by a plain "*"
};

// The order is that of the fields in a line, as parse_fields goes through the table by index. Days
// of the week run to 7, so Sunday owns two bits.
const Field kFields[5] = {
    {kMinute, 0, 59, nullptr, 0, 0},
    {kHour, 0, 23, nullptr, 0, 0},
    {kDom, 1, 31, nullptr, 0, OX_CRON_DOM_STAR},
    {kMonth, 1, 12, kMonthNames, 1, 0},
    {kDow, 0, 7, kDayNames, 0, OX_CRON_DOW_STAR},
};

struct Keyword {
  const char *text;      // keyword after the at sign, with its blank
  const char *schedule;  // the five fields it stands for, or null
  int flags;
};

const Keyword kKeywords[] = {
    {"reboot ", nullptr, OX_CRON_REBOOT | OX_CRON_DOM_STAR | OX_CRON_DOW_STAR},
    {"yearly ", "0 0 1 1 *", OX_CRON_DOM_STAR | OX_CRON_DOW_STAR},
    {"annually ", "0 0 1 1 *", OX_CRON_DOM_STAR | OX_CRON_DOW_STAR},
    {"monthly ", "0 0 1 * *", OX_CRON_DOM_STAR | OX_CRON_DOW_STAR},
    {"weekly ", "0 0 * * 0", OX_CRON_DOM_STAR | OX_CRON_DOW_STAR},
    {"daily ", "0 0 * * *", OX_CRON_DOM_STAR | OX_CRON_DOW_STAR},
    {"midnight ", "0 * * * *", OX_CRON_DOM_STAR | OX_CRON_DOW_STAR},
    {"hourly ", "0 * * * *", OX_CRON_DOM_STAR | OX_CRON_DOW_STAR},
};

// clang-format off
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Only a blank or the end of the text closes a field, so a tab makes the line invalid.
bool field_end(char c) { return c == '\0' || c == ' '; }
bool value_end(char c) { return field_end(c) || c == ',' || c == '-' || c == '/'; }
// clang-format on

void skip_blanks(const char *&p) {
  while (*p == ' ') ++p;
}

// Reads decimal digits; values beyond any field's range saturate so they stay
// out of range instead of wrapping into it.
bool read_number(const char *&p, int &v) {
  if (!is_digit(*p)) return false;
  long x = 0;
  while (is_digit(*p)) {
    // 99999999999 stops growing at 9999999, which fits an int and lies outside each field's range;
    // the loop still consumes the remaining digits.
    if (x < 1000000) x = x * 10 + (*p - '0');
    ++p;
  }
  v = static_cast<int>(x);
  return true;
}

// Names must match in full length, in either case: "Dec" is at index 11 and gives 1 + 11 = 12,
// while "sunday" is refused. Numbers are not checked against the range here; set_value and
// set_range do that.
bool read_value(const char *&p, const Field &f, int &v) {
  if (is_digit(*p)) return read_number(p, v);
  if (!is_alpha(*p)) return false;
  const char *start = p;
  while (is_alpha(*p)) ++p;
  if (f.names == nullptr) return false;
  const size_t len = static_cast<size_t>(p - start);
  for (int i = 0; f.names[i] != nullptr; ++i) {
    if (std::strlen(f.names[i]) == len && strncasecmp(f.names[i], start, len) == 0) {
      v = f.name_base + i;
      return true;
    }
  }
  return false;
}

// Reads the step after a '/': digits, not 0, followed by a list or field end.
bool read_step(const char *&p, int &step) {
  if (!read_number(p, step) || step == 0) return false;
  return field_end(*p) || *p == ',';
}

bool in_range(const Field &f, int v) {
  return v >= f.lo && v <= f.hi;
}

// A value out of range is dropped without an error, so minute 61 parses but sets nothing. Bits
// count from lo: day 13 goes to 84 + 13 - 1 = 96.
void set_value(ox_cron_job &job, const Field &f, int v) {
  if (in_range(f, v)) job.schedule.set(static_cast<size_t>(f.offset + v - f.lo));
}

// With step 1, a range that is reversed or has an end out of bounds sets nothing, as in "55-65"
// for minutes. With a larger step the values are filtered one by one, so "50-70/5" keeps 50 and
// 55.
void set_range(ox_cron_job &job, const Field &f, int a, int b, int step) {
  if (step == 1) {
    if (!in_range(f, a) || !in_range(f, b) || a > b) return;
  }
  for (long v = a; v <= b; v += step) set_value(job, f, static_cast<int>(v));
}

bool parse_field(const char *&p, const Field &f, ox_cron_job &job) {
  int last_end = -1;  // end of the last range given in this field
  for (;;) {
    if (*p == '*') {
      ++p;
      if (*p == '/') {
        ++p;
        int step = 0;
        if (!read_step(p, step)) return false;
        set_range(job, f, f.lo, f.hi, step);
      } else if (field_end(*p)) {
        set_range(job, f, f.lo, f.hi, 1);
        job.flags |= f.star_flag;
      } else {
        return false;
      }
      last_end = f.hi;
    } else {
      int a = 0;
      if (!read_value(p, f, a) || !value_end(*p)) return false;
      if (*p == '-') {
        ++p;
        int b = 0;
        if (!read_value(p, f, b) || !value_end(*p) || *p == '-') return false;
        int step = 1;
        if (*p == '/') {
          ++p;
          if (!read_step(p, step)) return false;
        }
        set_range(job, f, a, b, step);
        last_end = b;
      } else if (*p == '/') {
        ++p;
        int step = 0;
        if (!read_step(p, step)) return false;
        // A single value with a step runs to the end of the last range in the field: in
        // "0-10,40-50,3/20" it adds 3, 23 and 43. With no range before it, as in "5/10", it sets
        // nothing.
        if (last_end >= 0) set_range(job, f, a, last_end, step);
      } else {
        set_value(job, f, a);
      }
    }
    if (*p == ',') {
      ++p;
      continue;
    }
    return field_end(*p);
  }
}

// Checks the text after the schedule against the mode.
int finish(const char *line, const char *p, int mode, ox_cron_job &job) {
  job.command = static_cast<size_t>(p - line);
  if (mode == OX_CRON_MODE_COMMAND) return *p != '\0' ? 0 : -1;
  return *p == '\0' ? 0 : -1;
}

int parse_fields(const char *line, const char *p, int mode, ox_cron_job &job) {
  for (int i = 0; i < 5; ++i) {
    if (!parse_field(p, kFields[i], job)) return -1;
    skip_blanks(p);
    // A bare schedule may stop early: "0 0" is accepted with the last three fields empty, and
    // cron_match can never succeed without a month bit.
    if (*p == '\0' && i < 4) {
      job.command = static_cast<size_t>(p - line);
      return mode == OX_CRON_MODE_SCHEDULE ? 0 : -1;
    }
  }
  return finish(line, p, mode, job);
}

}  // namespace

namespace oxp {

// On -1 the job may hold the fields read so far, so callers must not use it.
int cron_parse(const char *line, int mode, ox_cron_job &job) {
  job.schedule.reset();
  job.flags = 0;
  job.command = 0;
  if (line == nullptr || line[0] == '\0') return -1;
  const char *p = line;
  skip_blanks(p);
  if (*p != '@') return parse_fields(line, p, mode, job);
  ++p;
  for (const Keyword &k : kKeywords) {
    const size_t n = std::strlen(k.text);
    if (strncasecmp(p, k.text, n) != 0) continue;
    if (k.schedule != nullptr) {
      const char *s = k.schedule;
      // This stores a command offset into the keyword's own text; finish below replaces it with
      // one into line.
      if (parse_fields(k.schedule, s, OX_CRON_MODE_SCHEDULE, job) != 0) return -1;
    }
    job.flags = k.flags;
    p += n;
    skip_blanks(p);
    return finish(line, p, mode, job);
  }
  return -1;
}

bool cron_match(const ox_cron_job &job, const struct tm &t) {
  const auto &s = job.schedule;
  // An unchecked value could land in the neighbouring field, as hour 24 would test bit 60 + 24 =
  // 84, the first day of the month.
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 ||
      t.tm_min > 59 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_wday < 0 || t.tm_wday > 6) {
    return false;
  }
  if (!s.test(static_cast<size_t>(kMonth + t.tm_mon)) ||
      !s.test(static_cast<size_t>(kHour + t.tm_hour)) ||
      !s.test(static_cast<size_t>(kMinute + t.tm_min))) {
    return false;
  }
  // Day of the week 7 is Sunday as well as 0.
  const bool dow = s.test(static_cast<size_t>(kDow + t.tm_wday)) ||
                   (t.tm_wday == 0 && s.test(static_cast<size_t>(kDow + 7)));
  const bool dom = s.test(static_cast<size_t>(kDom + t.tm_mday - 1));
  // When both day fields are restricted, either is enough: "0 0 13 * 5" fires on the 13th and on
  // Fridays. A plain star has all its bits set, so asking for both leaves the decision to the
  // other field.
  if (job.flags & (OX_CRON_DOM_STAR | OX_CRON_DOW_STAR)) return dow && dom;
  return dow || dom;
}

}  // namespace oxp

namespace {

bool leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// mon counts from 0, so 1 is February; year is the full year, not the offset from 1900 kept in
// struct tm.
int month_days(int mon, int year) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon == 1 && leap_year(year)) return 29;
  return kDays[mon];
}

}  // namespace

extern "C" {

int ox_cron_validate(const char *line, int keywords_allowed, int mode) {
  if (line == nullptr) return -1;
  // An at sign anywhere counts, the command included, so "mail me@host" is refused too.
  if (!keywords_allowed && std::strchr(line, '@') != nullptr) return -1;
  ox_cron_job scratch;
  return oxp::cron_parse(line, mode, scratch);
}

// Borrows from minute to hour, day, month and year, without a time zone or a library call. The
// fields must be consistent on entry, since nothing is normalised; tm_sec stays as it is.
void ox_cron_submin(struct tm *t) {
  if (t == nullptr) return;
  if (t->tm_min > 0) {
    --t->tm_min;
    return;
  }
  t->tm_min = 59;
  if (t->tm_hour > 0) {
    --t->tm_hour;
    return;
  }
  t->tm_hour = 23;
  t->tm_wday = t->tm_wday == 0 ? 6 : t->tm_wday - 1;
  if (t->tm_mday > 1) {
    --t->tm_mday;
    --t->tm_yday;
    return;
  }
  if (t->tm_mon > 0) {
    --t->tm_mon;
    // tm_mon is already the earlier month here, so stepping back from 1 March 2024 gives day 29.
    t->tm_mday = month_days(t->tm_mon, t->tm_year + 1900);
    --t->tm_yday;
    return;
  }
  t->tm_mon = 11;
  t->tm_mday = 31;
  --t->tm_year;
  // tm_yday counts from 0 and tm_year was lowered first: from 1 January 2025 the result is 365,
  // the last day of the leap year 2024.
  t->tm_yday = leap_year(t->tm_year + 1900) ? 365 : 364;
}

}  // extern "C"
