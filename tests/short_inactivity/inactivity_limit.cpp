// The transport's inactivity limit of the test build of the gateway: two
// seconds, so a test can watch a vanished peer's sessions end without waiting
// a minute.
#include <cstdint>

namespace zsk {

uint64_t zsk_inactivity_limit_ms() {
  return 2000;
}

}  // namespace zsk
