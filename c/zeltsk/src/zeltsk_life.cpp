// How a socket ends: the one finish helper, the accept queue hand-over, the
// closing of children nobody will accept, and the per-socket timers that end
// silent connections and log statistics.
#include <cstdarg>
#include <cstring>
#include <new>

#include "inactivity.h"
#include "log.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxsockaddr.h"
#include "phase.h"
#include "sock.h"

namespace zsk {
namespace {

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
  phase_stop(s, close_too);
  connini_stop(&s->connini);
  handshake_stop(&s->hs);
  zsk_timer_disarm(&s->inactivity_tmr);
  zsk_timer_disarm(&s->stats_tmr);
}

}  // namespace

void zsk_stop_components(zeltsk_socket_t *s) {
  stop_all(s, true);
}

void zsk_abort_begin(zeltsk_socket_t *s) {
  stop_all(s, false);
  if (s->parent != nullptr) withdraw_from_listener(s);
  ox_cond_signal_all(&s->cond);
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
  phase_usr_wake(s);
  // A child nobody accepted has no user who would close it.
  if (s->parent != nullptr && withdraw_from_listener(s)) mgr_request_close(s->mgr, s);
}

void zsk_queue_for_accept(zeltsk_socket_t *c) {
  zeltsk_socket_t *l = c->parent;
  ox_mutex_acquire(&l->mutex);
  const bool closed = sock_flag_test(l, ZSK_SF_CLOSE_REQ);
  if (!closed) {
    OX_LOG(4, "%ssignalling listener [%s] readable", c->prefix, l->prefix);
    sock_list_push_back(&l->accept_q, &zeltsk_socket_t::accept_link, c, ZSK_LIST_ACCEPT);
    sock_state_set(c, ZSK_ST_QUEUED);
    fdev_set_r(&l->fdev);
  }
  ox_mutex_release(&l->mutex);
  // A listener that is closed accepts nothing more.
  if (closed) phase_abort(c);
}

void zsk_half_open_end(zeltsk_socket_t *c) {
  if (!sock_state_test(c, ZSK_ST_HALF_OPEN)) return;
  sock_state_clear(c, ZSK_ST_HALF_OPEN);
  half_open_give(&c->parent->children->half_open, reinterpret_cast<const sockaddr *>(&c->peer));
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
    in.cipher = static_cast<uint32_t>(opts_cipher(o));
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

void zsk_reap_children(zeltsk_socket_t *l) {
  const int32_t n = l->children->count.load();
  auto *kids = n > 0 ? new (std::nothrow) zeltsk_socket_t *[n] : nullptr;
  if (n > 0 && kids == nullptr) return;  // tried again next pass
  const uint32_t got = n > 0 ? zsk_children(l->children, kids, static_cast<uint32_t>(n)) : 0;
  // The pointers stay valid: only this thread frees sockets.
  for (uint32_t i = 0; i < got; ++i) {
    zeltsk_socket_t *c = kids[i];
    ox_mutex_acquire(&c->mutex);
    if (!sock_state_test(c, ZSK_ST_HANDED_OUT)) phase_abort(c);
    ox_mutex_release(&c->mutex);
  }
  delete[] kids;
  sock_state_set(l, ZSK_ST_REAPED);
}

void _zsk_log_stats_tmr(void *ud, dg_list_t *, zsk_timer_t *t, uint64_t now) {
  auto *s = static_cast<zeltsk_socket_t *>(ud);
  phase_log_stats(s);
  zsk_timer_arm(t, now + opts_log_stats_interval(&s->opts));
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
  zsk_timer_arm(t, now + 1000);
}

}  // namespace zsk
