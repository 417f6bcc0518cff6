/* Bit ring: which sequence numbers of a sliding window have arrived. */
#ifndef OXPLATFORM_OXBITRING_H
#define OXPLATFORM_OXBITRING_H

#include <stdint.h>

#include "oxplatform/oxbitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A window of size sequence numbers starting at head; bit s % size of bits
 * stands for sequence number s. Embedded in its owner, which also owns bits. */
typedef struct ox_bitring_s {
  /* read-only */
  /* head is the lowest sequence number not yet received. */
  uint64_t head;
  /* tail is one above the highest sequence number seen; always above head. */
  uint64_t tail;
  /* count is the number of arrived numbers among head .. tail - 1. */
  uint32_t count;
  /* size is the window size in bits. */
  uint32_t size;
  /* private */
  /* bits is the caller's bitmap of OX_BITMAP_WORDS(size) words. */
  ox_bitmap_t *bits;
} ox_bitring_t;

/* Starts an empty window at 0 over bits (borrowed, n bits). Clears bit 0
 * only: the caller hands in a cleared bitmap. */
void ox_bitring_init(ox_bitring_t *ring, ox_bitmap_t *bits, uint32_t n);

/* Marks sequence number s as arrived: 0 when newly marked, 1 when s is below
 * the head or already marked, -1 when s lies beyond the window. */
int ox_bitring_set(ox_bitring_t *ring, uint64_t s);

/* Number of arrived numbers among head .. tail - 1, counted from the bits. */
uint32_t ox_bitring_countbits(const ox_bitring_t *ring);

#ifdef __cplusplus
}
#endif

#endif
