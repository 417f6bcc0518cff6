/* Socket handles, descriptor calls, socket options, multicast joins and single
 * timestamped datagrams. Every call returns 0 or the errno of the failed system
 * call unless it says otherwise. */
#ifndef OXPLATFORM_OXSOCKET_H
#define OXPLATFORM_OXSOCKET_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "oxplatform/oxtime.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ip_mreq;

/* A socket handle; a pair is two adjacent handles. */
typedef struct ox_sock_s {
  /* fd is the descriptor; -1 means closed. */
  int fd;
} ox_sock_t;

/* Timer levels: how a received datagram gets its receive time. */
#define OX_SOCK_TIMER_KERNEL_CMSG 1  /* SO_TIMESTAMP control message */
#define OX_SOCK_TIMER_KERNEL_IOCTL 2 /* SIOCGSTAMP after the receive */
#define OX_SOCK_TIMER_CLOCK 3        /* the clock after the receive */

/* Start-up and shut-down of the socket layer: nothing to do here; 0. */
int ox_sock_init(void);
void ox_sock_fini(void);

/* Closes the descriptor and sets it to -1. On failure returns the errno; the
 * handle becomes -1 too (the descriptor is gone), except for EBADF, which
 * leaves it as it was. */
int ox_sock_close(ox_sock_t *s);
/* shutdown (how: 0 read, 1 write, 2 both); ENOTCONN counts as success. */
int ox_sock_shutdown(const ox_sock_t *s, int how);
/* ox_sock_shutdown with 2. */
int ox_sock_shutdown_rw(const ox_sock_t *s);
/* Set or clear O_NONBLOCK in the descriptor's status flags. */
int ox_sock_set_nonblocking(const ox_sock_t *s);
int ox_sock_set_blocking(const ox_sock_t *s);
/* *flag := the O_NONBLOCK bit (2048 or 0); -1 when the flags cannot be read. */
int ox_sock_get_nonblocking(const ox_sock_t *s, int *flag);
/* 0: non-blocking mode needs no special care on this platform. */
int ox_sock_is_nonblocking_safe(void);
/* ioctl on the descriptor. */
int ox_sock_ioctl(const ox_sock_t *s, unsigned long request, void *arg);
/* Bytes waiting to be read (FIONREAD) and bytes not yet sent (TIOCOUTQ). */
int ox_sock_get_tcp_inq_size(const ox_sock_t *s, int *bytes);
int ox_sock_get_tcp_outq_size(const ox_sock_t *s, int *bytes);
/* setsockopt and getsockopt of a 4-byte int. */
int ox_sock_set_flag(const ox_sock_t *s, int level, int option, const int *value);
int ox_sock_get_flag(const ox_sock_t *s, int level, int option, int *value);
/* A connected Unix-domain stream pair in pair[0] and pair[1], whatever type is
 * asked for. */
int ox_sock_pair_unix(ox_sock_t *pair, int type);
int ox_sock_pair_ex(ox_sock_t *pair, int type);
int ox_sock_pair(ox_sock_t *pair);

/* Socket options: each set passes *value to setsockopt, each get lets
 * getsockopt fill it. */
#define OX_SOCK_INT_OPTION_(name)                               \
  int ox_sock_set_##name(const ox_sock_t *s, const int *value); \
  int ox_sock_get_##name(const ox_sock_t *s, int *value);
OX_SOCK_INT_OPTION_(reuseaddr)      /* SO_REUSEADDR */
OX_SOCK_INT_OPTION_(priority)       /* SO_PRIORITY */
OX_SOCK_INT_OPTION_(broadcast)      /* SO_BROADCAST */
OX_SOCK_INT_OPTION_(bindtodevice)   /* SO_BINDTODEVICE, 4 bytes of value */
OX_SOCK_INT_OPTION_(timestamp)      /* SO_TIMESTAMP */
OX_SOCK_INT_OPTION_(tcp_keepalive)  /* SO_KEEPALIVE */
OX_SOCK_INT_OPTION_(ip_options)     /* IP_OPTIONS, 4 bytes of value */
OX_SOCK_INT_OPTION_(ip_pktinfo)     /* IP_PKTINFO */
OX_SOCK_INT_OPTION_(ip_tos)         /* IP_TOS */
OX_SOCK_INT_OPTION_(ip_ttl)         /* IP_TTL */
OX_SOCK_INT_OPTION_(ip_rcverr)      /* IP_RECVERR */
OX_SOCK_INT_OPTION_(ip_mtudiscover) /* IP_MTU_DISCOVER; set passes 1 as IP_PMTUDISC_DO */
OX_SOCK_INT_OPTION_(ip_mcast_loop)  /* IP_MULTICAST_LOOP */
OX_SOCK_INT_OPTION_(ip_mcast_ttl)   /* IP_MULTICAST_TTL */
OX_SOCK_INT_OPTION_(tcp_nodelay)    /* TCP_NODELAY */
OX_SOCK_INT_OPTION_(tcp_keepcnt)    /* TCP_KEEPCNT */
OX_SOCK_INT_OPTION_(tcp_keepidl)    /* TCP_KEEPIDLE */
OX_SOCK_INT_OPTION_(tcp_keepitvl)   /* TCP_KEEPINTVL */
OX_SOCK_INT_OPTION_(tcp_linger)     /* TCP_LINGER2 */
OX_SOCK_INT_OPTION_(linger)         /* SO_LINGER: set turns lingering on for the
                                       low 16 bits (unsigned) of the value, in
                                       seconds; get gives the seconds */
OX_SOCK_INT_OPTION_(ip_dontfrag)    /* not on this platform: always OX_EUNIMPL */
#undef OX_SOCK_INT_OPTION_
/* SO_ERROR and SO_TYPE (read only). */
int ox_sock_get_error(const ox_sock_t *s, int *value);
int ox_sock_get_type(const ox_sock_t *s, int *value);

/* Sizes and low-water marks as 64-bit values. The kernel keeps an int: a get
 * widens it, a set passes values above INT_MAX as INT_MAX. */
#define OX_SOCK_U64_OPTION_(name)                                    \
  int ox_sock_set_##name(const ox_sock_t *s, const uint64_t *value); \
  int ox_sock_get_##name(const ox_sock_t *s, uint64_t *value);
OX_SOCK_U64_OPTION_(rcvbuf)   /* SO_RCVBUF */
OX_SOCK_U64_OPTION_(rcvlowat) /* SO_RCVLOWAT */
OX_SOCK_U64_OPTION_(sndbuf)   /* SO_SNDBUF */
OX_SOCK_U64_OPTION_(sndlowat) /* SO_SNDLOWAT */
#undef OX_SOCK_U64_OPTION_

/* IP_MULTICAST_IF: the IPv4 address of the outgoing interface. */
int ox_sock_set_ip_mcast_if(const ox_sock_t *s, const struct in_addr *value);
int ox_sock_get_ip_mcast_if(const ox_sock_t *s, struct in_addr *value);
/* IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP with an ip_mreq. */
int ox_sock_add_ip_mcast_membership(const ox_sock_t *s, const struct ip_mreq *value);
int ox_sock_drp_ip_mcast_membership(const ox_sock_t *s, const struct ip_mreq *value);

/* Joins the IPv4 group (address text) on the interface whose IPv4 address text
 * is iface (optional: the default interface). 22 for a group that is no IPv4
 * address; interface lookup errors are returned unchanged. */
int ox_sock_mcast_join(const ox_sock_t *s, const char *group, const char *iface);
/* A source-specific join when source is given and not empty, else
 * ox_sock_mcast_join. */
int ox_sock_mcast_join_source_group(const ox_sock_t *s, const char *group, const char *iface,
                                    const char *source);
/* The source-specific join itself. */
int ox_sock_mcast_join_source_group_(const ox_sock_t *s, const char *group, const char *iface,
                                     const char *source);

/* Probes kernel receive timestamps: *level := 1 when SO_TIMESTAMP can be
 * switched (it is left off), else 2. Always 0. */
int ox_sock_timer_level(const ox_sock_t *s, int *level);
/* Sends one datagram: at level 1 with sendmsg to dst (optional), otherwise with
 * send on the connected socket. The bytes sent, or -1 when fewer than len went
 * out (errno set by the call when it failed). */
ssize_t ox_sock_send_udp_ts(const ox_sock_t *s, const void *data, size_t len, int flags,
                            const struct sockaddr *dst, int level);
/* Receives one datagram into buf and its receive time into *when, on the
 * monotonic clock of ox_time_gettimeofday (so it compares with "now"):
 * level 1 from the kernel's control message, level 2 from SIOCGSTAMP (the
 * kernel's wall-clock stamps keep their age), level 3 from the clock; the
 * first two fall back to the clock (at level 1 the warning is logged for the
 * 1st, 2nd, 4th, ... fallback of the process, not for every datagram). src
 * (optional) gets the sender at level 1 only. The bytes received, or -1; a
 * datagram longer than size is consumed and refused: -1 with errno EMSGSIZE
 * (90), so a cut datagram is never taken for a whole one. */
ssize_t ox_sock_recv_udp_ts(const ox_sock_t *s, void *buf, size_t size, int flags,
                            struct sockaddr_storage *src, int level, ox_timeval_t *when);

#ifdef __cplusplus
}
#endif

#endif
