// The transport socket record: one connection or listener, with every
// per-connection component embedded. The manager's threads handle its packets
// and timers under its mutex; application threads reach it through the
// zeltsk_ calls.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "child.h"
#include "chunker.h"
#include "connini.h"
#include "ctrl.h"
#include "dgio.h"
#include "dgram.h"
#include "event.h"
#include "handshake.h"
#include "mgr.h"
#include "opts.h"
#include "oxplatform/oxcron.h"
#include "oxplatform/oxsynchron.h"
#include "oxrptr/zelt_errno.h"
#include "pprocess.h"
#include "rx.h"
#include "shutdown.h"
#include "stream.h"
#include "timer.h"
#include "tx.h"
#include "usr_ops.h"
#include "xfer_stats.h"
#include "zeltsk/zeltsk.h"

// Session flags (zeltsk_socket_s::flags).
#define ZSK_SF_SERVER 0x01u
#define ZSK_SF_PROTECTED 0x02u
#define ZSK_SF_CONNECTED 0x04u
#define ZSK_SF_FINISHED 0x08u
#define ZSK_SF_CLOSE_REQ 0x10u
#define ZSK_SF_DISPOSING 0x20u
// The user asked for an abortive close (SO_LINGER on, with a zero time-out).
#define ZSK_SF_ABORT_ON_CLOSE 0x40u

// State bits (zeltsk_socket_s::state).
#define ZSK_ST_RATES_APPLIED 0x01u
#define ZSK_ST_LISTENING 0x02u
// A child handed out by accept: from then on its user closes it.
#define ZSK_ST_HANDED_OUT 0x04u
// The unaccepted children of a closed listener were closed.
#define ZSK_ST_REAPED 0x08u
// The user-data interface was set up.
#define ZSK_ST_USR_INIT 0x10u
// A child waits on its listener's accept queue.
#define ZSK_ST_QUEUED 0x20u
// The sending / receiving direction started.
#define ZSK_ST_TX_STARTED 0x40u
#define ZSK_ST_RX_STARTED 0x80u
// A non-blocking connect is under way, or its outcome was not read yet
// through SO_ERROR.
#define ZSK_ST_CONNECTING 0x100u
// A child gave its place in its listener's half-open bound up to a newer
// cookie echo: its EVICT timer ends it.
#define ZSK_ST_EVICTED 0x200u

// Mode bits (zeltsk_socket_s::mode).
#define ZSK_MODE_NONBLOCK 0x01u

struct zeltsk_socket_s {
  /* private */
  // mgr is the owning manager.
  zeltsk_mgr_t *mgr;
  // self is the socket itself.
  zeltsk_socket_s *self;
  // vlinks is the manager's virtual-link set (borrowed).
  zsk::vlinks_t *vlinks;
  // pool is the manager's datagram pool that the socket's datagrams come from
  // (borrowed; null: each datagram is its own allocation).
  zsk::dg_pool_t *pool;
  // err is the connection's error record.
  zelt_error_t err;
  // errp points to err; every component records its errors through it.
  zelt_error_t *errp;
  // connected_peer is the peer the UDP endpoint is connected to (family 0: none).
  sockaddr_storage connected_peer;
  // family is the UDP endpoint's address family (2, 10 or 1; 0 before bind or
  // connect).
  int family;
  // overhead is the IP and UDP header bytes of one datagram of that family.
  uint32_t overhead;
  // in_dgram_sz is the datagram size of the receiving direction.
  uint32_t in_dgram_sz;
  // in_block_sz is the data block size of the receiving direction.
  uint32_t in_block_sz;
  // out_dgram_sz is the datagram size of the sending direction.
  uint32_t out_dgram_sz;
  // out_block_sz is the data block size of the sending direction.
  uint32_t out_block_sz;
  // flags holds the ZSK_SF_ session flags; threads set them under different
  // locks, so they are set and read atomically.
  std::atomic<uint8_t> flags;
  // prefix begins every log line of the socket ("7:").
  char prefix[16];
  // reserved is zero.
  uint64_t reserved;
  // root is the socket itself; flags, prefix, family and sizes are read
  // through it.
  zeltsk_socket_s *root;
  // id is the socket id.
  uint32_t id;
  // mode holds the ZSK_MODE_ bits.
  std::atomic<uint32_t> mode;
  // state holds the ZSK_ST_ bits, written under different locks.
  std::atomic<uint32_t> state;
  // opts is the option store, cloned from the manager's template or, for a
  // child, from its listener's store.
  zsk::zeltsk_opts_t opts;
  // children is the child table (listeners only), or null.
  zsk::zsk_childinfo_t *children;
  // proto holds the protocol version words of the session log.
  uint32_t proto[4];
  // sched is the socket's cron scheduler, created with the socket and
  // disposed with it; the transport schedules nothing on it.
  ox_cron_t *sched;
  // pprocess is the packet processing.
  zsk::pprocess_t pprocess;
  // dgio is the UDP endpoint.
  zsk::dg_endpoint_t dgio;
  // usr is the user-data interface: chunk mode over cnk when option 31 is
  // set, else the byte stream over stream.
  zsk::zsk_usr_ops_t usr;
  // stream is the byte stream. About a megabyte: its received-block map is
  // part of it, and only the pages of the map a connection uses are ever
  // touched (the record comes zero-filled from fresh pages, zsk_sock_alloc).
  zsk::stream_t stream;
  // cnk is chunk mode's record.
  zsk::cnk_t cnk;
  // fdev is the readiness pair; fdev.user is the signal descriptor.
  zsk::fdev_t fdev;
  // inactivity_warnings counts the silence warnings, reset by every packet.
  uint16_t inactivity_warnings;
  // peer is the address given to connect, or the sender of a child's first
  // packet.
  sockaddr_storage peer;
  // hs is the handshake.
  zsk::handshake_t hs;
  // connini is the connection initialisation.
  zsk::connini_t connini;
  // shutdown is the close exchange.
  zsk::shutdown_t shutdown;
  // rx is the receiver.
  zsk::rx_t rx;
  // tx is the sender.
  zsk::tx_t tx;
  // ctrl is the control channel; its tick record holds the peer's tick
  // requests, which the sender answers.
  zsk::ctrl_t ctrl;
  // rx_stats and tx_stats are the records the receiver and the sender count
  // into.
  zsk::zsk_rx_stats_t rx_stats;
  zsk::zsk_tx_stats_t tx_stats;
  // drops counts rejected datagrams by ZSK_DROP_ reason (pprocess.h).
  std::atomic<uint32_t> drops[zsk::ZSK_DROP_COUNT];
  // refused counts receives refused by the peer (ECONNREFUSED).
  uint32_t refused;
  // stats_tmr is the "STATS" timer.
  zsk::zsk_timer_t stats_tmr;
  // inactivity_tmr is the "INACTIVITY" timer.
  zsk::zsk_timer_t inactivity_tmr;
  // last_rx is the tick of the last accepted packet.
  uint64_t last_rx;
  // refused_tick is the tick at which the receive thread last saw the peer's
  // port refuse a datagram (ECONNREFUSED on a connected UDP socket).
  std::atomic<uint64_t> refused_tick;
  // parent is the listener of a child, else null.
  zeltsk_socket_s *parent;
  // half_open is a child's place in its port's half-open bound, held from
  // its making until it is handed out by accept, evicted or freed; it leaves
  // the idle queues as it is taken to be freed (under the places' lock,
  // zsk_places_lock).
  zsk::half_open_entry_t half_open;
  // evict_tmr is the "EVICT" timer, armed once, at eviction.
  zsk::zsk_timer_t evict_tmr;
  // mgr_link is the membership in one of the manager's lists.
  zsk::zsk_sock_link_t mgr_link;
  // rx_link is an active socket's membership in the manager's rx_new or
  // rx_closing list.
  zsk::zsk_sock_link_t rx_link;
  // rx_fd is the UDP descriptor the receive thread watches for the socket,
  // -1 when none (receive thread only).
  int rx_fd;
  // rx_gro is set when rx_fd hands over runs of datagrams coalesced; then
  // rx_gro_seg is the datagram size of the last run (0: none yet) and
  // rx_gro_segs the most datagrams a message of the last read held: the
  // next read lays out its messages for them (receive thread only).
  bool rx_gro;
  uint16_t rx_gro_seg;
  uint8_t rx_gro_segs;
  // rx_stamped is set when the system stamps the arrival of every datagram
  // at rx_fd (receive thread only).
  bool rx_stamped;
  // rx_drops is the count of datagrams the system had dropped at rx_fd when
  // last looked at, at rx_drops_us (receive thread only).
  uint64_t rx_drops;
  uint64_t rx_drops_us;
  // rx_drained_us is when a read last found rx_fd empty (0: not yet), so
  // that what a later read brings came after it: no datagram it brings
  // waited longer than the time since (receive thread only).
  uint64_t rx_drained_us;
  // flush_link is the membership in the manager's flush list; flush_queued
  // is set while the socket is on it or being put there.
  zsk::zsk_sock_link_t flush_link;
  std::atomic<bool> flush_queued;
  // accept_link is a child's membership in its listener's accept queue.
  zsk::zsk_sock_link_t accept_link;
  // accept_q holds the established children waiting for accept (listeners).
  zsk::zsk_sock_list_t accept_q;
  // refs counts armed timers and queued datagrams. After a release that
  // may drop the last, the releasing thread touches nothing of the socket.
  std::atomic<int32_t> refs;
  // waiters counts connect calls waiting on cond; the socket is not freed
  // while one waits.
  std::atomic<int32_t> waiters;
  // cond is waited on by connect, bound to mutex.
  ox_cond_t cond;
  // mutex is the socket mutex (error-checking).
  ox_mutex_t mutex;
};

namespace zsk {

// Sets session flags f on s; returns the flags as they were.
inline uint8_t sock_flag_set(zeltsk_socket_t *s, uint8_t f) {
  return s->flags.fetch_or(f, std::memory_order_acq_rel);
}
// True when every flag of f is set on s.
inline bool sock_flag_test(const zeltsk_socket_t *s, uint8_t f) {
  return (s->flags.load(std::memory_order_acquire) & f) == f;
}
// Sets state bits; returns the bits as they were.
inline uint32_t sock_state_set(zeltsk_socket_t *s, uint32_t b) {
  return s->state.fetch_or(b, std::memory_order_acq_rel);
}
inline void sock_state_clear(zeltsk_socket_t *s, uint32_t b) {
  s->state.fetch_and(~b, std::memory_order_acq_rel);
}
inline bool sock_state_test(const zeltsk_socket_t *s, uint32_t b) {
  return (s->state.load(std::memory_order_acquire) & b) == b;
}
inline bool sock_finished(const zeltsk_socket_t *s) {
  return sock_flag_test(s, ZSK_SF_FINISHED);
}
inline bool sock_is_listener(const zeltsk_socket_t *s) {
  return s->children != nullptr;
}

// Holds a socket's mutex for the length of a scope.
class SockLock {
 public:
  explicit SockLock(zeltsk_socket_t *s) : s_(s) { ox_mutex_acquire(&s_->mutex); }
  ~SockLock() { ox_mutex_release(&s_->mutex); }
  SockLock(const SockLock &) = delete;
  SockLock &operator=(const SockLock &) = delete;

 private:
  zeltsk_socket_t *s_;
};

// The errno a recorded session code stands for where a call reports the
// connection's failure: ETIMEDOUT for ZELT_ERRNO_TIMEOUT, ECONNREFUSED for
// ZELT_ERRNO_RECV, else ECONNRESET (0 included).
int zsk_code_errno(int code);
// Where a client's connect stands (s's mutex held): -1 while it is under
// way, 0 once connection initialisation has both directions ready, else the
// errno it fails with (ETIMEDOUT, ECONNREFUSED or ECONNRESET).
int zsk_connect_outcome(const zeltsk_socket_t *s);
// True while s is a client whose connect is under way: its UDP socket is
// connected to the peer and the connect has no outcome yet.
bool zsk_connecting(const zeltsk_socket_t *s);

// A zero-filled socket record from fresh pages (nothing of it is touched
// until used), and its release; null when memory is exhausted.
zeltsk_socket_t *zsk_sock_alloc();
void zsk_sock_free(zeltsk_socket_t *s);

// Moments of a socket's life on its own manager's thread that another
// manager's thread may come between (mgr.h's thread rules), for a test to
// stand in (zsk_pause_hook) so that it does for certain.
enum zsk_pause_t : uint8_t {
  // The socket's disposal begins (a socket of a manager's lists was taken
  // off them by the freeing thread, to be freed now).
  ZSK_PAUSE_DISPOSE,
  // A child's peer has concluded: the child is about to be queued for
  // accept (its mutex held).
  ZSK_PAUSE_CONCLUDED,
};
// The test's hook, called at each such moment with the socket; null in use,
// where a moment costs one load.
extern std::atomic<void (*)(zsk_pause_t, zeltsk_socket_t *)> zsk_pause_hook;
inline void zsk_pause(zsk_pause_t at, zeltsk_socket_t *s) {
  if (auto *hook = zsk_pause_hook.load(std::memory_order_relaxed)) hook(at, s);
}

// Creates a socket on mgr whose options clone tmpl (borrowed); null with
// errno. Not on any list yet.
zeltsk_socket_t *zsk_create(zeltsk_mgr_t *mgr, const zeltsk_opts_t *tmpl);
// Frees s (manager threads only, or a failed creation) and clears *s.
void zsk_dispose(zeltsk_socket_t **s);
// Sets up the user-data interface once.
void zsk_usr_init(zeltsk_socket_t *s);

// The two ends a component may bring its connection to (conn.cpp holds them
// with the rest of the connection's life; both are called with s's mutex
// held).
// zsk_finish is the one way to finish a socket: sets the finished flag,
// records code (0: none; unless a code is already recorded) with the
// formatted text, stops the protocol timers, wakes readers and writers, and
// closes a child that was never handed out by accept.
void zsk_finish(zeltsk_socket_t *s, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// zsk_abort is an abortive end (an abortive close, a child that nobody will
// accept, a receiver that cannot store): a peer that knows the session is
// told with closes, resent until it answers or the close exchange's time runs
// out, so that it ends its side at once even over a lossy path; then the
// socket is finished. Without such a peer the socket is finished at once.
void zsk_abort(zeltsk_socket_t *s);

// zsk_setup_lost: the far side ended a client's connection before it
// acknowledged the client's conclusion of connection initialisation (a close
// with the far side's key, or nothing of its probing taken by the deadline):
// the client, within its handshake's deadline, starts over with a new
// handshake (when the one it had was established; before that, the
// handshake's own resends go on) and true comes back; false when the
// connection is a child's, had its conclusion acknowledged, is ending, or is
// out of time, for the caller to end it. why names the sign in the log line.
bool zsk_setup_lost(zeltsk_socket_t *s, uint64_t now, const char *why);

// The id the next socket gets (tests).
uint32_t zsk_next_id();

}  // namespace zsk
