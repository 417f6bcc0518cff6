/*
 * Computes limits and window sizes purely from the arguments: no state is kept here, and the
 * caller supplies standing and pressure. Admission of blocks and taking of writes both rest on
 * zsk_policy_limit. Gap room and follow both ask widens before they enlarge a window toward need
 * or want.
 */
#include "mem_policy.h"

#include <algorithm>

namespace zsk {

zsk_standing_t zsk_policy_standing(bool stale, uint64_t waiting, uint64_t floor) {
  return stale && waiting > floor ? zsk_standing_t::kBehind : zsk_standing_t::kKeepsUp;
}

bool zsk_policy_may_grow(zsk_standing_t s, mem_pressure_t p) {
  return p == mem_pressure_t::kNone ||
         (p == mem_pressure_t::kPressure && s == zsk_standing_t::kKeepsUp);
}

uint64_t zsk_policy_limit(uint64_t window, uint64_t floor, zsk_standing_t s, mem_pressure_t p) {
  const bool held = p == mem_pressure_t::kOver ||
                    (p == mem_pressure_t::kPressure && s != zsk_standing_t::kKeepsUp);
  return held ? std::min(window, floor) : window;
}

bool zsk_policy_admits(uint64_t need, uint64_t window, uint64_t floor, zsk_standing_t s,
                       mem_pressure_t p) {
  return need <= zsk_policy_limit(window, floor, s, p);
}

uint64_t zsk_policy_send_limit(uint64_t window, uint64_t floor, uint32_t block, zsk_standing_t s,
                               mem_pressure_t p) {
  // The extra blocks are added before the floor is applied, so a held sender gets none of them.
  return zsk_policy_limit(window + ZSK_WIN_SEND_EXTRA_BLOCKS * block, floor, s, p);
}

bool zsk_policy_takes_write(uint64_t held, uint64_t window, uint64_t floor, uint32_t block,
                            zsk_standing_t s, mem_pressure_t p) {
  return held < zsk_policy_send_limit(window, floor, block, s, p);
}

// True when the window of a step may widen: it may grow, and it is not a
// receive window whose reader is behind (which follows its reader instead).
static bool widens(const zsk_policy_step_t &in) {
  return zsk_policy_may_grow(in.standing, in.p) &&
         !(in.decays && in.standing == zsk_standing_t::kBehind);
}

uint64_t zsk_policy_gap_room(const zsk_policy_step_t &in) {
  if (!widens(in)) return in.window;
  const uint64_t room = std::min(in.ceiling, ZSK_WIN_GAP_ROOM * in.need);
  // With need 0 the room is 0 and the max keeps the window; this step never shrinks it.
  return std::max(in.window, room);
}

uint64_t zsk_policy_follow(const zsk_policy_step_t &in) {
  if (in.standing == zsk_standing_t::kBehind) {
    if (in.p != mem_pressure_t::kNone) return in.floor;
    // A send window that is behind without pressure falls through and may still grow.
    if (in.decays) return std::min(in.window, in.want);
  }
  if (in.want > in.window) {
    if (!widens(in)) return in.window;
    // With window 8 MiB, want 64 MiB and fresh 3 MiB, a decaying window grows to 14 MiB.
    return in.decays ? std::min(in.want, in.window + ZSK_WIN_GROWTH * in.fresh) : in.want;
  }
  if (!in.decays) return in.window;
  // From 64 MiB with want 8 MiB, one step gives 60 MiB, or 62 MiB if that much is held. Capping
  // held at the window keeps an overfull direction from widening it here.
  return std::max({in.want, in.window - in.window / ZSK_WIN_DECAY, std::min(in.held, in.window)});
}

}  // namespace zsk
