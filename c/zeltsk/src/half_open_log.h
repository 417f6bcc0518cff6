// The lines a listener's half-open children would write, one per child, for
// what their peers send them: a flood of children that each get a datagram or
// two wrong would write a line each. Instead each such event is counted by
// kind on the listener, and the listener tells what came in one summary line
// a second. A port served by a group of listeners (one a manager) has one
// line for the port: every listener of the group counts into the group, and
// the group's head alone tells. Once a child is in use (queued for accept)
// its lines are its own again, logged at powers of two with their counts.
#pragma once

#include <atomic>
#include <cstdint>

#include "dgram.h"
#include "timer.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

// What a half-open child met that it would have logged.
enum zsk_ho_event_t : int {
  // A datagram with another session-id byte.
  ZSK_HO_SESSID = 0,
  // A datagram that failed validation or its protection.
  ZSK_HO_INVALID,
  // A packet for a direction that had not started.
  ZSK_HO_EARLY,
  // A connection-initialisation packet refused (another uuid, a conclusion
  // no probe gave, ...).
  ZSK_HO_CONNINI,
  // A handshake repeat left unanswered.
  ZSK_HO_REPEAT,
  // A close or close-ack without the peer's key.
  ZSK_HO_UNKEYED_CLOSE,
  ZSK_HO_EVENTS
};

// The summary interval, ms.
constexpr uint64_t ZSK_HO_LOG_MS = 1000;

// What the half-open children of a port met since its last summary.
struct zsk_ho_counts_t {
  // pending counts each kind (any thread).
  std::atomic<uint64_t> pending[ZSK_HO_EVENTS];
};

// A listener's counts, embedded in its child table.
struct zsk_ho_log_t {
  /* private */
  // own holds the counts of a listener alone.
  zsk_ho_counts_t own;
  // counts is where the listener's children count: own, or, for a listener
  // of a port group, the group's, which all its listeners add to and its head
  // alone tells.
  zsk_ho_counts_t *counts;
  // total counts each kind told so far (the listener's timer alone).
  uint64_t total[ZSK_HO_EVENTS];
  // tmr is the "HOLOG" timer of the listener, which writes the summaries.
  zsk_timer_t tmr;
};

// Sets log up for listener l (borrowed), counting into its own counts, its
// timer unarmed.
void zsk_ho_log_init(zsk_ho_log_t *log, zeltsk_socket_t *l);
// Makes log count into port (borrowed: a port group's counts, which outlive
// the listener); before the listener has a child.
void zsk_ho_log_share(zsk_ho_log_t *log, zsk_ho_counts_t *port);
// Arms the summaries from now on, once a second while l listens.
void zsk_ho_log_start(zsk_ho_log_t *log, uint64_t now);
// Stops the summaries (timer off).
void zsk_ho_log_stop(zsk_ho_log_t *log);
// Counts one event of kind e for the next summary; any thread.
void zsk_ho_note(zsk_ho_log_t *log, zsk_ho_event_t e);
// The "HOLOG" timer callback: the summary of the last second, when anything
// came, and re-arming while the listener listens.
void zsk_ho_log_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);

}  // namespace zsk
