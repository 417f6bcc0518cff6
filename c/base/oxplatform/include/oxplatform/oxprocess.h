/* Processes: starting programs (plainly, through the shell, with pipes, detached
 * or as another user), watching and stopping them, the environment, user and
 * group entries, pid files, daemonising and shell-style argument splitting.
 * Results are 0 or an errno value unless a call says otherwise. The calls that
 * fork are meant for single-threaded set-up phases. */
#ifndef OXPLATFORM_OXPROCESS_H
#define OXPLATFORM_OXPROCESS_H

#include <grp.h>
#include <pwd.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most arguments after the program name (the vector also holds the program and
 * the ending null); started through sudo, OX_PROCESS_MAX_SUDO_ARGS. */
#define OX_PROCESS_MAX_ARGS 198
#define OX_PROCESS_MAX_SUDO_ARGS 195

/* Flags of ox_process_forka: close descriptors from 3 up in the child; send
 * standard output or standard error to /dev/null. */
#define OX_PROCESS_CLOSE_FDS 0x2
#define OX_PROCESS_STDOUT_NULL 0x8
#define OX_PROCESS_STDERR_NULL 0x10

/* Flag of ox_process_daemonize_ex: the daemon ends with the set-up's code. */
#define OX_PROCESS_DAEMON_EXIT 0x1

/* States stored by ox_process_wait. */
#define OX_PROCESS_WAIT_ENDED 0
#define OX_PROCESS_WAIT_RUNNING 1
#define OX_PROCESS_WAIT_FAILED 3

/* States stored by ox_process_exited. */
#define OX_PROCESS_RUNNING 0
#define OX_PROCESS_EXITED 1
#define OX_PROCESS_KILLED 2

/* Runs in a forked child before the program starts; a non-zero result ends the
 * child with that status. */
typedef int (*ox_process_child_fn)(int *pid, void *user_data);
/* Runs in a new daemon with the caller's argument and user data. */
typedef int (*ox_process_daemon_fn)(int arg, void *user_data);

/* Starts program with count arguments (the vector is program, args, null),
 * searching PATH; descriptors from 3 up are closed in the child, whose exit
 * status is the errno when the program cannot start. *pid gets the child.
 * ERANGE when count exceeds OX_PROCESS_MAX_ARGS; the errno of fork. */
int ox_process_create(int *pid, const char *program, const char *const *args, int count);
/* Runs command through /bin/sh -c. */
int ox_shell_create(int *pid, const char *command);

/* Starts program with optional pipes to its standard streams. pid, dir, env,
 * fn, in_w, out_r, err_r and user are optional. Each pipe end handed back
 * belongs to the caller. With a run-as user other than the process's own (and
 * the process not root) the program is started through sudo. */
int ox_process_forka(int *pid, const char *program, const char *const *args, int count,
                     const char *dir, char *const *env, int ignored, int flags,
                     ox_process_child_fn fn, void *user_data, int *in_w, int *out_r, int *err_r,
                     const char *user);
/* The same as ox_process_forka. */
int ox_process_fork_v2(int *pid, const char *program, const char *const *args, int count,
                       const char *dir, char *const *env, int ignored, int flags,
                       ox_process_child_fn fn, void *user_data, int *in_w, int *out_r, int *err_r,
                       const char *user);
/* ox_process_spawnas without a user. */
int ox_process_spawn(const char *program, const char *const *args, int count, char *const *env);
/* Starts program detached (new session, double fork) and waits for the middle
 * process only: its exit status (0 once the program was handed over), or 4. */
int ox_process_spawnas(const char *program, const char *const *args, int count, char *const *env,
                       int ignored, const char *const *user);
/* Switches the calling process to *user: groups, root directory (for a home of
 * the form root/./home), group and user ids, USER, LOGNAME, HOME and the home
 * directory. */
int ox_process_runas(int ignored, const char *const *user);
/* Nothing to do on this platform; 0. */
int ox_process_runas_w(void);
/* Makes the process a daemon; the calling process ends with status 0 in the
 * parent. The daemon returns 0, minus a failed set-up step's code (-66 to -70)
 * or minus the absolute result of fn; with OX_PROCESS_DAEMON_EXIT it ends with
 * that code instead. EINVAL when already a daemon. */
int ox_process_daemonize_ex(ox_process_daemon_fn fn, int arg, void *user_data, int ignored1,
                            int ignored2, int flags);

/* Sends SIGTERM to pid when it is above 0. */
int ox_process_kill(int pid);
/* One non-blocking wait for pid; *state is an OX_PROCESS_WAIT_ value. */
int ox_process_wait(int pid, int ignored, int *state);
/* Reaps one ended child of any pid without blocking: 0 when one was reaped. */
int ox_process_waitany(void);
/* One non-blocking wait for pid: *state is an OX_PROCESS_ state; *code the exit
 * status when it exited, -1 when a signal ended it. */
int ox_process_exited(int pid, int *state, int *code);
/* *answer is 0 when pid exists (also when it is not ours to signal), 1 when
 * there is no such process; 22 for a missing pointer or a pid of 0 or less. */
int ox_process_exists(int pid, int *answer);
/* Waits up to timeout_ms for pid to end; *code as ox_process_exited. ETIMEDOUT on
 * time-out. */
int ox_process_wait_for_finished(int pid, int timeout_ms, int *code);
/* The pid held by the handle (-1 for none). */
int ox_process_get_pid(const int *pid);

/* Sets or replaces an environment variable. */
int ox_process_setenv(const char *name, const char *value);
/* Copies a variable's value into buffer; EINVAL when it is not set, OX_EBUFFER when
 * it is cut. */
int ox_process_getenv(const char *name, char *buffer, size_t size);
/* Looks a user up into pw (texts in buf); 2 when there is no such user. */
int ox_process_getpwnam(const char *name, struct passwd *pw, char *buf, size_t size);
/* Looks a group up into gr (texts in buf); 2 when there is no such group. */
int ox_process_getgrnam(const char *name, struct group *gr, char *buf, size_t size);
/* Splits pw's home directory in place at its first "/./" into *root (the part
 * before) and *home (the part after); without one, the whole text is the home
 * and *root is null. root is optional. */
int ox_process_get_dirs(struct passwd *pw, char **home, char **root);
/* Creates prefix/var/run/oxlen/name.pid holding the process id; *path is
 * allocated and owned by the caller until ox_process_destroy_pidfile. An
 * existing file or a link in its place is refused. */
int ox_process_create_pidfile(const char *prefix, const char *name, char **path);
/* Deletes the pid file, frees *path and sets it to null. */
int ox_process_destroy_pidfile(char **path);
/* Splits a command line at blanks, honouring single and double quotes. *args
 * (no ending null) and each word are allocated; the caller frees each word and
 * then the array. EINVAL for an unclosed quote; on failure nothing is left
 * allocated. */
int ox_process_parse_shell_args(const char *text, char ***args, int *count);

#ifdef __cplusplus
}
#endif

#endif
