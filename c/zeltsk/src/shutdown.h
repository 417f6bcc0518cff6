// The close exchange: a connection ends with each side telling the other its
// final statistics. Each side sends a close ('F') every 100 ms until it has
// both received the peer's close and had its own acknowledged; every close
// received is answered with a close-ack ('G') carrying the same statistics.
// The exchange is given 3,000 ms; when it completes or times out the socket
// is finished. The timer runs on the send thread, packets arrive on the
// receive thread, both under the socket mutex.
#pragma once

#include <cstdint>

#include "close_body.h"
#include "dgram.h"
#include "timer.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

// Flags (shutdown_t::flags).
constexpr uint8_t SD_F_STOPPED = 1;
constexpr uint8_t SD_F_PEER_CLOSE = 2;
constexpr uint8_t SD_F_STARTED = 4;
constexpr uint8_t SD_F_FINISHED = 8;
// This side ends abortively: the exchange ends at the peer's first answer.
constexpr uint8_t SD_F_ABORT = 16;
// The deadline is fixed: it counts from the first run of the timer.
constexpr uint8_t SD_F_TIMED = 0x20;
// Result flags for the dispatcher (shutdown_t::result).
constexpr uint8_t SD_R_FINAL_STATS = 1;
constexpr uint8_t SD_R_OVER = 2;
// How far past its key a peer's close sequence can be: it counts the closes
// and close-acks the peer sent, which an abortive end's closes (31 at most),
// an exchange's (31) and an answer to each close of this side's bring to some
// 100. A blind forger must hit this span in the 32-bit sequence: one chance
// in 2^24 a close.
constexpr uint32_t SHUTDOWN_SEQ_SPAN = 256;
// The time the exchange is given, and the interval of the closes (ms).
constexpr uint64_t SHUTDOWN_TIMEOUT_MS = 3000;
constexpr uint64_t SHUTDOWN_RESEND_MS = 100;

struct shutdown_t {
  /* private: guarded by the socket mutex */
  // flags holds the SD_F_ flags.
  uint8_t flags;
  // result holds the SD_R_ flags until the dispatcher consumes them.
  uint8_t result;
  // local is this side's statistics as the exchange started; peer the
  // peer's from its first close.
  zsk_close_stats_t local;
  zsk_close_stats_t peer;
  // sock is the owning socket.
  zeltsk_socket_t *sock;
  // acks_rcvd, acks_sent, closes_rcvd and closes_sent count the packets.
  uint32_t acks_rcvd;
  uint32_t acks_sent;
  uint32_t closes_rcvd;
  uint32_t closes_sent;
  // seq is the close sequence of the next close or close-ack: from this
  // end's key on (seq_key.h). peer_key is the close sequence the peer's
  // first close or close-ack carries; unkeyed counts those dropped for not
  // carrying one of the peer's.
  uint32_t seq;
  uint32_t peer_key;
  uint32_t unkeyed;
  // keyed tells that the keys were set: before, no close is the peer's.
  bool keyed;
  // timer is the "SHUTDOWN" timer.
  zsk_timer_t timer;
  // timeout is the time the exchange is given (ms).
  uint64_t timeout;
  // deadline is the tick (ms) after which the exchange gives up.
  uint64_t deadline;
};

// Zeroes sd for socket s, the timer unarmed; at socket creation.
void shutdown_init(shutdown_t *sd, zeltsk_socket_t *s);
// This end numbers its closes and close-acks from own (unless it has sent
// one already), the peer from peer (seq_key.h).
void shutdown_set_keys(shutdown_t *sd, uint32_t own, uint32_t peer);
// True when the keys were set and dg, a close or close-ack, carries a close
// sequence the peer numbers its own with (from its key on, within
// SHUTDOWN_SEQ_SPAN).
bool shutdown_has_peer_key(const shutdown_t *sd, const cmn_dg_t *dg);
// Starts the exchange once at now, giving it timeout_ms: the first close
// leaves at the next timer pass.
void shutdown_start(shutdown_t *sd, uint64_t timeout_ms, uint64_t now);
// Stops the exchange (timer off).
void shutdown_stop(shutdown_t *sd);
inline bool shutdown_started(const shutdown_t *sd) {
  return (sd->flags & SD_F_STARTED) != 0;
}
// This side ends abortively at now, with the statistics local (kept when the
// exchange had started): a close leaves at once (appended to out) and again
// every 100 ms, as in the exchange, until the peer answers with a close or a
// close-ack, or until the exchange's time runs out; then the socket is
// finished.
void shutdown_abort(shutdown_t *sd, const zsk_close_stats_t *local, dg_list_t *out, uint64_t now);
inline bool shutdown_aborting(const shutdown_t *sd) {
  return (sd->flags & SD_F_ABORT) != 0;
}
// The SHUTDOWN timer callback: sends closes, times out.
void shutdown_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);
// Handles a received close or close-ack (dg stays the caller's); answers go
// to out. Other kinds, and a close too short to hold its statistics, are
// ignored.
void shutdown_handle_pkt(shutdown_t *sd, dg_list_t *out, const cmn_dg_t *dg);

}  // namespace zsk
