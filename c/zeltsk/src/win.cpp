#include "win.h"

#include <algorithm>

namespace zsk {

void zsk_win_init(zsk_win_t *w, uint64_t floor, uint64_t start, uint64_t ceiling, bool decays) {
  w->floor = floor;
  w->decays = decays;
  w->ceiling = std::max(ceiling, floor);
  w->start = std::clamp(start, w->floor, w->ceiling);
  w->paced = w->start;
  w->window = std::min(2 * w->paced, w->ceiling);
  w->pace = 0;
  w->mark_taken = w->mark_arrived = 0;
  w->mark_us = 0;
  w->begun = false;
}

void zsk_win_pin(zsk_win_t *w, uint64_t bytes) {
  w->floor = w->start = w->ceiling = w->window = w->paced = bytes;
  w->pace = 0;
}

namespace {

// Moves one window toward the rate (bytes per us) times hold_us, with
// headroom, under pressure p.
uint64_t follow(const zsk_win_t *w, uint64_t window, double rate, double hold_us, uint64_t held,
                mem_pressure_t p) {
  if (p == mem_pressure_t::kShrink || p == mem_pressure_t::kFull)
    return std::max(w->floor, window / 2);
  const double need = static_cast<double>(ZSK_WIN_HEADROOM) * rate * hold_us;
  const uint64_t want = need >= static_cast<double>(w->ceiling)
                            ? w->ceiling
                            : std::clamp(static_cast<uint64_t>(need), w->start, w->ceiling);
  // Growing waits while the budget is half used.
  if (want > window) return p == mem_pressure_t::kNone ? want : window;
  // A connection that slowed down gives its window back a sixteenth a step,
  // so that a pause or a burst of loss does not cost it the window it will
  // need again a moment later.
  if (!w->decays) return window;
  return std::max({want, window - window / 16, std::min(held, window)});
}

}  // namespace

bool zsk_win_step(zsk_win_t *w, const zsk_win_in_t &in, uint64_t now_us, mem_pressure_t p) {
  if (!w->begun) {
    w->begun = true;
    w->mark_us = now_us;
    w->mark_taken = in.taken;
    w->mark_arrived = in.arrived;
    return false;
  }
  const double hold_us = in.hold_ms > 0 ? in.hold_ms * 1000.0 : 0.0;
  const uint64_t interval = std::max<uint64_t>(ZSK_WIN_STEP_US, static_cast<uint64_t>(hold_us));
  const uint64_t taken = in.taken - w->mark_taken;
  const uint64_t arrived = in.keeps_up ? in.arrived - w->mark_arrived : 0;
  // A quarter of the window delivered since the last step is a step too:
  // a window that fills faster than the steps come must grow before it is
  // full, not once it has refused what came.
  const bool quick = std::max(taken, arrived) >= w->window / 4 && now_us > w->mark_us;
  if (now_us < w->mark_us + interval && !quick) return false;
  const double us = static_cast<double>(now_us - w->mark_us);
  const double rate = static_cast<double>(taken) / us;  // bytes per us
  double arrival = static_cast<double>(arrived) / us;
  if (in.cap != 0) arrival = std::min(arrival, static_cast<double>(in.cap) / 1e6);
  w->mark_us = now_us;
  w->mark_taken = in.taken;
  w->mark_arrived = in.arrived;
  w->pace += (rate * 1e6 - w->pace) * std::min(1.0, us / ZSK_WIN_PACE_US);
  const uint64_t old = w->window;
  w->paced = follow(w, w->paced, w->pace / 1e6, hold_us, 0, p);
  // Twice what the user keeps up with at its pace always fits: room for the
  // overshoot of a rate that must first learn the user's pace.
  w->window = std::max(follow(w, w->window, std::max(rate, arrival), hold_us, in.held, p),
                       std::min(2 * w->paced, w->ceiling));
  return w->window != old;
}

}  // namespace zsk
