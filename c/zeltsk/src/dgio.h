// The UDP endpoint of a transport socket: owns or shares its UDP socket, sets
// it up as connector, bound socket, listener or responder, connects it,
// switches don't-fragment, reports its addresses and closes it; plus single-
// datagram receive and send.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dgram.h"
#include "oxplatform/oxsocket.h"
#include "oxrptr/zelt_errno.h"
#include "platform.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

// Endpoint flags (dg_endpoint_t::flags).
#define DG_F_BOUND 0x01u
#define DG_F_LISTENER 0x02u
#define DG_F_CONNECTED 0x04u
#define DG_F_RESPONDER 0x08u
#define DG_F_RECVDSTADDR 0x10u
#define DG_F_SHARED 0x20u
#define DG_F_DONTFRAG 0x40u

// Default buffer limits of a new endpoint.
constexpr int32_t DG_SND_MAX_DEFAULT = 10485760;
constexpr int32_t DG_RCV_MAX_DEFAULT = 20971520;

// The UDP endpoint, embedded in every transport socket.
struct dg_endpoint_t {
  /* read-only */
  // owner is the transport socket.
  zeltsk_socket_t *owner;
  // prefix is the owner's log prefix.
  const char *prefix;
  // refused points to the owner's count of receives refused by the peer.
  uint32_t *refused;
  // sock is the UDP socket (-1 when none); a shared one is the listener's.
  ox_sock_t sock;
  // flags holds the DG_F_ flags; the send thread reads them while the
  // receive thread switches don't-fragment, so they are atomic.
  std::atomic<uint8_t> flags;
  // local is the destination address of the last datagram received with
  // destination-address reception, the address answers leave from.
  sockaddr_storage local;
  // snd_min is the smallest acceptable send buffer.
  int32_t snd_min;
  // snd_max is the send buffer asked for.
  int32_t snd_max;
  // rcv_min is the smallest acceptable receive buffer.
  int32_t rcv_min;
  // rcv_max is the receive buffer asked for.
  int32_t rcv_max;
  // send_refused counts datagrams the kernel refused to send in a run.
  uint32_t send_refused;
};

// Zeroes ep and sets its owner (borrowed), prefix, refused tally (borrowed),
// no socket and the default buffer limits.
void dg_init(dg_endpoint_t *ep, zeltsk_socket_t *owner, uint32_t *refused);
// Binds ep's own UDP socket to addr over range extra ports, holding the port
// with port reuse on (SO_REUSEPORT: shared only with this user's sockets so
// bound, such as the listeners of one port on several managers). Without
// port_reuse, or with port 0, the port is one no socket held; with it, the
// range's first port that is free or held with port reuse. 0 or an errno
// (err holds the details).
int dg_bind(zelt_error_t *err, dg_endpoint_t *ep, const sockaddr *addr, uint16_t range,
            int port_reuse, int snd_min, int snd_max, int rcv_min, int rcv_max);
// Creates a client's unbound UDP socket of family unless ep is bound; 0 or an
// errno.
int dg_setup_connector(zelt_error_t *err, dg_endpoint_t *ep, int family, int snd_min, int snd_max,
                       int rcv_min, int rcv_max);
// Connects the UDP socket to peer (borrowed) and records it in the owner;
// a responder on a wildcard address first moves to a socket bound to the
// address its peer reached. 0, EINVAL for a null peer, or connect's errno (session
// code 8 in err).
int dg_connect(zelt_error_t *err, dg_endpoint_t *ep, const sockaddr *peer);
// Makes child share the listener's UDP socket, connected to peer; local (may
// be null) is the address the child's first datagram arrived on, which its
// answers leave from. 0.
int dg_set_child(dg_endpoint_t *child, const dg_endpoint_t *listener, const sockaddr *peer,
                 const sockaddr_storage *local);
// Role set-up of a listener's and of a responder's endpoint.
void dg_setup_listener(dg_endpoint_t *ep);
void dg_setup_responder(dg_endpoint_t *ep);
// Switches don't-fragment on (1) or off (0) when that differs from its state;
// 0 or the option's errno.
int dg_dontfragment(dg_endpoint_t *ep, int on);
// getsockname / getpeername of the UDP socket into *out, zeroed first.
int dg_name(const dg_endpoint_t *ep, sockaddr_storage *out);
int dg_peer(const dg_endpoint_t *ep, sockaddr_storage *out);
// The family of the local address, 0 when it cannot be read.
int dg_addr_family(const dg_endpoint_t *ep);
// The local / peer address as text; 22 for a null buffer or size 0.
int dg_name_s(const dg_endpoint_t *ep, char *buf, size_t size);
int dg_peer_s(const dg_endpoint_t *ep, char *buf, size_t size);
// The socket's timer level (3 when it cannot be probed).
int dg_timer_level(const dg_endpoint_t *ep);
// Closes an own UDP socket, forgets a shared one.
void dg_close(dg_endpoint_t *ep);

// A send message for one datagram: its bytes, its destination and the source
// address it must leave from.
struct dg_msg_t {
  // hdr is the message for sendmsg / sendmmsg.
  msghdr hdr;
  // iov covers the datagram from start to data end, then its payload source
  // when it still borrows one (hdr.msg_iovlen says how many are used).
  iovec iov[2];
  // ctrl holds the source-address control message.
  pktinfo_ctrl_t ctrl;
};
// Fills m to send dg (borrowed; both must stay put until sent) on ep's UDP
// socket, the bytes in the buffer and then the payload source: to dg's peer
// when ep is not connected and dg has one, else to a child's peer, else to
// the connected peer; from dg's local address when it has one, else from a
// child's arrival address.
void dg_msg_prepare(const dg_endpoint_t *ep, cmn_dg_t *dg, dg_msg_t *m);
// Sends the run dgs[0, n) (borrowed, ready to go: protected by packet
// processing) on ep's UDP socket with sendmmsg, filling msgs and mm (n
// entries each, the caller's scratch). Every result is checked: a call that
// stops early is continued after the datagrams it sent, and a datagram the
// kernel refuses is skipped, counted and logged at powers of two, so the
// rest of the run still goes out. Returns the number refused; *first_err
// (optional) gets the first refusal's errno, 0 when none. The caller frees the
// datagrams.
unsigned dg_send_run(dg_endpoint_t *ep, cmn_dg_t *const *dgs, unsigned n, dg_msg_t *msgs,
                     mmsghdr *mm, int *first_err);
// Makes answer (to be sent) go back to where received came from: its sender as
// destination, its arrival address as source.
void cmn_dg_answer_to(cmn_dg_t *answer, const cmn_dg_t *received);

// Receives one datagram into dg's free space (the sender into dg's peer when
// want_addr), stamping it; 0 or the tally's verdict on the failure.
int dg_recvfrom(dg_endpoint_t *ep, cmn_dg_t *dg, int want_addr);
// The same through the kernel-timestamp receive.
int dg_recv_ts(dg_endpoint_t *ep, cmn_dg_t *dg);
// Receives by role: connected without address, a responder with destination-
// address reception through packet-info (filling ep's and dg's local
// address), else with the sender's address.
int dg_recv(dg_endpoint_t *ep, cmn_dg_t *dg);
// Up to n datagrams through dg_recv appended to l; 0 when all n came, else
// the first failure (the unused buffer is freed).
int dg_recv_batch(dg_endpoint_t *ep, dg_list_t *l, int n);
// Sends dg (to its peer when it has one) and gives it back through its free
// callback; 0 or the error.
int dg_send(dg_endpoint_t *ep, cmn_dg_t *dg);
// Sends dg to addr (null: the connected peer) with flags and gives it back.
int dg_sendto(dg_endpoint_t *ep, cmn_dg_t *dg, const sockaddr *addr, int flags);
// dg_sendto through the kernel-timestamp send when the timer level is not 0.
int dg_sendto_ts(dg_endpoint_t *ep, cmn_dg_t *dg, const sockaddr *addr, int flags);
// The sending core: sendmsg of dg to addr from dg's source address, retried
// while interrupted; 0 or the errno.
int _dg_send_impl(dg_endpoint_t *ep, cmn_dg_t *dg, const sockaddr *addr, int flags);
// Classifies a receive failure: counts and logs ECONNREFUSED, counts a
// datagram refused as truncated (EMSGSIZE) among the owner's invalid drops,
// logs others (EAGAIN silently; the counted ones at powers of two); returns
// err.
int _tally_recv_error(dg_endpoint_t *ep, int err);

}  // namespace zsk
