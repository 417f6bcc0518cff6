// The connection as a whole: the steps that involve more than one of its
// components (starting and closing the directions, the ends it comes to, the
// user-data entry points), the accept queue hand-over, the session lines and
// the per-connection timers that end silent connections and log statistics.
#include "conn.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "chunker.h"
#include "close_body.h"
#include "ctrl.h"
#include "half_open_log.h"
#include "inactivity.h"
#include "log.h"
#include "log_rate.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxsockaddr.h"
#include "pkt.h"
#include "rx.h"
#include "seq_key.h"
#include "shutdown.h"
#include "sock.h"
#include "stream.h"
#include "tx.h"
#include "vlink.h"

namespace zsk {
namespace {

// Connections whose set-up the far side ended, in the whole process.
std::atomic<uint64_t> g_setups_lost{0};

// True when the socket's table is chunk mode's: its data comes from and goes
// to the providers, and the byte stream is never set up.
bool chunk_mode(const zeltsk_socket_t *s) {
  return s->usr.object == &s->cnk;
}

// True when the user's reads and writes go through the byte stream; else
// errno says why not: EAGAIN before the set-up, the connection's end
// (ETIMEDOUT after a time-out, else ECONNRESET) once it finished, and
// EOPNOTSUPP in chunk mode, whose data moves through its providers alone.
bool stream_usable(const zeltsk_socket_t *s) {
  if (!sock_state_test(s, ZSK_ST_USR_INIT)) {
    if (!sock_finished(s)) {
      errno = EAGAIN;
    } else {
      errno = s->err.code == ZELT_ERRNO_TIMEOUT ? ETIMEDOUT : ECONNRESET;
    }
    return false;
  }
  if (chunk_mode(s)) {
    errno = EOPNOTSUPP;
    return false;
  }
  return true;
}

// This side's final statistics, as the close exchange tells them.
zsk_close_stats_t local_close_stats(zeltsk_socket_t *s) {
  const rx_t &rx = s->rx;
  const bool rx_on = rx_started(&rx);
  const int rtt = rx_on ? rtt_get(&rx.net_rtt) : 0;
  const int rex = rx_on ? rex2_get_rex_rto(&rx.rex) : 0;
  return close_stats_fill(&s->tx_stats, &s->rx_stats, rtt > 0 ? static_cast<uint32_t>(rtt) : 0,
                          rex > 0 ? static_cast<uint32_t>(rex) : 0, s->ctrl.sent, s->ctrl.rcvd);
}

// Consumes the close exchange's results: the peer's final statistics end the
// periodic lines with the two summaries; an exchange that is over stops the
// socket's own timers.
void close_results(zeltsk_socket_t *s, uint64_t now) {
  shutdown_t *sd = &s->shutdown;
  if ((sd->result & SD_R_FINAL_STATS) != 0) {
    sd->result &= static_cast<uint8_t>(~SD_R_FINAL_STATS);
    // The peer's close may be the only word that the last blocks arrived:
    // it closes once it has them all, and its acknowledgement can be lost.
    if (tx_started(&s->tx)) tx_peer_closed(&s->tx, sd->peer.rx_byt_use);
    zsk_timer_disarm(&s->stats_tmr);
    const rx_t &rx = s->rx;
    const bool rx_on = rx_started(&rx);
    zsk_final_log_in_t in{};
    in.prefix = s->prefix;
    in.uuid = opts_uuid_str(&s->opts);
    in.tx = &s->tx_stats;
    in.rx = &s->rx_stats;
    in.local = &sd->local;
    in.peer = &sd->peer;
    in.ctl_sent = s->ctrl.sent;
    in.ctl_rcvd = s->ctrl.rcvd;
    in.net_rto_ms = rx_on ? static_cast<uint32_t>(std::max(0, rtt_get(&rx.net_rtt))) : 0;
    in.rex_rto_ms = rx_on ? static_cast<uint32_t>(std::max(0, rex2_get_rex_rto(&rx.rex))) : 0;
    in.ooo_rto_ms = rx_on ? static_cast<uint32_t>(std::max(0, rex2_get_ooo_rto(&rx.rex))) : 0;
    in.now_tick = now;
    zelt_rx_log_final_stats(&in);
    zelt_tx_log_final_stats(&in);
  }
  if ((sd->result & SD_R_OVER) != 0) {
    sd->result &= static_cast<uint8_t>(~SD_R_OVER);
    zsk_timer_disarm(&s->inactivity_tmr);
    zsk_timer_disarm(&s->stats_tmr);
  }
}

// Takes child off its listener's accept queue unless it was handed out;
// true when nobody took it, so the library closes it. Child's mutex held.
bool withdraw_from_listener(zeltsk_socket_t *c) {
  zeltsk_socket_t *l = c->parent;
  ox_mutex_acquire(&l->mutex);
  const bool handed = sock_state_test(c, ZSK_ST_HANDED_OUT);
  if (!handed && sock_state_test(c, ZSK_ST_QUEUED)) {
    sock_list_remove(&l->accept_q, &zeltsk_socket_t::accept_link, c);
    sock_state_clear(c, ZSK_ST_QUEUED);
    if (l->accept_q.count == 0) fdev_clr_r(&l->fdev);
  }
  ox_mutex_release(&l->mutex);
  return !handed;
}

// Stops every component's timers, the close exchange's when close_too.
void stop_all(zeltsk_socket_t *s, bool close_too) {
  ctrl_stop(&s->ctrl);
  if (close_too) shutdown_stop(&s->shutdown);
  tx_stop(&s->tx);
  rx_stop(&s->rx);
  connini_stop(&s->connini);
  handshake_stop(&s->hs);
  zsk_timer_disarm(&s->inactivity_tmr);
  zsk_timer_disarm(&s->stats_tmr);
  if (s->children != nullptr) zsk_ho_log_stop(&s->children->ho_log);
}

// The start of an abortive end whose closes are still to be answered: stops
// every component but the close exchange, takes a child nobody accepted off
// its listener's queue, and wakes a waiting connect (which then fails). The
// close exchange finishes the socket. Called with s's mutex held.
void abort_begin(zeltsk_socket_t *s) {
  stop_all(s, false);
  if (s->parent != nullptr) withdraw_from_listener(s);
  ox_cond_signal_all(&s->cond);
}

// Wakes blocked readers and writers with the socket's end.
void usr_wake(zeltsk_socket_t *s) {
  if (!sock_state_test(s, ZSK_ST_USR_INIT)) {
    // Nothing to read or write: the descriptor still tells a waiting user.
    fdev_set_r(&s->fdev);
    fdev_set_w(&s->fdev);
    return;
  }
  // The stream reports the end to a blocked reader or writer: a time-out as
  // ETIMEDOUT, any other end as end of stream when the whole stream arrived,
  // else as ECONNRESET. Chunk mode has no time-out operation: its providers
  // get back what is held at once, as at any other end.
  if (s->err.code == ZELT_ERRNO_TIMEOUT && s->usr.timeout != nullptr) {
    s->usr.timeout(&s->usr);
  } else {
    s->usr.stop(&s->usr, 2);
  }
}

}  // namespace

void conn_protect(zeltsk_socket_t *s) {
  if (pprocess_setup_sec(&s->pprocess, opts_uuid_str(&s->opts), opts_security_params(&s->opts)))
    sock_flag_set(s, ZSK_SF_PROTECTED);
}

void conn_apply_rate_params(zeltsk_socket_t *s) {
  zeltsk_opts_t *o = &s->opts;
  s->tx.rate_params = opts_tx_rate_params(o);
  s->tx.rate_caps = opts_tx_rate_caps(o);
  s->rx.rate_params = opts_rx_rate_params(o);
  s->rx.rate_caps = opts_rx_rate_caps(o);
}

void conn_offer_late(zeltsk_socket_t *s) {
  // Not applied yet: they are, from the offer, when probing starts.
  if (!sock_state_test(s, ZSK_ST_RATES_APPLIED) || ctrl_rates_negotiated(&s->ctrl)) return;
  OX_LOG(5, "%sapplying resolved rate params of the far side's offer", s->prefix);
  conn_apply_rate_params(s);
  ctrl_rates_renewed(&s->ctrl);
}

void conn_set_close_keys(zeltsk_socket_t *s) {
  const seq_keys_t keys = seq_keys_of(s);
  shutdown_set_keys(&s->shutdown, keys.own.close, keys.peer.close);
}

// Every socket that connects, listens or accepts has its user-data
// interface; a direction never starts without one to move data through.
void conn_start_tx(zeltsk_socket_t *s, uint32_t pkt_size, uint64_t now_us) {
  if (!sock_state_test(s, ZSK_ST_USR_INIT)) return;
  conn_set_close_keys(s);
  s->usr.setopt(&s->usr, ZSK_USR_OPT_OUT_BLOCK, &s->out_block_sz, s);
  ctrl_start(&s->ctrl, s->rx.rate_params.policy, s->tx.rate_params.policy, now_us);
  tx_start(&s->tx, pkt_size, now_us);
  sock_state_set(s, ZSK_ST_TX_STARTED);
  // Data written, or writing shut down, before the direction started: the
  // sender goes at once (an empty final block when nothing was written).
  if (!chunk_mode(s) && stream_tx_pending(&s->stream)) tx_notify(&s->tx);
}

void conn_start_rx(zeltsk_socket_t *s, uint32_t brtt_ms, uint64_t now_us) {
  if (!sock_state_test(s, ZSK_ST_USR_INIT)) return;
  conn_set_close_keys(s);
  s->usr.setopt(&s->usr, ZSK_USR_OPT_IN_BLOCK, &s->in_block_sz, s);
  ctrl_start(&s->ctrl, s->rx.rate_params.policy, s->tx.rate_params.policy, now_us);
  // A receiver that fails to start recorded why; its socket stays unready.
  if (rx_start(&s->rx, brtt_ms, now_us) == 0) sock_state_set(s, ZSK_ST_RX_STARTED);
}

void conn_session_start(zeltsk_socket_t *s) {
  // No write ever wakes chunk mode's sender: its provider's data is there
  // from the start.
  if (chunk_mode(s)) tx_notify(&s->tx);
}

bool conn_tx_done(zeltsk_socket_t *s) {
  return tx_started(&s->tx) && tx_is_done(&s->tx);
}

bool conn_rx_done(zeltsk_socket_t *s) {
  return rx_started(&s->rx) && rx_is_done(&s->rx);
}

void zsk_stop_components(zeltsk_socket_t *s) {
  stop_all(s, true);
}

void zsk_finish(zeltsk_socket_t *s, int code, const char *fmt, ...) {
  if (code != 0 && s->err.code == 0) {
    va_list ap;
    va_start(ap, fmt);
    zelt_verror(s->errp, code, fmt, ap);
    va_end(ap);
  }
  if ((sock_flag_set(s, ZSK_SF_FINISHED) & ZSK_SF_FINISHED) != 0) return;
  // A waiting connect learns of the failure at once.
  ox_cond_signal_all(&s->cond);
  zsk_stop_components(s);
  if (sock_is_listener(s)) return;
  usr_wake(s);
  // A child nobody accepted has no user who would close it.
  if (s->parent != nullptr && withdraw_from_listener(s)) mgr_request_close(s->mgr, s);
}

bool zsk_setup_lost(zeltsk_socket_t *s, uint64_t now, const char *why) {
  handshake_t *hs = &s->hs;
  if (sock_flag_test(s, ZSK_SF_SERVER) || sock_is_listener(s) || sock_finished(s) ||
      sock_flag_test(s, ZSK_SF_CLOSE_REQ) || shutdown_started(&s->shutdown))
    return false;
  if (hs->state == HS_IDLE || now >= hs->deadline) return false;
  // A far side that acknowledged this side's conclusion had its connection
  // in use, and may have handed it out: its end is the connection's. Before
  // that, a far side ends a set-up only for want of room (a newer one took
  // its place), and the client starts over (no direction can have started
  // before the acknowledgement).
  if (s->connini.stop_acked) return false;
  if (hs->state != HS_ESTABLISHED) return true;
  // The new attempt starts as the first did. What the first set up goes: its
  // path probing, the receiver and control channel the far side's conclusion
  // started (nothing can have come for them: the far side's sender starts
  // only on a stop of this side's, acknowledged), the rates applied from its
  // offer, and the offer and proposal themselves. The next cookie echo
  // proposes a new key: the far side's new connection numbers its packets
  // from the start again, never under the old key.
  connini_reset(&s->connini);
  if (rx_started(&s->rx)) rx_reset(&s->rx);
  ctrl_reset(&s->ctrl);
  sock_state_clear(s, ZSK_ST_RX_STARTED | ZSK_ST_RATES_APPLIED);
  opts_setup_restart(&s->opts);
  // The first attempt's key goes now, not with the next proposal: what the
  // far side's first connection sealed, arriving late, no longer opens.
  conn_protect(s);
  handshake_client_restart(hs, now);
  // Far sides that end set-ups under load end many: counted, with a line at
  // the first, second, fourth...
  const uint64_t n = zsk_count_event(g_setups_lost);
  if (zsk_log_due(n))
    OX_LOG(2,
           "%sconnection ended by the far side before it was up (%s): handshake again, %lu ms "
           "left (%lu so far)",
           s->prefix, why, static_cast<unsigned long>(hs->deadline - now),
           static_cast<unsigned long>(n));
  return true;
}

void zsk_abort(zeltsk_socket_t *s) {
  if (sock_finished(s) || shutdown_aborting(&s->shutdown)) return;
  const bool peer_knows = s->hs.state == HS_ESTABLISHED || (s->connini.life & CI_STARTED) != 0;
  if (!peer_knows || !sock_flag_test(s, ZSK_SF_CONNECTED)) {
    zsk_finish(s, 0, nullptr);
    return;
  }
  // The peer is told with closes until it answers, or until the exchange's
  // time runs out; only then is the socket finished.
  const zsk_close_stats_t local = local_close_stats(s);
  abort_begin(s);
  dg_list_t out;
  dg_list_init(&out);
  shutdown_abort(&s->shutdown, &local, &out, mgr_now(s->mgr));
  mgr_queue(s->mgr, &out);
}

bool conn_close_from_peer(zeltsk_socket_t *s, const cmn_dg_t *dg) {
  // Both ends hold the session UUID, and with it the close keys, from the
  // cookie echo on: a close is the peer's when it carries the peer's key,
  // or, from a peer whose control messages showed that it numbers without
  // keys, whatever it carries. Without the packets' protection nothing else
  // tells a forged close from the peer's, and one would end the connection.
  if (shutdown_has_peer_key(&s->shutdown, dg) || s->ctrl.plain) return true;
  const uint32_t n = ++s->shutdown.unkeyed;
  // Anyone can make half-open children, each with a count of its own: their
  // closes go into the listener's summary until they are in use.
  if (zsk_ho_log_t *ho = s->pprocess.ho_log.load(std::memory_order_relaxed)) {
    zsk_ho_note(ho, ZSK_HO_UNKEYED_CLOSE);
  } else if (zsk_log_due(n)) {
    OX_LOG(2, "%sclose without the peer's key, %u dropped", s->prefix, static_cast<unsigned>(n));
  }
  return false;
}

void conn_close_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg, uint64_t now) {
  shutdown_handle_pkt(&s->shutdown, out, dg);
  close_results(s, now);
}

void conn_close_start(zeltsk_socket_t *s, uint64_t now) {
  if (shutdown_started(&s->shutdown) || sock_is_listener(s)) return;
  handshake_stop(&s->hs);
  tx_stop(&s->tx);
  rx_stop(&s->rx);
  zsk_timer_disarm(&s->inactivity_tmr);
  conn_usr_stop(s, 2);
  s->shutdown.local = local_close_stats(s);
  shutdown_start(&s->shutdown, SHUTDOWN_TIMEOUT_MS, now);
}

void conn_finished_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg) {
  if (cmn_dg_len(dg) > 0 && dg->start[0] == PROTOCOL_CLOSE && sock_flag_test(s, ZSK_SF_CONNECTED) &&
      !sock_is_listener(s)) {
    // A connection that ended without the exchange (a time-out, an error)
    // still answers a peer that closes, with the figures it has; nothing
    // starts again.
    shutdown_t *sd = &s->shutdown;
    if (!shutdown_started(sd)) {
      sd->local = local_close_stats(s);
      sd->flags |= SD_F_STARTED | SD_F_STOPPED;
    }
    shutdown_handle_pkt(sd, out, dg);
    close_results(s, dg->rx_tick);
  }
  cmn_dg_free(dg);
}

void conn_fini(zeltsk_socket_t *s) {
  tx_fini(&s->tx);
  rx_fini(&s->rx);
  if (sock_state_test(s, ZSK_ST_USR_INIT) && (s->usr.flags & ZSK_USR_SETUP) != 0)
    s->usr.fini(&s->usr);
}

void conn_usr_init(zeltsk_socket_t *s) {
  if (sock_state_test(s, ZSK_ST_USR_INIT)) return;
  // Chunk mode when option 31 is set, else the byte stream. Their mutexes
  // cannot fail to be made on this platform short of a broken system; the
  // state bit is set only over a table that works.
  const uint8_t *providers = opts_chunk_providers(&s->opts);
  const int rc = providers != nullptr ? cnk_init_opt(&s->cnk, &s->usr, providers, s->prefix)
                                      : stream_init(&s->stream, &s->usr, &s->fdev, s->prefix);
  if (rc != 0) return;
  s->usr.flags |= ZSK_USR_SETUP;
  sock_state_set(s, ZSK_ST_USR_INIT);
}

int64_t conn_usr_read(zeltsk_socket_t *s, void *buf, int len) {
  if (!stream_usable(s)) return -1;
  const long rc = stream_read(&s->stream, buf, len);
  if (rc >= 0) return rc;
  errno = static_cast<int>(-rc);
  return -1;
}

int64_t conn_usr_write(zeltsk_socket_t *s, const void *buf, int len) {
  if (!stream_usable(s)) return -1;
  const long rc = stream_write(&s->stream, buf, len);
  if (rc < 0) {
    errno = static_cast<int>(-rc);
    return -1;
  }
  // A busy sender finds the data by itself; only a sender that has not
  // started its timer yet or rests needs the socket mutex and a wake-up.
  if (tx_wants_notify(&s->tx)) {
    SockLock lock(s);
    tx_notify(&s->tx);
  }
  return rc;
}

void conn_usr_shutdown(zeltsk_socket_t *s, int how) {
  if (sock_state_test(s, ZSK_ST_USR_INIT)) s->usr.shutdown(&s->usr, how);
}

void conn_shutdown_dirs(zeltsk_socket_t *s, int how) {
  if ((how == 0 || how == 2) && sock_state_test(s, ZSK_ST_USR_INIT)) {
    // The receiver ends where the data stops being taken: at the reader's
    // next block, or at chunk mode's in-order position.
    rx_set_end(&s->rx, chunk_mode(s) ? s->rx.delivered_head
                                     : s->stream.read_next.load(std::memory_order_acquire));
  }
  if (how == 1 || how == 2) tx_notify(&s->tx);
}

void conn_usr_stop(zeltsk_socket_t *s, int how) {
  if (!sock_state_test(s, ZSK_ST_USR_INIT)) return;
  // Acknowledgements the sender has not passed on yet go first: stopping
  // the writing side makes chunk mode give back what it still holds as
  // undelivered.
  if (how != 0) tx_report_acks(&s->tx);
  s->usr.stop(&s->usr, how);
}

void conn_usr_writable(zeltsk_socket_t *s) {
  if (sock_state_test(s, ZSK_ST_USR_INIT) && !chunk_mode(s)) {
    stream_signal_writable(&s->stream);
  } else {
    fdev_set_w(&s->fdev);
  }
}

void conn_usr_rx_batch(zeltsk_socket_t *s) {
  if (sock_state_test(s, ZSK_ST_USR_INIT)) s->usr.rx_batch(&s->usr);
}

void conn_usr_rx_flush(zeltsk_socket_t *s, uint64_t now) {
  if (!sock_state_test(s, ZSK_ST_USR_INIT) || chunk_mode(s)) return;
  if (s->stream.signal_count.load(std::memory_order_relaxed) == 0) return;
  if (s->rx.last_write_tick.load(std::memory_order_relaxed) + ZSK_RX_FLUSH_MS >= now) return;
  s->usr.rx_batch(&s->usr);
}

namespace {

// Whether child c, whose peer concluded, is in use: it keeps its half-open
// place until it is handed out. Not when a newer echo took its place first
// (its listener's group may sit on other managers, whose threads evict it
// under the places' lock): its EVICT timer ends it.
bool half_open_keep(zeltsk_socket_t *c) {
  half_open_t *h = zsk_places_lock(c->parent->children);
  const bool evicted = sock_state_test(c, ZSK_ST_EVICTED);
  if (!evicted) half_open_in_use(h, &c->half_open);
  zsk_places_unlock(c->parent->children);
  return !evicted;
}

}  // namespace

void zsk_queue_for_accept(zeltsk_socket_t *c) {
  zsk_pause(ZSK_PAUSE_CONCLUDED, c);
  zeltsk_socket_t *l = c->parent;
  ox_mutex_acquire(&l->mutex);
  const bool closed = sock_flag_test(l, ZSK_SF_CLOSE_REQ);
  const bool kept = !closed && half_open_keep(c);
  if (kept) {
    c->pprocess.ho_log.store(nullptr, std::memory_order_release);
    OX_LOG(4, "%ssignalling listener [%s] readable", c->prefix, l->prefix);
    sock_list_push_back(&l->accept_q, &zeltsk_socket_t::accept_link, c, ZSK_LIST_ACCEPT);
    sock_state_set(c, ZSK_ST_QUEUED);
    fdev_set_r(&l->fdev);
  }
  ox_mutex_release(&l->mutex);
  // A member of a listener group: the head's accept takes the child, and
  // its readiness is set under its own mutex, after the child is queued.
  if (zeltsk_socket_t *head = l->children->group_head; head != nullptr && kept) {
    ox_mutex_acquire(&head->mutex);
    fdev_set_r(&head->fdev);
    ox_mutex_release(&head->mutex);
  }
  // A listener that is closed accepts nothing more.
  if (closed) zsk_abort(c);
}

void zsk_half_open_end(zeltsk_socket_t *c) {
  zsk_childinfo_t *ci = c->parent->children;
  half_open_leave(zsk_places_lock(ci), &c->half_open);
  zsk_places_unlock(ci);
}

bool zsk_child_disposable(zeltsk_socket_t *c) {
  // Every pass looks at the closed children still ending: the port's lock,
  // which the managers share, is taken only for one that may go now.
  if (!mgr_disposable(c)) return false;
  // Another manager's thread may pick c for eviction while it waits idle in
  // the places' queues, under this lock, and arm its EVICT timer there, which
  // takes a reference. Decided under the same lock, either that thread came
  // first and c is kept by the reference, or c leaves the queues before
  // anyone else can look. It keeps its place, or its count among those on
  // their way out, until it is freed (zsk_half_open_end), so that the bound
  // on what the port's children hold counts it until its descriptors are
  // closed.
  zsk_childinfo_t *ci = c->parent->children;
  half_open_t *h = zsk_places_lock(ci);
  const bool gone = mgr_disposable(c);
  if (gone) half_open_in_use(h, &c->half_open);
  zsk_places_unlock(ci);
  return gone;
}

void zsk_half_open_progress(zeltsk_socket_t *c, uint64_t now) {
  zeltsk_socket_t *l = c->parent;
  if (l == nullptr) return;
  half_open_progress(zsk_places_lock(l->children), &c->half_open, now);
  zsk_places_unlock(l->children);
}

void zsk_evict(zeltsk_socket_t *c, uint64_t now) {
  // Its own mutex cannot be taken under a listener's, which is held here:
  // the send thread of its manager ends it at once on its own timer, under
  // its mutex.
  if ((sock_state_set(c, ZSK_ST_EVICTED) & ZSK_ST_EVICTED) == 0) zsk_timer_arm(&c->evict_tmr, now);
}

void _zsk_evict_tmr(void *ud, dg_list_t *out, zsk_timer_t *, uint64_t now) {
  auto *s = static_cast<zeltsk_socket_t *>(ud);
  if (shutdown_aborting(&s->shutdown)) return;
  // One close tells a peer that is real that its connection is gone, so that
  // it starts over at once rather than probing for a child that no longer
  // exists; it is not resent, since the place was given up so that what the
  // child holds goes now: a peer whose close is lost starts over at the limit
  // of its own probing, which nothing here answered.
  const zsk_close_stats_t local = local_close_stats(s);
  shutdown_abort(&s->shutdown, &local, out, now);
  zsk_finish(s, 0, nullptr);
}

void zsk_reap_children(zeltsk_socket_t *l) {
  const int32_t n = l->children->count.load();
  auto *kids = n > 0 ? new (std::nothrow) zeltsk_socket_t *[n] : nullptr;
  if (n > 0 && kids == nullptr) return;  // tried again next pass
  const uint32_t got = n > 0 ? zsk_children(l->children, kids, static_cast<uint32_t>(n)) : 0;
  // The pointers stay valid: only this thread frees sockets.
  for (uint32_t i = 0; i < got; ++i) {
    zeltsk_socket_t *c = kids[i];
    ox_mutex_acquire(&c->mutex);
    if (!sock_state_test(c, ZSK_ST_HANDED_OUT)) zsk_abort(c);
    ox_mutex_release(&c->mutex);
  }
  delete[] kids;
  sock_state_set(l, ZSK_ST_REAPED);
}

namespace {

// The figures of the session lines, gathered from the socket (its mutex held);
// the texts and parameters the input points to live in this record.
struct SessFigures {
  char local[64] = "";
  char peer[64] = "";
  zsk_rate_params_t rx{};
  zsk_rate_params_t tx{};
  zsk_sess_log_in_t in{};

  explicit SessFigures(zeltsk_socket_t *s) {
    dg_name_s(&s->dgio, local, sizeof local);
    ox_sockaddr_str_to(reinterpret_cast<const sockaddr *>(&s->peer), peer, sizeof peer, nullptr,
                       OX_SOCKADDR_ADDR | OX_SOCKADDR_PORT);
    zeltsk_opts_t *o = &s->opts;
    rx = opts_rx_rate_params(o);
    tx = opts_tx_rate_params(o);
    in.prefix = s->prefix;
    in.uuid = opts_uuid_str(o);
    in.role = opts_role(o);
    in.err_code = static_cast<uint32_t>(s->err.code);
    in.local = local;
    in.peer = peer;
    in.peer_os = opts_peer_os(o);
    in.peer_ver = opts_peer_version(o);
    memcpy(in.proto, s->proto, sizeof in.proto);
    in.rx = &rx;
    in.tx = &tx;
    // The cipher the connection runs under: the client's, which the child
    // adopted, not this end's option (a listener's children propose none).
    in.cipher = static_cast<uint32_t>(opts_security_params(o)->cipher);
    in.in_block_sz = s->in_block_sz;
    in.out_block_sz = s->out_block_sz;
    in.overhead = s->overhead;
    in.protected_ = sock_flag_test(s, ZSK_SF_PROTECTED);
    in.rtt_auto = o->rtt_autocorrect != 0;
    const zsk_vlink_t *links[2][2] = {{&s->rx.vlink_local, &s->tx.vlink_local},
                                      {&s->rx.vlink_remote, &s->tx.vlink_remote}};
    for (int i = 0; i < 2; ++i) {
      in.vl_local[i] =
          zsk_link_view_t{links[0][i]->conf.enabled, vlink_capacity_shown(links[0][i])};
      in.vl_remote[i] =
          zsk_link_view_t{links[1][i]->conf.enabled, vlink_capacity_shown(links[1][i])};
    }
    // The store keeps no user text and no probe size: nothing in the system
    // sets them.
    in.bwmeas = o->bwmeas;
    in.probe_rate = o->probe_rate;
  }
  SessFigures(const SessFigures &) = delete;
  SessFigures &operator=(const SessFigures &) = delete;
};

}  // namespace

void zsk_log_session_start(zeltsk_socket_t *s) {
  const SessFigures f(s);
  zelt_sess_log(&f.in, "Start");
}

void zsk_log_session_dbg(zeltsk_socket_t *s) {
  const SessFigures f(s);
  zelt_sess_dbg_log(&f.in);
}

void conn_log_stats(zeltsk_socket_t *s) {
  const uint64_t now = mgr_now(s->mgr);
  const uint32_t refused = s->tx.rex_stale + s->tx.rex_unsent;
  zsk_tx_log_in_t tx{};
  const bool tx_on = tx_started(&s->tx);
  if (tx_on) {
    tx.stats = &s->tx_stats;
    tx.params = &s->tx.rate_params;
    tx.rate = s->tx.rate;
    tx.acked = s->tx.acked;
    tx.ack_hi = s->tx.ack_hi;
    tx.done_limit = s->tx.done_limit;
    tx.ctl_bs = refused;
    tx.rex_nodes = s->tx.rex_tree != nullptr ? zsk_rbt_count(s->tx.rex_tree) : 0;
    tx.rott_cur = r_ott_get_cur(&s->tx.r_ott);
    tx.rott_min = r_ott_get_min(&s->tx.r_ott);
    tx.rott_skew = r_ott_get_skew(&s->tx.r_ott);
    tx.rott_n = s->tx.r_ott.count;
    tx.now_tick = now;
  }
  zsk_rx_log_in_t rx{};
  const bool rx_on = rx_started(&s->rx);
  if (rx_on) {
    const rx_t &r = s->rx;
    rx.stats = &s->rx_stats;
    rx.params = &r.rate_params;
    rx.current_rate = r.current_rate;
    rx.peer_sent = r.peer_sent;
    rx.delivered_head = r.delivered_head;
    rx.next_scan = r.next_scan;
    rx.rex_srtt_ms = zsk_ms_u32(r.rex.rex_rtt.srtt);
    rx.rex_rto_ms = static_cast<uint32_t>(rex2_get_rex_rto(&r.rex));
    rx.ooo_srtt_ms = zsk_ms_u32(r.rex.ooo_rtt.srtt);
    rx.ooo_rto_ms = static_cast<uint32_t>(rex2_get_ooo_rto(&r.rex));
    rx.net_brtt_ms = zsk_ms_u32(r.net_rtt.brtt);
    rx.net_srtt_ms = zsk_ms_u32(r.net_rtt.srtt);
    rx.net_mode = r.net_module != nullptr ? r.net_module->mode : RC_MODE_NONE;
    rx.ctl_bs = refused;
    rx.rex_in_use = static_cast<int32_t>(r.rex.in_use);
    rx.dgram_drops = s->drops[ZSK_DROP_INVALID].load(std::memory_order_relaxed);
    rx.has_net = r.net_module != nullptr;
    rx.net_rate = r.net_module != nullptr ? r.net_module->rate : 0;
    const zelt_rate_module_t *vl = r.vlink_local.rate_module, *vr = r.vlink_remote.rate_module;
    rx.has_vl_local = vl != nullptr && vl->on != 0;
    rx.has_vl_remote = vr != nullptr && vr->on != 0;
    rx.vl_local_rate = vl != nullptr ? vl->rate : 0;
    rx.vl_remote_rate = vr != nullptr ? vr->rate : 0;
    rx.now_tick = now;
  }
  zsk_log_stats(s->prefix, tx_on ? &tx : nullptr, rx_on ? &rx : nullptr);
  // The session lines have no room for the buffers: a debug line of its own.
  if ((tx_on || rx_on) && s->usr.mem != nullptr) {
    zsk_usr_mem_t mem{};
    s->usr.mem(&s->usr, &mem);
    const zelt_rate_module_t *io = s->rx.io.module;
    const zsk_mem_log_in_t in{mem.rx_held,
                              mem.rx_ready,
                              mem.rx_window,
                              mem.tx_held,
                              mem.tx_window,
                              io != nullptr && io->on != 0,
                              io != nullptr ? io->rate : 0,
                              s->rx_stats.blk_oversize,
                              zsk_mem_used(),
                              zsk_mem_budget()};
    zsk_log_mem(s->prefix, &in);
  }
}

uint64_t conn_rate(const zeltsk_socket_t *s) {
  auto *w = const_cast<zeltsk_socket_t *>(s);
  SockLock lock(w);
  return s->tx.rate != 0 ? s->tx.rate : s->rx.current_rate;
}

// The progress record has two fields with a meaning: the total block count
// of the busier direction and the bytes one block takes on the wire. Its other
// six fields carry nothing and read 0.
void conn_progress(const zeltsk_socket_t *s, uint64_t out[6], uint32_t out32[2]) {
  memset(out, 0, 6 * sizeof out[0]);
  out32[0] = out32[1] = 0;
  {
    SockLock lock(const_cast<zeltsk_socket_t *>(s));
    out[0] = std::max(s->tx_stats.blk_tot, s->rx_stats.blk_tot);
  }
  out[5] =
      s->overhead + s->in_block_sz + (sock_flag_test(s, ZSK_SF_PROTECTED) ? PKT_TRAILER_LEN : 0);
}

void _zsk_log_stats_tmr(void *ud, dg_list_t *, zsk_timer_t *t, uint64_t now) {
  auto *s = static_cast<zeltsk_socket_t *>(ud);
  conn_log_stats(s);
  zsk_timer_arm_lazy(t, now, opts_log_stats_interval(&s->opts));
}

void _zsk_inactivity_tmr(void *ud, dg_list_t *, zsk_timer_t *t, uint64_t now) {
  auto *s = static_cast<zeltsk_socket_t *>(ud);
  const uint64_t last = s->last_rx;
  if (last + 100 > now) {
    s->inactivity_warnings = 0;
  } else if (last + zsk_inactivity_limit_ms() < now) {
    zsk_finish(s, ZELT_ERRNO_TIMEOUT, "%sConnection timed out after %u seconds", s->prefix,
               static_cast<uint32_t>((now - last) / 1000));
    return;
  } else if (s->refused_tick.load(std::memory_order_relaxed) > last &&
             last + ZSK_PEER_GONE_MS < now) {
    // The peer's port refuses what this side sends, and nothing came from it
    // since: the far side is gone (killed, say), and waiting out the
    // inactivity limit would only hold its sessions.
    zsk_finish(s, ZELT_ERRNO_RECV, "%sPeer gone: its port refuses datagrams, nothing for %u ms",
               s->prefix, static_cast<uint32_t>(now - last));
    return;
  } else {
    const uint16_t c = s->inactivity_warnings;
    if (last + static_cast<uint64_t>(c) * 12000 < now) {
      if (c != 65535) s->inactivity_warnings = static_cast<uint16_t>(c + 1);
      if (c >= 1 && c != 65535)
        OX_LOG(2, "%sHave not received a packet for %u seconds.", s->prefix,
               static_cast<uint32_t>((now - last) / 1000));
    }
  }
  zsk_timer_arm_lazy(t, now, 1000);
}

}  // namespace zsk
