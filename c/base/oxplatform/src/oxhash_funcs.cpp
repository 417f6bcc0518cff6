/*
 * Provides hash, compare, duplicate and free functions that work through void pointers, plus a
 * search for the next prime. The typed C functions are thin wrappers: each picks a type or byte
 * count and hands over to a shared template or helper, and the hashes all end in ox_fnv_hash. The
 * type behind a pointer is not checked, so a caller must pair functions that agree on the width of
 * the data. Nothing here keeps mutable state between calls.
 */
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#include "oxplatform/oxhash_table.h"

namespace oxp {
namespace {

// Index 0 holds 0, so asking for the next prime from 0 returns 0. The last entry, 211, is 210 + 1,
// the first wheel candidate of the second turn; both searches rely on the table reaching that far.
constexpr uint32_t SMALL_PRIMES[] = {0,   2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,
                                     37,  41,  43,  47,  53,  59,  61,  67,  71,  73,  79,  83,
                                     89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149,
                                     151, 157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211};

// The 48 residues below 210 that share no factor with 2, 3, 5 and 7.
constexpr uint32_t WHEEL[] = {1,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,
                              53,  59,  61,  67,  71,  73,  79,  83,  89,  97,  101, 103,
                              107, 109, 113, 121, 127, 131, 137, 139, 143, 149, 151, 157,
                              163, 167, 169, 173, 179, 181, 187, 191, 193, 197, 199, 209};
constexpr int kWheelSize = 48;
// Above this value no prime fits in 32 bits, so ox_next_prime has to stop before searching.
constexpr uint32_t kLargestU32Prime = 4294967291u;

// Trial division of a wheel candidate above 211: first by the small primes
// from 11, then by the wheel's own candidates. A quotient below the divisor
// means no smaller factor is left to find.
bool IsPrimeCandidate(uint64_t c) {
  // Index 5 is the prime 11. The factors 2, 3, 5 and 7 are skipped because wheel candidates cannot
  // contain them.
  for (size_t i = 5; i < sizeof SMALL_PRIMES / sizeof SMALL_PRIMES[0]; ++i) {
    uint64_t p = SMALL_PRIMES[i];
    if (c % p == 0) return false;
    // For 223, the divisors 11, 13 and 17 all leave a remainder, and 223 / 17 = 13 is below 17, so
    // 223 is prime. For 221 the loop stops at 13, which divides it.
    if (c / p < p) return true;
  }
  uint64_t base = 210;
  // Starting at index 1 makes the first divisor 221, as 211 was already tried from the table. Some
  // divisors are composite; they cost a division but cannot change the answer.
  for (int idx = 1;; ++idx) {
    // After 210 + 209 = 419 the wheel starts over with 420 + 1 = 421.
    if (idx == kWheelSize) {
      idx = 0;
      base += 210;
    }
    uint64_t d = base + WHEEL[idx];
    if (c % d == 0) return false;
    if (c / d < d) return true;
  }
}

template <typename T>
uint64_t HashOf(const void *key) {
  // Hashes the raw bytes of the value, so the result depends on the byte order of the machine, and
  // types of equal width hash alike. The key must point to at least sizeof(T) readable bytes.
  return ox_fnv_hash(key, sizeof(T));
}

// Exact difference for the narrow types.
template <typename T>
int DiffOf(const void *a, const void *b) {
  // Copying into locals avoids any alignment demand on the keys. Both values widen to int before
  // the subtraction, so even 0 - 65535 fits.
  T x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return static_cast<int>(x) - static_cast<int>(y);
}

// Difference with wrap-around in 32 bits.
template <typename T>
int Diff32Of(const void *a, const void *b) {
  static_assert(sizeof(T) == 4);
  // The subtraction is done unsigned because signed overflow is undefined. The result is 0 exactly
  // when both values are equal.
  uint32_t x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return static_cast<int>(x - y);
}

// -1, 0 or 1 for the wide types, so no difference is lost to a narrowing.
template <typename T>
int OrderOf(const void *a, const void *b) {
  // With 2^32 and 0 a plain difference cut to int would be 0 and the two would look equal;
  // comparing gives 1.
  T x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The caller owns the copy and releases it with free. Null means that the allocation failed.
void *DupBytes(const void *x, size_t n) {
  void *p = std::malloc(n);
  if (p != nullptr) std::memcpy(p, x, n);
  return p;
}

}  // namespace
}  // namespace oxp

using namespace oxp;

extern "C" {

uint64_t ox_fnv_hash(const void *bytes, uint64_t n) {
  // Signed char fixes the sign whatever plain char is on the platform: byte 0x80 enters the xor as
  // 0xffffffffffffff80. The length alone ends the loop, so zero bytes are hashed like others.
  const auto *p = static_cast<const signed char *>(bytes);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t i = 0; i < n; ++i) {
    // Each byte is widened as a signed value, so bytes from 0x80 up flip the
    // high bits too; the back-trace hash depends on exactly this form.
    h = (h ^ static_cast<uint64_t>(static_cast<int64_t>(p[i]))) * 0x100000001b3ULL;
  }
  return h;
}

// Returns the smallest prime not below n, with two special results: 0 for n = 0, and 0 when no
// such prime fits in 32 bits.
uint32_t ox_next_prime(uint32_t n) {
  // The table ends at 211, so this branch always returns from the loop.
  if (n <= 211) {
    for (uint32_t p : SMALL_PRIMES) {
      if (p >= n) return p;
    }
  }
  if (n > kLargestU32Prime) return 0;
  // Splits n into full turns of 210 and a rest, then takes the first residue not below that rest.
  // For 214 the base is 210 and the rest 4, so 221 is tried first, fails as 13 * 17, and 223 is
  // returned. The rest is at most 209, which is the last residue, so the index stays in range.
  uint64_t base = n / 210 * 210;
  int idx = 0;
  while (WHEEL[idx] < n % 210) ++idx;
  for (;;) {
    uint64_t c = base + WHEEL[idx];
    if (IsPrimeCandidate(c)) return static_cast<uint32_t>(c);
    if (++idx == kWheelSize) {
      idx = 0;
      base += 210;
    }
  }
}

uint64_t ox_str_hash(const void *key) {
  // The terminator is not hashed, and ox_str_cmp stops at it too, so strings that compare equal
  // also hash equal.
  return ox_fnv_hash(key, strlen(static_cast<const char *>(key)));
}
// clang-format off
uint64_t ox_char_hash(const void *key) { return HashOf<char>(key); }
uint64_t ox_short_hash(const void *key) { return HashOf<short>(key); }
uint64_t ox_int_hash(const void *key) { return HashOf<int>(key); }
uint64_t ox_long_hash(const void *key) { return HashOf<long>(key); }
uint64_t ox_longlong_hash(const void *key) { return HashOf<long long>(key); }
uint64_t ox_sizet_hash(const void *key) { return HashOf<size_t>(key); }
// Reads four bytes: the key must be a 32-bit integer, not a one-byte C++ bool. ox_bool_cmp and
// ox_bool_dup use the same width.
uint64_t ox_bool_hash(const void *key) { return HashOf<int32_t>(key); }
uint64_t ox_int8_hash(const void *key) { return HashOf<int8_t>(key); }
uint64_t ox_int16_hash(const void *key) { return HashOf<int16_t>(key); }
uint64_t ox_int32_hash(const void *key) { return HashOf<int32_t>(key); }
uint64_t ox_int64_hash(const void *key) { return HashOf<int64_t>(key); }
// clang-format on

int ox_str_cmp(const void *a, const void *b) {
  // Only the sign of the result has a meaning, not its size.
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
// clang-format off
int ox_char_cmp(const void *a, const void *b) { return DiffOf<signed char>(a, b); }
int ox_int8_cmp(const void *a, const void *b) { return DiffOf<int8_t>(a, b); }
int ox_uint8_cmp(const void *a, const void *b) { return DiffOf<uint8_t>(a, b); }
int ox_short_cmp(const void *a, const void *b) { return DiffOf<int16_t>(a, b); }
int ox_int16_cmp(const void *a, const void *b) { return DiffOf<int16_t>(a, b); }
int ox_ushort_cmp(const void *a, const void *b) { return DiffOf<uint16_t>(a, b); }
int ox_uint16_cmp(const void *a, const void *b) { return DiffOf<uint16_t>(a, b); }
int ox_int_cmp(const void *a, const void *b) { return Diff32Of<int32_t>(a, b); }
int ox_uint_cmp(const void *a, const void *b) { return Diff32Of<uint32_t>(a, b); }
int ox_bool_cmp(const void *a, const void *b) { return Diff32Of<int32_t>(a, b); }
int ox_int32_cmp(const void *a, const void *b) { return Diff32Of<int32_t>(a, b); }
int ox_uint32_cmp(const void *a, const void *b) { return Diff32Of<uint32_t>(a, b); }
// From here on the types may be 64 bits wide, so the result is just -1, 0 or 1.
int ox_long_cmp(const void *a, const void *b) { return OrderOf<long>(a, b); }
int ox_ulong_cmp(const void *a, const void *b) { return OrderOf<unsigned long>(a, b); }
int ox_longlong_cmp(const void *a, const void *b) { return OrderOf<long long>(a, b); }
int ox_ulonglong_cmp(const void *a, const void *b) { return OrderOf<unsigned long long>(a, b); }
int ox_ssizet_cmp(const void *a, const void *b) { return OrderOf<ssize_t>(a, b); }
int ox_sizet_cmp(const void *a, const void *b) { return OrderOf<size_t>(a, b); }
int ox_int64_cmp(const void *a, const void *b) { return OrderOf<int64_t>(a, b); }
int ox_uint64_cmp(const void *a, const void *b) { return OrderOf<uint64_t>(a, b); }
// clang-format on

// clang-format off
void *ox_str_dup(const void *x) { return strdup(static_cast<const char *>(x)); }
void *ox_char_dup(const void *x) { return DupBytes(x, 1); }
void *ox_short_dup(const void *x) { return DupBytes(x, 2); }
void *ox_int_dup(const void *x) { return DupBytes(x, 4); }
// Eight bytes are read for long, long long and size_t alike, which fits platforms where all three
// are 64 bits wide.
void *ox_long_dup(const void *x) { return DupBytes(x, 8); }
void *ox_longlong_dup(const void *x) { return DupBytes(x, 8); }
void *ox_sizet_dup(const void *x) { return DupBytes(x, 8); }
void *ox_bool_dup(const void *x) { return DupBytes(x, 4); }
void *ox_int8_dup(const void *x) { return DupBytes(x, 1); }
void *ox_int16_dup(const void *x) { return DupBytes(x, 2); }
void *ox_int32_dup(const void *x) { return DupBytes(x, 4); }
void *ox_int64_dup(const void *x) { return DupBytes(x, 8); }
// Returns the same pointer without copying, so ownership stays with the caller. Pair it with
// ox_free_nop; a real free would release memory the caller still holds.
void *ox_dup_nop(const void *x) { return const_cast<void *>(x); }
// clang-format on
void ox_free_nop(void *) {}

}  // extern "C"
