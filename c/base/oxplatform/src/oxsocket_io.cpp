// Socket I/O with time-outs, socket creation from texts, datagrams with their
// destination address and interface queries.
#include "oxplatform/oxsocket_io.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxselect.h"
#include "oxplatform/oxsockaddr.h"

namespace {

// Moves bytes over descriptors, opens client and server sockets from host and service texts, reads
// a datagram's destination address and looks up local interfaces. The exported read and write
// calls are thin covers over BufIo, which loops until the buffer is done, and VectorIo, which
// makes a single transfer. The creation calls share BeginCreate for resolving, then walk the
// address list until one entry works. The interface queries both start from InterfaceList and
// refine its entries with further ioctl calls. Results are mostly error numbers, but some calls
// return 1 or -1 instead.
constexpr char kSrc[] = "c/base/oxplatform/src/oxsocket";
// Together with kWaitMs this makes one second: 100 waits of 10 ms. Change both or neither, or
// time-outs given in seconds will be stretched or shortened.
constexpr int kWaitsPerSecond = 100;
constexpr int kWaitMs = 10;
constexpr int kBacklog = 128;
// On 64-bit Linux an ifreq takes 40 bytes, so 8192 bytes hold 204 entries; the kernel leaves out
// interfaces that do not fit.
constexpr size_t kIfConfSize = 8192;
// The size of a cmsghdr on 64-bit Linux: an 8-byte length and two 4-byte ints.
constexpr size_t kMinCmsgLen = 16;

#define SOCK_LOG(level, ...) ox_log_msg((level), kSrc, __LINE__, __VA_ARGS__)

// One transfer. Sockets go through send and recv so that a peer that has gone
// gives EPIPE instead of SIGPIPE, and so that a timed transfer never blocks
// past its wait; anything else falls back to read and write.
ssize_t Transfer(int fd, char *buf, size_t n, bool write, bool nowait, bool *not_socket) {
  // The caller keeps not_socket across calls, so a pipe or file pays for the failed socket call
  // once and later transfers go straight to read or write.
  if (!*not_socket) {
    const int flags = (write ? MSG_NOSIGNAL : 0) | (nowait ? MSG_DONTWAIT : 0);
    const ssize_t r = write ? ::send(fd, buf, n, flags) : ::recv(fd, buf, n, flags);
    if (r >= 0 || errno != ENOTSOCK) return r;
    *not_socket = true;
  }
  // Neither flag applies here: writing to a pipe whose reader has gone still raises SIGPIPE, and a
  // nonblocking transfer depends on the descriptor's own mode.
  return write ? ::write(fd, buf, n) : ::read(fd, buf, n);
}

// Whole-buffer I/O; timeout 0 means no waiting at all.
int BufIo(const ox_sock_t *s, char *buf, size_t len, size_t *done, bool write, int timeout) {
  if (s == nullptr || done == nullptr || (buf == nullptr && len > 0)) {
    ox_assert_arg(0);
    return EINVAL;
  }
  *done = 0;
  if (timeout < 0) return EINVAL;
  // Without a time-out there is no poll and no MSG_DONTWAIT, so the descriptor's own mode decides
  // whether a transfer blocks.
  const bool timed = timeout > 0;
  // The time-out is in seconds and becomes a number of waits: 3 gives 300. The 64-bit product
  // keeps a large time-out from overflowing int.
  int64_t budget = static_cast<int64_t>(timeout) * kWaitsPerSecond;
  bool not_socket = false;
  while (*done < len) {
    if (timed) {
      // A poll-based wait has no limit on descriptor numbers.
      if (budget == 0) return ETIMEDOUT;
      // Each pass takes one unit, whether its poll waited the full 10 ms or returned at once. The
      // budget therefore counts passes and is not a measure of elapsed time.
      --budget;
      pollfd p{s->fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
      const int r = ::poll(&p, 1, kWaitMs);
      if (r < 0) return errno;
      if (r == 0) {
        // Reports the time-out right after the last empty wait. Bytes moved before it remain
        // counted in done.
        if (budget == 0) return ETIMEDOUT;
        continue;
      }
    }
    const ssize_t n = Transfer(s->fd, buf + *done, len - *done, write, timed, &not_socket);
    if (n > 0) {
      *done += static_cast<size_t>(n);
      continue;
    }
    // The peer closed or nothing more can be moved. This returns 0 with done below len, so a
    // caller must compare the two to recognise a short transfer.
    if (n == 0) {
      SOCK_LOG(5, "ox_buf_io: IO closed, pending %s buf %d", write ? "write" : "read",
               static_cast<int>(len - *done));
      return 0;
    }
    const int err = errno;
    // In a timed call the descriptor can stop being ready between poll and the transfer, so EAGAIN
    // leads to another wait, paid for from the budget.
    if (err == EINTR || (timed && (err == EAGAIN || err == EWOULDBLOCK))) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // EAGAIN is reported when nothing moved at all. After part of the buffer has moved the
      // result is 0, and done tells how far it got: 300 of 1000 bytes gives 0 with done at 300.
      if (*done == 0) return EAGAIN;
      break;
    }
    SOCK_LOG(1, "ox_buf_io: IO error %d (%s)", err, ox_errno2str(static_cast<unsigned>(err)));
    return err;
  }
  SOCK_LOG(5, "ox_buf_io: successful completion bytes %u", static_cast<unsigned>(*done));
  return 0;
}

// readv, writev and peeks through one message call; len is set in all cases.
int VectorIo(const ox_sock_t *s, const iovec *pieces, int count, size_t *len, int kind) {
  // kind 0 reads, 1 writes and any other value peeks. There is no loop as in BufIo, so a short
  // count is a normal result and the caller must continue from len.
  if (s == nullptr || len == nullptr || (pieces == nullptr && count > 0) || count < 0) {
    ox_assert_arg(0);
    return EINVAL;
  }
  *len = 0;
  ssize_t r;
  if (kind == 0) {
    r = ::readv(s->fd, pieces, count);
  } else {
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(pieces);
    m.msg_iovlen = static_cast<size_t>(count);
    r = kind == 1 ? ::sendmsg(s->fd, &m, MSG_NOSIGNAL) : ::recvmsg(s->fd, &m, MSG_PEEK);
    // sendmsg is tried first for MSG_NOSIGNAL; a pipe or file refuses it with ENOTSOCK and gets
    // writev. A peek has no such fallback, since plain reads would consume the data.
    if (r < 0 && errno == ENOTSOCK && kind == 1) r = ::writev(s->fd, pieces, count);
  }
  if (r < 0) return errno;
  *len = static_cast<size_t>(r);
  return 0;
}

// Checks the arguments of a creation, marks out closed and resolves host and
// service with the given hints. EINVAL, or 0 with the resolver's code in *eai.
int BeginCreate(const char *host, const char *service, int family, int type, int flags,
                ox_sock_t *out, addrinfo **res, int *eai) {
  if (out == nullptr || service == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  // Set before resolving, so that after a later failure the caller finds -1 and not an old
  // descriptor.
  out->fd = -1;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  hints.ai_flags = flags;
  *eai = ::getaddrinfo(host, service, &hints, res);
  // 0 means the arguments were fine, not that the name resolved. The caller must look at eai next,
  // and owns the address list when eai is 0.
  return 0;
}

// Must be called straight after the failing call: errno is saved first because close may overwrite
// it.
int CloseKeepingErrno(int fd) {
  const int err = errno;
  ::close(fd);
  return err;
}

int CreateClient(const char *local, const char *host, const char *service, int family, int type,
                 ox_sock_t *out) {
  addrinfo *res = nullptr;
  int eai = 0;
  if (const int rc = BeginCreate(host, service, family, type, 0, out, &res, &eai)) return rc;
  if (eai != 0) return ox_sockaddr_ietferror2errno(eai);
  // Stands if the list holds no entry. Otherwise the error of the last address tried is returned.
  int err = ECONNREFUSED;
  for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      // Failing to get a socket or to bind ends the search, while a refused connection below moves
      // on to the next address.
      break;
    }
    if (local != nullptr) {
      // The port stays 0, so the kernel picks the local port.
      sockaddr_in a{};
      a.sin_family = static_cast<sa_family_t>(ai->ai_family);
      a.sin_addr.s_addr = ::inet_addr(local);
      if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        err = CloseKeepingErrno(fd);
        break;
      }
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      out->fd = fd;
      err = 0;
      break;
    }
    err = CloseKeepingErrno(fd);
  }
  ::freeaddrinfo(res);
  return err;
}

// Waits for fd to become writable within timeout, waiting again for what is
// left after an interruption. 0 when ready, else the error to remember.
int WaitConnected(int fd, ox_timeval_t timeout) {
  ox_select_set_t set{};
  ox_select_fd_zero(&set);
  if (ox_select_fd_set(fd, &set) != 0) return ENOMEM;
  ox_timeval_t start{};
  ox_time_gettimeofday(&start);
  const int64_t limit_us = timeout.tv_sec * 1000000 + timeout.tv_usec;
  ox_timeval_t left = timeout;
  int err;
  for (;;) {
    int count = 0;
    err = ox_select(nullptr, &set, nullptr, &left, &count);
    if (err == EINTR) {
      // The rest is worked out from the start time, so repeated signals cannot extend the wait.
      // With a 2.5 s time-out and 1.2 s spent, 1300000 us are left, which gives 1 s and 300000 us.
      uint64_t spent = 0;
      ox_time_get_usec_since(&start, &spent);
      if (static_cast<int64_t>(spent) >= limit_us) break;
      const int64_t rest = limit_us - static_cast<int64_t>(spent);
      left.tv_sec = rest / 1000000;
      left.tv_usec = rest % 1000000;
      continue;
    }
    if (err != 0) break;
    if (count == 0) {
      err = ETIMEDOUT;
      break;
    }
    // A socket also becomes writable when its connect fails, so being ready proves nothing.
    // SO_ERROR holds the outcome: 0 for connected, otherwise the reason, such as ECONNREFUSED.
    const ox_sock_t s{fd};
    int pending = 0;
    err = ox_sock_get_error(&s, &pending);
    if (err == 0) err = pending;
    break;
  }
  // The loop's exits all lead here, so the set is released on success and on error alike.
  ox_select_fd_fini(&set);
  return err;
}

// Asks the system for its interface list into conf's zeroed buffer.
int InterfaceList(int fd, ifconf *conf, char *buf) {
  std::memset(buf, 0, kIfConfSize);
  // ifc_len goes in as the room available and comes back as the bytes filled, from which callers
  // compute the number of entries.
  conf->ifc_len = static_cast<int>(kIfConfSize);
  conf->ifc_buf = buf;
  return ::ioctl(fd, SIOCGIFCONF, conf) == 0 ? 0 : errno;
}

bool IsIpFamily(const sockaddr &a) {
  return a.sa_family == AF_INET || a.sa_family == AF_INET6;
}

}  // namespace

extern "C" {

int ox_buf_write(const ox_sock_t *s, const void *data, size_t len, size_t *done) {
  // The const is cast away because BufIo has one pointer type for both directions; with write true
  // it only reads from the buffer.
  return BufIo(s, static_cast<char *>(const_cast<void *>(data)), len, done, true, 0);
}

int ox_buf_read(const ox_sock_t *s, void *buffer, size_t len, size_t *done) {
  return BufIo(s, static_cast<char *>(buffer), len, done, false, 0);
}

int ox_buf_write_tmout(const ox_sock_t *s, const void *data, size_t len, size_t *done,
                       int timeout) {
  return BufIo(s, static_cast<char *>(const_cast<void *>(data)), len, done, true, timeout);
}

int ox_buf_read_tmout(const ox_sock_t *s, void *buffer, size_t len, size_t *done, int timeout) {
  return BufIo(s, static_cast<char *>(buffer), len, done, false, timeout);
}

int ox_sock_readv(const ox_sock_t *s, const struct iovec *pieces, int count, size_t *len) {
  return VectorIo(s, pieces, count, len, 0);
}

int ox_sock_writev(const ox_sock_t *s, const struct iovec *pieces, int count, size_t *len) {
  return VectorIo(s, pieces, count, len, 1);
}

// The data stays in the receive queue, so the next read returns the same bytes again.
int ox_sock_peekv(const ox_sock_t *s, const struct iovec *pieces, int count, size_t *len) {
  return VectorIo(s, pieces, count, len, 2);
}

int ox_sock_create_server(const char *host, const char *service, int family, int type,
                          ox_sock_t *out) {
  addrinfo *res = nullptr;
  int eai = 0;
  // AI_PASSIVE makes a null host stand for the wildcard address, so the server listens on all
  // interfaces.
  if (const int rc = BeginCreate(host, service, family, type, AI_PASSIVE, out, &res, &eai))
    return rc;
  if (eai != 0) return ox_sockaddr_ietferror2errno(eai);
  int fd = -1, err = EADDRNOTAVAIL;
  for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      break;
    }
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT. It has
    // to be set before bind to have that effect.
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      break;
    }
    err = CloseKeepingErrno(fd);
    // Marks this address as failed. Otherwise the check after the loop would take the closed
    // descriptor for a bound one.
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return err;
  // listen runs once, on the first address that bound, and its failure is final. The type must be
  // one that can listen: a datagram socket is refused with EOPNOTSUPP.
  if (::listen(fd, kBacklog) != 0) return CloseKeepingErrno(fd);
  out->fd = fd;
  return 0;
}

int ox_sock_create_client(const char *host, const char *service, int family, int type,
                          ox_sock_t *out) {
  return CreateClient(nullptr, host, service, family, type, out);
}

int ox_sock_create_client2(const char *local, const char *host, const char *service, int family,
                           int type, ox_sock_t *out) {
  return CreateClient(local, host, service, family, type, out);
}

// The time-out applies to each address separately: two silent addresses with 3 s can take about 6
// s. Name resolution is not covered by it.
int ox_sock_create_client_timeout(const char *host, const char *service, int family, int type,
                                  ox_sock_t *out, ox_timeval_t timeout) {
  addrinfo *res = nullptr;
  int eai = 0;
  if (const int rc = BeginCreate(host, service, family, type, 0, out, &res, &eai)) return rc;
  if (eai != 0) return eai;
  int err = ECONNREFUSED, connected = -1;
  for (const addrinfo *ai = res; ai != nullptr && connected < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const ox_sock_t s{fd};
    // Must come before connect, which would otherwise block for the system's own time-out and
    // leave WaitConnected nothing to limit.
    ox_sock_set_nonblocking(&s);
    errno = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == 0) {
      connected = fd;
      break;
    }
    if (errno == EINPROGRESS || errno == EAGAIN) {
      err = WaitConnected(fd, timeout);
      if (err == 0) {
        connected = fd;
        break;
      }
    } else {
      err = errno;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (connected < 0) return err;
  const ox_sock_t s{connected};
  // Nonblocking mode was needed for the connect alone; the caller receives a blocking socket.
  ox_sock_set_blocking(&s);
  out->fd = connected;
  return 0;
}

// Call this before ox_sock_recvmsg_dstaddr, which depends on the packet information it enables. A
// refused option returns 1, not an error number.
int ox_sock_set_recvmsg_dstaddr(const ox_sock_t *s, int ipv6) {
  if (s == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  const int one = 1;
  if (ipv6) {
    if (::setsockopt(s->fd, IPPROTO_IPV6, IPV6_2292PKTINFO, &one, sizeof one) != 0) {
      SOCK_LOG(5, "ox_sock_set_recvmsg_dstaddr: ERROR setsockopt IPV6_PKTINFO, errno %d", errno);
      return 1;
    }
  } else if (::setsockopt(s->fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
    SOCK_LOG(5, "ox_sock_set_recvmsg_dstaddr: setsockopt(sock, SOL_IP, IP_PKTINFO) errno %d",
             errno);
    return 1;
  }
  return 0;
}

// Success is 0 rather than the datagram's length, and failure is -1 with errno set. Apart from
// argument and recvmsg errors, failures are found after the receive, so without MSG_PEEK that
// datagram is already gone from the queue.
int ox_sock_recvmsg_dstaddr(const ox_sock_t *s, int ipv6, void *buffer, size_t len, int flags,
                            struct sockaddr_storage *src, char *text, size_t size) {
  if (s == nullptr || text == nullptr || (buffer == nullptr && len > 0)) {
    ox_assert_arg(0);
    errno = EINVAL;
    return -1;
  }
  // Room for one packet-information message of the family, as the system
  // aligns it.
  alignas(cmsghdr) char control[40];
  iovec piece{buffer, len};
  msghdr m{};
  m.msg_name = src;
  m.msg_namelen = src != nullptr ? 128 : 0;
  m.msg_iov = &piece;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = ipv6 ? 40 : 32;
  const ssize_t n = ::recvmsg(s->fd, &m, flags);
  if (n < 0) {
    const int err = errno;
    SOCK_LOG(5, "ox_sock_recvmsg_dstaddr: recvmsg failed errno=%d", err);
    errno = err;
    return -1;
  }
  const bool cut = (m.msg_flags & MSG_CTRUNC) != 0;
  // Less than one header usually means that packet information was never enabled on the socket.
  // That gives EBADMSG, while control data cut by the kernel gives EMSGSIZE.
  if (m.msg_controllen < kMinCmsgLen || cut) {
    SOCK_LOG(5, "ox_sock_recvmsg_dstaddr: ctrlmsg broken, len=%d minlen=%d truncated=%s",
             static_cast<int>(m.msg_controllen), static_cast<int>(kMinCmsgLen), cut ? "yes" : "no");
    errno = cut ? EMSGSIZE : EBADMSG;
    return -1;
  }
  // Each message must be at least a header long and lie wholly inside the
  // control data; anything else ends the walk.
  const size_t total = m.msg_controllen;
  for (size_t off = 0; off + kMinCmsgLen <= total;) {
    cmsghdr h;
    std::memcpy(&h, control + off, sizeof h);
    // A length below the header size would also stall the walk: with 0, off would never advance.
    // The subtraction cannot wrap, because the loop condition keeps off below total.
    if (h.cmsg_len < kMinCmsgLen || h.cmsg_len > total - off) break;
    const char *body = control + off + CMSG_LEN(0);
    if (!ipv6 && h.cmsg_level == IPPROTO_IP && h.cmsg_type == IP_PKTINFO &&
        h.cmsg_len == CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, body, sizeof info);
      char addr[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &info.ipi_addr, addr, sizeof addr);
      if (std::strlen(addr) >= size) {
        errno = ENOSPC;
        return -1;
      }
      std::memcpy(text, addr, std::strlen(addr) + 1);
      return 0;
    }
    if (ipv6 && h.cmsg_level == IPPROTO_IPV6 &&
        (h.cmsg_type == IPV6_2292PKTINFO || h.cmsg_type == IPV6_PKTINFO) &&
        h.cmsg_len == CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, body, sizeof info);
      SOCK_LOG(5, "ox_sock_recvmsg_dstaddr: incoming interface index %d",
               static_cast<int>(info.ipi6_ifindex));
      if (::inet_ntop(AF_INET6, &info.ipi6_addr, text, static_cast<socklen_t>(size)) == nullptr) {
        const int err = errno;
        SOCK_LOG(5, "ox_sock_recvmsg_dstaddr: cannot get ipaddrstr, errno %d", err);
        errno = err;
        return -1;
      }
      SOCK_LOG(5, "ox_sock_recvmsg_dstaddr: returning dstaddr [%s] ", text);
      return 0;
    }
    SOCK_LOG(5, "ox_sock_recvmsg_dstaddr: unknown cmsg level %d type %d len %u", h.cmsg_level,
             h.cmsg_type, static_cast<unsigned>(h.cmsg_len));
    // Messages start at aligned offsets, so a length of 28 moves on by 32 on 64-bit Linux.
    off += CMSG_ALIGN(h.cmsg_len);
  }
  SOCK_LOG(5, "ox_sock_recvmsg_dstaddr: unable to retrieve ctr msg");
  errno = ENOMSG;
  return -1;
}

// Copies the first interface address that is neither null nor loopback. Returns 1 when there is
// none, an error number when a call fails.
int ox_sock_get_1host_ipaddr(struct sockaddr_storage *out) {
  if (out == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  // This socket is just a handle for the ioctl calls; nothing is sent through it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return errno;
  char buf[kIfConfSize];
  ifconf conf{};
  int rc = InterfaceList(fd, &conf, buf);
  const int n = rc == 0 ? conf.ifc_len / static_cast<int>(sizeof(ifreq)) : 0;
  for (int i = 0; rc == 0 && i < n; ++i) {
    ifreq *r = reinterpret_cast<ifreq *>(buf) + i;
    if (!IsIpFamily(r->ifr_addr)) continue;
    // Uses the name already in the entry and overwrites its address in place. An error on one
    // interface ends the search.
    if (::ioctl(fd, SIOCGIFADDR, r) != 0) {
      rc = errno;
      break;
    }
    if (ox_sock_is_null_ipaddr(&r->ifr_addr) || ox_sock_is_loopback_ipaddr(&r->ifr_addr)) continue;
    rc = ox_sock_copy_addr(out, &r->ifr_addr, nullptr);
    ::close(fd);
    return rc;
  }
  ::close(fd);
  return rc != 0 ? rc : 1;
}

// Finds the interface that carries addr and writes its hardware address as text. Returns 1 when no
// interface matches. The socket serves for the ioctl calls and need not be bound to that address.
int ox_sock_get_mac_addr(const ox_sock_t *s, const struct sockaddr *addr, char *text, size_t size) {
  if (s == nullptr || addr == nullptr || text == nullptr) {
    ox_assert_arg(0);
    return EINVAL;
  }
  if (ox_sock_is_null_ipaddr(addr) || ox_sock_is_loopback_ipaddr(addr)) return EINVAL;
  char buf[kIfConfSize];
  ifconf conf{};
  const int rc = InterfaceList(s->fd, &conf, buf);
  if (rc != 0) return rc;
  const int n = conf.ifc_len / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < n; ++i) {
    ifreq *r = reinterpret_cast<ifreq *>(buf) + i;
    if (!IsIpFamily(r->ifr_addr)) continue;
    if (::ioctl(s->fd, SIOCGIFADDR, r) != 0) return errno;
    // Starts at 0 so that a comparison that sets no result counts as no match.
    int same = 0;
    ox_sock_ipaddr_is_equal(&r->ifr_addr, addr, &same);
    if (!same) continue;
    // The hardware address lands in the same union as the IP address, so this query has to follow
    // the comparison.
    if (::ioctl(s->fd, SIOCGIFHWADDR, r) != 0) return errno;
    // Read as unsigned, since a signed byte such as 0xa0 would be extended and print as ffffffa0.
    const auto *hw = reinterpret_cast<const unsigned char *>(r->ifr_hwaddr.sa_data);
    const int w = std::snprintf(text, size, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2],
                                hw[3], hw[4], hw[5]);
    // A cut address is no address: it is refused rather than handed out.
    if (w <= 0 || static_cast<size_t>(w) >= size) {
      if (size > 0) text[0] = '\0';
      return OX_EBUFFER;
    }
    return 0;
  }
  return 1;
}

}  // extern "C"
