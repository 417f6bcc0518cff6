/*
 * Supplies sinks that do nothing, under the same names as the real ones, so a program links one
 * set or the other.
 */
#include "oxlog_internal.h"

namespace oxp {

int syslog_vmsg(int, const char *, va_list) { return 0; }
int file_vmsg(int, const char *, va_list) { return 0; }
// Fails with an error number, so ox_log_init for a file returns it and installs no sink.
int file_sink_init(const char *) { return 22; }
void syslog_sink_init(const char *) {}
void file_sink_cleanup() {}
void syslog_sink_cleanup() {}
void file_sink_flush() {}

}  // namespace oxp
