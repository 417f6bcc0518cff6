#include "oxplatform/oxhash_table.h"

extern "C" uint64_t ox_fnv_hash(const void *bytes, uint64_t n) {
  const auto *p = static_cast<const signed char *>(bytes);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t i = 0; i < n; ++i) {
    // Each byte is widened as a signed value, so bytes from 0x80 up flip the
    // high bits too; the back-trace hash depends on exactly this form.
    h = (h ^ static_cast<uint64_t>(static_cast<int64_t>(p[i]))) * 0x100000001b3ULL;
  }
  return h;
}
