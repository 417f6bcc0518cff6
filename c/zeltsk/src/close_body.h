// The body of the close 'F' and the close-ack 'G': the final statistics each
// side tells the other when a connection ends, as a record, its 128-byte
// wire form and its debug log line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xfer_stats.h"

namespace zsk {

// Bytes of a close or close-ack.
constexpr size_t CLOSE_BODY_LEN = 128;

// The final statistics of one side, as its close exchange started.
struct zsk_close_stats_t {
  // rtt is the receiver's NET retransmission time-out (ms).
  uint32_t rtt;
  // rex_rtt is the retransmission table's REX time-out (ms).
  uint32_t rex_rtt;
  // rx_rex_rqs is the number of 'R' packets the receiver sent.
  uint64_t rx_rex_rqs;
  // rx_blk_tot is the number of data packets received.
  uint64_t rx_blk_tot;
  // rx_blk_drp is the number of data packets not stored.
  uint64_t rx_blk_drp;
  // rx_byt_tot is the receiver's claim-time byte count.
  uint64_t rx_byt_tot;
  // rx_byt_use is the number of bytes delivered to the data sink.
  uint64_t rx_byt_use;
  // tx_rex_rqs is the number of 'R' packets the sender processed.
  uint64_t tx_rex_rqs;
  // tx_blk_tot is the number of data packets sent.
  uint64_t tx_blk_tot;
  // tx_blk_rex is the number of retransmissions sent.
  uint64_t tx_blk_rex;
  // tx_byt_tot is the number of bytes sent.
  uint64_t tx_byt_tot;
  // tx_byt_rex is the number of retransmitted bytes.
  uint64_t tx_byt_rex;
  // tx_byt_org is the number of first-transmission bytes.
  uint64_t tx_byt_org;
  // tx_blk_dup is the number of repeats of the last block while starved.
  uint64_t tx_blk_dup;
  // ctl_sent is the number of control messages sent.
  uint64_t ctl_sent;
  // ctl_rcvd is the number of control messages received.
  uint64_t ctl_rcvd;
};

// The local statistics from the sender's and the receiver's records, the two
// time-outs (ms) and the control channel's message counts.
zsk_close_stats_t close_stats_fill(const zsk_tx_stats_t *tx, const zsk_rx_stats_t *rx,
                                   uint32_t rtt_ms, uint32_t rex_rtt_ms, uint64_t ctl_sent,
                                   uint64_t ctl_rcvd);

// Writes a close (kind 0x46) or close-ack (0x47) with the close sequence seq
// and the statistics st into buf. Returns CLOSE_BODY_LEN, or 0 when room is
// smaller or the kind is neither.
size_t close_body_encode(uint8_t kind, uint8_t sess_id, uint32_t seq, const zsk_close_stats_t *st,
                         uint8_t *buf, size_t room);

// Reads a received close or close-ack of len bytes: its kind, close sequence
// and statistics (each out may be null). 0, or EINVAL when it is shorter than
// CLOSE_BODY_LEN or of another kind (nothing written).
int close_body_decode(const uint8_t *buf, size_t len, uint8_t *kind, uint32_t *seq,
                      zsk_close_stats_t *st);

// Logs st at level 4 as the close exchange shows both sides' statistics:
// "%sshutdown %s tx(...) rx(...) ctl(...)" with prefix (null: "") and who
// ("PEER" or "LOCL").
void close_stats_log(const char *prefix, const char *who, const zsk_close_stats_t *st);

}  // namespace zsk
