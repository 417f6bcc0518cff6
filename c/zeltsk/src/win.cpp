#include "win.h"

#include <algorithm>

namespace zsk {

void zsk_win_init(zsk_win_t *w, uint64_t floor, uint64_t start, uint64_t ceiling, bool decays) {
  w->floor = floor;
  w->decays = decays;
  w->ceiling = std::max(ceiling, floor);
  w->start = std::clamp(start, w->floor, w->ceiling);
  w->window = w->start;
  w->pace = 0;
  w->stale = false;
  w->mark_ready = w->mark_ready_us = 0;
  w->mark_taken = w->mark_arrived = 0;
  w->mark_us = 0;
  w->begun = false;
}

void zsk_win_pin(zsk_win_t *w, uint64_t bytes) {
  w->floor = w->start = w->ceiling = w->window = bytes;
}

zsk_standing_t zsk_win_standing(const zsk_win_t *w, uint64_t waiting) {
  return zsk_policy_standing(w->stale, waiting, w->floor);
}

bool zsk_win_step(zsk_win_t *w, const zsk_win_in_t &in, uint64_t now_us, mem_pressure_t p) {
  if (!w->begun) {
    w->begun = true;
    w->mark_us = now_us;
    w->mark_taken = in.taken;
    w->mark_arrived = in.arrived;
    w->mark_ready = in.taken + in.waiting;
    w->mark_ready_us = now_us;
  }
  const uint64_t old = w->window;
  zsk_policy_step_t pol{.window = w->window,
                        .floor = w->floor,
                        .start = w->start,
                        .ceiling = w->ceiling,
                        .decays = w->decays,
                        .want = 0,
                        .fresh = 0,
                        .held = in.held,
                        .need = in.need,
                        .standing = zsk_win_standing(w, in.waiting),
                        .p = p};
  // What gaps held back must fit at once: the window does not wait for the
  // next step to make room for the next such wait.
  w->window = pol.window = zsk_policy_gap_room(pol);
  const double rtt_us = in.rtt_ms > 0 ? in.rtt_ms * 1000.0 : 0.0;
  const uint64_t interval = std::max<uint64_t>(ZSK_WIN_STEP_US, static_cast<uint64_t>(rtt_us));
  const uint64_t taken = in.taken - w->mark_taken;
  const uint64_t fresh = std::min(taken, in.arrived - w->mark_arrived);
  const bool quick = fresh >= w->window / ZSK_WIN_QUICK && now_us > w->mark_us;
  if (now_us < w->mark_us + interval && !quick) return w->window != old;
  const double us = static_cast<double>(now_us - w->mark_us);
  w->mark_us = now_us;
  w->mark_taken = in.taken;
  w->mark_arrived = in.arrived;
  const double rate = static_cast<double>(taken) / us * 1e6;
  w->pace += (rate - w->pace) * std::min(1.0, us / ZSK_WIN_PACE_US);
  // What the user takes per round trip is the rate over the step times the
  // round trip, the rate of a quick step over a round trip at least, so that
  // what one acknowledgement or one gap filled hands over at once counts as
  // taken in a round trip, not in the microseconds since the last step.
  // While the round trip is unknown the window keeps its start.
  const double per_us = static_cast<double>(fresh) / std::max(us, rtt_us);
  const double headroom = static_cast<double>(ZSK_WIN_HEADROOM) * per_us * rtt_us;
  pol.want = headroom >= static_cast<double>(w->ceiling)
                 ? w->ceiling
                 : std::clamp(static_cast<uint64_t>(headroom), w->start, w->ceiling);
  pol.fresh = fresh;
  // What waited for the user at the mark is stale once it is still untaken
  // ZSK_WIN_BEHIND_US after the mark. Taken, it marks again; if taking it
  // took that long, what waits now has likely waited as long, and stays
  // stale until a mark is taken in time. One mark at a time: a byte may
  // wait up to twice that before it counts.
  const bool late = now_us - w->mark_ready_us >= ZSK_WIN_BEHIND_US;
  if (in.waiting == 0 || in.taken >= w->mark_ready) {
    w->stale = in.waiting > 0 && late;
    w->mark_ready = in.taken + in.waiting;
    w->mark_ready_us = now_us;
  } else {
    w->stale = w->stale || late;
  }
  pol.standing = zsk_win_standing(w, in.waiting);
  w->window = zsk_policy_follow(pol);
  return w->window != old;
}

}  // namespace zsk
