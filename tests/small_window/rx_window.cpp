// The receive window of the test build of the gateway: 4 MiB, so that a test
// can move several times the bound of a connection's unread data in seconds.
#include <cstdint>

namespace zsk {

uint64_t zsk_rx_window_bytes() {
  return uint64_t{4} << 20;
}

}  // namespace zsk
