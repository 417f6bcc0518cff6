// Where the phases of a connection after its initialisation plug in: the
// receiver (data), the sender (retransmission requests), the control
// channel, the close exchange and the user-data interface (byte stream).
// Until a component exists, its hook here gives the answer a socket without
// that component gives. Every such stand-in is listed in phase.cpp and
// nowhere else.
#pragma once

#include <cstdint>

#include "ctrl_msg.h"
#include "dgram.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

// Receiver: started / stopped, and the handling of a data packet (true when
// the receiver keeps dg).
bool phase_rx_started(const zeltsk_socket_t *s);
bool phase_rx_stopped(const zeltsk_socket_t *s);
bool phase_rx_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg);
// Sender: started / stopped, and the handling of a retransmission request.
bool phase_tx_started(const zeltsk_socket_t *s);
bool phase_tx_stopped(const zeltsk_socket_t *s);
void phase_tx_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg);
// Control channel: started / stopped, and the handling of a control message.
bool phase_ctrl_started(const zeltsk_socket_t *s);
bool phase_ctrl_stopped(const zeltsk_socket_t *s);
void phase_ctrl_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg);
// Control channel not started yet: keeps a copy of the message for the start
// (false when it cannot).
bool phase_ctrl_hold_early(zeltsk_socket_t *s, const cmn_dg_t *dg);
// Control channel: the receiver asks for a rate-adaptation message (its
// granted rate changed) or a progress acknowledgement to go out at once.
void phase_ctrl_rateadapt_now(zeltsk_socket_t *s);
void phase_ctrl_prog_ack_now(zeltsk_socket_t *s);
// Virtual links, as the control channel sees them: whether the sender's and
// the receiver's local links are in use; whether the sender's link marked a
// change the peer must learn of (the mark is taken); the two records of an
// update (the sender's transmit link, then its receive link); a received
// update applied to the remote links.
bool phase_vlink_tx_local_enabled(const zeltsk_socket_t *s);
bool phase_vlink_rx_local_enabled(const zeltsk_socket_t *s);
bool phase_vlink_take_peer_update(zeltsk_socket_t *s);
void phase_vlink_get_peer(zeltsk_socket_t *s, ctrl_vlink_peer_t *tx, ctrl_vlink_peer_t *rx);
void phase_vlink_set_peer(zeltsk_socket_t *s, const ctrl_msg_t *m);
// The sender and the receiver are done (the common tail starts the close
// exchange when both are).
bool phase_tx_done(const zeltsk_socket_t *s);
bool phase_rx_done(const zeltsk_socket_t *s);

// Write-ready: gives the data source the OUT block size and starts the
// control channel and the sender, which paces packets of pkt_size bytes (the
// OUT block size plus the IP/UDP overhead and the protection trailer).
void phase_start_tx(zeltsk_socket_t *s, uint32_t pkt_size, uint64_t now);
// Read-ready: gives the data source the IN block size and starts the control
// channel and the receiver with the base RTT the peer concluded.
void phase_start_rx(zeltsk_socket_t *s, uint32_t brtt_ms, uint64_t now);
// Duplex ready: the session log "Start" (and chunk mode's sender notice).
void phase_session_start(zeltsk_socket_t *s, uint64_t now);

// Close exchange: a close ('F') or close-ack ('G') on a live socket, after
// phase_close_start; when the peer's final statistics came, the STATS timer
// stops and the final summaries are logged (dg stays the caller's).
void phase_close_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg, uint64_t now);
// Starts the close exchange once (both directions done, or the peer's close):
// the handshake, the sender and the receiver stop, the user-data interface
// learns that both directions ended, and this side's final statistics are
// taken.
void phase_close_start(zeltsk_socket_t *s, uint64_t now);
// An abortive end (an abortive close, a child that nobody will accept): a
// peer that knows the session is told with closes, resent until it answers
// or the close exchange's time runs out, so that it ends its side at once
// even over a lossy path; then the socket is finished. Without such a peer
// the socket is finished at once. Called with s's mutex held.
void phase_abort(zeltsk_socket_t *s);
// A datagram for a finished socket that was not yet freed: a close is still
// answered with a close-ack; everything else is freed.
void phase_finished_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg);
// Stops the control channel, sender, receiver and, when close_too, the close
// exchange (their timers off): all at finish and before disposal, all but
// the close exchange at the start of an abortive end. phase_fini finalises
// them at disposal.
void phase_stop(zeltsk_socket_t *s, bool close_too);
void phase_fini(zeltsk_socket_t *s);

// User-data interface: set-up (chunk mode when option 31 is set, else the
// byte stream), read and write (-1 with errno; EOPNOTSUPP in chunk mode,
// whose data moves through its providers), the user's shutdown of the data
// source (before the receiver and the sender learn of it,
// phase_shutdown_dirs), the protocol's stop of a direction, the wake-up of
// blocked readers and writers with the socket's end, writability once the
// sending direction starts, and the flush of batched readability: at once
// (rx_batch, after a rejected datagram) or when the receiver has stored
// nothing for a while (rx_flush, the send thread's sweep).
void phase_usr_init(zeltsk_socket_t *s);
int64_t phase_usr_read(zeltsk_socket_t *s, void *buf, int len);
int64_t phase_usr_write(zeltsk_socket_t *s, const void *buf, int len);
void phase_usr_shutdown(zeltsk_socket_t *s, int how);
void phase_usr_stop(zeltsk_socket_t *s, int how);
void phase_usr_wake(zeltsk_socket_t *s);
void phase_usr_writable(zeltsk_socket_t *s);
void phase_usr_rx_batch(zeltsk_socket_t *s);
void phase_usr_rx_flush(zeltsk_socket_t *s, uint64_t now);
// The user shut down reading (how 0 or 2: the receiver ends at the reader's
// position) or writing (1 or 2: the sender sends the final block). Called
// with s's mutex held, after phase_usr_shutdown.
void phase_shutdown_dirs(zeltsk_socket_t *s, int how);
// Once per socket, when connection initialisation starts answering: the
// resolved rate parameters and caps of each direction go to the sender and
// the receiver.
void phase_apply_rate_params(zeltsk_socket_t *s);
// The statistics lines of the "STATS" timer.
void phase_log_stats(zeltsk_socket_t *s);
// The rate (option 33) and progress (option 34) the socket calls read.
uint64_t phase_rate(const zeltsk_socket_t *s);
void phase_progress(const zeltsk_socket_t *s, uint64_t out[6], uint32_t out32[2]);

}  // namespace zsk
