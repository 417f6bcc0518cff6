// The user-data interface: the table of operations through which the sender
// takes numbered blocks to transmit and learns what was acknowledged, and the
// receiver stores arriving blocks. The byte stream implements it (stream.h),
// and so does chunk mode.
#pragma once

#include <cerrno>
#include <cstdint>

#include "dgram.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

struct zsk_usr_ops_t;

// What zsk_usr_ops_t::rx_write reports; the receiver zeroes it before the call.
struct zsk_rx_report_t {
  // delivered_head is the first block not yet received in sequence: every
  // block below it has arrived.
  uint64_t delivered_head;
  // progress is 1 when the delivered head moved more than
  // ZSK_PROGRESS_BLOCKS since the flag was last raised.
  uint32_t progress;
  // delivered is 1 when the implementation took the datagram over.
  uint8_t delivered;
  // bytes_read is the number of bytes the reader has consumed so far.
  uint64_t bytes_read;
  // bytes_received is the number of payload bytes received so far.
  uint64_t bytes_received;
};

// Bits of zsk_usr_ops_t::flags: the table is set up (fini runs at disposal);
// the data source cannot wake a resting sender (its data appears without a
// call into the socket), so the sender asks it again at every batch; the
// user closed the socket, so what it left unread was thrown away at its
// request; the user closed it abortively, so what is left unsent was too;
// the socket is freed in its manager's stop, which cut short what is left
// and tells of it once for all its connections (cut_blocks, cut_bytes).
// What a user threw away or a stop cut is no fault to warn of at disposal.
constexpr uint64_t ZSK_USR_SETUP = 1;
constexpr uint64_t ZSK_USR_POLLED = 2;
constexpr uint64_t ZSK_USR_CLOSED = 4;
constexpr uint64_t ZSK_USR_ABORTED = 8;
constexpr uint64_t ZSK_USR_STOPPING = 16;
// The delivered head moves this many blocks before the progress flag rises.
constexpr uint64_t ZSK_PROGRESS_BLOCKS = 4096;

// Results of the operations besides 0 and the base library's OX_EEND (the
// block read is the last of the stream), OX_ENOXFER (the block is already
// acknowledged) and OX_EINTERNAL1.
constexpr int ZSK_USR_AGAIN = EAGAIN;  // no data for this block yet, or try later
constexpr int ZSK_USR_NOMEM = ENOMEM;  // out of memory
constexpr int ZSK_USR_WINDOW = EBUSY;  // beyond the receive window
constexpr int ZSK_USR_HAVE = EEXIST;   // already received

// What a data source holds and may hold, in bytes of its buffers.
struct zsk_usr_mem_t {
  // rx_held and rx_window: received data not yet read, and the most it may
  // hold; rx_ready: the part of rx_held the reader could read now (in
  // order); rx_pace: the reader's pace, in bytes it takes per second,
  // smoothed over seconds.
  uint64_t rx_held;
  uint64_t rx_window;
  uint64_t rx_ready;
  uint64_t rx_pace;
  // rx_next is the next block the reader reads; rx_told is one past the
  // last block the reader has been told of (it showed readable with it, or
  // since): blocks between them wait for the reader, blocks beyond rx_told
  // for the data source to tell it.
  uint64_t rx_next;
  uint64_t rx_told;
  // tx_held and tx_window: written data not yet acknowledged, and the most
  // it may hold.
  uint64_t tx_held;
  uint64_t tx_window;
};

// Directions of zsk_usr_ops_t::tune.
constexpr int ZSK_USR_DIR_RX = 0;
constexpr int ZSK_USR_DIR_TX = 1;
// Flag of zsk_usr_ops_t::tune: the receive thread fell behind lately (the
// system dropped datagrams it had no room for), so that gaps come from this
// side's own overload, and room made for what arrives beyond them would only
// let more in than it can take.
constexpr unsigned ZSK_TUNE_CROWDED = 1;

// The periodic hook: (table, seconds, microseconds) of the current time.
typedef void (*zsk_usr_periodic_t)(zsk_usr_ops_t *ops, uint64_t sec, uint64_t usec);

// One block a data source lends the sender ahead of its packet: its bytes
// and the lend that keeps them (held once for the taker, who drops it).
struct zsk_usr_block_t {
  const uint8_t *src;
  uint32_t len;
  cmn_dg_lend_t *lend;
  // rc is tx_read's result for the block: 0, or OX_EEND for the last one.
  int rc;
};

// The table, one per socket. Every operation receives the table itself and
// finds its record through `object`. An absent slot (null) is skipped.
struct zsk_usr_ops_t {
  // flags holds the ZSK_USR_ bits above.
  uint64_t flags;
  // periodic is called once a second by the receiver when set.
  zsk_usr_periodic_t periodic;
  // tx_update (slot 1) reports the acknowledged block range[0] (every block
  // below it is acknowledged) and the acknowledged end range[1].
  void (*tx_update)(zsk_usr_ops_t *ops, const uint64_t range[2]);
  // tx_read (slot 2) appends the payload of block at the datagram's data end,
  // or lends it as the datagram's payload source (cmn_dg_borrow; either way
  // within the datagram's room): 0; OX_EEND when the block is the last of
  // the stream (possibly empty); OX_ENOXFER when it is acknowledged already
  // (nothing taken); ZSK_USR_AGAIN when there is no data for it yet.
  int (*tx_read)(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block);
  // rx_have (slot 3): 1 when block has been received, else 0.
  int (*rx_have)(zsk_usr_ops_t *ops, uint64_t block);
  // rx_claim (slot 4) reserves room for an arriving block: 0;
  // ZSK_USR_AGAIN; ZSK_USR_WINDOW; ZSK_USR_HAVE. An implementation that wants
  // the payload copied at once sets the datagram's copy_dst and copy_room.
  int (*rx_claim)(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block);
  // rx_write (slot 5) stores a claimed block and fills *out. An implementation
  // that takes the datagram over owns it from then on and sets out->delivered;
  // otherwise the caller frees it.
  void (*rx_write)(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block, zsk_rx_report_t *out);
  // rx_batch (slot 6) flushes readable signalling held back for batching.
  void (*rx_batch)(zsk_usr_ops_t *ops);
  // shutdown (slot 7): the user shuts down reading (0), writing (1) or both.
  void (*shutdown)(zsk_usr_ops_t *ops, int how);
  // stop (slot 8): the protocol stops reading (0), writing (1) or both (2).
  void (*stop)(zsk_usr_ops_t *ops, int how);
  // timeout (slot 9): the connection timed out.
  void (*timeout)(zsk_usr_ops_t *ops);
  // fini (slot 10) releases everything still held.
  void (*fini)(zsk_usr_ops_t *ops);
  // setopt (slot 11): type 1 sets the OUT block size to *value, type 2 the IN
  // block size; other types are ignored.
  void (*setopt)(zsk_usr_ops_t *ops, int type, const uint32_t *value, zeltsk_socket_t *s);
  // rx_window_end (after the eleven slots; null: no bound) answers one past
  // the last block rx_claim would take now, the edge of the receive window:
  // the receiver enters no missing block at or beyond it.
  uint64_t (*rx_window_end)(zsk_usr_ops_t *ops);
  // rx_end_broken (null: nothing) tells that a block arrived beyond the
  // final block the peer marked: a true peer sends none, so the end that
  // marking gave is not to be trusted, and a reader that has not taken it
  // yet gets a reset in its place.
  void (*rx_end_broken)(zsk_usr_ops_t *ops);
  // rx_refuses (null: none) answers non-zero when rx_claim would refuse
  // missing block b now for want of room (the window's or the budget's),
  // changing nothing: such a block is not asked for again until it fits.
  int (*rx_refuses)(zsk_usr_ops_t *ops, uint64_t b);
  // tune (null: nothing to size) lets the data source size the window of
  // direction dir (ZSK_USR_DIR_RX from the receiver, ZSK_USR_DIR_TX from the
  // sender) at now_us from rtt_ms, the connection's round trip, with flags
  // (ZSK_TUNE_ bits). Called under the socket mutex, at most every
  // ZSK_WIN_LOOK_US.
  void (*tune)(zsk_usr_ops_t *ops, int dir, uint64_t now_us, double rtt_ms, unsigned flags);
  // mem (null: nothing to tell) fills *out with what the data source holds.
  void (*mem)(zsk_usr_ops_t *ops, zsk_usr_mem_t *out);
  // tx_read_run (null: the sender reads block by block) lends the new blocks
  // first, first + 1, ... into out[0, n) under one taking of the source's
  // lock, as tx_read would lend each: the number lent, stopping before the
  // first block tx_read would not lend (no data yet, acknowledged, a block
  // read before) and after the last block of the stream.
  unsigned (*tx_read_run)(zsk_usr_ops_t *ops, uint64_t first, unsigned n, zsk_usr_block_t *out);
  // object is the implementation's record.
  void *object;
  // cut_blocks and cut_bytes are what fini freed of the data written and not
  // yet acknowledged (the caller zeroes them before the call).
  uint64_t cut_blocks;
  uint64_t cut_bytes;
};

// setopt types.
constexpr int ZSK_USR_OPT_OUT_BLOCK = 1;
constexpr int ZSK_USR_OPT_IN_BLOCK = 2;

}  // namespace zsk
