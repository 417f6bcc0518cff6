// The control channel's scheduling, building and parsing. The wire form of a
// message is ctrl_msg's; this unit decides what goes into each message and
// applies what a received one carries to the sender, the receiver and the
// rate negotiation.
#include "ctrl.h"

#include <algorithm>
#include <cstring>

#include "inactivity.h"
#include "log_rate.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "rx.h"
#include "seq_key.h"
#include "sock.h"
#include "tx.h"
#include "vlink.h"

namespace zsk {
namespace {

const char *prefix(const ctrl_t *c) {
  return c->sock->prefix;
}

uint64_t us_of(const ox_timeval_t &t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_usec);
}

// The flags of the components that have a period.
void update_mask(ctrl_t *c) {
  uint32_t m = 0;
  if (c->tick_req.period_us != 0) m |= CTRL_NET_TICK_REQ;
  if (c->rp_update.period_us != 0) m |= CTRL_RATEPARAMS_UPDATE;
  if (c->rateadapt.period_us != 0) m |= CTRL_RATEADAPT_UPDATE;
  if (c->vlink.period_us != 0) m |= CTRL_VLINK_UPDATE;
  if (c->prog.period_us != 0) m |= CTRL_PROG_ACK;
  c->periodic_mask = m;
}

void set_period(ctrl_t *c, ctrl_sched_t *k, int period_us) {
  k->period_us = period_us > 0 ? static_cast<uint32_t>(period_us) : 0;
  update_mask(c);
}

void sched_immed(ctrl_t *c, uint32_t *immed, int value) {
  *immed = value > 0 ? static_cast<uint32_t>(value) : 0;
  ctrl_sched_immediate(c);
}

// Builds the message's components in wire order, each when it is asked for or
// due. S, the time to the next message, starts at the default period; the
// first component placed raises it to that component's period and every later
// one lowers it to its own (the virtual-link update and the progress ack with
// a period of 0 excepted). With the defaults the tick request, though due
// every 100 ms, thus rides along with whatever message goes next, and a
// message goes at least once a second.
class Builder {
 public:
  Builder(ctrl_t *c, uint64_t now_us) : c_(c), now_us_(now_us), s_(c->default_period_us) {}

  bool wanted(const ctrl_sched_t &k) const {
    return k.immed != 0 || (k.period_us != 0 && now_us_ - k.last_us >= k.period_us);
  }
  void take(ctrl_sched_t *k, ctrl_comp_idx i, bool zero_keeps_s) {
    k->immed = 0;
    k->last_us = now_us_;
    placed(i, k->period_us, true, zero_keeps_s);
  }
  // Counts component i as placed; with s_rule it takes part in the S rule.
  void placed(ctrl_comp_idx i, uint32_t period, bool s_rule, bool zero_keeps_s) {
    c_->comp_sent[i]++;
    if (!s_rule) {
      any_ = true;
      return;
    }
    if (!any_) {
      s_ = std::max<uint64_t>(s_, period);
    } else if (!(zero_keeps_s && period == 0)) {
      s_ = std::min<uint64_t>(s_, period);
    }
    any_ = true;
  }
  uint64_t s() const { return s_; }

 private:
  ctrl_t *c_;
  uint64_t now_us_;
  uint64_t s_;
  bool any_ = false;
};

// Takes the mark by which the sender's local link asks for its change to be
// told to the peer; true when it was set.
bool take_peer_update(zsk_vlink_t *local) {
  const bool marked = local->peer_update != 0;
  local->peer_update = 0;
  return marked;
}

// Applies the peer's virtual-link update: the peer's transmit link is the
// one this end receives over, and the reverse; a record cut short applies
// only the fields it holds.
void set_peer_links(ctrl_t *c, const ctrl_msg_t *m) {
  vlinks_t *v = c->sock->vlinks;
  const unsigned n = m->nf.vlink;
  vlinks_set_peer_fields(v, &c->rx->vlink_remote, &m->vl_tx, n < 4 ? n : 4);
  vlinks_set_peer_fields(v, &c->tx->vlink_remote, &m->vl_rx, n > 4 ? n - 4 : 0);
}

// How long after the start messages without the peer's key wait: a few round
// trips of connection initialisation (ms; either side's figure, the larger),
// within bounds.
uint64_t plain_wait_us(const connini_t *ci) {
  uint64_t rtt_ms = 0;
  for (const uint32_t r : {ci->brtt, ci->peer_brtt})
    if (r != CONNINI_NO_RTT) rtt_ms = std::max<uint64_t>(rtt_ms, r);
  return std::clamp(CTRL_PLAIN_WAIT_RTTS * rtt_ms * 1000, CTRL_PLAIN_WAIT_MIN_US,
                    CTRL_PLAIN_WAIT_MAX_US);
}

// Whether a message whose message sequence runs key ahead of its check
// sequence, received at rx_us, may be the peer's: it carries the peer's key,
// or, as long as none that does was taken, a peer that numbers both alike
// may have sent it once the wait for a keyed one is over.
bool key_fits(const ctrl_t *c, uint32_t key, uint64_t rx_us) {
  if (key == c->peer_key) return true;
  return key == 0 && !c->keyed && rx_us >= c->plain_from_us;
}

}  // namespace

void ctrl_init(ctrl_t *c, zeltsk_socket_t *s, tx_t *tx, rx_t *rx) {
  memset(static_cast<void *>(c), 0, sizeof *c);
  c->sock = s;
  c->tx = tx;
  c->rx = rx;
  c->default_period_us = CTRL_DEFAULT_PERIOD_US;
  zsk_timer_init(&c->timer, s, c, "CTRL", ctrl_handle_tmr);
  c->life = CTRL_L_INIT;
}

void ctrl_start(ctrl_t *c, uint8_t rx_policy, uint8_t tx_policy, uint64_t now_us) {
  if ((c->life & (CTRL_L_STARTED | CTRL_L_STOPPED)) != 0) return;
  c->default_period_us = CTRL_DEFAULT_PERIOD_US;
  c->tick.rsp_period_us = CTRL_TICK_RSP_PERIOD_US;
  c->tick_req.period_us = CTRL_TICK_REQ_PERIOD_US;
  c->prog.period_us = CTRL_DEFAULT_PERIOD_US;
  c->rateadapt.period_us = CTRL_DEFAULT_PERIOD_US;
  // A rate-parameters update opened before the start keeps its period.
  for (ctrl_sched_t *k : {&c->tick_req, &c->rp_update, &c->rateadapt, &c->vlink, &c->prog})
    k->last_us = now_us;
  c->tick.rsp_last_us = now_us;
  c->peer_check = seq_gate_make(0, now_us, CTRL_SEQ_START_CREDIT);
  const seq_keys_t keys = seq_keys_of(c->sock);
  c->seq = c->check_seq + keys.own.ctrl;
  c->peer_key = keys.peer.ctrl;
  c->keyed = false;
  c->plain = false;
  c->taken_us = now_us;
  c->ack_refused_us = 0;
  c->plain_from_us = c->peer_key != 0 ? now_us + plain_wait_us(&c->sock->connini) : now_us;
  ctrl_set_policy(c, rx_policy, tx_policy);
  update_mask(c);
  c->life |= CTRL_L_INIT | CTRL_L_STARTED;
  zsk_timer_arm(&c->timer, now_us / 1000);
  if (c->early_len != 0) {
    const size_t len = c->early_len;
    c->early_len = 0;
    ctrl_msg_parse(c, c->early_rx_us, 0, c->early, len);
  }
}

void ctrl_stop(ctrl_t *c) {
  c->life |= CTRL_L_STOPPED;
  zsk_timer_disarm(&c->timer);
}

void ctrl_reset(ctrl_t *c) {
  ctrl_stop(c);
  const uint32_t gen = c->timer.gen.load(std::memory_order_relaxed);
  ctrl_init(c, c->sock, c->tx, c->rx);
  c->timer.gen.store(gen, std::memory_order_relaxed);
}

void ctrl_set_policy(ctrl_t *c, uint8_t rx_policy, uint8_t tx_policy) {
  c->tick.rsp_always = tx_policy != 0 ? 1 : 0;
  if (rx_policy != 0) {
    c->tick_req.period_us = CTRL_TICK_REQ_PERIOD_US;
  } else {
    // A fixed receive rate measures nothing and grants nothing new.
    c->tick_req.period_us = 0;
    c->rateadapt.period_us = 0;
  }
  update_mask(c);
}

void ctrl_sched_immediate(ctrl_t *c) {
  if (!ctrl_started(c) || ctrl_stopped(c)) {
    OX_LOG(1, "%sctrl immediate scheduled when not started.", prefix(c));
    return;
  }
  zsk_timer_arm(&c->timer, mgr_now(c->sock->mgr));
}

void ctrl_net_tick_req_sched_immed(ctrl_t *c, int v) {
  sched_immed(c, &c->tick_req.immed, v);
}
void ctrl_net_tick_rsp_sched_immed(ctrl_t *c, int v) {
  sched_immed(c, &c->tick.rsp_countdown, v);
}
void ctrl_rateparams_update_sched_immed(ctrl_t *c, int v) {
  sched_immed(c, &c->rp_update.immed, v);
}
void ctrl_rateadapt_update_sched_immed(ctrl_t *c, int v) {
  sched_immed(c, &c->rateadapt.immed, v);
}
void ctrl_vlink_update_sched_immed(ctrl_t *c, int v) {
  sched_immed(c, &c->vlink.immed, v);
}
void ctrl_rateparams_ack_sched_immed(ctrl_t *c, int v) {
  sched_immed(c, &c->rp_ack_immed, v);
}
void ctrl_keepalive_sched_immed(ctrl_t *c, int v) {
  sched_immed(c, &c->keepalive_immed, v);
}
void ctrl_prog_ack_sched_immed(ctrl_t *c, int v) {
  sched_immed(c, &c->prog.immed, v);
}

void ctrl_prog_ack_sched_soon(ctrl_t *c, uint64_t delivered_head) {
  if (c->prog.immed != 0 || c->prog_soon != 0 || !ctrl_started(c) || ctrl_stopped(c)) return;
  if (delivered_head < c->prog_head + CTRL_PROG_SOON_BLOCKS) return;
  c->prog_soon = 1;
  // The timer runs on the manager's tick, next_due_us on the time the
  // timer's handler reckons with.
  const uint64_t now = mgr_now(c->sock->mgr);
  const uint64_t at_us = std::max(mgr_now_us(c->sock->mgr), now * 1000) + CTRL_PROG_SOON_US;
  if (c->next_due_us <= at_us) return;
  c->next_due_us = at_us;
  zsk_timer_arm(&c->timer, now + CTRL_PROG_SOON_US / 1000);
}

void ctrl_net_tick_req_set_period(ctrl_t *c, int p) {
  set_period(c, &c->tick_req, p);
}
void ctrl_rateparams_update_set_period(ctrl_t *c, int p) {
  set_period(c, &c->rp_update, p);
}
void ctrl_rateadapt_update_set_period(ctrl_t *c, int p) {
  set_period(c, &c->rateadapt, p);
}
void ctrl_vlink_update_set_period(ctrl_t *c, int p) {
  set_period(c, &c->vlink, p);
}
void ctrl_prog_ack_set_period(ctrl_t *c, int p) {
  set_period(c, &c->prog, p);
}
void ctrl_net_tick_rsp_set_period(ctrl_t *c, int p) {
  c->tick.rsp_period_us = p > 0 ? static_cast<uint64_t>(p) : 0;
}
void ctrl_net_tick_rsp_sched_always(ctrl_t *c, int always) {
  c->tick.rsp_always = always != 0 ? 1 : 0;
}

uint32_t ctrl_msg_build(ctrl_t *c, uint8_t *buf, size_t room, size_t *len, uint64_t now,
                        uint64_t now_us) {
  zeltsk_socket_t *s = c->sock;
  ctrl_msg_t m{};
  Builder b(c, now_us);
  *len = 0;
  if (b.wanted(c->tick_req)) {
    m.flags |= CTRL_NET_TICK_REQ;
    m.tick = static_cast<uint16_t>(now & 0xFFFF);
    c->last_tick_req = m.tick;
    b.take(&c->tick_req, CTRL_I_TICK_REQ, false);
  }
  if (b.wanted(c->rp_update)) {
    m.flags |= CTRL_RATEPARAMS_UPDATE;
    m.rp.neg_no = c->neg.neg_no;
    m.rp.ack_no = c->neg.ack_no;
    m.rp.phaseno = c->neg.phaseno;
    m.rp.rx = ctrl_rate_block(&c->rx->rate_params, &c->rx->rate_caps);
    m.rp.tx = ctrl_rate_block(&c->tx->rate_params, &c->tx->rate_caps);
    c->neg.repeats = 0;
    b.take(&c->rp_update, CTRL_I_RP_UPDATE, false);
  }
  if (c->rp_ack_immed != 0) {
    m.flags |= CTRL_RATEPARAMS_ACK;
    m.rp_ack = c->neg.ack_no;
    c->neg.repeats = 0;
    c->rp_ack_immed = 0;
    b.placed(CTRL_I_RP_ACK, 0, false, false);
  }
  // A receiver that has not started has no rate to grant: a grant of 0
  // would only hold the peer's sender back.
  if (c->rx->current_rate != 0 && b.wanted(c->rateadapt)) {
    m.flags |= CTRL_RATEADAPT_UPDATE;
    m.rate = c->rx->current_rate;
    b.take(&c->rateadapt, CTRL_I_RATEADAPT, false);
  }
  // The virtual-link update goes while the sender's local link is in use
  // (at once when the link marked a change for the peer), else while the
  // receiver's is.
  bool vlink = false;
  if (c->tx->vlink_local.conf.enabled != 0) {
    vlink = take_peer_update(&c->tx->vlink_local) || b.wanted(c->vlink);
  } else if (c->rx->vlink_local.conf.enabled != 0) {
    vlink = b.wanted(c->vlink);
  }
  if (vlink) {
    m.flags |= CTRL_VLINK_UPDATE;
    vlinks_get_peer(s->vlinks, &c->tx->vlink_local, &m.vl_tx);
    vlinks_get_peer(s->vlinks, &c->rx->vlink_local, &m.vl_rx);
    b.take(&c->vlink, CTRL_I_VLINK, true);
  }
  if (c->keepalive_immed != 0) {
    m.flags |= CTRL_KEEPALIVE;
    m.keepalive = ++c->keepalive;
    c->keepalive_immed = 0;
    b.placed(CTRL_I_KEEPALIVE, 0, false, false);
  }
  if (b.wanted(c->prog) || c->prog_soon != 0) {
    m.flags |= CTRL_PROG_ACK;
    const rx_t *rx = c->rx;
    m.prog = ctrl_prog_ack(s->tx_stats.blk_tot, rx->end, rx->next_scan, rx->delivered_head,
                           &s->rx_stats, now);
    b.take(&c->prog, CTRL_I_PROG_ACK, true);
    c->prog_soon = 0;
    c->prog_head = rx->delivered_head;
  }
  c->next_due_us = now_us + b.s();
  if (m.flags == 0) return 0;
  m.seq = c->seq + 1;
  m.check_seq = c->check_seq + 1;
  *len = ctrl_msg_encode(&m, buf, room);
  if (*len == 0) return 0;
  c->seq = m.seq;
  c->check_seq = m.check_seq;
  return m.flags;
}

void ctrl_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now) {
  auto *c = static_cast<ctrl_t *>(ud);
  if (!ctrl_started(c) || ctrl_stopped(c)) return;
  zeltsk_socket_t *s = c->sock;
  const uint64_t now_us = std::max(mgr_now_us(s->mgr), now * 1000);
  cmn_dg_t *dg = cmn_dg_alloc(s, PROTOCOL_CONTROL, 0);
  if (dg == nullptr) {
    // The channel carries the progress that ends the connection: it never
    // stops for good, it tries again a little later, and later still while
    // memory stays short.
    OX_LOG(1, "%sctrl OOM", prefix(c));
    c->oom_backoff_ms = c->oom_backoff_ms == 0
                            ? CTRL_OOM_BACKOFF_MS
                            : std::min(c->oom_backoff_ms * 2, CTRL_OOM_BACKOFF_MAX_MS);
    zsk_timer_arm(t, now + c->oom_backoff_ms);
    return;
  }
  c->oom_backoff_ms = 0;
  size_t len = 0;
  const uint32_t flags =
      ctrl_msg_build(c, dg->start, static_cast<size_t>(dg->buf_end - dg->start), &len, now, now_us);
  if (flags != 0) {
    dg->data_end = dg->start + len;
    dg_list_push_back(out, dg);
    c->sent++;
  } else {
    cmn_dg_free(dg);
  }
  const int64_t wait_us = static_cast<int64_t>(c->next_due_us - now_us);
  const uint64_t wait_ms = static_cast<uint64_t>(std::max<int64_t>(1, wait_us / 1000));
  if (wait_ms < ZSK_TIMER_LAZY_MIN_MS) {
    zsk_timer_arm(t, now + wait_ms);
    return;
  }
  // A message of the schedule a second away, say, may go a few milliseconds
  // late along with other connections' timers, but never before it is due:
  // the wait is rounded up to the tick.
  zsk_timer_arm_lazy(t, now, static_cast<uint64_t>((wait_us + 999) / 1000));
}

bool ctrl_handle_pkt(ctrl_t *c, const cmn_dg_t *dg) {
  const uint64_t rx_us = us_of(dg->rx_time);
  const uint64_t taken = c->rcvd;
  const uint64_t acks = c->comp_rcvd[CTRL_I_PROG_ACK];
  uint32_t seen = 0;
  ctrl_msg_parse(c, rx_us, dg->rx_waited_us, dg->start, cmn_dg_len(dg), &seen);
  const bool took = c->rcvd != taken;
  if (took) c->taken_us = rx_us;
  if (c->comp_rcvd[CTRL_I_PROG_ACK] != acks) {
    c->ack_refused_us = 0;
  } else if ((seen & CTRL_PROG_ACK) != 0 && c->ack_refused_us == 0) {
    c->ack_refused_us = std::max<uint64_t>(rx_us, 1);
  }
  // The silence watchdog counts only what this end takes, so messages it
  // keeps refusing do not hold a connection that cannot go on; nor can they
  // hold it here while data still flows the other way. Nor can the peer's
  // other messages (its tick requests, its sender's) while every
  // acknowledgement of it is refused: this end's sender would never learn
  // what arrived. The first refused acknowledgement starts that count, so a
  // forged one alone, on a connection whose peer has nothing to acknowledge,
  // ends nothing.
  const uint64_t limit_us = zsk_inactivity_limit_ms() * 1000;
  const char *what = nullptr;
  uint64_t since_us = 0;
  if (!took && rx_us > c->taken_us && rx_us - c->taken_us >= limit_us) {
    what = "Control messages";
    since_us = c->taken_us;
  } else if (c->ack_refused_us != 0 && rx_us - c->ack_refused_us >= limit_us) {
    what = "Progress acknowledgements";
    since_us = c->ack_refused_us;
  }
  if (what != nullptr) {
    zeltsk_socket_t *s = c->sock;
    zelt_error_noclobber(s->errp, ZELT_ERRNO_CONN_LOST,
                         "%s from the peer refused for %lu seconds (%lu carried a value no peer "
                         "sends)",
                         what, static_cast<unsigned long>((rx_us - since_us) / 1000000),
                         static_cast<unsigned long>(c->implausible));
    zsk_abort(s);
  }
  return took;
}

bool ctrl_hold_early(ctrl_t *c, const cmn_dg_t *dg) {
  const size_t len = cmn_dg_len(dg);
  if ((c->life & (CTRL_L_STARTED | CTRL_L_STOPPED)) != 0 || len > sizeof c->early) return false;
  memcpy(c->early, dg->start, len);
  c->early_len = static_cast<uint16_t>(len);
  c->early_rx_us = us_of(dg->rx_time);
  return true;
}

int ctrl_msg_parse(ctrl_t *c, uint64_t rx_us, uint64_t waited_us, const uint8_t *msg, size_t len,
                   uint32_t *seen) {
  zeltsk_socket_t *s = c->sock;
  tx_t *tx = c->tx;
  rx_t *rx = c->rx;
  ctrl_msg_t m;
  const int rc = ctrl_msg_decode(s->prefix, msg, len, &m, &c->faults);
  if (rc == CTRL_MSG_RUNT) return -1;
  if (seen != nullptr) *seen = m.seen;
  if (const char *why = ctrl_msg_implausible(&m, tx->next_new)) {
    if (zsk_log_due(++c->implausible))
      OX_LOG(2, "%sctrl message check=%u carries %s, %lu dropped", prefix(c), m.check_seq, why,
             static_cast<unsigned long>(c->implausible));
    return -1;
  }
  const uint32_t key = m.seq - m.check_seq;
  if (!key_fits(c, key, rx_us)) {
    // Not the peer's: its key comes from the session's UUID, which nobody
    // off the path has seen. Until a keyed message came, it may be a peer
    // without a key whose first messages wait: no cause for a warning.
    if (zsk_log_due(++c->unkeyed))
      OX_LOG(c->keyed ? 2 : 4, "%sctrl message check=%u without the peer's key, %lu dropped",
             prefix(c), m.check_seq, static_cast<unsigned long>(c->unkeyed));
    return -1;
  }
  if (key != 0 && !c->keyed) {
    // The peer's first keyed message: messages without the key taken before
    // it, if any, were a forger's, so the gate starts over from it, and the
    // peer no longer counts as one that numbers without keys (its closes are
    // taken only with its key again). The receiver, which reads keyed, numbers
    // its next requests from this end's key: the peer takes them so, as it
    // will send its own.
    c->keyed = true;
    c->plain = false;
    c->peer_check = seq_gate_make(m.check_seq, rx_us, CTRL_SEQ_START_CREDIT);
  }
  const seq_verdict_t v = seq_gate_check_opened(&c->peer_check, m.check_seq, rx_us, CTRL_SEQ_PACE,
                                                sock_flag_test(c->sock, ZSK_SF_PROTECTED));
  if (v == seq_verdict_t::kBehind) {
    // Older than one already taken (reordered on the way, or sent again):
    // what it carries was overtaken. Behind a message with the peer's key a
    // number is old whatever comes after it, since none but the peer could
    // have put one ahead; without a key, the peer's own numbers may be the
    // ones behind a forged one, and a run of them wins back (seq_window.h).
    c->stale++;
    if (!c->keyed) seq_gate_note_behind(&c->peer_check, m.check_seq, rx_us, CTRL_SEQ_PACE);
    return -1;
  }
  if (v == seq_verdict_t::kAhead) {
    // Not the peer's: a forged or corrupted number. Believed, it would make
    // every true message look old and stop the acknowledgements and grants.
    if (zsk_log_due(++c->ahead))
      OX_LOG(2,
             "%sctrl message check=%u further ahead than the peer counts (last taken %u), %lu "
             "dropped",
             prefix(c), m.check_seq, c->peer_check.last, static_cast<unsigned long>(c->ahead));
    return -1;
  }
  c->peer_seq = m.seq;
  if (key == 0 && c->peer_key != 0) c->plain = true;
  seq_gate_take(&c->peer_check, m.check_seq, rx_us, CTRL_SEQ_PACE, waited_us);
  c->rcvd++;
  if (m.flags == 0) return rc == CTRL_MSG_OK ? 0 : -1;
  if ((m.seen & CTRL_NET_TICK_REQ) != 0) {
    c->tick.req_tick = m.tick;
    c->tick.req_time_us = rx_us;
    c->comp_rcvd[CTRL_I_TICK_REQ]++;
  }
  // The parameters as they were before this message: the negotiation reverts
  // locked fields to them.
  const zsk_rate_params_t prev_rx = rx->rate_params;
  const zsk_rate_params_t prev_tx = tx->rate_params;
  const struct {
    uint32_t flag;
    ctrl_comp_idx i;
  } counted[] = {{CTRL_RATEPARAMS_UPDATE, CTRL_I_RP_UPDATE}, {CTRL_RATEPARAMS_ACK, CTRL_I_RP_ACK},
                 {CTRL_RATEADAPT_UPDATE, CTRL_I_RATEADAPT},  {CTRL_KEEPALIVE, CTRL_I_KEEPALIVE},
                 {CTRL_VLINK_UPDATE, CTRL_I_VLINK},          {CTRL_PROG_ACK, CTRL_I_PROG_ACK}};
  for (const auto &k : counted)
    if ((m.flags & k.flag) != 0) c->comp_rcvd[k.i]++;

  // The entries in wire order: the parameters first, so that a granted rate
  // in the same message is bounded by the parameters it came with.
  ctrl_rateparams_apply(&m, &c->neg.peer_neg_no, &c->neg.peer_ack_no, &c->neg.phaseno,
                        &tx->rate_params, &rx->rate_params);
  if ((m.seen & CTRL_RATEPARAMS_ACK) != 0 && m.nf.ack != 0) c->neg.peer_ack_no = m.rp_ack;
  tx_set_rate(tx, ctrl_rateadapt_apply(&m, tx->rate, &tx->rate_params, &tx->rate_caps));
  if (const uint64_t granted = ctrl_grant(&m); granted != 0) tx->granted = granted;
  if ((m.seen & CTRL_VLINK_UPDATE) != 0) set_peer_links(c, &m);
  if (m.nf.keepalive != 0) c->peer_keepalive = m.keepalive;
  if (m.nf.c106 != 0) c->c106 = m.c106;
  if ((m.seen & CTRL_PROG_ACK) != 0) {
    ctrl_prog_apply(&m, tx->next_new, &rx->peer_sent, &tx->done_limit, &tx->ack_hi, &tx->acked,
                    &s->tx_stats);
    tx_progress(tx);
  }
  if (rc != CTRL_MSG_OK) return -1;
  const bool update = (m.seen & CTRL_RATEPARAMS_UPDATE) != 0;
  const bool ack = (m.seen & CTRL_RATEPARAMS_ACK) != 0;
  if (update || ack) {
    ctrl_rate_neg_received(c, update, ack, &prev_rx, &prev_tx);
    // What the negotiation settled bounds the rate the sender paces at.
    tx_set_rate(tx, zsk_rate_clamp(tx->rate, &tx->rate_params, &tx->rate_caps));
  }
  return 0;
}

}  // namespace zsk
