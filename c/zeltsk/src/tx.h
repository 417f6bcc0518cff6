// The sender: the sending direction of one connection. It takes numbered
// blocks from the user-data interface, wraps each in a data packet and sends
// them in paced batches at the rate the peer's receiver grants; blocks the
// peer asks for again in 'R' packets go first, in ascending order. Its TX
// timer runs on the send thread, 'R' packets are handled on the receive
// thread, both under the socket mutex.
//
// What the control channel fills (under the socket mutex): rate (the granted
// rate, through ctrl_rateadapt_apply), acked, ack_hi and done_limit (the
// peer's progress, through ctrl_prog_apply, then tx_progress), the target,
// min, policy and priority of rate_params (the peer's receive block), and the
// tick request and answer schedule of the record `ctrl` points to.
#pragma once

#include <atomic>
#include <cstdint>

#include "blockno.h"
#include "ctrl_tick.h"
#include "dgram.h"
#include "pacing.h"
#include "rate_params.h"
#include "rbt.h"
#include "seq_window.h"
#include "timer.h"
#include "usr_ops.h"
#include "vlink.h"
#include "xfer_stats.h"
#include "zeltrc/r_ott.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

struct zeltsk_opts_t;

// Bits of tx_t::flags.
constexpr uint8_t TX_F_INIT = 1;
constexpr uint8_t TX_F_STARTED = 2;
constexpr uint8_t TX_F_STOPPED = 4;
// The next tx_notify arms the TX timer (set until the first notification).
constexpr uint8_t TX_F_NOTIFY = 8;
// The sender rests: nothing to send, its timer set far out. New data, a
// shutdown, a retransmission request or new progress wakes it at once.
constexpr uint8_t TX_F_IDLE = 0x10;

// Nodes of the pending-retransmission tree.
constexpr uint32_t TX_REX_NODES = 5760;
// A starved sender repeats its last block after this many ms.
constexpr uint64_t TX_STARVE_REPEAT_MS = 100;
// A resting sender with nothing to repeat looks again after this many ms,
// should no wake-up come first.
constexpr uint64_t TX_REST_MS = 1000;
// While the target rate is 0 the timer looks again after this many us.
constexpr uint32_t TX_HOLD_US = 100000;

// The credit of request numbers a sender starts with, which is also the most
// that outlives a request taken, and how long a quiet peer's credit grows
// (ms).
constexpr uint64_t TX_REX_START_CREDIT = 256;
constexpr uint64_t TX_REX_CREDIT_MS = 60000;
// The fewest entries a request packet holds: that of the smallest datagram
// (296 bytes over IPv6 with packet protection).
constexpr uint64_t TX_REX_FEWEST_ENTRIES = 35;

// Tick kinds as the sender tracks them (DATA_TICK_ values; 0 none).
constexpr uint32_t TX_KIND_NONE = 0;
// The most new blocks read ahead from the data source in one run.
constexpr unsigned TX_AHEAD_MOST = 64;

struct tx_t {
  /* private: guarded by the socket mutex unless said otherwise */
  // flags holds the TX_F_ bits; atomic so that a writer can tell without the
  // socket mutex whether the sender needs to be woken.
  std::atomic<uint8_t> flags;
  // sock is the owning socket.
  zeltsk_socket_t *sock;
  // ipd_const is pkt_size x 8,000,000: over a rate in bit/s it gives the
  // microseconds one packet takes.
  uint64_t ipd_const;
  // batch_period is the time between batches (us); all ones until computed.
  uint32_t batch_period;
  // batch_size is the number of packets per batch; 0 until computed.
  uint32_t batch_size;
  // rex_tree holds the pending retransmissions (TX_REX_NODES nodes).
  zsk_rbt_t *rex_tree;
  // blockno is the wire codec of the block numbers sent and requested.
  zelt_blockno_t blockno;
  // rex_seq is the gate of the peer's request sequence numbers
  // (seq_window.h): its last is that of the last 'R' packet taken. The peer
  // numbers its requests from 0, or, once it knows that this end has a key,
  // from rex_first, its own key (seq_key.h); rex_keyed tells that one of its
  // requests came numbered so, and the gate then follows those alone.
  seq_gate_t rex_seq;
  uint32_t rex_first;
  bool rex_keyed;
  // next_new is the next block never sent; new_bytes the payload bytes of
  // the blocks below it, each counted once.
  uint64_t next_new;
  uint64_t new_bytes;
  // final_block is the last block of the stream once the data source said so;
  // all ones until then.
  uint64_t final_block;
  // starve_count counts consecutive batches without new data.
  uint32_t starve_count;
  // starve_tick is the tick (ms) when starvation began or when the last block
  // was last repeated.
  uint64_t starve_tick;
  // rest_until is the tick (ms) a resting sender's timer is set for.
  uint64_t rest_until;
  // ref_time is the start of the current pacing interval (manager time, us).
  uint64_t ref_time;
  // last_send_tick is the tick (ms) of the last batch that queued a packet.
  uint64_t last_send_tick;
  // pace holds the debt (us behind schedule) and sleep_left (us from ref_time
  // to the next batch).
  tx_pace_t pace;
  // cur_kind and prev_kind are the tick kinds of the last two packets sent.
  uint32_t cur_kind;
  uint32_t prev_kind;
  // r_ott is the relative one-way-transit estimator of the network tick.
  r_ott_t r_ott;
  // pkt_size is the pacing packet size in bytes.
  uint64_t pkt_size;
  // stats is the socket's sender statistics.
  zsk_tx_stats_t *stats;
  // ops is the socket's user-data interface.
  zsk_usr_ops_t *ops;
  // opts is the socket's option store.
  zeltsk_opts_t *opts;
  // ctrl is the control channel's tick request and answer schedule.
  ctrl_tick_t *ctrl;
  /* public: written by the dispatcher and the control channel */
  // rate_params is the sending direction's rate parameters: policy (not 0:
  // network ticks) and target (0 holds the sender back) are read here.
  zsk_rate_params_t rate_params;
  // rate_caps is the sending direction's administrative caps.
  zsk_rate_params_t rate_caps;
  // rate is the rate to pace at (bit/s): the target at start, then what the
  // peer grants.
  uint64_t rate;
  // granted is the rate the peer last granted (bit/s, raised to the
  // grant floor; 0 until the first grant). The peer's receiver grants its
  // first rate as it starts, which is about when this side's sender starts:
  // a grant that comes first must outlive the start. The peer paces its
  // retransmission requests by it.
  uint64_t granted;
  // ack_hi is the peer receiver's next_scan: every block below it arrived or
  // awaits retransmission.
  uint64_t ack_hi;
  // acked is the peer receiver's delivered head: every block below it arrived.
  uint64_t acked;
  // done_limit is the peer receiver's end; the sender is done once acked
  // reaches it. All ones until known.
  uint64_t done_limit;
  /* private */
  // ack_hi_reported and acked_reported are the pair last passed to tx_update.
  uint64_t ack_hi_reported;
  uint64_t acked_reported;
  // rex_stale counts 'R' packets dropped as behind the last one taken,
  // rex_ahead those further ahead than the peer could have counted;
  // rex_unsent counts request entries for blocks never sent or already
  // acknowledged.
  uint32_t rex_stale;
  uint32_t rex_ahead;
  uint32_t rex_unsent;
  // tx_timer is the "TX" timer.
  zsk_timer_t tx_timer;
  // tune_us is when the data source last sized its send window (manager
  // time, us).
  uint64_t tune_us;
  // ahead holds new blocks from ahead_first on that the data source lent in
  // one run, handed out in order from ahead_next by the batch being built
  // (none between batches); ahead_want is how many more packets the batch
  // may take.
  zsk_usr_block_t ahead[TX_AHEAD_MOST];
  uint64_t ahead_first;
  unsigned ahead_n;
  unsigned ahead_next;
  unsigned ahead_want;
  /* public: the control channel reads the local link and announces the
     peer's into the remote one (vlinks_get_peer, vlinks_set_peer) */
  // vlink_remote is the peer's receive link as seen from here; vlink_local
  // the local transmit link, whose smoothed queue delay goes out in ticks.
  zsk_vlink_t vlink_remote;
  zsk_vlink_t vlink_local;
};

// Sets up tx for socket s: the TX timer, the retransmission tree, flags
// TX_F_INIT and TX_F_NOTIFY. 0, or ENOMEM when the tree cannot be made.
int tx_init(tx_t *tx, zeltsk_socket_t *s);
// Starts sending when connection initialisation concludes for the sending
// direction, with packets of pkt_size bytes (datagram plus IP/UDP overhead) at
// the target rate, from now_us (manager time). The caller then notifies the
// sender when data or a shutdown is already waiting. 0; a second call
// changes nothing.
int tx_start(tx_t *tx, uint64_t pkt_size, uint64_t now_us);
// Sets the rate to pace at (bit/s; 0: none granted, the target). A started
// sender works out its batch from it at once and sends its next batch no
// later than a batch period at the new rate. Under the socket mutex.
void tx_set_rate(tx_t *tx, uint64_t rate);
// Wakes the sender: the first time data is there to send, and whenever it
// rests. Called under the socket mutex.
void tx_notify(tx_t *tx);
// True when an accepted write must call tx_notify; read without the socket
// mutex (the sender rechecks for data after it marks itself resting).
inline bool tx_wants_notify(const tx_t *tx) {
  return (tx->flags.load(std::memory_order_seq_cst) & (TX_F_NOTIFY | TX_F_IDLE)) != 0;
}
// The control channel applied new progress from the peer: a resting sender
// passes it on to the data source at once.
void tx_progress(tx_t *tx);
// Passes the acknowledgements not yet reported on to the data source (its
// tx_update), before the data source is told that writing stops. Called
// under the socket mutex.
void tx_report_acks(tx_t *tx);
// The TX timer callback.
void tx_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);
// Handles one 'R' packet (dg stays the caller's): true when it asked for a
// block sent and not yet acknowledged, as only the peer's requests can.
bool tx_handle_pkt(tx_t *tx, const cmn_dg_t *dg);
// True once the peer has every block up to the final one (or up to its end).
bool tx_is_done(tx_t *tx);
// The peer's close says its receiver took peer_rx_bytes payload bytes in all.
// When every block up to the final one went out and those are every byte
// sent, the peer has them all, even where its last acknowledgement was lost:
// the sender counts them acknowledged and is done.
void tx_peer_closed(tx_t *tx, uint64_t peer_rx_bytes);
// True once the sender started, and once it stopped.
inline bool tx_started(const tx_t *tx) {
  return (tx->flags.load(std::memory_order_relaxed) & TX_F_STARTED) != 0;
}
inline bool tx_stopped(const tx_t *tx) {
  return (tx->flags.load(std::memory_order_relaxed) & TX_F_STOPPED) != 0;
}
// Stops sending (timer off, a last report of the acknowledgements).
void tx_stop(tx_t *tx);
// tx_stop, then releases the tree and the estimator.
void tx_fini(tx_t *tx);

// The tick kind of the next packet (a DATA_TICK_ value, 0 none). A first
// transmission takes VLINK when one is pending and the last packet was not
// VLINK, else NET when ready, else none. A retransmission (rex) picks by the
// kinds of the last two packets sent, so that REX ticks, which measure the
// retransmission round trip, alternate with the others. net_ready() is asked
// only where the choice depends on it: asking may use up an answer.
template <class NetReady>
uint32_t tx_tick_kind(bool rex, uint32_t cur, uint32_t prev, NetReady net_ready,
                      bool vlink_pending) {
  constexpr uint32_t NET = 1, REX = 2, VLINK = 4;
  if (!rex) {
    if (cur != VLINK && vlink_pending) return VLINK;
    return net_ready() ? NET : 0;
  }
  if (cur == REX) {
    if (prev == REX || prev == VLINK) return net_ready() ? NET : REX;
    if (prev == NET) return vlink_pending ? VLINK : net_ready() ? NET : REX;
    return REX;
  }
  if (prev == REX) {
    if (cur == NET) return vlink_pending ? VLINK : REX;
    if (cur == VLINK) return net_ready() ? NET : REX;
  }
  return REX;
}

}  // namespace zsk
