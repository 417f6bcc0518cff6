// Chunk mode: the second implementation of the user-data interface. The
// data of each direction comes from, or goes to, a provider of numbered
// chunks (zeltsk/zeltsk_chunk.h); each chunk is cut into blocks, and every
// chunk goes back to its provider once it is wholly acknowledged (sending) or
// wholly received in order (receiving).
//
// Geometry of a direction with block size B and chunk size S: p =
// ceil(S / B) blocks per chunk (1 when B is 0 or not below S); block b is
// index b % p of chunk b / p. A chunk of L bytes has n = ceil(L / B) blocks
// (at least 1, at most p); block i is the B bytes at i x B, the last one the
// rest.
//
// This header stays free of the socket record so that the record can embed
// cnk_t.
#pragma once

#include <cstdint>

#include "oxplatform/oxbitmap.h"
#include "oxplatform/oxbitring.h"
#include "oxplatform/oxsynchron.h"
#include "zeltsk/zeltsk.h"
#include "zeltsk/zeltsk_chunk.h"

namespace zsk {

struct cmn_dg_t;
struct zsk_rx_report_t;
struct zsk_usr_ops_t;

// Trackers are hashed by chunk number over this many chains.
constexpr uint32_t CNK_BUCKETS = 1024;

// Bits of cnk_t::flags: the direction was finished by stop.
constexpr uint8_t CNK_TX_DONE = 1;
constexpr uint8_t CNK_RX_DONE = 2;
// Bits of cnk_t::shut.
constexpr uint32_t CNK_SHUT_RD = 1;
constexpr uint32_t CNK_SHUT_WR = 2;

// One chunk held: this header followed by its bitmap in one zero-filled
// allocation.
struct tracker_t {
  // next and prev link the tracker into its chain.
  tracker_t *next;
  tracker_t *prev;
  // chunk is the transport's copy of the provider's descriptor.
  cnk_chunk_t chunk;
  // block_size is the direction's block size.
  uint64_t block_size;
  // data and len are the chunk's bytes as the transport uses them: read once
  // from the provider's buffer and bounded by the chunk size, so that a
  // provider changing its record cannot move a slice outside the buffer.
  uint8_t *data;
  uint64_t len;
  // blocks is the chunk's block count n; a final block cuts it.
  uint64_t blocks;
  // ring records which of the chunk's blocks have arrived; its size is the
  // block count the chunk was obtained with.
  ox_bitring_t ring;
  ox_bitmap_t *bits() { return reinterpret_cast<ox_bitmap_t *>(this + 1); }
};

// One direction.
struct chunker_t {
  // provider is the direction's provider from the option (borrowed; may be
  // null: nothing is sent, and only an empty stream can be received).
  cnk_provider_t *provider;
  // block_size is the payload bytes per block (setopt).
  uint64_t block_size;
  // chunk_size is the larger of block_size and the provider's chunk size.
  uint64_t chunk_size;
  // pos is, sending, the acknowledged block (every block below it is
  // acknowledged); receiving, the in-order position (every block below it
  // has arrived).
  uint64_t pos;
  // chunks_fetched is one more than the highest chunk obtained.
  uint64_t chunks_fetched;
  // last_block is the stream's last block; all ones while unknown.
  uint64_t last_block;
  // limit is, sending, one past the last block of the highest chunk obtained.
  uint64_t limit;
  // per_chunk is the blocks per chunk p.
  uint64_t per_chunk;
  // window_blocks bounds how far beyond pos a received block may lie.
  uint64_t window_blocks;
  // held is the number of trackers in the chains.
  uint32_t held;
  // ready is set by setopt; until then (and after stop) the direction
  // answers as if it had no data.
  uint8_t ready;
  // buckets are the chains of trackers, by chunk number % CNK_BUCKETS; new
  // trackers go to the head.
  tracker_t *buckets[CNK_BUCKETS];
};

// The chunk-mode record, embedded in the socket and named by the table's
// object field.
struct cnk_t {
  /* private: guarded by mutex */
  // flags holds CNK_TX_DONE and CNK_RX_DONE.
  uint8_t flags;
  // tx is the sending direction.
  chunker_t tx;
  // rx is the receiving direction.
  chunker_t rx;
  // mutex serialises the user's shutdown with the transport's operations;
  // taken inside the socket mutex.
  ox_mutex_t mutex;
  // shut holds CNK_SHUT_RD and CNK_SHUT_WR.
  uint32_t shut;
  /* read-only */
  // log_prefix begins the record's log lines (borrowed; never null).
  const char *log_prefix;
};

// Initialises c with the transmit and receive providers (borrowed) and the
// log prefix (borrowed; null: ""), and fills every slot of ops but timeout
// and ops->object with c. The directions start with setopt. 0 or the mutex's
// error.
int cnk_init(cnk_t *c, zsk_usr_ops_t *ops, cnk_provider_t *tx, cnk_provider_t *rx,
             const char *log_prefix);
// cnk_init with the providers held in the 16-byte value of the option.
int cnk_init_opt(cnk_t *c, zsk_usr_ops_t *ops, const uint8_t value[16], const char *log_prefix);

// The table's operations (ops->object is the record). Besides the results the
// table defines: tx_read answers OX_EINTERNAL1 for a block the provider's
// chunk is too short to hold (a chunk shorter than the chunk size that is not
// the last) and for a chunk longer than the chunk size; rx_claim answers
// OX_EINTERNAL1 for a block the receive chunk has no room for, and 16 for a
// block more than ZSK_WIN_CEILING's worth of blocks beyond the in-order
// position (the chunks are the providers' memory: the library holds none of
// the data).
void cnk_tx_update(zsk_usr_ops_t *ops, const uint64_t range[2]);
int cnk_tx_read(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block);
int cnk_rx_have(zsk_usr_ops_t *ops, uint64_t block);
int cnk_rx_claim(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block);
// One past the last block cnk_rx_claim would take now (0 before the receiving
// direction is set up): the receiver enters no missing block beyond it.
uint64_t cnk_rx_window_end(zsk_usr_ops_t *ops);
void cnk_rx_write(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block, zsk_rx_report_t *out);
void cnk_rx_batch(zsk_usr_ops_t *ops);
void cnk_shutdown(zsk_usr_ops_t *ops, int how);
void cnk_stop(zsk_usr_ops_t *ops, int how);
void cnk_fini(zsk_usr_ops_t *ops);
void cnk_setopt(zsk_usr_ops_t *ops, int type, const uint32_t *value, zeltsk_socket_t *sock);

}  // namespace zsk
