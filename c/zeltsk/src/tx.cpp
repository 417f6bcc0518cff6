#include "tx.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "ctrl_msg.h"
#include "dpkt.h"
#include "log_rate.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "seq_key.h"
#include "seq_window.h"
#include "sock.h"
#include "usr_ops.h"

namespace zsk {
namespace {

uint8_t flags_of(const tx_t *tx) {
  return tx->flags.load(std::memory_order_relaxed);
}
void flags_set(tx_t *tx, uint8_t f) {
  tx->flags.fetch_or(f, std::memory_order_seq_cst);
}
void flags_clear(tx_t *tx, uint8_t f) {
  tx->flags.fetch_and(static_cast<uint8_t>(~f), std::memory_order_seq_cst);
}

const char *prefix(const tx_t *tx) {
  return tx->sock->prefix;
}

// Passes a changed acknowledgement pair on to the data source, which frees
// what it no longer needs.
void report_acks(tx_t *tx) {
  if (tx->acked == tx->acked_reported && tx->ack_hi == tx->ack_hi_reported) return;
  tx->acked_reported = tx->acked;
  tx->ack_hi_reported = tx->ack_hi;
  const uint64_t range[2] = {tx->acked, tx->ack_hi};
  if (tx->ops->tx_update != nullptr) tx->ops->tx_update(tx->ops, range);
}

// Works the batch out from the rate. Without a rate (the target holds the
// sender back) no packet goes and the timer looks again after TX_HOLD_US:
// the placeholder period of a sender that never had a batch is never paced
// with.
void compute_batch(tx_t *tx) {
  if (tx->rate == 0) {
    tx->batch_size = 0;
    tx->batch_period = TX_HOLD_US;
    return;
  }
  const tx_batch_t b = tx_batch_calc(tx->pkt_size, tx->rate, opts_disable_batching(tx->opts) != 0,
                                     opts_tx_batch_sz(tx->opts));
  tx->batch_size = b.size;
  tx->batch_period = b.period_us;
}

// The value of a network tick answering the peer's last tick request, or 0
// when none is to be given now. Producing a value counts as an answer.
uint16_t net_tick_value(tx_t *tx, uint64_t now_us) {
  ctrl_tick_t *c = tx->ctrl;
  if (c->rsp_always == 0) {
    if (c->rsp_countdown != 0) {
      c->rsp_countdown--;
    } else if (c->rsp_period_us == 0 || now_us - c->rsp_last_us < c->rsp_period_us) {
      return 0;
    }
  }
  const float skew = r_ott_get_skew(&tx->r_ott);
  const double f = skew > 0 ? 1.0 / (1.0 + skew) : 1.0;
  const double elapsed =
      static_cast<double>(now_us >= c->req_time_us ? now_us - c->req_time_us : 0) / 1000.0 * f;
  const double transit =
      static_cast<double>(r_ott_get_cur(&tx->r_ott) - r_ott_get_min(&tx->r_ott)) * f;
  const double sum = transit + (static_cast<double>(c->req_tick) + elapsed);
  // The tick travels as 16 bits: the sum wraps like the peer's tick does.
  uint16_t v = static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(sum)));
  const int plain = c->req_tick + static_cast<uint16_t>(elapsed);
  if (plain > v) v = static_cast<uint16_t>(c->req_tick + static_cast<int64_t>(elapsed));
  c->rsp_last_val = v;
  c->rsp_last_us = now_us;
  return v;
}

// What the batch loop does with the datagram in hand.
enum class pick_t { kSend, kQuiet, kStarved, kFail };

// One packet to send: its block and how it goes out.
struct pkt_t {
  uint64_t block;
  bool rex;
  bool repeat;
  uint16_t rex_index;
  uint16_t rex_tick;
};

// Retransmissions first (step a): the smallest pending block that the data
// source still holds. kQuiet when the tree ran dry without one.
pick_t pick_rex(tx_t *tx, cmn_dg_t *dg, pkt_t *p, int *rc) {
  while (zsk_rbt_count(tx->rex_tree) > 0) {
    uint64_t b = 0;
    uint16_t idx = 0, tick = 0;
    const int st = zsk_rbt_getmin(tx->rex_tree, &b, &idx, &tick);
    if (st != 0 || b == UINT64_MAX) {
      zelt_error_noclobber(tx->sock->errp, ZELT_ERRNO_INTERNAL,
                           "Internal error: rbt_getmin() rbt_rc=%d block=%d", st,
                           static_cast<int>(b));
      if (tx->sock->err.sys_errno == 0) tx->sock->err.sys_errno = OX_EINTERNAL1;
      *rc = OX_EINTERNAL1;
      return pick_t::kFail;
    }
    if (b < tx->acked || b > tx->final_block) continue;
    const int r = tx->ops->tx_read(tx->ops, dg, b);
    if (r == OX_ENOXFER) continue;
    if (r != 0 && r != OX_EEND) {
      *rc = r;
      return pick_t::kFail;
    }
    if (r == OX_EEND && b < tx->final_block) tx->final_block = b;
    *p = pkt_t{b, true, false, idx, tick};
    return pick_t::kSend;
  }
  return pick_t::kQuiet;
}

// How fast the peer may count its retransmission requests: a round of its
// request timer at most every millisecond, each of as many packets as the
// blocks fill that the round's budget allows, at as few entries a packet as
// the smallest datagram holds (TX_REX_FEWEST_ENTRIES), twice that for margin;
// the credit holds a minute of them, beyond which a silent peer is given up.
// The peer budgets the gaps below blocks it holds at the rate the path
// carries, which may be well above what it granted (a slow reader) and what
// this end sends at, but never above the direction's target: so the pace
// counts the target too.
seq_pace_t rex_pace(const tx_t *tx) {
  const uint64_t rate = std::max(
      {tx->rate, tx->granted, std::min<uint64_t>(tx->rate_params.target, ZSK_RATE_CEILING)});
  const uint64_t bits = std::max<uint64_t>(tx->pkt_size, 1) * 8;
  const uint64_t per_ms = 2 + 2 * (rate / 1000) / (bits * TX_REX_FEWEST_ENTRIES);
  return seq_pace_t{per_ms, TX_REX_START_CREDIT, per_ms * TX_REX_CREDIT_MS};
}

uint64_t us_of(const ox_timeval_t &t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_usec);
}

// Lets go of the blocks read ahead and not sent.
void drop_ahead(tx_t *tx) {
  for (unsigned k = tx->ahead_next; k < tx->ahead_n; ++k) cmn_dg_lend_drop(tx->ahead[k].lend);
  tx->ahead_n = tx->ahead_next = 0;
}

// Hands new block b to dg from the blocks read ahead, reading a run of them
// first when none is left and the batch has room for more than one: the
// result tx_read would give, or -1 when b was not read ahead (the data source
// reads no runs, or would not lend b in one: tx_read says why).
int read_ahead(tx_t *tx, cmn_dg_t *dg, uint64_t b) {
  if (tx->ops->tx_read_run == nullptr) return -1;
  if (tx->ahead_next == tx->ahead_n || tx->ahead_first + tx->ahead_next != b) {
    drop_ahead(tx);
    if (tx->ahead_want < 2) return -1;
    tx->ahead_first = b;
    tx->ahead_n =
        tx->ops->tx_read_run(tx->ops, b, std::min(tx->ahead_want, TX_AHEAD_MOST), tx->ahead);
    if (tx->ahead_n == 0) return -1;
  }
  // The run's hold on the block's bytes passes to the datagram (or goes,
  // when they do not fit it).
  const zsk_usr_block_t &e = tx->ahead[tx->ahead_next++];
  const int r = cmn_dg_borrow_held(dg, e.src, e.len, e.lend);
  if (r != 0) cmn_dg_lend_drop(e.lend);
  return r != 0 ? r : e.rc;
}

// New data (step b): the next block never sent. A run of new blocks is read
// from the data source at once where it can, so that its lock is taken once
// per run rather than once per block.
pick_t pick_new(tx_t *tx, cmn_dg_t *dg, pkt_t *p, int *rc) {
  const uint64_t b = tx->next_new;
  if (b < tx->acked) return pick_t::kQuiet;
  if (b > tx->final_block) return pick_t::kStarved;
  int r = read_ahead(tx, dg, b);
  if (r < 0) r = tx->ops->tx_read(tx->ops, dg, b);
  if (r == ZSK_USR_AGAIN || r == OX_ENOXFER) return pick_t::kStarved;
  if (r != 0 && r != OX_EEND) {
    *rc = r;
    return pick_t::kFail;
  }
  if (r == OX_EEND && b < tx->final_block) tx->final_block = b;
  tx->starve_count = 0;
  *p = pkt_t{b, false, false, 0, 0};
  return pick_t::kSend;
}

// Marks the sender resting until the tick `until` (a safety net: new data, a
// shutdown, a request or progress wake it first), then looks for data once
// more: a write that came in between is never left waiting, since the writer
// checks for a resting sender after its data is in (tx_wants_notify). A data
// source that cannot wake the sender is not rested on: the batch ends quietly
// and the next one, a batch period later, asks it again.
pick_t rest(tx_t *tx, cmn_dg_t *dg, pkt_t *p, int *rc, uint64_t until) {
  if ((tx->ops->flags & ZSK_USR_POLLED) != 0) return pick_t::kQuiet;
  tx->rest_until = until;
  flags_set(tx, TX_F_IDLE);
  const pick_t again = pick_new(tx, dg, p, rc);
  if (again != pick_t::kStarved) flags_clear(tx, TX_F_IDLE);
  return again == pick_t::kStarved ? pick_t::kQuiet : again;
}

// Starved (step c): nothing new to send. After TX_STARVE_REPEAT_MS the last
// block sent goes out again, as long as the peer has not acknowledged it, so
// that a receiver that lost the tail of the stream learns of it. In between,
// and once there is nothing to repeat, the sender rests instead of waking
// every batch period.
pick_t starved(tx_t *tx, cmn_dg_t *dg, pkt_t *p, int *rc, uint64_t now) {
  const uint64_t b = tx->next_new;
  if (b == 0) return rest(tx, dg, p, rc, now + TX_REST_MS);
  tx->starve_count++;
  if (tx->starve_count == 1) tx->starve_tick = now;
  const uint64_t last = b - 1;
  if (last < tx->acked || last > tx->final_block) return rest(tx, dg, p, rc, now + TX_REST_MS);
  if (tx->starve_count == 1 || now - tx->starve_tick < TX_STARVE_REPEAT_MS)
    return rest(tx, dg, p, rc, tx->starve_tick + TX_STARVE_REPEAT_MS);
  const int r = tx->ops->tx_read(tx->ops, dg, last);
  if (r == ZSK_USR_AGAIN || r == OX_ENOXFER) return rest(tx, dg, p, rc, now + TX_REST_MS);
  if (r != 0 && r != OX_EEND) {
    *rc = r;
    return pick_t::kFail;
  }
  *p = pkt_t{last, false, true, 0, 0};
  return pick_t::kSend;
}

// Fills the header of dg for p (step d): 0, or ERANGE when the block number is too
// far from the highest sent to be encoded.
int build_header(tx_t *tx, cmn_dg_t *dg, const pkt_t &p, uint64_t now_us) {
  uint16_t net_tick = 0;
  auto net_ready = [&] {
    if (tx->rate_params.policy == 0 || tx->ctrl->req_time_us == 0) return false;
    net_tick = net_tick_value(tx, now_us);
    return net_tick != 0;
  };
  const uint32_t kind = tx_tick_kind(p.rex, tx->cur_kind, tx->prev_kind, net_ready,
                                     vlink_tick_pending(&tx->vlink_local));
  uint32_t wire = 0;
  if (zelt_blockno_encode(&tx->blockno, &wire, p.block) != 0) {
    zelt_error_noclobber(tx->sock->errp, ZELT_ERRNO_INTERNAL,
                         "Protocol error, rex block number out of range; Terminating transfer.");
    return ERANGE;
  }
  data_hdr_t h{};
  const bool final = p.block == tx->final_block;
  h.type = final ? static_cast<uint8_t>(PROTOCOL_DATA_FINAL)
                 : static_cast<uint8_t>(PROTOCOL_DATA | kind);
  h.tick = kind == DATA_TICK_REX ? p.rex_tick : kind == DATA_TICK_NET ? net_tick : 0;
  // The final block carries no tick kind: the queue delay waits for a packet
  // that can carry it.
  if (kind == DATA_TICK_VLINK && !final) vlink_take_tick(&tx->vlink_local, &h.tick);
  h.wire_block = wire;
  h.rex_index = p.rex ? p.rex_index : 0;
  data_hdr_write(dg, &h);
  tx->prev_kind = tx->cur_kind;
  tx->cur_kind = kind;
  return 0;
}

void count(tx_t *tx, const pkt_t &p, uint64_t len, uint64_t now) {
  zsk_tx_stats_t *st = tx->stats;
  st->blk_tot++;
  st->byt_tot += len;
  if (p.rex) {
    st->blk_rex++;
    st->byt_rex += len;
    return;
  }
  st->blk_org++;
  st->byt_org += len;
  if (p.repeat) {
    st->blk_dup++;
    tx->starve_tick = now;
  } else {
    if (p.block >= tx->next_new) tx->new_bytes += len;
    tx->next_new = p.block + 1;
  }
}

// Aborts the transmitter after a failure of the batch (step 13).
void abort_sender(tx_t *tx, int rc) {
  OX_LOG(1, "send_batch error. Abort Transmitter!%s(%d)", ox_errno2str(static_cast<unsigned>(rc)),
         rc);
  zsk_finish(tx->sock, ZELT_ERRNO_SESSION, nullptr);
}

// Builds one batch into out (steps 5 to 11). The result says whether the
// sender found itself with nothing to send and rests.
bool send_batch(tx_t *tx, dg_list_t *out, uint64_t now, uint64_t now_us) {
  zeltsk_socket_t *s = tx->sock;
  uint64_t sent_any = 0;
  uint64_t bytes = 0;
  bool whole = true;
  int rc = 0;
  bool resting = false;
  for (uint32_t i = 0; i < tx->batch_size; ++i) {
    tx->ahead_want = tx->batch_size - i;
    cmn_dg_t *dg = cmn_dg_alloc(s, PROTOCOL_DATA, 0);
    if (dg == nullptr) {
      rc = ZSK_USR_NOMEM;
      whole = false;
      break;
    }
    pkt_t p{};
    pick_t k = pick_rex(tx, dg, &p, &rc);
    if (k == pick_t::kQuiet) {
      k = pick_new(tx, dg, &p, &rc);
      if (k == pick_t::kStarved) k = starved(tx, dg, &p, &rc, now);
    }
    if (k == pick_t::kSend && build_header(tx, dg, p, now_us) != 0) {
      rc = ERANGE;
      k = pick_t::kFail;
    }
    if (k != pick_t::kSend) {
      // A batch that ends quietly frees what it took.
      cmn_dg_free(dg);
      resting = (flags_of(tx) & TX_F_IDLE) != 0;
      whole = false;
      break;
    }
    const uint64_t len = cmn_dg_payload_len(dg);
    count(tx, p, len, now);
    sent_any++;
    bytes += len;
    dg_list_push_back(out, dg);
  }
  drop_ahead(tx);
  // Only a whole batch tells the virtual link what the sender moved.
  if (whole)
    vlinks_update_bytes(s->vlinks, &tx->vlink_local,
                        static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)), now);
  if (rc != 0 && rc != ZSK_USR_AGAIN && rc != OX_ENOXFER) {
    abort_sender(tx, rc);
    return false;
  }
  compute_batch(tx);
  const int64_t e = static_cast<int64_t>(now_us - tx->ref_time);
  tx->ref_time = now_us;
  tx_pace_step(&tx->pace, e, tx->batch_period);
  if (sent_any != 0) tx->last_send_tick = now;
  return resting;
}

void arm(tx_t *tx, uint64_t at) {
  if ((flags_of(tx) & TX_F_STOPPED) != 0 || sock_flag_test(tx->sock, ZSK_SF_DISPOSING)) return;
  zsk_timer_arm(&tx->tx_timer, at);
}

}  // namespace

int tx_init(tx_t *tx, zeltsk_socket_t *s) {
  tx->flags.store(0, std::memory_order_relaxed);
  tx->sock = s;
  tx->ipd_const = 0;
  tx->batch_period = UINT32_MAX;
  tx->batch_size = 0;
  tx->ahead_first = 0;
  tx->ahead_n = tx->ahead_next = tx->ahead_want = 0;
  zelt_blockno_init(&tx->blockno);
  tx->rex_seq = seq_gate_t{};
  tx->rex_first = 0;
  tx->rex_keyed = false;
  tx->next_new = 0;
  tx->new_bytes = 0;
  tx->final_block = UINT64_MAX;
  tx->starve_count = 0;
  tx->starve_tick = 0;
  tx->rest_until = 0;
  tx->ref_time = 0;
  tx->last_send_tick = 0;
  tx->pace = tx_pace_t{0, 0};
  tx->cur_kind = tx->prev_kind = TX_KIND_NONE;
  tx->r_ott = r_ott_t{};
  tx->pkt_size = 0;
  tx->stats = &s->tx_stats;
  tx->ops = &s->usr;
  tx->opts = &s->opts;
  tx->ctrl = &s->ctrl.tick;
  tx->rate_params = zsk_rate_params_t{};
  tx->rate_caps = zsk_rate_params_t{};
  tx->vlink_remote = zsk_vlink_t{};
  tx->vlink_local = zsk_vlink_t{};
  tx->rate = 0;
  tx->granted = 0;
  tx->ack_hi = tx->ack_hi_reported = 0;
  tx->acked = tx->acked_reported = 0;
  tx->done_limit = UINT64_MAX;
  tx->rex_stale = tx->rex_ahead = tx->rex_unsent = 0;
  tx->tune_us = 0;
  zsk_timer_init(&tx->tx_timer, s, tx, "TX", tx_handle_tmr);
  tx->rex_tree = zsk_rbt_init(s->prefix, TX_REX_NODES);
  if (tx->rex_tree == nullptr) return ENOMEM;
  tx->flags.store(TX_F_INIT | TX_F_NOTIFY, std::memory_order_relaxed);
  return 0;
}

int tx_start(tx_t *tx, uint64_t pkt_size, uint64_t now_us) {
  zeltsk_socket_t *s = tx->sock;
  if ((flags_of(tx) & (TX_F_STARTED | TX_F_STOPPED)) != 0) return 0;
  tx->pkt_size = pkt_size;
  tx->ipd_const = tx_ipd_const(pkt_size);
  // A rate the peer granted before the start holds (within the parameters as
  // they are now): starting at the target instead would send at up to the
  // 5 Gbit/s default for a whole round trip, until the next grant, and flood
  // the path. Without a grant the sender starts at the target. An unlimited
  // target paces as fast as the arithmetic holds.
  tx->rate = tx->granted != 0 ? zsk_rate_clamp(tx->granted, &tx->rate_params, &tx->rate_caps) : 0;
  if (tx->rate == 0) tx->rate = std::min<uint64_t>(tx->rate_params.target, ZSK_RATE_CEILING);
  OX_LOG(4, "%stx ipd_const:%" PRIu64, prefix(tx), tx->ipd_const);
  compute_batch(tx);
  OX_LOG(5, "%stx init batch_size %u batch_period %u(us)", prefix(tx), tx->batch_size,
         tx->batch_period);
  r_ott_init(&tx->r_ott, opts_rtt_estimate_skew(tx->opts) != 0 ? 0 : 1);
  const uint64_t now = now_us / 1000;
  tx->stats->start_tick = now;
  tx->rex_first = seq_keys_of(s).peer.rex;
  tx->rex_seq = seq_gate_make(0, now_us, TX_REX_START_CREDIT);
  tx->pace.sleep_left = 0;
  tx->ref_time = now_us;
  const zsk_vlink_conf_t local = opts_vlink_tx_local(tx->opts);
  const zsk_vlink_conf_t remote = opts_vlink_tx_remote(tx->opts);
  vlinks_add(s->vlinks, &tx->vlink_local, s->prefix, &local, now);
  vlinks_add(s->vlinks, &tx->vlink_remote, s->prefix, &remote, now);
  flags_set(tx, TX_F_STARTED);
  return 0;
}

void tx_set_rate(tx_t *tx, uint64_t rate) {
  if (rate == 0) rate = std::min<uint64_t>(tx->rate_params.target, ZSK_RATE_CEILING);
  if (rate == tx->rate) return;
  tx->rate = rate;
  const uint8_t f = flags_of(tx);
  if ((f & TX_F_STARTED) == 0 || (f & TX_F_STOPPED) != 0) return;
  compute_batch(tx);
  if (tx->pace.sleep_left <= tx->batch_period) return;
  // The next batch was planned at a lower rate, perhaps far out: it is due
  // no later than a period at the new rate. A sender that rests or has yet
  // to be given data is woken by its data, not by a rate.
  tx->pace.sleep_left = tx->batch_period;
  if ((f & (TX_F_IDLE | TX_F_NOTIFY)) != 0 || tx_is_done(tx)) return;
  arm(tx, std::max(mgr_now(tx->sock->mgr), (tx->ref_time + tx->pace.sleep_left) / 1000));
}

void tx_notify(tx_t *tx) {
  const uint8_t f = flags_of(tx);
  if ((f & TX_F_STARTED) == 0 || (f & TX_F_STOPPED) != 0) return;
  if ((f & (TX_F_NOTIFY | TX_F_IDLE)) == 0 || tx_is_done(tx)) return;
  // The first data after the start is woken like a resting sender: the time
  // since the start was no debt either.
  flags_set(tx, TX_F_IDLE);
  flags_clear(tx, TX_F_NOTIFY);
  arm(tx, mgr_now(tx->sock->mgr));
}

void tx_progress(tx_t *tx) {
  if ((flags_of(tx) & TX_F_IDLE) == 0) return;
  if (tx->acked == tx->acked_reported && tx->ack_hi == tx->ack_hi_reported) return;
  arm(tx, mgr_now(tx->sock->mgr));
}

void tx_report_acks(tx_t *tx) {
  report_acks(tx);
}

void tx_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *, uint64_t now) {
  auto *tx = static_cast<tx_t *>(ud);
  if ((flags_of(tx) & TX_F_STOPPED) != 0) return;
  const uint64_t now_us = mgr_now_us(tx->sock->mgr);
  report_acks(tx);
  if (tx->ops->tune != nullptr && now_us - tx->tune_us >= ZSK_WIN_LOOK_US) {
    // The send window follows what the peer acknowledges per round trip.
    // The round trip is the peer receiver's (it comes with its progress,
    // once a second) or this side's receiver's over the same path, which
    // starts at what connection initialisation measured.
    tx->tune_us = now_us;
    const double srtt = std::max<double>(tx->stats->peer_srtt_ms, tx->sock->rx.net_rtt.srtt);
    tx->ops->tune(tx->ops, ZSK_USR_DIR_TX, now_us, srtt, 0);
  }
  if (tx_is_done(tx)) {
    OX_LOG(4, "%stx is done", prefix(tx));
    return;
  }
  if ((flags_of(tx) & TX_F_IDLE) != 0) {
    // Waking from rest. When the next batch fell due while resting, the
    // schedule starts over now: the time spent resting was no debt to be
    // made up with a burst. Woken before that, the sender keeps its
    // schedule, so that no two batches go out closer than a period.
    flags_clear(tx, TX_F_IDLE);
    if (now_us - tx->ref_time > tx->pace.sleep_left) {
      tx->ref_time = now_us;
      tx->pace = tx_pace_t{0, 0};
    }
  }
  const int64_t e = static_cast<int64_t>(now_us - tx->ref_time);
  if (e < 0) OX_LOG(1, "%stx sleep_left() called with timeval in the past", prefix(tx));
  bool resting = false;
  if (tx_batch_due(e, tx->pace.sleep_left)) {
    if (tx->rate_params.target == 0) {
      tx->ref_time = now_us;
      tx->pace = tx_pace_t{TX_HOLD_US, 0};
    } else {
      resting = send_batch(tx, out, now, now_us);
    }
  }
  if ((flags_of(tx) & TX_F_STOPPED) != 0) return;
  if (resting) {
    arm(tx, tx->rest_until > now ? tx->rest_until : now + 1);
    return;
  }
  const int64_t e2 = static_cast<int64_t>(now_us - tx->ref_time);
  if (e2 < 0) OX_LOG(1, "%stx sleep_left() called with timeval in the past", prefix(tx));
  arm(tx, now + tx_rearm_delay_ms(e2, tx->pace.sleep_left));
}

bool tx_handle_pkt(tx_t *tx, const cmn_dg_t *dg) {
  const size_t len = cmn_dg_len(dg);
  if (len < REXREQ_HDR_LEN) return false;
  const uint32_t seq = static_cast<uint32_t>(dg->start[6]) << 24 |
                       static_cast<uint32_t>(dg->start[7]) << 16 |
                       static_cast<uint32_t>(dg->start[8]) << 8 | dg->start[9];
  const uint64_t now_us = us_of(dg->rx_time);
  const seq_pace_t pace = rex_pace(tx);
  // A peer with a key numbers its requests from it once it knows that this
  // end has one too (a peer without, or one of an older kind, from 0). The
  // first of them moves the gate to its numbering for good: only the peer
  // knows where that starts.
  if (!tx->rex_keyed && tx->rex_first != 0 && seq - tx->rex_first <= TX_REX_START_CREDIT) {
    tx->rex_keyed = true;
    tx->rex_seq = seq_gate_make(tx->rex_first, now_us, TX_REX_START_CREDIT);
  }
  const seq_verdict_t v = seq_gate_check_opened(&tx->rex_seq, seq, now_us, pace,
                                                sock_flag_test(tx->sock, ZSK_SF_PROTECTED));
  if (v == seq_verdict_t::kBehind) {
    // Older than one already taken (reordered on the way): its blocks were
    // asked for again since, or arrived.
    tx->rex_stale++;
    seq_gate_note_behind(&tx->rex_seq, seq, now_us, pace);
    return false;
  }
  if (v == seq_verdict_t::kAhead) {
    // Not the peer's: a forged or corrupted number. Believed, it would make
    // every true request look old and stall the connection.
    const uint32_t n = ++tx->rex_ahead;
    if (zsk_log_due(n))
      OX_LOG(2,
             "%stx retransmission request seq=%u further ahead than the peer counts (last taken "
             "%u), %u dropped",
             prefix(tx), seq, tx->rex_seq.last, n);
    return false;
  }
  rexreq_t r{};
  if (rexreq_parse(dg, &r) != 0) {
    const uint32_t n = ++tx->stats->rex_invalid;
    if (zsk_log_due(n)) {
      const uint16_t count = static_cast<uint16_t>(dg->start[4] << 8 | dg->start[5]);
      OX_LOG(1, "Parse rex: invalid PDU (count=%hu, len=%zu). Dropped %u invalid.", count,
             len - REXREQ_HDR_LEN, n);
    }
    return false;
  }
  OX_LOG(5, "%stx Retransmission request: %hu blocks, rbtsz=%d seq=%u", prefix(tx), r.count,
         static_cast<int>(zsk_rbt_count(tx->rex_tree)), seq);
  bool attempted = false;
  for (uint16_t i = 0; i < r.count; ++i) {
    uint64_t b = 0;
    uint16_t idx = 0;
    // Only a block sent and not yet known to have arrived can be missing:
    // an entry for any other is skipped, and a packet without one is
    // nobody's request and moves nothing.
    if (rexreq_entry_block(&r, i, &tx->blockno, tx->next_new, &b, &idx) != 0 || b < tx->acked) {
      tx->rex_unsent++;
      continue;
    }
    // A request that names such a block is the peer's, whether or not the
    // tree has room for what it asks: its number is taken all the same, or
    // the peer's next requests would look further ahead than it counts. What
    // finds no room is asked for again a round trip later.
    attempted = true;
    if (zsk_rbt_count(tx->rex_tree) >= TX_REX_NODES) break;
    const int st = zsk_rbt_insert(tx->rex_tree, b, idx, r.tick);
    if (st == 0) {
      tx->stats->rex_taken++;
    } else if (st == ZSK_RBT_EXISTS) {
      tx->stats->rex_pending++;
    } else if (st == ZSK_RBT_BAD_KEY) {
      OX_LOG(1, "%stx Internal error: rbt_insert invalid key", prefix(tx));
    } else {
      OX_LOG(1, "%stx Internal error: rbt_insert status=%d", prefix(tx), st);
    }
  }
  if (attempted) seq_gate_take(&tx->rex_seq, seq, now_us, pace, dg->rx_waited_us);
  tx->stats->rex_rqs++;
  // A resting sender answers at once.
  if (zsk_rbt_count(tx->rex_tree) > 0 && (flags_of(tx) & TX_F_IDLE) != 0)
    arm(tx, mgr_now(tx->sock->mgr));
  return attempted;
}

bool tx_is_done(tx_t *tx) {
  const bool done = tx->acked > tx->final_block || tx->acked >= tx->done_limit;
  if (done && tx->stats->done_tick == 0) tx->stats->done_tick = tx->last_send_tick;
  return done;
}

void tx_peer_closed(tx_t *tx, uint64_t peer_rx_bytes) {
  if (tx_is_done(tx) || tx->final_block == UINT64_MAX || tx->next_new <= tx->final_block) return;
  if (peer_rx_bytes != tx->new_bytes) return;
  tx->acked = tx->final_block + 1;
  tx->ack_hi = std::max(tx->ack_hi, tx->acked);
  report_acks(tx);
  OX_LOG(4, "%stx is done: the peer's close counts every byte sent", prefix(tx));
  // Records the tick the sender was done at.
  (void)tx_is_done(tx);
}

void tx_stop(tx_t *tx) {
  const uint8_t f = flags_of(tx);
  if ((f & TX_F_STARTED) != 0 && (f & TX_F_STOPPED) == 0) {
    zsk_timer_disarm(&tx->tx_timer);
    report_acks(tx);
  }
  // The links leave the set on every path once they joined it.
  if (tx->sock != nullptr) {
    vlinks_remove(tx->sock->vlinks, &tx->vlink_local);
    vlinks_remove(tx->sock->vlinks, &tx->vlink_remote);
  }
  flags_set(tx, TX_F_STOPPED);
}

void tx_fini(tx_t *tx) {
  if ((flags_of(tx) & TX_F_INIT) == 0) return;
  tx_stop(tx);
  report_acks(tx);
  zelt_blockno_fini(&tx->blockno);
  r_ott_fini(&tx->r_ott);
  zsk_rbt_free(tx->rex_tree);
  tx->rex_tree = nullptr;
}

}  // namespace zsk
