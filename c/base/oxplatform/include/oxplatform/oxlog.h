/* The lower layer's logger: one entry point, numeric levels, one sink per process. */
#ifndef OXPLATFORM_OXLOG_H
#define OXPLATFORM_OXLOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Log levels: -1 off, 0 and 1 errors (0 the most severe), 2 warnings,
 * 3 informational messages, 4 debug, 5 trace. */
typedef int ox_log_level_t;

#define OX_LOG_OFF (-1)
#define OX_LOG_CRIT 0
#define OX_LOG_ERR 1
#define OX_LOG_WARN 2
#define OX_LOG_INFO 3
#define OX_LOG_DEBUG 4
#define OX_LOG_TRACE 5

/* Sink kinds. */
#define OX_LOG_SINK_NONE 0
#define OX_LOG_SINK_SYSLOG 1
#define OX_LOG_SINK_FILE 2
#define OX_LOG_SINK_CALLBACK 3

/* The callback sink: (level, source file, line, printf format, argument list).
 * It is called on the logging thread with no lock held, so it must be safe to
 * call from several threads at once. */
typedef void (*ox_log_sink_t)(int level, const char *file, int line, const char *fmt, va_list ap);

/* Logs one line at a level. Returns -1 when logging is off, 0 when the level is
 * not admitted or no sink is installed, else the sink's result (0; EINVAL for an
 * unknown sink kind; OX_ELOG when a system-log line cannot be formatted). errno is
 * the same afterwards as before. Pass outside text through "%s", never as fmt. */
int ox_log_msg(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Logs through ox_log_msg with the caller's file and line. */
#define OX_LOG(level, ...) ox_log_msg((level), __FILE__, __LINE__, __VA_ARGS__)

/* Admits on level like ox_log_msg but emits the line at level 3, without source
 * file and with line -1. */
int ox_log_vmsg(int level, const char *fmt, va_list ap);
/* Admits the line and dispatches it to the given sink kind, installed or not. */
int ox_log_vmsg_local(int kind, int level, const char *file, int line, const char *fmt, va_list ap);

/* Installs the callback sink (and the crash handler). Returns 0 and changes
 * nothing when a sink is already installed; 34 for a null callback. */
int ox_log_init_function(ox_log_sink_t fn);

/* Sets the threshold; a negative value becomes -1 (off). */
void ox_log_set_level(int level);
/* Returns the threshold. */
int ox_log_get_level(void);
/* Threshold 3 when flag is non-zero, else -1. */
void ox_log_set(int flag);
/* 1 when logging is not off. */
int ox_log_get(void);
/* Threshold 4 when flag is non-zero, else 3. */
void ox_dbg_set(int flag);
/* 1 when the threshold is above 3. */
int ox_dbg_get(void);
/* Threshold 3 for n <= 0, else 3 + n. */
void ox_dbg_set_all(int n);
/* 1 when the threshold is 3. */
int ox_log_is_default_level(void);
/* The installed sink kind (0 when none). */
int ox_log_is_init(void);
/* Logs the calling thread's back-trace at level 1; returns the frame count. */
int ox_log_btrace(void);

/* Installs a file sink (kind 2, path, "-" for standard error only) or the
 * system-log sink (other kinds, arg unused); kind 3 gives EINVAL. Returns 0 when a
 * sink is already installed, else 0 or the set-up's error (EINVAL, ERANGE, ENAMETOOLONG, errno). */
int ox_log_init(int kind, const char *arg);
/* Sets the sink kind: 3 gives EINVAL, 2 the file sink, anything else the system log. */
int _ox_set_logtype(int kind);
/* Installs the system-log sink with an identity when no sink exists; 0. */
int ox_syslog_init(const char *ident);
/* File sink: lines of level at most echo also go to standard error (-1: none). */
void ox_log_set_echo(int echo);
/* File sink: rotation size in MiB, 1 to 4095; other values are ignored. */
void ox_log_set_logfile_size(int mib);
/* File sink: highest rotation number, capped at 250; values <= 0 are ignored. */
void ox_log_set_logfile_count(int count);
/* File sink: opens the next log file when the current one is full; 0 or errno. */
int ox_log_rotate(void);
/* File sink: flushes the current log file. */
void ox_log_flush(void);
/* Uninstalls the sink; 0 or an error of tearing down its lock. */
int ox_log_cleanup(void);

/* Keeps lines logged before a sink exists, to be replayed by ox_log_init. */
int ox_log_enable_pending_log_lines(void);
/* Keeps one line (or emits it when a sink exists meanwhile); 0, ENOMEM or a lock
 * error. */
int ox_log_add_pending_log_line_va_list(int level, const char *fmt, va_list ap);
/* Dispatches a line to the given sink kind unless logging is off; 0. */
int ox_log_pending(int kind, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
