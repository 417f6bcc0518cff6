/* The transport socket library: socket-shaped calls over transport
 * connections and listeners. All protocol work runs on the two threads of a
 * manager; a socket handed to zeltsk_close is freed by those threads.
 *
 * Calls that return an int return 0 or -1 with errno set, unless said
 * otherwise; the option calls return 0 or a positive error number and never
 * touch errno. */
#ifndef ZELTSK_ZELTSK_H
#define ZELTSK_ZELTSK_H

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One transport connection or listener (opaque). */
typedef struct zeltsk_socket_s zeltsk_socket_t;
/* A manager: owns sockets and runs their protocol work (opaque). */
typedef struct zeltsk_mgr_s zeltsk_mgr_t;

/* Transport options live at this level (IPPROTO_TCP). */
#define ZELTSK_LEVEL 6
/* Read-only transport options of the socket calls: the current rate (8
 * bytes) and a progress record of six u64 and two u32 fields (56 bytes). */
#define ZELTSK_OPT_RATE 33
#define ZELTSK_OPT_PROGRESS 34
#define ZELTSK_PROGRESS_LEN 56
/* The rate request (write-only): a change of the connection's rate
 * parameters, applied to both directions and negotiated with the peer. Its
 * value is a zsk_rate_request_t; flags say which of its fields count. */
#define ZELTSK_OPT_RATE_REQUEST 6
#define ZSK_RATE_REQ_POLICY 1u
#define ZSK_RATE_REQ_TARGET 2u
#define ZSK_RATE_REQ_MIN 4u
/* The cipher a connect proposes (an int): 0 none, 1 AES-128-GCM (2 and 3
 * propose AES-192 and AES-256 codes, protected with AES-128-GCM all the
 * same). A connect of a socket on which it was not set proposes none. */
#define ZELTSK_OPT_CIPHER 3
#define ZELTSK_CIPHER_NONE 0
#define ZELTSK_CIPHER_AES128 1

/* The value of the rate request. */
typedef struct zsk_rate_request_s {
  /* flags holds ZSK_RATE_REQ_ bits: which of the fields below count. */
  uint32_t flags;
  /* policy is 0 fixed, 1 fair, 2 trickle (with ZSK_RATE_REQ_POLICY). */
  uint32_t policy;
  /* target is the target rate in bit/s (with ZSK_RATE_REQ_TARGET). */
  uint64_t target;
  /* min is the minimum rate in bit/s (with ZSK_RATE_REQ_MIN). */
  uint64_t min;
  /* priority is 1 high, 2 normal (with ZSK_RATE_REQ_POLICY). */
  uint32_t priority;
} zsk_rate_request_t;

/* Starts the library once per process (ids, time, randomness, the global
 * manager and its threads); 0, also when already started. -1 with errno
 * (ENOMEM, or the thread start's error) when it could not start; the library
 * then stays unstarted. */
int zeltsk_lib_init(void);
/* Stops the global manager (bounded: sockets not freed about 5 s after the
 * last close request are freed with a warning) and finalises it. */
void zeltsk_lib_fini(void);

/* A new socket on mgr (null: the global manager), or null with errno. */
zeltsk_socket_t *zeltsk_create(zeltsk_mgr_t *mgr);
/* Binds the UDP endpoint to addr (len bytes; 0 takes the options' address). */
int zeltsk_bind(zeltsk_socket_t *s, const struct sockaddr *addr, socklen_t len);
/* zeltsk_bind with the length of addr's family. */
int zeltsk_bind_sas(zeltsk_socket_t *s, const struct sockaddr_storage *addr);
/* Starts listening on the bound endpoint. */
int zeltsk_listen(zeltsk_socket_t *s);
/* The oldest established child, or null (errno untouched when none waits,
 * EINVAL on a socket that does not listen); its peer is copied into addr
 * (optional, *len bytes in, the full length out). */
zeltsk_socket_t *zeltsk_accept(zeltsk_socket_t *s, struct sockaddr *addr, socklen_t *len);
zeltsk_socket_t *zeltsk_accept_sas(zeltsk_socket_t *s, struct sockaddr_storage *addr);
/* Serves one peer on the socket's own bound endpoint; blocks until connected. */
int zeltsk_accept_inline(zeltsk_socket_t *s);
/* Opens the connection to addr, proposing the cipher of ZELTSK_OPT_CIPHER
 * (none when unset); blocks until both directions are ready
 * unless non-blocking mode is on (then EINPROGRESS: the signal descriptor
 * becomes writable once the connect succeeded or failed, and SO_ERROR reads
 * its outcome once). ETIMEDOUT, ECONNREFUSED, ECONNRESET, EINVAL or the UDP
 * set-up's error. */
int zeltsk_connect(zeltsk_socket_t *s, const struct sockaddr *addr, socklen_t len);
int zeltsk_connect_sas(zeltsk_socket_t *s, const struct sockaddr_storage *addr);
/* Resolves host (arg1 and arg2 go to the resolver) and connects. */
int zeltsk_connect_by_name(zeltsk_socket_t *s, const char *host, void *arg1, void *arg2);
/* Bytes read, 0 at end of stream, or -1 with errno. */
int64_t zeltsk_read(zeltsk_socket_t *s, void *buf, int len);
/* Bytes accepted (all or nothing), or -1 with errno. */
int64_t zeltsk_write(zeltsk_socket_t *s, const void *buf, int len);
/* how: 0 read, 1 write, 2 both; -1 (errno untouched) for how above 2. */
int zeltsk_shutdown(zeltsk_socket_t *s, int how);
/* Requests the close; 0. The socket must not be used afterwards. A connect
 * still under way ends at once. */
int zeltsk_close(zeltsk_socket_t *s);
/* The signal descriptor: readable and writable as the socket is. */
int zeltsk_fd(zeltsk_socket_t *s);
/* The calling thread's errno. */
int zeltsk_errno(void);
/* The peer address, cut to *len; *len := its full length. Always 0. */
int zeltsk_getpeer(zeltsk_socket_t *s, struct sockaddr *addr, socklen_t *len);
int zeltsk_getpeer_sas(zeltsk_socket_t *s, struct sockaddr_storage *addr);
/* The UDP endpoint's local address, like zeltsk_getpeer; or the error of the
 * name query. */
int zeltsk_getname(zeltsk_socket_t *s, struct sockaddr *addr, socklen_t *len);
int zeltsk_getname_sas(zeltsk_socket_t *s, struct sockaddr_storage *addr);
/* Option calls: 0 or a positive error number. */
int zeltsk_getopt(zeltsk_socket_t *s, int level, int opt, void *value, socklen_t *len);
int zeltsk_setopt(zeltsk_socket_t *s, int level, int opt, const void *value, socklen_t len);
int zeltsk_setopt_str(zeltsk_socket_t *s, int level, int opt, const char *text);
int zeltsk_setopt_bool(zeltsk_socket_t *s, int level, int opt, int on);
/* F_GETFL (int *) and F_SETFL (int): only O_NONBLOCK; 0 or 22. */
int zeltsk_fcntl(zeltsk_socket_t *s, int cmd, ...);
/* FIONBIO (int *): non-blocking mode; 0 or 22. */
int zeltsk_ioctl(zeltsk_socket_t *s, unsigned long request, ...);
/* The OUT and IN block sizes; 22 for a null output. */
int zeltsk_stat(zeltsk_socket_t *s, uint32_t *out_block, uint32_t *in_block);

/* A manager of its own (not started), or null. */
zeltsk_mgr_t *zeltsk_mgr_create(void);
/* Stops, finalises and frees *mgr; clears the pointer. */
void zeltsk_mgr_dispose(zeltsk_mgr_t **mgr);
/* Starts and stops the manager's threads; 0. */
int zeltsk_mgr_start(zeltsk_mgr_t *mgr);
int zeltsk_mgr_stop(zeltsk_mgr_t *mgr);
/* Sets an option of the template that later sockets of mgr (null: the
 * global manager) are created with; 0 or a positive error number. */
int zeltsk_mgr_setopt(zeltsk_mgr_t *mgr, int level, int opt, const void *value, socklen_t len);

#ifdef __cplusplus
}
#endif

#endif
