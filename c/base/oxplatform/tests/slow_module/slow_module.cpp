// A module whose constructor runs while the dynamic loader loads it, holding
// the loader's lock: it tells the test that it runs, through the descriptor
// named in OXBTRACE_SLOW_MODULE_FD, then keeps the lock for ten seconds.
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void HoldTheLoader() {
  if (const char *fd = std::getenv("OXBTRACE_SLOW_MODULE_FD")) {
    const char c = 1;
    if (write(std::atoi(fd), &c, 1) != 1) return;
  }
  sleep(10);
}

}  // namespace
