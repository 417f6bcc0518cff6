// The transport's handshake deadline of the test build of the gateway: two
// seconds, so a test can watch connects to a far side that never answers fail
// without waiting half a minute.
#include <cstdint>

namespace zsk {

uint64_t zsk_connect_deadline_ms() {
  return 2000;
}

}  // namespace zsk
