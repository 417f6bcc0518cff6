// Retransmission requests as the sender handles them: the first 8 input bytes
// are the sender's highest block sent (big-endian), the 9th the size of its
// pending-retransmission tree, the rest the datagram. Every entry taken must
// name a block already sent; the tree must give them back in ascending order;
// a parsed packet must build back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "blockno.h"
#include "dgram.h"
#include "dpkt.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "rbt.h"
#include "sock.h"

using namespace zsk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 9) return 0;
  ox_log_set_level(-1);
  uint64_t highest = 0;
  for (int i = 0; i < 8; ++i) highest = highest << 8 | data[i];
  if (highest == UINT64_MAX) return 0;
  const zelt_blockno_t bn{highest};
  const uint64_t next_new = highest + 1;
  const uint32_t nodes = data[8];
  data += 9;
  size -= 9;

  // The datagrams' owner; one zeroed record serves every input.
  static zeltsk_socket_t *const rec = zsk_sock_alloc();
  zeltsk_socket_t &s = *rec;
  // An exact-size buffer, so that any read past the datagram is caught.
  cmn_dg_t *dg = cmn_dg_alloc(&s, 0, static_cast<uint32_t>(size));
  if (dg == nullptr) return 0;
  dg->buf_end = dg->begin + size;
  if (size > 0) memcpy(dg->begin, data, size);
  dg->data_end = dg->begin + size;

  rexreq_t r;
  if (rexreq_parse(dg, &r) == 0) {
    if (size != REXREQ_HDR_LEN + size_t{r.count} * REXREQ_ENTRY_LEN) abort();
    zsk_rbt_t *tree = zsk_rbt_init("", nodes);
    cmn_dg_t *copy = cmn_dg_alloc(&s, PROTOCOL_REX_REQ, static_cast<uint32_t>(size));
    for (uint16_t i = 0; i < r.count; ++i) {
      uint32_t w;
      uint16_t idx;
      rexreq_entry(&r, i, &w, &idx);
      if (rexreq_add(copy, 0, w, idx) != 0) abort();
      uint64_t b;
      if (rexreq_entry_block(&r, i, &bn, next_new, &b, &idx) != 0) continue;
      if (b >= next_new || static_cast<uint32_t>(b) != w) abort();
      if (tree != nullptr && zsk_rbt_count(tree) < nodes) {
        const int rc = zsk_rbt_insert(tree, b, idx, r.tick);
        if (rc != 0 && rc != ZSK_RBT_EXISTS) abort();
      }
    }
    rexreq_finish(copy, r.tick, r.seq);
    copy->start[1] = dg->start[1];
    copy->start[10] = dg->start[10];
    copy->start[11] = dg->start[11];
    if (cmn_dg_len(copy) != size || memcmp(copy->start, dg->start, size) != 0) abort();
    cmn_dg_free(copy);
    if (tree != nullptr) {
      uint64_t b, prev = 0;
      uint16_t idx, tick;
      bool first = true;
      while (zsk_rbt_getmin(tree, &b, &idx, &tick) == 0) {
        if (b >= next_new || (!first && b <= prev)) abort();
        prev = b;
        first = false;
      }
      zsk_rbt_free(tree);
    }
  }
  cmn_dg_free(dg);
  return 0;
}
