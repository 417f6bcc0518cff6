#include "dgio.h"

#include "log_rate.h"
#include "sock.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxsockaddr.h"

namespace zsk {
namespace {

const sockaddr *sa(const sockaddr_storage &a) {
  return reinterpret_cast<const sockaddr *>(&a);
}

void copy_addr(sockaddr_storage *dst, const sockaddr *src) {
  memset(dst, 0, sizeof *dst);
  const socklen_t len = sockaddr_len(src->sa_family);
  memcpy(dst, src, len != 0 ? len : sizeof(sockaddr));
}

// The peer of a connection: stored in the owner and flagged in both records.
void set_connected(dg_endpoint_t *ep, const sockaddr *peer) {
  copy_addr(&ep->owner->connected_peer, peer);
  sock_flag_set(ep->owner, ZSK_SF_CONNECTED);
  ep->flags |= DG_F_CONNECTED;
}

void stamp(cmn_dg_t *dg, ssize_t n) {
  dg->rx_len = static_cast<int32_t>(n);
  dg->data_end += n;
  ox_time_gettimeofday(&dg->rx_time);
  dg->rx_tick = ox_time_tick();
  dg->rx_waited_us = 0;
}

// Switches destination-address reception on; false when the system refuses.
bool recvdstaddr_on(dg_endpoint_t *ep) {
  if (_sock_set_recvdstaddr(&ep->sock, dg_addr_family(ep) == AF_INET6) != 0) {
    OX_LOG(2, "%sserver system does not support retrieving dst UDP address", ep->prefix);
    return false;
  }
  OX_LOG(5, "%sUse ephemeral udp socket %d", ep->prefix, ep->sock.fd);
  ep->flags |= DG_F_RECVDSTADDR;
  return true;
}

}  // namespace

void dg_init(dg_endpoint_t *ep, zeltsk_socket_t *owner, uint32_t *refused) {
  memset(static_cast<void *>(ep), 0, sizeof *ep);
  ep->owner = owner;
  ep->prefix = owner != nullptr ? owner->prefix : "";
  ep->refused = refused;
  ep->sock.fd = -1;
  ep->snd_max = DG_SND_MAX_DEFAULT;
  ep->rcv_max = DG_RCV_MAX_DEFAULT;
}

int dg_bind(zelt_error_t *err, dg_endpoint_t *ep, const sockaddr *addr, uint16_t range,
            int port_reuse, int snd_min, int snd_max, int rcv_min, int rcv_max) {
  ep->snd_min = snd_min;
  ep->snd_max = snd_max;
  ep->rcv_min = rcv_min;
  ep->rcv_max = rcv_max;
  ox_sock_t s{-1};
  int rc = 0;
  sockaddr_storage asked{};
  if (addr != nullptr) copy_addr(&asked, addr);
  const int family = addr != nullptr ? addr->sa_family : AF_INET;
  // A port the system chooses is searched without reuse even when reuse is
  // asked: with it the system may hand out a port that another socket of
  // this user holds with reuse, whose peers this one would then share.
  if (port_reuse == 0 || sockaddr_port(asked) == 0) {
    rc = create_udp_sock(err, &s, addr, range, 0, snd_min, snd_max, rcv_min, rcv_max);
    // The search ran without reuse, so the port found was free; it is held
    // from the bind on, and port reuse now lets only sockets of this user
    // share it (a responder that moves to its arrival address, the listeners
    // of a port on the library's other managers).
    if (rc == 0 && (family == AF_INET || family == AF_INET6)) {
      rc = ox_sock_reuse_port(err, &s);
      if (rc != 0) ox_sock_close(&s);
    }
  } else {
    // Asked to share: the first port of the range that is free or held with
    // port reuse by this user's sockets.
    rc = create_udp_sock(err, &s, addr, range, 1, snd_min, snd_max, rcv_min, rcv_max);
  }
  if (rc != 0) return rc;
  ep->sock = s;
  sockaddr_storage name{};
  dg_name(ep, &name);
  OX_LOG(4, "%sbound [%.52s]", ep->prefix, addr_text(name).text);
  ep->flags |= DG_F_BOUND;
  OX_LOG(4, "%sdetected timer level: %d", ep->prefix, dg_timer_level(ep));
  return 0;
}

int dg_setup_connector(zelt_error_t *err, dg_endpoint_t *ep, int family, int snd_min, int snd_max,
                       int rcv_min, int rcv_max) {
  if ((ep->flags & DG_F_BOUND) == 0) {
    ep->snd_min = snd_min;
    ep->snd_max = snd_max;
    ep->rcv_min = rcv_min;
    ep->rcv_max = rcv_max;
    ox_sock_t s{-1};
    const int rc = ox_dgram_sock(err, &s, family, 0, snd_min, snd_max, rcv_min, rcv_max);
    if (rc != 0) return rc;
    if (s.fd < 0) return EBADF;
    ep->sock = s;
  }
  OX_LOG(4, "%sdetected timer level: %d", ep->prefix, dg_timer_level(ep));
  return 0;
}

int dg_connect(zelt_error_t *err, dg_endpoint_t *ep, const sockaddr *peer) {
  if (peer == nullptr) return EINVAL;
  if ((ep->flags & DG_F_LISTENER) != 0) OX_LOG(1, "%sattempt to connect listener", ep->prefix);
  if ((ep->flags & DG_F_CONNECTED) != 0) {
    OX_LOG(1, "%sdg_connect called twice", ep->prefix);
    return 0;
  }
  if ((ep->flags & DG_F_RECVDSTADDR) != 0 && ep->local.ss_family != 0) {
    // A responder on a wildcard address moves to a socket of its own on the
    // address its peer reached, so that its answers come from there. Both
    // hold the port with port reuse, so the new one binds beside the old.
    if (ox_log_get_level() > 3)
      OX_LOG(4, "%sdg_connect remote port ephemeral calling create_udp_sock local:%s", ep->prefix,
             addr_text(ep->local).text);
    zelt_error_t scratch{};
    scratch.log_prefix = ep->prefix;
    ox_sock_t s{-1};
    if (create_udp_sock(&scratch, &s, sa(ep->local), 0, 1, ep->snd_min, ep->snd_max, ep->rcv_min,
                        ep->rcv_max) != 0) {
      OX_LOG(1, "%sCould not create new UDP socket on retrieved interface!", ep->prefix);
    } else {
      ox_sock_close(&ep->sock);
      ep->sock = s;
    }
  }
  const int rc = ox_sock_connect(&ep->sock, peer);
  if (rc != 0) {
    sockaddr_storage p{};
    copy_addr(&p, peer);
    return error(err, ZELT_ERRNO_UDP_CONNECT, rc, "%sdg_connect connection failure to %s",
                 ep->prefix, addr_text(p).text);
  }
  if (ox_log_get_level() > 3) {
    sockaddr_storage p{};
    copy_addr(&p, peer);
    OX_LOG(4, "%sconnected to %s", ep->prefix, addr_text(p).text);
  }
  set_connected(ep, peer);
  return 0;
}

int dg_set_child(dg_endpoint_t *child, const dg_endpoint_t *listener, const sockaddr *peer,
                 const sockaddr_storage *local) {
  child->flags |= DG_F_BOUND | DG_F_SHARED;
  child->sock = listener->sock;
  child->snd_min = listener->snd_min;
  child->snd_max = listener->snd_max;
  child->rcv_min = listener->rcv_min;
  child->rcv_max = listener->rcv_max;
  if (local != nullptr) child->local = *local;
  set_connected(child, peer);
  return 0;
}

void dg_setup_listener(dg_endpoint_t *ep) {
  ep->flags |= DG_F_LISTENER | DG_F_RESPONDER;
  if (dg_addr_family(ep) == AF_UNIX) return;
  recvdstaddr_on(ep);
}

void dg_setup_responder(dg_endpoint_t *ep) {
  ep->flags |= DG_F_RESPONDER;
  sockaddr_storage name{};
  if (dg_name(ep, &name) != 0 || name.ss_family == AF_UNIX || ox_sock_is_null_ipaddr(sa(name)) == 0)
    return;
  recvdstaddr_on(ep);
}

int dg_dontfragment(dg_endpoint_t *ep, int on) {
  const bool is_on = (ep->flags & DG_F_DONTFRAG) != 0;
  if ((on != 0) == is_on) return 0;
  const int v4 = on != 0 ? 1 : IP_PMTUDISC_DONT;  // 1 is taken as IP_PMTUDISC_DO
  int rc = ox_sock_set_ip_mtudiscover(&ep->sock, &v4);
  if (dg_addr_family(ep) == AF_INET6) {
    // IPv6 traffic follows its own option; IPv4 traffic of a dual-stack
    // socket follows the one above.
    const int v6 = on != 0 ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT;
    rc = ox_sock_set_flag(&ep->sock, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6);
  }
  if (rc != 0) return rc;
  if (on != 0) {
    ep->flags |= DG_F_DONTFRAG;
  } else {
    ep->flags &= static_cast<uint8_t>(~DG_F_DONTFRAG);
  }
  return 0;
}

int dg_name(const dg_endpoint_t *ep, sockaddr_storage *out) {
  return ox_sock_name(&ep->sock, out);
}

int dg_peer(const dg_endpoint_t *ep, sockaddr_storage *out) {
  return ox_sock_peer(&ep->sock, out);
}

int dg_addr_family(const dg_endpoint_t *ep) {
  sockaddr_storage a{};
  return dg_name(ep, &a) == 0 ? a.ss_family : 0;
}

int dg_name_s(const dg_endpoint_t *ep, char *buf, size_t size) {
  if (buf == nullptr || size == 0) return EINVAL;
  sockaddr_storage a{};
  const int rc = dg_name(ep, &a);
  if (rc != 0) return rc;
  return ox_sockaddr_str_to(sa(a), buf, size, nullptr, 0);
}

int dg_peer_s(const dg_endpoint_t *ep, char *buf, size_t size) {
  if (buf == nullptr || size == 0) return EINVAL;
  sockaddr_storage a{};
  const int rc = dg_peer(ep, &a);
  if (rc != 0) return rc;
  return ox_sockaddr_str_to(sa(a), buf, size, nullptr, 0);
}

int dg_timer_level(const dg_endpoint_t *ep) {
  int level = OX_SOCK_TIMER_CLOCK;
  if (ep->sock.fd >= 0) ox_sock_timer_level(&ep->sock, &level);
  return level;
}

void dg_close(dg_endpoint_t *ep) {
  if (ep->sock.fd < 0) return;
  if ((ep->flags & DG_F_SHARED) != 0) {
    ep->sock.fd = -1;
    return;
  }
  const int rc = ox_sock_close(&ep->sock);
  if (rc != 0) OX_LOG(1, "%sfailed to close UDP socket, errno=%d", ep->prefix, rc);
  ep->sock.fd = -1;
}

void dg_msg_prepare(const dg_endpoint_t *ep, cmn_dg_t *dg, dg_msg_t *m) {
  memset(&m->hdr, 0, sizeof m->hdr);
  m->iov[0].iov_base = dg->start;
  m->iov[0].iov_len = cmn_dg_len(dg);
  m->hdr.msg_iov = m->iov;
  m->hdr.msg_iovlen = 1;
  if (dg->payload_src != nullptr && dg->payload_src_len != 0) {
    // The block goes out from where its owner keeps it: the system gathers
    // it behind the header as it copies the datagram, the one copy on the
    // way out.
    m->iov[1].iov_base = const_cast<uint8_t *>(dg->payload_src);
    m->iov[1].iov_len = static_cast<size_t>(dg->payload_src_len);
    m->hdr.msg_iovlen = 2;
  }
  // Each destination goes with its family's own length: the system refuses
  // the storage's full 128 bytes for a Unix-domain address.
  if ((ep->flags & DG_F_CONNECTED) == 0 && dg->peer.ss_family != 0) {
    m->hdr.msg_name = &dg->peer;
    m->hdr.msg_namelen = sockaddr_len(dg->peer.ss_family);
  } else if ((ep->flags & DG_F_SHARED) != 0) {
    m->hdr.msg_name = &ep->owner->connected_peer;
    m->hdr.msg_namelen = sockaddr_len(ep->owner->connected_peer.ss_family);
  }
  // The source address matters only on a socket that is not bound to one
  // address: a listener's, shared by its children.
  const sockaddr_storage *src = nullptr;
  if (dg->local.ss_family != 0) {
    src = &dg->local;
  } else if ((ep->flags & DG_F_SHARED) != 0 && ep->local.ss_family != 0) {
    src = &ep->local;
  }
  pktinfo_build(src, &m->ctrl, &m->hdr);
}

void cmn_dg_answer_to(cmn_dg_t *answer, const cmn_dg_t *received) {
  answer->peer = received->peer;
  answer->local = received->local;
}

int _tally_recv_error(dg_endpoint_t *ep, int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return err;
  if (err == EMSGSIZE) {
    // A datagram longer than the buffer was refused: it counts as an invalid
    // datagram dropped, and a peer that sends such datagrams cannot flood the
    // log.
    const uint32_t n =
        ep->owner != nullptr
            ? ep->owner->drops[ZSK_DROP_INVALID].fetch_add(1, std::memory_order_relaxed) + 1
            : 1;
    if (zsk_log_due(n))
      OX_LOG(2, "%srecv truncated datagram DROPPED(%u)", ep->prefix, static_cast<unsigned>(n));
    return err;
  }
  if (err == ECONNREFUSED) {
    const uint32_t n = ep->refused != nullptr ? ++*ep->refused : 1;
    if (zsk_log_due(n))
      OX_LOG(4, "%ssocket recv %s(%d) count:%u", ep->prefix, ox_errno2str(err), err, n);
    return err;
  }
  OX_LOG(1, "%ssocket recv %s(%d)", ep->prefix, ox_errno2str(err), err);
  return err;
}

int dg_recvfrom(dg_endpoint_t *ep, cmn_dg_t *dg, int want_addr) {
  socklen_t len = sizeof dg->peer;
  const ssize_t n = recvfrom(ep->sock.fd, dg->data_end, cmn_dg_room(dg), 0,
                             want_addr != 0 ? reinterpret_cast<sockaddr *>(&dg->peer) : nullptr,
                             want_addr != 0 ? &len : nullptr);
  if (n < 0) return _tally_recv_error(ep, errno);
  stamp(dg, n);
  return 0;
}

int dg_recv_ts(dg_endpoint_t *ep, cmn_dg_t *dg) {
  ox_timeval_t when{};
  const ssize_t n = ox_sock_recv_udp_ts(&ep->sock, dg->data_end, cmn_dg_room(dg), 0, &dg->peer,
                                        dg_timer_level(ep), &when);
  if (n < 0) return _tally_recv_error(ep, errno);
  stamp(dg, n);
  dg->rx_time = when;
  return 0;
}

int dg_recv(dg_endpoint_t *ep, cmn_dg_t *dg) {
  int rc = 0;
  if ((ep->flags & DG_F_CONNECTED) != 0) {
    rc = dg_recvfrom(ep, dg, 0);
  } else if ((ep->flags & (DG_F_RESPONDER | DG_F_RECVDSTADDR)) ==
             (DG_F_RESPONDER | DG_F_RECVDSTADDR)) {
    ssize_t n = 0;
    rc = _recvmsg_dstaddr(&ep->sock, dg->data_end, cmn_dg_room(dg), &dg->peer, &ep->local, &n);
    // A datagram without packet-info (EOPNOTSUPP) was still received: it keeps the
    // socket's own address, and answers leave as the system chooses.
    if (rc != 0 && rc != ENOEXEC && rc != EOPNOTSUPP) return _tally_recv_error(ep, rc);
    stamp(dg, n);
    dg->local = ep->local;
    rc = 0;
  } else {
    rc = dg_recvfrom(ep, dg, 1);
  }
  if (rc == 0 && ox_log_get_level() >= 5)
    OX_LOG(5, "%srecvfrom %s to %s", ep->prefix, addr_text(dg->peer).text,
           addr_text(ep->local).text);
  return rc;
}

int dg_recv_batch(dg_endpoint_t *ep, dg_list_t *l, int n) {
  for (int i = 0; i < n; ++i) {
    cmn_dg_t *dg = cmn_dg_alloc(ep->owner, 0, 0);
    if (dg == nullptr) return ENOMEM;
    const int rc = dg_recv(ep, dg);
    if (rc != 0) {
      cmn_dg_free(dg);
      return rc;
    }
    dg_list_push_back(l, dg);
  }
  return 0;
}

int _dg_send_impl(dg_endpoint_t *ep, cmn_dg_t *dg, const sockaddr *addr, int flags) {
  dg_msg_t m;
  dg_msg_prepare(ep, dg, &m);
  if (addr != nullptr) {
    m.hdr.msg_name = const_cast<sockaddr *>(addr);
    m.hdr.msg_namelen = sockaddr_len(addr->sa_family);
  }
  ssize_t n;
  do {
    n = sendmsg(ep->sock.fd, &m.hdr, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

unsigned dg_send_run(dg_endpoint_t *ep, cmn_dg_t *const *dgs, unsigned n, dg_msg_t *msgs,
                     mmsghdr *mm, int *first_err) {
  if (first_err != nullptr) *first_err = 0;
  for (unsigned i = 0; i < n; ++i) {
    dg_msg_prepare(ep, dgs[i], &msgs[i]);
    mm[i].msg_hdr = msgs[i].hdr;
    mm[i].msg_len = 0;
  }
  unsigned refused = 0;
  unsigned at = 0;
  while (at < n) {
    const int r = sendmmsg(ep->sock.fd, mm + at, n - at, 0);
    if (r > 0) {
      // A call that stops early sent r datagrams; the next call reports why
      // the one after them was not sent.
      at += static_cast<unsigned>(r);
      continue;
    }
    const int err = r < 0 ? errno : EIO;
    if (err == EINTR) continue;
    // The datagram at the front was refused: it is lost as one lost on the
    // network, and the rest of the run still goes out.
    if (first_err != nullptr && refused == 0) *first_err = err;
    ++refused;
    const uint32_t count = ++ep->send_refused;
    if (zsk_log_due(count))
      OX_LOG(4, "%ssendmmsg refused a datagram of %zu bytes: %s(%d) count:%u", ep->prefix,
             cmn_dg_len(dgs[at]), ox_errno2str(err), err, count);
    ++at;
  }
  return refused;
}

int dg_sendto(dg_endpoint_t *ep, cmn_dg_t *dg, const sockaddr *addr, int flags) {
  const int rc = _dg_send_impl(ep, dg, addr, flags);
  cmn_dg_free(dg);
  return rc;
}

int dg_send(dg_endpoint_t *ep, cmn_dg_t *dg) {
  const sockaddr *to = dg->peer.ss_family != 0 ? sa(dg->peer) : nullptr;
  return dg_sendto(ep, dg, to, 0);
}

int dg_sendto_ts(dg_endpoint_t *ep, cmn_dg_t *dg, const sockaddr *addr, int flags) {
  const int level = dg_timer_level(ep);
  if (level == 0) return dg_sendto(ep, dg, addr, flags);
  const ssize_t n = ox_sock_send_udp_ts(&ep->sock, dg->start, cmn_dg_len(dg), flags, addr, level);
  const int rc = n < 0 ? errno : 0;
  cmn_dg_free(dg);
  return rc;
}

}  // namespace zsk
