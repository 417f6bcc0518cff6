/* Hash functions and chained hash tables. */
#ifndef OXPLATFORM_OXHASH_TABLE_H
#define OXPLATFORM_OXHASH_TABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 64-bit FNV-1a over n bytes, each byte sign-extended before the XOR. */
uint64_t ox_fnv_hash(const void *bytes, uint64_t n);

#ifdef __cplusplus
}
#endif

#endif
