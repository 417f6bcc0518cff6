// The receiver's IO level: how far its reader has fallen behind, which the
// IO rate module turns into a lower granted rate, so that a slow reader slows
// its sender instead of filling the receive window. Runs inside the
// receiver's rate control, under the socket mutex.
#pragma once

#include <cstdint>

#include "zeltrc/zelt_rate_api.h"
#include "zeltrc/zelt_rate_sources.h"

namespace zsk {

struct rx_t;

// The module's threshold and base level, over a level that is the fill of the
// receive window as it stands with blocks the reader was told of and has not
// read. The base level is where a reader that falls behind settles: above it
// each update lowers the granted rate by (1 - level) / (1 - RX_IO_BASE_LEVEL),
// down to nothing at a full window; below it the same factor raises it, by at
// most 4/3 per update. A reader that keeps up reads what it is told of at once,
// and leaves at most what arrives in one of its pauses waiting, little of it
// for longer than RX_IO_AGE_US: its level stays below the threshold and the
// module offers the target rate. One whose pauses are longer (a gateway's
// session whose write downstream stalls, as TCP does on a host under TCP memory
// pressure) is held back at each such pause: on a short path many updates lower
// the rate within one pause, and the level's memory lets it up slowly
// (results/findings.md). The window of a reader that falls behind does not grow
// (it takes little per round trip): it fills at the sender's rate, so the
// threshold is just above 0 to stop the rate's growth at once, before the rate
// of a long fast path has run up far enough to fill the window before a cut
// reaches the sender. A reader that reads in bursts, with nothing waiting right
// after each, is not let go at once (see RX_IO_MEMORY_US).
constexpr float RX_IO_THRESHOLD = 0.01f;
constexpr float RX_IO_BASE_LEVEL = 0.25f;
// Unread data counts toward the level once it has waited this long: a reader
// that keeps up reads within it, whatever a gap just filled brought.
constexpr uint64_t RX_IO_AGE_US = 10000;
// Once the reader has caught up, the level it had (at most the base level)
// fades over this time constant instead of dropping to 0: the rate is let
// up gently, not handed back to the network module at once, which ran up to
// the target meanwhile.
constexpr uint64_t RX_IO_MEMORY_US = 1000000;

// The IO module's state, embedded in the receiver.
struct rx_io_t {
  /* private: guarded by the socket mutex */
  // source is what the module reads; its user data points at self.
  zelt_rate_io_source_t source;
  // self is the owning receiver: the module's user data must not be the
  // receiver itself, which every update passes as its context, so that all
  // its updates are short ones.
  rx_t *self;
  // module is the IO rate module (owned by the receiver's set), or null
  // when the data source has no window to tell.
  zelt_rate_module_t *module;
  // block is the receiving direction's data block size.
  uint32_t block;
  // level is the level last reported and level_us its time (manager time,
  // us); now_us is the time of the update under way.
  float level;
  uint64_t level_us;
  uint64_t now_us;
  // head and mark are the head the reader was told of (zsk_usr_mem_t's
  // rx_told) sampled at head_us and mark_us, at least RX_IO_AGE_US apart;
  // head is the older sample.
  uint64_t head;
  uint64_t head_us;
  uint64_t mark;
  uint64_t mark_us;
};

// Fills io's source for receiver rx, whose blocks are block bytes: true when
// its data source can tell its fill, so that the module is to be made.
bool rx_io_init(rx_io_t *io, rx_t *rx, uint32_t block);
// Before each due update of the module at now_us: its parameters p get as
// their least rate a quarter of the reader's own pace, so that a reader that
// takes what waits in bursts never leaves the rate down where updates come a
// packet a second, too rarely to learn of its next read.
void rx_io_prepare(rx_io_t *io, zelt_rate_params_t *p, uint64_t now_us);

}  // namespace zsk
