#pragma once

#include <chrono>

namespace zelt_io::s2s {

// How long a TLS handshake may take before its session ends with a time-out:
// 60 seconds. It is defined alone in its own file, so that a test build of the
// gateway can link a shorter one in its place.
std::chrono::milliseconds HandshakeTimeout();

}  // namespace zelt_io::s2s
