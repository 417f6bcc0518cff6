// How long a client's handshake may take before its connect fails.
#pragma once

#include <cstdint>

namespace zsk {

// The handshake deadline of a connect, in milliseconds of the manager's
// clock: HS_CONNECT_TIMEOUT (30,000). It lives in a unit of its own, so that
// a test build can link a shorter one.
uint64_t zsk_connect_deadline_ms();

}  // namespace zsk
