/*
 * Checks the hash, prime and comparison helpers against fixed values, then the table and set
 * through their public functions. The table tests share a fixture whose callbacks count each
 * duplicate and each free, and its teardown requires the two counts to match. A test must
 * therefore free its tables before it returns. Expected capacities follow from the prime sizes and
 * the 0.7 load limit, so changing either means working these numbers out again.
 */
#include "oxplatform/oxhash_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

TEST(HashTest, FnvVectors) {
  const unsigned char b80 = 0x80;
  EXPECT_EQ(ox_fnv_hash("abc", 3), 0xe71fa2190541574bULL);
  EXPECT_EQ(ox_fnv_hash(&b80, 1), 0x509c0cb379fdec5fULL);  // not the standard 0xaf643d4c8602915f
  // With no bytes to mix in, the result is the 64-bit FNV offset basis, and the null pointer must
  // not matter.
  EXPECT_EQ(ox_fnv_hash(nullptr, 0), 0xcbf29ce484222325ULL);
  // Equal to the three-byte hash above, so the terminating zero is not part of the input.
  EXPECT_EQ(ox_str_hash("abc"), 0xe71fa2190541574bULL);
  long long v = 42;
  EXPECT_EQ(ox_longlong_hash(&v), ox_fnv_hash(&v, 8));
}

// The rows 15 to 17 and 33 to 37 are the steps a table takes when allocated for 16 and then
// doubled. 4294967291 is the largest prime below 2^32, so larger inputs have no answer and give 0.
TEST(HashTest, NextPrime) {
  // 49729 = 223 * 223 is composite; the next prime is 49739.
  struct Row {
    uint32_t in, out;
  } rows[] = {{0, 0},
              {1, 2},
              {2, 2},
              {4, 5},
              {211, 211},
              {212, 223},
              {33, 37},
              {15, 17},
              {1000000, 1000003},
              {4294967291u, 4294967291u},
              {4294967292u, 0},
              {4294967295u, 0},
              {49729, 49739}};
  for (const auto &r : rows) EXPECT_EQ(ox_next_prime(r.in), r.out) << r.in;
}

TEST(HashTest, CompareWidths) {
  // b is 2^32 + 1, so a comparison cut to 32 bits would see 1 on both sides and call them equal.
  long long a = 1, b = 4294967297LL;  // equal low halves
  EXPECT_NE(ox_longlong_cmp(&a, &b), 0);
  EXPECT_LT(ox_int64_cmp(&a, &b), 0);
  int8_t x = -100, y = 100;
  // The difference of -200 does not fit in int8_t, so it has to be formed and returned as an int.
  EXPECT_EQ(ox_int8_cmp(&x, &y), -200);
  uint32_t p = 0, q = 1;
  EXPECT_EQ(ox_uint32_cmp(&p, &q), -1);
  EXPECT_EQ(ox_str_cmp("a", "a"), 0);
}

// Counting callbacks over heap strings: every duplicate must be freed once.
int g_dups = 0;
int g_frees = 0;
void *CountingDup(const void *x) {
  ++g_dups;
  return strdup(static_cast<const char *>(x));
}
void CountingFree(void *x) {
  ++g_frees;
  free(x);
}

// SetUp zeroes the counters for each test, and TearDown catches leaks and double frees as a
// mismatch. Null values pass through neither callback, so they do not upset the balance.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override { g_dups = g_frees = 0; }
  void TearDown() override { EXPECT_EQ(g_dups, g_frees); }
  static ox_hash_table_t *Strings(uint64_t n) {
    return ox_hash_table_alloc(n, ox_str_hash, ox_str_cmp, CountingDup, CountingDup, CountingFree,
                               CountingFree);
  }
};

TEST_F(TableTest, GrowthAndOwnership) {
  ox_hash_table_t *t = Strings(16);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ox_hash_table_capacity(t), 17u);
  // Eleven entries in 17 buckets make 0.647, still under the limit.
  for (int i = 0; i < 11; ++i) ox_hash_table_insert(t, std::to_string(i).c_str(), "v", nullptr);
  EXPECT_EQ(ox_hash_table_capacity(t), 17u);
  int added = 0;
  ox_hash_table_insert(t, "11", "v", &added);  // 12 / 17 > 0.7
  EXPECT_EQ(added, 1);
  // Doubling 17 requests 34 buckets, and the next prime from 33 is 37.
  EXPECT_EQ(ox_hash_table_capacity(t), 37u);
  for (int i = 0; i < 12; ++i)
    EXPECT_STREQ(static_cast<char *>(ox_hash_table_find(t, std::to_string(i).c_str())), "v");
  EXPECT_EQ(ox_hash_table_size(t), 12u);
  ox_hash_table_free(t);
}

TEST_F(TableTest, NullValuesDoNotGrowAndAreNeverDoubled) {
  ox_hash_table_t *t = Strings(16);
  // Twelve entries would pass the load limit, but an insert that stores null does not ask for
  // growth.
  for (int i = 0; i < 12; ++i) ox_hash_table_insert(t, std::to_string(i).c_str(), nullptr, nullptr);
  EXPECT_EQ(ox_hash_table_capacity(t), 17u);
  int added = 1;
  // The key is present with a null value, so the insert must neither store "late" nor report an
  // addition. The null returned is the stored value.
  EXPECT_EQ(ox_hash_table_insert(t, "3", "late", &added), nullptr);
  EXPECT_EQ(added, 0);
  EXPECT_EQ(ox_hash_table_size(t), 12u);
  EXPECT_EQ(ox_hash_table_resize(t, 100), 0);  // a null value refuses the rebuild
  EXPECT_EQ(ox_hash_table_capacity(t), 17u);
  ox_hash_table_free(t);
}

TEST_F(TableTest, InsertSetErase) {
  ox_hash_table_t *t = Strings(4);
  int flag = 0;
  void *v = ox_hash_table_insert(t, "k", "one", &flag);
  EXPECT_STREQ(static_cast<char *>(v), "one");
  EXPECT_EQ(flag, 1);
  // Comparing pointers, not text, shows that the first duplicate is still the one stored.
  EXPECT_EQ(ox_hash_table_insert(t, "k", "two", &flag), v);  // present: nothing changes
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(static_cast<char *>(ox_hash_table_set(t, "k", "two", &flag)), "two");
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(g_frees, 1);  // the old value
  // Setting null releases "two" but keeps the entry, so the size stays 1 and the key can still be
  // found.
  EXPECT_EQ(ox_hash_table_set(t, "k", nullptr, &flag), nullptr);
  EXPECT_EQ(ox_hash_table_size(t), 1u);
  EXPECT_STREQ(static_cast<char *>(ox_hash_table_key_find(t, "k")), "k");

  // Works out the bucket the way the table does, to look into the array directly.
  uint64_t idx = ox_str_hash("k") % ox_hash_table_capacity(t);
  ASSERT_NE(t->buckets[idx], nullptr);
  EXPECT_EQ(ox_hash_table_erase(t, "k"), 1);
  EXPECT_EQ(t->buckets[idx], nullptr);  // the bucket went with its only entry
  EXPECT_EQ(ox_hash_table_erase(t, "k"), 0);
  EXPECT_EQ(ox_hash_table_empty(t), 1);
  EXPECT_EQ(ox_hash_table_resize(t, 50), 0);  // nothing to rebuild
  ox_hash_table_free(t);
}

TEST_F(TableTest, WalksVisitEveryEntryOnce) {
  // Starts with 2 buckets and grows during the inserts through 3, 5, 11, 23 and 47 to 97, so the
  // walks run over a table that was rebuilt several times.
  ox_hash_table_t *t = Strings(3);
  std::set<std::string> want;
  for (int i = 0; i < 40; ++i) {
    want.insert(std::to_string(i));
    ox_hash_table_insert(t, std::to_string(i).c_str(), "v", nullptr);
  }
  std::set<std::string> walk, iter;
  ox_hash_table_ibeg(t);
  // The body runs before the first advance because ox_hash_table_ibeg already stands on an entry;
  // with an empty table the key would be null and could not become a string.
  do {
    walk.insert(static_cast<char *>(ox_hash_table_ikey(t)));
  } while (ox_hash_table_inext(t));
  EXPECT_EQ(ox_hash_table_ikey(t), nullptr);
  ox_hash_table_iterator_t it;
  // Passes the same iterator as source and target, which the function has to allow.
  for (ox_hash_table_begin(&it, t); it.entry != nullptr; ox_hash_table_iterator_next(&it, &it)) {
    iter.insert(static_cast<char *>(ox_hash_table_iterator_key(&it)));
  }
  EXPECT_EQ(walk, want);
  EXPECT_EQ(iter, want);
  ox_hash_table_ifind(&it, t, "17");
  EXPECT_STREQ(static_cast<char *>(ox_hash_table_iterator_key(&it)), "17");
  ox_hash_table_ifind(&it, t, "nope");
  EXPECT_EQ(it.entry, nullptr);
  EXPECT_EQ(it.index, 0u);

  ox_hash_table_stat_t *s = ox_hash_table_stat(t);
  ASSERT_NE(s, nullptr);
  EXPECT_DOUBLE_EQ(s->entries_per_bucket, 40.0 / static_cast<double>(ox_hash_table_capacity(t)));
  EXPECT_GE(s->largest, s->smallest);
  EXPECT_GE(s->smallest, 1u);
  // The statistics are a separate allocation that belongs to the caller, not to the table.
  free(s);
  ox_hash_table_clear(t);
  // A cleared table has no used bucket to average over, so no statistics are returned.
  EXPECT_EQ(ox_hash_table_stat(t), nullptr);
  ox_hash_table_free(t);
}

TEST_F(TableTest, SharedPointersSurviveResize) {
  // With the no-op callbacks the table keeps the caller's pointers; a resize
  // must leave them alone (ASan reports any free of these stack objects).
  int keys[30];
  ox_hash_table_t *set = ox_hash_set_alloc(2, ox_int_hash, ox_int_cmp, ox_dup_nop, ox_free_nop);
  for (int i = 0; i < 30; ++i) {
    keys[i] = i * 7;
    int added = 0;
    EXPECT_EQ(ox_hash_set_insert(set, &keys[i], &added), &keys[i]);
    EXPECT_EQ(added, 1);
  }
  // A different address holding an equal number: 14 is keys[2], so the set must hand back the
  // pointer it already has.
  int probe = 14;
  int added = 1;
  EXPECT_EQ(ox_hash_set_insert(set, &probe, &added), &keys[2]);
  EXPECT_EQ(added, 0);
  EXPECT_GT(ox_hash_table_capacity(set), 30u);
  // Squeezes 30 entries into 2 buckets. An explicit resize ignores the load limit, and lookups
  // must still work on the long chains.
  EXPECT_EQ(ox_hash_set_resize(set, 1), 1);
  EXPECT_EQ(ox_hash_table_capacity(set), 2u);  // the same floor as allocation
  EXPECT_EQ(ox_hash_table_key_find(set, &probe), &keys[2]);
  ox_hash_table_free(set);
}

TEST_F(TableTest, Swap) {
  ox_hash_table_t *a = Strings(4);
  ox_hash_table_t *b = Strings(40);
  ox_hash_table_insert(a, "x", "1", nullptr);
  ox_hash_table_swap(a, b);
  EXPECT_EQ(ox_hash_table_size(a), 0u);
  // Strings(40) looks for a prime from 39 and gets 41 buckets, which now belong to a along with
  // the empty contents.
  EXPECT_EQ(ox_hash_table_capacity(a), 41u);
  EXPECT_STREQ(static_cast<char *>(ox_hash_table_find(b, "x")), "1");
  ox_hash_table_free(a);
  ox_hash_table_free(b);
}

}  // namespace
