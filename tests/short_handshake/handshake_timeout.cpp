// The handshake time-out of the test build of the gateway: one second, so a
// test can watch a silent peer's session end without waiting 60 s.
#include "s2s/handshake_timeout.h"

namespace zelt_io::s2s {

std::chrono::milliseconds HandshakeTimeout() {
  return std::chrono::seconds(1);
}

}  // namespace zelt_io::s2s
