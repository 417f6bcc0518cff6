// Nothing else may be defined here: a test build of the gateway brings its own
// HandshakeTimeout, and the linker then never takes this file from the library.
#include "s2s/handshake_timeout.h"

namespace zelt_io::s2s {

std::chrono::milliseconds HandshakeTimeout() {
  return std::chrono::seconds(60);
}

}  // namespace zelt_io::s2s
