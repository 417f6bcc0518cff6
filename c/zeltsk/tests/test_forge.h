// Test helper: packets of the wire format built as a forger would build
// them, each like a packet copied off the wire (its addresses and session-id
// byte) with the numbers the test chooses.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "close_body.h"
#include "ctrl_msg.h"
#include "pkt.h"
#include "dpkt.h"
#include "wire_be.h"
#include "zelt_testing/wire.h"

namespace zsk::test {

using zelt_testing::WirePacket;

// A control message like the copy (same addresses and session-id byte) with
// check sequence check, a message sequence key ahead of it, and the
// components that fill sets.
inline WirePacket ForgedCtrl(const WirePacket &like, uint32_t check,
                             const std::function<void(ctrl_msg_t *)> &fill, uint32_t key = 0) {
  ctrl_msg_t m{};
  m.sess_id = like.bytes[1];
  m.seq = check + key;
  m.check_seq = check;
  fill(&m);
  WirePacket f = like;
  f.bytes.assign(CTRL_MSG_MAX, 0);
  f.bytes.resize(ctrl_msg_encode(&m, f.bytes.data(), f.bytes.size()));
  f.bytes[1] = like.bytes[1];
  return f;
}

// A retransmission request like the copy with sequence number seq (the
// copy's entries, or these).
inline WirePacket ForgedRex(const WirePacket &like, uint32_t seq,
                            const std::vector<uint32_t> &blocks = {}) {
  WirePacket f = like;
  be_put(f.bytes.data() + 6, seq, 4);
  if (!blocks.empty()) {
    f.bytes.resize(REXREQ_HDR_LEN);
    be_put(f.bytes.data() + 4, blocks.size(), 2);
    for (uint32_t b : blocks) {
      const size_t at = f.bytes.size();
      f.bytes.resize(at + REXREQ_ENTRY_LEN);
      be_put(f.bytes.data() + at, b, 4);
      be_put(f.bytes.data() + at + 4, 1, 2);
    }
  }
  return f;
}

// A close or close-ack like the copy (same addresses and session-id byte)
// with close sequence seq.
inline WirePacket ForgedClose(const WirePacket &like, uint8_t kind, uint32_t seq) {
  WirePacket f = like;
  f.bytes.assign(CLOSE_BODY_LEN, 0);
  const zsk_close_stats_t st{};
  close_body_encode(kind, like.bytes[1], seq, &st, f.bytes.data(), f.bytes.size());
  f.bytes[1] = like.bytes[1];
  return f;
}

// A final data block like the copy (same addresses), numbered block, with
// session-id byte sid.
inline WirePacket ForgedFinal(const WirePacket &like, uint32_t block, uint8_t sid) {
  WirePacket f = like;
  f.bytes.resize(PKT_DATA_HDR_LEN + 512);
  std::fill(f.bytes.begin() + PKT_DATA_HDR_LEN, f.bytes.end(), 0xEE);
  f.bytes[0] = PROTOCOL_DATA_FINAL;
  f.bytes[1] = sid;
  be_put(f.bytes.data() + 4, block, 4);
  for (size_t i = 8; i < PKT_DATA_HDR_LEN; ++i) f.bytes[i] = 0;
  return f;
}

}  // namespace zsk::test
