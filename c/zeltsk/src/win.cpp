#include "win.h"

#include <algorithm>

namespace zsk {

void zsk_win_init(zsk_win_t *w, uint64_t floor, uint64_t start, uint64_t ceiling, bool decays) {
  w->floor = floor;
  w->decays = decays;
  w->ceiling = std::max(ceiling, floor);
  w->start = std::clamp(start, w->floor, w->ceiling);
  w->window = w->start;
  w->pace = w->rate = 0;
  w->taken_any = false;
  w->lagging = w->late = false;
  w->mark_waiting = 0;
  w->mark_taken = w->mark_arrived = 0;
  w->mark_us = 0;
  w->begun = false;
}

void zsk_win_pin(zsk_win_t *w, uint64_t bytes) {
  w->floor = w->start = w->ceiling = w->window = bytes;
}

bool zsk_win_behind(const zsk_win_t *w, uint64_t waiting) {
  if (waiting <= w->floor) return false;
  const double pace = std::max(w->pace, w->rate);
  return static_cast<double>(waiting) > pace * (static_cast<double>(ZSK_WIN_BEHIND_US) / 1e6);
}

bool zsk_win_steady(const zsk_win_t *w, uint64_t bytes) {
  return bytes <= w->floor ||
         static_cast<double>(bytes) <= w->pace * (static_cast<double>(ZSK_WIN_BEHIND_US) / 1e6);
}

namespace {

// True when the window of w may grow under pressure p, given what it holds
// and what of that waits for its user (in): freely below half the budget;
// from there on only while it keeps up, and at the budget only while all it
// holds keeps up with its smoothed pace (zsk_win_steady); past the reserve
// not at all. The last quarter and the reserve are left to those that keep
// up, so that a fast connection beside many slow ones is not held at its
// floor.
bool may_grow(const zsk_win_t *w, const zsk_win_in_t &in, mem_pressure_t p) {
  switch (p) {
    case mem_pressure_t::kNone:
      return true;
    case mem_pressure_t::kHold:
    case mem_pressure_t::kShrink:
      return !zsk_win_behind(w, in.waiting);
    case mem_pressure_t::kFull:
      return zsk_win_steady(w, in.held);
    case mem_pressure_t::kOver:
      break;
  }
  return false;
}

// Moves the window toward HEADROOM times the bytes the user takes per round
// trip (rate bytes per us over rtt_us), under pressure p.
uint64_t follow(const zsk_win_t *w, double rate, double rtt_us, uint64_t fresh,
                const zsk_win_in_t &in, bool lagging, mem_pressure_t p) {
  // A direction that falls behind gives back first, and only one whose user
  // has taken anything: until then its pace is unknown, and the bound on
  // what it takes (the caller's) holds it to its floor meanwhile.
  if (zsk_win_behind(w, in.waiting) && w->taken_any && p != mem_pressure_t::kNone)
    return p == mem_pressure_t::kHold ? std::max(w->floor, w->window / 2) : w->floor;
  const double need = static_cast<double>(ZSK_WIN_HEADROOM) * rate * rtt_us;
  const uint64_t want = need >= static_cast<double>(w->ceiling)
                            ? w->ceiling
                            : std::clamp(static_cast<uint64_t>(need), w->start, w->ceiling);
  if (want > w->window) {
    if (!may_grow(w, in, p)) return w->window;
    // A receive window grows a step by at most twice what its reader took
    // in it: a reader that takes a few megabytes at once and then stops (its
    // own buffers downstream filled) is not given room for a second of what
    // it seemed to take, which would fill with what it then takes a minute
    // to read. One that keeps taking grows it again at every step.
    return w->decays ? std::min(want, w->window + 2 * fresh) : want;
  }
  if (!w->decays) return w->window;
  // A user that lags gets at once no more than what it takes: what it holds
  // beyond that waits for it here anyway, and what comes next can wait at
  // its sender.
  if (lagging) return want;
  // A connection that slowed down gives its window back a sixteenth a step,
  // so that a pause or a burst of loss does not cost it the window it will
  // need again a moment later; never below what it holds, which would only
  // refuse what comes next while freeing nothing.
  return std::max({want, w->window - w->window / 16, std::min(in.held, w->window)});
}

}  // namespace

bool zsk_win_step(zsk_win_t *w, const zsk_win_in_t &in, uint64_t now_us, mem_pressure_t p) {
  if (!w->begun) {
    w->begun = true;
    w->mark_us = now_us;
    w->mark_taken = in.taken;
    w->mark_arrived = in.arrived;
  }
  const uint64_t old = w->window;
  // What gaps held back must fit at once, with room to spare: the window
  // does not wait for the next step to make room for the next such wait.
  // Only for a user that does not lag: one that leaves what waits for it
  // untaken is held up by itself, not by the gaps, and room made for it
  // would fill with what it takes seconds to read.
  if (in.need > w->window / 2 && !w->lagging && may_grow(w, in, p))
    w->window = std::min(w->ceiling, std::max(w->window, 2 * in.need));
  const double rtt_us = in.rtt_ms > 0 ? in.rtt_ms * 1000.0 : 0.0;
  const uint64_t interval = std::max<uint64_t>(ZSK_WIN_STEP_US, static_cast<uint64_t>(rtt_us));
  const uint64_t taken = in.taken - w->mark_taken;
  const uint64_t fresh = std::min(taken, in.arrived - w->mark_arrived);
  // A quarter of the window taken since the last step is a step too: a
  // window that fills faster than the steps come must grow before it is
  // full, not once it has refused what came.
  const bool quick = fresh >= w->window / 4 && now_us > w->mark_us;
  if (now_us < w->mark_us + interval && !quick) return w->window != old;
  const double us = static_cast<double>(now_us - w->mark_us);
  w->mark_us = now_us;
  w->mark_taken = in.taken;
  w->mark_arrived = in.arrived;
  if (taken > 0) w->taken_any = true;
  w->rate = static_cast<double>(taken) / us * 1e6;
  w->pace += (w->rate - w->pace) * std::min(1.0, us / ZSK_WIN_PACE_US);
  // What the user takes per round trip is the rate over the step times the
  // round trip, the rate of a quick step over a round trip at least, so that
  // what one acknowledgement or one gap filled hands over at once counts as
  // taken in a round trip, not in the microseconds since the last step.
  // While the round trip is unknown the window keeps its start.
  const double rate = static_cast<double>(fresh) / std::max(us, rtt_us);
  // A reader that keeps up takes what waited for it at the last step long
  // before this one, however fast it comes; one that took less than half of
  // it is late.
  const bool late = w->decays && w->mark_waiting > 0 && taken < w->mark_waiting / 2;
  w->lagging = late && w->late;
  w->late = late;
  w->mark_waiting = in.waiting;
  w->window = follow(w, rate, rtt_us, fresh, in, w->lagging, p);
  return w->window != old;
}

}  // namespace zsk
