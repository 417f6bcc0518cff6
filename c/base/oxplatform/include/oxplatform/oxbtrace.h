/* Back-traces of the calling thread and the crash handler for fatal signals. */
#ifndef OXPLATFORM_OXBTRACE_H
#define OXPLATFORM_OXBTRACE_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Installs, once per process, the handler that reports a back-trace and
 * aborts on SIGSEGV, SIGILL, SIGFPE, SIGBUS and SIGQUIT, after reading the
 * loaded modules and their symbols for it (a module loaded later shows as a
 * bare address in its report). Returns 0 or the errno of a failed
 * installation. */
int ox_btrace_init(void);
/* Forgets the installation, so the next ox_btrace_init installs again; the
 * handlers stay. */
void ox_btrace_cleanup(void);

/* Captures up to max return addresses into frames (borrowed) and returns their
 * count; stores the frames' hash in *hash when hash is not null. */
int ox_btrace(void **frames, int max, uint32_t *hash);

/* Appends the calling thread's back-trace text (hash line and one line per
 * frame, each ending in "\n") to buf at *off (at 0 when off is null).
 * Returns EINVAL for a null buffer, else 0. */
int ox_btrace_to(char *buf, size_t cap, uint64_t *off);

/* Logs the calling thread's back-trace at level 1; returns the frame count. */
int ox_btrace_log(void);

/* The fatal-signal handler: writes the signal and the back-trace (the texts
 * the log carries at level 1) to standard error alone with write(2), taking
 * no lock (the dynamic loader's included) and allocating nothing, when a log
 * sink is installed and admits level 1; then aborts. */
void _ox_btrace_fault_handler(int sig, siginfo_t *info, void *uctx);

#ifdef __cplusplus
}
#endif

#endif
