// Socket handles and options with the base library's error convention, and the
// single-datagram calls that take receive timestamps by timer level.
#include "oxplatform/oxsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxsockaddr.h"

namespace {

// Wraps Linux socket calls so that a failure comes back as an error number in the return value,
// with 0 for success. Options reach the kernel through setopt and getopt, which also catch null
// arguments; multicast joins first build their kernel request from IPv4 texts. The UDP send and
// receive differ: they return a byte count, or -1 with errno set. Their caller passes a timer
// level, which ox_sock_timer_level can choose, and the receive uses it to find the datagram's
// time. The state kept here is two process-wide counters that thin out log lines.
constexpr const char *kSrc = "c/base/oxplatform/src/oxsocket";

// Gives a bad argument one shape: the assertion hook runs first, then EINVAL is the result. The
// UDP calls assign that result to errno, so whatever the hook did to errno is overwritten.
int arg_error() {
  ox_assert_arg(0);
  return EINVAL;
}

// Turns the -1 and errno of setsockopt into a plain error number. The value must point to at least
// len readable bytes, since the kernel copies that many.
int setopt(const ox_sock_t *s, int level, int option, const void *value, socklen_t len) {
  if (!s || !value) return arg_error();
  return setsockopt(s->fd, level, option, value, len) == 0 ? 0 : errno;
}

// len is a by-value copy that the kernel updates, so a caller is not told when fewer bytes than
// asked for were written.
int getopt(const ox_sock_t *s, int level, int option, void *value, socklen_t len) {
  if (!s || !value) return arg_error();
  return getsockopt(s->fd, level, option, value, &len) == 0 ? 0 : errno;
}

// Reads the flags before writing them, because F_SETFL replaces the whole set and would otherwise
// drop flags such as O_APPEND. The flag belongs to the open file description, so descriptors made
// with dup change mode together.
int set_status_flag(const ox_sock_t *s, bool nonblocking) {
  if (!s) return arg_error();
  const int flags = fcntl(s->fd, F_GETFL);
  if (flags < 0) return errno;
  const int want = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return fcntl(s->fd, F_SETFL, want) == 0 ? 0 : errno;
}

// Receive times are on the clock the transport computes with, the monotonic
// clock of ox_time_gettimeofday, so a receive time and "now" can be
// subtracted. Without a kernel stamp the receive time is the clock now.
void clock_time(ox_timeval_t *when) {
  ox_time_gettimeofday(when);
}

// The kernel stamps datagrams on the wall clock: the stamp keeps its age (the
// wall clock now minus the stamp) and is moved onto the monotonic clock. An
// age below 0 (the wall clock was set back since) counts as 0.
void from_wall_stamp(const timeval &stamp, ox_timeval_t *when) {
  // For example, with the monotonic clock at 100.0 s, the wall clock at 5000.2 s and a stamp of
  // 4999.9 s, secs is 1 and age is 1000000 + (200000 - 900000) = 300000, so the result is 99 s and
  // 700000 us.
  ox_timeval_t mono{}, wall{};
  ox_time_gettimeofday(&mono);
  ox_time_getsystimeofday(&wall, nullptr);
  const int64_t mono_us = mono.tv_sec * 1000000 + mono.tv_usec;
  // Whole seconds first, bounded, so that no product can overflow.
  int64_t secs = wall.tv_sec - static_cast<int64_t>(stamp.tv_sec);
  // One second below zero is enough to keep: the microsecond parts differ by less than a second,
  // so the age stays negative and becomes 0 below.
  if (secs < -1) secs = -1;
  // A stamp from long before the monotonic clock began, such as one near zero, is cut here before
  // the multiplication.
  if (secs > mono.tv_sec + 1) secs = mono.tv_sec + 1;
  int64_t age = secs * 1000000 + (wall.tv_usec - static_cast<int64_t>(stamp.tv_usec));
  if (age < 0) age = 0;
  // The monotonic clock has no time before its zero, so an age beyond it would give a negative
  // receive time.
  if (age > mono_us) age = mono_us;
  const int64_t at = mono_us - age;
  when->tv_sec = at / 1000000;
  when->tv_usec = at % 1000000;
}

// Counts an occurrence of a condition that may hold for every datagram and
// tells whether to log it: the 1st, 2nd, 4th, 8th, ... of the process.
bool worth_a_line(std::atomic<uint64_t> &count) {
  // fetch_add returns the old value, so the added 1 makes n count from 1, and threads calling at
  // once each get a different n. Relaxed order is enough because no other data depends on the
  // counter.
  const uint64_t n = count.fetch_add(1, std::memory_order_relaxed) + 1;
  // A power of two has one bit set, and subtracting 1 clears it: 8 & 7 is 0 and is logged, while 6
  // & 5 is 4 and is not.
  return (n & (n - 1)) == 0;
}

std::atomic<uint64_t> g_stamp_fallbacks{0};
std::atomic<uint64_t> g_truncated{0};

// Length of the address as sendmsg needs it. For a family not listed, the kernel is told to read a
// whole sockaddr_storage, so the caller's address must then be that large.
socklen_t addr_len(const sockaddr *a) {
  switch (a->sa_family) {
    // clang-format off
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    case AF_UNIX: return sizeof(sockaddr_un);
    default: return sizeof(sockaddr_storage);
  }
  // clang-format on
}

// Accepts dotted-quad text, not host names. inet_pton returns 0 for text that is no address and
// sets no errno for it, hence the separate EINVAL; -1 is the case where errno holds the reason.
int parse_ipv4(const char *text, in_addr *out) {
  if (!text) return EINVAL;
  const int rc = inet_pton(AF_INET, text, out);
  return rc == 1 ? 0 : rc == 0 ? EINVAL : errno;
}

// Clears the whole storage first, so the port and padding handed to the kernel are 0 rather than
// stack contents.
void ipv4_sockaddr(sockaddr_storage *ss, in_addr a) {
  std::memset(ss, 0, sizeof *ss);
  auto *sin = reinterpret_cast<sockaddr_in *>(ss);
  sin->sin_family = AF_INET;
  sin->sin_addr = a;
}

}  // namespace

extern "C" {

int ox_sock_init(void) {
  return 0;
}
void ox_sock_fini(void) {}

// On success the handle is set to -1, so a second close gives EBADF instead of closing a
// descriptor that has since been reused.
int ox_sock_close(ox_sock_t *s) {
  if (!s) return arg_error();
  if (close(s->fd) == 0) {
    s->fd = -1;
    return 0;
  }
  const int err = errno;
  // Linux releases the descriptor even when close fails (EINTR, EIO): keeping
  // the number would make a later close hit whatever reuses it.
  if (err != EBADF) s->fd = -1;
  return err;
}

// A socket with no connection has nothing left to shut down, so ENOTCONN counts as success.
int ox_sock_shutdown(const ox_sock_t *s, int how) {
  if (!s) return arg_error();
  if (shutdown(s->fd, how) == 0 || errno == ENOTCONN) return 0;
  return errno;
}

int ox_sock_shutdown_rw(const ox_sock_t *s) {
  return ox_sock_shutdown(s, SHUT_RDWR);
}

int ox_sock_set_nonblocking(const ox_sock_t *s) {
  return set_status_flag(s, true);
}
int ox_sock_set_blocking(const ox_sock_t *s) {
  return set_status_flag(s, false);
}

// On success the flag receives the O_NONBLOCK bit itself, not 1: test it against zero. On failure
// it is set to -1, which is also nonzero, so look at the return value first.
int ox_sock_get_nonblocking(const ox_sock_t *s, int *flag) {
  if (!s || !flag) return arg_error();
  const int flags = fcntl(s->fd, F_GETFL);
  if (flags < 0) {
    *flag = -1;
    return errno;
  }
  *flag = flags & O_NONBLOCK;
  return 0;
}

int ox_sock_is_nonblocking_safe(void) {
  return 0;
}

int ox_sock_ioctl(const ox_sock_t *s, unsigned long request, void *arg) {
  if (!s) return arg_error();
  return ioctl(s->fd, request, arg) == 0 ? 0 : errno;
}

// Checks its own pointer because ox_sock_ioctl passes arg on unchecked; a null socket is left for
// that call to catch. The result is the number of bytes received but not yet read.
int ox_sock_get_tcp_inq_size(const ox_sock_t *s, int *bytes) {
  if (!bytes) return arg_error();
  return ox_sock_ioctl(s, FIONREAD, bytes);
}

// For TCP this counts bytes still in the send queue, including those sent but not yet acknowledged
// by the peer.
int ox_sock_get_tcp_outq_size(const ox_sock_t *s, int *bytes) {
  if (!bytes) return arg_error();
  return ox_sock_ioctl(s, TIOCOUTQ, bytes);
}

int ox_sock_set_flag(const ox_sock_t *s, int level, int option, const int *value) {
  return setopt(s, level, option, value, sizeof(int));
}

int ox_sock_get_flag(const ox_sock_t *s, int level, int option, int *value) {
  return getopt(s, level, option, value, sizeof(int));
}

// The caller must supply room for two handles. Both are filled in together after success, and
// neither is touched when socketpair fails.
int ox_sock_pair_unix(ox_sock_t *pair, int) {
  if (!pair) return arg_error();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return errno;
  pair[0].fd = fds[0];
  pair[1].fd = fds[1];
  return 0;
}

int ox_sock_pair_ex(ox_sock_t *pair, int type) {
  return ox_sock_pair_unix(pair, type);
}
int ox_sock_pair(ox_sock_t *pair) {
  return ox_sock_pair_unix(pair, SOCK_STREAM);
}

// clang-format off
#define OX_SOCK_INT_OPTION_(name, level, option)                              \
  int ox_sock_set_##name(const ox_sock_t *s, const int *value) {              \
    return ox_sock_set_flag(s, level, option, value);                         \
  }                                                                           \
  int ox_sock_get_##name(const ox_sock_t *s, int *value) {                    \
    return ox_sock_get_flag(s, level, option, value);                         \
  }
// clang-format on
OX_SOCK_INT_OPTION_(reuseaddr, SOL_SOCKET, SO_REUSEADDR)
OX_SOCK_INT_OPTION_(priority, SOL_SOCKET, SO_PRIORITY)
OX_SOCK_INT_OPTION_(broadcast, SOL_SOCKET, SO_BROADCAST)
OX_SOCK_INT_OPTION_(bindtodevice, SOL_SOCKET, SO_BINDTODEVICE)
OX_SOCK_INT_OPTION_(timestamp, SOL_SOCKET, SO_TIMESTAMP)
OX_SOCK_INT_OPTION_(tcp_keepalive, SOL_SOCKET, SO_KEEPALIVE)
OX_SOCK_INT_OPTION_(ip_options, IPPROTO_IP, IP_OPTIONS)
OX_SOCK_INT_OPTION_(ip_pktinfo, IPPROTO_IP, IP_PKTINFO)
OX_SOCK_INT_OPTION_(ip_tos, IPPROTO_IP, IP_TOS)
OX_SOCK_INT_OPTION_(ip_ttl, IPPROTO_IP, IP_TTL)
OX_SOCK_INT_OPTION_(ip_rcverr, IPPROTO_IP, IP_RECVERR)
OX_SOCK_INT_OPTION_(ip_mcast_loop, IPPROTO_IP, IP_MULTICAST_LOOP)
OX_SOCK_INT_OPTION_(ip_mcast_ttl, IPPROTO_IP, IP_MULTICAST_TTL)
OX_SOCK_INT_OPTION_(tcp_nodelay, IPPROTO_TCP, TCP_NODELAY)
OX_SOCK_INT_OPTION_(tcp_keepcnt, IPPROTO_TCP, TCP_KEEPCNT)
OX_SOCK_INT_OPTION_(tcp_keepidl, IPPROTO_TCP, TCP_KEEPIDLE)
OX_SOCK_INT_OPTION_(tcp_keepitvl, IPPROTO_TCP, TCP_KEEPINTVL)
OX_SOCK_INT_OPTION_(tcp_linger, IPPROTO_TCP, TCP_LINGER2)
#undef OX_SOCK_INT_OPTION_

int ox_sock_set_ip_mtudiscover(const ox_sock_t *s, const int *value) {
  // On Linux 1 is IP_PMTUDISC_WANT, but callers use it to mean "on", so it is raised to
  // IP_PMTUDISC_DO, which is 2. Other values pass unchanged. The getter returns the kernel's
  // value, so a 1 set here reads back as 2.
  if (!value) return arg_error();
  const int v = *value == 1 ? IP_PMTUDISC_DO : *value;
  return ox_sock_set_flag(s, IPPROTO_IP, IP_MTU_DISCOVER, &v);
}

int ox_sock_get_ip_mtudiscover(const ox_sock_t *s, int *value) {
  return ox_sock_get_flag(s, IPPROTO_IP, IP_MTU_DISCOVER, value);
}

int ox_sock_set_linger(const ox_sock_t *s, const int *value) {
  if (!value) return arg_error();
  // Lingering is switched on whatever the value, and the seconds are cut to 16 bits: 65541
  // (0x10005) becomes 5 and -1 becomes 65535. A value of 0 does not switch lingering off; on TCP
  // it makes close drop unsent data and reset the connection.
  const linger l = {1, static_cast<int>(static_cast<unsigned>(*value) & 0xFFFFu)};
  return setopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int ox_sock_get_linger(const ox_sock_t *s, int *value) {
  if (!value) return arg_error();
  linger l{};
  const int rc = getopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // Hands back the seconds alone, so a caller cannot tell from them whether lingering is enabled.
  if (rc == 0) *value = l.l_linger;
  return rc;
}

int ox_sock_set_ip_dontfrag(const ox_sock_t *, const int *) {
  return OX_EUNIMPL;
}
int ox_sock_get_ip_dontfrag(const ox_sock_t *, int *) {
  return OX_EUNIMPL;
}

// Reading SO_ERROR also clears it in the kernel. Keep the value, because a second call no longer
// reports the same error.
int ox_sock_get_error(const ox_sock_t *s, int *value) {
  return ox_sock_get_flag(s, SOL_SOCKET, SO_ERROR, value);
}

int ox_sock_get_type(const ox_sock_t *s, int *value) {
  return ox_sock_get_flag(s, SOL_SOCKET, SO_TYPE, value);
}

// The kernel keeps these as int: read an int and widen it, so no byte of the
// caller's 64-bit variable is left stale, and never let a large value wrap.
// clang-format off
#define OX_SOCK_U64_OPTION_(name, option)                                     \
  int ox_sock_set_##name(const ox_sock_t *s, const uint64_t *value) {         \
    if (!value) return arg_error();                                           \
    const int v = *value > INT_MAX ? INT_MAX : static_cast<int>(*value);      \
    return ox_sock_set_flag(s, SOL_SOCKET, option, &v);                       \
  }                                                                           \
  int ox_sock_get_##name(const ox_sock_t *s, uint64_t *value) {               \
    if (!value) return arg_error();                                           \
    int v = 0;                                                                \
    const int rc = ox_sock_get_flag(s, SOL_SOCKET, option, &v);               \
    if (rc == 0) *value = static_cast<uint64_t>(static_cast<unsigned>(v));    \
    return rc;                                                                \
  }
// clang-format on
OX_SOCK_U64_OPTION_(rcvbuf, SO_RCVBUF)
OX_SOCK_U64_OPTION_(rcvlowat, SO_RCVLOWAT)
OX_SOCK_U64_OPTION_(sndbuf, SO_SNDBUF)
OX_SOCK_U64_OPTION_(sndlowat, SO_SNDLOWAT)
#undef OX_SOCK_U64_OPTION_

int ox_sock_set_ip_mcast_if(const ox_sock_t *s, const struct in_addr *value) {
  return setopt(s, IPPROTO_IP, IP_MULTICAST_IF, value, sizeof(in_addr));
}

int ox_sock_get_ip_mcast_if(const ox_sock_t *s, struct in_addr *value) {
  return getopt(s, IPPROTO_IP, IP_MULTICAST_IF, value, sizeof(in_addr));
}

int ox_sock_add_ip_mcast_membership(const ox_sock_t *s, const struct ip_mreq *value) {
  return setopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, value, sizeof(ip_mreq));
}

int ox_sock_drp_ip_mcast_membership(const ox_sock_t *s, const struct ip_mreq *value) {
  return setopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, value, sizeof(ip_mreq));
}

int ox_sock_mcast_join(const ox_sock_t *s, const char *group, const char *iface) {
  if (!s || !group) return arg_error();
  // The zeroed request leaves the interface index at 0 when iface is null, which lets the kernel
  // choose the interface. A non-null iface must resolve, or the join fails with the lookup's
  // error.
  group_req req{};
  if (iface) {
    if (int rc = ox_sock_if_addrtoindex(iface, &req.gr_interface)) return rc;
  }
  in_addr g{};
  if (int rc = parse_ipv4(group, &g)) return rc;
  ipv4_sockaddr(&req.gr_group, g);
  return setopt(s, IPPROTO_IP, MCAST_JOIN_GROUP, &req, sizeof req);
}

int ox_sock_mcast_join_source_group_(const ox_sock_t *s, const char *group, const char *iface,
                                     const char *source) {
  // Unlike the wrapper below, this needs a source. Group and source are both parsed before the
  // kernel is called, so bad text leaves the memberships as they were.
  if (!s || !group || !source) return arg_error();
  group_source_req req{};
  if (iface) {
    if (int rc = ox_sock_if_addrtoindex(iface, &req.gsr_interface)) return rc;
  }
  in_addr g{}, src{};
  if (int rc = parse_ipv4(group, &g)) return rc;
  if (int rc = parse_ipv4(source, &src)) return rc;
  ipv4_sockaddr(&req.gsr_group, g);
  ipv4_sockaddr(&req.gsr_source, src);
  return setopt(s, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &req, sizeof req);
}

int ox_sock_mcast_join_source_group(const ox_sock_t *s, const char *group, const char *iface,
                                    const char *source) {
  // A null or empty source means any sender, so the request becomes a plain group join.
  if (source && *source) return ox_sock_mcast_join_source_group_(s, group, iface, source);
  return ox_sock_mcast_join(s, group, iface);
}

int ox_sock_timer_level(const ox_sock_t *s, int *level) {
  if (!level) return arg_error();
  // Probes by switching the option on and then off. After a successful probe timestamps are off,
  // so a caller that goes on with the CMSG level has to enable SO_TIMESTAMP itself to get stamps.
  // A refused option is no error here: it selects the IOCTL level and still returns 0.
  const int on = 1, off = 0;
  if (ox_sock_set_timestamp(s, &on) != 0) {
    ox_log_msg(5, kSrc, __LINE__, "setsockopt(SO_TIMESTAMP,1) failed");
    *level = OX_SOCK_TIMER_KERNEL_IOCTL;
    return 0;
  }
  if (ox_sock_set_timestamp(s, &off) != 0) {
    ox_log_msg(5, kSrc, __LINE__, "setsockopt(SO_TIMESTAMP,0) failed");
    *level = OX_SOCK_TIMER_KERNEL_IOCTL;
    return 0;
  }
  *level = OX_SOCK_TIMER_KERNEL_CMSG;
  return 0;
}

ssize_t ox_sock_send_udp_ts(const ox_sock_t *s, const void *data, size_t len, int flags,
                            const struct sockaddr *dst, int level) {
  if (!s || (!data && len)) {
    errno = arg_error();
    return -1;
  }
  ssize_t n;
  if (level == OX_SOCK_TIMER_KERNEL_CMSG) {
    iovec iov{const_cast<void *>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr *>(dst);
    // A null dst gives length 0, so the datagram goes to the connected peer.
    msg.msg_namelen = dst ? addr_len(dst) : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    n = sendmsg(s->fd, &msg, flags);
  } else {
    // dst is not used at this level: the socket must already be connected.
    n = send(s->fd, data, len, flags);
  }
  if (n < static_cast<ssize_t>(len)) {
    const int err = errno;
    ox_log_msg(5, kSrc, __LINE__,
               level == OX_SOCK_TIMER_KERNEL_CMSG
                   ? "ox_send_udp_pkt_ts(sock_snd_dat,snd_buf), sendmsg"
                   : "ox_send_udp_pkt_ts(sock_snd_dat,snd_buf), send");
    // Logging may change errno, so the saved value is put back before returning.
    errno = err;
    return -1;
  }
  return n;
}

ssize_t ox_sock_recv_udp_ts(const ox_sock_t *s, void *buf, size_t size, int flags,
                            struct sockaddr_storage *src, int level, ox_timeval_t *when) {
  // src may be null when the sender is of no interest. It is filled in at the CMSG level; at the
  // other two levels it is left untouched.
  if (!s || !when || (!buf && size)) {
    errno = arg_error();
    return -1;
  }
  const bool cmsg = level == OX_SOCK_TIMER_KERNEL_CMSG;
  if (!cmsg && level != OX_SOCK_TIMER_KERNEL_IOCTL && level != OX_SOCK_TIMER_CLOCK) {
    ox_log_msg(4, kSrc, __LINE__, "invalid timer precision level");
    errno = EINVAL;
    return -1;
  }
  // recvmsg at every level: only its flags tell a datagram that did not fit.
  // The control buffer has room for the stamp and for other control messages
  // (packet-info) that the socket may deliver as well.
  iovec iov{buf, size};
  // The CMSG macros read cmsghdr structures straight from this buffer, so it needs their
  // alignment.
  alignas(cmsghdr) char control[128];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (cmsg) {
    msg.msg_name = src;
    msg.msg_namelen = src ? sizeof *src : 0;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  const ssize_t n = recvmsg(s->fd, &msg, flags);
  if (n < 0) {
    const int err = errno;
    ox_log_msg(4, kSrc, __LINE__,
               cmsg ? "recvmsg(udp_fd) bytes=%zd size=%d error=%d"
                    : "recv(udp_fd) bytes=%zd size=%d error=%d",
               n, static_cast<int>(size), err);
    errno = err;
    return -1;
  }
  // A datagram longer than the buffer lost its tail: it is refused, never
  // handed on as if it were whole.
  if (msg.msg_flags & MSG_TRUNC) {
    if (worth_a_line(g_truncated))
      ox_log_msg(4, kSrc, __LINE__, "udp datagram longer than size=%d refused (%lu so far)",
                 static_cast<int>(size),
                 static_cast<unsigned long>(g_truncated.load(std::memory_order_relaxed)));
    errno = EMSGSIZE;
    return -1;
  }
  if (cmsg) {
    // A cut control area (MSG_CTRUNC) may have lost the stamp: only a whole
    // stamp message is taken.
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      // The exact length test ensures that a full timeval is present before it is copied.
      if (c->cmsg_len == CMSG_LEN(sizeof(timeval)) && c->cmsg_level == SOL_SOCKET &&
          c->cmsg_type == SO_TIMESTAMP) {
        timeval tv;
        // Copied rather than read through a cast pointer, which keeps clear of alignment and
        // aliasing rules.
        std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
        from_wall_stamp(tv, when);
        return n;
      }
    }
    // A socket without SO_TIMESTAMP meets this with every datagram.
    if (worth_a_line(g_stamp_fallbacks))
      ox_log_msg(4, kSrc, __LINE__,
                 "Warning: Extracting timestamp failed, falling back to gettimeofday");
  } else if (level == OX_SOCK_TIMER_KERNEL_IOCTL) {
    // SIOCGSTAMP reports the stamp of the last datagram passed to the process, so it must follow
    // the receive, and another receive on the same socket in between would change the answer.
    timeval tv{};
    if (ox_sock_ioctl(s, SIOCGSTAMP, &tv) == 0) {
      from_wall_stamp(tv, when);
      return n;
    }
    ox_log_msg(4, kSrc, __LINE__, "Warning: SIOCGSTAMP failed, falling back to gettimeofday");
  }
  // Reached at the clock level and when no stamp was found. The time is taken after recvmsg
  // returns, so it includes any time the datagram spent queued.
  clock_time(when);
  return n;
}

}  // extern "C"
