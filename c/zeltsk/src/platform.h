// The transport's own platform layer: UDP sockets with sized buffers, binding
// over a port range, connecting, packet-info reception, socket-address
// comparison, and a few general utilities. Results are errno values (0 on
// success) unless a call says otherwise; the socket set-up calls also record a
// session error code with the system error number in the caller's error record.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "oxplatform/oxsocket.h"
#include "oxrptr/zelt_errno.h"

namespace zsk {

// Records code and the formatted text in r (borrowed) and logs it; when r has
// no system error number yet, stores sys_errno, or code's system equivalent
// when sys_errno is 0. Returns r's system error number.
int error(zelt_error_t *r, int code, int sys_errno, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The address length of a family: 16 (AF_INET), 28 (AF_INET6), 110 (AF_UNIX),
// else 0.
socklen_t sockaddr_len(int family);
// The port of an AF_INET or AF_INET6 address in host order; 0 for any other
// family.
uint16_t sockaddr_port(const sockaddr_storage &a);

// Creates a non-blocking UDP socket of family into *out with its send and
// receive buffers sized within [min, max]. A non-zero reuse (ignored for
// AF_UNIX) lets it share its port with other sockets so made (SO_REUSEPORT):
// the system grants that only to sockets of the same effective user and
// spreads the peers among them, each peer's datagrams to one. Address reuse
// (SO_REUSEADDR) is never set: it would let a socket of any user bind the
// port too and take its datagrams. Failures record session codes 44 to 48 in
// err. Returns err's system error number (0 on success).
int ox_dgram_sock(zelt_error_t *err, ox_sock_t *out, int family, int reuse, int snd_min,
                  int snd_max, int rcv_min, int rcv_max);
// Turns port reuse (SO_REUSEPORT) on for s, bound or not: once bound, other
// sockets of the same effective user bound with it may then share its port.
// 0, or the errno with session code 44 recorded in err.
int ox_sock_reuse_port(zelt_error_t *err, const ox_sock_t *s);
// ox_dgram_sock of addr's family (null: the AF_INET wildcard, port 0), then
// ox_sock_bind_range over range extra ports; a bind failure records code 47.
// Returns err's system error number.
int create_udp_sock(zelt_error_t *err, ox_sock_t *out, const sockaddr *addr, uint16_t range,
                    int reuse, int snd_min, int snd_max, int rcv_min, int rcv_max);
// Binds s to addr, trying its port and up to range further ports, never past
// 65,535. 0, EADDRINUSE when every port was taken, EINVAL for an unknown family,
// or bind's errno.
int ox_sock_bind_range(const char *prefix, const ox_sock_t *s, const sockaddr *addr,
                       uint16_t range);
// Sizes the option (SO_SNDBUF or SO_RCVBUF) of s, halving the request until
// the system grants at least half of what was tried or minimum. The size read
// back, or a negative error (-ERANGE when even minimum cannot be had).
ssize_t _set_buf(const char *prefix, const ox_sock_t *s, int option, int requested, int minimum);
// connect with the family's address length; 22 for a null argument or an
// address of no known family.
int ox_sock_connect(const ox_sock_t *s, const sockaddr *addr);
// getsockname / getpeername into *out, zeroed first.
int ox_sock_name(const ox_sock_t *s, sockaddr_storage *out);
int ox_sock_peer(const ox_sock_t *s, sockaddr_storage *out);
// Switches packet-info reception on (IPV6_PKTINFO when ipv6, else IP_PKTINFO).
int _sock_set_recvdstaddr(const ox_sock_t *s, int ipv6);
// 0 when a and b are the same address and port (AF_INET, AF_INET6) or path
// (AF_UNIX); different families order by family; other families are never
// equal (-1).
int ox_sockaddr_cmp(const sockaddr *a, const sockaddr *b);

// The text of an address and port, for log lines (empty when it has none).
struct addr_text {
  // text is the address's text, cut when longer than the buffer.
  char text[64];
  explicit addr_text(const sockaddr *addr);
  explicit addr_text(const sockaddr_storage &addr)
      : addr_text(reinterpret_cast<const sockaddr *>(&addr)) {}
};

// Control-message space for one packet-info record of either family.
struct pktinfo_ctrl_t {
  // buf holds the control message.
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(in6_pktinfo))];
};
// Finds the packet-info record among msg's control messages and stores the
// destination address it names in *dst (family and address; the port is left
// as it was). 0, or EOPNOTSUPP when there is none.
int pktinfo_parse(const msghdr *msg, sockaddr_storage *dst);
// Points msg's control data at a packet-info record in *ctrl that makes the
// datagram leave from src's address. A null, unset or wildcard src leaves msg
// without control data (the system chooses); 0, or EINVAL for another family.
int pktinfo_build(const sockaddr_storage *src, pktinfo_ctrl_t *ctrl, msghdr *msg);
// Receives one datagram into buf: the sender into *from (optional), the
// socket's name overlaid with the packet-info destination into *dst, the
// length into *received. 0, ENOEXEC when the control data was cut, EOPNOTSUPP when no
// packet-info came, or the receive's errno.
int _recvmsg_dstaddr(const ox_sock_t *s, void *buf, size_t len, sockaddr_storage *from,
                     sockaddr_storage *dst, ssize_t *received);

}  // namespace zsk
