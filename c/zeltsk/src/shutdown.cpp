#include "shutdown.h"

#include <cstring>

#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "sock.h"

namespace zsk {
namespace {

const char *prefix(const shutdown_t *sd) {
  return sd->sock->prefix;
}

// A close or close-ack carrying this side's statistics and the next close
// sequence; null when no datagram can be had (the resent closes cover it).
cmn_dg_t *close_pkt(shutdown_t *sd, uint8_t kind) {
  cmn_dg_t *dg = cmn_dg_alloc(sd->sock, kind, 1024);
  if (dg == nullptr) return nullptr;
  const size_t n = close_body_encode(kind, 0, sd->seq, &sd->local, dg->start,
                                     static_cast<size_t>(dg->buf_end - dg->start));
  dg->data_end = dg->start + n;
  sd->seq++;
  return dg;
}

// The exchange is over: the socket is finished.
void complete(shutdown_t *sd) {
  shutdown_stop(sd);
  sd->flags |= SD_F_FINISHED;
  sd->result |= SD_R_OVER;
  zsk_finish(sd->sock, 0, nullptr);
}

}  // namespace

void shutdown_init(shutdown_t *sd, zeltsk_socket_t *s) {
  memset(static_cast<void *>(sd), 0, sizeof *sd);
  sd->sock = s;
  zsk_timer_init(&sd->timer, s, sd, "SHUTDOWN", shutdown_handle_tmr);
}

void shutdown_set_keys(shutdown_t *sd, uint32_t own, uint32_t peer) {
  if (sd->closes_sent == 0 && sd->acks_sent == 0) sd->seq = own;
  sd->peer_key = peer;
  sd->keyed = true;
}

bool shutdown_has_peer_key(const shutdown_t *sd, const cmn_dg_t *dg) {
  if (!sd->keyed) return false;
  uint32_t seq = 0;
  if (close_body_decode(dg->start, cmn_dg_len(dg), nullptr, &seq, nullptr) != 0) return false;
  return seq - sd->peer_key < SHUTDOWN_SEQ_SPAN;
}

void shutdown_start(shutdown_t *sd, uint64_t timeout_ms, uint64_t now) {
  if (shutdown_started(sd)) return;
  sd->flags |= SD_F_STARTED;
  sd->timeout = timeout_ms;
  sd->deadline = now + timeout_ms;
  OX_LOG(4, "%sshutdown begin, timeout in %lu", prefix(sd), static_cast<unsigned long>(timeout_ms));
  zsk_timer_arm(&sd->timer, now);
}

void shutdown_stop(shutdown_t *sd) {
  zsk_timer_disarm(&sd->timer);
  sd->flags |= SD_F_STOPPED;
}

void shutdown_abort(shutdown_t *sd, const zsk_close_stats_t *local, dg_list_t *out, uint64_t now) {
  if (!shutdown_started(sd)) {
    sd->local = *local;
    sd->deadline = now + SHUTDOWN_TIMEOUT_MS;
  } else if (sd->deadline > now + SHUTDOWN_TIMEOUT_MS) {
    sd->deadline = now + SHUTDOWN_TIMEOUT_MS;
  }
  // A lost close would leave the peer waiting for its inactivity limit: it
  // is resent like the exchange's, from a deadline fixed here.
  sd->flags |= SD_F_STARTED | SD_F_ABORT;
  sd->timeout = 0;
  if (cmn_dg_t *dg = close_pkt(sd, PROTOCOL_CLOSE)) {
    dg_list_push_back(out, dg);
    sd->closes_sent++;
  }
  zsk_timer_arm(&sd->timer, now + SHUTDOWN_RESEND_MS);
}

void shutdown_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now) {
  auto *sd = static_cast<shutdown_t *>(ud);
  // A timer that fires after the exchange ended does nothing.
  if ((sd->flags & (SD_F_STOPPED | SD_F_FINISHED)) != 0 || !shutdown_started(sd)) return;
  // The deadline counts from the first run of the timer: the timer armed at
  // the start may run a tick later, and the exchange still gets its closes at
  // 0, 100, ... 3,000 ms and gives up at 3,100. It is fixed then, whether that
  // close could be sent or not: closes that find no memory must not keep the
  // exchange from ever ending.
  if ((sd->flags & SD_F_TIMED) == 0) {
    sd->flags |= SD_F_TIMED;
    if (sd->timeout != 0) sd->deadline = now + sd->timeout;
  }
  if (sd->deadline < now) {
    OX_LOG(4, "%sshutdown finished (timeout %s)", prefix(sd),
           sock_flag_test(sd->sock, ZSK_SF_SERVER) ? "S" : "C");
    complete(sd);
    return;
  }
  if (sd->acks_rcvd == 0 || sd->closes_rcvd == 0) {
    if (cmn_dg_t *dg = close_pkt(sd, PROTOCOL_CLOSE)) {
      dg_list_push_back(out, dg);
      sd->closes_sent++;
      OX_LOG(4, "%sshutdown sent close (%d)", prefix(sd), static_cast<int>(sd->closes_sent));
    }
  }
  zsk_timer_arm(t, now + SHUTDOWN_RESEND_MS);
}

void shutdown_handle_pkt(shutdown_t *sd, dg_list_t *out, const cmn_dg_t *dg) {
  const size_t len = cmn_dg_len(dg);
  if (len == 0) return;
  const uint8_t kind = dg->start[0];
  if (kind == PROTOCOL_CLOSE_ACK) {
    sd->acks_rcvd++;
    OX_LOG(4, "%sshutdown handle PROTOCOL_CLOSE_ACK (%d)", prefix(sd),
           static_cast<int>(sd->acks_rcvd));
    if ((sd->closes_rcvd > 0 || shutdown_aborting(sd)) && (sd->flags & SD_F_STOPPED) == 0)
      complete(sd);
    return;
  }
  if (kind != PROTOCOL_CLOSE) return;
  zsk_close_stats_t st{};
  if (close_body_decode(dg->start, len, nullptr, nullptr, &st) != 0) return;
  if (cmn_dg_t *ack = close_pkt(sd, PROTOCOL_CLOSE_ACK)) {
    cmn_dg_answer_to(ack, dg);
    dg_list_push_back(out, ack);
    sd->acks_sent++;
    OX_LOG(4, "%sshutdown sent close-ack (%d)", prefix(sd), static_cast<int>(sd->acks_sent));
  }
  sd->closes_rcvd++;
  OX_LOG(4, "%sshutdown handle PROTOCOL_CLOSE (%d)", prefix(sd), static_cast<int>(sd->closes_rcvd));
  if ((sd->flags & SD_F_PEER_CLOSE) == 0) {
    // The peer's statistics are those of its first close; repeats carry the
    // same figures.
    sd->flags |= SD_F_PEER_CLOSE;
    sd->result |= SD_R_FINAL_STATS;
    sd->peer = st;
    close_stats_log(prefix(sd), "PEER", &sd->peer);
    close_stats_log(prefix(sd), "LOCL", &sd->local);
  }
  // An abortive end needs no more than the peer's word that it knows.
  if ((sd->acks_rcvd > 0 || shutdown_aborting(sd)) && (sd->flags & SD_F_STOPPED) == 0) complete(sd);
}

}  // namespace zsk
