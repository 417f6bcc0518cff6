// The manager's life: initialisation, the two thread shells, the bounded
// stop, the socket lists and the template's option call.
#include "mgr.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "mem_budget.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxtime.h"
#include "sock.h"

namespace zsk {

zeltsk_mgr_t *g_mgr = nullptr;
zeltsk_mgr_t *g_mgrs[ZSK_MGR_MAX] = {};
std::atomic<unsigned> g_mgr_count{0};

namespace {

// The idle datagram buffers each class of the pool may hold, in bytes, and
// those it keeps for good. Under heavy loss a receiver holds a round trip of
// blocks out of order and gives them back at once when the gap fills, every
// round trip: the pool holds such a swing (64 MiB of the smallest class is
// about 30,000 datagrams, a 50 ms round trip at 5 Gbit/s) while it recurs,
// and gives what stayed idle for a second back to the system.
constexpr size_t kPoolMostBytes = size_t{64} << 20;
constexpr size_t kPoolKeepBytes = size_t{8} << 20;

// Tells the starting or stopping thread whether a loop runs.
void report(zeltsk_mgr_t *m, std::atomic<bool> *running, bool value) {
  ox_mutex_acquire(&m->thr_mutex);
  running->store(value);
  ox_cond_signal_all(&m->thr_cond);
  ox_mutex_release(&m->thr_mutex);
}

uint64_t grace_end(const zeltsk_mgr_t *m) {
  return std::max(m->stop_tick.load(), m->close_tick.load()) + m->stop_grace_ms;
}

bool grace_over(const zeltsk_mgr_t *m, uint64_t now) {
  return now >= grace_end(m);
}

void *send_thr(void *arg) {
  auto *m = static_cast<zeltsk_mgr_t *>(arg);
  // Named so that profiles and per-thread CPU figures tell the two apart.
  pthread_setname_np(pthread_self(), "zsk-send");
  report(m, &m->tx_running, true);
  for (;;) {
    const uint64_t now_us = mgr_clock_us();
    if (mgr_tx_done(m, now_us / 1000)) break;
    uint64_t until = zsk_mgr_tx_step_us(m, now_us);
    if (m->stop.load()) {
      // Sockets are freed on the receive thread; once it has ended, the
      // sockets the sweep still hands over are freed here.
      // A stop ends when the sockets are gone or its grace runs out. The
      // last ones may go on the other thread at any moment, so the thread
      // looks again every sweep rather than sleeping out the grace.
      if (!m->rx_running.load() && mgr_free_closed(m) != 0) continue;
      until = std::min({until, grace_end(m), now_us / 1000 + ZSK_SWEEP_MS});
    }
    mgr_tx_sleep(m, until);
  }
  report(m, &m->tx_running, false);
  return nullptr;
}

void *recv_thr(void *arg) {
  auto *m = static_cast<zeltsk_mgr_t *>(arg);
  pthread_setname_np(pthread_self(), "zsk-recv");
  m->rx_clock_us = mgr_clock_us;
  report(m, &m->rx_running, true);
  for (;;) {
    const uint64_t now_us = mgr_clock_us();
    if (mgr_rx_done(m, now_us / 1000)) break;
    // The clock is read once per turn for the turn's timers and sweeps; the
    // datagrams a receive brings are stamped when it returns (rx_clock_us).
    if (zsk_mgr_rx_step_us(m, now_us) == 0) zsk_mgr_rx_idle(m, ZSK_RX_IDLE_MS);
  }
  report(m, &m->rx_running, false);
  return nullptr;
}

// Spawns one thread and waits until it runs (or failed to start).
int spawn(zeltsk_mgr_t *m, ox_thread_t *t, void *(*fn)(void *), std::atomic<bool> *running,
          bool *started) {
  ox_mutex_acquire(&m->thr_mutex);
  const int rc = ox_thread_spawn(t, fn, m);
  if (rc == 0) {
    *started = true;
    while (!running->load()) ox_cond_timedwait_ms(&m->thr_cond, 100);
  }
  ox_mutex_release(&m->thr_mutex);
  return rc;
}

}  // namespace

uint64_t mgr_clock() {
  return ox_time_tick();
}

uint64_t mgr_clock_us() {
  return ox_time_tick_us();
}

void mgr_set_now_us(zeltsk_mgr_t *m, uint64_t now_us) {
  // Both threads step the cache; each field only ever grows.
  uint64_t cur = m->now_us.load(std::memory_order_relaxed);
  while (now_us > cur && !m->now_us.compare_exchange_weak(cur, now_us, std::memory_order_acq_rel)) {
  }
  const uint64_t now = now_us / 1000;
  cur = m->now.load(std::memory_order_relaxed);
  while (now > cur && !m->now.compare_exchange_weak(cur, now, std::memory_order_acq_rel)) {
  }
}

void mgr_set_now(zeltsk_mgr_t *m, uint64_t now) {
  mgr_set_now_us(m, now * 1000);
}

int mgr_init(zeltsk_mgr_t *m) {
  m->wake_fd = -1;
  m->tx_wake_fd = -1;
  int rc = opts_init(&m->tmpl, nullptr, "MGR");
  if (rc != 0) return rc;
  m->err.log_prefix = "MGR";
  ox_mutex_init(&m->timer_mutex);
  ox_mutex_init_recursive(&m->list_mutex);
  ox_mutex_init(&m->sendq_mutex);
  ox_mutex_init(&m->thr_mutex);
  ox_cond_init(&m->thr_cond, &m->thr_mutex);
  vlinks_init(&m->vlinks);
  m->vlink_set = &m->vlinks;
  m->cut = &m->own_cut;
  const uint64_t now_us = mgr_clock_us();
  const uint64_t now = now_us / 1000;
  m->now.store(now);
  m->now_us.store(now_us);
  ox_timers_init(&m->wheel, now);
  dg_list_init(&m->sendq);
  rc = dg_pool_init_bytes(&m->pool, kPoolMostBytes, kPoolKeepBytes);
  if (rc == 0) dg_pool_on_over(&m->pool, mgr_pool_over, m);
  m->next_trim = now;
  m->io = *zsk_dgram_io_default();
  m->rand = *zsk_rand_lib();
  m->next_sweep = now + ZSK_SWEEP_MS;
  m->stop_grace_ms = ZSK_STOP_GRACE_MS;
  m->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m->tx_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rc == 0) rc = mgr_rx_init(m);
  if (rc == 0) rc = mgr_tx_init(m);
  return rc;
}

int mgr_start(zeltsk_mgr_t *m) {
  m->stop.store(false);
  int rc = spawn(m, &m->tx_thread, send_thr, &m->tx_running, &m->tx_started);
  if (rc == 0) rc = spawn(m, &m->rx_thread, recv_thr, &m->rx_running, &m->rx_started);
  // Half a manager is none: the send thread alone is stopped again.
  if (rc != 0) {
    mgr_stop(m);
    return rc;
  }
  return 0;
}

bool mgr_rx_done(zeltsk_mgr_t *m, uint64_t now) {
  if (!m->stop.load(std::memory_order_acquire)) return false;
  ox_mutex_acquire(&m->list_mutex);
  const bool empty = m->active_count == 0;
  ox_mutex_release(&m->list_mutex);
  return empty || grace_over(m, now);
}

bool mgr_tx_done(zeltsk_mgr_t *m, uint64_t now) {
  if (!m->stop.load(std::memory_order_acquire)) return false;
  ox_mutex_acquire(&m->list_mutex);
  const bool empty = m->active_count == 0 && m->inactive.count == 0;
  ox_mutex_release(&m->list_mutex);
  // The receive thread frees the sockets; the send thread keeps going
  // (timers, sends) while there are sockets to free.
  return empty || grace_over(m, now);
}

void mgr_stop_ask(zeltsk_mgr_t *m) {
  if (m->stop.load(std::memory_order_acquire)) return;
  m->stop_tick.store(mgr_clock());
  m->stop.store(true, std::memory_order_release);
  mgr_wake_rx(m);
  // The send thread may be on its way into a sleep planned before the stop:
  // the signal stays until that sleep takes it.
  if (m->tx_wake_fd >= 0) {
    const uint64_t one = 1;
    if (write(m->tx_wake_fd, &one, sizeof one) < 0) OX_LOG(4, "mgr_stop: no wake-up");
  }
}

void mgr_stop(zeltsk_mgr_t *m) {
  mgr_stop_ask(m);
  if (m->tx_started) {
    ox_thread_join(m->tx_thread);
    m->tx_started = false;
  }
  if (m->rx_started) {
    ox_thread_join(m->rx_thread);
    m->rx_started = false;
  }
}

void mgr_fini(zeltsk_mgr_t *m) {
  OX_LOG(4, "mgr_fini");
  ox_mutex_acquire(&m->list_mutex);
  const uint32_t inactive = m->inactive.count;
  const int32_t active = m->active_count;
  ox_mutex_release(&m->list_mutex);
  if (inactive != 0) OX_LOG(2, "Mgr destroyed with %u inactive sockets.", inactive);
  if (active != 0)
    OX_LOG(2, "Mgr destroyed with %u active sockets.", static_cast<unsigned>(active));
  // What the stop left is freed now. A connect still waiting on one of them
  // is woken first: the finish wakes it, and it sees the socket finished.
  for (zsk_sock_list_t *l : {&m->active, &m->inactive}) {
    for (zeltsk_socket_t *s = l->head; s != nullptr; s = s->mgr_link.next) {
      ox_mutex_acquire(&s->mutex);
      zsk_finish(s, 0, nullptr);
      ox_mutex_release(&s->mutex);
    }
  }
  dg_list_free(&m->sendq);
  // Children go before their listeners, which they still refer to.
  for (const bool children : {true, false}) {
    for (zsk_sock_list_t *l : {&m->active, &m->inactive}) {
      for (zeltsk_socket_t *s = l->head; s != nullptr;) {
        zeltsk_socket_t *next = s->mgr_link.next;
        if ((s->parent != nullptr) == children) {
          for (int i = 0; i < 50 && s->waiters.load() > 0; ++i) ox_thread_sleep(10);
          sock_list_remove(l, &zeltsk_socket_t::mgr_link, s);
          // Nothing runs the timers any more: the references they hold go too.
          s->refs.store(0);
          zsk_dispose(&s);
        }
        s = next;
      }
    }
  }
  m->active_count = 0;
  mgr_rx_fini(m);
  mgr_tx_fini(m);
  dg_pool_fini(&m->pool);
  ox_timers_fini(&m->wheel);
  for (int *fd : {&m->wake_fd, &m->tx_wake_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  ox_cond_destroy(&m->thr_cond);
  ox_mutex_destroy(&m->thr_mutex);
  ox_mutex_destroy(&m->sendq_mutex);
  ox_mutex_destroy(&m->list_mutex);
  ox_mutex_destroy(&m->timer_mutex);
  vlinks_fini(&m->vlinks);
  opts_fini(&m->tmpl);
  if (m->cut == &m->own_cut) mgr_cut_tell(m->cut);
}

void mgr_cut_note(zeltsk_mgr_t *m, uint64_t blocks, uint64_t bytes) {
  m->cut->conns.fetch_add(1, std::memory_order_relaxed);
  m->cut->blocks.fetch_add(blocks, std::memory_order_relaxed);
  m->cut->bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void mgr_cut_tell(zsk_stop_cut_t *cut) {
  const uint64_t conns = cut->conns.exchange(0);
  const uint64_t blocks = cut->blocks.exchange(0);
  const uint64_t bytes = cut->bytes.exchange(0);
  // A stop cuts what its connections had still to deliver: no fault of
  // theirs, so one line for the operator rather than a warning a connection.
  if (conns != 0)
    OX_LOG(3,
           "The stop cut %lu connections short: %lu blocks (%lu bytes) written and not yet "
           "acknowledged were freed",
           static_cast<unsigned long>(conns), static_cast<unsigned long>(blocks),
           static_cast<unsigned long>(bytes));
}

void sock_list_push_back(zsk_sock_list_t *l, zsk_sock_link_t zeltsk_socket_t::*link,
                         zeltsk_socket_t *s, uint8_t which) {
  zsk_sock_link_t &k = s->*link;
  k.prev = l->tail;
  k.next = nullptr;
  k.list = which;
  if (l->tail != nullptr) {
    (l->tail->*link).next = s;
  } else {
    l->head = s;
  }
  l->tail = s;
  ++l->count;
}

void sock_list_remove(zsk_sock_list_t *l, zsk_sock_link_t zeltsk_socket_t::*link,
                      zeltsk_socket_t *s) {
  zsk_sock_link_t &k = s->*link;
  if (k.list == ZSK_LIST_NONE) return;
  if (k.prev != nullptr) {
    (k.prev->*link).next = k.next;
  } else {
    l->head = k.next;
  }
  if (k.next != nullptr) {
    (k.next->*link).prev = k.prev;
  } else {
    l->tail = k.prev;
  }
  k.prev = k.next = nullptr;
  k.list = ZSK_LIST_NONE;
  --l->count;
}

namespace {

zsk_sock_list_t *list_of(zeltsk_mgr_t *m, uint8_t which) {
  switch (which) {
    case ZSK_LIST_INACTIVE:
      return &m->inactive;
    case ZSK_LIST_ACTIVE:
      return &m->active;
    default:
      return nullptr;
  }
}

// Wakes the thread that frees closed sockets: the receive thread, or, once it
// has ended in a stop, the send thread.
void wake_freer(zeltsk_mgr_t *m) {
  mgr_wake_rx(m);
  if (m->stop.load(std::memory_order_acquire) && !m->rx_running.load()) mgr_wake_tx(m, 0);
}

void unlink_any(zeltsk_mgr_t *m, zeltsk_socket_t *s) {
  const uint8_t rx_which = s->rx_link.list;
  if (rx_which != ZSK_LIST_NONE)
    sock_list_remove(rx_which == ZSK_LIST_RX_NEW ? &m->rx_new : &m->rx_closing,
                     &zeltsk_socket_t::rx_link, s);
  sock_list_remove(&m->flush, &zeltsk_socket_t::flush_link, s);
  const uint8_t which = s->mgr_link.list;
  zsk_sock_list_t *l = list_of(m, which);
  if (l == nullptr) return;
  sock_list_remove(l, &zeltsk_socket_t::mgr_link, s);
  if (which == ZSK_LIST_ACTIVE) --m->active_count;
}

}  // namespace

void mgr_unlink(zeltsk_mgr_t *m, zeltsk_socket_t *s) {
  ox_mutex_acquire(&m->list_mutex);
  unlink_any(m, s);
  ox_mutex_release(&m->list_mutex);
}

void mgr_add_inactive(zeltsk_mgr_t *m, zeltsk_socket_t *s) {
  ox_mutex_acquire(&m->list_mutex);
  unlink_any(m, s);
  sock_list_push_back(&m->inactive, &zeltsk_socket_t::mgr_link, s, ZSK_LIST_INACTIVE);
  ox_mutex_release(&m->list_mutex);
}

void mgr_add_active(zeltsk_mgr_t *m, zeltsk_socket_t *s) {
  ox_mutex_acquire(&m->list_mutex);
  unlink_any(m, s);
  sock_list_push_back(&m->active, &zeltsk_socket_t::mgr_link, s, ZSK_LIST_ACTIVE);
  ++m->active_count;
  // The receive thread enters its UDP socket in the readiness set.
  sock_list_push_back(&m->rx_new, &zeltsk_socket_t::rx_link, s, ZSK_LIST_RX_NEW);
  ox_mutex_release(&m->list_mutex);
  mgr_wake_rx(m);
}

void mgr_request_close(zeltsk_mgr_t *m, zeltsk_socket_t *s) {
  ox_mutex_acquire(&m->list_mutex);
  sock_flag_set(s, ZSK_SF_CLOSE_REQ);
  m->close_tick.store(std::max(m->close_tick.load(), mgr_now(m)));
  // The socket is now one the receive thread looks at to free (an active one
  // still to be watched moves there once it is).
  if (s->mgr_link.list != ZSK_LIST_NONE && s->rx_link.list == ZSK_LIST_NONE)
    sock_list_push_back(&m->rx_closing, &zeltsk_socket_t::rx_link, s, ZSK_LIST_RX_CLOSING);
  ox_mutex_release(&m->list_mutex);
  // The receive thread frees it (and reaps a listener's children) without
  // waiting out its idle wait.
  wake_freer(m);
}

void mgr_unref(zeltsk_mgr_t *m, zeltsk_socket_t *s, int32_t n) {
  // Once the count may reach zero, the freeing thread can free s at any
  // moment: what is needed of s is read before the release, and nothing of
  // it after. That thread decides whether s can go, reading the count and
  // the flags together (take_closed); here it is only woken early.
  const bool closing = sock_flag_test(s, ZSK_SF_CLOSE_REQ);
  const int32_t left = s->refs.fetch_sub(n, std::memory_order_acq_rel) - n;
  // The last datagram or timer of a closed socket: it may be freed now, and
  // a stop waiting for it need not wait for the next look.
  if (left == 0 && closing) wake_freer(m);
}

uint64_t mgr_deaf_ms(const zeltsk_mgr_t *m, uint64_t now) {
  // The stalls the receive thread came back from and its latest look, as it
  // left them between two moves of a stall from the one into the other
  // (note_look): read in the middle of a move, the stall would be missed in
  // both, or counted in both. The fences pair with note_look's.
  uint32_t seq = 0;
  uint64_t deaf_us = 0;
  uint64_t seen_us = 0;
  do {
    seq = m->rx_deaf_seq.load(std::memory_order_acquire);
    deaf_us = m->rx_deaf_us.load(std::memory_order_relaxed);
    seen_us = m->rx_seen_us.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
  } while ((seq & 1) != 0 || m->rx_deaf_seq.load(std::memory_order_relaxed) != seq);
  return (deaf_us + mgr_stalled_us(seen_us, now * 1000)) / 1000;
}

bool mgr_disposable(const zeltsk_socket_t *s) {
  if (!sock_flag_test(s, ZSK_SF_CLOSE_REQ)) return false;
  if (s->refs.load(std::memory_order_acquire) != 0) return false;
  if (s->waiters.load(std::memory_order_acquire) != 0) return false;
  if (sock_is_listener(s)) return zsk_childinfo_empty(s->children);
  return sock_finished(s) || !sock_flag_test(s, ZSK_SF_CONNECTED);
}

void mgr_queue(zeltsk_mgr_t *m, dg_list_t *out) {
  if (dg_list_empty(out)) return;
  ox_mutex_acquire(&m->sendq_mutex);
  for (dg_link_t *l = out->head.next; l != &out->head; l = l->next) {
    auto *dg = reinterpret_cast<cmn_dg_t *>(reinterpret_cast<char *>(l) - offsetof(cmn_dg_t, link));
    static_cast<zeltsk_socket_t *>(dg->free_user)->refs.fetch_add(1, std::memory_order_acq_rel);
  }
  dg_list_splice(&m->sendq, out);
  ox_mutex_release(&m->sendq_mutex);
  mgr_wake_tx(m, 0);
}

}  // namespace zsk

using namespace zsk;

extern "C" {

zeltsk_mgr_t *zeltsk_mgr_create(void) {
  auto *m = new (std::nothrow) zeltsk_mgr_t{};
  if (m == nullptr) return nullptr;
  if (mgr_init(m) != 0) {
    mgr_fini(m);
    delete m;
    return nullptr;
  }
  // The default budget reads files of the control-group hierarchy: read it
  // now, not on a transport thread with a socket's lock held.
  zsk_mem_budget();
  return m;
}

void zeltsk_mgr_dispose(zeltsk_mgr_t **mgr) {
  if (mgr == nullptr || *mgr == nullptr) return;
  mgr_stop(*mgr);
  mgr_fini(*mgr);
  delete *mgr;
  *mgr = nullptr;
}

int zeltsk_mgr_start(zeltsk_mgr_t *mgr) {
  return mgr != nullptr ? mgr_start(mgr) : EINVAL;
}

int zeltsk_mgr_stop(zeltsk_mgr_t *mgr) {
  if (mgr == nullptr) return EINVAL;
  mgr_stop(mgr);
  return 0;
}

int zeltsk_mgr_setopt(zeltsk_mgr_t *mgr, int level, int opt, const void *value, socklen_t len) {
  if (mgr == nullptr) {
    // The library's template is that of each of its managers.
    const unsigned n = g_mgr_count.load(std::memory_order_acquire);
    if (n == 0) return EINVAL;
    for (unsigned k = 0; k < n; ++k)
      if (const int rc = zeltsk_mgr_setopt(g_mgrs[k], level, opt, value, len); rc != 0) return rc;
    return 0;
  }
  zeltsk_mgr_t *m = mgr;
  if (value == nullptr) return EINVAL;
  if (level == SOL_SOCKET) {
    if (opt != SO_REUSEADDR) return EINVAL;
    return opts_set(&m->err, &m->tmpl, ZSK_OPT_PORT_REUSE, value, len);
  }
  if (level != ZELTSK_LEVEL) return EINVAL;
  if (opt == 0 || opt == ZSK_OPT_RATE_REQUEST || opt == ZSK_OPT_RATE_MIN || opt == 17 ||
      opt == ZSK_OPT_PROBE_RATE || opt > ZSK_OPT_PASS_STRENGTH)
    return EINVAL;
  return opts_set(&m->err, &m->tmpl, opt, value, len);
}

}  // extern "C"
