// The connection as a whole: what starts and closes its two directions, the
// ends it can come to, the user-data entry points, the accept queue hand-over
// and the per-connection timers. The dispatcher, the socket calls and the
// manager's threads call it; the components it composes (receiver, sender,
// control channel, close exchange, byte stream) never call back into it
// except through zsk_finish and zsk_abort (sock.h).
#pragma once

#include <cstdint>

#include "dgram.h"
#include "timer.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

// Adopts the security parameters the options hold for the connection's
// packets (and the session-id byte of its UUID); a cipher marks the socket
// protected.
void conn_protect(zeltsk_socket_t *s);
// Once per socket, when connection initialisation starts answering: the
// resolved rate parameters and caps of each direction go to the sender and
// the receiver.
void conn_apply_rate_params(zeltsk_socket_t *s);
// The far side's offer came after the handshake was established without it:
// the rates it gives replace those applied from this side's own options, and
// take effect as a negotiation's outcome does. Rates a negotiation set since
// stay.
void conn_offer_late(zeltsk_socket_t *s);
// Write-ready: gives the data source the OUT block size and starts the
// control channel and the sender, which paces packets of pkt_size bytes (the
// OUT block size plus the IP/UDP overhead and the protection trailer).
// now_us is the manager time.
void conn_start_tx(zeltsk_socket_t *s, uint32_t pkt_size, uint64_t now_us);
// Read-ready: gives the data source the IN block size and starts the control
// channel and the receiver with the base RTT the peer concluded.
void conn_start_rx(zeltsk_socket_t *s, uint32_t brtt_ms, uint64_t now_us);
// Duplex ready: chunk mode's sender is told that its data is there.
void conn_session_start(zeltsk_socket_t *s);
// True once the direction started and has nothing left to do (the
// dispatcher starts the close exchange when both are).
bool conn_tx_done(zeltsk_socket_t *s);
bool conn_rx_done(zeltsk_socket_t *s);

// The close keys of both ends (seq_key.h), from the session UUID that
// connection initialisation was started with: set once the handshake is
// established, when both ends hold the UUID.
void conn_set_close_keys(zeltsk_socket_t *s);
// Whether a close or close-ack may be the peer's: one that carries the
// peer's close key is, from the handshake on; any is from a peer whose
// control messages showed that it numbers without keys. The others are
// counted, logged at powers of two, and start nothing.
bool conn_close_from_peer(zeltsk_socket_t *s, const cmn_dg_t *dg);
// Close exchange: a close ('F') or close-ack ('G') on a live socket, after
// conn_close_start; when the peer's final statistics came, the STATS timer
// stops and the final summaries are logged (dg stays the caller's).
void conn_close_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg, uint64_t now);
// Starts the close exchange once (both directions done, or the peer's close):
// the handshake, the sender and the receiver stop, the user-data interface
// learns that both directions ended, and this side's final statistics are
// taken.
void conn_close_start(zeltsk_socket_t *s, uint64_t now);
// A datagram for a finished socket that was not yet freed: a close is still
// answered with a close-ack; everything else is freed.
void conn_finished_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg);

// Stops every component's timers (at finish and before disposal).
void zsk_stop_components(zeltsk_socket_t *s);
// Finalises the sender, the receiver and the user-data interface (disposal).
void conn_fini(zeltsk_socket_t *s);

// User-data interface: set-up (chunk mode when option 31 is set, else the
// byte stream), read and write (-1 with errno; EOPNOTSUPP in chunk mode,
// whose data moves through its providers), the user's shutdown of the data
// source (before the receiver and the sender learn of it,
// conn_shutdown_dirs), the protocol's stop of a direction, writability once
// the sending direction starts, and the flush of batched readability: at
// once (rx_batch, after a rejected datagram) or when the receiver has stored
// nothing for a while (rx_flush, the send thread's sweep).
void conn_usr_init(zeltsk_socket_t *s);
int64_t conn_usr_read(zeltsk_socket_t *s, void *buf, int len);
int64_t conn_usr_write(zeltsk_socket_t *s, const void *buf, int len);
void conn_usr_shutdown(zeltsk_socket_t *s, int how);
void conn_usr_stop(zeltsk_socket_t *s, int how);
void conn_usr_writable(zeltsk_socket_t *s);
void conn_usr_rx_batch(zeltsk_socket_t *s);
void conn_usr_rx_flush(zeltsk_socket_t *s, uint64_t now);
// The user shut down reading (how 0 or 2: the receiver ends at the reader's
// position) or writing (1 or 2: the sender sends the final block). Called
// with s's mutex held, after conn_usr_shutdown.
void conn_shutdown_dirs(zeltsk_socket_t *s, int how);

// Queues child on its listener's accept queue and makes the listener
// readable; called with the child's mutex held (takes the listener's).
void zsk_queue_for_accept(zeltsk_socket_t *child);
// Gives back child's place in its port's half-open bound (or, for a child
// that gave it up, ends its count among those on their way out), once, when
// it is handed out or freed; called with the listener's mutex held (takes the
// places' lock).
void zsk_half_open_end(zeltsk_socket_t *child);
// Whether child, whose close was requested, is to be freed now
// (mgr_disposable), decided under its port's places' lock; when it is, it
// leaves the idle queues before that lock goes, so that no thread can pick it
// for eviction any more (it gives its place back when freed). Called by the freeing thread under
// its manager's list mutex (takes the places' lock).
bool zsk_child_disposable(zeltsk_socket_t *child);
// The child's peer has sent what follows its cookie echo, at tick now: the
// child has until its peer concludes, within HALF_OPEN_SETUP_GRACE_MS, before
// it may give its place up (half_open.h). Called with the child's mutex held
// (takes the places' lock).
void zsk_half_open_progress(zeltsk_socket_t *child, uint64_t now);
// Ends child, whose place in the half-open bound went to a newer cookie
// echo: its EVICT timer, armed at now, sends its peer one close and finishes
// it. Called with the places' lock held, which keeps the child from being
// freed meanwhile (it may be a child of another listener of the port, on
// another manager): a child holds a place until its disposal is decided,
// under that lock (zsk_child_disposable), and the timer's reference then
// keeps it.
void zsk_evict(zeltsk_socket_t *child, uint64_t now);
// Closes the unaccepted children of a closed listener (receive thread).
void zsk_reap_children(zeltsk_socket_t *listener);

// Writes the session log's "Start" line (duplex ready).
void zsk_log_session_start(zeltsk_socket_t *s);
// Writes the session's one-line debug summary (level 4); nothing in the
// library calls it: it is there for whoever investigates a connection.
// Called with the socket mutex held.
void zsk_log_session_dbg(zeltsk_socket_t *s);
// The statistics lines of the "STATS" timer.
void conn_log_stats(zeltsk_socket_t *s);
// The rate (option 33) and progress (option 34) the socket calls read.
uint64_t conn_rate(const zeltsk_socket_t *s);
void conn_progress(const zeltsk_socket_t *s, uint64_t out[6], uint32_t out32[2]);

// The "STATS", "INACTIVITY" and "EVICT" timer callbacks.
void _zsk_log_stats_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);
void _zsk_inactivity_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);
void _zsk_evict_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);

}  // namespace zsk
