// The manager: owns a share of the transport sockets of a process and does
// all their protocol work on two threads (the library runs one manager per
// processor it may use: g_mgrs below). The threads are thin loops around
// zsk_mgr_rx_step and zsk_mgr_tx_step, which take the time as an argument, so
// a test can run a manager on its own thread with a clock of its choosing.
// The send thread seals the protected packets it sends, each connection's on
// the connection's own sealing context under its sealing mutex; the receive
// thread opens what it reads likewise, on the opening context under the
// opening mutex, before it handles the packets under the socket mutex.
//
// Another manager's sockets. A socket is freed by its own manager's freeing
// thread, which takes it off its lists once it is disposable: so a thread of
// one manager touches a socket of another only where a lock or a reference
// outlives the use, and never by a pointer it kept.
//   - A port group's head (zeltsk_listen): each member holds a reference on
//     it from joining until the member is freed; under it, a member's
//     threads take the head's mutex (a member's child queued for accept
//     makes the head readable, a member leaves the group) and read its
//     prefix. The head's accept (a user's thread) takes each member's mutex
//     under its own and hands out the children on the member's queue: a
//     member leaves the head's list under the head's mutex, and a child its
//     listener's queue under the listener's mutex, before either is freed.
//   - The port's half-open places, whose queues link places embedded in
//     children of every manager of the group: a thread reaches another
//     manager's child only through its place, under the places' lock, to
//     evict it: it sets the child's EVICTED bit and arms its EVICT timer on
//     the child's manager, whose send thread then ends the child; the armed
//     timer is a reference. A child leaves the idle queues, where evictions
//     pick, as it is concluded, or, as its freeing thread decides to free
//     it, under that lock in the same hold as the decision
//     (zsk_child_disposable), so that an eviction either came first, and the
//     child is kept by the reference, or finds it no more; it gives its
//     place back as it is handed out or freed.
//   - The group itself (child.h): its counts of children and users and of
//     what half-open children met are atomics, and the group is freed with
//     its last listener, none of which is freed while any of them has a
//     child (a stop frees what is left once every manager's threads have
//     ended).
//   - The library's virtual-link set: a sender's or receiver's records are
//     read and written by other managers' threads only under the set's
//     mutex (what their owners read without it are single words, written
//     and read whole), and leave the set under it before their socket is
//     freed.
//
// Lock order (a thread holding a lock of a later group never takes one of an
// earlier group):
//   1. socket mutexes; a child's before its listener's (the child's packet
//      handling queues it on its listener), and before its listener's group
//      head's (then signalled, the listener's released first); a group
//      head's before its members' (accept looks at their queues). A
//      brand-new child's mutex is taken under its listener's, with a
//      try-lock, before the child is published anywhere: nobody else can
//      know the child yet, so it is free. Of the socket mutexes, only a
//      group head's is taken by another manager's threads (a member's
//      child signalling it, a member leaving the group); of the locks
//      below, the managers of a process share a port group's half-open
//      places' and a leaf, the library's virtual-link set's.
//   2. the manager's list mutex (recursive).
//   3. a listener's child-table mutex, the lock of a port's half-open places
//      (a listener's own, or its port group's, which the group's managers
//      share: taken under a listener's socket mutex, a child's with or
//      without its listener's, the freeing thread's list mutex, or none;
//      holding it, a thread takes no other lock of this group), a byte
//      stream's mutex, the two cipher mutexes of packet processing
//      (sealing's before opening's, when a new key is switched in under
//      both).
//   4. the timer mutex and the send-queue mutex, never held together (an
//      eviction arms another manager's timer under the places' lock).
//   Leaves, never holding another lock: the datagram pool's mutex, taken
//   under any of the above; the virtual-link set's mutex, taken inside a
//   socket mutex (or with no lock held, while a socket is freed).
// No lock is held across a readiness wait, a batched receive or send, or a
// sleep. Sockets are freed only on the receive thread (the freeing thread;
// in a stop, once it has ended, the send thread, and then the last step of
// the stop), outside the list mutex, so a socket pointer taken under the list
// mutex stays valid for the rest of a receive pass.
//
// Neither thread looks at every socket to find its work, so idle connections
// cost nothing. The receive thread learns which UDP sockets are readable from
// one epoll set, entered once when a socket becomes active and left when it
// is freed, and looks for sockets to free only among those whose close was
// requested. The send thread sleeps until its earliest timer (or its next
// sweep, of the sockets whose received data waits unsignalled, or its next
// trim of idle buffers) and is woken by whoever gives it earlier work: a
// datagram queued, a timer armed before its wake-up, a buffer given back that
// takes the pool over what it keeps, a stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "conn_batch.h"
#include "dgram.h"
#include "dgio.h"
#include "dgram_io.h"
#include "opts.h"
#include "oxplatform/oxsynchron.h"
#include "oxplatform/oxthread.h"
#include "oxplatform/oxtimer.h"
#include "timer.h"
#include "tx_wire.h"
#include "vlink.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

// Which list a socket link is on.
enum : uint8_t {
  ZSK_LIST_NONE = 0,
  ZSK_LIST_INACTIVE,
  ZSK_LIST_ACTIVE,
  ZSK_LIST_ACCEPT,
  ZSK_LIST_RX_NEW,
  ZSK_LIST_RX_CLOSING,
  ZSK_LIST_FLUSH
};

// A socket's membership in one list.
struct zsk_sock_link_t {
  // prev is the previous socket, null for the first.
  zeltsk_socket_t *prev;
  // next is the next socket, null for the last.
  zeltsk_socket_t *next;
  // list is the ZSK_LIST_ the socket is on.
  uint8_t list;
};

// A doubly linked list of sockets through one of their links.
struct zsk_sock_list_t {
  // head is the first socket.
  zeltsk_socket_t *head;
  // tail is the last socket.
  zeltsk_socket_t *tail;
  // count is the number of sockets on the list.
  uint32_t count;
};

struct mgr_rx_t;

// Batch sizes of the threads.
constexpr unsigned ZSK_RX_SLOTS = 736;
// Readable UDP sockets the receive thread takes from one wait; more wait for
// the next pass, in turn.
constexpr unsigned ZSK_RX_READY = 256;
constexpr unsigned ZSK_TX_BATCH = 368;
// Connections one send batch may hold.
constexpr unsigned ZSK_TX_GROUPS = 32;
// A send batch: datagrams taken off the send queue, grouped by connection.
using sendq_batch_t = conn_batch_t<zeltsk_socket_t, cmn_dg_t, ZSK_TX_BATCH, ZSK_TX_GROUPS>;
// Capacity of every receive slot: the largest datagram the library accepts
// (a datagram size of at most 10,000 bytes plus the protection trailer) with
// room to spare, so a datagram is never stored cut short.
constexpr uint32_t ZSK_RX_SLOT_CAP = 10240;
// How long a stop waits for sockets to be freed after the later of the stop
// request and the last close request, before it frees what is left.
constexpr uint64_t ZSK_STOP_GRACE_MS = 5000;
// What a stop cut short: the connections freed in it with data written to
// them and not yet acknowledged, and those data in blocks and bytes. The
// stop tells of them in one line (mgr_cut_tell), not one a connection.
struct zsk_stop_cut_t {
  std::atomic<uint64_t> conns;
  std::atomic<uint64_t> blocks;
  std::atomic<uint64_t> bytes;
};

// How often the send thread sweeps the sockets whose received data waits
// unsignalled, while there are any.
constexpr uint64_t ZSK_SWEEP_MS = 20;
// How long idle buffers beyond what is kept for good (datagram buffers above
// what the pool keeps, transmit buffers of finished writes) must stay idle
// before the send thread frees them.
constexpr uint64_t ZSK_IDLE_TRIM_MS = 1000;
// The longest idle wait of the receive thread: the bound on how late it
// notices a stop's grace running out.
constexpr int ZSK_RX_IDLE_MS = 50;
// A receive thread that has not looked at the clock for this long, twenty
// times its longest idle wait, was stalled: the process was stopped, or the
// machine held it off its processors.
constexpr uint64_t ZSK_RX_STALL_US = 1000000;
// What the send step returns when nothing is due at any time.
constexpr uint64_t ZSK_TX_IDLE = UINT64_MAX;

}  // namespace zsk

struct zeltsk_mgr_s {
  /* private */
  // tmpl is the option template every new socket clones.
  zsk::zeltsk_opts_t tmpl;
  // err is the error record of option calls on the template.
  zelt_error_t err;
  // vlinks is the manager's own virtual-link set; vlink_set the one its
  // sockets use: vlinks, or for the library's managers one set of the
  // library's, so that connections share a link whichever manager has them.
  zsk::vlinks_t vlinks;
  zsk::vlinks_t *vlink_set;
  // timer_mutex guards the wheel and every timer node.
  ox_mutex_t timer_mutex;
  // wheel holds every armed transport timer.
  ox_timers_t wheel;
  // now is the time cache: the latest millisecond tick a thread step was
  // given; read by everyone without a lock.
  std::atomic<uint64_t> now;
  // now_us is the same time in microseconds (now is now_us / 1,000), for the
  // sender's pacing and the receiver's rate measurement.
  std::atomic<uint64_t> now_us;
  // list_mutex (recursive) guards the socket lists and active_count.
  ox_mutex_t list_mutex;
  // sendq_mutex guards the send queue (a socket's reference count is an
  // atomic of its own, taken and dropped without it).
  ox_mutex_t sendq_mutex;
  // thr_mutex and thr_cond carry the start and stop hand-shakes.
  ox_mutex_t thr_mutex;
  ox_cond_t thr_cond;
  // stop asks both threads to end once no socket is left.
  std::atomic<bool> stop;
  // stop_tick is the tick of the stop request; close_tick the tick of the
  // latest close request. The threads give up waiting for sockets
  // stop_grace_ms (ZSK_STOP_GRACE_MS) after the later of the two.
  std::atomic<uint64_t> stop_tick;
  std::atomic<uint64_t> close_tick;
  uint64_t stop_grace_ms;
  // own_cut counts what a stop of this manager cut short; cut is where its
  // sockets count it: own_cut, or for the library's managers one count of
  // the library's, told once when they have all stopped.
  zsk::zsk_stop_cut_t own_cut;
  zsk::zsk_stop_cut_t *cut;
  // tx_running, rx_running: the threads' loops run.
  std::atomic<bool> tx_running;
  std::atomic<bool> rx_running;
  // tx_started, rx_started: the threads were spawned and not yet joined.
  bool tx_started;
  bool rx_started;
  // tx_thread, rx_thread are the two threads.
  ox_thread_t tx_thread;
  ox_thread_t rx_thread;
  // active_count is the number of sockets on the active list.
  int32_t active_count;
  // inactive: new sockets and children; active: sockets whose UDP socket the
  // receive thread watches.
  zsk::zsk_sock_list_t inactive;
  zsk::zsk_sock_list_t active;
  // rx_new holds the active sockets whose UDP socket the receive thread has
  // yet to enter in its readiness set; rx_closing the sockets (active ones
  // entered already) whose close was requested, the only ones it looks at to
  // free. Both go through the sockets' rx_link.
  zsk::zsk_sock_list_t rx_new;
  zsk::zsk_sock_list_t rx_closing;
  // flush holds the sockets whose received data may wait unsignalled, the
  // only ones the send thread's sweep looks at (through their flush_link).
  zsk::zsk_sock_list_t flush;
  // sendq holds the datagrams waiting to be sent, in order.
  zsk::dg_list_t sendq;
  // pool provides every datagram of the manager's sockets.
  zsk::dg_pool_t pool;
  // io is the datagram I/O table; rand the randomness of the cookie keys
  // (by default the library's, zsk_random).
  zsk::zsk_dgram_io_t io;
  zsk::zsk_rand_t rand;
  // wake_fd is an event descriptor in the receive thread's readiness set
  // that ends its idle wait (a socket became active or closed, a stop was
  // asked); -1 when none could be made.
  int wake_fd;
  // tx_wake_fd is an event descriptor that ends the send thread's sleep; -1
  // when none could be made (the thread then sleeps a millisecond at most).
  int tx_wake_fd;
  // tx_sleep_until is the tick up to which the send thread sleeps: 0 while
  // it runs, ZSK_TX_IDLE while nothing is due. A waker with work due before
  // it swaps it to 0 and signals tx_wake_fd, so one sleep takes one signal.
  std::atomic<uint64_t> tx_sleep_until;
  // rx is the receive thread's state (slots, message headers, readiness set).
  zsk::mgr_rx_t *rx;
  // rx_clock_us, when set, is read as soon as a receive returns, and the
  // datagrams it brought are stamped with that time: the receive thread sets
  // the system's clock. A datagram can arrive long after the turn began (the
  // thread handles other sockets first, or loses the processor), and a stamp
  // taken before its arrival would make the round trip look shorter than it
  // is. Steps driven by hand leave it null and stamp with the step's time.
  uint64_t (*rx_clock_us)();
  // rx_seen_us is the receive thread's latest look at the clock (a turn's
  // start, a receive's return), rx_stall_us when it last came back from a
  // stall (ZSK_RX_STALL_US; 0: never) and rx_deaf_us how long its stalls
  // lasted in all. The receive thread writes them; rx_seen_us and
  // rx_deaf_us are read by the other threads too (mgr_deaf_ms), as one:
  // rx_deaf_seq is odd while the receive thread moves a stall it came back
  // from into rx_deaf_us, and grows by two with every such move.
  std::atomic<uint64_t> rx_seen_us;
  uint64_t rx_stall_us;
  std::atomic<uint64_t> rx_deaf_us;
  std::atomic<uint32_t> rx_deaf_seq;
  // tx_batch, tx_wire and tx_prep are the send thread's: its batch, grouped
  // by connection, and the messages one connection's datagrams of it go out
  // in.
  zsk::sendq_batch_t *tx_batch;
  zsk::tx_wire_t tx_wire;
  zsk::dg_msg_t *tx_prep;
  // tx_unsegmented: the system refused to segment; the send thread no longer
  // asks it to (else it puts up to io.segments datagrams in one message).
  bool tx_unsegmented;
  // next_sweep is the tick of the send thread's next sweep.
  uint64_t next_sweep;
  // next_trim is the tick of the next trim of idle buffers, while there are
  // more than are kept for good.
  uint64_t next_trim;
  /* read-only */
  // rx_truncated counts datagrams dropped because they did not fit a slot.
  std::atomic<uint64_t> rx_truncated;
  // rx_coalesced counts received messages that brought a run of datagrams.
  std::atomic<uint64_t> rx_coalesced;
  // tx_refused counts datagrams the system refused to send.
  std::atomic<uint64_t> tx_refused;
  // rx_refused counts receives that failed with ECONNREFUSED.
  std::atomic<uint64_t> rx_refused;
  // rx_overflow_us is when a UDP descriptor of the receive thread was last
  // seen to have dropped datagrams for want of room (manager time; 0: never),
  // and rx_dropped counts the datagrams so dropped.
  std::atomic<uint64_t> rx_overflow_us;
  std::atomic<uint64_t> rx_dropped;
};

namespace zsk {

// The most managers the library runs.
constexpr unsigned ZSK_MGR_MAX = 8;
// The managers of zeltsk_lib_init, g_mgr_count of them (g_mgr is the first).
// The library runs one per processor the process may use, up to ZSK_MGR_MAX,
// so that its transport grows with the processors: a new socket goes to the
// next in turn, and a listener on one of them is joined by a listener of
// the same port on each of the others (zeltsk_listen), the system spreading
// the peers among them.
extern zeltsk_mgr_t *g_mgr;
extern zeltsk_mgr_t *g_mgrs[ZSK_MGR_MAX];
extern std::atomic<unsigned> g_mgr_count;

// The managers zeltsk_lib_init runs: one per processor the process may use,
// at least 1, at most ZSK_MGR_MAX.
unsigned mgr_lib_count();
// Starts the library (zeltsk_lib_init) with n managers (1 to ZSK_MGR_MAX);
// 0, or -1 with errno.
int zsk_lib_init_managers(unsigned n);
// The library's manager for a new socket: each in turn. Null while the
// library is not started.
zeltsk_mgr_t *mgr_lib_next();
// True when m is one of the library's managers and there are several.
bool mgr_lib_grouped(const zeltsk_mgr_t *m);

// Initialises a zero-filled manager: template "MGR", locks, wheel at now, the
// pool, the system I/O and randomness. 0 or an errno.
int mgr_init(zeltsk_mgr_t *m);
// Starts the send thread, then the receive thread, each awaited until it
// runs. 0, or the spawn's error with neither thread left running.
int mgr_start(zeltsk_mgr_t *m);
// Asks both threads to end, without waiting for them (mgr_stop does).
void mgr_stop_ask(zeltsk_mgr_t *m);
// Asks both threads to end and joins them. They end once every socket is
// freed, or ZSK_STOP_GRACE_MS after the later of this call and the last
// close request.
void mgr_stop(zeltsk_mgr_t *m);
// Frees what a stop left (warning "Mgr destroyed with %u inactive sockets."
// and "... active sockets.") and releases everything; a manager that counts
// what its stop cut in its own count tells it (mgr_cut_tell). The threads
// must have ended.
void mgr_fini(zeltsk_mgr_t *m);
// Counts in m's stop count one connection freed in the stop with blocks
// (bytes) written and not yet acknowledged.
void mgr_cut_note(zeltsk_mgr_t *m, uint64_t blocks, uint64_t bytes);
// Logs at info, once, what the stop that cut counts cut short, when it cut
// anything, and clears the count.
void mgr_cut_tell(zsk_stop_cut_t *cut);

// The manager's clock: the monotonic millisecond tick, and the same clock in
// microseconds.
uint64_t mgr_clock();
uint64_t mgr_clock_us();
// The time cache; raised to now by every step.
inline uint64_t mgr_now(const zeltsk_mgr_t *m) {
  return m->now.load(std::memory_order_acquire);
}
inline uint64_t mgr_now_us(const zeltsk_mgr_t *m) {
  return m->now_us.load(std::memory_order_acquire);
}
// Raises the time cache to now (ms) or now_us; it never goes back.
void mgr_set_now(zeltsk_mgr_t *m, uint64_t now);
void mgr_set_now_us(zeltsk_mgr_t *m, uint64_t now_us);

// List moves under the list mutex.
void mgr_add_inactive(zeltsk_mgr_t *m, zeltsk_socket_t *s);
void mgr_add_active(zeltsk_mgr_t *m, zeltsk_socket_t *s);
// Unlinks s from whatever manager lists hold it.
void mgr_unlink(zeltsk_mgr_t *m, zeltsk_socket_t *s);
// Records a close request: sets the socket's close-requested flag under the
// list mutex, notes the time for the bounded stop and hands the socket to
// the receive thread, which frees it once it is disposable.
void mgr_request_close(zeltsk_mgr_t *m, zeltsk_socket_t *s);
// The dispose condition: close requested, no reference, no connect waiting,
// and (listener) no child left or (other sockets) finished or never
// connected. Final under the list mutex, and for a listener's child under
// its port's places' lock too (zsk_child_disposable, conn.h); without them
// (it reads atomics only) a hint.
bool mgr_disposable(const zeltsk_socket_t *s);

// Appends the datagrams of out to the send queue, counting a reference on
// each datagram's socket, and wakes the send thread.
void mgr_queue(zeltsk_mgr_t *m, dg_list_t *out);
// How long a receive thread that last looked at the clock at seen_us (0:
// never) has been stalled by now_us: 0 unless for more than ZSK_RX_STALL_US.
inline uint64_t mgr_stalled_us(uint64_t seen_us, uint64_t now_us) {
  return seen_us != 0 && now_us > seen_us + ZSK_RX_STALL_US ? now_us - seen_us : 0;
}
// How long in all, by tick now, this side's receive thread has not listened
// (ms): the stalls it came back from, and the one it is in when it has not
// looked at the clock for ZSK_RX_STALL_US. A deadline for a peer's answer
// does not count that time: a process stopped for seconds finds its peer's
// answers waiting in its socket when it runs again.
uint64_t mgr_deaf_ms(const zeltsk_mgr_t *m, uint64_t now);
// Drops n references of s (datagrams sent, a timer fired or disarmed). The
// last may let the freeing thread free s at once: the caller touches nothing
// of s afterwards. Wakes that thread when a closed socket's last went.
void mgr_unref(zeltsk_mgr_t *m, zeltsk_socket_t *s, int32_t n);
// After a datagram of s was handled on the receive thread: puts s on the
// sweep's list when its received data waits unsignalled.
void mgr_note_unsignalled(zeltsk_mgr_t *m, zeltsk_socket_t *s);

// One pass of the receive thread at tick now: frees the disposable sockets
// (among those whose close was requested), closes the unaccepted children of
// closed listeners, enters the UDP sockets of newly active sockets in the
// readiness set, then reads every UDP socket the set reports readable and
// dispatches its datagrams. The number of sockets read or freed (0: the pass
// found nothing to do). zsk_mgr_rx_step_us takes the time in microseconds.
int zsk_mgr_rx_step(zeltsk_mgr_t *m, uint64_t now);
int zsk_mgr_rx_step_us(zeltsk_mgr_t *m, uint64_t now_us);
// Waits up to timeout_ms for a member of the readiness set to become
// readable, or for mgr_wake_rx.
void zsk_mgr_rx_idle(zeltsk_mgr_t *m, int timeout_ms);
// Ends the receive thread's idle wait now.
void mgr_wake_rx(zeltsk_mgr_t *m);
// One pass of the send thread at tick now: runs due timers, sends the queue,
// sweeps every ZSK_SWEEP_MS (signals received data that waits unsignalled
// ZSK_RX_FLUSH_MS after its last block). Returns the tick at which it next
// has work (its earliest timer, or its next sweep while any data waits), or
// ZSK_TX_IDLE. zsk_mgr_tx_step_us takes the time in microseconds.
uint64_t zsk_mgr_tx_step(zeltsk_mgr_t *m, uint64_t now);
uint64_t zsk_mgr_tx_step_us(zeltsk_mgr_t *m, uint64_t now_us);
// The send thread's sleep after a step: until tick `until`, or until
// mgr_wake_tx signals earlier work. It counts from the clock as it begins,
// not from the step's time: a step that ran past `until` is followed by no
// sleep. Returns at once when work is already waiting.
void mgr_tx_sleep(zeltsk_mgr_t *m, uint64_t until);
// The two ends of that sleep, apart so that a test can stand in the sleep
// without blocking: mgr_tx_sleep_begin makes the sleep until tick `until`
// known to wakers and returns false (no sleep) when work is waiting already;
// mgr_tx_sleep_end ends it, taking the signal when `signalled` (tx_wake_fd
// was seen readable; a test passes true to look), and tells whether a waker
// signalled.
bool mgr_tx_sleep_begin(zeltsk_mgr_t *m, uint64_t until);
bool mgr_tx_sleep_end(zeltsk_mgr_t *m, bool signalled);
// Wakes the send thread when it sleeps past tick due (0: work is waiting
// now). Costs an atomic load when it is awake or sleeps no longer than that.
void mgr_wake_tx(zeltsk_mgr_t *m, uint64_t due);
// The pool of manager ctx has just gone over what it keeps for good: wakes
// the send thread when it sleeps past the trim that this calls for.
void mgr_pool_over(void *ctx);
// Runs one timer that the send step took off the wheel with generation gen:
// under its owner's mutex, unless the owner is finished or the timer was
// disarmed or re-armed since. Exposed so a test can place a disarm in the gap.
void mgr_timer_run(zeltsk_mgr_t *m, zsk_timer_t *t, uint32_t gen, uint64_t now);
// Takes one expired timer off the wheel at now, with its generation.
zsk_timer_t *mgr_timers_expire(zeltsk_mgr_t *m, uint64_t now, uint32_t *gen);

// Datagrams the receive thread holds in its slots for the next read: they
// count as in use in the pool for as long as the manager lives.
unsigned mgr_rx_slots_held(const zeltsk_mgr_t *m);

// Allocation and release of the receive state (mgr_rx.cpp): its slots and
// its readiness set, with wake_fd in it.
int mgr_rx_init(zeltsk_mgr_t *m);
void mgr_rx_fini(zeltsk_mgr_t *m);
int mgr_tx_init(zeltsk_mgr_t *m);
void mgr_tx_fini(zeltsk_mgr_t *m);
// True once stop was asked and either no socket is left (active ones only for
// the receive thread) or the grace time has run out at now.
bool mgr_rx_done(zeltsk_mgr_t *m, uint64_t now);
bool mgr_tx_done(zeltsk_mgr_t *m, uint64_t now);
// Frees the disposable sockets whose close was requested (list mutex not
// held): the send thread's work once the receive thread has ended. Returns
// how many it freed.
unsigned mgr_free_closed(zeltsk_mgr_t *m);

// Socket list primitives (caller holds the lock of the list).
void sock_list_push_back(zsk_sock_list_t *l, zsk_sock_link_t zeltsk_socket_t::*link,
                         zeltsk_socket_t *s, uint8_t which);
void sock_list_remove(zsk_sock_list_t *l, zsk_sock_link_t zeltsk_socket_t::*link,
                      zeltsk_socket_t *s);

}  // namespace zsk
