// The window of one direction of a byte stream: how many bytes of buffers
// the direction may hold. It starts at ZSK_WIN_START and grows from what the
// direction's user takes per round trip (the bytes the reader reads, or the
// peer acknowledges), with headroom, up to a ceiling, as a receiver's
// autotuning grows its buffer from what the application copies: a user that
// takes little keeps the window it started with, however fast data came at
// first. A window whose user keeps up also grows at once to twice what gaps
// hold back (a receive window: what a block needed while what it held
// waited for gaps to be filled, not for its reader; a send window: what the
// peer holds beyond a gap), so that neither a reader that keeps up is
// refused nor a sender runs out of new blocks for the time retransmissions
// take. A decaying window shrinks slowly back when the connection slows
// down, below what it holds once its user falls behind. Under pressure on
// the process's budget the directions that fall behind (what they hold
// would take their user more than a second) shrink toward their floor
// first; the others grow only while they keep up (zsk_win_step). A
// function of its state, the bytes taken, the time and the round trip, so
// that tests drive it without a connection.
#pragma once

#include <cstdint>

#include "mem_budget.h"

namespace zsk {

// The least a window shrinks to under pressure: what keeps a connection
// moving, a hundred or so blocks.
constexpr uint64_t ZSK_WIN_FLOOR = uint64_t{256} << 10;
// The window a direction starts with, and decays back to.
constexpr uint64_t ZSK_WIN_START = uint64_t{8} << 20;
// The most a window grows to.
constexpr uint64_t ZSK_WIN_CEILING = uint64_t{256} << 20;
// The window is this many times what the user takes in a round trip: twice
// for a round trip whose blocks wait for a retransmission, and twice again
// for a sender whose rate doubles from one round trip to the next.
constexpr uint64_t ZSK_WIN_HEADROOM = 4;
// Steps are at least this far apart (and at least one round trip): what the
// user takes is measured over the time between two steps.
constexpr uint64_t ZSK_WIN_STEP_US = 20000;
// The time over which the pace of the taken bytes is smoothed.
constexpr uint64_t ZSK_WIN_PACE_US = 4000000;
// Callers offer a step at most this often.
constexpr uint64_t ZSK_WIN_LOOK_US = 1000;
// A direction falls behind when it holds more than its floor and more than
// its user takes in this time at its pace.
constexpr uint64_t ZSK_WIN_BEHIND_US = 1000000;

struct zsk_win_t {
  /* read-only */
  // window is the number of bytes the direction may hold.
  uint64_t window;
  // pace is the rate of taken bytes (bytes per second) smoothed over
  // ZSK_WIN_PACE_US, so that a user that takes what waits in bursts counts
  // at its average pace.
  double pace;
  // rate is the rate of taken bytes over the last step (bytes per second).
  double rate;
  // floor, start and ceiling bound it: floor under pressure, start without.
  uint64_t floor;
  uint64_t start;
  uint64_t ceiling;
  // decays is set for a window that follows a connection down as well as up:
  // the receive window (a send window only grows). A step grows a decaying
  // window by at most twice what its user took in it.
  bool decays;
  // taken_any is set once the user has taken a byte: until then its pace is
  // unknown.
  bool taken_any;
  // lagging is set while the user has left what waited for it alone at a
  // step mostly untaken at the next, two steps running: it lags behind what
  // it is given, whatever its pace, and whatever gaps hold besides. Only a
  // decaying window's user lags.
  bool lagging;
  /* private */
  // mark_taken and mark_arrived are the counts at the last step.
  uint64_t mark_taken;
  uint64_t mark_arrived;
  // mark_us is the time of the last step, once begun is set.
  uint64_t mark_us;
  bool begun;
  // mark_waiting is what waited for the user alone at the last step, and
  // late is set when it had left the step before's mostly untaken.
  uint64_t mark_waiting;
  bool late;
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
  // arrived counts the bytes that arrived so far (it only grows): what the
  // user takes in a step counts toward growth only up to what arrived in it,
  // so that a reader that takes at once what waited for it does not pass
  // for a fast one. A sender passes taken.
  uint64_t arrived;
  // rtt_ms is the round trip (0: unknown, one step).
  double rtt_ms;
  // held is what the direction holds now: while the user keeps up, the
  // window does not decay below it, which would only refuse what comes next
  // while freeing nothing.
  uint64_t held;
  // waiting is what of it waits for the user alone: a receiver's bytes in
  // order that the reader has not read (not those that wait for gaps to be
  // filled); a sender's whole held bytes, which all wait for the peer's
  // acknowledgement. A direction falls behind on it (zsk_win_behind). A
  // reader that leaves most of it untaken until the next step, two steps
  // running, lags: its window neither grows for gaps nor stays above what it
  // takes.
  uint64_t waiting;
  // need is the most gaps held back since the last step; 0 for none. A
  // receiver passes the most a block needed (what was held, the block and
  // room for the blocks missing before it) while what was held waited for
  // gaps to be filled rather than for the reader; a sender, the most the
  // peer held beyond its acknowledged head.
  uint64_t need;
};

// True when waiting bytes (zsk_win_in_t::waiting) wait for the user of the
// direction of w, more than its floor and more than the user takes in
// ZSK_WIN_BEHIND_US at its pace (or the user has taken nothing yet): such a
// direction is squeezed first under pressure. A window's own steps pass
// what waits for the user alone: blocks a receiver holds for gaps wait for
// the path, not for the reader.
bool zsk_win_behind(const zsk_win_t *w, uint64_t waiting);
// True when bytes held by the direction of w are no more than its floor, or
// no more than its user takes in ZSK_WIN_BEHIND_US at its smoothed pace
// alone: a user that took a burst at once and then stopped keeps up by its
// last step's rate, not steadily. Only a steady receiver takes from the
// budget's reserve.
bool zsk_win_steady(const zsk_win_t *w, uint64_t bytes);

// One step at now_us under the pressure p on the budget. The window of a
// user that does not lag grows at once to twice in.need when that is more
// than half of it. Every
// ZSK_WIN_STEP_US and round trip (or once a quarter of the window was taken)
// it follows what the user took: up to HEADROOM times what it takes per
// round trip, back down a sixteenth a step when decaying. Under pressure a
// direction that is behind halves toward its floor (from half the budget)
// or drops to it (from three quarters); the others grow from half the budget
// only while not behind, until the budget is full. True when the
// window changed.
bool zsk_win_step(zsk_win_t *w, const zsk_win_in_t &in, uint64_t now_us, mem_pressure_t p);

}  // namespace zsk
