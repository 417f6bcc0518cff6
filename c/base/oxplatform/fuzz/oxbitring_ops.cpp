// Operation sequences on the bit ring, checked against a set of received
// sequence numbers.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "oxplatform/oxbitring.h"

namespace {

#define CHECK(c)       \
  do {                 \
    if (!(c)) abort(); \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint32_t n = 1 + ((data[0] << 8 | data[1]) % 600);
  std::vector<ox_bitmap_t> words(OX_BITMAP_WORDS(n));
  ox_bitring_t r;
  ox_bitring_init(&r, words.data(), n);
  std::set<uint64_t> got;
  // The model: head is the lowest number not yet received, tail is one past the highest received
  // but at least head + 1, and got holds only received numbers above head.
  uint64_t head = 0, tail = 1;
  for (size_t i = 2; i + 2 <= size; i += 2) {
    // The top two bits choose the case and the lower bits the distance.
    const uint32_t v = data[i] << 8 | data[i + 1];
    uint64_t s;
    switch (v >> 14) {
      case 0:
        // The modulus head + 1 keeps s from going below zero.
        s = head - (v & 0x3fff) % (head + 1);
        break;  // old or the head
      case 3:
        s = head + n + (v & 0x3fff) % 70;
        break;  // beyond the window
      default:
        s = head + (v & 0x7fff) % n;
        break;  // inside
    }
    int want = 0;
    if (s < head || got.count(s)) {
      want = 1;
    } else if (s >= head + n) {
      want = -1;
    } else {
      got.insert(s);
      tail = s + 1 > tail ? s + 1 : tail;
      while (got.count(head)) got.erase(head++);
      // With n of 3 or more, receiving 2, 0, 1 gives head 0, 1, 3 and tail 3, 3, 4, and got ends
      // empty.
      tail = head + 1 > tail ? head + 1 : tail;
    }
    CHECK(ox_bitring_set(&r, s) == want);
    CHECK(r.head == head && r.tail == tail && r.count == got.size());
    CHECK(ox_bitring_countbits(&r) == got.size());
  }
  return 0;
}
