// The control message 'S': its components as plain values, the codec that
// writes and reads them, and the checks that a received message and its
// values pass before the control channel applies them. No state of the
// channel lives here: the caller passes in what a check needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "rate_params.h"
#include "seq_window.h"
#include "xfer_stats.h"
#include "zeltrc/zelt_rate_api.h"

namespace zsk {

// Component flags of the message header, one per component kind.
constexpr uint32_t CTRL_NET_TICK_REQ = 0x1;
constexpr uint32_t CTRL_RATEPARAMS_UPDATE = 0x4;
constexpr uint32_t CTRL_RATEADAPT_UPDATE = 0x8;
constexpr uint32_t CTRL_RATEPARAMS_ACK = 0x20;
constexpr uint32_t CTRL_KEEPALIVE = 0x40;
constexpr uint32_t CTRL_VLINK_UPDATE = 0x80;
constexpr uint32_t CTRL_PROG_ACK = 0x400;
// Every component flag.
constexpr uint32_t CTRL_ALL = 0x4ED;

// Component tags.
constexpr uint8_t CTRL_TAG_NET_TICK_REQ = 0x60;
constexpr uint8_t CTRL_TAG_RATEPARAMS_UPDATE = 0x63;
constexpr uint8_t CTRL_TAG_RATEPARAMS_ACK = 0x64;
constexpr uint8_t CTRL_TAG_RATEADAPT_UPDATE = 0x65;
constexpr uint8_t CTRL_TAG_KEEPALIVE = 0x66;
constexpr uint8_t CTRL_TAG_VLINK_UPDATE = 0x67;
constexpr uint8_t CTRL_TAG_106 = 0x6a;
constexpr uint8_t CTRL_TAG_PROG_ACK = 0x6b;

// Bytes of the header before the components.
constexpr size_t CTRL_HDR_LEN = 16;
// Bytes of a message with every component.
constexpr size_t CTRL_MSG_MAX = 202;
// How fast the peer may count its messages' check sequence (seq_window.h):
// it builds one message a pass of its send thread when something is asked
// for, in practice at most two a millisecond, and at least one a second; a
// gate's credit grows to the numbers of a minute of messages lost in a row,
// beyond the 60 s after which a silent peer is given up. A connection starts
// with the credit of a few messages the peer may have sent before its first
// one arrived, and no more than that outlives a message taken: 32 ms of
// messages that overtook one another on the way.
constexpr uint64_t CTRL_SEQ_START_CREDIT = 256;
constexpr seq_pace_t CTRL_SEQ_PACE{8, CTRL_SEQ_START_CREDIT, 8 * 60000};
// The highest pacing rate (bit/s) the sender's arithmetic holds: its batch
// computation multiplies the rate by about 5,000, which stays inside 64 bits
// up to about 3.6e15.
constexpr uint64_t ZSK_RATE_CEILING = 1000000000000000ull;

// One direction of a rate-parameters update.
struct ctrl_rate_block_t {
  // target is the target rate (bit/s).
  uint64_t target;
  // min is the minimum rate (bit/s).
  uint64_t min;
  // policy_code is the policy code (0 fixed, 3 high, 4 fair, 5 low).
  uint32_t policy_code;
  // cap_target is the administrative target cap (bit/s); peers ignore it.
  uint64_t cap_target;
};

// The rate-parameters update component (tag 0x63).
struct ctrl_rateparams_t {
  // neg_no is the sender's negotiation number.
  uint32_t neg_no;
  // ack_no is the number the sender acknowledges.
  uint32_t ack_no;
  // phaseno is the sender's phase number.
  uint32_t phaseno;
  // rx is the sender's receive direction.
  ctrl_rate_block_t rx;
  // tx is the sender's transmit direction.
  ctrl_rate_block_t tx;
};

// One virtual-link record of the virtual-link update.
struct ctrl_vlink_peer_t {
  // id is the virtual-link id.
  uint16_t id;
  // enabled tells that the link is in use.
  uint8_t enabled;
  // swarm is the link's swarm size.
  uint16_t swarm;
  // capacity is the link's capacity (bit/s).
  uint64_t capacity;
};

// The progress acknowledgement component (tag 0x6b), from the sender's point
// of view.
struct ctrl_prog_t {
  // tx_sent is the number of packets the sender's transmitter has sent.
  uint64_t tx_sent;
  // end is the sender's receiver's end (one past its last block; all ones
  // while unknown).
  uint64_t end;
  // next_scan is the receiver's next_scan.
  uint64_t next_scan;
  // delivered_head is the receiver's delivered_head.
  uint64_t delivered_head;
  // sink_rcvd is the byte count of the receiver's data sink.
  uint64_t sink_rcvd;
  // sink_read is the byte count the receiver's user has read.
  uint64_t sink_read;
  // dur_ms is the receive duration in ms.
  uint64_t dur_ms;
  // srtt_ms is the receiver's smoothed RTT in ms.
  uint32_t srtt_ms;
};

// How many leading fields of each component a decoded message holds. An
// entry may end early at a field boundary; the fields after its end are
// absent and must not be applied.
struct ctrl_fields_t {
  // rp counts the fields of the rate-parameters update (0 to 11, in wire
  // order: neg_no, ack_no, phaseno, then rx and tx with four each).
  uint8_t rp;
  // ack is 1 when the rate-parameters ack holds its number.
  uint8_t ack;
  // rate is 1 when the rate adaptation holds its rate.
  uint8_t rate;
  // vlink counts the fields of the virtual-link update (0 to 8).
  uint8_t vlink;
  // keepalive is 1 when the keepalive holds its counter.
  uint8_t keepalive;
  // prog counts the fields of the progress acknowledgement (0 to 8).
  uint8_t prog;
  // c106 is 1 when an entry of tag 0x6a held its u16.
  uint8_t c106;
};

// A control message as values. For building, flags names the components to
// write; decoding fills everything it finds.
struct ctrl_msg_t {
  // sess_id is the session-id byte (packet post-processing overwrites it).
  uint8_t sess_id;
  // seq is the message sequence.
  uint32_t seq;
  // flags holds the component flags of the header.
  uint32_t flags;
  // check_seq is the check sequence, from which stale messages are told.
  uint32_t check_seq;
  // tick is the network-tick request: the low 16 bits of a millisecond tick.
  uint16_t tick;
  // rp is the rate-parameters update.
  ctrl_rateparams_t rp;
  // rp_ack is the acknowledged negotiation number.
  uint32_t rp_ack;
  // rate is the rate the sender's receiver grants (bit/s).
  uint64_t rate;
  // vl_tx and vl_rx are the sender's transmit-link and receive-link records.
  ctrl_vlink_peer_t vl_tx;
  ctrl_vlink_peer_t vl_rx;
  // keepalive is the keepalive counter.
  uint32_t keepalive;
  // prog is the progress acknowledgement.
  ctrl_prog_t prog;
  // c106 is the value of an entry of tag 0x6a (read, never written).
  uint16_t c106;
  // seen holds, after decoding, the component flags of the entries found (a
  // tick request counts as found when its header flag is set).
  uint32_t seen;
  // nf counts, after decoding, the fields each entry held.
  ctrl_fields_t nf;
};

// Results of ctrl_msg_decode.
enum ctrl_msg_rc : int {
  // CTRL_MSG_OK: every entry read cleanly.
  CTRL_MSG_OK = 0,
  // CTRL_MSG_RUNT: shorter than the header; nothing decoded.
  CTRL_MSG_RUNT = 1,
  // CTRL_MSG_MALFORMED: an entry broke the framing. The header and the
  // entries before the fault are decoded, and the control channel keeps them
  // as it would have applied them, but runs no negotiation step.
  CTRL_MSG_MALFORMED = 2,
};

// Writes the components that m->flags names, in wire order, after the
// header; the header's flags are those of the components written. Returns
// the message length, or 0 when room is below it (nothing useful written).
size_t ctrl_msg_encode(const ctrl_msg_t *m, uint8_t *buf, size_t room);

// Decodes len bytes of a received message into *out (zeroed first), never
// reading past len. Logs a runt ("%sctrl  runt pdu len %zu") and a broken
// entry ("%sctrl parse: %s") at level 1 with prefix (null: ""). Components
// are read only when a flag other than the tick request's is set. With
// faults (borrowed, may be null) runts and broken entries are counted there
// and their lines logged at powers of two only, with the count. Returns a
// ctrl_msg_rc.
int ctrl_msg_decode(const char *prefix, const uint8_t *msg, size_t len, ctrl_msg_t *out,
                    uint32_t *faults = nullptr);

// Why a decoded message cannot come from the peer, or null when it can: it
// carries a value no peer sends. A progress acknowledgement never goes
// beyond sent, the first block this end's sender never sent (nor its
// delivered head beyond its scan position), and a rate-parameters update
// never asks for a target rate of 0, which would hold a sender back for
// good. Such a message is forged or corrupt, and nothing of it is applied.
const char *ctrl_msg_implausible(const ctrl_msg_t *m, uint64_t sent);

// The rate block of one direction for an update: params' target, minimum and
// policy code, caps' target (0 when caps is null).
ctrl_rate_block_t ctrl_rate_block(const zsk_rate_params_t *params, const zsk_rate_params_t *caps);

// This end's progress acknowledgement: tx_sent from the sender's statistics,
// end, next_scan and delivered_head from the receiver, the byte counts and
// the smoothed RTT from the receiver's statistics, and the receive duration
// at now_tick.
ctrl_prog_t ctrl_prog_ack(uint64_t tx_sent, uint64_t end, uint64_t next_scan,
                          uint64_t delivered_head, const zsk_rx_stats_t *rx, uint64_t now_tick);

// Applies a decoded rate-parameters update, field by field as present: the
// numbers to *peer_neg_no, *peer_ack_no and *phaseno; the sender's receive
// block to tx (this end's transmit parameters), its transmit block to rx.
// The receive block's policy code counts as 0 (fixed) when the entry ends
// before it; the transmit block's is applied only when present. Unknown codes
// are logged and change nothing. Does nothing without the entry.
void ctrl_rateparams_apply(const ctrl_msg_t *m, uint32_t *peer_neg_no, uint32_t *peer_ack_no,
                           uint32_t *phaseno, zsk_rate_params_t *tx, zsk_rate_params_t *rx);

// A pacing rate granted by the peer, made safe to send at: lowered to
// params' target, raised to its minimum, then held at most at caps' target
// (when caps is given and its target non-zero) and at ZSK_RATE_CEILING.
uint64_t zsk_rate_clamp(uint64_t rate, const zsk_rate_params_t *params,
                        const zsk_rate_params_t *caps);

// The lowest rate a peer's rate control grants (bit/s): its modules never go
// below about a packet a second.
constexpr uint64_t CTRL_GRANT_FLOOR = ZELT_RATE_FLOOR;

// The rate a decoded message grants (bit/s), or 0 when it grants none. A
// receiver grants only once it has started, and its rate control grants no
// less than CTRL_GRANT_FLOOR: a 0 is no peer's grant, and a lower value
// counts as that floor. Held at most at ZSK_RATE_CEILING.
inline uint64_t ctrl_grant(const ctrl_msg_t *m) {
  if ((m->seen & CTRL_RATEADAPT_UPDATE) == 0 || m->nf.rate == 0 || m->rate == 0) return 0;
  return std::min(std::max(m->rate, CTRL_GRANT_FLOOR), ZSK_RATE_CEILING);
}

// The transmitter's rate after a decoded message: the rate it grants
// (ctrl_grant) when it grants one, else cur, through zsk_rate_clamp. cur
// unchanged without the entry.
uint64_t ctrl_rateadapt_apply(const ctrl_msg_t *m, uint64_t cur, const zsk_rate_params_t *params,
                              const zsk_rate_params_t *caps);

// Applies a decoded progress acknowledgement, field by field as present:
// the peer's packet count to *peer_sent (the receiver's), its end to
// *done_limit, next_scan to *ack_hi and delivered_head to *acked (the
// transmitter's), the rest to the sender's statistics. ack_hi and acked are
// held at most at sent, the transmitter's first block never sent, so a peer
// cannot make the sender free data it has not sent; neither ever goes back.
// Does nothing without the entry.
void ctrl_prog_apply(const ctrl_msg_t *m, uint64_t sent, uint64_t *peer_sent, uint64_t *done_limit,
                     uint64_t *ack_hi, uint64_t *acked, zsk_tx_stats_t *stats);

}  // namespace zsk
