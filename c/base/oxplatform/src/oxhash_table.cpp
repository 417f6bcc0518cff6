/*
 * Implements a chained hash table, and a set on the same structure, whose keys and values are
 * copied, compared and released through callbacks fixed at allocation. A key is hashed to a bucket
 * index and that bucket's linked list is scanned; inserts may then grow the table through Rebuild,
 * which relinks the entries into a new array. A bucket struct exists only while it holds an entry,
 * and the walking code depends on that. Each table carries one built-in cursor, while separate
 * iterator structs allow several walks at once. Nothing here locks, so callers must serialise
 * changes themselves.
 */
#include "oxplatform/oxhash_table.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace oxp {
namespace {

// Highest ratio of entries to buckets kept without trying to grow. With 17 buckets, 11 entries
// give 0.647 and stay, while a 12th gives 0.706 and asks for a resize.
constexpr double kMaxLoad = 0.7;

// Turns a requested size into a prime bucket count, or 0 when no such prime fits in 32 bits. A
// request for 16 gives hint 15 and 17 buckets; doubling 17 requests 34, which gives hint 33 and 37
// buckets.
uint64_t BucketsFor(uint64_t n) {
  // The same floor for allocation and resize: never fewer than 2 buckets.
  uint64_t hint = n < 2 ? 1 : n - 1;
  // Must come before the cast, which would cut a larger hint down to its low 32 bits and yield a
  // far smaller table.
  if (hint > UINT32_MAX) return 0;
  return ox_next_prime(static_cast<uint32_t>(hint));
}

// The modulo is defined because allocation and Rebuild both turn away a bucket count of 0.
uint64_t IndexOf(const ox_hash_table_t *t, const void *key) {
  return t->hash(key) % t->bucket_count;
}

// Returns the matching entry or null. The index is written even when the key is absent, so an
// insert can pass it straight to AddEntry without hashing again.
ox_hash_entry_t *Locate(const ox_hash_table_t *t, const void *key, uint64_t *index) {
  uint64_t i = IndexOf(t, key);
  if (index != nullptr) *index = i;
  const ox_hash_bucket_t *b = t->buckets[i];
  for (ox_hash_entry_t *e = b ? b->first : nullptr; e != nullptr; e = e->next) {
    if (t->compare(e->key, key) == 0) return e;
  }
  return nullptr;
}

// Null values are stored without a call to value_dup, so they must not reach value_free either.
void FreeValue(const ox_hash_table_t *t, void *value) {
  if (value != nullptr) t->value_free(value);
}

// Makes and links a new entry for a key known to be absent; null on failure,
// with every duplicate made so far released again.
ox_hash_entry_t *AddEntry(ox_hash_table_t *t, uint64_t index, const void *key, const void *value) {
  void *k = t->key_dup(key);
  if (k == nullptr) return nullptr;
  void *v = nullptr;
  if (value != nullptr) {
    v = t->value_dup(value);
    if (v == nullptr) {
      t->key_free(k);
      return nullptr;
    }
  }
  auto *e = static_cast<ox_hash_entry_t *>(std::malloc(sizeof(ox_hash_entry_t)));
  ox_hash_bucket_t *b = t->buckets[index];
  // The bucket is the last thing allocated, so no later failure can leave an empty one in the
  // array.
  if (e != nullptr && b == nullptr) {
    b = static_cast<ox_hash_bucket_t *>(std::calloc(1, sizeof(ox_hash_bucket_t)));
    if (b == nullptr) {
      std::free(e);
      // Clearing e sends this failure through the same cleanup as a failed entry allocation.
      e = nullptr;
    } else {
      t->buckets[index] = b;
    }
  }
  if (e == nullptr) {
    FreeValue(t, v);
    t->key_free(k);
    return nullptr;
  }
  e->key = k;
  e->value = v;
  // Linking at the head takes constant time and makes the newest entry the first one in its chain.
  e->next = b->first;
  b->first = e;
  ++b->count;
  ++t->count;
  return e;
}

bool OverLoaded(const ox_hash_table_t *t) {
  return static_cast<double>(t->count) / static_cast<double>(t->bucket_count) > kMaxLoad;
}

// Moves every entry into a new bucket array. Entries are relinked, not copied,
// so keys and values are neither duplicated nor freed, and the only possible
// failure (memory for the new buckets) leaves the table as it was.
int Rebuild(ox_hash_table_t *t, uint64_t n, bool refuse_null_values) {
  // An empty table keeps its present capacity, and the caller gets 0 just as for a failure.
  if (t == nullptr || t->count == 0) return 0;
  uint64_t nb = BucketsFor(n);
  if (nb == 0) return 0;
  if (refuse_null_values) {
    // This scan runs before any allocation, so a refusal costs no cleanup. Sets store a null value
    // in their entries and therefore have to come in with the flag off.
    for (uint64_t i = 0; i < t->bucket_count; ++i) {
      for (auto *e = t->buckets[i] ? t->buckets[i]->first : nullptr; e; e = e->next) {
        if (e->value == nullptr) return 0;
      }
    }
  }
  auto **fresh = static_cast<ox_hash_bucket_t **>(std::calloc(nb, sizeof(ox_hash_bucket_t *)));
  if (fresh == nullptr) return 0;
  // First make every bucket that will be needed, so nothing moves before all
  // allocations have succeeded.
  bool ok = true;
  for (uint64_t i = 0; ok && i < t->bucket_count; ++i) {
    for (auto *e = t->buckets[i] ? t->buckets[i]->first : nullptr; e; e = e->next) {
      // Hashes are not stored in the entries, so each is computed here and again in the move
      // below. The callback must give the same result for a key both times, or the move could meet
      // a missing bucket.
      uint64_t j = t->hash(e->key) % nb;
      if (fresh[j] == nullptr) {
        fresh[j] = static_cast<ox_hash_bucket_t *>(std::calloc(1, sizeof(ox_hash_bucket_t)));
        if (fresh[j] == nullptr) {
          ok = false;
          break;
        }
      }
    }
  }
  if (!ok) {
    // Slots that were not filled are null from calloc, and free accepts null.
    for (uint64_t j = 0; j < nb; ++j) std::free(fresh[j]);
    std::free(fresh);
    return 0;
  }
  // Nothing from here on can fail: each target bucket already exists, and only pointers change.
  for (uint64_t i = 0; i < t->bucket_count; ++i) {
    ox_hash_bucket_t *b = t->buckets[i];
    if (b == nullptr) continue;
    for (ox_hash_entry_t *e = b->first, *next; e != nullptr; e = next) {
      // The successor has to be read first, because e->next is about to point into the new chain.
      // Pushing at the head also reverses entries that stay together: A, B in one old bucket
      // become B, A.
      next = e->next;
      ox_hash_bucket_t *d = fresh[t->hash(e->key) % nb];
      e->next = d->first;
      d->first = e;
      ++d->count;
    }
    std::free(b);
  }
  std::free(t->buckets);
  t->buckets = fresh;
  t->bucket_count = nb;
  // The saved bucket index means nothing in the new array, so the built-in walk ends here and must
  // be restarted with ox_hash_table_ibeg. A growing insert has the same effect.
  t->walk_bucket = 0;
  t->walk_entry = nullptr;
  return 1;
}

// Finds the first entry in bucket from or later, or gives index 0 and a null entry at the end. It
// takes first without a check, relying on present buckets having at least one entry. Since from is
// passed by value, index may point at the field it was computed from.
void SeekFrom(const ox_hash_table_t *t, uint64_t from, uint64_t *index, ox_hash_entry_t **entry) {
  for (uint64_t i = from; i < t->bucket_count; ++i) {
    if (t->buckets[i] != nullptr) {
      *index = i;
      *entry = t->buckets[i]->first;
      return;
    }
  }
  *index = 0;
  *entry = nullptr;
}

}  // namespace
}  // namespace oxp

using namespace oxp;

extern "C" {

// All six callbacks are required, even for a table that stores no values; the no-op pair serves
// that case. Zeroed memory supplies the empty buckets, the zero count and the idle cursor.
ox_hash_table_t *ox_hash_table_alloc(uint64_t n, ox_hash_func_t hash, ox_compare_func_t compare,
                                     ox_dup_func_t key_dup, ox_dup_func_t value_dup,
                                     ox_free_func_t key_free, ox_free_func_t value_free) {
  if (!hash || !compare || !key_dup || !value_dup || !key_free || !value_free) return nullptr;
  uint64_t nb = BucketsFor(n);
  if (nb == 0) return nullptr;
  auto *t = static_cast<ox_hash_table_t *>(std::calloc(1, sizeof(ox_hash_table_t)));
  if (t == nullptr) return nullptr;
  t->buckets = static_cast<ox_hash_bucket_t **>(std::calloc(nb, sizeof(ox_hash_bucket_t *)));
  if (t->buckets == nullptr) {
    std::free(t);
    return nullptr;
  }
  t->bucket_count = nb;
  t->hash = hash;
  t->compare = compare;
  t->key_dup = key_dup;
  t->value_dup = value_dup;
  t->key_free = key_free;
  t->value_free = value_free;
  return t;
}

// On failure *out is overwritten with null, so a table pointer it held before the call is lost to
// the caller.
int ox_hash_table_create(ox_hash_table_t **out, uint64_t n, ox_hash_func_t hash,
                         ox_compare_func_t compare, ox_dup_func_t key_dup, ox_dup_func_t value_dup,
                         ox_free_func_t key_free, ox_free_func_t value_free) {
  if (out == nullptr) return EINVAL;
  *out = ox_hash_table_alloc(n, hash, compare, key_dup, value_dup, key_free, value_free);
  return *out != nullptr ? 0 : ENOMEM;
}

// Builds a table whose values stay null, so membership rests on the keys alone. Grow it with
// ox_hash_set_resize, since the table variant refuses null values.
ox_hash_table_t *ox_hash_set_alloc(uint64_t n, ox_hash_func_t hash, ox_compare_func_t compare,
                                   ox_dup_func_t key_dup, ox_free_func_t key_free) {
  return ox_hash_table_alloc(n, hash, compare, key_dup, ox_dup_nop, key_free, ox_free_nop);
}

// Releases entries and buckets but keeps the array, so the capacity is unchanged and the table can
// be filled again at once.
void ox_hash_table_clear(ox_hash_table_t *t) {
  if (t == nullptr) return;
  for (uint64_t i = 0; i < t->bucket_count; ++i) {
    ox_hash_bucket_t *b = t->buckets[i];
    if (b == nullptr) continue;
    for (ox_hash_entry_t *e = b->first, *next; e != nullptr; e = next) {
      // Read before the entry is freed, as its next field is gone afterwards.
      next = e->next;
      FreeValue(t, e->value);
      t->key_free(e->key);
      std::free(e);
    }
    std::free(b);
    t->buckets[i] = nullptr;
  }
  t->count = 0;
  t->walk_bucket = 0;
  t->walk_entry = nullptr;
}

void ox_hash_table_free(ox_hash_table_t *t) {
  if (t == nullptr) return;
  ox_hash_table_clear(t);
  std::free(t->buckets);
  std::free(t);
}

// Null means either an absent key or a key stored with a null value; ox_hash_table_key_find or
// ox_hash_table_ifind can tell the two apart.
void *ox_hash_table_find(const ox_hash_table_t *t, const void *key) {
  ox_hash_entry_t *e = t != nullptr ? Locate(t, key, nullptr) : nullptr;
  return e != nullptr ? e->value : nullptr;
}

void *ox_hash_table_key_find(const ox_hash_table_t *t, const void *key) {
  ox_hash_entry_t *e = t != nullptr ? Locate(t, key, nullptr) : nullptr;
  return e != nullptr ? e->key : nullptr;
}

// For an absent key the result equals what ox_hash_table_end gives: index 0 and a null entry.
void ox_hash_table_ifind(ox_hash_table_iterator_t *out, const ox_hash_table_t *t, const void *key) {
  uint64_t i = 0;
  ox_hash_entry_t *e = t != nullptr ? Locate(t, key, &i) : nullptr;
  *out = {t, e != nullptr ? i : 0, e};
}

// Adds the key only if it is absent, and returns the stored value either way. A null return with
// *added at 1 is a successful insert of a null value; with *added at 0 it is a failure or an
// existing null value.
void *ox_hash_table_insert(ox_hash_table_t *t, const void *key, const void *value, int *added) {
  if (added != nullptr) *added = 0;
  if (t == nullptr) return nullptr;
  uint64_t i = 0;
  // The entry, not its value, decides presence: a key stored with a null
  // value is present too.
  if (ox_hash_entry_t *e = Locate(t, key, &i)) return e->value;
  ox_hash_entry_t *e = AddEntry(t, i, key, value);
  if (e == nullptr) return nullptr;
  if (added != nullptr) *added = 1;
  void *stored = e->value;
  // The resize result is ignored because the entry is already in place: without growth the chains
  // just get longer. The returned pointer also survives, as a rebuild does not copy values.
  if (stored != nullptr && OverLoaded(t)) ox_hash_table_resize(t, t->bucket_count * 2);
  return stored;
}

// Stores the value whether or not the key is present, keeping the existing key on replacement. If
// duplicating the new value fails, the old one stays and is returned with *ok at 0.
void *ox_hash_table_set(ox_hash_table_t *t, const void *key, const void *value, int *ok) {
  if (ok != nullptr) *ok = 0;
  if (t == nullptr) return nullptr;
  uint64_t i = 0;
  if (ox_hash_entry_t *e = Locate(t, key, &i)) {
    void *v = nullptr;
    if (value != nullptr) {
      // Duplicated before the old value is released, so that a failure here loses nothing.
      v = t->value_dup(value);
      if (v == nullptr) return e->value;
    }
    FreeValue(t, e->value);
    e->value = v;
    if (ok != nullptr) *ok = 1;
    return v;
  }
  ox_hash_entry_t *e = AddEntry(t, i, key, value);
  if (e == nullptr) return nullptr;
  if (ok != nullptr) *ok = 1;
  void *stored = e->value;
  if (OverLoaded(t)) ox_hash_table_resize(t, t->bucket_count * 2);
  return stored;
}

// Returns the stored key, which for a duplicate is the one inserted earlier and not the caller's
// pointer.
void *ox_hash_set_insert(ox_hash_table_t *t, const void *key, int *added) {
  if (added != nullptr) *added = 0;
  if (t == nullptr) return nullptr;
  uint64_t i = 0;
  if (ox_hash_entry_t *e = Locate(t, key, &i)) return e->key;
  ox_hash_entry_t *e = AddEntry(t, i, key, nullptr);
  if (e == nullptr) return nullptr;
  if (added != nullptr) *added = 1;
  void *stored = e->key;
  if (OverLoaded(t)) ox_hash_set_resize(t, t->bucket_count * 2);
  return stored;
}

int ox_hash_table_erase(ox_hash_table_t *t, const void *key) {
  if (t == nullptr) return 0;
  uint64_t i = IndexOf(t, key);
  ox_hash_bucket_t *b = t->buckets[i];
  if (b == nullptr) return 0;
  // link addresses the pointer that leads to the current entry, be it the bucket's first or a
  // predecessor's next, so unlinking needs no special case for the head.
  for (ox_hash_entry_t **link = &b->first; *link != nullptr; link = &(*link)->next) {
    ox_hash_entry_t *e = *link;
    if (t->compare(e->key, key) != 0) continue;
    // Erasing the entry under the cursor ends the built-in walk, as the cursor would otherwise
    // point at freed memory. Separate iterators are unknown to the table, so one standing on this
    // entry must not be used again.
    if (t->walk_entry == e) t->walk_entry = nullptr;
    *link = e->next;
    FreeValue(t, e->value);
    t->key_free(e->key);
    std::free(e);
    --t->count;
    // Dropping the bucket with its last entry keeps the rule that SeekFrom needs.
    if (--b->count == 0) {
      std::free(b);
      t->buckets[i] = nullptr;
    }
    return 1;
  }
  return 0;
}

// May shrink as well as grow. Returns 1 only if a rebuild took place; an empty table, a null
// value, an unusable size or lack of memory gives 0.
int ox_hash_table_resize(ox_hash_table_t *t, uint64_t n) {
  return Rebuild(t, n, true);
}

int ox_hash_set_resize(ox_hash_table_t *t, uint64_t n) {
  return Rebuild(t, n, false);
}

// Exchanges the whole structs, callbacks and cursors included, so both handles remain valid but
// each now shows the other's contents.
void ox_hash_table_swap(ox_hash_table_t *a, ox_hash_table_t *b) {
  if (a != nullptr && b != nullptr) std::swap(*a, *b);
}

uint64_t ox_hash_table_size(const ox_hash_table_t *t) {
  return t != nullptr ? t->count : 0;
}

int ox_hash_table_empty(const ox_hash_table_t *t) {
  return ox_hash_table_size(t) == 0 ? 1 : 0;
}

uint64_t ox_hash_table_capacity(const ox_hash_table_t *t) {
  return t != nullptr ? t->bucket_count : 0;
}

// The result is heap memory that the caller releases with free. Rejecting an empty table ensures
// at least one used bucket, so the mean does not divide by zero and smallest loses its starting
// maximum.
ox_hash_table_stat_t *ox_hash_table_stat(const ox_hash_table_t *t) {
  if (t == nullptr || t->count == 0) return nullptr;
  auto *s = static_cast<ox_hash_table_stat_t *>(std::calloc(1, sizeof(ox_hash_table_stat_t)));
  if (s == nullptr) return nullptr;
  uint64_t used = 0;
  s->smallest = UINT64_MAX;
  for (uint64_t i = 0; i < t->bucket_count; ++i) {
    const ox_hash_bucket_t *b = t->buckets[i];
    if (b == nullptr) continue;
    ++used;
    if (b->count > s->largest) s->largest = b->count;
    if (b->count < s->smallest) s->smallest = b->count;
  }
  s->entries_per_bucket = static_cast<double>(t->count) / static_cast<double>(t->bucket_count);
  s->used_fraction = static_cast<double>(used) / static_cast<double>(t->bucket_count);
  s->mean_per_used = static_cast<double>(t->count) / static_cast<double>(used);
  return s;
}

void ox_hash_table_ibeg(ox_hash_table_t *t) {
  if (t != nullptr) SeekFrom(t, 0, &t->walk_bucket, &t->walk_entry);
}

// Returns 1 while the cursor stands on an entry. Since ox_hash_table_ibeg already stands on the
// first one, read the key before advancing, as in a do-while loop over a non-empty table.
int ox_hash_table_inext(ox_hash_table_t *t) {
  if (t == nullptr || t->walk_entry == nullptr) return 0;
  if (t->walk_entry->next != nullptr) {
    t->walk_entry = t->walk_entry->next;
  } else {
    SeekFrom(t, t->walk_bucket + 1, &t->walk_bucket, &t->walk_entry);
  }
  return t->walk_entry != nullptr ? 1 : 0;
}

void *ox_hash_table_ikey(const ox_hash_table_t *t) {
  return t != nullptr && t->walk_entry != nullptr ? t->walk_entry->key : nullptr;
}

void *ox_hash_table_ival(const ox_hash_table_t *t) {
  return t != nullptr && t->walk_entry != nullptr ? t->walk_entry->value : nullptr;
}

void ox_hash_table_begin(ox_hash_table_iterator_t *out, const ox_hash_table_t *t) {
  *out = {t, 0, nullptr};
  if (t != nullptr) SeekFrom(t, 0, &out->index, &out->entry);
}

void ox_hash_table_end(ox_hash_table_iterator_t *out, const ox_hash_table_t *t) {
  *out = {t, 0, nullptr};
}

// out and it may be the same object: the copy then changes nothing, and the old position is read
// before it is overwritten. Advancing an end iterator leaves it at the end.
void ox_hash_table_iterator_next(ox_hash_table_iterator_t *out,
                                 const ox_hash_table_iterator_t *it) {
  *out = *it;
  if (it->entry == nullptr) return;
  if (it->entry->next != nullptr) {
    out->entry = it->entry->next;
  } else {
    SeekFrom(it->table, it->index + 1, &out->index, &out->entry);
  }
}

void *ox_hash_table_iterator_key(const ox_hash_table_iterator_t *it) {
  return it->entry != nullptr ? it->entry->key : nullptr;
}

void *ox_hash_table_iterator_val(const ox_hash_table_iterator_t *it) {
  return it->entry != nullptr ? it->entry->value : nullptr;
}

}  // extern "C"
