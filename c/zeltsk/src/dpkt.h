// The codecs of the two data-path packets: the data packet's 12-byte header
// (kinds 0x58-0x5F and the final block's 0x78-0x7F) and the retransmission
// request 'R'. Building writes into a datagram from cmn_dg_alloc; parsing
// checks every length against the datagram before it reads.
#pragma once

#include <cstdint>

#include "blockno.h"
#include "dgram.h"

namespace zsk {

// Tick kinds of a data packet (bits of its type byte; at most one is set).
constexpr uint8_t DATA_TICK_NET = 1;
constexpr uint8_t DATA_TICK_REX = 2;
constexpr uint8_t DATA_TICK_VLINK = 4;

// The fields of a data packet's header (the session-id byte is packet
// processing's).
struct data_hdr_t {
  // type is the kind byte: 0x58 OR a tick kind, or 0x78 for the final block.
  uint8_t type;
  // tick is the tick value; its meaning follows the tick kind.
  uint16_t tick;
  // wire_block is the low 32 bits of the block number.
  uint32_t wire_block;
  // rex_index is 0 for a first transmission, else the index of the request.
  uint32_t rex_index;
};

// True for the final block's kinds 0x78-0x7F.
constexpr bool data_is_final(uint8_t type) {
  return (type & 0xF8) == 0x78;
}
// The tick a data packet carries, as the receiver classifies it: a
// retransmission-request tick, a network tick, a virtual-link tick.
constexpr bool data_has_rex_tick(uint8_t type) {
  return (type & 0xFA) == 0x5A;
}
constexpr bool data_has_net_tick(uint8_t type) {
  return (type & 0xF9) == 0x59;
}
constexpr bool data_has_vlink_tick(uint8_t type) {
  return (type & 0xFC) == 0x5C;
}

// Writes h into the header of dg, a datagram initialised for a data kind (its
// byte 1 is left alone).
void data_hdr_write(cmn_dg_t *dg, const data_hdr_t *h);
// Reads the header of the received data packet dg: 0, or EINVAL when it is not a
// data packet or shorter than its header.
int data_hdr_read(const cmn_dg_t *dg, data_hdr_t *h);

// Bytes of the 'R' header and of one entry; entries per packet.
constexpr uint32_t REXREQ_HDR_LEN = 12;
constexpr uint32_t REXREQ_ENTRY_LEN = 6;
constexpr uint32_t REXREQ_MAX_ENTRIES = 240;

// Appends one entry {wire block, entry index} to the 'R' datagram dg while the
// room left is at least an entry plus reserve bytes (the IP/UDP overhead and,
// when protected, the trailer): 0, or OX_EBUFFER (nothing written).
int rexreq_add(cmn_dg_t *dg, uint32_t reserve, uint32_t wire_block, uint16_t index);
// The entries rexreq_add can still append to dg with reserve bytes kept
// free (at most REXREQ_MAX_ENTRIES): a datagram smaller than the largest
// holds fewer than a full request.
uint32_t rexreq_room(const cmn_dg_t *dg, uint32_t reserve);
// Entries appended to dg so far.
uint16_t rexreq_count(const cmn_dg_t *dg);
// Completes the header of dg with tick, the entry count and seq.
void rexreq_finish(cmn_dg_t *dg, uint16_t tick, uint32_t seq);

// A parsed 'R' packet; entries point into the datagram.
struct rexreq_t {
  // tick is the low 16 bits of the receiver's tick when it built the packet.
  uint16_t tick;
  // count is the number of entries.
  uint16_t count;
  // seq is the request sequence number.
  uint32_t seq;
  // entries is the first entry (count x REXREQ_ENTRY_LEN bytes).
  const uint8_t *entries;
};

// Parses the 'R' datagram dg: 0, or EINVAL when it is no 'R' packet, is shorter
// than its header, or its payload is not exactly count entries.
int rexreq_parse(const cmn_dg_t *dg, rexreq_t *r);
// Entry i (below r->count) as sent: the wire block and the entry index.
void rexreq_entry(const rexreq_t *r, uint16_t i, uint32_t *wire_block, uint16_t *index);
// Entry i decoded against the sender's block numbers: 0 with *block and
// *index, or 34 when it names a block never sent (at or above next_new, or
// below block 0). Decoding never moves bn.
int rexreq_entry_block(const rexreq_t *r, uint16_t i, const zelt_blockno_t *bn, uint64_t next_new,
                       uint64_t *block, uint16_t *index);

}  // namespace zsk
