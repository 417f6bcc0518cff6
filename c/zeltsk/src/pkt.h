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
// Where a handshake packet is taken (pkt_hs_rule_t::taken_at): by a
// listener's stateless handshake, by a connecting socket's handshake, by a
// listener's child (or a socket accepting inline), or by a server socket not
// yet joined to its peer.
enum : uint8_t {
  PKT_AT_LISTENER = 1,
  PKT_AT_CLIENT = 2,
  PKT_AT_CHILD = 4,
  PKT_AT_RESPONDER = 8,
};
// The handshake's packets, in one table: whether a kind travels in clear on
// every connection, and where its handshake takes it. The init and the cookie
// echo are read by a listener, which holds no key (the key travels in the
// echo's proposal), and its init-ack leaves from there; they go in clear and
// carry the session-id byte (but for the listener's init-ack, which copies
// the init's). The cookie ack leaves a child that holds the key. A packet of
// these kinds that reaches a socket the table does not name, or one whose
// handshake no longer waits for it (the answer to an init sent again, an
// echo repeated after its answer), changes nothing: it is a late copy, counted
// and told at debug.
struct pkt_hs_rule_t {
  // kind is the packet's kind byte.
  uint8_t kind;
  // clear is set for the kinds sent and taken unprotected on every connection.
  bool clear;
  // taken_at holds the PKT_AT_ places whose handshake takes the kind.
  uint8_t taken_at;
};
inline constexpr pkt_hs_rule_t PKT_HS_RULES[] = {
    {PROTOCOL_INIT, true, PKT_AT_LISTENER | PKT_AT_RESPONDER},
    {PROTOCOL_INIT_ACK, true, PKT_AT_CLIENT},
    {PROTOCOL_COOKIE_ECHO, true, PKT_AT_LISTENER | PKT_AT_CHILD},
    {PROTOCOL_COOKIE_ACK, false, PKT_AT_CLIENT},
};
// The rule of a handshake kind, or null for every other kind.
constexpr const pkt_hs_rule_t *pkt_hs_rule(uint8_t kind) {
  for (const pkt_hs_rule_t &r : PKT_HS_RULES)
    if (r.kind == kind) return &r;
  return nullptr;
}
// True for the kinds that travel in clear (the table's clear column).
constexpr bool pkt_is_clear(uint8_t kind) {
  const pkt_hs_rule_t *r = pkt_hs_rule(kind);
  return r != nullptr && r->clear;
}
// True when a socket at place `at` (one PKT_AT_ value or several) takes a
// handshake packet of kind.
constexpr bool pkt_hs_taken_at(uint8_t kind, uint8_t at) {
  const pkt_hs_rule_t *r = pkt_hs_rule(kind);
  return r != nullptr && (r->taken_at & at) != 0;
}
// IP and UDP header bytes per datagram: 28 for AF_INET, 48 for AF_INET6, 0 for
// AF_UNIX and any other family.
uint32_t pkt_overhead(int family);
// The data block size for a datagram size: min(max(dgram_sz, 256), 49,152)
// minus the overhead, the data header and, when protected, the trailer.
uint32_t pkt_block_size(uint32_t dgram_sz, uint32_t overhead, bool protected_);

}  // namespace zsk
