// Virtual links: bandwidth budgets (a capacity in bit/s) that the
// connections of one set share: the library's managers all use one set, so
// that a link spans every connection of the process whichever manager has
// it; a manager made on its own has a set of its own (mgr.h vlink_set).
// Every sender and receiver holds a local link record (from the
// configuration) and a remote one (announced by the peer) and registers both
// in the set its manager uses. Byte reports on a local link count the
// connections sharing it (the swarm) and feed a virtual queue per record: the
// bytes that would wait in a bottleneck of the link's capacity. The queue, as a delay and a
// position between two limits, is what a receiver's virtual-link rate module reads (vlq_info) to
// cap the rate it grants.
//
// Locking: the set's mutex guards the list and every record's queue and
// swarm figures. It is taken inside a socket mutex (or, when a socket is
// freed, with no lock held) and holds no other lock. The owner of a record
// calls everything here under its socket mutex. The figures other threads
// read without the set's mutex (vlq_info, tick_pending, the capacity) are
// single words written and read whole with relaxed atomic operations.
//
// A link whose capacity is 0 (a peer can announce one) has no queue: it is
// treated as disabled, its figures stay 0 and its rate module stands aside.
#pragma once

#include <cstdint>

#include "ctrl_msg.h"
#include "oxplatform/oxsocket.h"
#include "oxplatform/oxsynchron.h"
#include "rate_params.h"
#include "zeltrc/zelt_rate_api.h"
#include "zeltrc/zelt_rate_sources.h"

namespace zsk {

// Link kinds and directions (zsk_vlink_conf_t::kind, ::direction).
constexpr uint32_t VLINK_KIND_LOCAL = 1;
constexpr uint32_t VLINK_KIND_REMOTE = 2;
constexpr uint32_t VLINK_DIR_TX = 1;
constexpr uint32_t VLINK_DIR_RX = 2;

// One virtual-link record, embedded in the sender and the receiver.
struct zsk_vlink_t {
  /* read-only */
  // log_prefix is the owning socket's log prefix (borrowed).
  const char *log_prefix;
  // vlq_info holds the figures the link's rate module reads; written under
  // the set's mutex with the relaxed-atomic store helpers.
  zelt_vlq_info_t vlq_info;
  // conf is a copy of the configuration given to vlinks_add; vlinks_set_peer
  // changes its id, enabled and capacity (the capacity through a relaxed
  // atomic store, since the rate module reads it without the mutex).
  zsk_vlink_conf_t conf;
  // tick_pending is set by every queue update of a transmit link; the sender
  // clears it when it sends the queue delay in a tick.
  uint32_t tick_pending;
  // peer_update is read and cleared by the control channel when it builds a
  // virtual-link update; nothing sets it.
  uint32_t peer_update;
  /* private: under the set's mutex */
  // pending_bytes counts the swarm's bytes since the last queue update.
  uint32_t pending_bytes;
  // q is the virtual queue (bytes); q_smoothed moves an eighth of the way to
  // q at every update.
  uint64_t q;
  uint64_t q_smoothed;
  // q_max and q_min are the queue limits in bytes (qmax and qmin in ms at
  // the capacity); q_bound is the ceiling of q (q_max x qb_factor).
  uint64_t q_max;
  uint64_t q_min;
  uint64_t q_bound;
  // last_q_tick is the tick (ms) of the last queue update.
  uint64_t last_q_tick;
  /* private: the owner's, under its socket mutex */
  // swarm_bytes counts the bytes reported here since the last swarm pass.
  uint32_t swarm_bytes;
  // swarm_threshold is the byte count that forces a swarm pass.
  uint32_t swarm_threshold;
  // last_swarm_tick is the tick of the last swarm pass; swarm_interval the
  // time (ms) after which a report forces one.
  uint64_t last_swarm_tick;
  uint64_t swarm_interval;
  /* public */
  // rate_module is the receiver's virtual-link rate module for this link, or
  // null (owned by the receiver's module set).
  zelt_rate_module_t *rate_module;
  /* private */
  // next and prev place the record in the set's list (under its mutex).
  zsk_vlink_t *next;
  zsk_vlink_t *prev;
  // in_set tells that the record is in the list; only the owner changes it.
  uint8_t in_set;
};

// A set of virtual links: the library's, or one manager's own.
struct vlinks_t {
  /* private */
  // head is the first record of the list; new records go to the front.
  zsk_vlink_t *head;
  // mutex guards the list and the records' queue and swarm figures.
  ox_mutex_t mutex;
  // sock is a socket handle that nothing opens; closed at vlinks_fini.
  ox_sock_t sock;
};

// A link as the control channel exchanges it with the peer: {id, enabled,
// swarm size, capacity}, the record of the virtual-link update.
using zsk_vlink_peer_t = ctrl_vlink_peer_t;

// Set-up (empty list, closed handle) and release: at a manager's creation
// for its own set, at the library's start and stop for the library's.
void vlinks_init(vlinks_t *set);
void vlinks_fini(vlinks_t *set);

// Registers link (zeroed with its owner) with a copy of conf, prefix
// (borrowed) and the tick now: queue limits, rate-module figures, swarm
// bookkeeping. Logs the link when enabled.
void vlinks_add(vlinks_t *set, zsk_vlink_t *link, const char *prefix, const zsk_vlink_conf_t *conf,
                uint64_t now);
// Takes link out of the list; nothing when it is not in it.
void vlinks_remove(vlinks_t *set, zsk_vlink_t *link);

// A report of n bytes the owner moved on link at tick now: counted towards
// the next swarm pass, which runs when enough bytes or time have gathered.
void vlinks_update_bytes(vlinks_t *set, zsk_vlink_t *link, uint32_t n, uint64_t now);
// The swarm pass: counts the records sharing link (same id, kind and
// direction, or any_direction), hands them the bytes reported, and advances
// the queue of every record with update policy 1.
void vlinks_update_swarm(vlinks_t *set, zsk_vlink_t *link, uint64_t now);
// The queue update of one record at now; the set's mutex must be held.
void vlinks_update_Ql(vlinks_t *set, zsk_vlink_t *link, uint64_t now);
// Recomputes the queue delays and position of vlq_info from the queue; the
// set's mutex must be held.
void vlinks_update_vlq_info(zsk_vlink_t *link);
// A tick of tick_ms (the peer sender's smoothed queue delay) for the remote
// link: its smoothed queue and figures follow. False, changing nothing, when
// the link is not enabled.
bool vlinks_set_queue_delay(vlinks_t *set, zsk_vlink_t *link, uint16_t tick_ms);

// What the peer announced for a remote link: its enabled, id, swarm size (at
// least 1) and capacity; the queue limits follow the new capacity, and the
// link's rate module is switched on or off with the link.
void vlinks_set_peer(vlinks_t *set, zsk_vlink_t *link, const zsk_vlink_peer_t *peer);
// vlinks_set_peer with only the first `fields` fields of peer (in wire
// order: id, enabled, swarm size, capacity; a decoded record may end early),
// the others kept as the link has them. Nothing for 0 fields.
void vlinks_set_peer_fields(vlinks_t *set, zsk_vlink_t *link, const zsk_vlink_peer_t *peer,
                            unsigned fields);
// The reverse, for a local link: {id, enabled, swarm size, capacity}.
void vlinks_get_peer(vlinks_t *set, zsk_vlink_t *link, zsk_vlink_peer_t *out);

// True when the link takes part in queues and swarms: enabled, with a
// capacity.
bool vlink_active(const zsk_vlink_t *link);
// The owner's view of its link's capacity (0 when the link is not enabled).
uint64_t vlink_capacity_shown(const zsk_vlink_t *link);
// For the sender: when a tick is pending on an active transmit link, clears
// it and gives the smoothed queue delay in whole ms (at most 65,535) in
// *tick_ms; else false.
bool vlink_take_tick(zsk_vlink_t *link, uint16_t *tick_ms);
// True when a tick is pending on an active link (the flag stays set).
bool vlink_tick_pending(const zsk_vlink_t *link);

}  // namespace zsk
