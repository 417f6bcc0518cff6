#include "oxplatform/oxtimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "zelt_testing/log_lines.h"

namespace {

TEST(OxTimer, AddDelAndNextCache) {
  ox_timers_t w;
  ox_timers_init(&w, 100);
  ox_timer_t a, b;
  ox_timer_init(&a);
  ox_timer_init(&b);
  EXPECT_EQ(ox_timer_del(&w, &a), 0);
  EXPECT_EQ(ox_timers_next(&w), nullptr);
  ox_timer_add(&w, &a, 5000);
  ox_timer_add(&w, &b, 200);
  EXPECT_FALSE(ox_timer_is_init(&a));
  EXPECT_EQ(ox_timers_next(&w), &b);
  EXPECT_EQ(ox_timer_del(&w, &b), 1);
  EXPECT_TRUE(ox_timer_is_init(&b));
  EXPECT_EQ(ox_timers_next(&w), &a);  // searched again after the cached one left
  ox_timer_add(&w, &b, 150);
  EXPECT_EQ(ox_timers_next(&w), &b);
  EXPECT_EQ(ox_timers_expire(&w, 149), nullptr);
  EXPECT_EQ(ox_timers_expire(&w, 150), &b);
  EXPECT_EQ(ox_timers_expire(&w, 150), nullptr);
  EXPECT_EQ(w.count, 1u);
  ox_timers_fini(&w);
}

// Arming a pending entry again moves it, in every build: it is counted and
// returned once, at its new tick, and no other entry is lost.
TEST(OxTimer, AddingAPendingEntryRearmsIt) {
  struct Row {
    const char *name;
    uint64_t first, second;  // the entry's two expiries
  } rows[] = {
      {"later", 20, 70},           {"earlier", 70, 20},           {"same tick", 40, 40},
      {"to a far level", 5, 5000}, {"from a far level", 5000, 5}, {"to due", 40, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ox_timers_t w;
    ox_timers_init(&w, 0);
    ox_timer_t a, b, c;
    for (ox_timer_t *t : {&a, &b, &c}) ox_timer_init(t);
    EXPECT_EQ(ox_timer_add(&w, &b, 40), 0);
    EXPECT_EQ(ox_timer_add(&w, &a, r.first), 0);
    EXPECT_EQ(ox_timer_add(&w, &c, 6000), 0);
    EXPECT_EQ(ox_timers_next(&w), r.first < 40 ? &a : &b);  // caches the earliest
    EXPECT_EQ(ox_timer_add(&w, &a, r.second), 1);
    EXPECT_EQ(w.count, 3u);
    EXPECT_EQ(ox_timers_next(&w), r.second < 40 ? &a : &b);
    std::vector<std::pair<ox_timer_t *, uint64_t>> out;
    for (uint64_t now = 0; now <= 6000; now++)
      while (ox_timer_t *t = ox_timers_expire(&w, now)) out.push_back({t, now});
    // By tick; b was armed first for tick 40, so it leaves before a re-armed
    // to 40.
    std::vector<std::pair<ox_timer_t *, uint64_t>> want = {{&b, 40}, {&a, r.second}, {&c, 6000}};
    std::stable_sort(want.begin(), want.end(),
                     [](const auto &x, const auto &y) { return x.second < y.second; });
    EXPECT_EQ(out, want);
    EXPECT_EQ(w.count, 0u);
    EXPECT_TRUE(ox_timer_is_init(&a));
  }
}

// Many entries on one list, arriving out of order, with ticks shared: the
// earliest stays exact while least entries and others leave and new ones
// arrive, and entries of one tick still come out in the order they were
// armed.
TEST(OxTimer, OneCrowdedListKeepsItsLeastAndItsOrder) {
  constexpr int kEntries = 600;
  struct Entry {
    ox_timer_t t;
    uint64_t seq;
  };
  std::vector<Entry> e(kEntries);
  std::map<int, uint64_t> model;
  std::mt19937_64 rng(7);
  uint64_t seq = 0;
  ox_timers_t w;
  ox_timers_init(&w, 0);
  // Expiries 1,024 to 1,055: all on one list of level 2.
  auto arm = [&](int i) {
    const uint64_t exp = 1024 + rng() % 32;
    ox_timer_add(&w, &e[i].t, exp);
    e[i].seq = seq++;
    model[i] = exp;
  };
  for (Entry &x : e) ox_timer_init(&x.t);
  for (int i = 0; i < kEntries / 2; i++) arm(i);
  auto least = [&] {
    int best = -1;
    for (auto [j, exp] : model)
      if (best < 0 || exp < model[best] || (exp == model[best] && e[j].seq < e[best].seq)) best = j;
    return best;
  };
  for (int step = 0; step < 2000 && !HasFailure(); step++) {
    ox_timer_t *n = ox_timers_next(&w);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->expires, model[least()]);
    const int i = static_cast<int>(rng() % kEntries);
    switch (rng() % 4) {
      case 0:  // the least entry leaves (disarmed)
        ox_timer_del(&w, n);
        model.erase(static_cast<int>(reinterpret_cast<Entry *>(n) - e.data()));
        break;
      case 1:
        EXPECT_EQ(ox_timer_del(&w, &e[i].t), model.erase(i) ? 1 : 0);
        break;
      default:
        arm(i);
        break;
    }
  }
  // Out by tick, and by arming order within a tick.
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t now = 1000; now <= 1056; now++)
    while (ox_timer_t *t = ox_timers_expire(&w, now))
      out.push_back({t->expires, reinterpret_cast<Entry *>(t)->seq});
  EXPECT_EQ(out.size(), model.size());
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
}

// The cursor at 31 mod 32 must not hide an earlier entry one level up.
TEST(OxTimer, NextLooksAboveWhenLevelZeroWraps) {
  ox_timers_t w;
  ox_timers_init(&w, 0);
  ox_timer_t a, b;
  ox_timer_init(&a);
  ox_timer_init(&b);
  ox_timer_add(&w, &a, 34);
  EXPECT_EQ(ox_timers_expire(&w, 30), nullptr);
  ox_timer_add(&w, &b, 37);
  EXPECT_EQ(ox_timers_expire(&w, 31), nullptr);
  EXPECT_EQ(ox_timers_next(&w), &a);
}

TEST(OxTimer, BackwardsClockReportedOncePerEpisode) {
  ztest::LogLines log;
  ox_timers_t w;
  ox_timers_init(&w, 1000);
  const std::string line = "timers_expire now(995) < cursor(1000) by 5";
  EXPECT_EQ(ox_timers_expire(&w, 995), nullptr);
  EXPECT_EQ(ox_timers_expire(&w, 995), nullptr);
  EXPECT_EQ(log.Count(line), 1);
  EXPECT_EQ(ox_timers_expire(&w, 1000), nullptr);
  EXPECT_EQ(ox_timers_expire(&w, 995), nullptr);
  EXPECT_EQ(log.Count(line), 2);
  EXPECT_EQ(w.cursor, 1000u);
}

// Random adds, removes, expiries and next queries against a plain map of
// pending entries. Expiries reach every level; time advances in small steps
// and in big jumps, so the cursor turns every level's slots many times.
TEST(OxTimer, MatchesModel) {
  for (uint32_t seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    constexpr int kEntries = 96;
    struct Entry {
      ox_timer_t t;
      uint64_t seq;
    };
    std::array<Entry, kEntries> e;
    for (Entry &x : e) ox_timer_init(&x.t);
    std::map<int, uint64_t> model;  // index -> expiry of pending entries
    uint64_t seq = 0;
    uint64_t now = rng() % (uint64_t{1} << 40);
    ox_timers_t w;
    ox_timers_init(&w, now);

    auto index_of = [&](ox_timer_t *t) {
      return static_cast<int>(reinterpret_cast<Entry *>(t) - e.data());
    };
    // One expire call: never early, and the oldest pending entry of its tick.
    auto expire_one = [&]() -> bool {
      ox_timer_t *t = ox_timers_expire(&w, now);
      if (t == nullptr) return false;
      const int i = index_of(t);
      EXPECT_TRUE(model.count(i)) << "not pending: " << i;
      EXPECT_LE(t->expires, now) << "early";
      for (auto [j, exp] : model)
        EXPECT_FALSE(j != i && exp == t->expires && e[j].seq < e[i].seq)
            << "out of order on tick " << exp;
      EXPECT_TRUE(ox_timer_is_init(t));
      model.erase(i);
      return true;
    };

    for (int step = 0; step < 30000 && !testing::Test::HasFailure(); step++) {
      const int i = static_cast<int>(rng() % kEntries);
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {                                         // a pending entry is re-armed
          const int level = static_cast<int>(rng() % 9);  // 7 and 8: due or past
          uint64_t exp;
          if (level >= 7)
            exp = now - std::min<uint64_t>(now, rng() % 40);
          else if (level == 6)  // the top level spans many turns of its slots
            exp = now + (uint64_t{1} << 30) + rng() % (uint64_t{1} << 44);
          else
            exp = now + (uint64_t{1} << (5 * level)) + rng() % ((uint64_t{31} << (5 * level)) + 1);
          if (rng() % 4 == 0) exp += rng() % 64;
          EXPECT_EQ(ox_timer_add(&w, &e[i].t, exp), model.count(i) ? 1 : 0);
          e[i].seq = seq++;
          model[i] = exp;
          break;
        }
        case 3:
          EXPECT_EQ(ox_timer_del(&w, &e[i].t), model.erase(i) ? 1 : 0);
          break;
        case 4:
        case 5: {
          ox_timer_t *n = ox_timers_next(&w);
          if (model.empty()) {
            EXPECT_EQ(n, nullptr);
            break;
          }
          uint64_t min = UINT64_MAX;
          for (auto [j, exp] : model) min = std::min(min, exp);
          ASSERT_NE(n, nullptr);
          EXPECT_TRUE(model.count(index_of(n)));
          if (min <= w.cursor)
            EXPECT_LE(n->expires, w.cursor) << "a due entry is pending";
          else
            EXPECT_EQ(n->expires, min) << "cursor " << w.cursor;
          break;
        }
        case 6: {  // some expiries now, not necessarily all
          for (int k = static_cast<int>(rng() % 3); k > 0 && expire_one();) k--;
          break;
        }
        default: {  // time passes, then everything due comes out
          const int kind = static_cast<int>(rng() % 8);
          now += kind < 5
                     ? rng() % 40
                     : (kind < 7 ? rng() % 5000 : rng() % (uint64_t{1} << (5 * (1 + rng() % 8))));
          while (expire_one()) {
          }
          for (auto [j, exp] : model) EXPECT_GT(exp, now) << "late: entry " << j;
          break;
        }
      }
      EXPECT_EQ(w.count, model.size());
      EXPECT_EQ(ox_timers_empty(&w), model.empty() ? 1 : 0);
    }
  }
}

// An entry far ahead sits on the top level and comes out exactly on time
// however time approaches it.
TEST(OxTimer, FarEntryExactlyOnTime) {
  const uint64_t far = uint64_t{1} << 40;
  for (uint64_t stride : {uint64_t{1} << 20, (uint64_t{1} << 30) + 7, far - 1, far / 3}) {
    ox_timers_t w;
    ox_timers_init(&w, 0);
    ox_timer_t t;
    ox_timer_init(&t);
    ox_timer_add(&w, &t, far);
    for (uint64_t now = stride; now < far; now += stride)
      ASSERT_EQ(ox_timers_expire(&w, now), nullptr) << now;
    EXPECT_EQ(ox_timers_expire(&w, far - 1), nullptr);
    EXPECT_EQ(ox_timers_next(&w), &t);
    EXPECT_EQ(ox_timers_expire(&w, far), &t);
  }
}

}  // namespace
