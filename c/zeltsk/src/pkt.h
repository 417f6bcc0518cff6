// Packet kinds of the transport wire protocol: kind bytes, header lengths, log
// names, which kinds carry the session-id byte, and the block-size rule.
#pragma once

#include <cstdint>

namespace zsk {

// Kind bytes (byte 0 of every packet).
enum pkt_kind : uint8_t {
  PROTOCOL_NOP = 0x41,
  PROTOCOL_INIT = 0x42,
  PROTOCOL_INIT_ACK = 0x43,
  PROTOCOL_COOKIE_ECHO = 0x44,
  PROTOCOL_COOKIE_ACK = 0x45,
  PROTOCOL_CLOSE = 0x46,
  PROTOCOL_CLOSE_ACK = 0x47,
  PROTOCOL_MTU_STOP = 0x48,
  PROTOCOL_MTU_STOP_ACK = 0x49,
  PROTOCOL_BWM_STOP = 0x4A,
  PROTOCOL_BWM_STOP_ACK = 0x4B,
  PROTOCOL_REX_REQ = 0x52,
  PROTOCOL_CONTROL = 0x53,
  PROTOCOL_DATA = 0x58,  // 0x58-0x5F
  PROTOCOL_MTU_PROBE = 0x61,
  PROTOCOL_BWM_PROBE = 0x62,
  PROTOCOL_MTU_PROBE_ACK = 0x63,
  PROTOCOL_DATA_FINAL = 0x78,  // 0x78-0x7F
};

// Header length of every data kind.
constexpr uint32_t PKT_DATA_HDR_LEN = 12;
// Bytes of the protection trailer: 8-byte packet counter and 16-byte tag.
constexpr uint32_t PKT_TRAILER_LEN = 24;
// Bytes before the protected part of a packet: kind and session-id byte.
constexpr uint32_t PKT_CLEAR_LEN = 2;
// The datagram sizes a direction may use: what option 5 admits. A size from
// the peer outside them is brought inside.
constexpr uint32_t PKT_DGRAM_SZ_MIN = 296;
constexpr uint32_t PKT_DGRAM_SZ_MAX = 10000;
// Largest datagram size the block-size rule takes into account.
constexpr uint32_t PKT_MAX_DGRAM_SZ = 0xC000;
// Smallest datagram size the block-size rule takes into account.
constexpr uint32_t PKT_MIN_DGRAM_SZ = 256;

// True for the data kinds 0x58-0x5F and 0x78-0x7F.
constexpr bool pkt_is_data(uint8_t kind) {
  return (kind & 0xD8) == 0x58;
}
// The header length of a kind: 12 for data kinds, the kind's own length for
// 'B'..'c', 0 for kinds that are not part of the protocol.
uint32_t pkt_hdr_len(uint8_t kind);
// The kind's name in log lines ("init", "data", ...; "unknown" for the rest).
const char *pkt_name(uint8_t kind);
// True for the kinds that carry the session-id byte and are protected on a
// protected connection: 'B'..'K', 'R', 'S', 'a', 'b', 'c' and the data kinds.
bool pkt_is_marked(uint8_t kind);
// True for the handshake's packets that travel before both ends hold the
// key, in clear on every connection: the init and cookie echo, which a
// listener without a key reads, and its init-ack. They still carry the
// session-id byte (but for the listener's init-ack, which copies the init's).
constexpr bool pkt_is_clear(uint8_t kind) {
  return kind == PROTOCOL_INIT || kind == PROTOCOL_INIT_ACK || kind == PROTOCOL_COOKIE_ECHO;
}
// IP and UDP header bytes per datagram: 28 for AF_INET, 48 for AF_INET6, 0 for
// AF_UNIX and any other family.
uint32_t pkt_overhead(int family);
// The data block size for a datagram size: min(max(dgram_sz, 256), 49,152)
// minus the overhead, the data header and, when protected, the trailer.
uint32_t pkt_block_size(uint32_t dgram_sz, uint32_t overhead, bool protected_);

}  // namespace zsk
