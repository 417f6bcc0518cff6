// Datagram buffers: the descriptor and bytes in which every packet is built,
// queued, received and freed; intrusive datagram lists; and the per-manager
// pool that recycles buffers so that the data path does not allocate.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "oxplatform/oxsynchron.h"
#include "oxplatform/oxtime.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

struct cmn_dg_t;
struct dg_pool_t;

// Called as callback(free user data, datagram) when a datagram is done with.
typedef void (*cmn_dg_free_cb_t)(void *user, cmn_dg_t *dg);

// Bytes that datagrams borrow as their payload source, counted: their owner
// holds one reference and every datagram that borrows them another, so that
// they outlive whichever lets go last. Embedded at the start of the owner's
// record.
struct cmn_dg_lend_t {
  // refs is the number of holders.
  std::atomic<uint32_t> refs;
  // release frees the owner's record once refs reaches 0.
  void (*release)(cmn_dg_lend_t *lend);
};

// One more holder of lend.
inline void cmn_dg_lend_hold(cmn_dg_lend_t *lend) {
  lend->refs.fetch_add(1, std::memory_order_relaxed);
}
// One holder less; the last frees the record.
void cmn_dg_lend_drop(cmn_dg_lend_t *lend);

// A link in a doubly linked, circular datagram list.
struct dg_link_t {
  // prev is the previous element (the list head for the first).
  dg_link_t *prev;
  // next is the next element (the list head for the last).
  dg_link_t *next;
};

// A datagram buffer: this descriptor followed by its bytes in one allocation.
struct cmn_dg_t {
  // The fields are ordered by use: a reader handing a block over and freeing
  // its datagram touches the first 64 bytes only, and the next 64 hold the
  // rest of what the send path reads; a datagram held a round trip out of
  // order is cold by the time it is read, and each line it spans is a miss.
  /* public */
  // payload is the first byte after the header.
  uint8_t *payload;
  // data_end is one past the last byte written or received.
  uint8_t *data_end;
  // consumed is the number of payload bytes of that block already read.
  uint32_t consumed;
  // rx_len is the byte count returned by the receive call.
  int32_t rx_len;
  // link is the datagram's membership in an out list or a send queue.
  dg_link_t link;
  // payload_lend keeps payload_src's bytes alive while the datagram borrows
  // them (null: they need no keeping); dropped when the datagram is freed or
  // the bytes have joined it.
  cmn_dg_lend_t *payload_lend;
  // free_cb is called as free_cb(free_user, datagram) when the datagram is
  // done with; null frees it back to where it came from.
  cmn_dg_free_cb_t free_cb;
  // block is the number of the data block a user-data implementation holds in
  // this datagram.
  uint64_t block;
  /* private */
  // pool is the pool the allocation returns to (null: the heap).
  dg_pool_t *pool;
  // alloc_cap is the number of bytes that follow the descriptor.
  size_t alloc_cap;
  /* public */
  // begin is the first byte of the buffer.
  uint8_t *begin;
  // start is the first byte of the packet.
  uint8_t *start;
  // buf_end is one past the last usable byte.
  uint8_t *buf_end;
  // header is the packet's first byte (its kind).
  uint8_t *header;
  // payload_src is a block of user data (borrowed) that packet processing
  // appends behind the header just before the datagram is sent; null for none.
  const uint8_t *payload_src;
  // payload_src_len is the byte count of payload_src.
  uint64_t payload_src_len;
  // free_user is the socket that allocated the datagram.
  void *free_user;
  // copy_dst is where a user-data implementation wants an arriving block's
  // payload copied at claim time (null: it keeps the datagram instead).
  uint8_t *copy_dst;
  // copy_room is the byte count available at copy_dst, or after the copy the
  // byte count copied.
  uint32_t copy_room;
  // rx_waited_us is how long a received datagram waited in the system's
  // buffer before it was read and stamped, from the system's stamp of its
  // arrival (0: not known to have waited).
  uint32_t rx_waited_us;
  // rx_time is the time of day stamped on reception.
  ox_timeval_t rx_time;
  // rx_tick is the millisecond tick stamped on reception.
  uint64_t rx_tick;
  // peer is the sender of a received datagram or the destination of one to be
  // sent (family 0: none).
  sockaddr_storage peer;
  // local is the local address a received datagram arrived on, or the source
  // address an answer must leave from (family 0: whatever the socket has).
  sockaddr_storage local;
};
static_assert(offsetof(cmn_dg_t, pool) == 64, "the read-and-free fields fill one cache line");

// The default capacity when a socket has no datagram size yet.
constexpr uint32_t CMN_DG_DEFAULT_CAP = 1492;

// Allocates a datagram for socket s (borrowed; its pool is used when it has
// one): capacity size plus the protection trailer when size is not 0, else the
// larger of s's IN and OUT datagram sizes (1,492 when both are 0). The buffer
// is initialised for kind (0 for a receive buffer). Null and a logged
// "dgb alloc err" when no memory is left.
cmn_dg_t *cmn_dg_alloc(zeltsk_socket_t *s, uint8_t kind, uint32_t size);
// Initialises dg over bytes[0, length) for kind: for a kind of the protocol the
// header is zeroed, byte 0 is the kind, payload and data end follow the header.
// Clears the payload source, the addresses, the free callback and its user
// data and every receive-side field.
void cmn_dg_init(cmn_dg_t *dg, uint8_t kind, uint8_t *bytes, size_t length);
// cmn_dg_init over dg's whole buffer again, to reuse it for another packet
// (a borrowed payload source is let go).
// Like cmn_dg_init it clears free_cb and free_user: a handler that reuses a
// buffer that came from cmn_dg_alloc must restore both (cmn_dg_reuse does), or
// the datagram would bypass its socket's accounting when it is freed.
void cmn_dg_reinit(cmn_dg_t *dg, uint8_t kind);
// cmn_dg_reinit for kind, keeping dg's free callback and its user data: the way
// a packet handler turns a datagram it owns into its answer.
void cmn_dg_reuse(cmn_dg_t *dg, uint8_t kind);
// Gives dg back: through its free callback when it has one, else to its pool.
void cmn_dg_free(cmn_dg_t *dg);
// cmn_dg_free of dgs[0, n) (null entries skipped); those that go straight
// back to one pool go under one lock.
void cmn_dg_free_many(cmn_dg_t *const *dgs, size_t n);
// dg itself when its buffer is of the smallest pool class that holds its
// packet; else a copy of it (descriptor and bytes) in a buffer of that class,
// and dg is freed. For a datagram that will be held for a while: receive
// buffers are sized for the largest datagram, most datagrams are far smaller.
// dg itself as well when no buffer is to be had.
cmn_dg_t *cmn_dg_compact(cmn_dg_t *dg);
// The allocating side's free callback: returns dg to its pool (user unused).
void _cmn_dg_free(void *user, cmn_dg_t *dg);
// Bytes of the packet in the buffer (data end minus start): without a
// payload source still to join, the whole packet.
inline size_t cmn_dg_len(const cmn_dg_t *dg) {
  return static_cast<size_t>(dg->data_end - dg->start);
}
// Bytes of the packet's payload, the part still borrowed included.
inline size_t cmn_dg_payload_len(const cmn_dg_t *dg) {
  return static_cast<size_t>(dg->data_end - dg->payload + dg->payload_src_len);
}
// Makes dg borrow len bytes at src as its payload source, holding lend
// (null: the bytes outlive the datagram anyway). The bytes go out behind the
// header without a copy, or join the buffer when the packet is protected.
// 28677 and no change when they would not fit the buffer's room.
int cmn_dg_borrow(cmn_dg_t *dg, const uint8_t *src, size_t len, cmn_dg_lend_t *lend);
// As cmn_dg_borrow, taking over a hold on lend the caller has already taken
// (which stays the caller's when the bytes do not fit).
int cmn_dg_borrow_held(cmn_dg_t *dg, const uint8_t *src, size_t len, cmn_dg_lend_t *lend);
// Copies the payload source behind the packet in the buffer and lets the
// bytes go: 0, or 28677 (nothing copied, the source kept) when they do not
// fit.
int cmn_dg_join_payload(cmn_dg_t *dg);
// Lets dg's payload source go once its bytes were written behind the header
// by other means (protection encrypts them there): the source is cleared and
// its loan dropped; the data end is the caller's to move.
void cmn_dg_release_payload(cmn_dg_t *dg);
// Free bytes after data end.
inline size_t cmn_dg_room(const cmn_dg_t *dg) {
  return static_cast<size_t>(dg->buf_end - dg->data_end);
}
// Copies len bytes of src (borrowed) to data end and advances it; OX_EBUFFER and no
// change when they do not fit.
int cmn_dg_append(cmn_dg_t *dg, const void *src, size_t len);

// A list of datagrams; the head is a link that points to itself when empty.
struct dg_list_t {
  // head is the list's sentinel.
  dg_link_t head;
};
void dg_list_init(dg_list_t *l);
bool dg_list_empty(const dg_list_t *l);
// The datagram whose list link is l.
inline cmn_dg_t *dg_from_link(dg_link_t *l) {
  return reinterpret_cast<cmn_dg_t *>(reinterpret_cast<char *>(l) - offsetof(cmn_dg_t, link));
}
// The first or last datagram of l, null when l is empty.
inline cmn_dg_t *dg_list_front(dg_list_t *l) {
  return l->head.next == &l->head ? nullptr : dg_from_link(l->head.next);
}
inline cmn_dg_t *dg_list_back(dg_list_t *l) {
  return l->head.prev == &l->head ? nullptr : dg_from_link(l->head.prev);
}
// The datagram before dg (which is on l), null when dg is the first.
inline cmn_dg_t *dg_list_prev(dg_list_t *l, cmn_dg_t *dg) {
  return dg->link.prev == &l->head ? nullptr : dg_from_link(dg->link.prev);
}
// Inserts dg (which must be on no list) before pos (which is on a list).
void dg_list_insert_before(cmn_dg_t *pos, cmn_dg_t *dg);
// Appends dg (which must be on no list) at the tail, or puts it at the head.
void dg_list_push_back(dg_list_t *l, cmn_dg_t *dg);
void dg_list_push_front(dg_list_t *l, cmn_dg_t *dg);
// Unlinks and returns the first datagram, null when empty.
cmn_dg_t *dg_list_pop_front(dg_list_t *l);
// Unlinks dg from whatever list holds it.
void dg_list_remove(cmn_dg_t *dg);
// Moves every datagram of src to the tail of dst, in order.
void dg_list_splice(dg_list_t *dst, dg_list_t *src);
// Frees every datagram of l (as cmn_dg_free_many does).
void dg_list_free(dg_list_t *l);

// Capacity classes of the pool; larger buffers are not kept. The middle class
// holds a receive slot: any datagram the library accepts.
constexpr size_t DG_POOL_CLASSES = 3;
constexpr size_t DG_POOL_CLASS_CAP[DG_POOL_CLASSES] = {2048, 10240, 65536 + 64};

// The bytes dg takes up: its descriptor and its buffer.
inline size_t cmn_dg_footprint(const cmn_dg_t *dg) {
  return sizeof(cmn_dg_t) + dg->alloc_cap;
}
// The bytes dg will take up once cmn_dg_compact has moved it (when it can) to
// the smallest buffer of its pool that holds its packet.
size_t cmn_dg_compact_footprint(const cmn_dg_t *dg);
// What a held data block of block_size bytes takes up once compacted: a
// descriptor and the smallest pool buffer that holds the block and its
// header.
size_t cmn_dg_block_footprint(uint32_t block_size);
// The least a datagram from a pool takes up: a descriptor and a buffer of the
// smallest class.
constexpr size_t CMN_DG_MIN_FOOTPRINT = sizeof(cmn_dg_t) + DG_POOL_CLASS_CAP[0];

// A pool of datagram buffers shared by the sockets of one manager. Buffers
// are allocated while the pool warms up and recycled afterwards, the most
// recently given back first. Each class keeps at most most[c] idle buffers;
// dg_pool_trim lets those above keep[c] go once they have stayed idle for a
// whole period, so that a burst (a round trip of blocks held out of order
// under heavy loss) is served from the pool while it recurs and gives its
// memory back once it is over.
struct dg_pool_t {
  /* private */
  // mutex guards the idle stacks; datagrams are taken and given back on every
  // thread.
  ox_mutex_t mutex;
  // idle holds the idle buffers of each class as a stack of most[c] slots,
  // the one given back last on top: taking and giving back touch no buffer.
  cmn_dg_t **idle[DG_POOL_CLASSES];
  // nfree is the number of idle buffers of each class (the stack's height).
  size_t nfree[DG_POOL_CLASSES];
  // low is the fewest idle buffers of each class since the last trim.
  size_t low[DG_POOL_CLASSES];
  // most and keep are the idle buffers each class may hold, and holds for
  // good.
  size_t most[DG_POOL_CLASSES];
  size_t keep[DG_POOL_CLASSES];
  // over is set while some class holds more than it keeps (read without the
  // lock to decide whether a trim is worth a wake-up).
  std::atomic<bool> over;
  // on_over, when set, is called as on_over(over_ctx) when a buffer given
  // back sets over: once per crossing, outside the lock, on the thread that
  // gave it back.
  void (*on_over)(void *ctx);
  void *over_ctx;
  /* read-only */
  // in_use is the number of buffers handed out and not given back.
  size_t in_use;
  // allocs is the number of buffers ever allocated from the heap.
  size_t allocs;
};

// Initialises a pool that keeps up to max_free idle buffers per class for
// good; 0, ENOMEM or the mutex's error.
int dg_pool_init(dg_pool_t *p, size_t max_free);
// Initialises a pool whose classes hold up to most_bytes of idle buffers
// each and keep keep_bytes of them for good (each at least one buffer).
int dg_pool_init_bytes(dg_pool_t *p, size_t most_bytes, size_t keep_bytes);
// Frees every idle buffer. Every buffer must have been given back before.
void dg_pool_fini(dg_pool_t *p);
// Has on_over(ctx) called whenever a buffer given back takes a class of p
// over what it keeps while none was (null: nothing is called): whoever trims
// the pool learns that there is something to trim without looking.
void dg_pool_on_over(dg_pool_t *p, void (*on_over)(void *ctx), void *ctx);
// Frees the idle buffers above what each class keeps that stayed idle since
// the last trim; the number freed.
size_t dg_pool_trim(dg_pool_t *p);
// A buffer with at least cap bytes from p (null p: the heap), not initialised;
// null when no memory is left.
cmn_dg_t *dg_pool_get(dg_pool_t *p, size_t cap);
// Up to n idle buffers of at least cap bytes from p's free list into out,
// under one lock: the number taken (0 when none are idle; dg_pool_get then
// allocates).
size_t dg_pool_get_many(dg_pool_t *p, size_t cap, cmn_dg_t **out, size_t n);
// Gives dg back to the pool it came from.
void dg_pool_put(cmn_dg_t *dg);

}  // namespace zsk
