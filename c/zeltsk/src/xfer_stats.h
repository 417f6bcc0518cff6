// The statistics records of a connection's two data directions. The sender
// and the receiver count into them, the control channel writes the peer's
// progress into the sender's record, and the close exchange and the session
// logs read both.
#pragma once

#include <cmath>
#include <cstdint>

namespace zsk {

// Statistics of the sending direction.
struct zsk_tx_stats_t {
  // blk_tot is the number of data packets sent.
  uint64_t blk_tot;
  // blk_org is the number of first transmissions sent.
  uint64_t blk_org;
  // blk_rex is the number of retransmissions sent.
  uint64_t blk_rex;
  // blk_dup is the number of repeats of the last block while starved.
  uint64_t blk_dup;
  // byt_tot is the number of payload bytes sent.
  uint64_t byt_tot;
  // byt_rex is the number of retransmitted payload bytes.
  uint64_t byt_rex;
  // byt_org is the number of first-transmission payload bytes.
  uint64_t byt_org;
  // start_tick is the millisecond tick at which the sender started; 0: not
  // started.
  uint64_t start_tick;
  // done_tick is the tick of the last batch when the sender first counted as
  // done; 0 until then.
  uint64_t done_tick;
  // rex_invalid counts 'R' packets whose length did not match their count.
  uint32_t rex_invalid;
  // rex_taken counts request entries taken into the retransmission tree.
  uint32_t rex_taken;
  // rex_pending counts request entries for blocks already pending.
  uint32_t rex_pending;
  // rex_rqs counts the 'R' packets processed.
  uint64_t rex_rqs;
  // peer_byt_rcvd is the byte count of the peer's data sink, from its last
  // progress acknowledgement.
  uint64_t peer_byt_rcvd;
  // peer_byt_read is the byte count the peer's user has read (same source).
  uint64_t peer_byt_read;
  // peer_dur_ms is the peer's receive duration in ms (same source).
  uint64_t peer_dur_ms;
  // peer_srtt_ms is the peer's smoothed RTT in ms (same source).
  uint32_t peer_srtt_ms;
};

// Statistics of the receiving direction.
struct zsk_rx_stats_t {
  // blk_tot is the number of data packets received.
  uint64_t blk_tot;
  // blk_drp is the number of packets not stored (duplicates and refused
  // claims).
  uint64_t blk_drp;
  // byt_tot is the claim-time byte count: bytes copied at claim plus the whole
  // payload of every packet not stored.
  uint64_t byt_tot;
  // byt_use is the number of bytes delivered to the data sink.
  uint64_t byt_use;
  // blk_org is the number of first transmissions stored.
  uint64_t blk_org;
  // blk_rex is the number of retransmitted packets received.
  uint64_t blk_rex;
  // rex_rqs is the number of 'R' packets sent.
  uint64_t rex_rqs;
  // sink_rcvd is the data sink's count of bytes received (from its report).
  uint64_t sink_rcvd;
  // sink_read is the data sink's count of bytes the reader consumed.
  uint64_t sink_read;
  // srtt_ms is the smoothed NET RTT in ms, refreshed every second.
  uint32_t srtt_ms;
  // start_tick is the millisecond tick at which the receiver started; 0: not
  // started.
  uint64_t start_tick;
  // done_tick is the tick of the last block written when the receiver first
  // counted as done; 0 until then.
  uint64_t done_tick;
  // blk_ooo counts first transmissions that arrived out of order.
  uint32_t blk_ooo;
  // rex_add_fail counts failed additions to the retransmission table.
  uint32_t rex_add_fail;
  // rex_released counts table entries released because the block arrived.
  uint32_t rex_released;
  // rex_requested counts table entries put into 'R' packets.
  uint32_t rex_requested;
  // blk_missing counts blocks found missing.
  uint64_t blk_missing;
  // blk_dup counts duplicate packets.
  uint64_t blk_dup;
  // blk_dup_last counts duplicates of the block just below next_scan (the
  // sender's repeats of its last block).
  uint64_t blk_dup_last;
  // rex_full counts table-full events.
  uint32_t rex_full;
  // blk_beyond_final counts packets beyond the final block.
  uint32_t blk_beyond_final;
  // blk_dup_final counts duplicate final packets.
  uint32_t blk_dup_final;
  // rex_rtt_min and rex_rtt_max are the REX RTT extremes of the current
  // statistics interval (ms).
  uint32_t rex_rtt_min;
  uint32_t rex_rtt_max;
  // net_rtt_min and net_rtt_max are the NET RTT extremes of the interval.
  uint32_t net_rtt_min;
  uint32_t net_rtt_max;
  // ooo_rtt_min and ooo_rtt_max are the OOO RTT extremes of the interval.
  uint32_t ooo_rtt_min;
  uint32_t ooo_rtt_max;
  // brtt_resets counts base-RTT resets of the interval.
  uint32_t brtt_resets;
  // blk_oversize counts data packets dropped because their payload was
  // larger than the block size the connection agreed on.
  uint64_t blk_oversize;
  // blk_final_far counts final blocks dropped as further beyond the newest
  // block the peer sent than it can have sent since (never under packet
  // protection).
  uint64_t blk_final_far;
};

// The time a direction has been transferring, in ms: 0 without a start
// tick; done - start once done is later than start; else now - start, or 0
// when now is not later.
inline uint64_t zsk_elapsed_ms(uint64_t start_tick, uint64_t done_tick, uint64_t now_tick) {
  if (start_tick == 0) return 0;
  if (done_tick > start_tick) return done_tick - start_tick;
  return now_tick > start_tick ? now_tick - start_tick : 0;
}

// A millisecond figure held in floating point (an estimator's RTT or time-out)
// as the u32 that the wire and the logs carry: truncated toward zero, 0 for
// negative values and NaN, saturated at the largest u32.
inline uint32_t zsk_ms_u32(double ms) {
  if (!(ms > 0.0)) return 0;
  if (ms >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(std::trunc(ms));
}

}  // namespace zsk
