// Transmit buffers: one per accepted write, holding a copy of its bytes until
// its last block is acknowledged. A write of a bulk transfer is typically a
// few hundred KiB; allocating and freeing one per write lets the allocator
// hand the pages back to the system and fault them in again for the next
// write, so the buffers of finished writes are kept for the writes that
// follow, and given back once they have stayed idle for a while.
#pragma once

#include <cstdint>

#include "dgram.h"

namespace zsk {

// One accepted write: this header followed by its bytes in one allocation.
// The stream holds it until its last block is acknowledged, and every data
// packet that borrows one of its blocks until the packet is sent: the last of
// them frees it and gives its bytes back to the process's budget.
struct tx_buf_t {
  // lend counts the holders (the stream's ring and the packets).
  cmn_dg_lend_t lend;
  // first is the number of the write's first block.
  uint64_t first;
  // last is the number of its last block.
  uint64_t last;
  // len is the number of data bytes.
  int32_t len;
  // cap is the number of data bytes the allocation has room for: len, or a
  // little more when the buffer was one a finished write left behind.
  int32_t cap;
  uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
  // The bytes the buffer takes up: its header and its room.
  uint64_t footprint() const { return sizeof(tx_buf_t) + static_cast<uint64_t>(cap); }
};

// Buffers of at least this many data bytes are kept for later writes when
// freed; smaller ones come cheaply from the allocator's own lists.
constexpr int32_t TX_BUF_KEEP_LEAST = 64 * 1024;
// The most bytes of idle buffers kept, in all, and the most buffers.
constexpr uint64_t TX_BUF_IDLE_MOST = uint64_t{32} << 20;
constexpr unsigned TX_BUF_IDLE_SLOTS = 64;

// A transmit buffer holding a copy of src[0, len) from block first on: last =
// first + (len - 1) / block_size when len and block_size are not 0, else
// first. An idle buffer with room for len and at most a quarter more is
// taken first. Its one holder is the caller; when the last holder lets go,
// its footprint goes back to the process's budget and the buffer is freed
// (tx_buf_free). Null when memory is exhausted.
tx_buf_t *tx_buf_alloc(const void *src, int32_t len, uint64_t first, uint32_t block_size);
// Frees b (null: nothing), keeping it idle for a later write when it is
// large enough and there is room.
void tx_buf_free(tx_buf_t *b);
// Frees the idle buffers that stayed idle since the last trim: the bytes
// freed.
uint64_t tx_buf_trim();
// True while idle buffers are kept (read without the lock, to decide whether
// a trim is worth a wake-up).
bool tx_buf_idle();

}  // namespace zsk
