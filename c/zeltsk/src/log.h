// The session log lines of a transport connection: the start and parameter
// lines, the periodic sender and receiver statistics and the final summaries.
// Each function takes the figures it prints as plain values and writes its
// lines through ox_log_msg; the socket gathers the figures under its mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "close_body.h"
#include "rate_params.h"
#include "xfer_stats.h"

namespace zsk {

// Bytes of a periodic statistics text; a longer text is cut.
constexpr size_t ZSK_STATS_TEXT_LEN = 1024;
// Bytes of a peer's text (UUID, OS, version) that reach a log line, before
// escaping.
constexpr size_t ZSK_PEER_TEXT_MAX = 64;

// A rate as the lines print it with "%0.2f%sbps".
struct zsk_rate_text_t {
  // value is the rate divided by the unit.
  double value;
  // unit is "e", "p", "t", "g", "m", "k" or "".
  const char *unit;
};

// The rate text of bps: divided by the largest power 10^18, 10^15, ... 10^3
// that it reaches, unscaled below 1,000.
zsk_rate_text_t zsk_rate_text(uint64_t bps);

// "fixed", "high", "fair" or "low" for a policy byte and priority; other
// policies log "Unknown policy %d" and are named by their code, and unknown
// codes log "Unknown transfer policy %d" and give "unknown" (level 1).
const char *zsk_policy_text(uint8_t policy, uint32_t priority);
// "none", "delay", "queue", "alpha", "laq" for algorithms 0 to 4, else
// "unknown".
const char *zsk_alg_name(uint32_t alg);
// "invalid", "server", "client", "end" for roles 0 to 3, else "unknown".
const char *zsk_role_name(int32_t role);
// "none", "aes-128", "aes-192", "aes-256" for cipher codes 0, 0xA128,
// 0xA192, 0xA256, else "unknown".
const char *zsk_cipher_name(uint32_t code);

// Copies at most max bytes of text (never ending inside a UTF-8 character)
// into out, with control characters, DEL, backslash and double quote
// escaped, so that a peer's text can neither break nor forge a log line. A
// null text gives "-". out (capacity cap, 4 * max + 1 holds any text) is
// always terminated.
void zsk_log_text(const char *text, size_t max, char *out, size_t cap);

// A virtual link as the parameter line shows it.
struct zsk_link_view_t {
  // enabled tells that the link is in use; a link not in use shows 0.
  uint8_t enabled;
  // capacity is the link's capacity (bit/s).
  uint64_t capacity;
};

// The figures of the start and parameter lines.
struct zsk_sess_log_in_t {
  // prefix is the socket's log prefix ("7:").
  const char *prefix;
  // uuid is the session UUID text (null: "-").
  const char *uuid;
  // role is option 26.
  int32_t role;
  // err_code is the session code held by the error record, 0 for none.
  uint32_t err_code;
  // local is the UDP endpoint's local address text (null: "-").
  const char *local;
  // peer is the peer address text (null: "-").
  const char *peer;
  // os is this system's OS text; null: the running kernel's.
  const char *os;
  // peer_os and peer_ver are the peer's texts (null: "-").
  const char *peer_os;
  const char *peer_ver;
  // proto holds the four protocol version words: session, UDP, bandwidth
  // measurement, data.
  uint32_t proto[4];
  // rx and tx are the receiver's and the sender's rate parameters.
  const zsk_rate_params_t *rx;
  const zsk_rate_params_t *tx;
  // cipher is the cipher code (0, 0xA128, 0xA192, 0xA256).
  uint32_t cipher;
  // in_block_sz and out_block_sz are the block sizes of the two directions.
  uint32_t in_block_sz;
  uint32_t out_block_sz;
  // overhead is the IP and UDP header bytes per datagram.
  uint32_t overhead;
  // protected_ tells that packets carry the 24-byte protection trailer.
  bool protected_;
  // rtt_auto tells that RTT autocorrection is configured.
  bool rtt_auto;
  // cookie is the cookie text (null: "-").
  const char *cookie;
  // vl_local and vl_remote are the receiver's [0] and the sender's [1]
  // local and remote virtual links.
  zsk_link_view_t vl_local[2];
  zsk_link_view_t vl_remote[2];
  // vl_sess_id is the socket's virtual-link session id.
  uint16_t vl_sess_id;
  // proxy_ip is the proxy address text (null: "-").
  const char *proxy_ip;
  // user is the option store's user text (null: "(null)"); only the debug
  // line shows it.
  const char *user;
  // bwmeas, probe_size and probe_rate are the bandwidth-measurement mode
  // (option 16), probe size and probe rate (kbit/s) of the option store; only
  // the debug line shows them.
  int32_t bwmeas;
  int32_t probe_size;
  int32_t probe_rate;
};

// Writes the session line ("%sZELT <status> uuid=...", status null: "-")
// and the parameter line at level 3.
void zelt_sess_log(const zsk_sess_log_in_t *in, const char *status);
// Writes the one-line debug summary of a session ("%sZELT Session uuid=...")
// at level 4: addresses, policies, rates, probing settings and both ends'
// system and protocol texts.
void zelt_sess_dbg_log(const zsk_sess_log_in_t *in);

// The figures of the sender's periodic text.
struct zsk_tx_log_in_t {
  // stats is the sender's statistics record.
  const zsk_tx_stats_t *stats;
  // params is the sender's rate_params.
  const zsk_rate_params_t *params;
  // rate is the pacing rate (bit/s).
  uint64_t rate;
  // acked, ack_hi and done_limit are the transmitter's progress fields
  // (done_limit all ones while unknown).
  uint64_t acked;
  uint64_t ack_hi;
  uint64_t done_limit;
  // ctl_bs is the control record's count of rejected retransmission requests.
  uint32_t ctl_bs;
  // rex_nodes is the number of nodes pending in the retransmission tree.
  uint32_t rex_nodes;
  // rott_cur, rott_min, rott_skew and rott_n are the relative one-way-transit
  // estimator's current and minimum transit, skew and sample count.
  int64_t rott_cur;
  int64_t rott_min;
  float rott_skew;
  uint64_t rott_n;
  // now_tick is the current millisecond tick.
  uint64_t now_tick;
};

// The sender's periodic text into buf (capacity cap, always terminated).
// 0, or OX_EBUFFER when it was cut.
int zelt_tx_stats_to_str(const zsk_tx_log_in_t *in, char *buf, size_t cap);

// The figures of the receiver's periodic text.
struct zsk_rx_log_in_t {
  // stats is the receiver's statistics record; the interval extremes and the
  // base-RTT reset count are cleared once the text is built.
  zsk_rx_stats_t *stats;
  // params is the receiver's rate parameters.
  const zsk_rate_params_t *params;
  // current_rate is the rate granted to the sender (bit/s).
  uint64_t current_rate;
  // peer_sent, delivered_head and next_scan are the receiver's fields.
  uint64_t peer_sent;
  uint64_t delivered_head;
  uint64_t next_scan;
  // rex_srtt_ms, rex_rto_ms, ooo_srtt_ms and ooo_rto_ms are the
  // retransmission table's smoothed RTTs and time-outs (ms).
  uint32_t rex_srtt_ms;
  uint32_t rex_rto_ms;
  uint32_t ooo_srtt_ms;
  uint32_t ooo_rto_ms;
  // net_brtt_ms and net_srtt_ms are the NET estimator's base and smoothed
  // RTT (ms).
  uint32_t net_brtt_ms;
  uint32_t net_srtt_ms;
  // net_mode is the network rate module's mode.
  int32_t net_mode;
  // ctl_bs is the control record's count of rejected retransmission requests.
  uint32_t ctl_bs;
  // rex_in_use is the number of retransmission-table entries in use.
  int32_t rex_in_use;
  // dgram_drops counts datagrams dropped before dispatch as too short or of
  // an unknown kind.
  uint32_t dgram_drops;
  // has_net, has_vl_local and has_vl_remote tell that the network module
  // exists and that the link modules exist and are on; net_rate, vl_local_rate
  // and vl_remote_rate are their rates.
  bool has_net;
  bool has_vl_local;
  bool has_vl_remote;
  uint64_t net_rate;
  uint64_t vl_local_rate;
  uint64_t vl_remote_rate;
  // now_tick is the current millisecond tick.
  uint64_t now_tick;
};

// The receiver's periodic text into buf (capacity cap, always terminated),
// then clears the interval figures. 0, or OX_EBUFFER when it was cut.
int zelt_rx_stats_to_str(const zsk_rx_log_in_t *in, char *buf, size_t cap);

// The STATS timer's lines: "%s%s" at level 3 with prefix and the sender's
// text, then with the receiver's; a null input (direction not started)
// writes no line.
void zsk_log_stats(const char *prefix, const zsk_tx_log_in_t *tx, const zsk_rx_log_in_t *rx);

// What a connection holds in its buffers, for the STATS timer's debug line.
struct zsk_mem_log_in_t {
  // rx_held and rx_window are the bytes of received data held for the reader
  // and the receive window, rx_ready the part of rx_held that waits in order;
  // tx_held and tx_window the bytes of written data not yet acknowledged and
  // the send window.
  uint64_t rx_held;
  uint64_t rx_ready;
  uint64_t rx_window;
  uint64_t tx_held;
  uint64_t tx_window;
  // has_io tells that the receiver runs its IO rate module; io_rate is that
  // module's rate (bit/s).
  bool has_io;
  uint64_t io_rate;
  // oversize counts the data packets dropped as larger than the block size.
  uint64_t oversize;
  // all_held and budget are what all connections of the process hold and
  // may hold.
  uint64_t all_held;
  uint64_t budget;
};

// The STATS timer's debug line (level 4): "%sBuffers rx
// held/ready/win=%lu/%lu/%lu tx held/win=%lu/%lu io_rate=%0.2f%sbps
// oversize=%lu process held/budget=%lu/%lu", io_rate "-" without the IO
// module.
void zsk_log_mem(const char *prefix, const zsk_mem_log_in_t *in);

// The figures of the two final summaries.
struct zsk_final_log_in_t {
  // prefix is the socket's log prefix.
  const char *prefix;
  // uuid is the session UUID text (null: "-").
  const char *uuid;
  // tx and rx are the sender's and the receiver's statistics.
  const zsk_tx_stats_t *tx;
  const zsk_rx_stats_t *rx;
  // local is this side's close statistics, filled when the close started.
  const zsk_close_stats_t *local;
  // peer is the peer's close statistics from its first close.
  const zsk_close_stats_t *peer;
  // ctl_sent and ctl_rcvd are the control channel's message counts now.
  uint64_t ctl_sent;
  uint64_t ctl_rcvd;
  // net_rto_ms, rex_rto_ms and ooo_rto_ms are this side's NET, REX and OOO
  // time-outs (ms).
  uint32_t net_rto_ms;
  uint32_t rex_rto_ms;
  uint32_t ooo_rto_ms;
  // now_tick is the current millisecond tick.
  uint64_t now_tick;
};

// The receiver summary: "%srx data_xfer_dur %lu" at level 4, the level-4
// error line when the rate is too small to show, and
// "%sZELT Session Statistics [Receiver] ..." at level 3.
void zelt_rx_log_final_stats(const zsk_final_log_in_t *in);
// The sender summary, likewise ("%stx data_xfer_dur %lu", "[Sender]").
void zelt_tx_log_final_stats(const zsk_final_log_in_t *in);

}  // namespace zsk
