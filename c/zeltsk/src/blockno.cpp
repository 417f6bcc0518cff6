#include "blockno.h"

#include <cerrno>

namespace zsk {
namespace {

// The signed distance from the highest back to the number that w names:
// positive when that number lies below the highest.
int64_t back_distance(uint64_t highest, uint32_t w) {
  return static_cast<int32_t>(static_cast<uint32_t>(highest) - w);
}

}  // namespace

void zelt_blockno_init(zelt_blockno_t *bn) {
  bn->highest = 0;
}

void zelt_blockno_fini(zelt_blockno_t *bn) {
  (void)bn;
}

int zelt_blockno_encode(zelt_blockno_t *bn, uint32_t *out, uint64_t b) {
  if (bn->highest - b > ZELT_BLOCKNO_MAX_DIST && b - bn->highest > ZELT_BLOCKNO_MAX_DIST)
    return ERANGE;
  if (b > bn->highest) bn->highest = b;
  *out = static_cast<uint32_t>(b);
  return 0;
}

uint64_t zelt_blockno_calc(const zelt_blockno_t *bn, uint32_t w) {
  const int64_t d = back_distance(bn->highest, w);
  if (d > 0 && static_cast<uint64_t>(d) > bn->highest) {
    // Below block 0: the next number with the same low 32 bits lies above.
    return bn->highest - static_cast<uint64_t>(d) + (uint64_t{1} << 32);
  }
  return bn->highest - static_cast<uint64_t>(d);
}

int zelt_blockno_decode(const zelt_blockno_t *bn, const uint32_t *in, uint64_t *out) {
  const int64_t d = back_distance(bn->highest, *in);
  *out = zelt_blockno_calc(bn, *in);
  return d > 0 && static_cast<uint64_t>(d) > bn->highest ? ERANGE : 0;
}

void zelt_blockno_accept(zelt_blockno_t *bn, uint64_t b) {
  if (b > bn->highest) bn->highest = b;
}

}  // namespace zsk
