/* Hash functions and a chained hash table (and set) with caller callbacks. */
#ifndef OXPLATFORM_OXHASH_TABLE_H
#define OXPLATFORM_OXHASH_TABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Callbacks: hash of a key; compare (0 when equal); duplicate (null on failure);
 * release of a duplicate. */
typedef uint64_t (*ox_hash_func_t)(const void *key);
typedef int (*ox_compare_func_t)(const void *a, const void *b);
typedef void *(*ox_dup_func_t)(const void *x);
typedef void (*ox_free_func_t)(void *x);

/* One stored key and value. */
typedef struct ox_hash_entry {
  /* key is the table's duplicate of the key. */
  void *key;
  /* value is the table's duplicate of the value, or null. */
  void *value;
  /* next is the following entry of the bucket's chain. */
  struct ox_hash_entry *next;
} ox_hash_entry_t;

/* One non-empty bucket. */
typedef struct ox_hash_bucket {
  /* first is the head of the bucket's chain. */
  ox_hash_entry_t *first;
  /* count is the number of entries in the chain. */
  uint64_t count;
} ox_hash_bucket_t;

typedef struct ox_hash_table {
  /* read-only */
  /* buckets holds one pointer per bucket, null for an empty bucket. */
  ox_hash_bucket_t **buckets;
  /* count is the number of entries. */
  uint64_t count;
  /* bucket_count is the number of buckets, a prime. */
  uint64_t bucket_count;
  /* private */
  /* walk_bucket is the bucket of the internal walk's current entry. */
  uint64_t walk_bucket;
  /* walk_entry is the internal walk's current entry, null when it has ended. */
  ox_hash_entry_t *walk_entry;
  /* hash, compare, key_dup, value_dup, key_free and value_free are the
   * callbacks given at allocation. */
  ox_hash_func_t hash;
  ox_compare_func_t compare;
  ox_dup_func_t key_dup;
  ox_dup_func_t value_dup;
  ox_free_func_t key_free;
  ox_free_func_t value_free;
} ox_hash_table_t;

/* A position in a table; the end iterator has index 0 and no entry. */
typedef struct ox_hash_table_iterator {
  /* table is the table walked. */
  const ox_hash_table_t *table;
  /* index is the bucket of entry. */
  uint64_t index;
  /* entry is the current entry, null at the end. */
  ox_hash_entry_t *entry;
} ox_hash_table_iterator_t;

/* Occupancy figures of a table. */
typedef struct ox_hash_table_stat {
  /* entries_per_bucket is the entry count over the bucket count. */
  double entries_per_bucket;
  /* used_fraction is the fraction of buckets holding an entry. */
  double used_fraction;
  /* mean_per_used is the mean entry count of the used buckets. */
  double mean_per_used;
  /* largest and smallest are the entry counts of the fullest and emptiest
   * used buckets. */
  uint64_t largest;
  uint64_t smallest;
} ox_hash_table_stat_t;

/* A new empty table with ox_next_prime(n - 1) buckets (2 for n < 2); null when
 * memory is short. Release with ox_hash_table_free. */
ox_hash_table_t *ox_hash_table_alloc(uint64_t n, ox_hash_func_t hash, ox_compare_func_t compare,
                                     ox_dup_func_t key_dup, ox_dup_func_t value_dup,
                                     ox_free_func_t key_free, ox_free_func_t value_free);
/* ox_hash_table_alloc into *out; 0, EINVAL for a null out, or ENOMEM. */
int ox_hash_table_create(ox_hash_table_t **out, uint64_t n, ox_hash_func_t hash,
                         ox_compare_func_t compare, ox_dup_func_t key_dup, ox_dup_func_t value_dup,
                         ox_free_func_t key_free, ox_free_func_t value_free);
/* A table of keys only (values are never duplicated or freed). */
ox_hash_table_t *ox_hash_set_alloc(uint64_t n, ox_hash_func_t hash, ox_compare_func_t compare,
                                   ox_dup_func_t key_dup, ox_free_func_t key_free);
/* Frees every entry through the free callbacks, then the table (null allowed). */
void ox_hash_table_free(ox_hash_table_t *t);
/* Frees every entry; the table stays usable and empty. */
void ox_hash_table_clear(ox_hash_table_t *t);

/* The value stored for key, or null. */
void *ox_hash_table_find(const ox_hash_table_t *t, const void *key);
/* The stored key equal to key, or null. */
void *ox_hash_table_key_find(const ox_hash_table_t *t, const void *key);
/* *out := the iterator at key's entry, or the end iterator. */
void ox_hash_table_ifind(ox_hash_table_iterator_t *out, const ox_hash_table_t *t, const void *key);

/* Adds key with value (both duplicated) unless key is present. Returns the
 * stored value (null on failure or for a null value); *added (optional) is 1
 * when an entry was added. */
void *ox_hash_table_insert(ox_hash_table_t *t, const void *key, const void *value, int *added);
/* Adds key or replaces its value (the old one freed). Returns the stored value;
 * *ok (optional) is 1 on success, 0 when memory was short. */
void *ox_hash_table_set(ox_hash_table_t *t, const void *key, const void *value, int *ok);
/* Adds key to a set unless present; returns the stored key, *added as above. */
void *ox_hash_set_insert(ox_hash_table_t *t, const void *key, int *added);
/* Removes key's entry; 1, or 0 when key is absent. */
int ox_hash_table_erase(ox_hash_table_t *t, const void *key);

/* Rebuilds the table with ox_next_prime(n - 1) buckets; 1, or 0 with the table
 * unchanged (empty table, memory short, or for a table a null value stored). */
int ox_hash_table_resize(ox_hash_table_t *t, uint64_t n);
int ox_hash_set_resize(ox_hash_table_t *t, uint64_t n);
/* Exchanges every field of two tables. */
void ox_hash_table_swap(ox_hash_table_t *a, ox_hash_table_t *b);

uint64_t ox_hash_table_size(const ox_hash_table_t *t);
int ox_hash_table_empty(const ox_hash_table_t *t);
uint64_t ox_hash_table_capacity(const ox_hash_table_t *t);
/* Occupancy figures (released with free); null for an empty table or when
 * memory is short. */
ox_hash_table_stat_t *ox_hash_table_stat(const ox_hash_table_t *t);

/* The internal walk: ibeg starts it, inext moves on (1 while an entry is
 * current), ikey and ival read the current entry (null when none). */
void ox_hash_table_ibeg(ox_hash_table_t *t);
int ox_hash_table_inext(ox_hash_table_t *t);
void *ox_hash_table_ikey(const ox_hash_table_t *t);
void *ox_hash_table_ival(const ox_hash_table_t *t);

/* Iterators: begin, end, next, and the key and value of an iterator's entry. */
void ox_hash_table_begin(ox_hash_table_iterator_t *out, const ox_hash_table_t *t);
void ox_hash_table_end(ox_hash_table_iterator_t *out, const ox_hash_table_t *t);
void ox_hash_table_iterator_next(ox_hash_table_iterator_t *out, const ox_hash_table_iterator_t *it);
void *ox_hash_table_iterator_key(const ox_hash_table_iterator_t *it);
void *ox_hash_table_iterator_val(const ox_hash_table_iterator_t *it);

/* Smallest prime at least n; 0 for n 0 and above 4,294,967,291. */
uint32_t ox_next_prime(uint32_t n);

/* 64-bit FNV-1a over n bytes, each byte sign-extended before the XOR. */
uint64_t ox_fnv_hash(const void *bytes, uint64_t n);

/* Hash callbacks: ox_fnv_hash over the value's bytes (a text without its NUL). */
uint64_t ox_str_hash(const void *key);
uint64_t ox_char_hash(const void *key);
uint64_t ox_short_hash(const void *key);
uint64_t ox_int_hash(const void *key);
uint64_t ox_long_hash(const void *key);
uint64_t ox_longlong_hash(const void *key);
uint64_t ox_sizet_hash(const void *key);
uint64_t ox_bool_hash(const void *key);
uint64_t ox_int8_hash(const void *key);
uint64_t ox_int16_hash(const void *key);
uint64_t ox_int32_hash(const void *key);
uint64_t ox_int64_hash(const void *key);

/* Compare callbacks: 0 exactly when the values are equal. */
int ox_str_cmp(const void *a, const void *b);
int ox_char_cmp(const void *a, const void *b);
int ox_int8_cmp(const void *a, const void *b);
int ox_uint8_cmp(const void *a, const void *b);
int ox_short_cmp(const void *a, const void *b);
int ox_int16_cmp(const void *a, const void *b);
int ox_ushort_cmp(const void *a, const void *b);
int ox_uint16_cmp(const void *a, const void *b);
int ox_int_cmp(const void *a, const void *b);
int ox_uint_cmp(const void *a, const void *b);
int ox_bool_cmp(const void *a, const void *b);
int ox_int32_cmp(const void *a, const void *b);
int ox_uint32_cmp(const void *a, const void *b);
int ox_long_cmp(const void *a, const void *b);
int ox_ulong_cmp(const void *a, const void *b);
int ox_longlong_cmp(const void *a, const void *b);
int ox_ulonglong_cmp(const void *a, const void *b);
int ox_ssizet_cmp(const void *a, const void *b);
int ox_sizet_cmp(const void *a, const void *b);
int ox_int64_cmp(const void *a, const void *b);
int ox_uint64_cmp(const void *a, const void *b);

/* Duplicate callbacks: a new copy (released with free), null when memory is
 * short; ox_dup_nop returns its argument and ox_free_nop does nothing. */
void *ox_str_dup(const void *x);
void *ox_char_dup(const void *x);
void *ox_short_dup(const void *x);
void *ox_int_dup(const void *x);
void *ox_long_dup(const void *x);
void *ox_longlong_dup(const void *x);
void *ox_sizet_dup(const void *x);
void *ox_bool_dup(const void *x);
void *ox_int8_dup(const void *x);
void *ox_int16_dup(const void *x);
void *ox_int32_dup(const void *x);
void *ox_int64_dup(const void *x);
void *ox_dup_nop(const void *x);
void ox_free_nop(void *x);

#ifdef __cplusplus
}
#endif

#endif
