// Block numbers on the wire: every direction counts its blocks in 64 bits from
// 0, and a packet carries only the low 32 bits. Each end keeps the highest
// number it has handled and maps a wire value to the 64-bit number nearest it.
#pragma once

#include <cstdint>

namespace zsk {

// The codec state of one direction, embedded in the sender and the receiver.
struct zelt_blockno_t {
  /* private */
  // highest is the highest block number encoded or accepted so far; starts 0.
  uint64_t highest;
};

// Blocks further than this from the highest cannot be encoded.
constexpr uint64_t ZELT_BLOCKNO_MAX_DIST = uint64_t{1} << 30;

// Starts the state at block 0.
void zelt_blockno_init(zelt_blockno_t *bn);
// Nothing is held; kept so that the state pairs init and fini.
void zelt_blockno_fini(zelt_blockno_t *bn);
// Writes the low 32 bits of block b to *out and raises the highest to b when b
// is above it: 0, or ERANGE (nothing written, nothing changed) when b is more than
// 2^30 away from the highest in both directions.
int zelt_blockno_encode(zelt_blockno_t *bn, uint32_t *out, uint64_t b);
// The 64-bit block number nearest the highest whose low 32 bits are w. Where
// that number would lie below block 0 (only a corrupt packet gives one), the
// nearest number above is returned instead. Never changes the state.
uint64_t zelt_blockno_calc(const zelt_blockno_t *bn, uint32_t w);
// Decodes the wire value *in into *out like zelt_blockno_calc: 0, or ERANGE when
// the nearest number would lie below block 0 (the caller drops the packet).
// Decoding never moves the highest; zelt_blockno_accept does, once the block
// has been accepted.
int zelt_blockno_decode(const zelt_blockno_t *bn, const uint32_t *in, uint64_t *out);
// Raises the highest to b when b is above it: called for a decoded block that
// the caller accepted.
void zelt_blockno_accept(zelt_blockno_t *bn, uint64_t b);

}  // namespace zsk
