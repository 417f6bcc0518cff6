/* Socket I/O around a connected stream and socket creation: whole-buffer
 * reads and writes with an optional time-out, scatter and gather, listening
 * and connected sockets from host and service texts, datagrams with the
 * address they were sent to, and interface queries. Every call returns 0 or
 * an errno value unless it says otherwise; a missing required pointer answers
 * 22. Handles are the ox_sock_t of oxsocket.h. */
#ifndef OXPLATFORM_OXSOCKET_IO_H
#define OXPLATFORM_OXSOCKET_IO_H

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "oxplatform/oxsocket.h"
#include "oxplatform/oxtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the whole length from data (any descriptor; a socket whose peer has
 * gone gives EPIPE rather than a signal); *done is the number of bytes
 * written. 0 also when the other end closes first (*done tells how far it
 * got) or, for a non-blocking descriptor, when it would block after some
 * bytes; EAGAIN when it would block before any; else the errno. */
int ox_buf_write(const ox_sock_t *s, const void *data, size_t len, size_t *done);
/* Reads until the whole length is read; results as ox_buf_write. */
int ox_buf_read(const ox_sock_t *s, void *buffer, size_t len, size_t *done);
/* The same with a time-out in seconds: a budget of 100 waits of at most 10 ms
 * each for writability (readability), one before each transfer. 110
 * (ETIMEDOUT) when the budget is used up first; the errno of a failed wait
 * (EINTR included); EINVAL for a negative time-out. A time-out of 0 behaves as the
 * plain call. Transfers on a socket never block past a wait. */
int ox_buf_write_tmout(const ox_sock_t *s, const void *data, size_t len, size_t *done, int timeout);
int ox_buf_read_tmout(const ox_sock_t *s, void *buffer, size_t len, size_t *done, int timeout);

/* readv, writev (without SIGPIPE on a socket) and a peek with recvmsg and
 * MSG_PEEK into count pieces; *len is the number of bytes (0 on failure). */
int ox_sock_readv(const ox_sock_t *s, const struct iovec *pieces, int count, size_t *len);
int ox_sock_writev(const ox_sock_t *s, const struct iovec *pieces, int count, size_t *len);
int ox_sock_peekv(const ox_sock_t *s, const struct iovec *pieces, int count, size_t *len);

/* A socket bound with SO_REUSEADDR to the first usable address of host
 * (absent: the wildcard address) and service, listening with a backlog of
 * 128; family and type are the resolver's hints. *out is the socket, or -1
 * on failure; resolver failures come as ox_sockaddr_ietferror2errno. */
int ox_sock_create_server(const char *host, const char *service, int family, int type,
                          ox_sock_t *out);
/* A socket connected to the first address of host and service that accepts;
 * the last connect's errno when none does. */
int ox_sock_create_client(const char *host, const char *service, int family, int type,
                          ox_sock_t *out);
/* ox_sock_create_client binding each socket first to the IPv4 address text
 * local (optional) with port 0. */
int ox_sock_create_client2(const char *local, const char *host, const char *service, int family,
                           int type, ox_sock_t *out);
/* ox_sock_create_client with each connect bounded by timeout (110 when it
 * runs out); the connected socket is left in blocking mode. A resolver
 * failure returns the resolver's own negative code. */
int ox_sock_create_client_timeout(const char *host, const char *service, int family, int type,
                                  ox_sock_t *out, ox_timeval_t timeout);

/* Asks for the destination address of each datagram (IPV6_2292PKTINFO when
 * ipv6 is set, else IP_PKTINFO). 0, or 1 when the option cannot be set
 * (logged). */
int ox_sock_set_recvmsg_dstaddr(const ox_sock_t *s, int ipv6);
/* Receives one datagram into buffer and writes the address it was sent to
 * into text (size bytes); src (optional) gets the sender. 0 (the datagram's
 * length is not reported), or -1 with errno set: the receive's error,
 * EBADMSG or EMSGSIZE for missing or cut control data, ENOMSG when it
 * carries no destination, ENOSPC when the address text does not fit. */
int ox_sock_recvmsg_dstaddr(const ox_sock_t *s, int ipv6, void *buffer, size_t len, int flags,
                            struct sockaddr_storage *src, char *text, size_t size);

/* The first interface address of this host (IPv4, as the system lists them)
 * that is neither null nor loopback; 1 when there is none. */
int ox_sock_get_1host_ipaddr(struct sockaddr_storage *out);
/* The hardware address of the interface holding addr, asked through the open
 * socket s, as "xx:xx:xx:xx:xx:xx" in text (size bytes). 22 for a null or
 * loopback address; 1 when no interface has it (text untouched); OX_EBUFFER
 * (EBUFFER) when the text does not fit (text emptied). */
int ox_sock_get_mac_addr(const ox_sock_t *s, const struct sockaddr *addr, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
