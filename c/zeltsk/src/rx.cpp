#include "rx.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "dpkt.h"
#include "inactivity.h"
#include "log_rate.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxplatform.h"
#include "pacing.h"
#include "pkt.h"
#include "rx_gap.h"
#include "seq_key.h"
#include "sock.h"
#include "stream.h"
#include "usr_ops.h"

namespace zsk {
namespace {

const char *prefix(const rx_t *rx) {
  return rx->sock->prefix;
}

uint64_t us_of(const ox_timeval_t &t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_usec);
}

void arm_rex(rx_t *rx, uint64_t now) {
  const uint32_t ms = rx->poll_us / 1000;
  zsk_timer_arm(&rx->rex_timer, now + (ms > 1 ? ms : 1));
}

// How the data sink took an arriving block.
enum class cls_t { kClaimed, kDuplicate, kRefused };

// The extremes of the statistics interval: the minimum takes a smaller
// sample, or else the maximum a larger one.
void min_else_max(uint32_t *min, uint32_t *max, uint32_t s) {
  if (*min == 0 || s < *min) {
    *min = s;
  } else if (s > *max) {
    *max = s;
  }
}

// A sample above RX_LARGE_RTT_MS starts a histogram for a few seconds, when
// configured; while it records, every sample is counted in it.
void large_sample(rx_t *rx, uint8_t *on, ox_latency_freqtab_t *hist, uint32_t s, uint16_t rt16,
                  uint16_t tick, const char *fmt) {
  if (s > RX_LARGE_RTT_MS && opts_rtt_show_dist_on_congestion(rx->opts) != 0 && *on == 0) {
    *on = 1;
    ox_log_msg(3, __FILE__, __LINE__, fmt, prefix(rx), static_cast<unsigned short>(s), rt16, tick);
  }
  if (*on != 0) ox_latency_freqtab_add(hist, uint64_t{s} * 1000);
}

void rex_sample(rx_t *rx, uint32_t s, uint16_t rt16, uint16_t tick) {
  rex2_update_rex_rtt(&rx->rex, s);
  large_sample(rx, &rx->rex_hist_on, &rx->rex_hist, s, rt16, tick,
               "%srx large REX_RTT %hu received at %hu (tick val %hu), recording histogram");
  min_else_max(&rx->stats->rex_rtt_min, &rx->stats->rex_rtt_max, s);
}

void net_sample(rx_t *rx, uint32_t s, bool ooo, uint16_t rt16, uint16_t tick) {
  zsk_rx_stats_t *st = rx->stats;
  if (ooo) {
    rex2_update_ooo_rtt(&rx->rex, s);
    min_else_max(&st->ooo_rtt_min, &st->ooo_rtt_max, s);
    return;
  }
  rtt_update(&rx->net_rtt, s);
  large_sample(rx, &rx->net_hist_on, &rx->net_hist, s, rt16, tick,
               "%srx large NET_RTT %hu received at %hu (tick val %hu), recording histogram");
  if (st->net_rtt_min == 0 || s < st->net_rtt_min) st->net_rtt_min = s;
  if (s > st->net_rtt_max) st->net_rtt_max = s;
}

// Enters the blocks a first transmission skipped over in the table.
void scan_gaps(rx_t *rx, uint64_t b, cls_t cls, uint64_t now) {
  const rx_arrival_t arrival = cls == cls_t::kClaimed   ? RX_CLAIMED
                               : cls == cls_t::kRefused ? RX_REFUSED
                                                        : RX_DUPLICATE;
  rx_gap_t gap{};
  const uint64_t limit =
      rx->ops->rx_window_end != nullptr ? rx->ops->rx_window_end(rx->ops) : UINT64_MAX;
  rx_gap_scan(&rx->rex, now, rx->rex_flags, &rx->next_scan, b, arrival, limit, &gap);
  rx->stats->blk_missing += gap.added;
  if (gap.arm) arm_rex(rx, now);
  if (gap.status == REX2_FULL) {
    rx->stats->rex_full++;
    rx->stats->rex_add_fail++;
    if (rx->rex_full_logs++ == 0) OX_LOG(1, "%srx rex_add: rex buffer full", prefix(rx));
  } else if (gap.status != 0) {
    rx->stats->rex_add_fail++;
    zsk_finish(rx->sock, ZELT_ERRNO_INTERNAL,
               "rex_add: fatal internal error %d rex_flag %d fblk %" PRIu64, gap.status,
               rx->rex_flags, rx->next_scan);
  }
}

// False when no true peer can have sent block b: one further ahead than any
// sender's window reaches, or a final block below blocks already delivered
// in order (the true final block is the last one, so nothing after it was
// delivered). Such a block changes nothing: it would set a false end of the
// stream, or fill the retransmission table with blocks never sent. (A final
// block below blocks held but not delivered can be the peer's: a sender that
// sent an empty final block after its last one marks that last one final
// when it sends it again.)
static_assert(RX_BLOCK_SPAN == STREAM_RX_BITS, "the span is the received-block map's size");
bool from_the_peer(const rx_t *rx, uint64_t b, bool final) {
  if (b >= rx->delivered_head && b - rx->delivered_head >= RX_BLOCK_SPAN) return false;
  return !final || b + 1 >= rx->delivered_head;
}

// True when final block b lies within reach of what the peer sent by now_ms.
// Under packet protection every block passed the peer's tag: the final one
// is the peer's, and the end it marks the true one. Without it, b lies no
// further beyond the newest block the peer sent than the blocks it can have
// sent since (the granted rate, or the path's if higher, over the time since
// that block came, twice over for grants that changed on the way), or than
// RX_FINAL_REACH_MIN blocks when that is more. The peer sends its blocks in
// order, so the true final block comes behind the blocks before it, and only
// what the path lost of those can lie between: a run of losses as long as
// the time since the newest block came. That time counts from when the
// newest block arrived, not when it was read: one that waited in the
// system's buffer while this side read nothing is read together with a final
// block that came long after it, behind the losses between. A block the
// window refused was sent all the same: behind a reader that stopped, the
// window refuses the peer's blocks up to its final one, far beyond the
// newest block stored. This lets a forger end no stream it could not end
// before: a data block of its own stored in the window already moved the
// newest on, and a final block ends the stream only once stored, in the
// window. The gap scan's position is no measure: a block the window refuses
// moves it on, up to the window's edge.
bool final_in_reach(const rx_t *rx, uint64_t b, uint64_t now_ms) {
  const zeltsk_socket_t *s = rx->sock;
  if (sock_flag_test(s, ZSK_SF_PROTECTED)) return true;
  const uint64_t newest = rx->sent_end;
  if (b < newest + RX_FINAL_REACH_MIN) return true;
  const uint64_t rate = std::max(rx->current_rate, rx->path_rate);
  const uint64_t bits = uint64_t{8} * std::max<uint64_t>(s->in_block_sz + s->overhead, 1);
  const uint64_t ms = now_ms > rx->sent_tick ? now_ms - rx->sent_tick : 0;
  const uint64_t reach = 2 * (rate / 1000) * ms / bits;
  return b - newest < std::max(reach, RX_FINAL_REACH_MIN);
}

// Classifies block b against the data sink (step 5).
cls_t classify(rx_t *rx, cmn_dg_t *dg, uint64_t b) {
  if (b < rx->delivered_head) return cls_t::kDuplicate;
  const int r = rx->ops->rx_claim(rx->ops, dg, b);
  if (r == 0) return cls_t::kClaimed;
  if (r == ZSK_USR_HAVE) return cls_t::kDuplicate;
  if (r != ZSK_USR_WINDOW && r != ZSK_USR_AGAIN) {
    zeltsk_socket_t *s = rx->sock;
    if (s->err.code == 0 && s->err.sys_errno == 0) s->err.sys_errno = r;
    zelt_error_noclobber(s->errp, ZELT_ERRNO_DISK_BUFS,
                         "Unable to acquire buffer space. Fatal error.");
    // The stream cannot go on: the peer is told with a close at once, so that
    // its user learns that the stream was cut now, not after a minute of
    // silence.
    zsk_abort(s);
  }
  return cls_t::kRefused;
}

// Counts a packet by how it was taken.
void count(rx_t *rx, cmn_dg_t *dg, uint64_t b, uint64_t len, cls_t cls) {
  zsk_rx_stats_t *st = rx->stats;
  st->blk_tot++;
  if (cls == cls_t::kClaimed) {
    if (dg->copy_dst != nullptr) {
      const uint32_t n = len < dg->copy_room ? static_cast<uint32_t>(len) : dg->copy_room;
      if (n > 0) memcpy(dg->copy_dst, dg->payload, n);
      dg->copy_room = n;
      st->byt_tot += n;
    }
    return;
  }
  st->blk_drp++;
  st->byt_tot += len;
  if (cls == cls_t::kDuplicate) {
    st->blk_dup++;
    if (rx->next_scan > 0 && b == rx->next_scan - 1) st->blk_dup_last++;
  }
}

// The sequence number of the next 'R' packet: counted from 0, and from this
// end's key (seq_key.h) once the control channel has taken a message with the
// peer's key: a peer with a key expects requests numbered so from then on,
// and one without, or of an older kind, never shows one and so never sees
// them.
uint32_t next_req_seq(rx_t *rx) {
  const zeltsk_socket_t *s = rx->sock;
  if (!rx->rex_keyed && s->ctrl.keyed) {
    rx->rex_keyed = true;
    rx->rex_req_seq = seq_keys_of(s).own.rex;
  }
  return rx->rex_req_seq;
}

// Builds one 'R' packet of at most limit due entries into dg; the number of
// entries written. Only as many entries as the datagram holds are taken from
// the table: each entry taken is put back one retransmission timeout later as
// if requested, so one taken and left out would be taken, and left out, in
// the same place every round, and its block would never be asked for.
uint32_t build_rex_rq(rx_t *rx, cmn_dg_t *dg, uint32_t limit, uint64_t now) {
  zeltsk_socket_t *s = rx->sock;
  const uint32_t reserve =
      s->overhead + (sock_flag_test(s, ZSK_SF_PROTECTED) ? PKT_TRAILER_LEN : 0);
  limit = std::min({limit, RX_REX_MAX_ENTRIES, rexreq_room(dg, reserve)});
  uint64_t blocks[RX_REX_MAX_ENTRIES];
  uint64_t idx[RX_REX_MAX_ENTRIES];
  // A block missing before one held fits whatever the reader does (room for
  // it was kept when the block beyond it came), and it is what holds the
  // reader up: it is always asked for. A block beyond every block held that
  // the data sink would refuse again when it came (for want of room, which
  // a reader that lags or a full budget can leave for seconds) waits in the
  // table until it fits, rather than be asked for, sent and refused every
  // round trip meanwhile; so does one past the share of the round that the
  // granted rate gives such blocks (gen_rex_reqs).
  auto have = [](void *user, uint64_t block) -> int {
    auto *r = static_cast<rx_t *>(user);
    if (r->ops->rx_have(r->ops, block) != 0) {
      r->stats->rex_released++;
      return REX2_ARRIVED;
    }
    if (block < r->claimed_end) return 0;
    if (r->beyond_left == 0) return REX2_NOT_YET;
    if (r->ops->rx_refuses != nullptr && r->ops->rx_refuses(r->ops, block) != 0)
      return REX2_NOT_YET;
    r->beyond_left--;
    return 0;
  };
  const int n = rex2_tick_if(&rx->rex, now, have, rx, blocks, idx, limit, rx->rex_flags);
  if (n <= 0) return 0;
  OX_LOG(5, "%srx build rex req=%d total=%d", prefix(rx), n, static_cast<int>(rx->rex.in_use));
  uint32_t written = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t wire = 0;
    if (zelt_blockno_encode(&rx->blockno, &wire, blocks[i]) != 0) continue;
    if (rexreq_add(dg, reserve, wire, static_cast<uint16_t>(idx[i] & 0xFFFF)) != 0) {
      // Cannot happen with the limit above; the entries not written come due
      // again one round trip later.
      OX_LOG(5, "%srx out of room in packet for rex", prefix(rx));
      break;
    }
    written++;
  }
  if (written == 0) return 0;
  rexreq_finish(dg, static_cast<uint16_t>(now & 0xFFFF), next_req_seq(rx));
  OX_LOG(5, "%srx build RETRANSMIT: rex_count %d, ctl_rex_seqno_out %d", prefix(rx),
         static_cast<int>(written), static_cast<int>(rx->rex_req_seq));
  return written;
}

// One round of requests: as many due entries as the granted rate delivers in
// the time since the last round, in as many packets as they take (a small
// datagram holds fewer than 240). Gaps below blocks held are asked for at
// the rate the path carries: a reader that falls behind lowers the granted
// rate (its IO module) down to a block a second, which must slow what the
// sender sends beyond them, never the requests for the blocks the reader
// waits for (the sender answers in ascending order, gaps first).
void gen_rex_reqs(rx_t *rx, dg_list_t *out, uint64_t now, uint64_t now_us) {
  zeltsk_socket_t *s = rx->sock;
  const uint64_t elapsed = now_us > rx->last_rex_time ? now_us - rx->last_rex_time : 0;
  const uint32_t pending = rx->rex.in_use;
  uint32_t budget = rx->rex_budget;
  if (rx->rate_params.target != 0) {
    rx->rex_budget = rx_rex_budget(elapsed, rx->current_rate, s->in_block_sz);
    budget = rx_rex_budget(elapsed, std::max(rx->current_rate, rx->path_rate), s->in_block_sz);
  }
  rx->beyond_left = rx->rex_budget;
  uint32_t requested = 0;
  while (requested < budget && requested < pending) {
    cmn_dg_t *dg = cmn_dg_alloc(s, PROTOCOL_REX_REQ, 0);
    if (dg == nullptr) return;
    const uint32_t n = build_rex_rq(rx, dg, budget - requested, now);
    if (n == 0) {
      cmn_dg_free(dg);
      return;
    }
    dg_list_push_back(out, dg);
    rx->rex_req_seq++;
    requested += n;
    rx->stats->rex_requested += n;
    rx->stats->rex_rqs++;
    rx->last_rex_time = now_us;
  }
}

void leave_links(rx_t *rx) {
  if (rx->sock == nullptr) return;
  vlinks_remove(rx->sock->vlinks, &rx->vlink_local);
  vlinks_remove(rx->sock->vlinks, &rx->vlink_remote);
}

// Ends the connection when the peer has stopped answering the requests for
// a block missing before blocks already held, for as long as a silent peer
// is waited for. Such a gap is filled by any block that arrives for it,
// whatever the window holds, and it is asked for again every timeout: one
// that stays open that long while the peer answers nothing we ask means the
// peer cannot or will not send the block (it freed it, say, on a forged
// acknowledgement). The stream cannot go on: both ends learn it, rather
// than wait in silence for good. The time counts only while the reader
// waits for the gap, having read everything before it (a reader that takes
// nothing for a while keeps its connection however long its window stays
// full), and from the last request the peer answered (rx_handle_pkt):
// however slowly a low grant lets it send, a peer that answers is not given
// up.
void end_if_stalled(rx_t *rx, uint64_t now_us) {
  zsk_usr_mem_t mem{};
  if (rx->ops->mem != nullptr) rx->ops->mem(rx->ops, &mem);
  const bool reader_waits = rx->ops->mem == nullptr || mem.rx_next >= rx->delivered_head;
  if (rx->claimed_end <= rx->delivered_head + 1 || rx_is_done(rx) || !reader_waits) {
    rx->head_since_us = now_us;
    return;
  }
  const uint64_t limit_us = zsk_inactivity_limit_ms() * 1000;
  if (now_us - rx->head_since_us < limit_us) return;
  zeltsk_socket_t *s = rx->sock;
  zelt_error_noclobber(s->errp, ZELT_ERRNO_XFER_TIMEOUT,
                       "Block %" PRIu64 " missing for %" PRIu64
                       " seconds while later blocks arrived",
                       rx->delivered_head, (now_us - rx->head_since_us) / 1000000);
  zsk_abort(s);
}

void periodic(rx_t *rx, uint64_t now_us) {
  rx->stats->srtt_ms = zsk_ms_u32(rx->net_rtt.srtt);
  end_if_stalled(rx, now_us);
  if (rx->ops->periodic != nullptr) rx->ops->periodic(rx->ops, now_us / 1000000, now_us % 1000000);
  struct {
    uint8_t *on;
    uint16_t *rounds;
    ox_latency_freqtab_t *hist;
    const char *title;
  } const hs[] = {{&rx->rex_hist_on, &rx->rex_hist_rounds, &rx->rex_hist, "REX RTT"},
                  {&rx->net_hist_on, &rx->net_hist_rounds, &rx->net_hist, "NET RTT"}};
  for (const auto &h : hs) {
    if (*h.on == 0) continue;
    if (*h.rounds == 0) *h.rounds = RX_HIST_ROUNDS;
    ox_latency_freqtab_show_distrib_compact(h.hist, h.title);
    ox_latency_freqtab_clear(h.hist);
    if (--*h.rounds == 0) *h.on = 0;
  }
}

}  // namespace

void rx_init(rx_t *rx, zeltsk_socket_t *s) {
  memset(static_cast<void *>(rx), 0, sizeof *rx);
  rx->sock = s;
  rx->end = UINT64_MAX;
  zelt_blockno_init(&rx->blockno);
  rx->stats = &s->rx_stats;
  rx->ops = &s->usr;
  rx->opts = &s->opts;
  zsk_timer_init(&rx->rex_timer, s, rx, "REX", rx_handle_tmr);
  zsk_timer_init(&rx->periodic_timer, s, rx, "PERIODIC", rx_handle_tmr);
  rx->flags = RX_F_INIT;
}

int rx_start(rx_t *rx, uint32_t initial_rtt_ms, uint64_t now_us) {
  zeltsk_socket_t *s = rx->sock;
  // A direction starts once; a receiver that failed to start stays so.
  if ((rx->flags & (RX_F_STARTED | RX_F_STOPPED)) != 0) return 0;
  if (rx->rex.entries != nullptr) return OX_EINTERNAL1;
  const uint64_t now = now_us / 1000;
  if (rex2_init(&rx->rex, s->prefix, opts_rex_table_sz(rx->opts), opts_rex_timer_sz(rx->opts),
                initial_rtt_ms, now, nullptr) != 0) {
    OX_LOG(1, "%srx REX init failure", prefix(rx));
    zelt_error(s->errp, ZELT_ERRNO_NOMEM, "REX init failure (insufficient memory)");
    return OX_EINTERNAL1;
  }
  // A peer of the other address family counts 20 bytes less of its
  // datagram as header (IPv4 in place of IPv6), so its blocks may be that
  // much larger than this side's.
  rx->max_block = std::max(s->in_block_sz, pkt_block_size(s->in_dgram_sz, pkt_overhead(AF_INET),
                                                          sock_flag_test(s, ZSK_SF_PROTECTED)));
  rtt_init(&rx->net_rtt, RTT_KIND_NET, initial_rtt_ms, s->prefix);
  if (rx->rate_params.predictor != 0) rx->net_rtt.predictor = rx->rate_params.predictor;
  const zsk_vlink_conf_t local = opts_vlink_rx_local(rx->opts);
  const zsk_vlink_conf_t remote = opts_vlink_rx_remote(rx->opts);
  vlinks_add(s->vlinks, &rx->vlink_local, s->prefix, &local, now);
  vlinks_add(s->vlinks, &rx->vlink_remote, s->prefix, &remote, now);
  if (const int rc = rx_rate_start(rx, initial_rtt_ms, now_us); rc != 0) {
    // A receiver that failed to start never reports on its links.
    leave_links(rx);
    return rc;
  }
  OX_LOG(5, "%srx data_receiver: (IN) session", prefix(rx));
  ox_platform_thread_init();
  if (rx->rate_params.target != 0) {
    const rx_poll_t p = rx_calc_rex_poll_int(s->in_block_sz, rx->rate_params.target);
    rx->poll_us = p.poll_us;
    rx->rex_budget = p.rex_budget;
  }
  rx->last_rex_time = now_us;
  rx->head_since_us = now_us;
  rx->last_write_tick.store(now, std::memory_order_relaxed);
  rx->sent_tick = now;
  rx->stats->start_tick = now;
  ox_latency_freqtab_set_reso_millisecs(&rx->rex_hist, 100);
  ox_latency_freqtab_set_reso_millisecs(&rx->net_hist, 100);
  rx->current_rate = rx->rate_params.policy != 0 && rx->net_module != nullptr
                         ? rx->net_module->rate
                         : rx->rate_params.target;
  rx->path_rate = rx->current_rate;
  if (rx->rate_params.policy != 0) ctrl_rateadapt_update_sched_immed(&s->ctrl, 1);
  if (s->err.code != 0) {
    leave_links(rx);
    return -1;
  }
  zsk_timer_arm_lazy(&rx->periodic_timer, now, 1000);
  rx->flags |= RX_F_STARTED;
  OX_LOG(4, "%srx start", prefix(rx));
  return 0;
}

int rx_handle_pkt(rx_t *rx, dg_list_t *out, cmn_dg_t *dg, bool *taken) {
  (void)out;
  *taken = false;
  zeltsk_socket_t *s = rx->sock;
  const uint64_t now_us = us_of(dg->rx_time);
  const uint64_t rt = dg->rx_tick;
  data_hdr_t h{};
  uint64_t b = 0;
  if (data_hdr_read(dg, &h) != 0 || zelt_blockno_decode(&rx->blockno, &h.wire_block, &b) != 0) {
    // Not a block of this stream (a number below block 0 only a corrupt
    // packet carries): counted and dropped.
    rx->stats->blk_tot++;
    rx->stats->blk_drp++;
    rx_rate_control(rx, now_us);
    return 0;
  }
  const bool final = data_is_final(h.type);
  if (!from_the_peer(rx, b, final)) {
    rx->stats->blk_tot++;
    rx->stats->blk_drp++;
    const uint32_t n = ++rx->out_of_window;
    if (zsk_log_due(n))
      OX_LOG(2,
             "%srx data block %" PRIu64 "%s outside the window (delivered %" PRIu64 "), %u dropped",
             prefix(rx), b, final ? " (final)" : "", rx->delivered_head, n);
    rx_rate_control(rx, now_us);
    return 0;
  }
  const uint64_t len = static_cast<uint64_t>(dg->data_end - dg->payload);
  if (len > rx->max_block) {
    // The peer agreed on the block size: a larger block would hold the
    // receiver to more than its window counts on. Not stored, not a gap.
    const uint64_t n = ++rx->stats->blk_oversize;
    rx->stats->blk_tot++;
    rx->stats->blk_drp++;
    if (zsk_log_due(n))
      OX_LOG(2, "%srx dropped %" PRIu64 " packets larger than the block size (%" PRIu64 " > %u)",
             prefix(rx), n, len, rx->max_block);
    rx_rate_control(rx, now_us);
    return 0;
  }
  if (final && !final_in_reach(rx, b, rt)) {
    // No block the peer can have sent: not stored, and no gap either. Taken
    // as the end of the stream, a forged one would make every
    // acknowledgement carry an end the peer never sent, and entered in the
    // gap scan, a scan position beyond what it sent: the peer refuses both.
    // A true one that came early is had again, as the peer sends its last
    // block again while it is not acknowledged.
    const uint64_t n = ++rx->stats->blk_final_far;
    rx->stats->blk_tot++;
    rx->stats->blk_drp++;
    if (zsk_log_due(n))
      OX_LOG(2,
             "%srx final block %" PRIu64 " further beyond the newest (%" PRIu64
             ") than the peer can have sent, %" PRIu64 " dropped",
             prefix(rx), b, rx->sent_end, n);
    rx_rate_control(rx, now_us);
    return 0;
  }
  vlinks_update_bytes(s->vlinks, &rx->vlink_local, static_cast<uint32_t>(len), rt);
  const uint16_t tick = h.tick;
  const uint32_t idx = h.rex_index & 0xFFFFFF;
  if (b >= rx->end) {
    if (b == rx->end) {
      const uint32_t n = ++rx->stats->blk_dup_final;
      if (zsk_log_due(n)) OX_LOG(3, "%srx dropped %u dup final received packets.", prefix(rx), n);
    } else if (rx->end_by_user == 0) {
      const uint32_t n = ++rx->stats->blk_beyond_final;
      if (zsk_log_due(n))
        OX_LOG(1, "%srx dropped %u packets received beyond final.", prefix(rx), n);
      // A true peer sends nothing past its final block: one of the two was
      // changed on the way (a packet protection would have refused it), and
      // a stream cut short by a false final must not read as a whole one.
      if (n == 1 && rx->ops->rx_end_broken != nullptr) rx->ops->rx_end_broken(rx->ops);
    }
    rx_rate_control(rx, now_us);
    return 0;
  }
  const cls_t cls = classify(rx, dg, b);
  count(rx, dg, b, len, cls);
  if (cls != cls_t::kDuplicate && b >= rx->sent_end) {
    rx->sent_end = b + 1;
    // Its arrival: the tick of its read less its wait, rounded to the tick
    // before so that it is never later than it came.
    rx->sent_tick = rt - std::min<uint64_t>(rt, (uint64_t{dg->rx_waited_us} + 999) / 1000);
  }
  // The stream ends at a final block only once the block is stored: one the
  // window refuses may lie beyond anything the peer could have sent yet (it
  // was forged, say), and taken as the end it would make every
  // acknowledgement carry an end the peer never sent, which the peer
  // refuses. The true one is asked for again like any other refused block.
  if (final && cls == cls_t::kClaimed && b + 1 < rx->end) {
    OX_LOG(4, "%srx received last block index %" PRIu64, prefix(rx), b);
    rx->end = b + 1;
  }
  const bool ooo = idx == 0 && rx_gap_out_of_order(rx->next_scan, b);
  if (ooo) rx->stats->blk_ooo++;
  // A connection that this very packet ended (its receiver stopped while the
  // peer is told) takes nothing further from it.
  if (sock_finished(s) || (rx->flags & RX_F_STOPPED) != 0) {
    rx_rate_control(rx, now_us);
    return 0;
  }
  if (cls == cls_t::kClaimed) {
    zelt_blockno_accept(&rx->blockno, b);
    *taken = true;
  }
  // The 16-bit tick echoed back gives a round trip only when it is below the
  // arrival tick's low 16 bits; across a wrap it gives none. Nor does one
  // begun before this side's receive thread last stalled (the process was
  // stopped, say): it measures the stall, not the path, and an estimate
  // grown by it would hold every request back that long once the stall is
  // over.
  const uint16_t rt16 = static_cast<uint16_t>(rt & 0xFFFF);
  const uint32_t sample = static_cast<uint16_t>(rt16 - tick);
  const bool timed = tick < rt16 && (rt - sample) * 1000 >= s->mgr->rx_stall_us;
  const bool net_tick = timed && data_has_net_tick(h.type);
  // Anyone who knows the peer's address can send such ticks: the line is
  // logged at the first, second, fourth ... one.
  if (data_has_vlink_tick(h.type) && !vlinks_set_queue_delay(s->vlinks, &rx->vlink_remote, tick) &&
      zsk_log_due(++rx->vlink_ticks_unexpected))
    ox_log_msg(1, "c/zeltsk/src/vlink", __LINE__,
               "received unexpected virtual queue tick (%u so far)", rx->vlink_ticks_unexpected);
  if (idx != 0) {
    rx->stats->blk_rex++;
    if (cls == cls_t::kClaimed) {
      // The peer answers requests: the watchdog starts again.
      rx->head_since_us = now_us;
      const int rc = rex2_remove(&rx->rex, b, idx);
      if (rc != 0)
        OX_LOG(4, "rex_remove: wrong block=%" PRIu64 " idx=%d (error %d)", b, static_cast<int>(idx),
               rc);
    }
    if (timed && data_has_rex_tick(h.type)) rex_sample(rx, sample, rt16, tick);
    if (net_tick) net_sample(rx, sample, false, rt16, tick);
  } else {
    if (cls == cls_t::kClaimed) rx->stats->blk_org++;
    scan_gaps(rx, b, cls, rt);
    if (net_tick) net_sample(rx, sample, ooo, rt16, tick);
  }
  int kept = 0;
  if (cls == cls_t::kClaimed && !sock_finished(s)) {
    zsk_rx_report_t rep{};
    rx->ops->rx_write(rx->ops, dg, b, &rep);
    // dg may be gone now: the data source owns what it took over.
    rx->last_write_tick.store(rt, std::memory_order_relaxed);
    rx->stats->byt_use += len;
    if (rep.delivered_head != rx->delivered_head) rx->head_since_us = now_us;
    rx->delivered_head = rep.delivered_head;
    rx->claimed_end = std::max(rx->claimed_end, b + 1);
    rx->stats->sink_rcvd = rep.bytes_received;
    rx->stats->sink_read = rep.bytes_read;
    if (final || rep.progress != 0) {
      ctrl_prog_ack_sched_immed(&s->ctrl, 1);
    } else {
      ctrl_prog_ack_sched_soon(&s->ctrl, rep.delivered_head);
    }
    kept = rep.delivered;
  }
  if (rx->ops->tune != nullptr && now_us - rx->tune_us >= ZSK_WIN_LOOK_US) {
    // The receive window grows from what the reader takes per round trip.
    rx->tune_us = now_us;
    const uint64_t overflow_us = s->mgr->rx_overflow_us.load(std::memory_order_relaxed);
    const unsigned flags =
        rx_gaps_own(&rx->crowded_end, rx->delivered_head, rx->claimed_end, overflow_us, now_us)
            ? ZSK_TUNE_CROWDED
            : 0;
    rx->ops->tune(rx->ops, ZSK_USR_DIR_RX, now_us, static_cast<double>(rx->net_rtt.srtt), flags);
  }
  rx_rate_control(rx, now_us);
  return kept;
}

void rx_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now) {
  auto *rx = static_cast<rx_t *>(ud);
  if ((rx->flags & RX_F_STOPPED) != 0 || (rx->flags & RX_F_STARTED) == 0) return;
  const uint64_t now_us = mgr_now_us(rx->sock->mgr);
  if (t == &rx->periodic_timer) {
    periodic(rx, now_us);
    zsk_timer_arm_lazy(t, now, 1000);
    return;
  }
  // An empty table, or a receiver that has everything, needs no requests; the
  // next missing block arms the timer again.
  if (rx->rex.in_use == 0 || rx_is_done(rx)) return;
  gen_rex_reqs(rx, out, now, now_us);
  arm_rex(rx, now);
}

void rx_set_end(rx_t *rx, uint64_t block) {
  if (block >= rx->end) return;
  OX_LOG(4, "%srx set end block to %" PRIu64, prefix(rx), block);
  rx->end = block;
  rx->end_by_user = 1;
}

bool rx_is_done(rx_t *rx) {
  const bool done = rx->delivered_head >= rx->end;
  if (done && rx->stats->done_tick == 0)
    rx->stats->done_tick = rx->last_write_tick.load(std::memory_order_relaxed);
  return done;
}

void rx_stop(rx_t *rx) {
  if ((rx->flags & RX_F_STARTED) != 0 && (rx->flags & RX_F_STOPPED) == 0) {
    if (rx->next_scan == 0 && rx->end == UINT64_MAX) rx->end = 0;
    zsk_timer_disarm(&rx->rex_timer);
    zsk_timer_disarm(&rx->periodic_timer);
  }
  // The links leave the set on every path once they joined it.
  leave_links(rx);
  rx->flags |= RX_F_STOPPED;
}

void rx_fini(rx_t *rx) {
  if ((rx->flags & RX_F_INIT) == 0) return;
  rx_stop(rx);
  zelt_blockno_fini(&rx->blockno);
  rx_rate_fini(rx);
  rex2_fini(&rx->rex);
}

void rx_reset(rx_t *rx) {
  zeltsk_socket_t *s = rx->sock;
  rx_fini(rx);
  const uint32_t rex_gen = rx->rex_timer.gen.load(std::memory_order_relaxed);
  const uint32_t periodic_gen = rx->periodic_timer.gen.load(std::memory_order_relaxed);
  rx_init(rx, s);
  rx->rex_timer.gen.store(rex_gen, std::memory_order_relaxed);
  rx->periodic_timer.gen.store(periodic_gen, std::memory_order_relaxed);
}

}  // namespace zsk
