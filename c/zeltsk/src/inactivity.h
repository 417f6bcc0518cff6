// How long a connection may stay silent before it times out.
#pragma once

#include <cstdint>

namespace zsk {

// The silence, in milliseconds of the manager's clock, after which the
// "INACTIVITY" timer finishes a connection with a time-out: 60,000. It lives
// in a unit of its own, so that a test build can link a shorter one.
uint64_t zsk_inactivity_limit_ms();

// The silence, in ms, after which a peer whose port refuses datagrams counts
// as gone: three of the control messages that a live peer sends at least
// once a second. A forged refusal alone cannot end a connection whose peer
// still talks.
constexpr uint64_t ZSK_PEER_GONE_MS = 3000;

}  // namespace zsk
