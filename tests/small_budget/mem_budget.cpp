// The buffer budget of the test build of the gateway: 24 MiB, so that a test
// can bring all its transport connections to the budget in seconds.
#include <cstdint>

namespace zsk {

uint64_t zsk_mem_budget_default() {
  return uint64_t{24} << 20;
}

}  // namespace zsk
