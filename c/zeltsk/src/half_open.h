// The bound on a listener's half-open connections: children made by a valid
// cookie echo and not handed out by accept yet. Each holds a socket record
// and its readiness pair (two descriptors) until it is accepted or freed, and
// a host makes one with a single datagram once it holds a cookie, so they are
// capped per source address (port ignored: a host opens many connections,
// from many ports) and in all, as a TCP listener caps its SYN backlog.
//
// As a SYN queue drops its oldest entry for a new one, a child whose peer has
// sent nothing since its cookie echo (idle) gives its place up to a newer
// echo when the places are full: a host that completes the cookie exchange
// and falls silent cannot keep a real client out, since the client's child
// progresses within a round trip. Nor can one that sends a probe or two and
// then falls silent: a child that progressed waits idle again, for
// HALF_OPEN_SETUP_GRACE_MS, until its peer has concluded its part of
// connection initialisation and the child is in use (queued for accept),
// which a real client's does within a few round trips of its first probe. Within that round trip
// a child is left alone: each waits idle for a grace of twice its handshake's
// round trip (at least HALF_OPEN_GRACE_MIN_MS, at most HALF_OPEN_GRACE_MAX_MS)
// before a newer echo from another address can take its place. An echo from
// the child's own address, at that address's cap, waits longer: for
// HALF_OPEN_OWN_GRACE_MS, until the child is clearly silent. Every
// connection of a far gateway comes from one address, and under the load of
// its own burst that gateway's first probes come late: a short grace would
// have its newer connections end its older ones, which were only slow. A
// newer echo dropped meanwhile is sent again by its client. Between
// addresses the short grace stays, so that the places a flood from many
// addresses holds still turn over quickly; a real client whose connection
// one of them ended is told, and its connect starts over within its
// deadline. Idle children wait in two queues in arrival order, the
// listener's and their address's, so that the oldest is found at once. An
// evicted child is ended by another thread and freed a moment later, so
// those on their way out are bounded too: a burst of echoes at full places
// evicts no more than an eighth of the total before the first are freed, and
// the rest are dropped. The caller serialises every call (the places' lock:
// a listener's own, or, for the listeners of a port on several managers,
// their group's, so that the port has one listener's places).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace zsk {

// Half-open children from one address and in all, at most. A child holds
// some 100 KiB until it is freed, so the total keeps a flood from many
// addresses near 100 MiB; it is further held to a quarter of the process's
// open-file limit, so that they never take more than half of its
// descriptors, and the per-address cap to a quarter of the total, so that one
// address never takes the whole. At the 130 ms a set-up takes on loopback,
// 256 set-ups under way from one address carry some 2,000 new connections a
// second, what the init-ack limit lets one address start.
constexpr uint32_t HALF_OPEN_PER_SOURCE = 256;
constexpr uint32_t HALF_OPEN_TOTAL = 1024;
// The grace an idle child has before it can give its place up (ms).
constexpr uint64_t HALF_OPEN_GRACE_MIN_MS = 50;
constexpr uint64_t HALF_OPEN_GRACE_MAX_MS = 1000;
// The grace an idle child has before a newer echo from its own address can
// take its place (ms): twice the longest wait for a first probe measured on a
// loaded machine (874 ms, two far gateways each opening 5,000 sessions at
// once beside twelve busy processes on eight cores).
constexpr uint64_t HALF_OPEN_OWN_GRACE_MS = 2000;
// The grace a child has from its first probe to its peer's conclusion, after
// which it is idle again: connection initialisation comes to that conclusion
// a round trip and a probe interval after the first probe (130 ms on
// loopback), within the same two seconds under the load of a far gateway's
// burst as the first probe's wait. A client whose set-up was ended for a
// newer one that late starts over within its connect deadline.
constexpr uint64_t HALF_OPEN_SETUP_GRACE_MS = 2000;

struct half_open_entry_t;

// A queue of idle entries, oldest first.
struct half_open_queue_t {
  // head is the oldest entry, tail the newest (both null when empty).
  half_open_entry_t *head;
  half_open_entry_t *tail;
};

// The count of one source address.
struct half_open_source_t {
  // next is the next source of the bucket.
  half_open_source_t *next;
  // family is the address family; addr the address bytes (4 or 16).
  int family;
  uint8_t addr[16];
  // count is the source's half-open children.
  uint32_t count;
  // idle holds those of them that have not progressed.
  half_open_queue_t idle;
};

// One child's place, embedded in the child (under the listener's mutex).
struct half_open_entry_t {
  /* public */
  // owner is the child; the caller sets it, for the entry that
  // half_open_take hands back when it ends one.
  void *owner;
  /* private */
  // prev and next link the entry into the listener's idle queue, src_prev
  // and src_next into its source's.
  half_open_entry_t *prev;
  half_open_entry_t *next;
  half_open_entry_t *src_prev;
  half_open_entry_t *src_next;
  // source is the count of the entry's address (null for a family without
  // one, counted only in the total).
  half_open_source_t *source;
  // held is set while the entry holds a place; idle while it also waits in
  // the queues, its child not in use yet; progressed once its peer sent
  // what follows its cookie echo; dying once it gave its place up, until its
  // child is freed.
  bool held;
  bool idle;
  bool progressed;
  bool dying;
  /* public */
  // evictable_at is the tick (ms) from which the entry, still idle, may give
  // its place up to another address's echo; the caller sets it
  // (half_open_grace) before taking.
  uint64_t evictable_at;
  /* private */
  // made is the tick at which the entry took its place.
  uint64_t made;
};

// Buckets of the source counts.
constexpr uint32_t HALF_OPEN_BUCKETS = 256;

struct half_open_t {
  /* read-only */
  // per_source_cap and total_cap are the caps in force; dying_cap bounds
  // the evicted children not freed yet.
  uint32_t per_source_cap;
  uint32_t total_cap;
  uint32_t dying_cap;
  // total is the number of half-open children holding places; dying the
  // number of evicted ones not freed yet.
  uint32_t total;
  uint32_t dying;
  // dropped counts the cookie echoes refused at a cap (the caller counts).
  std::atomic<uint64_t> dropped;
  // evicted counts the idle children that gave their places up to newer
  // echoes (the caller counts).
  std::atomic<uint64_t> evicted;
  /* private */
  // idle holds the idle entries of every source, oldest first.
  half_open_queue_t idle;
  // seed keys the bucket hash, so that a peer cannot aim its addresses at one
  // bucket.
  uint64_t seed;
  // bucket holds the sources with a half-open child, by hash.
  half_open_source_t *bucket[HALF_OPEN_BUCKETS];
};

// Sets the caps for a process that may open open_files descriptors (its soft
// limit) and empties the record.
void half_open_init(half_open_t *h, uint64_t open_files);
// Frees the source records.
void half_open_fini(half_open_t *h);
// True when half_open_take would find a place at tick now for a child from
// `from`: one is free, or the oldest idle entry in the way, past its grace,
// would give its place up (while fewer than dying_cap evicted children wait
// to be freed). Checked
// before a child is made for an echo, so that an echo that is dropped costs
// no child.
bool half_open_room(half_open_t *h, const sockaddr *from, uint64_t now);
// Takes a place at tick now for entry e (zeroed but for its owner and
// evictable_at; the caller keeps it until half_open_leave) of a child from `from` (borrowed). When
// the address is at its cap, the address's oldest idle entry gives its place up for it, once past
// both its grace and HALF_OPEN_OWN_GRACE_MS; else when the listener is, the listener's oldest idle
// entry does, once past its grace. That entry, which
// holds nothing from then on, comes back in *evicted (null when none gave way): its child is the
// caller's to end, and the entry counts as dying until the child is freed (half_open_leave). False,
// with nothing taken and nobody evicted, when every entry in the way has progressed, dying_cap
// evicted children are not freed yet, or no memory is left. The new entry
// waits idle in the queues.
bool half_open_take(half_open_t *h, half_open_entry_t *e, const sockaddr *from, uint64_t now,
                    half_open_entry_t **evicted);
// The tick from which a child made at now, whose handshake's round trip
// (from its init-ack to its cookie echo) took rtt_ms, may give its place up.
inline uint64_t half_open_grace(uint64_t now, uint64_t rtt_ms) {
  const uint64_t g = 2 * rtt_ms;
  return now + (g < HALF_OPEN_GRACE_MIN_MS   ? HALF_OPEN_GRACE_MIN_MS
                : g > HALF_OPEN_GRACE_MAX_MS ? HALF_OPEN_GRACE_MAX_MS
                                             : g);
}
// e's child has progressed at tick now (its peer sent its first probe): it
// waits again, at the back of the queues, for HALF_OPEN_SETUP_GRACE_MS before
// it can be evicted. Only once, and nothing when it is not idle.
void half_open_progress(half_open_t *h, half_open_entry_t *e, uint64_t now);
// e's child is in use (its peer concluded, it waits for accept): it leaves the
// idle queues and keeps its place, never to be evicted. Nothing when it is
// not idle.
void half_open_in_use(half_open_t *h, half_open_entry_t *e);
// e's child is handed out or freed: gives back its place, or ends its count
// as dying; nothing when it holds neither.
void half_open_leave(half_open_t *h, half_open_entry_t *e);
// The process's soft open-file limit (a large value when unlimited).
uint64_t half_open_file_limit();

}  // namespace zsk
