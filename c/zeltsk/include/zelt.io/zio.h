/* The flat socket interface of the transport: BSD-socket-shaped calls on an
 * opaque handle, the only door between the event-loop side and the transport
 * library. Unless a call says otherwise it returns 0 (or the handle, or a byte
 * count) on success and -1 (or ZIO_INVALID_SOCKET) on failure, with the error
 * in the calling thread's errno, to be read at once with zio_errno(). */
#ifndef ZELT_IO_ZIO_H
#define ZELT_IO_ZIO_H

#include <stdarg.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque handle to one transport socket (a connection or a listener). The
 * interface never looks inside it and never checks it: callers compare their
 * handle with ZIO_INVALID_SOCKET before every call. */
typedef struct zeltsk_socket_s *zio_socket_t;

/* The null handle: no transport socket. */
extern const zio_socket_t ZIO_INVALID_SOCKET;

/* Log levels of the lower layer: 0 and 1 errors (0 the most severe), 2
 * warnings, 3 informational, 4 debug, 5 trace; negative switches logging off.
 * A message is written when its level is at most the threshold (initially 3). */
typedef int zio_log_level_t;

/* The log sink: (level, source file, line, printf format, argument list) of
 * each admitted message; called on whatever thread logs. */
typedef void (*zio_log_sink_t)(int level, const char *file, int line, const char *fmt, va_list ap);

/* Interface option numbers at level 6 (IPPROTO_TCP), each translated to one
 * transport option; 5 and above are refused by the transport with 22. */
#define ZIO_OPT_DGRAM_SIZE 0
#define ZIO_OPT_RATE_TARGET 1
#define ZIO_OPT_RATE_POLICY 2
#define ZIO_OPT_RATE_RTT_PREDICTOR 3
#define ZIO_OPT_LOG_STATS_INTERVAL 4

/* Starts the transport library once per process (ids, time base, random
 * seeding, the global manager and its two threads); 0, also when started. */
int zio_lib_init(void);
/* Stops the global manager and returns once its threads have ended. */
void zio_lib_fini(void);
/* A constant text: "1.1.1." followed by the build identifier. */
const char *zio_lib_version(void);

/* Creates a transport socket: domain AF_INET or AF_INET6 (else EAFNOSUPPORT),
 * type SOCK_STREAM (else EPROTOTYPE) with protocol IPPROTO_TCP (else
 * EPROTONOSUPPORT). The caller owns the handle until zio_close. */
zio_socket_t zio_socket(int domain, int type, int protocol);
/* Binds the socket's own UDP socket to the address (length 16 or 28). */
int zio_bind(zio_socket_t s, const struct sockaddr *addr, socklen_t addrlen);
/* Makes a bound socket a listener; the backlog is ignored. */
int zio_listen(zio_socket_t s, int backlog);
/* Takes the oldest established child of a listener, or returns
 * ZIO_INVALID_SOCKET: an empty queue leaves errno untouched, a socket that is
 * not listening sets EINVAL. addr and addrlen may both be null. */
zio_socket_t zio_accept(zio_socket_t s, struct sockaddr *addr, socklen_t *addrlen);
/* Connects, blocking until the connection is established and initialised (0)
 * or has failed (-1: ETIMEDOUT, ECONNREFUSED, ECONNRESET, EINVAL, or the UDP
 * set-up's error). */
int zio_connect(zio_socket_t s, const struct sockaddr *addr, socklen_t addrlen);
/* Copies up to len bytes into buf: the count, 0 at end of stream, or -1 with
 * EAGAIN when nothing is ready (it never blocks) or ETIMEDOUT. */
int64_t zio_recv(zio_socket_t s, void *buf, int len);
/* Takes all len bytes as one transmit buffer and returns len, or takes nothing
 * and returns -1 with EAGAIN (send window full), ECONNRESET (writing was shut
 * down), ETIMEDOUT or ENOMEM. */
int64_t zio_send(zio_socket_t s, const void *buf, int len);
/* Ends reading (0), writing (1) or both (2); how above 2 returns -1. */
int zio_shutdown(zio_socket_t s, int how);
/* Requests the close and gives the handle up: it must not be used again; the
 * transport threads free the socket once its close has finished. 0. */
int zio_close(zio_socket_t s);
/* The calling thread's errno as the last failed call left it. */
int zio_errno(void);
/* The peer address cut to *addrlen; *addrlen := its full length. 0. */
int zio_getpeername(zio_socket_t s, struct sockaddr *addr, socklen_t *addrlen);
/* Reads an option (level 6 through the interface's option numbers, other
 * levels unchanged). Returns 0 or a positive error number; errno untouched.
 * Level 1 option 4 (SO_ERROR) yields and clears the connection's failure. */
int zio_getsockopt(zio_socket_t s, int level, int optname, void *optval, socklen_t *optlen);
/* Sets an option, translated as zio_getsockopt. Returns 0 or a positive error
 * number; errno untouched. Level 1 option 2 (SO_REUSEADDR) is accepted and
 * ignored. */
int zio_setsockopt(zio_socket_t s, int level, int optname, const void *optval, socklen_t optlen);
/* Passes request and its argument on (FIONBIO with a pointer to int switches
 * non-blocking mode; other requests 22). */
int zio_ioctl(zio_socket_t s, unsigned long request, ...);
/* The socket's signal descriptor: readable while data, end of stream or an
 * established child waits, writable while the socket can take data. It
 * belongs to the socket: never read, write or close it. */
int zio_get_signal_fd(zio_socket_t s);

/* Sets the library's threshold: 5 is stored as 6, a negative value as -1. */
void zio_set_log_level(zio_log_level_t level);
/* The library's current threshold. */
zio_log_level_t zio_get_log_level(void);
/* Installs the sink (and, once per process, the crash back-trace handler) when
 * none is installed yet; a later call changes nothing. 0; 34 for a null sink
 * with none installed. */
int zio_set_log_sink(zio_log_sink_t sink);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_IO_ZIO_H */
