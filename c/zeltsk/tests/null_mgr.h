// For the fuzz targets that run the dispatcher: one manager per process whose
// datagram I/O goes nowhere, with the library's log off and a small
// retransmission table so that every input runs fast; a socket set up as
// connection initialisation leaves it; and the end of every input, which
// closes the socket and checks that everything the input made is freed.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "close_body.h"
#include "conn.h"
#include "mgr.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "sock.h"
#include "zelt_testing/addr.h"
#include "zsk_pkt_handler.h"

namespace zsk::fuzz {

inline int null_watch(void *, int, int, int, void *) {
  return 0;
}
inline int null_wait(void *, int, void **, unsigned, int) {
  return 0;
}
inline int null_recv(void *, int, mmsghdr *, unsigned, uint64_t *) {
  errno = EAGAIN;
  return -1;
}
inline int null_send(void *, int, mmsghdr *, unsigned n) {
  return static_cast<int>(n);
}

inline zeltsk_mgr_t *manager() {
  static zeltsk_mgr_t *m = [] {
    ox_log_set_level(-1);
    zeltsk_mgr_t *mm = zeltsk_mgr_create();
    mm->io = zsk_dgram_io_t{null_watch, null_wait, null_recv, null_send, nullptr,
                            0,          nullptr,   nullptr,   nullptr};
    opts_conf(&mm->tmpl)->rex_table_sz = 4096;
    return mm;
  }();
  return m;
}

// Sockets the manager still holds.
inline uint32_t held(zeltsk_mgr_t *m) {
  ox_mutex_acquire(&m->list_mutex);
  const uint32_t n = m->inactive.count + m->active.count;
  ox_mutex_release(&m->list_mutex);
  return n;
}

inline void step(zeltsk_mgr_t *m, uint64_t now) {
  zsk_mgr_tx_step(m, now);
  zsk_mgr_rx_step(m, now);
}

// The peer of the fuzzed sockets.
inline sockaddr_storage peer() {
  return ztest::V4("127.0.0.1", 9);
}

// A socket as connection initialisation leaves it, both directions started
// and with them the control channel. setup: bit 0 adaptive rate control, bit
// 1 a receive window of a few blocks, bit 2 packets marked with a session-id
// byte (0x5A), bit 3 virtual links of both directions enabled and a remote
// one announced, of capacity 0 with bit 4.
inline void establish(zeltsk_socket_t *s, uint8_t setup, uint64_t now) {
  zsk_usr_init(s);
  SockLock lock(s);
  s->family = AF_INET;
  s->overhead = 28;
  s->peer = peer();
  sock_flag_set(s, ZSK_SF_CONNECTED);
  s->dgio.flags |= DG_F_CONNECTED;
  s->hs.state = HS_ESTABLISHED;
  // Connection initialisation as it ends: both directions reported ready.
  s->connini.life = CI_INIT | CI_STARTED;
  s->connini.peer_concluded = s->connini.stop_acked = s->connini.concluded = 1;
  s->connini.pmtu = s->connini.peer_pmtu = 1492;
  s->connini.peer_brtt = 20;
  sock_state_set(s, ZSK_ST_RATES_APPLIED);
  if ((setup & 4) != 0) pprocess_set_sessid(&s->pprocess, 0x5A);
  const char *capacity = (setup & 16) != 0 ? "0" : "2000";
  for (zeltsk_vlink_sect_t *v : {&s->opts.conf.vlink_rx, &s->opts.conf.vlink_tx}) {
    v->enabled = (setup & 8) != 0;
    v->id = 1;
    snprintf(v->capacity_text, sizeof v->capacity_text, "%s", capacity);
  }
  conn_apply_rate_params(s);
  if ((setup & 1) == 0) s->rx.rate_params.policy = s->tx.rate_params.policy = 0;
  s->in_dgram_sz = s->out_dgram_sz = 1492;
  s->in_block_sz = s->out_block_sz = 1452;
  conn_start_tx(s, 1480, mgr_now_us(s->mgr));
  conn_start_rx(s, 20, mgr_now_us(s->mgr));
  if ((setup & 8) != 0) {
    // The peer's transmit link as the control channel would announce it, so
    // that the fuzzer's VLINK ticks land on an enabled link.
    const zsk_vlink_peer_t peer{1, 1, 2, (setup & 16) != 0 ? 0 : uint64_t{2000000}};
    vlinks_set_peer(s->vlinks, &s->rx.vlink_remote, &peer);
  }
  conn_usr_writable(s);
  if ((setup & 2) != 0) stream_set_rx_window(&s->stream, 4 * 1452);
  zsk_timer_arm(&s->inactivity_tmr, now);
}

// Validates and dispatches dg on socket s (or the child of listener s it
// comes from), as the receive thread does.
inline void deliver(zeltsk_mgr_t *m, zeltsk_socket_t *s, cmn_dg_t *dg) {
  zeltsk_socket_t *target = s;
  if (sock_is_listener(s)) {
    zeltsk_socket_t *c = zsk_get_child(s->children, reinterpret_cast<sockaddr *>(&dg->peer));
    if (c != nullptr) target = c;
  }
  dg->free_user = target;
  if (pprocess_in(&target->pprocess, dg) != 0) {
    if (!sock_is_listener(target)) conn_usr_rx_batch(target);
    cmn_dg_free(dg);
    return;
  }
  dg_list_t out;
  dg_list_init(&out);
  ox_mutex_acquire(&target->mutex);
  zeltsk_socket_t *child = nullptr;
  if (sock_finished(target)) {
    conn_finished_handle_pkt(target, &out, dg);
  } else {
    child = zsk_handle_pkt(target, &out, dg);
  }
  ox_mutex_release(&target->mutex);
  if (child != nullptr) {
    dg->free_user = child;
    zsk_handle_pkt(child, &out, dg);
    ox_mutex_release(&child->mutex);
  }
  mgr_queue(m, &out);
}

// A datagram of n bytes for s from the peer, received at now.
inline cmn_dg_t *datagram(zeltsk_socket_t *s, const uint8_t *bytes, size_t n, uint64_t now,
                          const sockaddr_storage &from) {
  // An exact-size buffer, so that any read past the datagram is caught.
  cmn_dg_t *dg = cmn_dg_alloc(s, 0, static_cast<uint32_t>(n));
  if (dg == nullptr) return nullptr;
  if (n > 0) memcpy(dg->begin, bytes, n);
  dg->data_end = dg->begin + n;
  dg->peer = from;
  dg->rx_tick = now;
  dg->rx_time.tv_sec = static_cast<decltype(dg->rx_time.tv_sec)>(now / 1000);
  dg->rx_time.tv_usec = static_cast<decltype(dg->rx_time.tv_usec)>(now % 1000 * 1000);
  return dg;
}

// Ends an input: for a socket whose peer knows the session, plays the peer's
// side of the close exchange (a close and a close-ack), then closes s and
// steps until everything is freed or the longest deadline has passed (a
// handshake's 30 s, a minute of silence). Nothing the input made may be left,
// and no datagram but the receive slots' may be in use.
inline void finish(zeltsk_mgr_t *m, zeltsk_socket_t *s, uint64_t *now) {
  if (sock_flag_test(s, ZSK_SF_CONNECTED) && !sock_is_listener(s)) {
    const uint8_t sessid = s->pprocess.sessid.load();
    for (const uint8_t kind : {PROTOCOL_CLOSE, PROTOCOL_CLOSE_ACK}) {
      step(m, *now += 5);
      uint8_t body[CLOSE_BODY_LEN];
      const zsk_close_stats_t st{};
      close_body_encode(kind, sessid, 0, &st, body, sizeof body);
      if (cmn_dg_t *dg = datagram(s, body, sizeof body, *now, peer())) deliver(m, s, dg);
    }
  }
  // From here on the threads may free s at any step.
  zeltsk_close(s);
  for (int i = 0; i < 700 && held(m) != 0; ++i) step(m, *now += 100);
  if (held(m) != 0 || m->pool.in_use != mgr_rx_slots_held(m) || m->vlinks.head != nullptr) abort();
}

}  // namespace zsk::fuzz
