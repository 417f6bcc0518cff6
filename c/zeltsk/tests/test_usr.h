// Test helper: moves blocks through a user-data interface the way the sender
// and the receiver do, without either of them.
#pragma once

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "dgram.h"
#include "dpkt.h"
#include "oxplatform/oxerrno.h"
#include "pkt.h"
#include "usr_ops.h"

namespace zsk::test {

// Reads block b through ops into a new data packet of sock (capacity size, 0:
// the default) as the sender would: tx_read's result, and in *out the packet
// with its data header (final for OX_EEND) and its payload in the buffer as
// the peer receives it, or null unless a block was read. room, when smaller,
// limits the payload.
inline int TakeBlock(zsk_usr_ops_t *ops, zeltsk_socket_t *sock, uint32_t size, uint64_t b,
                     cmn_dg_t **out, uint32_t room = UINT32_MAX) {
  cmn_dg_t *dg = cmn_dg_alloc(sock, PROTOCOL_DATA, size);
  if (room < cmn_dg_room(dg)) dg->buf_end = dg->data_end + room;
  const int rc = ops->tx_read(ops, dg, b);
  if ((rc == 0 || rc == OX_EEND) && cmn_dg_join_payload(dg) != 0) ADD_FAILURE() << "no room";
  if (rc != 0 && rc != OX_EEND) {
    cmn_dg_free(dg);
    *out = nullptr;
    return rc;
  }
  const data_hdr_t h{static_cast<uint8_t>(rc == OX_EEND ? PROTOCOL_DATA_FINAL : PROTOCOL_DATA), 0,
                     static_cast<uint32_t>(b), 0};
  data_hdr_write(dg, &h);
  *out = dg;
  return rc;
}

// A received copy of the packet dg, owned by sock: a duplicate on the wire.
inline cmn_dg_t *CopyPacket(zeltsk_socket_t *sock, const cmn_dg_t *dg) {
  const size_t len = cmn_dg_len(dg);
  cmn_dg_t *c = cmn_dg_alloc(sock, 0, static_cast<uint32_t>(len));
  memcpy(c->begin, dg->start, len);
  c->data_end = c->begin + len;
  return c;
}

}  // namespace zsk::test
