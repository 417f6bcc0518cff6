#include "rx_io.h"

#include <algorithm>
#include <cmath>

#include "dgram.h"
#include "pkt.h"
#include "rx.h"
#include "usr_ops.h"

namespace zsk {
namespace {

// The level: the blocks the reader was told of RX_IO_AGE_US or more ago and
// has not read, over the receive window as it stands (the limit is a full
// window). Blocks the stream has not told the reader of yet do not count:
// it tells of new blocks in batches (a thousand at a time, some 120 ms at
// 100 Mbit/s), and a reader that keeps up reads each batch at once. Blocks
// held beyond a gap do not count either: they wait for a retransmission,
// not for the reader, and a lower rate would only slow the retransmission
// down.
void level_of(void *user, float *level, float *limit, float *queue) {
  rx_io_t *io = &(*static_cast<rx_t *const *>(user))->io;
  const rx_t *rx = io->self;
  zsk_usr_mem_t mem{};
  rx->ops->mem(rx->ops, &mem);
  if (io->now_us - io->mark_us >= RX_IO_AGE_US) {
    io->head = io->mark;
    io->head_us = io->mark_us;
    io->mark = mem.rx_told;
    io->mark_us = io->now_us;
  }
  const uint64_t waiting =
      io->head > mem.rx_next ? (io->head - mem.rx_next) * cmn_dg_block_footprint(io->block) : 0;
  const double fill =
      mem.rx_window != 0
          ? std::min(1.0, static_cast<double>(waiting) / static_cast<double>(mem.rx_window))
          : 1.0;
  const double faded = std::min<double>(io->level, RX_IO_BASE_LEVEL) *
                       std::exp(-static_cast<double>(io->now_us - io->level_us) /
                                static_cast<double>(RX_IO_MEMORY_US));
  io->level = static_cast<float>(std::max(fill, faded));
  io->level_us = io->now_us;
  *level = io->level;
  if (limit != nullptr) *limit = 1.0f;
  if (queue != nullptr) *queue = 0.0f;
}

}  // namespace

bool rx_io_init(rx_io_t *io, rx_t *rx, uint32_t block) {
  *io = rx_io_t{};
  if (rx->ops->mem == nullptr) return false;
  io->self = rx;
  io->block = block;
  io->source.io_rate = rx->rate_params.target / 8;
  io->source.threshold = RX_IO_THRESHOLD;
  io->source.base_level = RX_IO_BASE_LEVEL;
  io->source.callback = level_of;
  io->source.user_data = &io->self;
  return true;
}

void rx_io_prepare(rx_io_t *io, zelt_rate_params_t *p, uint64_t now_us) {
  const rx_t *rx = io->self;
  io->now_us = now_us;
  zsk_usr_mem_t mem{};
  rx->ops->mem(rx->ops, &mem);
  // The pace counts the bytes the reader's blocks took up; the rate counts
  // the blocks' bytes on the wire.
  const uint32_t block = io->block;
  const double bps = static_cast<double>(mem.rx_pace) * 8.0 * (block + PKT_DATA_HDR_LEN) /
                     static_cast<double>(cmn_dg_block_footprint(block)) / 4.0;
  p->min = std::max(p->min, std::min<uint64_t>(static_cast<uint64_t>(bps), p->target));
}

}  // namespace zsk
