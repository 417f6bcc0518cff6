// The window of one direction of a byte stream: how many bytes of buffers
// the direction may hold, sized from what it delivers. It starts small and
// grows with the delivery rate times the time a byte is held (about a round
// trip), with headroom, up to a ceiling; a decaying window also shrinks
// slowly back when the connection slows down; under pressure on the
// process's budget it stops growing and then halves toward its floor. Beside
// it runs the share the direction's user keeps up with at its own pace; the
// window is never less than twice that share. A function of its state, the
// bytes delivered, the time and the hold time, so that tests drive it
// without a connection.
#pragma once

#include <cstdint>

#include "mem_budget.h"

namespace zsk {

// The least a window and its user's share shrink to under pressure: what
// keeps a connection moving, a hundred or so blocks.
constexpr uint64_t ZSK_WIN_FLOOR = uint64_t{256} << 10;
// The share a direction's user starts with, and decays back to; the window
// starts at twice it.
constexpr uint64_t ZSK_WIN_START = uint64_t{4} << 20;
// The most a window grows to.
constexpr uint64_t ZSK_WIN_CEILING = uint64_t{256} << 20;
// The window is this many times the bytes delivered in the time a byte is
// held, so that it keeps up with a connection whose rate doubles from one
// step to the next, and a retransmission lost again does not fill it.
constexpr uint64_t ZSK_WIN_HEADROOM = 4;
// Steps are at least this far apart (and at least one hold time): the
// delivery rate is measured over the time between two steps.
constexpr uint64_t ZSK_WIN_STEP_US = 20000;
// The time over which the pace of the taken bytes is smoothed.
constexpr uint64_t ZSK_WIN_PACE_US = 4000000;
// Callers offer a step at most this often.
constexpr uint64_t ZSK_WIN_LOOK_US = 1000;

struct zsk_win_t {
  /* read-only */
  // window is the number of bytes the direction may hold.
  uint64_t window;
  // paced is the window the direction's user's own pace gives: the taken
  // bytes alone, smoothed over ZSK_WIN_PACE_US, so that a reader that takes
  // what waits in bursts counts at its average pace.
  uint64_t paced;
  // pace is that smoothed rate of taken bytes (bytes per second).
  double pace;
  // floor, start and ceiling bound it: floor under pressure, start without.
  uint64_t floor;
  uint64_t start;
  uint64_t ceiling;
  // decays is set for a window that follows a connection down as well as up.
  bool decays;
  /* private */
  // mark_taken and mark_arrived are the counts at the last step.
  uint64_t mark_taken;
  uint64_t mark_arrived;
  // mark_us is the time of the last step, once begun is set.
  uint64_t mark_us;
  bool begun;
};

// A window of start bytes that stays within [floor, ceiling] and, when
// decays is set, shrinks when the connection slows down.
void zsk_win_init(zsk_win_t *w, uint64_t floor, uint64_t start, uint64_t ceiling, bool decays);
// Pins the window at bytes: floor, start and ceiling all become bytes.
void zsk_win_pin(zsk_win_t *w, uint64_t bytes);
// What a step measures from.
struct zsk_win_in_t {
  // taken counts the bytes the direction's user has taken so far: read by
  // the reader, or acknowledged by the peer (it only grows).
  uint64_t taken;
  // arrived counts the bytes that arrived so far, taken or not (it only
  // grows); arrivals count only while keeps_up is set, up to cap bytes per
  // second (0: no cap). A sender passes taken and no cap.
  uint64_t arrived;
  bool keeps_up;
  uint64_t cap;
  // hold_ms is how long a byte is held (about a round trip).
  double hold_ms;
  // held is what the direction holds now: without pressure the window does
  // not decay below it, which would only refuse what comes next while
  // freeing nothing.
  uint64_t held;
};

// One step at now_us under the pressure p on the budget: the delivery rate
// is the rate of taken bytes, or of arrived bytes when larger and counted;
// paced follows the smoothed rate of taken bytes alone.
// Does nothing until ZSK_WIN_STEP_US and one hold time have passed since the
// last step, or a quarter of the window was delivered. True when the window
// changed.
bool zsk_win_step(zsk_win_t *w, const zsk_win_in_t &in, uint64_t now_us, mem_pressure_t p);

}  // namespace zsk
