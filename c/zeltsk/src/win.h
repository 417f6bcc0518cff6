// The window of one direction of a byte stream: how many bytes of buffers
// the direction may hold. Its step measures what the direction's user takes
// (the bytes the reader reads, or the peer acknowledges) per round trip and
// at what pace, and how long what waits for it has waited; what the window
// becomes from that, under the pressure on the process's budget, is the
// memory policy's (mem_policy.h). A function of its state, the bytes taken,
// the time and the round trip, so that tests drive it without a connection.
#pragma once

#include <cstdint>

#include "mem_policy.h"

namespace zsk {

// Steps are at least this far apart (and at least one round trip): what the
// user takes is measured over the time between two steps, and a window grows
// and decays by the step; on a path shorter than this (loopback, a LAN) a
// window whose reader takes little thus gives back half of itself
// (1/ZSK_WIN_DECAY a step) in no less than some 215 ms, not within a few
// round trips of a pause.
constexpr uint64_t ZSK_WIN_STEP_US = 20000;
// The time over which the pace of the taken bytes is smoothed: four times the
// second after which what waits counts as behind (ZSK_WIN_BEHIND_US), so that
// a reader that takes what waits in gulps counts at its average pace, and one
// that pauses for two seconds keeps at least half of it (the IO rate module
// grants no less than a quarter of it, rx_io.h).
constexpr uint64_t ZSK_WIN_PACE_US = 4000000;
// Callers offer a step at most this often: the window makes room for what
// gaps held back at every look, so within a millisecond of the need, while
// the stream's lock is taken for it once a millisecond, not for every packet
// (some 86 of them at 1 Gbit/s).
constexpr uint64_t ZSK_WIN_LOOK_US = 1000;

struct zsk_win_t {
  /* read-only */
  // window is the number of bytes the direction may hold.
  uint64_t window;
  // pace is the rate of taken bytes (bytes per second) smoothed over
  // ZSK_WIN_PACE_US, so that a user that takes what waits in bursts counts
  // at its average pace.
  double pace;
  // floor, start and ceiling bound it: floor under pressure, start without.
  uint64_t floor;
  uint64_t start;
  uint64_t ceiling;
  // decays is set for a window that follows a connection down as well as up:
  // the receive window (a send window only grows).
  bool decays;
  // stale is set while some of what waited for the user at mark_ready_us is
  // still untaken ZSK_WIN_BEHIND_US later, and after that until the user
  // takes what waited at a mark within that time.
  bool stale;
  /* private */
  // mark_taken and mark_arrived are the counts at the last step.
  uint64_t mark_taken;
  uint64_t mark_arrived;
  // mark_us is the time of the last step, once begun is set.
  uint64_t mark_us;
  bool begun;
  // mark_ready is what the user will have taken once it took everything
  // that waited for it at mark_ready_us.
  uint64_t mark_ready;
  uint64_t mark_ready_us;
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
  // acknowledgement. A direction's standing is measured on it
  // (zsk_win_standing).
  uint64_t waiting;
  // need is the most gaps held back since the last step; 0 for none. A
  // receiver passes the most a block beyond everything held needed (what
  // was held, the block and room for the blocks missing before it); a
  // sender, the most the peer held beyond its acknowledged head.
  uint64_t need;
};

// The standing of the direction of w whose user has waiting bytes
// (zsk_win_in_t::waiting) to take: behind once some of them waited
// ZSK_WIN_BEHIND_US (zsk_policy_standing).
zsk_standing_t zsk_win_standing(const zsk_win_t *w, uint64_t waiting);

// One step at now_us under the pressure p: the window makes room for what
// gaps held back at once (zsk_policy_gap_room), and every ZSK_WIN_STEP_US and
// round trip (or once 1/ZSK_WIN_QUICK of the window was taken) it measures
// what the user took and follows it (zsk_policy_follow). True when the
// window changed.
bool zsk_win_step(zsk_win_t *w, const zsk_win_in_t &in, uint64_t now_us, mem_pressure_t p);

}  // namespace zsk
