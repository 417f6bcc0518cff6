// The child table of a listener: its children by peer address, 128 buckets
// at first, twice as many whenever the children outnumber them, so that a
// lookup stays short however many children a listener serves. Only the
// receive thread looks children up (without the table's mutex) and adds them
// (an add may regrow the table); inserts and removals take the mutex.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "half_open.h"
#include "half_open_log.h"
#include "initack_limit.h"
#include "oxplatform/oxsynchron.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

constexpr uint32_t ZSK_CHILD_BUCKETS = 128;

// One child of a bucket.
struct zsk_child_entry_t {
  // next is the next entry of the bucket.
  zsk_child_entry_t *next;
  // child is the child socket.
  zeltsk_socket_t *child;
  // peer is the child's peer address (the child's own field, which lives as
  // long as the entry).
  const sockaddr *peer;
};

struct zsk_childinfo_t {
  /* read-only */
  // count is the number of children in the table (written under mutex).
  std::atomic<int32_t> count;
  /* private */
  // mutex guards inserts and removals.
  ox_mutex_t mutex;
  // buckets is the number of entry lists (a power of two, at least
  // ZSK_CHILD_BUCKETS); bucket holds them (first, until the table grows).
  uint32_t buckets;
  zsk_child_entry_t **bucket;
  zsk_child_entry_t *first[ZSK_CHILD_BUCKETS];
  // limit rate-limits the listener's init-acks.
  initack_limit_t limit;
  // half_open bounds the children not accepted yet (under the listener's
  // socket mutex).
  half_open_t half_open;
  // ho_log counts what those children would log, for a summary a second.
  zsk_ho_log_t ho_log;
  /* read-only */
  // failed counts the children that could not be made (no memory, no
  // descriptor left).
  std::atomic<uint64_t> failed;
};

// A zero-filled table in *out with its limiter at now and its half-open caps
// for the process's open-file limit; 0 or ENOMEM.
int zsk_new_childinfo(zsk_childinfo_t **out, uint64_t now);
// Frees the table and its entries (not the children); clears *ci.
void zsk_dispose_childinfo(zsk_childinfo_t **ci);
// The bucket of a peer address in a table of ZSK_CHILD_BUCKETS.
uint32_t zsk_child_bucket(const sockaddr *addr);
// The child holding addr, or null (no lock: receive thread only).
zeltsk_socket_t *zsk_get_child(const zsk_childinfo_t *ci, const sockaddr *addr);
// Enters child under its peer address peer (borrowed from the child): 0
// (also when already there), EINVAL when another child holds the address,
// ENOMEM without memory.
int zsk_add_child(zsk_childinfo_t *ci, zeltsk_socket_t *child, const sockaddr *peer);
// Removes child's entry, which lies under its peer address peer.
void zsk_rm_child(zsk_childinfo_t *ci, zeltsk_socket_t *child, const sockaddr *peer);
// Copies up to cap children into out under the mutex; the number copied.
uint32_t zsk_children(zsk_childinfo_t *ci, zeltsk_socket_t **out, uint32_t cap);

}  // namespace zsk
