// Transport timers: one record per protocol timer, embedded in its owner
// component, all on the manager's one timing wheel and run by the send thread
// under the owner's socket mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "dgram.h"
#include "oxplatform/oxtimer.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

struct zsk_timer_t;

// Periodic duties whose exact instant the protocol does not rely on (the
// statistics line, the inactivity check, the receiver's periodic work, the
// control channel's keep-alive), armed at least ZSK_TIMER_LAZY_MIN_MS ahead,
// expire on multiples of ZSK_TIMER_GRID_MS: those of many idle connections
// then share one wake-up of the send thread instead of taking one each. A
// divisor of a second, so that a timer re-armed a second ahead from its own
// expiry keeps its period.
constexpr uint64_t ZSK_TIMER_GRID_MS = 8;
constexpr uint64_t ZSK_TIMER_LAZY_MIN_MS = 500;

// Called as cb(user data, out list, timer, now) on the send thread with the
// owner's socket mutex held; datagrams to send are appended to out.
typedef void (*zsk_timer_cb_t)(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);

struct zsk_timer_t {
  /* read-only */
  // owner is the socket the timer belongs to.
  zeltsk_socket_t *owner;
  // ud is the component the callback is given.
  void *ud;
  // name is the timer's name in log lines ("STATS", "CONNINI", ...).
  const char *name;
  // cb is the callback.
  zsk_timer_cb_t cb;
  /* private */
  // node is the wheel entry (expiry tick inside); guarded by the timer mutex.
  ox_timer_t node;
  // gen changes with every arm and disarm; the send thread compares it after
  // taking the socket mutex, so a timer disarmed or re-armed after it left the
  // wheel never runs stale.
  std::atomic<uint32_t> gen;
};

// Sets t up unarmed for owner (borrowed), component ud, name and cb.
void zsk_timer_init(zsk_timer_t *t, zeltsk_socket_t *owner, void *ud, const char *name,
                    zsk_timer_cb_t cb);
// Arms t to expire at the absolute tick expires (re-arms a pending one; the
// owner's reference count grows only for a timer that was not pending).
void zsk_timer_arm(zsk_timer_t *t, uint64_t expires);
// Arms t to expire delay ticks after now or, for a delay of at least
// ZSK_TIMER_LAZY_MIN_MS, at the first multiple of ZSK_TIMER_GRID_MS from
// then on (never earlier).
void zsk_timer_arm_lazy(zsk_timer_t *t, uint64_t now, uint64_t delay);
// Disarms t; the owner's reference count shrinks when it was pending.
void zsk_timer_disarm(zsk_timer_t *t);
// True while t is on the wheel.
bool zsk_timer_armed(zsk_timer_t *t);

}  // namespace zsk
