#include "win.h"

#include <gtest/gtest.h>

#include <vector>

namespace zsk {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kMs = 1000;
// Arrivals as many as the bytes taken.
constexpr uint64_t kAsTaken = UINT64_MAX;
// Everything held waits for the user.
constexpr uint64_t kAsHeld = UINT64_MAX;

// One step: time since the previous one, bytes taken and arrived since it,
// and the rest of what the step is given.
struct Step {
  uint64_t dt_us;
  uint64_t taken;
  uint64_t arrived = kAsTaken;
  double rtt_ms = 50;
  uint64_t held = 0;
  uint64_t need = 0;
  mem_pressure_t p = mem_pressure_t::kNone;
  uint64_t waiting = kAsHeld;
};

struct Row {
  const char *name;
  bool decays;
  // window the window starts from (0: the start, 8 MiB).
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
  zsk_win_step(&w, zsk_win_in_t{0, 0, 50, 0, 0, 0}, now, mem_pressure_t::kNone);
  for (const Step &s : r.steps) {
    now += s.dt_us;
    taken += s.taken;
    arrived += s.arrived == kAsTaken ? s.taken : s.arrived;
    const uint64_t waiting = s.waiting == kAsHeld ? s.held : s.waiting;
    zsk_win_step(&w, zsk_win_in_t{taken, arrived, s.rtt_ms, s.held, waiting, s.need}, now, s.p);
  }
  return w;
}

// A step of 100 ms in which the user took `taken`, with what it holds,
// needed and the pressure.
Step Took(uint64_t taken, uint64_t held = 0, mem_pressure_t p = mem_pressure_t::kNone,
          uint64_t need = 0) {
  return Step{100 * kMs, taken, kAsTaken, 50, held, need, p};
}

// A step of 100 ms in which the user took `taken` and all that is held waits
// for gaps, none for the user.
Step AtGaps(uint64_t taken, uint64_t held) {
  return Step{100 * kMs, taken, kAsTaken, 50, held, 0, mem_pressure_t::kNone, 0};
}

// Steps over a second and a little more in which the user took `taken` a
// step out of `held`, then the step last.
std::vector<Step> ASecondOf(uint64_t taken, uint64_t held, Step last) {
  std::vector<Step> steps(11, Took(taken, held));
  steps.push_back(last);
  return steps;
}

// The window is four times what the user takes of what arrives per round
// trip, from its start to its ceiling (a receive window grows a step by
// twice what was taken in it at most); a burst taken over a short round
// trip, or data that waited taken at once, leaves it at its start. It grows
// at once to twice what blocks needed while gaps held them back, for a user
// that keeps up (waiting at the gaps is not falling behind). A decaying
// window gives back a sixteenth a step, never below what is held; once its
// user left something that waited for it untaken for a second, at once to
// what it takes.
TEST(Window, GrowsFromWhatTheUserTakesPerRoundTrip) {
  const uint64_t B20 = 20 * kMiB;  // 4 x 100 MiB/s x 50 ms
  const Row rows[] = {
      {"slow: the start", true, 0, {Took(kMiB)}, ZSK_WIN_START},
      {"fast: grows", true, 0, {Took(10 * kMiB)}, B20},
      {"a step grows it by twice what was taken at most",
       true,
       0,
       {{50 * kMs, 5 * kMiB}},
       18 * kMiB},
      {"a send window grows at once", false, 0, {{50 * kMs, 5 * kMiB}}, B20},
      {"what waited, taken at once", true, 0, {{100 * kMs, 10 * kMiB, kMiB}}, ZSK_WIN_START},
      {"a burst over a short round trip",
       true,
       0,
       {{20 * kMs, 5 * kMiB, kAsTaken, 1}},
       ZSK_WIN_START},
      {"a quick step counts over a round trip", true, 0, {{5 * kMs, 4 * kMiB}}, 16 * kMiB},
      {"too soon: nothing", true, 0, {{5 * kMs, kMiB}}, ZSK_WIN_START},
      {"round trip unknown", true, 0, {{100 * kMs, 10 * kMiB, kAsTaken, 0}}, ZSK_WIN_START},
      {"the ceiling", true, 0, {Took(1000 * kMiB)}, ZSK_WIN_CEILING},
      {"room for what gaps held, at once", true, 0, {{kMs, 0, 0, 50, 0, 6 * kMiB}}, 12 * kMiB},
      {"not for less than half", true, 0, {{kMs, 0, 0, 50, 0, 4 * kMiB}}, ZSK_WIN_START},
      {"for a reader that waits at the gaps",
       true,
       0,
       {{kMs, 0, 0, 50, 4 * kMiB, 20 * kMiB, mem_pressure_t::kNone, 0}},
       40 * kMiB},
      {"not for a reader that falls behind", true, 0,
       ASecondOf(0, 4 * kMiB, {kMs, 0, 0, 50, 4 * kMiB, 20 * kMiB}), ZSK_WIN_START},
      {"room needed, up to the ceiling",
       true,
       0,
       {{kMs, 0, 0, 50, 0, 200 * kMiB}},
       ZSK_WIN_CEILING},
      {"decays a sixteenth", true, B20, {Took(0)}, B20 - B20 / 16},
      {"not below what is held while the user keeps up",
       true,
       2 * B20,
       {Took(10 * kMiB, 39 * kMiB)},
       39 * kMiB},
      {"left untaken for less than a second: not below what is held",
       true,
       B20,
       {Took(0, B20), Took(0, B20), Took(0, B20)},
       B20},
      {"left untaken for a second: at once to what it takes", true, B20,
       ASecondOf(0, B20, Took(0, B20)), ZSK_WIN_START},
      {"taken in gulps, nothing left a second: keeps up, and a gulp grows it",
       true,
       B20,
       {Took(0, B20), Took(0, B20), Took(B20, B20), Took(0, B20), Took(0, B20), Took(0, B20),
        Took(0, B20), Took(0, B20), Took(0, B20), Took(0, B20), Took(0, B20), Took(B20, B20)},
       2 * B20},
      {"what waits taken at every step: no lag",
       true,
       2 * B20,
       {{100 * kMs, 5 * kMiB, kAsTaken, 50, 2 * B20, 0, mem_pressure_t::kNone, 8 * kMiB},
        {100 * kMs, 5 * kMiB, kAsTaken, 50, 2 * B20, 0, mem_pressure_t::kNone, 8 * kMiB},
        {100 * kMs, 5 * kMiB, kAsTaken, 50, 2 * B20, 0, mem_pressure_t::kNone, 8 * kMiB}},
       2 * B20},
      {"waiting for the gaps is not falling behind",
       true,
       B20,
       {{100 * kMs, 0, kAsTaken, 50, B20, 0, mem_pressure_t::kNone, 0}},
       B20},
      {"a send window does not decay", false, B20, {Took(0)}, B20},
      {"what waited all taken, though less than was counted: a new mark",
       true,
       B20,
       {Took(0, 4 * kMiB), AtGaps(3 * kMiB, B20), AtGaps(0, B20), AtGaps(0, B20), AtGaps(0, B20),
        AtGaps(0, B20), AtGaps(0, B20), AtGaps(0, B20), AtGaps(0, B20), AtGaps(0, B20),
        AtGaps(0, B20), AtGaps(0, B20), Took(0, B20)},
       B20 - B20 / 16},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Stepped(r).window, r.want_window);
  }
}

// Under pressure on the budget a direction that is behind drops to its
// floor at once; one whose user has taken nothing yet keeps its window for
// the second it takes to fall behind. One that keeps up keeps growing, for
// what its user takes and for what gaps hold back. Over the budget every
// window holds where it is, or drops to its floor when it is behind.
TEST(Window, UnderPressureThoseThatFallBehindGiveBackFirst) {
  using P = mem_pressure_t;
  const uint64_t B20 = 20 * kMiB;
  // 1 MiB/s: 4 MiB held is four seconds of it.
  const uint64_t slow = 100 << 10;
  const Row rows[] = {
      {"behind, no pressure: to what it takes", true, B20,
       ASecondOf(slow, 4 * kMiB, Took(slow, 4 * kMiB)), ZSK_WIN_START},
      {"behind, under pressure", true, B20,
       ASecondOf(slow, 4 * kMiB, Took(slow, 4 * kMiB, P::kPressure)), ZSK_WIN_FLOOR},
      {"still behind once it took what waited a second ago, late", true, B20,
       [&] {
         std::vector<Step> steps(25, Took(2 * slow, 4 * kMiB));
         steps.push_back(Took(2 * slow, 4 * kMiB, P::kPressure));
         return steps;
       }(),
       ZSK_WIN_FLOOR},
      {"behind, over", false, B20, ASecondOf(slow, 4 * kMiB, Took(slow, 4 * kMiB, P::kOver)),
       ZSK_WIN_FLOOR},
      {"a send window behind, no pressure: holds", false, B20,
       ASecondOf(slow, 4 * kMiB, Took(slow, 4 * kMiB)), B20},
      {"a send window behind, no pressure: room for the peer's gaps", false, 0,
       ASecondOf(0, 4 * kMiB, {kMs, 0, 0, 50, 4 * kMiB, 20 * kMiB}), 40 * kMiB},
      {"a send window behind, no pressure: grows with what is acknowledged", false, 0,
       ASecondOf(0, 4 * kMiB, Took(10 * kMiB, 4 * kMiB)), 20 * kMiB},
      {"nothing taken yet, under pressure", false, B20, {Took(0, 4 * kMiB, P::kPressure)}, B20},
      {"keeps up, under pressure: grows", true, 0, {Took(10 * kMiB, 4 * kMiB, P::kPressure)}, B20},
      {"keeps up at twice its window, over: holds",
       false,
       B20,
       {Took(20 * kMiB, 4 * kMiB, P::kOver)},
       B20},
      {"room for gaps under pressure",
       true,
       0,
       {{kMs, 0, 0, 50, 0, 6 * kMiB, P::kPressure}},
       12 * kMiB},
      {"no room for gaps over", true, 0, {{kMs, 0, 0, 50, 0, 6 * kMiB, P::kOver}}, ZSK_WIN_START},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Stepped(r).window, r.want_window);
  }
}

// The pace follows the taken bytes smoothed over seconds: a reader that
// takes 40 MiB in one gulp every 4 s counts at its average pace, 10 MiB/s.
TEST(Window, PaceFollowsTheAverage) {
  Row gulps{"gulps", true, 0, {}, 0};
  for (int i = 0; i < 10; ++i) {
    gulps.steps.push_back(Took(40 * kMiB));
    for (int k = 0; k < 39; ++k) gulps.steps.push_back(Took(0));
  }
  const zsk_win_t w = Stepped(gulps);
  EXPECT_GT(w.pace, 5.0 * kMiB);
  EXPECT_LT(w.pace, 15.0 * kMiB);
}

// A pinned window stays where it was put, pressure or not.
TEST(Window, PinnedStays) {
  zsk_win_t w;
  zsk_win_init(&w, ZSK_WIN_FLOOR, ZSK_WIN_START, ZSK_WIN_CEILING, true);
  zsk_win_pin(&w, 64 << 10);
  uint64_t now = 1'000'000;
  for (uint64_t taken : {0, 100 << 20, 200 << 20}) {
    for (mem_pressure_t p : {mem_pressure_t::kNone, mem_pressure_t::kOver}) {
      now += 100 * kMs;
      zsk_win_step(&w, zsk_win_in_t{taken, taken, 50, 0, 0, 100 << 20}, now, p);
      EXPECT_EQ(w.window, uint64_t{64} << 10);
    }
  }
}

}  // namespace
}  // namespace zsk
