// Job records, line parsing and minute matching of the cron scheduler.
#ifndef OXPLATFORM_SRC_OXCRON_INTERNAL_H
#define OXPLATFORM_SRC_OXCRON_INTERNAL_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "oxplatform/oxcron.h"

// Bit offsets of the fields in a job's schedule: minutes 0-59, hours 0-23,
// days of the month 1-31, months 1-12, days of the week 0-7.
namespace oxp::cron {
constexpr int kMinute = 0;
constexpr int kHour = 60;
constexpr int kDom = 84;
constexpr int kMonth = 115;
constexpr int kDow = 127;
constexpr int kBits = 135;
}  // namespace oxp::cron

struct ox_cron_job {
  // schedule holds the allowed values, field after field (see oxp::cron).
  std::bitset<oxp::cron::kBits> schedule;
  // flags are OX_CRON_ flags.
  int flags = 0;
  // command is where the command text starts inside line.
  size_t command = 0;
  // line is an owned copy of the whole line.
  char *line = nullptr;
  // user_data is passed to the callback.
  void *user_data = nullptr;
  // callback is called when the job fires.
  ox_cron_fn callback = nullptr;
  // last_fired is when the job last fired, in seconds.
  int64_t last_fired = 0;
  // dead is set once the job was deleted while a pass was in progress.
  bool dead = false;
  // next_retired links deleted jobs kept until the passes end.
  ox_cron_job *next_retired = nullptr;
};

namespace oxp {

// Parses line into job (schedule, flags, command); job.line is not touched.
// 0, or -1 when the line is refused in the given mode.
int cron_parse(const char *line, int mode, ox_cron_job &job);

// True when the broken-down minute t (month 0-11, weekday 0-6) is one the
// job's schedule allows.
bool cron_match(const ox_cron_job &job, const struct tm &t);

}  // namespace oxp

#endif
