// The receiver's rate control: the receive-side figures the rate modules
// read (send, receive and loss rates over the module's update interval and
// over windows of more than 25 ms), the modules' updates, and the granted
// rate as the smallest rate the enabled modules offer.
#include <algorithm>
#include <cmath>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "rx.h"
#include "sock.h"

namespace zsk {
namespace {

// Receive windows are closed once they span more than this many us.
constexpr uint64_t kWindowUs = 25000;

// a x 8,000,000 / us as a rate in bit/s, evaluated in double and truncated;
// 0 for an empty interval.
uint64_t rate_of(double bytes, uint64_t us) {
  if (us == 0) return 0;
  const double r = bytes * 8000000.0 / static_cast<double>(us);
  if (!(r > 0)) return 0;
  return r >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(r);
}

uint64_t us_between(const ox_timeval_t &from, uint64_t to_us) {
  const int64_t from_us = from.tv_sec * 1000000 + from.tv_usec;
  return static_cast<int64_t>(to_us) > from_us ? to_us - static_cast<uint64_t>(from_us) : 0;
}

zelt_rate_params_t module_params(const rx_t *rx) {
  const zsk_rate_params_t &r = rx->rate_params;
  zelt_rate_params_t p{};
  p.policy = r.policy;
  p.priority = r.priority;
  p.aggressiveness = r.aggressiveness;
  p.tcp_fair = r.tcp_fair;
  p.target = r.target;
  p.min = r.min;
  p.initial = rx->initial_rate != 0 ? rx->initial_rate : r.target;
  p.tq_mode = r.tq_mode;
  return p;
}

}  // namespace

void rx_rate_stats_update(rx_t *rx, uint64_t dt) {
  rx_rate_stats_t *rs = &rx->rate_stats;
  zelt_rate_stats_t *st = &rs->rc;
  const zeltsk_socket_t *s = rx->sock;
  const double w = static_cast<double>(s->in_block_sz) + s->overhead +
                   (sock_flag_test(s, ZSK_SF_PROTECTED) ? PKT_TRAILER_LEN : 0);
  const uint64_t target = rx->rate_params.target;
  const uint64_t pkts = rx->stats->blk_tot;
  rs->send_acc_us += dt;
  if (rx->peer_sent > rs->last_peer_sent) {
    st->send_rate =
        rate_of(static_cast<double>(rx->peer_sent - rs->last_peer_sent) * w, rs->send_acc_us);
    st->max_send_rate = std::max(st->max_send_rate, st->send_rate);
    rs->last_peer_sent = rx->peer_sent;
    rs->send_acc_us = 0;
  }
  st->recv_rate_cur =
      std::min(rate_of(static_cast<double>(pkts - rs->pkts_at_update) * w, dt), target);
  st->max_recv_rate_cur = std::max(st->max_recv_rate_cur, st->recv_rate_cur);
  rs->pkts_at_update = pkts;
  rs->window_acc_us += dt;
  uint64_t input = st->recv_rate;
  if (rs->window_acc_us > kWindowUs) {
    const double got = static_cast<double>(pkts - rs->pkts_at_window) * w;
    const double lost = static_cast<double>(rx->stats->blk_missing - rs->missing_at_window) * w;
    const uint64_t raw = rate_of(got, rs->window_acc_us);
    st->recv_rate = std::min(raw, target);
    st->max_recv_rate = std::max(st->max_recv_rate, st->recv_rate);
    st->loss_rate = std::min(rate_of(lost, rs->window_acc_us), target);
    st->max_loss_rate = std::max(st->max_loss_rate, st->loss_rate);
    st->loss_pct = got + lost > 0 ? static_cast<float>(100.0 * lost / (got + lost)) : 0.0f;
    st->max_loss_pct = std::max(st->max_loss_pct, st->loss_pct);
    rs->pkts_at_window = pkts;
    rs->missing_at_window = rx->stats->blk_missing;
    rs->window_acc_us = 0;
    input = st->recv_rate;
  }
  const double avg =
      (static_cast<double>(st->recv_rate_avg) * 99 + static_cast<double>(input)) / 100;
  st->recv_rate_avg = avg >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(avg);
  if (rx->net_rtt.rtt_p_used == 1) rtt_loss_adjust(&rx->net_rtt, st, dt);
  rtt_weight_calc(&rx->net_rtt, st->recv_rate_cur != 0 ? st->recv_rate_cur : rx->current_rate,
                  static_cast<int>(w));
}

namespace {

// Creates, registers and initialises one rate module (named `what` in the
// failure line), all with the receiver's parameters and a creation time of
// zero, so that the first update is due at once. Null after a recorded
// failure: session error ZELT_ERRNO_NOMEM when it cannot be made,
// ZELT_ERRNO_RATE_MODULES when the set is full.
zelt_rate_module_t *add_module(rx_t *rx, uint16_t type, uint16_t alg, uint16_t on,
                               zelt_rate_stats_t *stats, void *source, const char *what,
                               const ox_timeval_t &now) {
  zeltsk_socket_t *s = rx->sock;
  const zelt_rate_params_t p = module_params(rx);
  const ox_timeval_t zero{};
  zelt_rate_module_t *m =
      zelt_create_rate_module(s->prefix, type, alg, on, &rx->net_rtt, stats, source, &p, &zero);
  if (m == nullptr) {
    OX_LOG(1, "%srx failed to create %s rate module", s->prefix, what);
    zelt_error(s->errp, ZELT_ERRNO_NOMEM, nullptr);
    return nullptr;
  }
  if (zelt_add_rate_module(&rx->modules, m) != 0) {
    zelt_rate_module_cleanup(m);
    zelt_error(s->errp, ZELT_ERRNO_RATE_MODULES, nullptr);
    return nullptr;
  }
  zelt_rate_module_init_at(m, &now);
  return m;
}

// The virtual-link module of an enabled link, kept in the link's
// rate_module: it reads the link's figures. False after a recorded failure.
bool add_vlink_module(rx_t *rx, zsk_vlink_t *link, const char *what, const ox_timeval_t &now) {
  if (link->conf.enabled == 0) return true;
  link->rate_module =
      add_module(rx, RC_TYPE_VLINK, 0, link->conf.enabled, nullptr, &link->vlq_info, what, now);
  return link->rate_module != nullptr;
}

// The IO module that lets the reader's pace reach the sender (rx_io.h).
// True unless it failed (recorded).
bool add_io_module(rx_t *rx, const ox_timeval_t &now) {
  if (!rx_io_init(&rx->io, rx, rx->sock->in_block_sz)) return true;
  rx->io.module =
      add_module(rx, RC_TYPE_IO, 0, rx->rate_params.policy, nullptr, &rx->io.source, "IO", now);
  return rx->io.module != nullptr;
}

}  // namespace

ox_timeval_t rx_timeval(uint64_t now_us) {
  ox_timeval_t t{};
  t.tv_sec = static_cast<int64_t>(now_us / 1000000);
  t.tv_usec = static_cast<int64_t>(now_us % 1000000);
  return t;
}

int rx_rate_start(rx_t *rx, uint32_t initial_rtt_ms, uint64_t now_us) {
  zeltsk_socket_t *s = rx->sock;
  const ox_timeval_t now = rx_timeval(now_us);
  rx->net_module = add_module(rx, RC_TYPE_NET, rx->rate_params.net_alg, rx->rate_params.policy,
                              &rx->rate_stats.rc, nullptr, "NET", now);
  if (rx->net_module == nullptr) return OX_EINTERNAL1;
  if (rx->opts->rtt_autocorrect != 0) {
    const double vi = opts_rtt_variation_index(rx->opts);
    if (brtt_validation_init(&rx->brtt, opts_rtt_histlen(rx->opts), initial_rtt_ms,
                             static_cast<float>(vi)) != 0) {
      OX_LOG(1, "%srx failed to allocate memory (brtt autocorrect)", s->prefix);
      zelt_error(s->errp, ZELT_ERRNO_NOMEM, nullptr);
      return OX_EINTERNAL1;
    }
    rx->brtt_on = 1;
  }
  if (!add_vlink_module(rx, &rx->vlink_local, "Local VLINK", now) ||
      !add_vlink_module(rx, &rx->vlink_remote, "Remote VLINK", now) || !add_io_module(rx, now))
    return OX_EINTERNAL1;
  return 0;
}

void rx_rate_control(rx_t *rx, uint64_t now_us) {
  if (rx->rate_params.policy == 0) {
    rx->current_rate = rx->path_rate = rx->rate_params.target;
    return;
  }
  const ox_timeval_t now = rx_timeval(now_us);
  bool offered = false;
  uint64_t rate = UINT64_MAX;
  uint64_t path = UINT64_MAX;
  for (int32_t i = 0; i < rx->modules.count; ++i) {
    zelt_rate_module_t *m = rx->modules.modules[i];
    if (zelt_rate_module_check_update(m, &now) != 0) {
      zelt_rate_params_t p = module_params(rx);
      if (m->type == RC_TYPE_IO) rx_io_prepare(&rx->io, &p, now_us);
      zelt_rate_module_update_params(m, &p);
      if (m->type == RC_TYPE_IO) {
        m->rate = rx->current_rate;
      } else if (m->type == RC_TYPE_NET) {
        rx_rate_stats_update(rx, us_between(m->t_last_update, now_us));
      }
      m->t_update = now;
      zelt_rate_module_update(m, rx);
      m->t_last_update = now;
      if (rx->brtt_on != 0 && zelt_rate_module_check_brtt_reset(m, &now) != 0) {
        if (zelt_rate_module_validate_brtt(m, &rx->brtt) != 0) rx->stats->brtt_resets++;
        m->t_last_brtt = now;
      }
    }
    if (m->on != 0) {
      offered = true;
      rate = std::min(rate, m->rate);
      if (m->type != RC_TYPE_IO) path = std::min(path, m->rate);
    }
  }
  if (offered) rx->path_rate = path != UINT64_MAX ? path : rate;
  if (offered && rate != rx->current_rate) {
    rx->current_rate = rate;
    ctrl_rateadapt_update_sched_immed(&rx->sock->ctrl, 1);
  }
}

void rx_rate_fini(rx_t *rx) {
  zelt_cleanup_all_rate_modules(&rx->modules);
  rx->net_module = nullptr;
  rx->io.module = nullptr;
  rx->vlink_local.rate_module = nullptr;
  rx->vlink_remote.rate_module = nullptr;
  if (rx->brtt_on != 0) brtt_validation_fini(&rx->brtt);
  rx->brtt_on = 0;
}

}  // namespace zsk
