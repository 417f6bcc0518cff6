#include "win.h"

#include <gtest/gtest.h>

#include <vector>

namespace zsk {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kMs = 1000;

// One step: time since the previous one, bytes taken and arrived since it,
// and the rest of what the step is given.
struct Step {
  uint64_t dt_us;
  uint64_t taken;
  uint64_t arrived = 0;
  bool keeps_up = false;
  uint64_t cap = 0;
  double hold_ms = 50;
  uint64_t held = 0;
  mem_pressure_t p = mem_pressure_t::kNone;
};

struct Row {
  const char *name;
  bool decays;
  // window the window starts from (0: the start, 4 MiB).
  uint64_t window;
  std::vector<Step> steps;
  uint64_t want_window;
};

// Runs the steps of row r on a window with the default bounds, after the
// first step that only marks the counts.
zsk_win_t Stepped(const Row &r) {
  zsk_win_t w;
  zsk_win_init(&w, ZSK_WIN_FLOOR, ZSK_WIN_START, ZSK_WIN_CEILING, r.decays);
  if (r.window != 0) w.window = r.window;
  uint64_t now = 5'000'000, taken = 0, arrived = 0;
  zsk_win_step(&w, zsk_win_in_t{0, 0, false, 0, 50, 0}, now, mem_pressure_t::kNone);
  for (const Step &s : r.steps) {
    now += s.dt_us;
    taken += s.taken;
    arrived += s.arrived;
    zsk_win_step(&w, zsk_win_in_t{taken, arrived, s.keeps_up, s.cap, s.hold_ms, s.held}, now, s.p);
  }
  return w;
}

// The window is four times what is delivered in a hold time, from twice the
// start to its ceiling; it grows only while the budget is less than half
// used, halves toward its floor from three quarters, and a decaying window
// gives back a sixteenth a step, never below what is held.
TEST(Window, FollowsWhatTheDirectionDelivers) {
  const uint64_t B20 = 20 * kMiB;  // 4 x 100 MiB/s x 50 ms
  const uint64_t kFirst = 2 * ZSK_WIN_START;
  const Row rows[] = {
      {"slow: the start", true, 0, {{100 * kMs, kMiB}}, kFirst},
      {"fast: grows", true, 0, {{100 * kMs, 10 * kMiB}}, B20},
      {"grows at once when a quarter came", true, 0, {{5 * kMs, 2 * kMiB}}, 80 * kMiB},
      {"too soon: nothing", true, 0, {{5 * kMs, kMiB}}, kFirst},
      {"the ceiling", true, 0, {{100 * kMs, 1000 * kMiB}}, ZSK_WIN_CEILING},
      {"no growth at half the budget",
       true,
       0,
       {{100 * kMs, 10 * kMiB, 0, false, 0, 50, 0, mem_pressure_t::kHold}},
       kFirst},
      {"halves under pressure",
       true,
       B20,
       {{100 * kMs, 10 * kMiB, 0, false, 0, 50, 0, mem_pressure_t::kShrink}},
       B20 / 2},
      {"down to twice the floor", true, 0,
       std::vector<Step>(8, Step{100 * kMs, 0, 0, false, 0, 50, 0, mem_pressure_t::kFull}),
       2 * ZSK_WIN_FLOOR},
      {"decays a sixteenth", true, B20, {{100 * kMs, 0}}, B20 - B20 / 16},
      {"not below what is held", true, B20, {{100 * kMs, 0, 0, false, 0, 50, B20}}, B20},
      {"a send window does not decay", false, B20, {{100 * kMs, 0}}, B20},
      {"arrivals while the user keeps up", true, 0, {{100 * kMs, 0, 10 * kMiB, true}}, B20},
      {"not once it falls behind", true, 0, {{100 * kMs, 0, 10 * kMiB, false}}, kFirst},
      {"arrivals up to the cap", true, 0, {{100 * kMs, 0, 40 * kMiB, true, 50 * kMiB}}, B20 / 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Stepped(r).window, r.want_window);
  }
}

// The share the user's own pace gives follows the taken bytes smoothed over
// seconds: a reader that takes 40 MiB in one gulp every 4 s counts at its
// average pace, and the window keeps room for twice that share.
TEST(Window, PacedShareFollowsTheAveragePace) {
  Row gulps{"gulps", true, 0, {}, 0};
  for (int i = 0; i < 10; ++i) {
    gulps.steps.push_back({100 * kMs, 40 * kMiB, 0, false, 0, 500});
    for (int k = 0; k < 39; ++k) gulps.steps.push_back({100 * kMs, 0, 0, false, 0, 500});
  }
  const zsk_win_t w = Stepped(gulps);
  // 10 MiB/s on average: 4 x 10 MiB/s x 0.5 s.
  EXPECT_GT(w.pace, 5.0 * kMiB);
  EXPECT_LT(w.pace, 15.0 * kMiB);
  EXPECT_GE(w.paced, 15 * kMiB);
  EXPECT_LE(w.paced, 30 * kMiB);
  EXPECT_GE(w.window, 2 * w.paced);
}

// A pinned window stays where it was put, pressure or not.
TEST(Window, PinnedStays) {
  zsk_win_t w;
  zsk_win_init(&w, ZSK_WIN_FLOOR, ZSK_WIN_START, ZSK_WIN_CEILING, true);
  zsk_win_pin(&w, 64 << 10);
  uint64_t now = 1'000'000;
  for (uint64_t taken : {0, 100 << 20, 200 << 20}) {
    for (mem_pressure_t p : {mem_pressure_t::kNone, mem_pressure_t::kFull}) {
      now += 100 * kMs;
      zsk_win_step(&w, zsk_win_in_t{taken, taken, true, 0, 50, 0}, now, p);
      EXPECT_EQ(w.window, uint64_t{64} << 10);
    }
  }
}

}  // namespace
}  // namespace zsk
