// The receive thread's step: frees closed sockets, watches the UDP sockets of
// the active ones, reads datagrams in batches into fixed receive slots from
// the sockets its readiness set reports, steers those of a listener to its
// children, validates and dispatches them.
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>

#include "conn.h"
#include "log_rate.h"
#include "mgr.h"
#include "oxplatform/oxlog.h"
#include "platform.h"
#include "rx_gro.h"
#include "rx_stamp.h"
#include "sock.h"
#include "zsk_pkt_handler.h"

namespace zsk {

// The control bytes of one received message: the arrival address, the
// segment size of a coalesced message and the time it arrived.
struct rx_ctrl_t {
  alignas(cmsghdr) char buf[sizeof(pktinfo_ctrl_t) + RX_GRO_CTRL_LEN + RX_STAMP_CTRL_LEN];
};

// How one read lays out its messages over the slots and spill.
struct rx_layout_t {
  // msgs is the number of messages; each takes per_msg slots whose buffers
  // take buf_len bytes each, then spill_len bytes of spill, spill_step
  // apart. ctrl tells whether each message takes control bytes.
  unsigned msgs;
  unsigned per_msg;
  size_t buf_len;
  size_t spill_len;
  size_t spill_step;
  bool ctrl;
};

// Connections' datagrams of one receive pass, handed over once the pass has
// read every socket, or sooner when the room is full: each connection's
// opened (packet processing), then handled under its mutex, a connection
// after another.
constexpr unsigned kPendDgs = 1024;
constexpr unsigned kPendConns = 32;
struct rx_pend_t {
  // batch holds the datagrams, grouped by connection when handed over; bad
  // marks those packet processing rejected.
  conn_batch_t<zeltsk_socket_t, cmn_dg_t, kPendDgs, kPendConns> batch;
  // was is the state each group's datagrams were validated under.
  pprocess_rx_state_t was[kPendConns];
};

struct mgr_rx_t {
  // set is the readiness set (an epoll descriptor): the UDP sockets of the
  // active sockets, keyed by their socket, and wake_fd, keyed by null.
  int set;
  // watched is the number of UDP sockets in set.
  uint32_t watched;
  // ready holds the keys the last wait reported.
  void *ready[ZSK_RX_READY];
  // peak is the most sockets held since the last burst ended; trim_at_zero
  // asks for the heap to be trimmed again once the last of them is freed.
  uint32_t peak;
  bool trim_at_zero;
  // slots hold the receive datagrams (null: empty), reused across passes.
  // A datagram is received into a slot's small buffer and, past that, into
  // its message's part of spill: most datagrams fit the small buffer and stay
  // in it, with no copy; a larger one is moved into a buffer of its size. A
  // message that may hold a coalesced run of datagrams spans several slots,
  // each as long as one datagram of the run, so that each lands in a buffer
  // of its own.
  cmn_dg_t *slots[ZSK_RX_SLOTS];
  // idle holds the buffers taken from the pool to refill slots with.
  cmn_dg_t *idle[ZSK_RX_SLOTS];
  mmsghdr msgs[ZSK_RX_SLOTS];
  // iov holds the pieces of every message: its slots' buffers, then its
  // part of spill.
  iovec iov[2 * ZSK_RX_SLOTS];
  // spill holds kSpillBytes (fresh pages: only those large datagrams and
  // long runs reach are ever touched).
  uint8_t *spill;
  // ctrl receives the arrival address of datagrams on a socket that asked
  // for it (a listener on a wildcard address answers from that address), the
  // segment size of coalesced messages and the arrival stamps.
  rx_ctrl_t ctrl[ZSK_RX_SLOTS];
  // The headers of messages [set_lo, set_hi) still hold what they were set
  // to for the layout set_for (its message count aside): buffers in place,
  // name and control lengths as given. A read sets only the others again:
  // the ones the last receive filled and the ones never set, rather than all
  // of them at every wake-up.
  rx_layout_t set_for;
  unsigned set_lo;
  unsigned set_hi;
  // empty has bit k % 64 of word k / 64 set while slot k is empty: a
  // receive empties only slots of the messages it filled, and only those are
  // refilled.
  uint64_t empty[(ZSK_RX_SLOTS + 63) / 64];
  // pend holds the connections' datagrams the pass has read and not yet
  // handed over; out the datagrams their handling wants sent.
  rx_pend_t pend;
  dg_list_t out;
};

namespace {

// A socket taken off the lists to be freed by this step.
constexpr uint8_t kFreeing = 0x7F;

// The small buffer of a receive slot (the pool's smallest class) and the
// spill area behind it: together a whole slot.
constexpr size_t kSmallLen = DG_POOL_CLASS_CAP[0];
constexpr size_t kSpillLen = ZSK_RX_SLOT_CAP - kSmallLen;
constexpr size_t kSpillBytes = kSpillLen * ZSK_RX_SLOTS;
// A message that may be a coalesced run takes up to this much: the most the
// system puts in one. Its part of spill is what its slots leave of it.
constexpr size_t kRunCap = RX_GRO_MAX_BYTES + 1;
constexpr unsigned kRunMsgs = kSpillBytes / kRunCap;
static_assert(kRunMsgs >= 1 && RX_GRO_MAX_SEGMENTS <= ZSK_RX_SLOTS / 8,
              "a read holds at least one whole run in the smallest batch");

// What one pass found to do under the list mutex.
struct pass_t {
  // freeing holds the sockets to free, through their mgr_link.
  zsk_sock_list_t freeing;
  // reap holds closed listeners whose unaccepted children are to be closed.
  zeltsk_socket_t *reap[16];
  unsigned n_reap;
  // held is the number of sockets the manager holds, those to free left out.
  uint32_t held;
};

// Enters s's UDP socket in the readiness set (list mutex held). A socket
// that cannot be watched never hears its peer: its connect or its silence
// time-out ends it, as for a peer that does not answer.
void watch(zeltsk_mgr_t *m, zeltsk_socket_t *s) {
  mgr_rx_t *rx = m->rx;
  const int fd = s->dgio.sock.fd;
  if (fd < 0 || fd == s->rx_fd) return;
  if (m->io.watch(m->io.ctx, rx->set, EPOLL_CTL_ADD, fd, s) != 0) {
    OX_LOG(1, "%scannot watch UDP socket %d: %s(%d)", s->prefix, fd, strerror(errno), errno);
    return;
  }
  // Where the system coalesces runs of datagrams, one message brings a
  // whole run (a listener's socket serves all its children). Where it does
  // not, datagrams come one by one as before: nothing to tell.
  s->rx_gro = m->io.gro != nullptr && m->io.gro(m->io.ctx, fd) == 0;
  s->rx_gro_seg = 0;
  s->rx_gro_segs = 1;
  // Where the system stamps arrivals, each datagram is owed its own wait in
  // the queue; where it does not, none is known, and none is owed.
  s->rx_stamped = m->io.stamp != nullptr && m->io.stamp(m->io.ctx, fd) == 0;
  s->rx_drops = m->io.drops != nullptr ? m->io.drops(m->io.ctx, fd) : 0;
  s->rx_drops_us = 0;
  s->rx_drained_us = 0;
  // A descriptor watched before was closed with its socket's move to
  // another (the kernel took it out of the set then).
  if (s->rx_fd < 0) ++rx->watched;
  s->rx_fd = fd;
}

void unwatch(zeltsk_mgr_t *m, zeltsk_socket_t *s) {
  mgr_rx_t *rx = m->rx;
  if (s->rx_fd < 0) return;
  m->io.watch(m->io.ctx, rx->set, EPOLL_CTL_DEL, s->rx_fd, nullptr);
  s->rx_fd = -1;
  --rx->watched;
}

// Takes the disposable sockets off the lists into p's freeing and notes the
// closed listeners to reap (list mutex held). Only sockets whose close was
// requested can be disposable, so only those are looked at; one still
// referenced waits for a later pass. A listener's child may hold a place of
// its port's half-open places, where another manager's thread can evict it:
// it is decided on, and leaves them, under their lock.
void take_closed(zeltsk_mgr_t *m, pass_t *p) {
  for (zeltsk_socket_t *s = m->rx_closing.head; s != nullptr;) {
    zeltsk_socket_t *next = s->rx_link.next;
    if (s->parent != nullptr ? zsk_child_disposable(s) : mgr_disposable(s)) {
      mgr_unlink(m, s);
      sock_list_push_back(&p->freeing, &zeltsk_socket_t::mgr_link, s, kFreeing);
    } else if (sock_is_listener(s) && !sock_state_test(s, ZSK_ST_REAPED) &&
               p->n_reap < std::size(p->reap)) {
      p->reap[p->n_reap++] = s;
    }
    s = next;
  }
}

// Under the list mutex: takes the disposable sockets off the lists, enters
// the newly active ones in the readiness set and notes the closed listeners
// to reap.
void collect(zeltsk_mgr_t *m, pass_t *p) {
  ox_mutex_acquire(&m->list_mutex);
  while (zeltsk_socket_t *s = m->rx_new.head) {
    sock_list_remove(&m->rx_new, &zeltsk_socket_t::rx_link, s);
    watch(m, s);
    if (sock_flag_test(s, ZSK_SF_CLOSE_REQ))
      sock_list_push_back(&m->rx_closing, &zeltsk_socket_t::rx_link, s, ZSK_LIST_RX_CLOSING);
  }
  take_closed(m, p);
  p->held = m->inactive.count + m->active.count;
  ox_mutex_release(&m->list_mutex);
}

// A receive buffer of len bytes: idle (taken from the pool beforehand) or
// from the pool now. Null when no memory is left.
cmn_dg_t *rx_dg(zeltsk_mgr_t *m, size_t len, cmn_dg_t *idle = nullptr) {
  cmn_dg_t *dg = idle != nullptr ? idle : dg_pool_get(&m->pool, len);
  if (dg == nullptr) return nullptr;
  cmn_dg_init(dg, 0, reinterpret_cast<uint8_t *>(dg + 1), len);
  dg->free_cb = _cmn_dg_free;
  return dg;
}

// Copies the part of src that an address of its family uses (all of it for a
// family not known here): per datagram, the rest of the 128 bytes would be
// two more cache lines written for nothing.
void copy_addr(sockaddr_storage *dst, const sockaddr_storage &src) {
  switch (src.ss_family) {
    case 0:
      dst->ss_family = 0;
      break;
    case AF_INET:
      memcpy(dst, &src, sizeof(sockaddr_in));
      break;
    case AF_INET6:
      memcpy(dst, &src, sizeof(sockaddr_in6));
      break;
    default:
      *dst = src;
  }
}

// The child of listener l that sent dg, or l itself.
struct steer_cache_t {
  sockaddr_storage addr;
  zeltsk_socket_t *child;
};

zeltsk_socket_t *steer(zeltsk_socket_t *l, cmn_dg_t *dg, steer_cache_t *c) {
  const auto *from = reinterpret_cast<const sockaddr *>(&dg->peer);
  if (c->child != nullptr && ox_sockaddr_cmp(from, reinterpret_cast<sockaddr *>(&c->addr)) == 0)
    return c->child;
  zeltsk_socket_t *child = zsk_get_child(l->children, from);
  if (child == nullptr) {
    c->child = nullptr;
    return l;
  }
  c->addr = dg->peer;
  c->child = child;
  return child;
}

// Hands dg to listener l: a cookie echo may make a child, whose first packet
// it is. (Connections get theirs at the end of the pass, flush_pend.)
void deliver_to_listener(zeltsk_socket_t *l, cmn_dg_t *dg, dg_list_t *out) {
  dg->free_user = l;
  if (pprocess_in(&l->pprocess, dg) != 0) {
    cmn_dg_free(dg);
    return;
  }
  ox_mutex_acquire(&l->mutex);
  zeltsk_socket_t *child = nullptr;
  if (sock_finished(l)) {
    conn_finished_handle_pkt(l, out, dg);
  } else {
    child = zsk_handle_pkt(l, out, dg);
  }
  ox_mutex_release(&l->mutex);
  if (child != nullptr) {
    // The new child's mutex is still held from its creation; its first
    // packet, the cookie echo, is handled under it.
    dg->free_user = child;
    zsk_handle_pkt(child, out, dg);
    ox_mutex_release(&child->mutex);
  }
}

// The layout of a read of up to batch datagrams on s. A socket that does
// not coalesce gets one slot and a slot's spill per message. One that does
// gets room for a whole run per message: as many slots, each the size of
// the datagrams of its last run, as its longest last run had datagrams
// (the run's datagrams land in slots of their own), and spill for the rest
// of what a run may take.
rx_layout_t layout_of(const zeltsk_socket_t *s, unsigned batch) {
  const bool ctrl = (s->dgio.flags.load() & DG_F_RECVDSTADDR) != 0 || s->rx_gro || s->rx_stamped;
  if (!s->rx_gro) return rx_layout_t{batch, 1, kSmallLen, kSpillLen, kSpillLen, ctrl};
  const size_t seg = s->rx_gro_seg;
  rx_layout_t l{};
  l.ctrl = ctrl;
  l.buf_len = seg != 0 && seg <= kSmallLen ? seg : kSmallLen;
  const unsigned most = static_cast<unsigned>((kRunCap + l.buf_len - 1) / l.buf_len);
  l.per_msg = seg == l.buf_len ? std::clamp<unsigned>(s->rx_gro_segs, 1, most) : 1;
  l.msgs = std::clamp<unsigned>(batch / l.per_msg, 1, kRunMsgs);
  l.spill_len = kRunCap - std::min(kRunCap, l.per_msg * l.buf_len);
  l.spill_step = kRunCap;
  return l;
}

bool same_set_up(const rx_layout_t &a, const rx_layout_t &b) {
  return a.per_msg == b.per_msg && a.buf_len == b.buf_len && a.spill_len == b.spill_len &&
         a.spill_step == b.spill_step && a.ctrl == b.ctrl;
}

// Fills the empty slots of the first n under one pool lock: the number of
// messages of per_msg slots from the first on that hold a buffer in every
// slot (0 when not even the first message's slots can be had).
unsigned refill(zeltsk_mgr_t *m, unsigned n, unsigned per_msg) {
  mgr_rx_t *rx = m->rx;
  const unsigned words = (n + 63) / 64;
  auto bits_of = [&](unsigned w) {
    const unsigned left = n - w * 64;
    return rx->empty[w] & (left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1);
  };
  size_t empty = 0;
  for (unsigned w = 0; w < words; ++w) empty += static_cast<size_t>(std::popcount(bits_of(w)));
  if (empty == 0) return n / per_msg;
  const size_t idle = dg_pool_get_many(&m->pool, kSmallLen, rx->idle, empty);
  size_t next = 0;
  for (unsigned w = 0; w < words; ++w) {
    for (uint64_t bits = bits_of(w); bits != 0; bits &= bits - 1) {
      const unsigned k = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
      rx->slots[k] = rx_dg(m, kSmallLen, next < idle ? rx->idle[next++] : nullptr);
      if (rx->slots[k] == nullptr) return k / per_msg;
      rx->empty[w] &= ~(uint64_t{1} << (k % 64));
    }
  }
  return n / per_msg;
}

// Notes slot k emptied by a receive.
void note_empty(mgr_rx_t *rx, unsigned k) {
  rx->empty[k / 64] |= uint64_t{1} << (k % 64);
}

// Sets the header of message n of layout l over its slots and spill.
void set_header(mgr_rx_t *rx, const rx_layout_t &l, unsigned n) {
  cmn_dg_t **slot = rx->slots + n * l.per_msg;
  iovec *iov = rx->iov + n * (l.per_msg + (l.spill_len != 0 ? 1 : 0));
  msghdr &h = rx->msgs[n].msg_hdr;
  h = msghdr{};
  h.msg_iov = iov;
  for (unsigned k = 0; k < l.per_msg; ++k) *iov++ = iovec{slot[k]->begin, l.buf_len};
  if (l.spill_len != 0) *iov++ = iovec{rx->spill + l.spill_step * n, l.spill_len};
  h.msg_iovlen = static_cast<size_t>(iov - h.msg_iov);
  h.msg_name = &slot[0]->peer;
  h.msg_namelen = sizeof slot[0]->peer;
  if (l.ctrl) {
    h.msg_control = rx->ctrl[n].buf;
    h.msg_controllen = sizeof rx->ctrl[n].buf;
  }
  rx->msgs[n].msg_len = 0;
}

// Sets the headers of the first n messages of layout l where they do not
// hold it already.
void set_headers(mgr_rx_t *rx, const rx_layout_t &l, unsigned n) {
  if (!same_set_up(rx->set_for, l)) {
    rx->set_for = l;
    rx->set_lo = rx->set_hi = 0;
  }
  for (unsigned k = 0; k < n; ++k) {
    if (k == rx->set_lo && rx->set_lo < rx->set_hi) {
      k = rx->set_hi - 1;
      continue;
    }
    set_header(rx, l, k);
  }
  // Set now: the first n, and with them those set before when they adjoin.
  rx->set_hi = rx->set_lo <= n ? std::max(n, rx->set_hi) : n;
  rx->set_lo = 0;
}

// Hands one connection's opened datagrams over, in order: the rejected are
// freed, the others handled under its mutex. A packet handled may change
// what the ones after it are validated under (the one that establishes the
// connection switches on its session-id byte and cipher): those are then
// validated again, under the mutex, so that each packet is validated under
// the state the ones before it left, as if it had come alone.
void handle_conn(zeltsk_mgr_t *m, rx_pend_t *p, unsigned g, dg_list_t *out) {
  auto &b = p->batch;
  zeltsk_socket_t *target = b.groups[g].conn;
  const unsigned first = b.groups[g].first;
  const pprocess_rx_state_t was = p->was[g];
  pprocess_t *pp = &target->pprocess;
  unsigned kept = first;
  for (unsigned k = first; k < first + b.groups[g].n; ++k) {
    if (b.bad[k]) {
      conn_usr_rx_batch(target);
      cmn_dg_free(b.dgs[k]);
      continue;
    }
    b.dgs[kept++] = b.dgs[k];
  }
  if (kept == first) return;
  ox_mutex_acquire(&target->mutex);
  for (unsigned k = first; k < kept; ++k) {
    cmn_dg_t *dg = b.dgs[k];
    const pprocess_rx_state_t now = pprocess_rx_state(pp);
    if (now != was && pprocess_in_again(pp, dg, was, now) != 0) {
      conn_usr_rx_batch(target);
      cmn_dg_free(dg);
      continue;
    }
    if (sock_finished(target)) {
      conn_finished_handle_pkt(target, out, dg);
    } else {
      // A connection makes no children: only a listener's packets do.
      [[maybe_unused]] zeltsk_socket_t *child = zsk_handle_pkt(target, out, dg);
      assert(child == nullptr);
    }
  }
  ox_mutex_release(&target->mutex);
  mgr_note_unsignalled(m, target);
}

// Hands the pending datagrams over to their connections: every connection's
// opened, under the state it validates under now, then each connection's
// handled in turn, its packets in the order they came. Sockets are freed
// only at the start of a pass, so every pending connection is still there.
void flush_pend(zeltsk_mgr_t *m) {
  rx_pend_t *p = &m->rx->pend;
  auto &b = p->batch;
  if (b.n == 0) return;
  conn_batch_group(&b);
  for (unsigned g = 0; g < b.ngroups; ++g) {
    pprocess_t *pp = &b.groups[g].conn->pprocess;
    p->was[g] = pprocess_rx_state(pp);
    for (unsigned k = b.groups[g].first; k < b.groups[g].first + b.groups[g].n; ++k)
      b.bad[k] = pprocess_in_as(pp, b.dgs[k], p->was[g]) != 0;
  }
  for (unsigned g = 0; g < b.ngroups; ++g) handle_conn(m, p, g, &m->rx->out);
  conn_batch_clear(&b);
}

// Delivers dg to target: pending with the other datagrams of connections,
// or (a listener's, whose packets may make a child that the datagrams after
// it are steered to) at once, after those pending.
void deliver(zeltsk_mgr_t *m, zeltsk_socket_t *target, cmn_dg_t *dg) {
  rx_pend_t *p = &m->rx->pend;
  dg->free_user = target;
  if (sock_is_listener(target)) {
    flush_pend(m);
    deliver_to_listener(target, dg, &m->rx->out);
    return;
  }
  if (conn_batch_add(&p->batch, target, dg)) return;
  flush_pend(m);
  [[maybe_unused]] const bool added = conn_batch_add(&p->batch, target, dg);
  assert(added);
}

// Counts and logs a datagram too large for any slot, dropped whole rather
// than handled cut short.
void drop_oversized(zeltsk_mgr_t *m, zeltsk_socket_t *s, uint64_t n) {
  uint64_t total;
  if (zsk_count_events(m->rx_truncated, n, &total))
    OX_LOG(2, "%sdropped %lu oversized datagrams", s->prefix, static_cast<unsigned long>(total));
  s->drops[ZSK_DROP_INVALID].fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
}

// How often a descriptor whose reads come back full is asked for its drops.
constexpr uint64_t kDropsLookUs = 10000;

// Notes datagrams the system dropped at s's descriptor since the last look:
// the receive thread fell behind what comes in. Only a read that came back
// full is followed by a look (at most every kDropsLookUs): a descriptor whose
// queue is shorter than a batch has room to spare.
void note_drops(zeltsk_mgr_t *m, zeltsk_socket_t *s, uint64_t now_us) {
  if (m->io.drops == nullptr || now_us - s->rx_drops_us < kDropsLookUs) return;
  s->rx_drops_us = now_us;
  const uint64_t drops = m->io.drops(m->io.ctx, s->rx_fd);
  if (drops <= s->rx_drops) return;
  const uint64_t n = drops - s->rx_drops;
  s->rx_drops = drops;
  m->rx_overflow_us.store(now_us, std::memory_order_relaxed);
  uint64_t total;
  if (zsk_count_events(m->rx_dropped, n, &total))
    OX_LOG(3,
           "%sUDP receive buffer overflowed: %lu datagrams dropped so far (the buffer is "
           "capped at net.core.rmem_max)",
           s->prefix, static_cast<unsigned long>(total));
}

// Notes the receive thread's look at the clock at now_us: it comes back
// from a stall when it last looked more than ZSK_RX_STALL_US before.
void note_look(zeltsk_mgr_t *m, uint64_t now_us) {
  const uint64_t seen = m->rx_seen_us.load(std::memory_order_relaxed);
  const uint64_t stalled = mgr_stalled_us(seen, now_us);
  if (stalled == 0) {
    if (now_us > seen) m->rx_seen_us.store(now_us, std::memory_order_relaxed);
    return;
  }
  m->rx_stall_us = now_us;
  // The stall moves from what the last look tells into the stalls come back
  // from; readers (mgr_deaf_ms) see both fields before the move or both
  // after it, the odd sequence number telling them that it is under way.
  const uint32_t seq = m->rx_deaf_seq.load(std::memory_order_relaxed);
  m->rx_deaf_seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  m->rx_deaf_us.store(m->rx_deaf_us.load(std::memory_order_relaxed) + stalled,
                      std::memory_order_relaxed);
  m->rx_seen_us.store(now_us, std::memory_order_relaxed);
  m->rx_deaf_seq.store(seq + 2, std::memory_order_release);
}

void read_socket(zeltsk_mgr_t *m, zeltsk_socket_t *s, unsigned batch, uint64_t now_us) {
  mgr_rx_t *rx = m->rx;
  const bool dstaddr = (s->dgio.flags.load() & DG_F_RECVDSTADDR) != 0;
  const rx_layout_t l = layout_of(s, batch);
  // The slots emptied by the last pass are refilled under one pool lock; a
  // message gets only slots that hold a buffer.
  const unsigned n = refill(m, l.msgs * l.per_msg, l.per_msg);
  if (n == 0) return;
  set_headers(rx, l, n);
  // What this read brings came after the last read that found the
  // descriptor empty; a read that comes back short finds it empty now.
  const uint64_t drained_us = s->rx_drained_us;
  uint64_t clock_ns = 0;
  const int rc = m->io.recv_batch(m->io.ctx, s->dgio.sock.fd, rx->msgs, n, &clock_ns);
  if (rc < static_cast<int>(n)) s->rx_drained_us = now_us;
  // The receive wrote the names, control and flags of the messages it filled
  // (a failed one, of none the caller can tell: all are set again).
  rx->set_lo = rc < 0 ? rx->set_hi : static_cast<unsigned>(rc);
  if (rc < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == ECONNREFUSED) {
      // The inactivity timer judges whether the peer is gone.
      s->refused_tick.store(now_us / 1000, std::memory_order_relaxed);
      // A port-unreachable answer to an earlier datagram: a peer that is gone
      // draws one for every datagram sent to it, and anyone on the path can
      // forge them, so the line is logged at the first, second, fourth...
      // one only.
      if (!zsk_log_due(zsk_count_event(m->rx_refused))) return;
    }
    OX_LOG(1, "recvmmsg() returned error code %d", err);
    return;
  }
  if (m->rx_clock_us != nullptr) {
    now_us = std::max(now_us, m->rx_clock_us());
    mgr_set_now_us(m, now_us);
    note_look(m, now_us);
  }
  if (static_cast<unsigned>(rc) == n) note_drops(m, s, now_us);
  const uint64_t now = now_us / 1000;
  // A datagram read now may have come at any time since the descriptor was
  // last found empty: while the thread was behind, or off its processor, it
  // waited in the buffer, and the one time the read stamps on all that
  // waited together hides how far apart it came. Each is owed its own wait,
  // from the system's stamp of its arrival; the time since the descriptor
  // was last found empty only bounds it (against a clock set on between the
  // two). Owed that time instead, every datagram of a listener's descriptor
  // that a flood of other senders keeps from being found empty would widen
  // the gates of all its children without end.
  const uint64_t bound_us = drained_us != 0 && now_us > drained_us ? now_us - drained_us : 0;
  steer_cache_t cache{};
  unsigned longest = 0;
  for (int i = 0; i < rc; ++i) {
    const msghdr &h = rx->msgs[i].msg_hdr;
    cmn_dg_t **slot = rx->slots + i * l.per_msg;
    const size_t len = rx->msgs[i].msg_len;
    const size_t seg = s->rx_gro ? rx_gro_segment_size(&h) : 0;
    rx_seg_t segs[RX_GRO_MAX_SEGMENTS];
    const unsigned nseg = rx_gro_split(h.msg_iov, static_cast<unsigned>(h.msg_iovlen), len, seg,
                                       segs, RX_GRO_MAX_SEGMENTS);
    // A datagram larger than any the library accepts is dropped whole, never
    // handled cut short; its buffers stay in their slots.
    if ((h.msg_flags & MSG_TRUNC) != 0 || segs[0].len > ZSK_RX_SLOT_CAP) {
      drop_oversized(m, s, nseg);
      continue;
    }
    if (seg != 0) {
      s->rx_gro_seg = static_cast<uint16_t>(seg);
      if (nseg > 1) m->rx_coalesced.fetch_add(1, std::memory_order_relaxed);
    }
    longest = std::max(longest, nseg);
    // Every datagram of the message comes from one sender to one address.
    sockaddr_storage peer = slot[0]->peer;
    if (h.msg_namelen > sizeof peer) peer.ss_family = 0;
    sockaddr_storage local{};
    if (dstaddr && pktinfo_parse(&h, &local) != 0) local.ss_family = 0;
    // The datagrams of a coalesced run came together and share its stamp.
    const auto waited_us = static_cast<uint32_t>(std::min<uint64_t>(
        s->rx_stamped ? rx_stamp_wait_us(rx_stamp_of(&h), clock_ns, bound_us) : 0, UINT32_MAX));
    for (unsigned k = 0; k < nseg; ++k) {
      cmn_dg_t *dg;
      if (segs[k].whole && segs[k].piece < l.per_msg) {
        // Alone in a slot's buffer: it stays there, and the buffer leaves
        // with it. Its connection may free it at once and the send thread
        // take it again, which is safe only because no other datagram of the
        // message lies in it; those are copied out of buffers that stay.
        dg = slot[segs[k].piece];
        slot[segs[k].piece] = nullptr;
        note_empty(rx, i * l.per_msg + segs[k].piece);
      } else if ((dg = rx_dg(m, std::max<size_t>(segs[k].len, 1))) != nullptr) {
        rx_gro_gather(h.msg_iov, static_cast<unsigned>(h.msg_iovlen), segs[k].off, segs[k].len,
                      dg->begin);
      } else {
        OX_LOG(1, "dgb alloc err");
        continue;
      }
      copy_addr(&dg->peer, peer);
      copy_addr(&dg->local, local);
      dg->data_end = dg->start + segs[k].len;
      dg->rx_len = static_cast<int32_t>(segs[k].len);
      dg->rx_tick = now;
      dg->rx_waited_us = waited_us;
      dg->rx_time.tv_sec = static_cast<decltype(dg->rx_time.tv_sec)>(now_us / 1000000);
      dg->rx_time.tv_usec = static_cast<decltype(dg->rx_time.tv_usec)>(now_us % 1000000);
      zeltsk_socket_t *target = sock_is_listener(s) ? steer(s, dg, &cache) : s;
      deliver(m, target, dg);
    }
  }
  // The next read on this socket gives each message room for as many
  // datagrams as the longest run of this one.
  if (s->rx_gro && rc > 0) s->rx_gro_segs = static_cast<uint8_t>(std::max(longest, 1u));
}

// A burst: this many sockets held at once. When they are down to an eighth of
// their peak the burst has ended.
constexpr uint32_t kBurstSockets = 256;

// After a burst of connections has ended (a flood of half-open ones, say),
// gives the heap they used back to the system: freed heap memory otherwise
// stays with the process, scattered between the blocks still in use. Once
// per burst, at the pass that frees it, as the gateway does for its
// sessions' buffers.
void trim_after_burst(mgr_rx_t *rx, uint32_t held, bool freed) {
  rx->peak = std::max(rx->peak, held);
  if (!freed) return;
  bool trim = false;
  if (rx->peak >= kBurstSockets && held <= rx->peak / 8) {
    rx->peak = held;
    // What is left of the burst goes too, once it has ended.
    rx->trim_at_zero = held != 0;
    trim = true;
  } else if (rx->trim_at_zero && held == 0) {
    rx->trim_at_zero = false;
    trim = true;
  }
  if (trim) malloc_trim(0);
}

void drain_wake(zeltsk_mgr_t *m) {
  uint64_t count;
  while (read(m->wake_fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

unsigned mgr_rx_slots_held(const zeltsk_mgr_t *m) {
  unsigned n = 0;
  for (const cmn_dg_t *dg : m->rx->slots) n += dg != nullptr ? 1 : 0;
  return n;
}

int mgr_rx_init(zeltsk_mgr_t *m) {
  m->rx = new (std::nothrow) mgr_rx_t{};
  if (m->rx == nullptr) return ENOMEM;
  dg_list_init(&m->rx->out);
  for (unsigned k = 0; k < ZSK_RX_SLOTS; ++k) note_empty(m->rx, k);
  m->rx->set = epoll_create1(EPOLL_CLOEXEC);
  if (m->rx->set < 0) return errno;
  if (m->wake_fd >= 0) {
    // Entered here rather than through the I/O table: the wake-up is the
    // thread's own, whatever carries the datagrams.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(m->rx->set, EPOLL_CTL_ADD, m->wake_fd, &ev) != 0) return errno;
  }
  void *spill =
      mmap(nullptr, kSpillBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (spill == MAP_FAILED) return ENOMEM;
  m->rx->spill = static_cast<uint8_t *>(spill);
  return 0;
}

void mgr_rx_fini(zeltsk_mgr_t *m) {
  if (m->rx == nullptr) return;
  for (cmn_dg_t *&dg : m->rx->slots) {
    cmn_dg_free(dg);
    dg = nullptr;
  }
  if (m->rx->set >= 0) close(m->rx->set);
  if (m->rx->spill != nullptr) munmap(m->rx->spill, kSpillBytes);
  delete m->rx;
  m->rx = nullptr;
}

unsigned mgr_free_closed(zeltsk_mgr_t *m) {
  pass_t p{};
  ox_mutex_acquire(&m->list_mutex);
  take_closed(m, &p);
  ox_mutex_release(&m->list_mutex);
  unsigned freed = 0;
  while (zeltsk_socket_t *s = p.freeing.head) {
    sock_list_remove(&p.freeing, &zeltsk_socket_t::mgr_link, s);
    zsk_dispose(&s);
    ++freed;
  }
  return freed;
}

int zsk_mgr_rx_step(zeltsk_mgr_t *m, uint64_t now) {
  return zsk_mgr_rx_step_us(m, now * 1000);
}

int zsk_mgr_rx_step_us(zeltsk_mgr_t *m, uint64_t now_us) {
  mgr_set_now_us(m, now_us);
  note_look(m, now_us);
  mgr_rx_t *rx = m->rx;
  pass_t p{};
  collect(m, &p);
  int done = 0;
  while (zeltsk_socket_t *s = p.freeing.head) {
    sock_list_remove(&p.freeing, &zeltsk_socket_t::mgr_link, s);
    // Out of the set before its descriptor closes and its number can be
    // taken again; no wait after this reports it.
    unwatch(m, s);
    zsk_dispose(&s);
    ++done;
  }
  trim_after_burst(rx, p.held, done != 0);
  // A stop waits for the last sockets to go: the send thread hears of it now
  // rather than at its next sweep.
  if (done != 0 && m->stop.load(std::memory_order_acquire)) mgr_wake_tx(m, 0);
  for (unsigned i = 0; i < p.n_reap; ++i) zsk_reap_children(p.reap[i]);
  if (rx->watched == 0) return done;
  const int ready = m->io.wait(m->io.ctx, rx->set, rx->ready, ZSK_RX_READY, 0);
  if (ready < 0) {
    OX_LOG(1, "select %s(%d)", strerror(errno), errno);
    return done;
  }
  unsigned sockets = 0;
  for (int i = 0; i < ready; ++i) sockets += rx->ready[i] != nullptr ? 1 : 0;
  const unsigned batch = rx->watched == 1 ? ZSK_RX_SLOTS : sockets <= 1 ? ZSK_RX_SLOTS / 2 : 122;
  for (int i = 0; i < ready; ++i) {
    auto *s = static_cast<zeltsk_socket_t *>(rx->ready[i]);
    if (s == nullptr) {
      drain_wake(m);
      continue;
    }
    read_socket(m, s, batch, now_us);
    ++done;
  }
  flush_pend(m);
  mgr_queue(m, &rx->out);
  for (int i = 0; i < ready; ++i) {
    // A responder on a wildcard address moved to a UDP socket of its own
    // when its peer's first probe came in (its old one closed): that one is
    // watched from now on.
    auto *s = static_cast<zeltsk_socket_t *>(rx->ready[i]);
    if (s != nullptr && s->dgio.sock.fd != s->rx_fd) watch(m, s);
  }
  return done;
}

void zsk_mgr_rx_idle(zeltsk_mgr_t *m, int timeout_ms) {
  mgr_rx_t *rx = m->rx;
  // What is ready stays ready (the set is level-triggered): the next step's
  // wait reports it again. Only the wake-up is taken here.
  const int ready = m->io.wait(m->io.ctx, rx->set, rx->ready, ZSK_RX_READY, timeout_ms);
  for (int i = 0; i < ready; ++i)
    if (rx->ready[i] == nullptr) drain_wake(m);
}

void mgr_wake_rx(zeltsk_mgr_t *m) {
  if (m->wake_fd < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the thread; nothing is lost.
  if (write(m->wake_fd, &one, sizeof one) < 0) return;
}

}  // namespace zsk
