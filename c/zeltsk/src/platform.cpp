/*
 * Opens, sizes, binds and connects datagram sockets, compares their addresses, and reads and
 * writes the packet-info records that name a datagram's local address. For set-up, create_udp_sock
 * has ox_dgram_sock make the socket and size its buffers, then binds it with ox_sock_bind_range;
 * the caller's socket is written only once all of that has succeeded. Set-up failures pass through
 * error() into the caller's record, whose sys_errno doubles as the running status. On the receive
 * side, _sock_set_recvdstaddr has to be on before _recvmsg_dstaddr can find a destination through
 * pktinfo_parse, while pktinfo_build makes the matching record for sending.
 */
#include "platform.h"

#include <endian.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxsockaddr.h"
#include "log_prefix.h"

namespace zsk {
namespace {}  // namespace

// The text is emptied first, so a null address still yields a string that can be printed.
addr_text::addr_text(const sockaddr *addr) {
  text[0] = '\0';
  if (addr != nullptr) ox_sockaddr_str_to(addr, text, sizeof text, nullptr, 0);
}

int error(zelt_error_t *r, int code, int sys_errno, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zelt_verror(r, code, fmt, ap);
  va_end(ap);
  if (r == nullptr)
    return sys_errno != 0 ? sys_errno : zelterrno2syserr(static_cast<unsigned>(code));
  // The first system number stays: after EADDRINUSE, a second call with ECONNREFUSED still returns
  // EADDRINUSE, although the record's code becomes the newer one. A caller that reuses a record
  // has to clear sys_errno itself.
  if (r->sys_errno == 0)
    r->sys_errno = sys_errno != 0 ? sys_errno : zelterrno2syserr(static_cast<unsigned>(code));
  return r->sys_errno;
}

socklen_t sockaddr_len(int family) {
  switch (family) {
    // clang-format off
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    case AF_UNIX: return sizeof(sockaddr_un);
    default: return 0;
  }
  // clang-format on
}

uint16_t sockaddr_port(const sockaddr_storage &a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
  return 0;
}

// Tries requested, then half of it, and so on, judging each try by the size read back. With a
// system cap of 212,992 the read-back is 425,984, so a request of 10,485,760 ends at the fifth
// try: 655,360 was asked for, and 425,984 is at least its half, 327,680.
ssize_t _set_buf(const char *prefix, const ox_sock_t *s, int option, int requested, int minimum) {
  const char *name = option == SO_SNDBUF ? "socket snd buffer" : "socket rcv buffer";
  int size = requested;
  for (;;) {
    // Catches a request of zero or less before the option is touched.
    if (size <= 0) return -ERANGE;
    int rc = ox_sock_set_flag(s, SOL_SOCKET, option, &size);
    // ENOBUFS is no failure here: the size in force is read back and the loop may go on with a
    // smaller request.
    if (rc != 0 && rc != ENOBUFS) {
      OX_LOG(2, "%sCould not set %s size, errno=%s(%d)", pfx(prefix), name, ox_errno2str(rc), rc);
      return -rc;
    }
    int got = 0;
    rc = ox_sock_get_flag(s, SOL_SOCKET, option, &got);
    if (rc != 0) {
      OX_LOG(2, "%sCould not get %s size, errno=%s(%d)", pfx(prefix), name, ox_errno2str(rc), rc);
      return -rc;
    }
    // The system reports twice what it grants, so a read-back of at least
    // half the size tried means the whole grant was had.
    size /= 2;
    if (got >= size || (minimum != 0 && got >= minimum)) return got;
    // size is already the next value to try, so the loop gives up before it would ask for less
    // than minimum. With minimum 0 this never applies.
    if (size < minimum) {
      OX_LOG(2, "%sCould not setup %s. Requested %d bytes, minimum %d bytes", pfx(prefix), name,
             requested, minimum);
      return -ERANGE;
    }
  }
}

int ox_dgram_sock(zelt_error_t *err, ox_sock_t *out, int family, int reuse, int snd_min,
                  int snd_max, int rcv_min, int rcv_max) {
  const char *prefix = pfx(err->log_prefix);
  // Cleared because error() keeps an older number, and because the steps below read this field to
  // learn whether an earlier one failed.
  err->sys_errno = 0;
  ox_sock_t s{-1};
  if (family != AF_UNIX && family != AF_INET && family != AF_INET6) {
    OX_LOG(1, "%sox_dgram_sock: bad address family", prefix);
    return error(err, 48, EAFNOSUPPORT, "Bad address family");
  }
  s.fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) {
    // errno is copied at once, since the calls made inside error() may change it.
    const int e = errno;
    return error(err, 48, e, nullptr);
  }
  if (ox_sock_set_nonblocking(&s) != 0) OX_LOG(2, "ox_dgram_sock failed to set non-blocking");
  // Reuse has to be on before the bind in create_udp_sock, or a port that is already shared would
  // be refused. The result is not read here because a failure is left in err->sys_errno, which the
  // next test checks.
  if (reuse != 0 && family != AF_UNIX) ox_sock_reuse_port(err, &s);
  // The buffers are sized whether or not port reuse was asked for.
  if (err->sys_errno == 0) {
    ssize_t got = _set_buf(prefix, &s, SO_SNDBUF, snd_max, snd_min);
    // A failure comes back as a negated errno, so -got is the positive number again. A size of 0
    // also counts as a failure; error() then derives the system number from the code.
    if (got < 1) {
      error(err, 46, static_cast<int>(-got), nullptr);
    } else {
      OX_LOG(4, "%sdgram sock snd buffer requested %d bytes, received %zd bytes", prefix, snd_max,
             got);
      got = _set_buf(prefix, &s, SO_RCVBUF, rcv_max, rcv_min);
      if (got < 1) {
        error(err, 45, static_cast<int>(-got), nullptr);
      } else {
        OX_LOG(4, "%sdgram sock rcv buffer requested %d bytes, received %zd bytes", prefix, rcv_max,
               got);
      }
    }
  }
  // Every failure after the socket was opened meets here, so the descriptor is closed in one place
  // and *out stays as it was.
  if (err->sys_errno != 0) {
    OX_LOG(1, "%sCould not create DGRAM socket", prefix);
    ox_sock_close(&s);
    return err->sys_errno;
  }
  *out = s;
  return 0;
}

int ox_sock_reuse_port(zelt_error_t *err, const ox_sock_t *s) {
  const int on = 1;
  const int rc = ox_sock_set_flag(s, SOL_SOCKET, SO_REUSEPORT, &on);
  if (rc == 0) return 0;
  OX_LOG(1, "%sSet socket port reuse - errno=%d", pfx(err->log_prefix), rc);
  return error(err, 44, rc, nullptr);
}

int create_udp_sock(zelt_error_t *err, ox_sock_t *out, const sockaddr *addr, uint16_t range,
                    int reuse, int snd_min, int snd_max, int rcv_min, int rcv_max) {
  const char *prefix = pfx(err->log_prefix);
  sockaddr_storage a{};
  if (addr != nullptr) {
    const socklen_t len = sockaddr_len(addr->sa_family);
    // An unknown family has length 0, so only a plain sockaddr is copied. That is enough to carry
    // the family to ox_dgram_sock, which rejects it with code 48.
    memcpy(&a, addr, len != 0 ? len : sizeof(sockaddr));
  } else {
    a.ss_family = AF_INET;  // the wildcard address, port 0
  }
  ox_sock_t s{-1};
  int rc = ox_dgram_sock(err, &s, a.ss_family, reuse, snd_min, snd_max, rcv_min, rcv_max);
  if (rc == 0) {
    rc = ox_sock_bind_range(prefix, &s, reinterpret_cast<const sockaddr *>(&a), range);
    if (rc != 0)
      rc = error(err, 47, rc, "Error binding socket to port: %s(%d)", ox_errno2str(rc), rc);
  }
  if (rc != 0) {
    OX_LOG(1, "%sCould not create UDP socket", prefix);
    // Reached with s.fd still -1 when ox_dgram_sock failed, and with an open descriptor when only
    // the bind did.
    ox_sock_close(&s);
    return rc;
  }
  *out = s;
  return 0;
}

int ox_sock_bind_range(const char *prefix, const ox_sock_t *s, const sockaddr *addr,
                       uint16_t range) {
  const int family = addr->sa_family;
  const socklen_t len = sockaddr_len(family);
  if (len == 0) {
    OX_LOG(1, "%sbind_range: unknown address family.", pfx(prefix));
    return EINVAL;
  }
  sockaddr_storage a{};
  // Works on a copy, because the loop below rewrites the port and addr belongs to the caller.
  memcpy(&a, addr, len);
  auto *sa = reinterpret_cast<sockaddr *>(&a);
  const uint16_t start = sockaddr_port(a);
  // With port 0 the system picks a free port, and a path has no port, so there is nothing to step
  // through and one bind decides.
  if (family == AF_UNIX || start == 0) {
    if (range != 0)
      OX_LOG(2, "%sfixme: bind_range requested port=0  with non-zero range:%hu", pfx(prefix),
             range);
    if (bind(s->fd, sa, len) == 0) return 0;
    const int e = errno;
    OX_LOG(5, "bind_range: errno=%d addr=%s", e, addr_text(sa).text);
    return e;
  }
  // The range never wraps: the last port tried is 65,535 at most.
  const uint32_t last = start + static_cast<uint32_t>(range) > 65535 ? 65535 : start + range;
  // port is wider than 16 bits so that the loop can end when last is 65,535; a uint16_t would wrap
  // to 0 and never pass it. From 65,534 with range 10, just 65,534 and 65,535 are tried.
  for (uint32_t port = start; port <= last; ++port) {
    ox_sock_set_port(sa, static_cast<uint16_t>(port));
    if (bind(s->fd, sa, len) == 0) return 0;
    const int e = errno;
    OX_LOG(5, "bind_range: errno=%d addr=%s", e, addr_text(sa).text);
    // Only a taken port leads to the next one; any other errno ends the search.
    if (e != EADDRINUSE) {
      OX_LOG(1, "%sbind_range: failed, errno=%d", pfx(prefix), e);
      return e;
    }
  }
  if (range != 0) OX_LOG(1, "%sbind udp socket failed: range exceeded (%d)", pfx(prefix), range);
  return EADDRINUSE;
}

int ox_sock_connect(const ox_sock_t *s, const sockaddr *addr) {
  if (s == nullptr || addr == nullptr) {
    OX_LOG(1, "ox_sock_connect: called with bad argument");
    return EINVAL;
  }
  const socklen_t len = sockaddr_len(addr->sa_family);
  // On a datagram socket, connecting to AF_UNSPEC would dissolve the existing association. Its
  // length is 0 here, so it is refused before the system call.
  if (len == 0) {
    OX_LOG(1, "ox_sock_connect: called with AF_UNSPEC addr");
    return EINVAL;
  }
  return connect(s->fd, addr, len) == 0 ? 0 : errno;
}

int ox_sock_name(const ox_sock_t *s, sockaddr_storage *out) {
  // If the call then fails, *out reads as family 0 and not as some earlier address.
  memset(out, 0, sizeof *out);
  socklen_t len = sizeof *out;
  return getsockname(s->fd, reinterpret_cast<sockaddr *>(out), &len) == 0 ? 0 : errno;
}

int ox_sock_peer(const ox_sock_t *s, sockaddr_storage *out) {
  memset(out, 0, sizeof *out);
  socklen_t len = sizeof *out;
  return getpeername(s->fd, reinterpret_cast<sockaddr *>(out), &len) == 0 ? 0 : errno;
}

// ipv6 has to match the socket's family: the IPv6 option fails on an AF_INET socket, and that
// errno is returned.
int _sock_set_recvdstaddr(const ox_sock_t *s, int ipv6) {
  const int on = 1;
  if (ipv6 != 0) {
    // The RFC 3542 option also reports the destination of IPv4 datagrams
    // that reach a dual-stack socket (as mapped addresses).
    const int rc = ox_sock_set_flag(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on);
    if (rc != 0)
      OX_LOG(5, "ox_sock_set_recvmsg_dstaddr: ERROR setsockopt IPV6_PKTINFO, errno %d", rc);
    return rc;
  }
  const int rc = ox_sock_set_flag(s, IPPROTO_IP, IP_PKTINFO, &on);
  if (rc != 0)
    OX_LOG(5, "ox_sock_set_recvmsg_dstaddr: setsockopt(sock, SOL_IP, IP_PKTINFO) errno %d", rc);
  return rc;
}

int ox_sockaddr_cmp(const sockaddr *a, const sockaddr *b) {
  if (a->sa_family != b->sa_family) return a->sa_family < b->sa_family ? -1 : 1;
  switch (a->sa_family) {
    case AF_INET: {
      const auto *x = reinterpret_cast<const sockaddr_in *>(a);
      const auto *y = reinterpret_cast<const sockaddr_in *>(b);
      // Compared as numbers, not with memcmp: the receive thread compares a
      // sender's address per datagram, and a call per compare shows.
      const uint32_t xa = ntohl(x->sin_addr.s_addr), ya = ntohl(y->sin_addr.s_addr);
      if (xa != ya) return xa < ya ? -1 : 1;
      return x->sin_port == y->sin_port ? 0 : (ntohs(x->sin_port) < ntohs(y->sin_port) ? -1 : 1);
    }
    case AF_INET6: {
      const auto *x = reinterpret_cast<const sockaddr_in6 *>(a);
      const auto *y = reinterpret_cast<const sockaddr_in6 *>(b);
      // The 16 bytes are compared as two big-endian numbers, the high half first, which gives the
      // same order as going byte by byte. ::1:0 and ::1:1 tie in the first half and differ in the
      // second, 0x10000 against 0x10001. memcpy is used because the address need not be aligned
      // for a uint64_t.
      for (size_t half = 0; half < 16; half += 8) {
        uint64_t xh, yh;
        memcpy(&xh, x->sin6_addr.s6_addr + half, 8);
        memcpy(&yh, y->sin6_addr.s6_addr + half, 8);
        xh = be64toh(xh);
        yh = be64toh(yh);
        if (xh != yh) return xh < yh ? -1 : 1;
      }
      return x->sin6_port == y->sin6_port ? 0
                                          : (ntohs(x->sin6_port) < ntohs(y->sin6_port) ? -1 : 1);
    }
    case AF_UNIX:
      // The length limit matters because a path that fills sun_path has no terminating NUL.
      return strncmp(reinterpret_cast<const sockaddr_un *>(a)->sun_path,
                     reinterpret_cast<const sockaddr_un *>(b)->sun_path,
                     sizeof(sockaddr_un::sun_path));
    default:
      return -1;
  }
}

}  // namespace zsk

namespace zsk {

int pktinfo_parse(const msghdr *msg, sockaddr_storage *dst) {
  for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(msg)); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr *>(msg), c)) {
    // The length must match exactly, so the copy below never reads past a shorter record.
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len == CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      auto *a = reinterpret_cast<sockaddr_in *>(dst);
      a->sin_family = AF_INET;
      a->sin_addr = pi.ipi_addr;
      return 0;
    }
    if (c->cmsg_level == IPPROTO_IPV6 &&
        (c->cmsg_type == IPV6_PKTINFO || c->cmsg_type == IPV6_2292PKTINFO) &&
        c->cmsg_len == CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      auto *a = reinterpret_cast<sockaddr_in6 *>(dst);
      a->sin6_family = AF_INET6;
      a->sin6_addr = pi.ipi6_addr;
      OX_LOG(5, "ox_sock_recvmsg_dstaddr: incoming interface index %d", pi.ipi6_ifindex);
      return 0;
    }
    // The segment size of a coalesced run is the receive offload's to read,
    // the arrival stamp the receive thread's; they come with every message
    // of a socket that has them on.
    if (c->cmsg_level == IPPROTO_UDP || c->cmsg_level == SOL_SOCKET) continue;
    OX_LOG(5, "ox_sock_recvmsg_dstaddr: unknown cmsg level %d type %d len %u", c->cmsg_level,
           c->cmsg_type, static_cast<unsigned>(c->cmsg_len));
  }
  return EOPNOTSUPP;
}

// msg ends up pointing into ctrl->buf, so ctrl has to live until the message has been sent. The
// control fields are cleared first, which leaves every early return with a message that has no
// control data.
int pktinfo_build(const sockaddr_storage *src, pktinfo_ctrl_t *ctrl, msghdr *msg) {
  msg->msg_control = nullptr;
  msg->msg_controllen = 0;
  if (src == nullptr || src->ss_family == 0) return 0;
  if (src->ss_family != AF_INET && src->ss_family != AF_INET6) return EINVAL;
  if (ox_sock_is_null_ipaddr(reinterpret_cast<const sockaddr *>(src)) != 0) return 0;
  memset(ctrl->buf, 0, sizeof ctrl->buf);
  msg->msg_control = ctrl->buf;
  cmsghdr *c = nullptr;
  if (src->ss_family == AF_INET) {
    // The length has to be set before CMSG_FIRSTHDR, which returns null when the control area is
    // too short for a header. CMSG_SPACE counts the trailing padding, while cmsg_len below leaves
    // it out.
    msg->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    // When sending, ipi_spec_dst selects the source address. The interface index stays 0, which
    // leaves the interface to routing.
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in *>(src)->sin_addr;
    memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return 0;
  }
  msg->msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
  c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
  in6_pktinfo pi{};
  pi.ipi6_addr = reinterpret_cast<const sockaddr_in6 *>(src)->sin6_addr;
  memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return 0;
}

int _recvmsg_dstaddr(const ox_sock_t *s, void *buf, size_t len, sockaddr_storage *from,
                     sockaddr_storage *dst, ssize_t *received) {
  // Runs before the receive to supply the port, which packet info does not carry; pktinfo_parse
  // then replaces the address.
  ox_sock_name(s, dst);
  alignas(cmsghdr) char ctrl[1040];
  iovec iov{buf, len};
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = from != nullptr ? sizeof *from : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  const ssize_t n = recvmsg(s->fd, &msg, 0);
  if (n < 0) {
    const int e = errno;
    // EAGAIN is the normal answer of a non-blocking socket with nothing queued, so it is returned
    // without a log line. *received is not written on any failed receive.
    if (e != EAGAIN && e != EINPROGRESS)
      OX_LOG(5, "ox_sock_recvmsg_dstaddr: recvmsg failed errno=%s(%d)", ox_errno2str(e), e);
    return e;
  }
  // The datagram is taken whatever its control data says.
  *received = n;
  const bool cut = (msg.msg_flags & MSG_CTRUNC) != 0;
  if (msg.msg_controllen < sizeof(cmsghdr) || cut) {
    OX_LOG(5, "ox_sock_recvmsg_dstaddr: ctrlmsg broken, len=%d minlen=%d truncated=%s",
           static_cast<int>(msg.msg_controllen), static_cast<int>(sizeof(cmsghdr)),
           cut ? "yes" : "no");
    // Cut control data that still has room for a header goes on to the parser, since the packet
    // info may have arrived whole.
    if (msg.msg_controllen < sizeof(cmsghdr)) return EOPNOTSUPP;
  }
  if (pktinfo_parse(&msg, dst) != 0) {
    OX_LOG(5, "ox_sock_recvmsg_dstaddr: unable to retrieve ctr msg");
    return EOPNOTSUPP;
  }
  // 8 is ENOEXEC: the destination in *dst was found, but some control data was lost.
  return cut ? 8 : 0;
}

}  // namespace zsk
