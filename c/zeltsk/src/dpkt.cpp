/*
 * Moves data headers and retransmission requests between structs and the big-endian bytes of a
 * datagram. A request is built by appending entries behind its header and then calling
 * rexreq_finish, which works out the count from the datagram's length. On receipt, rexreq_parse
 * must succeed before an entry is read, since the entry readers check no bounds.
 */
#include "dpkt.h"

#include <cerrno>

#include "oxplatform/oxerrno.h"
#include "pkt.h"
#include "wire_be.h"

namespace zsk {

void data_hdr_write(cmn_dg_t *dg, const data_hdr_t *h) {
  uint8_t *p = dg->start;
  p[0] = h->type;
  be_put(p + 2, h->tick, 2);
  be_put(p + 4, h->wire_block, 4);
  be_put(p + 8, h->rex_index, 4);
}

int data_hdr_read(const cmn_dg_t *dg, data_hdr_t *h) {
  // The length is tested first, so an empty datagram never has its type byte read.
  if (cmn_dg_len(dg) < PKT_DATA_HDR_LEN || !pkt_is_data(dg->start[0])) return EINVAL;
  const uint8_t *p = dg->start;
  h->type = p[0];
  h->tick = be_get16(p + 2);
  h->wire_block = be_get32(p + 4);
  h->rex_index = be_get32(p + 8);
  return 0;
}

int rexreq_add(cmn_dg_t *dg, uint32_t reserve, uint32_t wire_block, uint16_t index) {
  // The sum is taken in 64 bits, as a large reserve could wrap a 32-bit one and let the entry
  // through.
  if (cmn_dg_room(dg) < uint64_t{REXREQ_ENTRY_LEN} + reserve) return OX_EBUFFER;
  uint8_t *p = dg->data_end;
  be_put(p, wire_block, 4);
  be_put(p + 4, index, 2);
  dg->data_end += REXREQ_ENTRY_LEN;
  return 0;
}

uint32_t rexreq_room(const cmn_dg_t *dg, uint32_t reserve) {
  const size_t room = cmn_dg_room(dg);
  // Without this return the unsigned subtraction below could wrap. A 296-byte datagram has 284
  // left after its header; less a reserve of 28, 256 / 6 gives 42 entries.
  if (room <= reserve) return 0;
  const size_t n = (room - reserve) / REXREQ_ENTRY_LEN;
  return n < REXREQ_MAX_ENTRIES ? static_cast<uint32_t>(n) : REXREQ_MAX_ENTRIES;
}

uint16_t rexreq_count(const cmn_dg_t *dg) {
  return static_cast<uint16_t>(
      cmn_dg_len(dg) > REXREQ_HDR_LEN ? (cmn_dg_len(dg) - REXREQ_HDR_LEN) / REXREQ_ENTRY_LEN : 0);
}

void rexreq_finish(cmn_dg_t *dg, uint16_t tick, uint32_t seq) {
  uint8_t *p = dg->start;
  p[0] = PROTOCOL_REX_REQ;
  be_put(p + 2, tick, 2);
  be_put(p + 4, rexreq_count(dg), 2);
  be_put(p + 6, seq, 4);
  be_put(p + 10, 0, 2);
}

int rexreq_parse(const cmn_dg_t *dg, rexreq_t *r) {
  const size_t len = cmn_dg_len(dg);
  if (len < REXREQ_HDR_LEN || dg->start[0] != PROTOCOL_REX_REQ) return EINVAL;
  const uint8_t *p = dg->start;
  const uint16_t count = be_get16(p + 4);
  // Multiplying catches leftovers that a division would drop: 7 bytes after the header are not one
  // entry, though 7 / 6 is 1.
  if (len - REXREQ_HDR_LEN != size_t{count} * REXREQ_ENTRY_LEN) return EINVAL;
  r->tick = be_get16(p + 2);
  r->count = count;
  r->seq = be_get32(p + 6);
  r->entries = p + REXREQ_HDR_LEN;
  return 0;
}

void rexreq_entry(const rexreq_t *r, uint16_t i, uint32_t *wire_block, uint16_t *index) {
  const uint8_t *p = r->entries + size_t{i} * REXREQ_ENTRY_LEN;
  *wire_block = be_get32(p);
  *index = be_get16(p + 4);
}

int rexreq_entry_block(const rexreq_t *r, uint16_t i, const zelt_blockno_t *bn, uint64_t next_new,
                       uint64_t *block, uint16_t *index) {
  uint32_t w;
  // This fills *index even when the block is refused below, so only a return of 0 makes the
  // outputs usable.
  rexreq_entry(r, i, &w, index);
  if (zelt_blockno_decode(bn, &w, block) != 0 || *block >= next_new) return ERANGE;
  return 0;
}

}  // namespace zsk
