// The receiver: the receiving direction of one connection. For every data
// packet it decodes the block number, stores the block through the user-data
// interface, enters the blocks skipped over in the retransmission table,
// measures round trips from the ticks the sender echoes and feeds the rate
// modules, whose rate the control channel grants the peer's sender. Its REX
// timer turns due table entries into 'R' packets, paced by the granted rate;
// its PERIODIC timer runs once a second. Packets are handled on the receive
// thread, the timers run on the send thread, all under the socket mutex.
//
// What the control channel reads and fills (under the socket mutex): it reads
// current_rate (the rate to grant), end, next_scan, delivered_head and the
// statistics (the progress acknowledgement) and the rate parameters; it
// fills peer_sent (from the peer's progress acknowledgement) and, through the
// rate negotiation, rate_params.
#pragma once

#include <atomic>
#include <cstdint>

#include "blockno.h"
#include "dgram.h"
#include "oxplatform/oxlatency_tab.h"
#include "rate_params.h"
#include "rex.h"
#include "rx_io.h"
#include "timer.h"
#include "vlink.h"
#include "xfer_stats.h"
#include "zeltrc/rtt.h"
#include "zeltrc/zelt_rate_api.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

struct zsk_usr_ops_t;
struct zeltsk_opts_t;

// Bits of rx_t::flags.
constexpr uint8_t RX_F_INIT = 1;
constexpr uint8_t RX_F_STARTED = 2;
constexpr uint8_t RX_F_STOPPED = 4;

// Round-trip samples above this many ms start the histograms (when enabled).
constexpr uint32_t RX_LARGE_RTT_MS = 5000;
// Seconds of histogram output after a large sample.
constexpr uint16_t RX_HIST_ROUNDS = 3;
// How far beyond the delivered head a data block may lie and still be the
// peer's: the size of the received-block map, which nothing beyond can ever
// be stored in. A sender is held to its send window of 500 MB' worth of
// blocks beyond what was acknowledged (2.3 million even of the smallest
// blocks, plus the one write that crossed it); a block number further out
// was forged or changed on the way.
constexpr uint64_t RX_BLOCK_SPAN = uint64_t{1} << 23;
// A final block may always lie this many blocks beyond the newest block
// the peer sent: what a few round trips of a slow path lose before it.
constexpr uint64_t RX_FINAL_REACH_MIN = 1024;
// Blocks stored but not yet signalled readable are signalled by the send
// thread's sweep once the receiver has stored nothing for this many ms.
constexpr uint64_t ZSK_RX_FLUSH_MS = 14;

// The receive-side figures the rate modules read, and the bookkeeping of
// their computation.
struct rx_rate_stats_t {
  // rc is what the modules read (target_queue is written by them).
  zelt_rate_stats_t rc;
  // last_peer_sent is the peer's packet count at the last send-rate figure.
  uint64_t last_peer_sent;
  // pkts_at_window is the received-packet count at the last window.
  uint64_t pkts_at_window;
  // pkts_at_update is the received-packet count at the last module update.
  uint64_t pkts_at_update;
  // missing_at_window is the count of blocks found missing at the last window.
  uint64_t missing_at_window;
  // send_acc_us is the time accumulated for the send rate.
  uint64_t send_acc_us;
  // window_acc_us is the time accumulated for the receive window.
  uint64_t window_acc_us;
};

struct rx_t {
  /* private: guarded by the socket mutex unless said otherwise */
  // flags holds the RX_F_ bits.
  uint8_t flags;
  // sock is the owning socket.
  zeltsk_socket_t *sock;
  // rate_stats is what the network rate module reads.
  rx_rate_stats_t rate_stats;
  // blockno decodes data block numbers and encodes request entries.
  zelt_blockno_t blockno;
  // net_module is the network rate module (owned by modules), or null.
  zelt_rate_module_t *net_module;
  // modules is the rate-module set.
  zelt_rate_module_set_t modules;
  // brtt is the base-RTT validation state; brtt_on says it is set up.
  brtt_validation_t brtt;
  uint8_t brtt_on;
  // initial_rate is the modules' initial rate; 0 means the target.
  uint64_t initial_rate;
  /* read by the control channel */
  // end is one past the last block of the stream; all ones while unknown.
  uint64_t end;
  /* private */
  // end_by_user is set when the user's read shutdown set end.
  uint8_t end_by_user;
  // out_of_window counts data blocks dropped as no block the peer can have
  // sent (rx_handle_pkt).
  uint32_t out_of_window;
  // sent_end is one past the newest block the peer sent: the highest that
  // the data sink stored or refused (a block the window refuses came from
  // the peer all the same); sent_tick is the receive tick at which it came
  // (its stamp, less what it waited unread).
  uint64_t sent_end;
  uint64_t sent_tick;
  // vlink_ticks_unexpected counts virtual-queue ticks without a link to take
  // them.
  uint32_t vlink_ticks_unexpected;
  // rex_full_logs is a wrapping count of table-full events; a line is logged
  // when it was 0.
  uint8_t rex_full_logs;
  // rex_hist_on and net_hist_on: the histograms are recording.
  uint8_t rex_hist_on;
  uint8_t net_hist_on;
  // rex_hist_rounds and net_hist_rounds: seconds of histogram output left.
  uint16_t rex_hist_rounds;
  uint16_t net_hist_rounds;
  /* read by the control channel */
  // next_scan: every block below it has arrived or is in the table.
  uint64_t next_scan;
  // delivered_head is the first block not yet received in sequence.
  uint64_t delivered_head;
  // claimed_end is one past the highest block the data sink took; with it
  // above delivered_head + 1 a block is missing before one that is held.
  uint64_t claimed_end;
  // crowded_end is claimed_end when this side was last seen dropping
  // datagrams (rx_gaps_own): a gap below it may be one of its own drops.
  uint64_t crowded_end;
  // head_since_us is since when (manager time, us) the delivered head has
  // stood still with a block missing before one that is held, and the peer
  // has answered no request.
  uint64_t head_since_us;
  // net_rtt is the network round-trip estimator the rate modules read.
  rtt_estimator_t net_rtt;
  /* public: written by the control channel */
  // peer_sent is the number of packets the peer's sender has sent.
  uint64_t peer_sent;
  /* private */
  // stats is the socket's receiver statistics.
  zsk_rx_stats_t *stats;
  // rex_hist and net_hist are the REX and NET RTT histograms.
  ox_latency_freqtab_t rex_hist;
  ox_latency_freqtab_t net_hist;
  // ops is the socket's user-data interface; opts its option store.
  zsk_usr_ops_t *ops;
  zeltsk_opts_t *opts;
  /* public: written by the dispatcher and the rate negotiation */
  // rate_params is the receiving direction's rate parameters.
  zsk_rate_params_t rate_params;
  // rate_caps is the receiving direction's administrative caps.
  zsk_rate_params_t rate_caps;
  /* read by the control channel */
  // current_rate is the rate granted to the peer's sender (bit/s).
  uint64_t current_rate;
  /* private */
  // path_rate is the least rate the modules other than the IO module offer:
  // what the path carries whatever the reader's pace (bit/s).
  uint64_t path_rate;
  // rex is the retransmission table.
  rex2_t rex;
  // rex_flags are the flags given to the table; always 0.
  uint16_t rex_flags;
  // poll_us is the REX timer period; rex_budget the entries of one round.
  uint32_t poll_us;
  uint32_t rex_budget;
  // beyond_left is what is left of the round's budget for blocks beyond
  // every block held (gaps below one have a budget of their own).
  uint32_t beyond_left;
  // rex_timer is "REX", periodic_timer "PERIODIC".
  zsk_timer_t rex_timer;
  zsk_timer_t periodic_timer;
  // rex_req_seq is the sequence number of the next 'R' packet: from 0, and
  // from this end's key (seq_key.h) once rex_keyed, set by the first request
  // built after the peer's control messages showed that it has a key too
  // (ctrl_t::keyed), and so takes requests numbered so.
  uint32_t rex_req_seq;
  bool rex_keyed;
  // last_rex_time is when requests were last sent (manager time, us).
  uint64_t last_rex_time;
  // last_write_tick is the receive tick of the last block stored; also read
  // by the send thread's sweep without the socket mutex.
  std::atomic<uint64_t> last_write_tick;
  /* public: the control channel reads the local link and announces the
     peer's into the remote one (vlinks_get_peer, vlinks_set_peer) */
  // vlink_remote is the peer's transmit link, whose queue delay the peer's
  // ticks carry; vlink_local the local receive link. An enabled link has a
  // virtual-link rate module in the set (its rate_module).
  zsk_vlink_t vlink_remote;
  zsk_vlink_t vlink_local;
  /* private */
  // max_block is the largest payload a data packet may carry: the block size
  // the datagram size gives (set at start). Larger ones are dropped.
  uint32_t max_block;
  // io is the IO rate module's level.
  rx_io_t io;
  // tune_us is when the data source last sized its receive window (manager
  // time, us).
  uint64_t tune_us;
};

// Sets up rx for socket s: end unknown, the two timers; flag RX_F_INIT.
void rx_init(rx_t *rx, zeltsk_socket_t *s);
// Starts receiving when connection initialisation concludes for the receiving
// direction, with the base RTT it measured: the retransmission table, the
// estimators and the rate modules. 0; -1 when the socket already holds an
// error; OX_EINTERNAL1 after a failure it recorded (session error
// ZELT_ERRNO_NOMEM or ZELT_ERRNO_RATE_MODULES). A second call changes nothing.
// now_us is the manager time.
int rx_start(rx_t *rx, uint32_t initial_rtt_ms, uint64_t now_us);
// Handles one data packet: 1 when the data source took dg over, 0 when the
// caller frees it; *taken says whether its block was stored (a block
// refused, dropped or had already is no word from the peer that the
// connection can go on). 'R' packets to send go to out.
int rx_handle_pkt(rx_t *rx, dg_list_t *out, cmn_dg_t *dg, bool *taken);
// The callback of both timers.
void rx_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);
// The user shut reading down at block: blocks from there on are dropped.
void rx_set_end(rx_t *rx, uint64_t block);
// True once every block below end has arrived.
bool rx_is_done(rx_t *rx);
// True once the receiver started, and once it stopped.
inline bool rx_started(const rx_t *rx) {
  return (rx->flags & RX_F_STARTED) != 0;
}
inline bool rx_stopped(const rx_t *rx) {
  return (rx->flags & RX_F_STOPPED) != 0;
}
// Stops receiving (timers off).
void rx_stop(rx_t *rx);
// rx_stop, then releases the table and the rate modules.
void rx_fini(rx_t *rx);
// rx_fini, then back to as rx_init left it, for a set-up that starts over
// before any data came; its timers keep their generations, so a firing of
// the first attempt that already left the wheel never runs on the new state.
void rx_reset(rx_t *rx);

// The rate control of one packet or timer run at now_us (rx_rate.cpp): due
// modules are updated and the smallest rate offered becomes current_rate.
void rx_rate_control(rx_t *rx, uint64_t now_us);
// Creates the rate modules at start: the network module, then a
// virtual-link module for each enabled link. 0 or OX_EINTERNAL1 after a
// recorded failure.
int rx_rate_start(rx_t *rx, uint32_t initial_rtt_ms, uint64_t now_us);
// Releases the rate modules and the base-RTT validation.
void rx_rate_fini(rx_t *rx);
// Brings the figures the network module reads (rate_stats.rc) up to date for
// an update dt us after its last: send, receive and loss rates, the loss
// percentage and the smoothed receive rate.
void rx_rate_stats_update(rx_t *rx, uint64_t dt);
// A time value of the manager time now_us, as the rate modules take it.
ox_timeval_t rx_timeval(uint64_t now_us);

}  // namespace zsk
