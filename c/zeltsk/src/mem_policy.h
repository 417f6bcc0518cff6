// The memory policy of a connection's byte stream: how much one direction
// may hold, when its window may grow, and whether a block or a write is let
// in. Every rule is here, each factor named at its constant with what it
// comes from; the window's step (win.cpp), the stream (stream.cpp) and the
// receiver's question whether to ask for a block again read it, and decide
// nothing of their own. The design and its measurements: docs/memory.md.
//
// Two things decide, each measured one way:
// - the direction's standing with its user: behind when some of what waits
//   for that user alone has waited longer than ZSK_WIN_BEHIND_US (and more
//   than its floor waits), keeping up otherwise;
// - the pressure on the process's one budget (zsk_mem_pressure): none below
//   half of it, pressure up to it and its reserve of an eighth, over beyond.
// With no pressure only the window bounds a direction, and a receive window
// whose reader is behind gives back what that reader does not take; under
// pressure a direction that is behind is held to its floor while those that
// keep up still grow; over the budget and its reserve no direction takes
// more than its floor, the minimum that always stands.
#pragma once

#include <cstdint>

#include "mem_budget.h"

namespace zsk {

// The least a direction may always hold, whatever the budget: a hundred or
// so blocks, what keeps a connection moving.
constexpr uint64_t ZSK_WIN_FLOOR = uint64_t{256} << 10;
// The window a direction starts with, and decays back to: a reader that
// takes little keeps it, however fast data comes at first.
constexpr uint64_t ZSK_WIN_START = uint64_t{8} << 20;
// The most a window grows to: a quarter of the largest budget
// (ZSK_MEM_BUDGET_MAX), so that one connection, however fast and long its
// path, leaves the rest to the others; it holds four round trips
// (ZSK_WIN_HEADROOM) of a reader that takes 1 Gbit/s over a path of half a
// second.
constexpr uint64_t ZSK_WIN_CEILING = uint64_t{256} << 20;
// The window is this many times what the user takes in a round trip: twice
// for a round trip whose blocks wait for a retransmission, and twice again
// for a sender whose rate doubles from one round trip to the next.
constexpr uint64_t ZSK_WIN_HEADROOM = 4;
// A decaying window grows a step by at most this many times what its user
// took in it: a reader that takes a few megabytes at once and then stops
// (its own buffers downstream full) is not given room for a second of that.
constexpr uint64_t ZSK_WIN_GROWTH = 2;
// A decaying window whose user slowed down gives back this share of itself
// a step (1/16): a pause or a burst of loss does not cost it the window it
// needs again a moment later.
constexpr uint64_t ZSK_WIN_DECAY = 16;
// A step comes early once this share of the window (1/4) was taken since
// the last: a window that fills faster than the steps come must grow before
// it is full, not once it has refused what came.
constexpr uint64_t ZSK_WIN_QUICK = 4;
// A window keeps this many times what gaps hold back (what a block needed
// while what was held waited for retransmissions, or what the peer holds
// beyond a gap), so that a user that keeps up is not refused, nor a sender
// left without new blocks, for the time retransmissions take.
constexpr uint64_t ZSK_WIN_GAP_ROOM = 2;
// A direction is behind when some of what waits for its user alone has
// waited this long: a user that takes what comes, however it bunches its
// takes (a reader that writes megabytes downstream between two reads), never
// leaves a byte a second; a reader slower than its window fills leaves most
// of it for seconds.
constexpr uint64_t ZSK_WIN_BEHIND_US = 1000000;
// The reader is told of what waits once the stream holds this share (1/2) of
// what it may hold, not only after a batch of blocks, which a small window
// (or one held to its floor) never lets in.
constexpr uint64_t ZSK_WIN_TELL = 2;
// A sender's limit holds this many blocks beyond its window: the 4,096 a
// receiver lets arrive before it acknowledges them (its progress step) and
// the 1,200 a writer may run ahead of the transmitter (the stream's take
// margin), so that a small window never leaves the sender waiting for an
// acknowledgement that only a larger one brings. Some 7.7 MB at blocks of
// 1,452 bytes.
constexpr uint64_t ZSK_WIN_SEND_EXTRA_BLOCKS = 4096 + 1200;

// How a direction stands with its user.
enum class zsk_standing_t { kKeepsUp, kBehind };

// The standing of a direction with waiting bytes waiting for its user alone
// (a receiver's blocks in order that the reader has not read; a sender's
// held bytes, all waiting for acknowledgement), of which some have waited
// ZSK_WIN_BEHIND_US when stale is set: behind when stale and more than its
// floor waits.
zsk_standing_t zsk_policy_standing(bool stale, uint64_t waiting, uint64_t floor);
// True when a window of the given standing may grow under pressure p: with
// no pressure always (a receive window whose reader is behind follows its
// reader down instead, zsk_policy_follow), under pressure while it keeps
// up, over the budget never.
bool zsk_policy_may_grow(zsk_standing_t s, mem_pressure_t p);
// What a direction may hold now: its window, or its floor under pressure p
// when it does not keep up, and over the budget whatever its standing; never
// more than its window (one set below the floor is its own floor).
uint64_t zsk_policy_limit(uint64_t window, uint64_t floor, zsk_standing_t s, mem_pressure_t p);
// True when a direction may take bytes that bring what it holds (with room
// for what it still misses below them) to need: within its limit under the
// pressure p the taking would bring (zsk_mem_pressure_with), which is never
// above its window.
bool zsk_policy_admits(uint64_t need, uint64_t window, uint64_t floor, zsk_standing_t s,
                       mem_pressure_t p);
// What a sender whose blocks are block bytes may hold now: its window and
// ZSK_WIN_SEND_EXTRA_BLOCKS blocks beyond it, held to its floor as any
// direction's limit is (zsk_policy_limit).
uint64_t zsk_policy_send_limit(uint64_t window, uint64_t floor, uint32_t block, zsk_standing_t s,
                               mem_pressure_t p);
// True when a sender that holds held bytes takes another write: while what it
// holds is below its send limit under the pressure p now. A write is taken
// whole, whatever its size (one larger than the room left would never fit),
// so the last one taken may bring the sender past its limit; the next waits
// until acknowledgements bring it below.
bool zsk_policy_takes_write(uint64_t held, uint64_t window, uint64_t floor, uint32_t block,
                            zsk_standing_t s, mem_pressure_t p);

// What a window's step knows.
struct zsk_policy_step_t {
  // window, floor, start and ceiling are the window and its bounds.
  uint64_t window;
  uint64_t floor;
  uint64_t start;
  uint64_t ceiling;
  // decays is set for a receive window, which follows its user down too.
  bool decays;
  // want is ZSK_WIN_HEADROOM times what the user takes per round trip,
  // within [start, ceiling]; fresh is what it took this step of what
  // arrived in it.
  uint64_t want;
  uint64_t fresh;
  // held is what the direction holds; need the most gaps held back since the
  // last step (0: none).
  uint64_t held;
  uint64_t need;
  // standing and p are the direction's standing and the pressure.
  zsk_standing_t standing;
  mem_pressure_t p;
};

// The window once what gaps held back has room (done at every look, not
// only at steps): ZSK_WIN_GAP_ROOM times need for a direction that may grow,
// up to the ceiling, but for a receiver whose reader is behind: it is held
// up by its reader, not by the gaps, and room made for them would fill with
// what that reader takes seconds to take. A sender's gaps are the path's.
uint64_t zsk_policy_gap_room(const zsk_policy_step_t &in);
// The window after a step: a direction that is behind goes to its floor
// under pressure and, without, a receive window to no more than what its
// reader takes (want). Otherwise a window grows toward want while it may
// (a send window whatever its standing while there is no pressure: what it
// holds waits for the path, and on a long lossy one retransmissions keep a
// block a second or more), and a decaying one gives back 1/ZSK_WIN_DECAY a
// step toward it, never below what it holds (which would free nothing and
// only refuse what comes next).
uint64_t zsk_policy_follow(const zsk_policy_step_t &in);

}  // namespace zsk
