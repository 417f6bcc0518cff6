// Operation sequences on the timing wheel, checked against a plain model:
// nothing comes out early or late, ticks keep their order of addition, and
// the earliest entry is the one reported next.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "oxplatform/oxtimer.h"

namespace {

#define CHECK(c)       \
  do {                 \
    if (!(c)) abort(); \
  } while (0)

struct Input {
  const uint8_t *p;
  size_t n;
  // Reads big-endian. When the input runs out it returns what it has, or 0, so callers need no
  // length check.
  uint64_t take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && n > 0; i++, p++, n--) v = v << 8 | *p;
    return v;
  }
};

constexpr int kEntries = 32;
// The timer must stay the first member: expire_one casts the returned timer pointer back to its
// Entry.
struct Entry {
  ox_timer_t t;
  uint64_t seq;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  Entry e[kEntries];
  for (Entry &x : e) ox_timer_init(&x.t);
  std::map<int, uint64_t> model;
  uint64_t seq = 0;
  uint64_t now = in.take(4);
  ox_timers_t w;
  ox_timers_init(&w, now);

  auto expire_one = [&](uint64_t at) {
    ox_timer_t *t = ox_timers_expire(&w, at);
    if (t == nullptr) return false;
    const int i = static_cast<int>(reinterpret_cast<Entry *>(t) - e);
    CHECK(i >= 0 && i < kEntries && model.count(i) && t->expires <= at);
    // Among entries with the same expiry, the one returned must have been added first, which is
    // the lowest seq.
    for (auto [j, exp] : model) CHECK(j == i || exp != t->expires || e[j].seq > e[i].seq);
    model.erase(i);
    return true;
  };

  while (in.n > 0) {
    const uint64_t op = in.take(1);
    const int i = static_cast<int>(op >> 3) % kEntries;
    switch (op & 7) {
      case 0:
      case 1: {  // a pending entry is re-armed
        const int shift = static_cast<int>(in.take(1) % 46);
        // The random mask width spreads delays from 0 up to 45 bits, so near and far expiries both
        // occur.
        const uint64_t d = in.take(6) & ((uint64_t{1} << shift) - 1);
        // Odd operations arm for now or later, even ones up to 63 ticks back but not below 0: with
        // now 10, d 70 gives 4 and d 50 gives 0.
        const uint64_t exp = op & 1 ? now + d : now - (d % 64 < now ? d % 64 : now);
        CHECK(ox_timer_add(&w, &e[i].t, exp) == (model.count(i) ? 1 : 0));
        e[i].seq = seq++;
        model[i] = exp;
        break;
      }
      case 2:
        CHECK(ox_timer_del(&w, &e[i].t) == (model.erase(i) ? 1 : 0));
        break;
      case 3: {
        ox_timer_t *n = ox_timers_next(&w);
        if (model.empty()) {
          CHECK(n == nullptr);
          break;
        }
        uint64_t min = UINT64_MAX;
        for (auto [j, exp] : model) min = exp < min ? exp : min;
        CHECK(n != nullptr);
        // Once the minimum is at or before the cursor, any entry that is due may be reported; only
        // later ones must match the exact minimum.
        CHECK(min <= w.cursor ? n->expires <= w.cursor : n->expires == min);
        break;
      }
      case 4:
        expire_one(now);
        break;
      case 5:  // a clock that went back changes nothing
        CHECK(w.cursor == 0 || ox_timers_expire(&w, w.cursor - 1) == nullptr);
        break;
      default: {
        const int shift = static_cast<int>(in.take(1) % 41);
        now += in.take(6) & ((uint64_t{1} << shift) - 1);
        // Takes out everything due, so the model may then hold only entries later than now.
        while (expire_one(now)) {
        }
        for (auto [j, exp] : model) CHECK(exp > now);
        break;
      }
    }
    CHECK(w.count == model.size());
  }
  return 0;
}
