/* Bit arrays over 64-bit words, find-first-set and population count. */
#ifndef OXPLATFORM_OXBITMAP_H
#define OXPLATFORM_OXBITMAP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A bitmap is an array of words; bit i is bit i % 64 of word i / 64. */
typedef uint64_t ox_bitmap_t;

/* Number of words a bitmap of n bits needs. */
#define OX_BITMAP_WORDS(n) (((n) + 63u) / 64u)

/* Sets bits start .. start + count - 1 of bits to value; a count of 0 or
 * below changes nothing. */
void ox_bitmap_set_range_val(ox_bitmap_t *bits, int start, int count, bool value);

/* Offset from start of the first bit equal to value among bits start ..
 * start + count - 1; count when there is none (0 for count 0). */
uint32_t ox_bitmap_ff_val(const ox_bitmap_t *bits, uint32_t start, uint32_t count, bool value);

/* Position of the lowest set bit of v counting from 1; 0 for 0. */
int ox_ffs64(uint64_t v);

/* Number of set bits of v. */
int ox_popcnt(uint64_t v);
int ox_popcnt32(uint32_t v);
int ox_popcnt64(uint64_t v);

#ifdef __cplusplus
}
#endif

#endif
