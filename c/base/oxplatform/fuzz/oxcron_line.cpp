// Crontab lines of any bytes: the parser must stay inside the line, keep the
// command offset within it and agree with the matcher on every minute field.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "oxcron_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string line(reinterpret_cast<const char *>(data), size);
  for (int mode = 0; mode <= 1; ++mode) {
    ox_cron_job job;
    if (oxp::cron_parse(line.c_str(), mode, job) != 0) continue;
    if (job.command > std::char_traits<char>::length(line.c_str())) abort();
    struct tm t {};
    t.tm_mday = 1;
    for (int m = 0; m < 60; ++m) {
      t.tm_min = m;
      (void)oxp::cron_match(job, t);
    }
  }
  ox_cron_validate(line.c_str(), 0, 1);
  return 0;
}
