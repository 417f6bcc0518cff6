/* Threads with a minimum stack, sleeps and liveness. */
#ifndef OXPLATFORM_OXTHREAD_H
#define OXPLATFORM_OXTHREAD_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A thread handle. */
typedef pthread_t ox_thread_t;
/* A thread's start function. */
typedef void *(*ox_thread_start_t)(void *arg);

/* The smallest stack a thread is started with, in bytes. */
#define OX_THREAD_MIN_STACK (256 * 1024)

/* Starts start(arg) on a new thread with at least OX_THREAD_MIN_STACK of
 * stack. With out the thread is joinable and its handle stored there; without
 * it the thread is detached. 0, EINVAL for a null start, or the POSIX error. */
int ox_thread_spawn(ox_thread_t *out, ox_thread_start_t start, void *arg);
/* Waits for t to end (its exit value is dropped): 0, EINVAL for a null handle, or
 * the POSIX error. */
int ox_thread_join(ox_thread_t t);
/* Sleeps ms milliseconds: 0, EINVAL for a negative ms, or errno. */
int ox_thread_sleep(int ms);
/* The calling thread's handle. */
ox_thread_t ox_thread_self(void);
/* *t, or 0 for a null t. */
ox_thread_t ox_thread_getid(const ox_thread_t *t);
/* Ends the calling thread. */
void ox_thread_exit(int code) __attribute__((noreturn));
/* 1 while t, started by ox_thread_spawn, has not ended, or when t is the
 * calling thread; else 0. */
int ox_thread_alive(ox_thread_t t);

#ifdef __cplusplus
}
#endif

#endif
