// The window in which a 32-bit sequence number a peer sends (of a
// retransmission request, of a control message) is believed. Without packet
// protection anyone who knows the two UDP ports can send such a number, so a
// number is applied only when it lies near the one the connection expects,
// as a TCP segment is taken only inside the window (RFC 5961); anything
// outside is dropped and counted by the caller and moves nothing.
//
// A real peer counts up by one per packet, so its numbers arrive a little
// ahead of the expected one (after losses) or a little behind it (after
// reordering). Both are taken. The expected value follows the numbers ahead,
// but by at most SEQ_STEP per packet: one forged number inside the window
// moves it so little that the true peer's numbers stay inside, and walking it
// away blind takes about 2^32 / SEQ_STEP packets per session-id byte, instead
// of one packet.
#pragma once

#include <cstdint>

namespace zsk {

// How far the expected value moves toward a number ahead of it per packet.
// A real peer runs further ahead only when it loses more than this many
// packets in a row, again and again; the expected value then catches up a
// little later, while its packets are taken meanwhile (they stay inside the
// window).
constexpr uint32_t SEQ_STEP = 256;

// True when seq lies within window of expected (modulo 2^32), ahead or
// behind.
constexpr bool seq_in_window(uint32_t seq, uint32_t expected, uint32_t window) {
  return static_cast<uint32_t>(seq - expected) <= window ||
         static_cast<uint32_t>(expected - seq) <= window;
}

// Moves *expected toward seq when seq lies ahead of it (modulo 2^32, by less
// than 2^31), by at most SEQ_STEP; a number behind leaves it.
constexpr void seq_follow(uint32_t *expected, uint32_t seq) {
  const uint32_t ahead = seq - *expected;
  if (ahead == 0 || ahead >= (uint32_t{1} << 31)) return;
  *expected += ahead < SEQ_STEP ? ahead : SEQ_STEP;
}

}  // namespace zsk
