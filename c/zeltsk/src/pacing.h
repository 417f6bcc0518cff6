// The arithmetic of paced sending and paced retransmission requests, as pure
// functions: batch size and period at a rate, the pacing step that carries
// sleep time and debt from one batch to the next, the TX timer's due test and
// re-arm delay, and the receiver's request poll interval and budget. Every
// product is formed in 128 bits and every result clamped to its field, so no
// rate, packet size or elapsed time a peer or a pause can produce wraps.
#pragma once

#include <cstdint>

namespace zsk {

// Microseconds before the planned time at which a batch is sent anyway: the
// TX timer has millisecond granularity.
constexpr uint32_t TX_EARLY_US = 900;
// A batch carries about this many microseconds of sending. Two milliseconds
// keep a batch within what a receiving socket holds at several Gbit/s (a
// 5 Gbit/s batch is about 850 datagrams) while the TX timer, which runs every
// millisecond, can still send a batch early after a late one and so keep the
// rate; at one millisecond a late tick would be rate lost for good.
constexpr uint32_t TX_BATCH_US = 2000;
// Debt is capped at this many batch periods.
constexpr uint32_t TX_DEBT_PERIODS = 128;
// Entries per retransmission request packet.
constexpr uint32_t RX_REX_MAX_ENTRIES = 240;
// The receiver's request poll period at rates where a block takes at most it.
constexpr uint32_t RX_POLL_US = 10000;

// Packets per batch and microseconds between batches.
struct tx_batch_t {
  // size is the number of packets per batch.
  uint32_t size;
  // period_us is the time between two batches.
  uint32_t period_us;
};

// pkt_size x 8,000,000: divided by a rate in bit/s it gives the microseconds
// one packet of pkt_size bytes takes.
uint64_t tx_ipd_const(uint64_t pkt_size);

// The batch at rate bit/s (not 0) for packets of pkt_size bytes:
// disable_batching gives one packet per period; a non-zero batch_sz_opt fixes
// the size; otherwise one packet at a time once a packet takes TX_BATCH_US or
// more, else batches of about TX_BATCH_US.
tx_batch_t tx_batch_calc(uint64_t pkt_size, uint64_t rate, bool disable_batching,
                         uint32_t batch_sz_opt);

// The pacing state carried between batches.
struct tx_pace_t {
  // sleep_left is the time from the last batch until the next one is due (us).
  uint32_t sleep_left;
  // debt is the time the sender is behind its schedule (us).
  uint32_t debt;
};

// True when a batch is due elapsed_us after the last one: the clock went
// backwards (elapsed_us < 0; the caller logs it), the planned time passed, or
// it is less than TX_EARLY_US away.
bool tx_batch_due(int64_t elapsed_us, uint32_t sleep_left);

// Advances the pacing state after a batch sent elapsed_us after the previous
// one (a negative time counts as 0), with batches due every period_us.
void tx_pace_step(tx_pace_t *p, int64_t elapsed_us, uint32_t period_us);

// Milliseconds until the TX timer should run again, elapsed_us after the last
// batch: 1 when the batch is overdue or the clock went backwards, else the
// time left rounded, at least 1.
uint32_t tx_rearm_delay_ms(int64_t elapsed_us, uint32_t sleep_left);

// The receiver's request pacing.
struct rx_poll_t {
  // poll_us is the REX timer period.
  uint32_t poll_us;
  // rex_budget is the number of entries to request per round.
  uint32_t rex_budget;
};

// The poll period and budget at target bit/s (not 0) for blocks of
// in_block_size bytes: every 10 ms as many entries as the target rate delivers
// in that time (at most 240), or one entry per block time once a block takes
// longer than 10 ms.
rx_poll_t rx_calc_rex_poll_int(uint32_t in_block_size, uint64_t target);

// The blocks that rate bit/s delivers in elapsed_us: the entries one request
// round may ask for. Clamped to 32 bits; 0 when the block size is 0.
uint32_t rx_rex_budget(uint64_t elapsed_us, uint64_t rate, uint32_t in_block_size);

}  // namespace zsk
