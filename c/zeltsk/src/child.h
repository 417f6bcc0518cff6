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
// The other listeners of its port a listener's group holds at most.
constexpr unsigned ZSK_GROUP_MEMBERS = 7;

// The listeners of one port on several managers (zeltsk_listen): the system
// sends each peer's datagrams to one of them by a hash over the group, so
// that a listener leaving the group would send some peers' datagrams to
// another, which does not know them. None of them is freed while any has a
// child.
struct zsk_port_group_t {
  // children counts the children of all the group's listeners.
  std::atomic<int32_t> children;
  // users counts the listeners that refer to the group; the last frees it.
  std::atomic<int32_t> users;
  // ho counts what the half-open children of every listener of the group
  // met, for the head's summary of the port.
  zsk_ho_counts_t ho;
  // places are the port's half-open places, one listener's, which the
  // children of all the group's listeners take and give up under
  // places_mutex: an address whose peers the hash spreads unevenly over the
  // group has what one listener gave it, and its oldest idle child gives way
  // whichever listener holds it.
  half_open_t places;
  ox_mutex_t places_mutex;
};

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
  // half_open bounds the children not accepted yet of a listener alone
  // (under half_open_mutex); places_mutex and places are the lock and the
  // places its children take: its own, or its port group's.
  half_open_t half_open;
  ox_mutex_t half_open_mutex;
  ox_mutex_t *places_mutex;
  half_open_t *places;
  // ho_log counts what those children would log, for a summary a second.
  zsk_ho_log_t ho_log;
  // group is the port group of the listener, or null (alone).
  zsk_port_group_t *group;
  // group_head is, for a listener of a group (zeltsk_listen), the listener
  // the user holds, on whose accept the children wait; null for that one and
  // a listener alone. Set before the listener receives; cleared only when
  // the head goes first, as a stop frees what is left.
  zeltsk_socket_t *group_head;
  // members are, for a group's head, the other listeners of its port (under
  // the head's socket mutex; null where none or gone).
  zeltsk_socket_t *members[ZSK_GROUP_MEMBERS];
  /* read-only */
  // failed counts the children that could not be made (no memory, no
  // descriptor left).
  std::atomic<uint64_t> failed;
};

// A zero-filled table in *out with its limiter at now and its half-open caps
// for the process's open-file limit; 0 or ENOMEM.
int zsk_new_childinfo(zsk_childinfo_t **out, uint64_t now);
// A port group in *out with no user yet, its half-open places one listener's
// for the process's open-file limit; 0 or ENOMEM.
int zsk_new_port_group(zsk_port_group_t **out);
// Enters the table in port group g of n listeners (one more user), and shares
// its limits with the others: its init-ack rates become an n-th of one
// listener's, its children take the group's half-open places, so that the
// group allows what one listener alone would, and count what they meet into
// the group's summary. Before any child.
void zsk_childinfo_join(zsk_childinfo_t *ci, zsk_port_group_t *g, unsigned n);
// Takes the lock of the half-open places of ci's children and returns them;
// zsk_places_unlock lets them go. Under socket mutexes, a manager's list
// mutex or none (mgr.h's lock order); the lock may be a port group's, shared
// by its listeners on other managers.
half_open_t *zsk_places_lock(zsk_childinfo_t *ci);
void zsk_places_unlock(zsk_childinfo_t *ci);
// True when neither the table nor its port group has a child left.
bool zsk_childinfo_empty(const zsk_childinfo_t *ci);
// Frees the table and its entries (not the children), and the port group
// with its last user; clears *ci.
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
