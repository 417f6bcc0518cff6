// The byte stream: the default implementation of the user-data interface.
// User writes become transmit buffers cut into blocks of the OUT block size;
// received blocks are held, in the datagrams they arrived in, until the user
// reads them in order. The stream also decides when the socket's readiness
// pair shows it readable and writable.
#pragma once

#include <atomic>
#include <cstdint>

#include "dg_ring.h"
#include "dgram.h"
#include "event.h"
#include "oxplatform/oxbitmap.h"
#include "oxplatform/oxbitring.h"
#include "oxplatform/oxsynchron.h"
#include "tx_buf.h"
#include "usr_ops.h"
#include "win.h"

namespace zsk {

// Size of the received-block map in blocks.
constexpr uint32_t STREAM_RX_BITS = 8388608;
// The send window in bytes' worth of blocks beyond the acknowledged block: a
// bound on block numbers. The bytes a stream holds are bounded by its
// windows (tx_win, rx_win).
constexpr uint64_t STREAM_SEND_WINDOW = 500000000;
// A write is refused once the stream is this many blocks ahead of the
// transmitter...
constexpr uint64_t STREAM_TAKE_MARGIN = 1200;
// ...and the descriptor shows unwritable from this many.
constexpr uint64_t STREAM_WRITABLE_MARGIN = 1000;
// Blocks stored before the descriptor is made readable while in-order data
// waits and full blocks keep coming.
constexpr uint32_t STREAM_SIGNAL_BLOCKS = 1000;

// Bits of stream_t::shut.
constexpr uint32_t STREAM_SHUT_RD = 1;
constexpr uint32_t STREAM_SHUT_WR = 2;

// The stream of one socket, embedded in it (about 1 MiB: the received-block
// map is part of the record).
struct stream_t {
  /* read-only */
  // log_prefix begins the stream's log lines (borrowed; never null).
  const char *log_prefix;
  // fdev is the socket's readiness pair (borrowed; null: no signalling).
  fdev_t *fdev;
  /* private: every field below is guarded by mutex unless it says otherwise */
  // mutex is the stream mutex, taken inside the socket mutex.
  ox_mutex_t mutex;
  // shut holds STREAM_SHUT_RD and STREAM_SHUT_WR.
  uint32_t shut;
  // timed_out is set by the time-out: both directions fail for good.
  uint8_t timed_out;
  // reset is set when the protocol stopped reading before the whole stream
  // had arrived: the reader gets ECONNRESET instead of end of stream.
  uint8_t reset;
  // out_block_size is the payload bytes per transmitted block; 0 until the
  // sending direction starts.
  uint32_t out_block_size;
  // tx_cursor is the ring position of the buffer that holds the highest block
  // the transmitter has taken, or STREAM_NO_POS.
  uint64_t tx_cursor;
  // write_next is the block number the next write starts at.
  uint64_t write_next;
  // tx_taken is the highest block the transmitter has read.
  uint64_t tx_taken;
  // tx_acked is the acknowledged block: every block below it is acknowledged.
  // It only grows and is read without the mutex.
  std::atomic<uint64_t> tx_acked;
  // tx_bufs is a ring of tx_buf_cap (a power of two) buffer pointers: the
  // transmit buffers in block order at positions tx_front ..
  // tx_front + tx_buf_count - 1 (slot: position & (tx_buf_cap - 1)).
  tx_buf_t **tx_bufs;
  // tx_buf_cap is the ring's capacity.
  uint32_t tx_buf_cap;
  // tx_front is the ring position of the first buffer.
  uint64_t tx_front;
  // tx_buf_count is the number of transmit buffers.
  uint32_t tx_buf_count;
  // window is the send window in blocks.
  uint64_t window;
  // tx_win bounds tx_held_bytes, with the policy's extra blocks beyond it
  // (zsk_policy_send_limit); it grows with the bytes acknowledged, and with
  // what the peer holds beyond gaps while they wait to be filled.
  zsk_win_t tx_win;
  // tx_held_bytes is the bytes of the transmit buffers.
  uint64_t tx_held_bytes;
  // tx_acked_bytes counts the bytes of every buffer freed by an
  // acknowledgement (tx_win's delivered count).
  uint64_t tx_acked_bytes;
  // tx_need is the most the blocks between the acknowledged head and the
  // peer's acknowledged end took up since tx_win's last step: blocks the
  // peer received or asked for again while a gap before them waited for a
  // retransmission, and the sender must still hold.
  uint64_t tx_need;
  // end_block is the last block of the received stream; all ones while
  // unknown.
  uint64_t end_block;
  // read_next is the next block the reader consumes; read without the mutex
  // by rx_claim.
  std::atomic<uint64_t> read_next;
  // prog_mark is the delivered head when the progress flag was last raised.
  uint64_t prog_mark;
  // in_block_size is the size of a full received block.
  uint32_t in_block_size;
  // rx_win bounds rx_held_bytes; it grows with what the reader takes, and
  // with what gaps held back.
  zsk_win_t rx_win;
  // rx_window is rx_win's window, read without the mutex by rx_claim.
  std::atomic<uint64_t> rx_window;
  // rx_held_bytes is the bytes of the held datagrams (descriptor and
  // buffer); read without the mutex like rx_window.
  std::atomic<uint64_t> rx_held_bytes;
  // rx_gap_room is the room kept for the blocks missing below the highest
  // block held, charged to the process's budget like held bytes, so that
  // what gaps may still bring in is not promised to other connections too.
  // Guarded by the mutex.
  uint64_t rx_gap_room;
  // rx_arrived_bytes counts what every block offered to rx_claim takes up,
  // taken or refused. Guarded by the socket mutex.
  uint64_t rx_arrived_bytes;
  // rx_read_bytes counts what every datagram the reader consumed took up.
  uint64_t rx_read_bytes;
  // rx_need is the most gaps held back since the window's last look: of
  // what a block beyond everything held needed (what was held, the block and
  // room for the blocks missing before it), what did not wait for the
  // reader. Written by rx_claim and rx_win's steps, both on the receive
  // thread.
  uint64_t rx_need;
  // bytes_read is the number of bytes handed to the reader.
  uint64_t bytes_read;
  // bytes_received is the payload bytes of all blocks taken over.
  uint64_t bytes_received;
  // signal_count is the number of blocks taken over since the last readable
  // signal; also read by the manager's send thread.
  std::atomic<uint32_t> signal_count;
  // rx_told is the delivered head when the descriptor last showed readable
  // (or since, while it stays so): the reader knows of every block below it.
  uint64_t rx_told;
  // rx_slots holds the received datagrams not yet consumed, by block number.
  // Its capacity is read without the mutex by rx_claim, on the receive
  // thread, the only one that changes it.
  dg_ring_t rx_slots;
  // rx_held is the number of datagrams held in rx_slots.
  uint32_t rx_held;
  // rx_ring records which blocks have arrived; its head is the delivered head.
  // Written by rx_write under the mutex; read by rx_have and rx_claim under
  // the socket mutex alone.
  ox_bitring_t rx_ring;
  // rx_bits is rx_ring's storage.
  ox_bitmap_t rx_bits[OX_BITMAP_WORDS(STREAM_RX_BITS)];
};

// No ring position.
constexpr uint64_t STREAM_NO_POS = UINT64_MAX;

// Initialises s, which must be zero-filled (as the socket record is, and as
// new stream_t{} is), with the readiness pair fdev and the log prefix
// log_prefix (both borrowed; null prefix: "") and fills every slot of ops with
// the stream's operations and ops->object with s. The received-block map and
// the buckets are not written: they are used as the zeros left them. 0 or the
// mutex's error.
int stream_init(stream_t *s, zsk_usr_ops_t *ops, fdev_t *fdev, const char *log_prefix);
// Pins the receive window at bytes: it no longer follows the connection.
void stream_set_rx_window(stream_t *s, uint64_t bytes);
// Makes the descriptor writable under the stream mutex: the sending direction
// has started.
void stream_signal_writable(stream_t *s);
// True when data or a write shutdown already waits for a transmitter that has
// not read anything yet (the sending direction starts after the user wrote
// or shut down writing).
bool stream_tx_pending(stream_t *s);

// Appends src[0, len) (copied) as one transmit buffer: len, or -ETIMEDOUT after a
// time-out, -ECONNRESET after writing was shut down or stopped, -EAGAIN when the block
// size is not known yet, the stream is too far ahead of the transmitter or
// of the acknowledgements, or it holds its send window's worth of bytes
// already (a write is taken while the stream holds less than the window, so
// it may go past it by one write), -ENOMEM without memory, -EINVAL for a negative
// len. A write is taken whole or refused, and a refused write changes
// nothing but the descriptor's writability. The descriptor is writable
// exactly while a write would be taken.
long stream_write(stream_t *s, const void *src, int len);
// Copies up to n bytes of in-order data into buf: the byte count; 0 at end of
// stream or after a read shutdown; -ETIMEDOUT after a time-out; -ECONNRESET when the
// connection stopped before the whole stream arrived; -EAGAIN when no data waits.
long stream_read(stream_t *s, void *buf, int n);

// The table's operations (ops->object is the stream).
void stream_tx_update(zsk_usr_ops_t *ops, const uint64_t range[2]);
int stream_tx_read(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block);
unsigned stream_tx_read_run(zsk_usr_ops_t *ops, uint64_t first, unsigned n, zsk_usr_block_t *out);
int stream_rx_have(zsk_usr_ops_t *ops, uint64_t block);
int stream_rx_claim(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block);
void stream_rx_write(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block, zsk_rx_report_t *out);
void stream_rx_batch(zsk_usr_ops_t *ops);
void stream_shutdown(zsk_usr_ops_t *ops, int how);
void stream_stop(zsk_usr_ops_t *ops, int how);
void stream_timeout(zsk_usr_ops_t *ops);
void stream_fini(zsk_usr_ops_t *ops);
void stream_setopt(zsk_usr_ops_t *ops, int type, const uint32_t *value, zeltsk_socket_t *sock);
uint64_t stream_rx_window_end(zsk_usr_ops_t *ops);
int stream_rx_refuses(zsk_usr_ops_t *ops, uint64_t b);
void stream_tune(zsk_usr_ops_t *ops, int dir, uint64_t now_us, double rtt_ms, unsigned flags);
void stream_mem(zsk_usr_ops_t *ops, zsk_usr_mem_t *out);
// The received stream's end is not to be trusted: a read that has not met
// the end yet fails with a reset (ECONNRESET) from now on.
void stream_rx_end_broken(zsk_usr_ops_t *ops);

}  // namespace zsk
