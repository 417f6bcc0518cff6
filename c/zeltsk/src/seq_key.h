// The starting values a connection numbers its control messages and
// retransmission requests from, drawn from what only its two ends know: the
// session UUID, which travels in the handshake and the path probes and which
// a sender off the path never sees.
//
// A control message carries two numbers that count together, the message
// sequence and the check sequence; the check sequence orders the messages,
// and a peer only stores the message sequence. Each end starts its message
// sequence at its own key instead of at 0, so that the difference of the two
// numbers is a 32-bit value fixed for the connection: the peer, which derives
// the same key from the same UUID, takes only messages whose difference is
// that key. Retransmission requests are numbered from 0 until the peer's
// control messages showed that it has a key, and from then on from a key
// below SEQ_KEY_REX_SPAN, which the peer, expecting the jump, follows from
// the first request numbered so: a peer without a key, or of an older kind,
// never sees requests numbered other than from 0.
// The close sequence, which counts an end's closes and close-acks and which a
// peer does not read, starts at a key too: a peer whose control messages
// carry their key has its closes taken only with theirs.
#pragma once

#include <cstdint>

#include "zeltsk/zeltsk.h"

namespace zsk {

// Request numbers start below this.
constexpr uint32_t SEQ_KEY_REX_SPAN = uint32_t{1} << 19;

// The keys of one end of a connection.
struct seq_key_t {
  // ctrl is what the end's message sequence runs ahead of its check sequence:
  // never 0, which marks a peer that numbers both alike (0 when there is no
  // UUID).
  uint32_t ctrl;
  // rex is the number of the end's first retransmission request, below
  // SEQ_KEY_REX_SPAN (0 when there is no UUID).
  uint32_t rex;
  // close is the close sequence of the end's first close or close-ack (0
  // when there is no UUID).
  uint32_t close;
};

// The keys of the connecting end (client true) or the accepting end of the
// connection whose session UUID text is uuid (null or empty: no UUID).
seq_key_t seq_key_of(const char *uuid, bool client);

// The keys of both ends, as one end sees them: its own and its peer's.
struct seq_keys_t {
  seq_key_t own;
  seq_key_t peer;
};
// The keys of the end whose socket is s (the connecting end unless it is a
// listener's child), from the session UUID connection initialisation gave it.
seq_keys_t seq_keys_of(const zeltsk_socket_t *s);

}  // namespace zsk
