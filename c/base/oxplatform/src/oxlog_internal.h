// Internal interface between the logger's entry point and its sinks.
#pragma once

#include <cstdarg>

namespace oxp {

// Level tags of the system-log and file sinks, by level.
inline constexpr const char *g_levelstr[6] = {"ERR", "ERR", "LOG", "LOG", "DBG", "TR"};

// Dispatches one admitted line to the system-log sink; 0 or OX_ELOG.
int syslog_vmsg(int level, const char *fmt, va_list ap);
// Dispatches one admitted line to the file sink; 0.
int file_vmsg(int level, const char *fmt, va_list ap);
// Sets up the file sink on a path ("-" for standard error only); 0 or an error.
int file_sink_init(const char *path);
// Opens the system log with an identity (may be null).
void syslog_sink_init(const char *ident);
// Tears the sinks down.
void file_sink_cleanup();
void syslog_sink_cleanup();
// Flushes the current log file.
void file_sink_flush();

}  // namespace oxp
