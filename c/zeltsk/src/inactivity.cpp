/*
 * Gives each caller the same fixed limit of one minute.
 */
#include "inactivity.h"

namespace zsk {

uint64_t zsk_inactivity_limit_ms() {
  return 60000;
}

}  // namespace zsk
