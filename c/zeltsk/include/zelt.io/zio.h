/* The flat socket interface: the only door between the event-loop side and
 * the transport library. BSD-socket-shaped calls on an opaque handle; each
 * forwards to one transport call or to the logger.
 *
 * A call returns 0 (or the handle, or a byte count) on success and -1 (or
 * ZIO_INVALID_SOCKET) on failure with the error in the calling thread's errno,
 * to be read at once with zio_errno. The option calls return 0 or a positive
 * error number and leave errno alone. */
#ifndef ZELT_IO_ZIO_H
#define ZELT_IO_ZIO_H

#include <stdarg.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A transport socket (opaque). */
typedef void *zio_socket_t;
/* No transport socket. */
extern const zio_socket_t ZIO_INVALID_SOCKET;

/* Log levels: 0 and 1 errors, 2 warnings, 3 information, 4 debug, 5 trace;
 * negative: off. */
typedef int zio_log_level_t;
/* The log sink: level, source file, line, printf format and its arguments. */
typedef void (*zio_log_sink_t)(int level, const char *file, int line, const char *fmt, va_list ap);

/* Interface option numbers at level 6 (IPPROTO_TCP). */
#define ZIO_OPT_DGRAM_SIZE 0
#define ZIO_OPT_RATE_TARGET 1
#define ZIO_OPT_RATE_POLICY 2
#define ZIO_OPT_RATE_RTT_PREDICTOR 3
#define ZIO_OPT_LOG_STATS_INTERVAL 4

/* Starts the transport library once per process; 0, also when started; -1
 * with errno when it could not start (its threads did not start, ENOMEM). */
int zio_lib_init(void);
/* Stops the library and waits (bounded) for its threads. */
void zio_lib_fini(void);
/* "1.1.1." followed by the build identifier. */
const char *zio_lib_version(void);

/* A new socket: domain AF_INET or AF_INET6 (else EAFNOSUPPORT), type
 * SOCK_STREAM (else EPROTOTYPE) with protocol IPPROTO_TCP (else
 * EPROTONOSUPPORT). */
zio_socket_t zio_socket(int domain, int type, int protocol);
int zio_bind(zio_socket_t s, const struct sockaddr *addr, socklen_t len);
/* The backlog is ignored. */
int zio_listen(zio_socket_t s, int backlog);
/* The oldest established child or ZIO_INVALID_SOCKET (errno untouched when
 * none waits, EINVAL on a socket that does not listen). */
zio_socket_t zio_accept(zio_socket_t s, struct sockaddr *addr, socklen_t *len);
/* Connects, with every packet after the handshake protected by AES-128-GCM
 * under a key drawn for the connection. In blocking mode: waits until the
 * connection is established and initialised (0) or failed (-1: ETIMEDOUT,
 * ECONNREFUSED, ECONNRESET, EINVAL, or the UDP set-up's error). In
 * non-blocking mode (zio_ioctl FIONBIO): -1 with EINPROGRESS once the set-up
 * has started (EINVAL or the UDP set-up's error at once); the signal
 * descriptor becomes writable when the connect has succeeded or failed, and
 * SO_ERROR then reads 0 or its error. Closing the socket ends a connect still
 * under way. */
int zio_connect(zio_socket_t s, const struct sockaddr *addr, socklen_t len);
/* Bytes copied, 0 at end of stream, or -1 (EAGAIN when nothing is ready). */
int64_t zio_recv(zio_socket_t s, void *buf, int len);
/* The length (all or nothing), or -1 (EAGAIN when the window is full). */
int64_t zio_send(zio_socket_t s, const void *buf, int len);
/* how: 0 read, 1 write, 2 both; -1 above 2. */
int zio_shutdown(zio_socket_t s, int how);
/* Requests the close; the handle must not be used again. 0. */
int zio_close(zio_socket_t s);
/* The calling thread's errno. */
int zio_errno(void);
/* The peer address cut to *len; *len := its full length. 0. */
int zio_getpeername(zio_socket_t s, struct sockaddr *addr, socklen_t *len);
/* Option calls; level 6 options are interface numbers (ZIO_OPT_). */
int zio_getsockopt(zio_socket_t s, int level, int opt, void *value, socklen_t *len);
int zio_setsockopt(zio_socket_t s, int level, int opt, const void *value, socklen_t len);
/* FIONBIO with a pointer to int; other requests 22. */
int zio_ioctl(zio_socket_t s, unsigned long request, ...);
/* The signal descriptor: readable while data, end of stream or a child
 * waits; writable while the socket takes data. */
int zio_get_signal_fd(zio_socket_t s);
/* The library's log threshold: 5 is stored as 6, negative values as -1. */
void zio_set_log_level(zio_log_level_t level);
zio_log_level_t zio_get_log_level(void);
/* Installs the log sink (and the crash handler) once; 0, or ERANGE for a null
 * sink when none is installed. */
int zio_set_log_sink(zio_log_sink_t sink);

#ifdef __cplusplus
}
#endif

#endif
