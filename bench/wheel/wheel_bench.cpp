// ox_timers_next on a wheel whose one list holds many entries, as the
// manager's send thread asks it once per turn: after the earliest entry came
// out (the answer it keeps is gone), after the crowded list's least entry was
// disarmed, and after it was armed again elsewhere in that list.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "oxplatform/oxtimer.h"

namespace {

struct Crowd {
  std::vector<ox_timer_t> e;
  ox_timers_t w;
  std::mt19937_64 rng{1};
  // n entries with expiries 1,024 to 2,047 ticks ahead, arriving in random
  // order: one list of level 2.
  explicit Crowd(size_t n) : e(n) {
    ox_timers_init(&w, 0);
    for (ox_timer_t &t : e) {
      ox_timer_init(&t);
      ox_timer_add(&w, &t, 1024 + rng() % 1024);
    }
  }
};

void BM_NextAfterEarliestExpired(benchmark::State &state) {
  Crowd c(static_cast<size_t>(state.range(0)));
  ox_timer_t tick;
  ox_timer_init(&tick);
  uint64_t now = 0;
  ox_timer_add(&c.w, &tick, 1);
  for (auto _ : state) {
    // A short timer fires every turn, well before the crowd is due; once it
    // is out, the earliest entry must be found again.
    now++;
    benchmark::DoNotOptimize(ox_timers_expire(&c.w, now));
    benchmark::DoNotOptimize(ox_timers_next(&c.w));
    if (now == 1000) {
      state.PauseTiming();
      ox_timers_init(&c.w, 0);
      for (ox_timer_t &t : c.e) {
        ox_timer_init(&t);
        ox_timer_add(&c.w, &t, 1024 + c.rng() % 1024);
      }
      ox_timer_init(&tick);
      now = 0;
      state.ResumeTiming();
    }
    ox_timer_add(&c.w, &tick, now + 1);
  }
}
BENCHMARK(BM_NextAfterEarliestExpired)->Arg(1000)->Arg(100000);

// Entries armed in order of expiry (one kind of timer), disarmed from the
// earliest on, as connections that armed them one after the other finish.
void BM_NextAfterLeastDisarmedInOrder(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<ox_timer_t> e(n);
  ox_timers_t w;
  auto fill = [&] {
    ox_timers_init(&w, 0);
    for (size_t i = 0; i < n; i++) {
      ox_timer_init(&e[i]);
      ox_timer_add(&w, &e[i], 1024 + i * 1024 / n);
    }
  };
  fill();
  for (auto _ : state) {
    ox_timer_t *least = ox_timers_next(&w);
    benchmark::DoNotOptimize(least);
    ox_timer_del(&w, least);
    if (ox_timers_empty(&w)) {
      state.PauseTiming();
      fill();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_NextAfterLeastDisarmedInOrder)->Arg(1000)->Arg(100000);

// The least entry armed again at a random tick of its list: the list's order
// is lost, so each call walks it (the one case whose cost grows with the
// entries).
void BM_NextAfterLeastRearmed(benchmark::State &state) {
  Crowd c(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ox_timer_t *least = ox_timers_next(&c.w);
    benchmark::DoNotOptimize(least);
    ox_timer_add(&c.w, least, 1024 + c.rng() % 1024);
  }
}
BENCHMARK(BM_NextAfterLeastRearmed)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
