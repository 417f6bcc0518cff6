// The rate negotiation: either end of an established connection changes the
// rate parameters of both directions by sending its parameters in
// rate-parameters updates; the other end checks them against its locks and
// administrative caps, adopts what it may and answers with what it ended up
// with, which the first end adopts. Each side resends its update every second
// until the peer acknowledges its number. A local request that comes while a
// negotiation runs is kept and issued when it ends.
#include <cinttypes>
#include <cstdio>

#include "ctrl.h"
#include "log.h"
#include "oxplatform/oxlog.h"
#include "pacing.h"
#include "rx.h"
#include "sock.h"
#include "tx.h"

namespace zsk {
namespace {

const char *policy_name(const zsk_rate_params_t &p) {
  return zsk_policy_text(p.policy, p.priority);
}

// The three pieces of a request in a log line; each is empty when its flag
// is not set. min_fmt differs between the two lines that print them.
struct Pieces {
  char target[40] = "";
  char min[40] = "";
  char policy[48] = "";
  Pieces(const zsk_rate_request_t &r, const char *min_fmt) {
    if (r.flags & ZSK_RATE_REQ_TARGET)
      snprintf(target, sizeof target, "target=%" PRIu64 " ", r.target);
    if (r.flags & ZSK_RATE_REQ_MIN) snprintf(min, sizeof min, min_fmt, r.min);
    if (r.flags & ZSK_RATE_REQ_POLICY)
      snprintf(policy, sizeof policy, "policy=%d priority=%u", static_cast<int>(r.policy),
               r.priority);
  }
};

// The smallest number above the current one with this side's parity: odd on
// a client, even on a server, so that the two sides never open the same one.
uint32_t next_number(const ctrl_t *c) {
  const uint32_t parity = sock_flag_test(c->sock, ZSK_SF_SERVER) ? 0 : 1;
  uint32_t n = c->neg.neg_no + 1;
  if ((n & 1) != parity) ++n;
  return n;
}

void log_moved(const ctrl_t *c, int rp_changed) {
  OX_LOG(5, "Moved neg_state to %d (phaseno %d) rp_changed %d", static_cast<int>(c->neg.state),
         static_cast<int>(c->neg.phaseno), rp_changed);
}

void cap_both(ctrl_t *c) {
  _ctrl_rate_neg_flow("rx", &c->rx->rate_params, &c->rx->rate_caps);
  _ctrl_rate_neg_flow("tx", &c->tx->rate_params, &c->tx->rate_caps);
}

// Sends this side's parameters under a new number, at once and then every
// second until the peer acknowledges the number.
void open_number(ctrl_t *c) {
  c->neg.neg_no = next_number(c);
  ctrl_rateparams_update_sched_immed(c, 1);
  ctrl_rateparams_update_set_period(c, static_cast<int>(CTRL_DEFAULT_PERIOD_US));
}

void log_rates(const char *what, const ctrl_t *c) {
  const zsk_rate_params_t &r = c->rx->rate_params;
  const zsk_rate_params_t &t = c->tx->rate_params;
  OX_LOG(3, "%s,  target %lu/%lu min %lu/%lu transfer_policy %s/%s", what,
         static_cast<unsigned long>(r.target), static_cast<unsigned long>(t.target),
         static_cast<unsigned long>(r.min), static_cast<unsigned long>(t.min), policy_name(r),
         policy_name(t));
}

void notify(ctrl_t *c) {
  OX_LOG(5, "Callback ZELT_NOTIFY_RATE (neg_state %d) rate %lu/%lu", 6,
         static_cast<unsigned long>(c->rx->rate_params.target),
         static_cast<unsigned long>(c->tx->rate_params.target));
  c->neg.notifications++;
  c->neg.state = 7;
}

// The parameters take effect: the receiver's request pacing follows its
// target, and a fixed direction runs at its target.
void finish(ctrl_t *c) {
  rx_t *rx = c->rx;
  tx_t *tx = c->tx;
  zeltsk_socket_t *s = c->sock;
  if (rx->rate_params.target != 0) {
    const rx_poll_t p = rx_calc_rex_poll_int(s->in_block_sz, rx->rate_params.target);
    rx->poll_us = p.poll_us;
    rx->rex_budget = p.rex_budget;
  }
  if (rx->rate_params.policy == 0) rx->current_rate = rx->rate_params.target;
  if (tx->rate_params.policy == 0)
    tx_set_rate(tx, zsk_rate_clamp(tx->rate_params.target, &tx->rate_params, &tx->rate_caps));
}

// The negotiation is over. A request saved meanwhile opens the next one.
// The parameters take effect whether or not this step changed them: a
// negotiation that ends with new parameters must apply them too, or a fixed
// rate the peer capped would never reach the sender.
void complete(ctrl_t *c, int rp_changed) {
  c->neg.state = 0;
  if (c->neg.saved.flags != 0) {
    const zsk_rate_request_t saved = c->neg.saved;
    const Pieces p(saved, "min=%" PRIu64 "  ");
    OX_LOG(5, "Issue saved rate request, %s%s%s", p.target, p.min, p.policy);
    c->neg.saved = zsk_rate_request_t{};
    ctrl_set_rate(c, &saved);
    log_moved(c, rp_changed);
    return;
  }
  log_moved(c, rp_changed);
  finish(c);
}

}  // namespace

int ctrl_set_rate(ctrl_t *c, const zsk_rate_request_t *req) {
  OX_LOG(3, "ZELT session set rate parameters");
  ctrl_neg_t &n = c->neg;
  if (n.state >= 1 && n.state <= 7) {
    n.saved = *req;
    const Pieces p(*req, "min=%" PRIu64 " ");
    OX_LOG(5, "zelt_session_set_rate_params: under negotiation, state %d",
           static_cast<int>(n.state));
    OX_LOG(5, "     save new rate request: %s%s%s", p.target, p.min, p.policy);
    return 0;
  }
  zsk_rate_params_t &rx = c->rx->rate_params;
  zsk_rate_params_t &tx = c->tx->rate_params;
  if (req->flags & ZSK_RATE_REQ_TARGET) {
    rx.target = tx.target = req->target;
    if (req->flags & ZSK_RATE_REQ_MIN) {
      OX_LOG(3, "Requested new target %lu/%lu", static_cast<unsigned long>(rx.target),
             static_cast<unsigned long>(tx.target));
      rx.min = tx.min = req->min;
      OX_LOG(3, "Requested new min %lu/%lu", static_cast<unsigned long>(rx.min),
             static_cast<unsigned long>(tx.min));
    } else {
      for (zsk_rate_params_t *p : {&rx, &tx})
        if (p->target < p->min) p->target = p->min;
      OX_LOG(3, "Requested new target %lu/%lu", static_cast<unsigned long>(rx.target),
             static_cast<unsigned long>(tx.target));
    }
  } else if (req->flags & ZSK_RATE_REQ_MIN) {
    for (zsk_rate_params_t *p : {&rx, &tx}) {
      p->min = req->min;
      if (p->min > p->target) p->min = p->target;
    }
    OX_LOG(3, "Requested new min %lu/%lu", static_cast<unsigned long>(rx.min),
           static_cast<unsigned long>(tx.min));
  }
  if (req->flags & ZSK_RATE_REQ_POLICY) {
    const uint8_t policy = static_cast<uint8_t>(req->policy);
    const bool changed = policy != rx.policy || policy != tx.policy;
    rx.policy = tx.policy = policy;
    rx.priority = tx.priority = req->priority;
    if (changed) ctrl_set_policy(c, rx.policy, tx.policy);
    OX_LOG(3, "Requested new transfer policy %s/%s", policy_name(rx), policy_name(tx));
  }
  n.requests++;
  n.state = 1;
  ctrl_rate_neg(c, nullptr, nullptr);
  return 0;
}

void ctrl_rate_neg(ctrl_t *c, const zsk_rate_params_t *prev_rx, const zsk_rate_params_t *prev_tx) {
  ctrl_neg_t &n = c->neg;
  switch (n.state) {
    case 1:
      // A local request: capped, then offered under a number of our own.
      cap_both(c);
      n.phaseno = 2;
      n.state = 2;
      open_number(c);
      log_moved(c, 0);
      finish(c);
      return;
    case 3:
      // The peer opened: what it asks for is held to our locks and caps, and
      // answered under a number of our own.
      _ctrl_rate_neg_lock(&c->tx->rate_params, prev_tx);
      _ctrl_rate_neg_lock(&c->rx->rate_params, prev_rx);
      n.state = 4;
      cap_both(c);
      n.phaseno = 5;
      n.state = 5;
      open_number(c);
      n.state = 6;
      notify(c);
      log_rates("Peer requested rate params adopted", c);
      complete(c, 1);
      return;
    case 6:
      // The peer answered our opening: its parameters are the outcome.
      notify(c);
      n.phaseno = 0;
      log_rates("Negotiated rate params", c);
      complete(c, 1);
      return;
    case 7:
      complete(c, 0);
      return;
    case 2:
    case 4:
    case 5:
      log_moved(c, 0);
      finish(c);
      return;
    default:
      n.state = 0;
      finish(c);
      return;
  }
}

void ctrl_rate_neg_received(ctrl_t *c, bool update, bool ack, const zsk_rate_params_t *prev_rx,
                            const zsk_rate_params_t *prev_tx) {
  ctrl_neg_t &n = c->neg;
  if (ack && n.peer_ack_no == n.neg_no) {
    // Our update arrived: it is no longer resent.
    n.ack_no = n.peer_ack_no;
    ctrl_rateparams_update_set_period(c, 0);
  }
  if (!update) return;
  if (n.peer_neg_no == n.neg_no) {
    n.repeats++;
    n.new_neg = 0;
  } else {
    n.neg_no = n.ack_no = n.peer_neg_no;
    n.state = n.phaseno + 1;
    n.new_neg = 1;
    n.repeats = 1;
  }
  ctrl_rate_neg(c, prev_rx, prev_tx);
  const zsk_rate_params_t &rx = c->rx->rate_params;
  const zsk_rate_params_t &tx = c->tx->rate_params;
  // Each direction's own policy goes in, as at the channel's start: the
  // receive policy decides whether this end asks for ticks and grants rates,
  // the transmit policy whether it answers every tick. Passing the transmit
  // policy for both would leave a receiver whose policy stayed fixed (a
  // locked policy) asking for ticks that it never uses, or one that now
  // adapts without the ticks it measures with.
  if (tx.policy != prev_tx->policy || rx.policy != prev_rx->policy)
    ctrl_set_policy(c, rx.policy, tx.policy);
  ctrl_rateparams_ack_sched_immed(c, 1);
}

void ctrl_rates_renewed(ctrl_t *c) {
  finish(c);
  tx_set_rate(c->tx, zsk_rate_clamp(c->tx->rate, &c->tx->rate_params, &c->tx->rate_caps));
}

void _ctrl_rate_neg_flow(const char *dir, zsk_rate_params_t *p, const zsk_rate_params_t *caps) {
  // A cap of 0 limits nothing, as in the capping at connection set-up.
  if (caps->target != 0 && p->target > caps->target) {
    OX_LOG(3, "Target %s rate requested by peer: %lu, cap to administrative limit: %lu", dir,
           static_cast<unsigned long>(p->target), static_cast<unsigned long>(caps->target));
    p->target = caps->target;
  }
  if (caps->min != 0 && p->min > caps->min) {
    OX_LOG(3, "Minimum %s rate requested by peer: %lu, cap to administrative limit: %lu", dir,
           static_cast<unsigned long>(p->min), static_cast<unsigned long>(caps->min));
    p->min = caps->min;
  }
  if (p->min > p->target) {
    OX_LOG(4, "Target %s rate %lu is less than min rate %lu", dir,
           static_cast<unsigned long>(p->target), static_cast<unsigned long>(p->min));
    p->target = p->min;
  }
  // Codes order the policies from the most to the least aggressive (fixed 0,
  // high 3, fair 4, low 5): a cap of a larger code holds the request to it.
  const uint32_t want = policy_code_of(p->policy, p->priority);
  const uint32_t cap = caps->policy == 255 ? 0 : policy_code_of(caps->policy, caps->priority);
  if (cap <= want) return;
  zsk_rate_params_t q = *p;
  if (policy_code_apply(&q, cap)) {
    p->policy = q.policy;
    p->priority = q.priority;
  } else {
    OX_LOG(1, "Unknown transfer policy %d", static_cast<int>(cap));
  }
  OX_LOG(3, "Transfer %s policy requested by peer: %s, cap to administrative limit: %s", dir,
         policy_code_name(want), policy_code_name(cap));
}

void _ctrl_rate_neg_lock(zsk_rate_params_t *p, const zsk_rate_params_t *prev) {
  if (prev == nullptr) return;
  if (p->policy_lock && (p->policy != prev->policy || p->priority != prev->priority)) {
    OX_LOG(3, "Rate policy locked, reject change request policy %s", policy_name(*p));
    p->policy = prev->policy;
    p->priority = prev->priority;
  }
  if (p->target_lock && p->target != prev->target) {
    OX_LOG(3, "Target rate locked, reject change request %luKbps",
           static_cast<unsigned long>(p->target / 1000));
    p->target = prev->target;
  }
  if (p->min_lock && p->min != prev->min) {
    OX_LOG(3, "Minimum rate locked, reject change request %luKbps",
           static_cast<unsigned long>(p->min / 1000));
    p->min = prev->min;
  }
  if (p->target < p->min) {
    if (!p->target_lock) {
      p->target = p->min;
    } else if (!p->min_lock) {
      p->min = p->target;
    }
  }
}

}  // namespace zsk
