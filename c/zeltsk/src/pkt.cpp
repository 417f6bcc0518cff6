#include "pkt.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace zsk {
namespace {

constexpr uint8_t kFirstKind = PROTOCOL_INIT;
constexpr uint8_t kLastKind = PROTOCOL_MTU_PROBE_ACK;

// Header lengths of 'B' (0x42) to 'c' (0x63), indexed by kind minus 0x42; 0
// marks a byte that is not a kind of the protocol.
constexpr std::array<uint8_t, kLastKind - kFirstKind + 1> kHdrLen = [] {
  std::array<uint8_t, kLastKind - kFirstKind + 1> t{};
  auto set = [&t](uint8_t kind, uint8_t len) { t[kind - kFirstKind] = len; };
  set(PROTOCOL_INIT, 8);
  set(PROTOCOL_INIT_ACK, 8);
  set(PROTOCOL_COOKIE_ECHO, 8);
  set(PROTOCOL_COOKIE_ACK, 8);
  set(PROTOCOL_CLOSE, 128);
  set(PROTOCOL_CLOSE_ACK, 128);
  set(PROTOCOL_MTU_STOP, 14);
  set(PROTOCOL_MTU_STOP_ACK, 14);
  set(PROTOCOL_REX_REQ, 12);
  set(PROTOCOL_CONTROL, 16);
  for (uint8_t k = 0x58; k <= 0x5F; ++k) set(k, PKT_DATA_HDR_LEN);
  set(PROTOCOL_MTU_PROBE, 20);
  set(PROTOCOL_MTU_PROBE_ACK, 20);
  return t;
}();

}  // namespace

uint32_t pkt_hdr_len(uint8_t kind) {
  if (pkt_is_data(kind)) return PKT_DATA_HDR_LEN;
  if (kind < kFirstKind || kind > kLastKind) return 0;
  return kHdrLen[kind - kFirstKind];
}

const char *pkt_name(uint8_t kind) {
  if (pkt_is_data(kind)) return (kind & 0x20) != 0 ? "data-final" : "data";
  switch (kind) {
    // clang-format off
    case PROTOCOL_NOP: return "nop";
    case PROTOCOL_INIT: return "init";
    case PROTOCOL_INIT_ACK: return "init-ack";
    case PROTOCOL_COOKIE_ECHO: return "cookie-echo";
    case PROTOCOL_COOKIE_ACK: return "cookie-ack";
    case PROTOCOL_CLOSE: return "close";
    case PROTOCOL_CLOSE_ACK: return "close-ack";
    case PROTOCOL_MTU_STOP: return "mtu-stop";
    case PROTOCOL_MTU_STOP_ACK: return "mtu-stop-ack";
    case PROTOCOL_BWM_STOP: return "bwm-stop";
    case PROTOCOL_BWM_STOP_ACK: return "bwm-stop-ack";
    case PROTOCOL_REX_REQ: return "rex-req";
    case PROTOCOL_CONTROL: return "control";
    case PROTOCOL_MTU_PROBE: return "mtu-probe";
    case PROTOCOL_BWM_PROBE: return "bwm-probe";
    case PROTOCOL_MTU_PROBE_ACK: return "mtu-probe-ack";
    default: return "unknown";
  }
  // clang-format on
}

bool pkt_is_marked(uint8_t kind) {
  if (pkt_is_data(kind)) return true;
  if (kind >= PROTOCOL_INIT && kind <= PROTOCOL_BWM_STOP_ACK) return true;
  return kind == PROTOCOL_REX_REQ || kind == PROTOCOL_CONTROL ||
         (kind >= PROTOCOL_MTU_PROBE && kind <= PROTOCOL_MTU_PROBE_ACK);
}

uint32_t pkt_overhead(int family) {
  switch (family) {
    // clang-format off
    case AF_INET: return 28;
    case AF_INET6: return 48;
    default: return 0;
  }
  // clang-format on
}

uint32_t pkt_block_size(uint32_t dgram_sz, uint32_t overhead, bool protected_) {
  const uint32_t sz = std::clamp(dgram_sz, PKT_MIN_DGRAM_SZ, PKT_MAX_DGRAM_SZ);
  const uint32_t cut = overhead + PKT_DATA_HDR_LEN + (protected_ ? PKT_TRAILER_LEN : 0);
  // The overhead comes from the family (at most 48), so the smallest datagram
  // always leaves a block; the guard keeps an odd overhead from wrapping.
  return sz > cut ? sz - cut : 0;
}

}  // namespace zsk
