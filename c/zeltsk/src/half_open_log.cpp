/*
 * Tallies events with atomic adds and lets a timer turn them into log lines. Noting and telling
 * both go through the counts pointer, so redirecting it moves both. Init must run first, as it
 * sets that pointer and the timer.
 */
#include "half_open_log.h"

#include "oxplatform/oxlog.h"
#include "sock.h"

namespace zsk {

void zsk_ho_log_init(zsk_ho_log_t *log, zeltsk_socket_t *l) {
  for (std::atomic<uint64_t> &n : log->own.pending) n.store(0, std::memory_order_relaxed);
  // Points into log itself, so log must stay at its address from here on.
  log->counts = &log->own;
  for (uint64_t &n : log->total) n = 0;
  zsk_timer_init(&log->tmr, l, log, "HOLOG", zsk_ho_log_tmr);
}

void zsk_ho_log_share(zsk_ho_log_t *log, zsk_ho_counts_t *port) {
  // Anything still pending in own would go untold, since the timer reads only through counts.
  log->counts = port;
}

void zsk_ho_log_start(zsk_ho_log_t *log, uint64_t now) {
  zsk_timer_arm_lazy(&log->tmr, now, ZSK_HO_LOG_MS);
}

void zsk_ho_log_stop(zsk_ho_log_t *log) {
  zsk_timer_disarm(&log->tmr);
}

void zsk_ho_note(zsk_ho_log_t *log, zsk_ho_event_t e) {
  log->counts->pending[e].fetch_add(1, std::memory_order_relaxed);
}

void zsk_ho_log_tmr(void *ud, dg_list_t *, zsk_timer_t *t, uint64_t now) {
  auto *log = static_cast<zsk_ho_log_t *>(ud);
  zeltsk_socket_t *l = t->owner;
  uint64_t n[ZSK_HO_EVENTS];
  uint64_t any = 0, all = 0;
  for (int i = 0; i < ZSK_HO_EVENTS; ++i) {
    // Reads and zeroes in one step, so a concurrent add lands in this summary or the next, never
    // lost.
    n[i] = log->counts->pending[i].exchange(0, std::memory_order_relaxed);
    log->total[i] += n[i];
    any += n[i];
    // Sums running totals: after 3 events told earlier and 2 now, any is 2 and all is 5.
    all += log->total[i];
  }
  if (any != 0)
    OX_LOG(
        2,
        "%shalf-open connections in the last second: %lu datagrams of another session, %lu "
        "invalid or failing protection, %lu before their direction was ready, %lu "
        "connection-init packets refused, %lu handshake repeats unanswered, %lu closes "
        "without the peer's key (%lu in all)",
        l->prefix, static_cast<unsigned long>(n[ZSK_HO_SESSID]),
        static_cast<unsigned long>(n[ZSK_HO_INVALID]), static_cast<unsigned long>(n[ZSK_HO_EARLY]),
        static_cast<unsigned long>(n[ZSK_HO_CONNINI]), static_cast<unsigned long>(n[ZSK_HO_REPEAT]),
        static_cast<unsigned long>(n[ZSK_HO_UNKEYED_CLOSE]), static_cast<unsigned long>(all));
  if (sock_state_test(l, ZSK_ST_LISTENING) && !sock_flag_test(l, ZSK_SF_CLOSE_REQ))
    zsk_timer_arm_lazy(t, now, ZSK_HO_LOG_MS);
}

}  // namespace zsk
