#include "oxplatform/oxassert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "oxplatform/oxlog.h"

int g_ox_asserts_active = 1;
int g_ox_asserts_skipped = 0;

extern "C" int ox_assert_arg(int ok) {
  if (ok != 0) return 0;
  if (__atomic_load_n(&g_ox_asserts_active, __ATOMIC_RELAXED) != 0) return EINVAL;
  // Checks are switched off: the caller goes on, and the count tells a test or
  // an operator how often that happened.
  __atomic_fetch_add(&g_ox_asserts_skipped, 1, __ATOMIC_RELAXED);
  return 0;
}

extern "C" void ox_abort_at(const char *file, int line, const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  if (vsnprintf(msg, sizeof msg, fmt, ap) < 0) msg[0] = '\0';
  va_end(ap);
  ox_log_msg(0, file, line, "%s:%d: %s", file ? file : "?", line, msg);
  if (ox_log_is_init() == OX_LOG_SINK_NONE) {
    std::fprintf(stderr, "%s:%d: %s\n", file ? file : "?", line, msg);
  }
  ox_log_flush();
  std::abort();
}
