#include "zsk_pkt_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "conn.h"
#include "log_rate.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "platform.h"
#include "sock.h"

namespace zsk {
namespace {

void drop_not_ready(zeltsk_socket_t *s, cmn_dg_t *dg) {
  const uint32_t n = s->drops[ZSK_DROP_NOT_READY].fetch_add(1, std::memory_order_relaxed) + 1;
  if (zsk_ho_log_t *ho = s->pprocess.ho_log.load(std::memory_order_relaxed)) {
    zsk_ho_note(ho, ZSK_HO_EARLY);
  } else if (zsk_log_due(n)) {
    OX_LOG(1, "%sDropped %u packets received before ready.", s->prefix, n);
  }
  cmn_dg_free(dg);
}

// The common tail of every handled packet. Only a packet that was taken
// (one that moved the connection, as only the peer's can) counts as a word
// from the peer for the silence watchdog: packets refused one by one, forged
// or no longer of use, must not hold a connection whose peer is gone.
void tail(zeltsk_socket_t *s, cmn_dg_t *dg, bool kept, bool taken, uint64_t now) {
  if (taken) {
    s->last_rx = now;
    s->inactivity_warnings = 0;
  }
  if (conn_tx_done(s)) {
    conn_usr_stop(s, 1);
    if (conn_rx_done(s)) conn_close_start(s, now);
  }
  if (!kept) cmn_dg_free(dg);
}

// The handshake is established on s: packet protection from the adopted
// parameters, then connection initialisation.
void established(zeltsk_socket_t *s, uint64_t now) {
  conn_protect(s);
  connini_start(&s->connini, static_cast<int32_t>(opts_probe_rate_kbps(&s->opts)), CONNINI_TIMEOUT,
                opts_uuid_str(&s->opts), now);
  conn_set_close_keys(s);
}

// The datagram size of a direction from the probed path MTU. A peer's
// conclusion is peer input: a value no path gives is brought within the sizes
// the library handles, never used to size buffers as it stands.
uint32_t dgram_size(zeltsk_socket_t *s, uint32_t pmtu, const char *dir) {
  const uint32_t v = opts_dgram_sz(&s->opts, pmtu);
  const uint32_t c = std::clamp(v, PKT_DGRAM_SZ_MIN, PKT_DGRAM_SZ_MAX);
  if (c != v) OX_LOG(2, "%s%s datagram size %u out of range, using %u", s->prefix, dir, v, c);
  return c;
}

uint32_t block_size(const zeltsk_socket_t *s, uint32_t dgram_sz) {
  return pkt_block_size(dgram_sz, s->overhead, sock_flag_test(s, ZSK_SF_PROTECTED));
}

void tell_writable(zeltsk_socket_t *s) {
  if (!sock_flag_test(s, ZSK_SF_CLOSE_REQ)) conn_usr_writable(s);
}

void write_ready(zeltsk_socket_t *s, uint64_t now) {
  dg_dontfragment(&s->dgio, 0);
  s->out_dgram_sz = dgram_size(s, s->connini.pmtu, "tx");
  s->out_block_sz = block_size(s, s->out_dgram_sz);
  OX_LOG(4, "%stx start, OUT block size %uB", s->prefix, s->out_block_sz);
  const uint32_t trailer = sock_flag_test(s, ZSK_SF_PROTECTED) ? PKT_TRAILER_LEN : 0;
  conn_start_tx(s, s->overhead + s->out_block_sz + trailer, mgr_now_us(s->mgr));
  // A socket the user closed already takes no more writes; its sender still
  // sends the final block, so that the peer's reader sees a clean end. A
  // client is told once both directions are ready: its writability is what
  // ends a non-blocking connect.
  if (sock_flag_test(s, ZSK_SF_SERVER)) tell_writable(s);
  zsk_timer_arm(&s->inactivity_tmr, now);
}

void read_ready(zeltsk_socket_t *s, uint64_t now) {
  s->in_dgram_sz = dgram_size(s, s->connini.peer_pmtu, "rx");
  s->in_block_sz = block_size(s, s->in_dgram_sz);
  OX_LOG(4, "%srx start, IN block size %uB", s->prefix, s->in_block_sz);
  conn_start_rx(s, s->connini.peer_brtt, mgr_now_us(s->mgr));
  if (s->parent != nullptr) zsk_queue_for_accept(s);
}

// Step 5: the connection-initialisation packets and the phases they start;
// whether the packet was taken.
bool connini_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg, uint64_t now) {
  // A child whose peer went on past its cookie echo has the time its peer
  // needs to conclude before it may give its half-open place up.
  if (s->parent != nullptr && s->connini.received == 0) zsk_half_open_progress(s, now);
  if ((s->dgio.flags & DG_F_CONNECTED) == 0) {
    // A responder serving one peer on its own socket meets that peer here.
    dg_connect(s->errp, &s->dgio, reinterpret_cast<const sockaddr *>(&dg->peer));
    dg_dontfragment(&s->dgio, 1);
    connini_start(&s->connini, static_cast<int32_t>(opts_probe_rate_kbps(&s->opts)),
                  CONNINI_TIMEOUT, opts_uuid_str(&s->opts), now);
    zsk_timer_arm(&s->inactivity_tmr, now);
  }
  // Before this side's probing started, such a packet answers nothing of
  // this set-up: a late one of the far side's connection of an attempt that
  // started over, or one anyone may send in clear to a connecting client. It
  // moves nothing and counts for nothing: neither a count of connection
  // initialisation, nor a conclusion that would start a direction, nor the
  // rates applied before the far side's offer is in.
  if ((s->connini.life & CI_STARTED) == 0) return false;
  const bool taken = connini_handle_pkt(&s->connini, out, dg);
  if ((sock_state_set(s, ZSK_ST_RATES_APPLIED) & ZSK_ST_RATES_APPLIED) == 0) {
    OX_LOG(5, "%sapplying resolved rate params", s->prefix);
    conn_apply_rate_params(s);
  }
  connini_t *ci = &s->connini;
  if (ci->result & CI_WRITE_READY) {
    ci->result &= static_cast<uint8_t>(~CI_WRITE_READY);
    write_ready(s, now);
  }
  if (ci->result & CI_READ_READY) {
    ci->result &= static_cast<uint8_t>(~CI_READ_READY);
    read_ready(s, now);
  }
  if (ci->result & CI_DUPLEX_READY) {
    ci->result &= static_cast<uint8_t>(~CI_DUPLEX_READY);
    zsk_log_session_start(s);
    conn_session_start(s);
    zsk_timer_arm_lazy(&s->stats_tmr, now, opts_log_stats_interval(&s->opts));
    if (!sock_flag_test(s, ZSK_SF_SERVER)) tell_writable(s);
    // A blocking connect waiting for this moment returns now, not at its next
    // look a tenth of a second later.
    ox_cond_signal_all(&s->cond);
  }
  return taken;
}

// The listener that counts and tells the half-open bound's ends below: a
// group's head for each of its members, so that the lines tell of the whole
// port.
zeltsk_socket_t *port_teller(zeltsk_socket_t *l) {
  zeltsk_socket_t *head = l->children->group_head;
  return head != nullptr ? head : l;
}

// The half-open bound's ends of a cookie echo at listener l, each counted in
// the port's places h, with a line at the first, second, fourth... (a peer
// causes them): an echo dropped with every place held by a child that
// progressed, and an idle child ended for a newer echo (whichever listener
// of the port holds it; h's lock held, so that it is not freed meanwhile).
void half_open_drop(zeltsk_socket_t *l, half_open_t *h) {
  const uint64_t n = zsk_count_event(h->dropped);
  if (zsk_log_due(n))
    OX_LOG(2, "%shalf-open limit (%u from one address, %u in all): %lu cookie echoes dropped",
           port_teller(l)->prefix, h->per_source_cap, h->total_cap, static_cast<unsigned long>(n));
}

void half_open_evict(zeltsk_socket_t *l, half_open_t *h, half_open_entry_t *e, uint64_t now) {
  zsk_evict(static_cast<zeltsk_socket_t *>(e->owner), now);
  const uint64_t n = zsk_count_event(h->evicted);
  if (zsk_log_due(n))
    OX_LOG(2,
           "%shalf-open limit (%u from one address, %u in all): %lu idle connections ended for "
           "newer ones",
           port_teller(l)->prefix, h->per_source_cap, h->total_cap, static_cast<unsigned long>(n));
}

// Undoes a child that could not be set up (its mutex held, no half-open
// place taken): the listener's mutex is held, so the child leaves its table
// before its disposal, which would take that mutex.
void child_undo(zeltsk_socket_t *l, zeltsk_socket_t *c, bool entered) {
  if (entered) zsk_rm_child(l->children, c, reinterpret_cast<const sockaddr *>(&c->peer));
  c->parent = nullptr;
  ox_mutex_release(&c->mutex);
  zsk_dispose(&c);
}

// Whether a child from `from` would find a half-open place at listener l at
// now; counts and tells a drop.
bool half_open_room_for(zeltsk_socket_t *l, const sockaddr *from, uint64_t now) {
  half_open_t *h = zsk_places_lock(l->children);
  const bool room = half_open_room(h, from, now);
  if (!room) half_open_drop(l, h);
  zsk_places_unlock(l->children);
  return room;
}

// Step 3: a valid cookie echo at listener l makes a child for its sender,
// within the port's half-open bound: when the places are full, the oldest
// idle child in the way gives its place up. An echo dropped here, with none
// idle, is sent again by its client, until a place is free or its handshake
// times out.
zeltsk_socket_t *create_child(zeltsk_socket_t *l, cmn_dg_t *dg, uint64_t now) {
  const auto *from = reinterpret_cast<const sockaddr *>(&dg->peer);
  if (!half_open_room_for(l, from, now)) return nullptr;
  zeltsk_socket_t *c = zsk_create(l->mgr, &l->opts);
  if (c == nullptr) {
    const int err = errno;
    const uint64_t n = zsk_count_event(l->children->failed);
    if (zsk_log_due(n))
      OX_LOG(1, "%scould not make a connection for a cookie echo: %s(%d) (%lu in all)", l->prefix,
             strerror(err), err, static_cast<unsigned long>(n));
    return nullptr;
  }
  // Nobody can reach the child before it is published below, so its mutex is
  // free: taken without waiting, it adds no order to the listener's.
  if (ox_mutex_acquire_nb(&c->mutex) != 0) {
    zsk_dispose(&c);
    return nullptr;
  }
  const socklen_t len = sockaddr_len(dg->peer.ss_family);
  if (len != 0) memcpy(&c->peer, &dg->peer, len);
  c->parent = l;
  c->half_open.owner = c;
  c->half_open.evictable_at = half_open_grace(now, handshake_echo_age(&l->hs, dg, now));
  if (zsk_add_child(l->children, c, reinterpret_cast<const sockaddr *>(&c->peer)) != 0) {
    child_undo(l, c, false);
    return nullptr;
  }
  // The place is taken last: the places may be a port group's, and from then
  // on another listener's thread of the port may evict the child (arm its
  // EVICT timer), so it is no longer undone here but ended like any other.
  half_open_entry_t *evicted = nullptr;
  half_open_t *h = zsk_places_lock(l->children);
  const bool took = half_open_take(h, &c->half_open, from, now, &evicted);
  if (evicted != nullptr) half_open_evict(l, h, evicted, now);
  zsk_places_unlock(l->children);
  if (!took) {
    child_undo(l, c, true);
    return nullptr;
  }
  mgr_add_inactive(l->mgr, c);
  // Until its peer concludes, what the child would log goes into its
  // listener's summary: anyone can make children.
  c->pprocess.ho_log.store(&l->children->ho_log, std::memory_order_release);
  OX_LOG(5, "%screated child [%s]", l->prefix, c->prefix);
  zsk_usr_init(c);
  dg_set_child(&c->dgio, &l->dgio, reinterpret_cast<const sockaddr *>(&dg->peer), &dg->local);
  sock_flag_set(c, ZSK_SF_SERVER);
  c->family = dg->peer.ss_family;
  c->overhead = pkt_overhead(c->family);
  dg_setup_responder(&c->dgio);
  zsk_timer_arm(&c->inactivity_tmr, now);
  return c;
}

// Step 2: non-data packets at a listener.
zeltsk_socket_t *listener_pkt(zeltsk_socket_t *l, dg_list_t *out, cmn_dg_t *dg, uint64_t now) {
  const uint8_t kind = dg->start[0];
  if (!sock_state_test(l, ZSK_ST_LISTENING)) {
    cmn_dg_free(dg);
    return nullptr;
  }
  if (pkt_hs_taken_at(kind, PKT_AT_LISTENER)) {
    if (handshake_listener_handle_pkt(&l->hs, out, dg, now) && kind == PROTOCOL_COOKIE_ECHO) {
      zeltsk_socket_t *c = create_child(l, dg, now);
      if (c != nullptr) return c;
    }
  } else if (kind == PROTOCOL_CLOSE || kind == PROTOCOL_CLOSE_ACK) {
    OX_LOG(5, "%sTODO: Received protocol close. Should ack.", l->prefix);
  } else {
    // Anyone can send to a listener: the line is logged at the first such
    // datagram, the second, the fourth and so on, so that a flood of them
    // cannot flood the log as well.
    // A control message or a retransmission request is what a peer still
    // sends for a moment after its connection here ended (a stop ends them
    // all at once), and a probe what a client sends beside its echoes while
    // its set-up waits (this one found no child: its echo was lost as well):
    // counted, and noted at debug only.
    const uint32_t n = l->drops[ZSK_DROP_INVALID].fetch_add(1, std::memory_order_relaxed) + 1;
    const bool late =
        kind == PROTOCOL_CONTROL || kind == PROTOCOL_REX_REQ || kind == PROTOCOL_MTU_PROBE;
    if (zsk_log_due(n))
      OX_LOG(late ? 4 : 1, "%sUnexpected listener packet type %d. (%u so far)", l->prefix, kind, n);
  }
  cmn_dg_free(dg);
  return nullptr;
}

// A responder's bare answer to an init.
void responder_init(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg) {
  cmn_dg_t *ack = cmn_dg_alloc(s, PROTOCOL_INIT_ACK, 1024);
  if (ack == nullptr) return;
  pprocess_set_sessid(&s->pprocess, dg->start[1]);
  cmn_dg_answer_to(ack, dg);
  dg_list_push_back(out, ack);
}

// Where s takes handshake packets (pkt.h's table): a connecting socket's
// handshake, a child's, or a server socket's not yet joined to its peer.
uint8_t hs_place(const zeltsk_socket_t *s) {
  if (!sock_flag_test(s, ZSK_SF_SERVER)) return PKT_AT_CLIENT;
  return sock_flag_test(s, ZSK_SF_CONNECTED) ? PKT_AT_CHILD : PKT_AT_CHILD | PKT_AT_RESPONDER;
}

// A handshake packet at a socket that is not a listener, as the table of
// pkt.h says: taken by its handshake where the table names the socket and
// the handshake still waits for it, else a late copy (counted, told at
// debug). Whether it was taken.
bool handshake_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg, uint64_t now) {
  const uint8_t kind = dg->start[0];
  if (!pkt_hs_taken_at(kind, hs_place(s))) {
    handshake_late(&s->hs, dg);
    return false;
  }
  // The responder's answer moves nothing: it keeps no state for the peer.
  if (kind == PROTOCOL_INIT) {
    responder_init(s, out, dg);
    return false;
  }
  const int r = handshake_handle_pkt(&s->hs, out, dg, now);
  if (r == HS_R_IGNORED) {
    handshake_late(&s->hs, dg);
    return false;
  }
  if (r == HS_R_ESTABLISHED) established(s, now);
  if (r == HS_R_OFFER) conn_offer_late(s);
  return true;
}

// A protected client still echoing its cookie takes a packet of connection
// initialisation that opened under its key as the cookie ack it lost: only
// the child that adopted its proposal holds the key, and it probes only once
// it has (pprocess_in dropped any other packet of these kinds).
void probe_as_cookie_ack(zeltsk_socket_t *s, uint64_t now) {
  if (!sock_flag_test(s, ZSK_SF_SERVER) && sock_flag_test(s, ZSK_SF_PROTECTED) &&
      handshake_take_as_ack(&s->hs, now))
    established(s, now);
}

}  // namespace

zeltsk_socket_t *zsk_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg) {
  const uint64_t now = dg->rx_tick;
  const uint8_t kind = dg->start[0];
  if (pkt_is_data(kind)) {
    if (!rx_started(&s->rx)) return drop_not_ready(s, dg), nullptr;
    bool taken = false;
    const bool kept = !rx_stopped(&s->rx) && rx_handle_pkt(&s->rx, out, dg, &taken) != 0;
    tail(s, dg, kept, taken, now);
    return nullptr;
  }
  if (sock_is_listener(s)) return listener_pkt(s, out, dg, now);
  // A child that gave its half-open place up is ended by the send thread a
  // moment later. Until then it answers nothing: a probe it answered could
  // bring its client's connection up just before the end, which the client
  // would then learn only from the one close, or from its silence a minute
  // later.
  if (sock_state_test(s, ZSK_ST_EVICTED)) {
    cmn_dg_free(dg);
    return nullptr;
  }
  bool taken = false;
  switch (kind) {
    case PROTOCOL_INIT:
    case PROTOCOL_INIT_ACK:
    case PROTOCOL_COOKIE_ECHO:
    case PROTOCOL_COOKIE_ACK:
      taken = handshake_pkt(s, out, dg, now);
      break;
    case PROTOCOL_CLOSE:
    case PROTOCOL_CLOSE_ACK:
      if (!conn_close_from_peer(s, dg)) break;
      taken = true;
      // A close before the far side answered any of connection
      // initialisation ends a set-up that it gave up (a half-open place
      // taken by a newer connection, say): the client tries again, as a TCP
      // client sends a lost SYN again, rather than failing its connect.
      if (kind == PROTOCOL_CLOSE && zsk_setup_lost(s, now, "closed")) break;
      conn_close_start(s, now);
      conn_close_handle_pkt(s, out, dg, now);
      break;
    case PROTOCOL_MTU_STOP:
    case PROTOCOL_MTU_STOP_ACK:
    case PROTOCOL_MTU_PROBE:
    case PROTOCOL_MTU_PROBE_ACK:
      probe_as_cookie_ack(s, now);
      taken = connini_pkt(s, out, dg, now);
      break;
    case PROTOCOL_REX_REQ:
      if (!tx_started(&s->tx)) return drop_not_ready(s, dg), nullptr;
      if (!tx_stopped(&s->tx)) taken = tx_handle_pkt(&s->tx, dg);
      break;
    case PROTOCOL_CONTROL:
      // The peer's receiver grants its first rate as it starts, in the same
      // instant as it acknowledges the stop that starts this side's sender:
      // the grant may come first. Dropped, it would leave the sender at its
      // target rate until the next grant. Once this side has concluded its
      // part of connection initialisation the peer may have started, so the
      // message waits for the channel's start instead.
      if (!ctrl_started(&s->ctrl)) {
        if (!s->connini.concluded || !ctrl_hold_early(&s->ctrl, dg))
          return drop_not_ready(s, dg), nullptr;
        break;
      }
      if (!ctrl_stopped(&s->ctrl)) taken = ctrl_handle_pkt(&s->ctrl, dg);
      break;
    default:
      cmn_dg_free(dg);
      return nullptr;
  }
  tail(s, dg, false, taken, now);
  return nullptr;
}

}  // namespace zsk
