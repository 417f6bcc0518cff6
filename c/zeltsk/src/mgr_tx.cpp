// The send thread's step: due timers, the send queue in batches, and the
// sweep that signals received data left unsignalled; and the thread's sleep
// and wake-ups.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "conn.h"
#include "log_rate.h"
#include "mgr.h"
#include "oxplatform/oxlog.h"
#include "sock.h"
#include "tx_buf.h"

namespace zsk {
namespace {

cmn_dg_t *dg_of(dg_link_t *l) {
  return reinterpret_cast<cmn_dg_t *>(reinterpret_cast<char *>(l) - offsetof(cmn_dg_t, link));
}

zeltsk_socket_t *owner_of(const cmn_dg_t *dg) {
  return static_cast<zeltsk_socket_t *>(dg->free_user);
}

// Logs the refusal of datagrams (power-of-two counts only).
void count_refused(zeltsk_mgr_t *m, zeltsk_socket_t *s, unsigned n, int err) {
  for (unsigned k = 0; k < n; ++k) {
    const uint64_t refused = zsk_count_event(m->tx_refused);
    if (zsk_log_due(refused))
      OX_LOG(2, "%ssendmmsg refused a datagram: %s(%d) (%lu in all)", s->prefix, strerror(err), err,
             static_cast<unsigned long>(refused));
  }
}

// Prepares the datagrams of a send batch for sending: the session-id byte
// and, on a protected connection, the seal, on the connection's own sealing
// context. A datagram that could not be prepared is marked bad and not sent.
void prepare_batch(sendq_batch_t *b) {
  for (unsigned g = 0; g < b->ngroups; ++g) {
    const sendq_batch_t::group_t &gr = b->groups[g];
    for (unsigned k = gr.first; k < gr.first + gr.n; ++k)
      b->bad[k] = pprocess_out(&gr.conn->pprocess, b->dgs[k]) != 0;
  }
}

// Sends group g of a prepared batch. A datagram the system refuses is
// skipped and the rest of the group still goes: to the peer a refused
// datagram is one lost on the way. A segmented message the system refuses
// goes again datagram by datagram, and segmentation ends for good when the
// system says it does not segment at all.
void send_group(zeltsk_mgr_t *m, const sendq_batch_t::group_t &g) {
  sendq_batch_t *b = m->tx_batch;
  zeltsk_socket_t *s = g.conn;
  unsigned built = 0;
  for (unsigned k = g.first; k < g.first + g.n; ++k) {
    if (b->bad[k]) {
      m->tx_refused.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    dg_msg_prepare(&s->dgio, b->dgs[k], &m->tx_prep[built]);
    ++built;
  }
  tx_wire_t *w = &m->tx_wire;
  unsigned msgs = tx_wire_build(w, 0, m->tx_prep, 0, built, m->tx_unsegmented ? 0 : m->io.segments);
  unsigned done = 0;
  while (done < msgs && s->dgio.sock.fd >= 0) {
    const int rc = m->io.send_batch(m->io.ctx, s->dgio.sock.fd, w->msgs + done, msgs - done);
    if (rc > 0) {
      done += static_cast<unsigned>(rc);
      continue;
    }
    const int err = errno;
    if (w->count[done] > 1) {
      if (tx_wire_unsupported(err)) {
        OX_LOG(2, "%sUDP segmentation refused: %s(%d); datagrams go one by one", s->prefix,
               strerror(err), err);
        m->tx_unsegmented = true;
      }
      msgs = tx_wire_build(w, done, m->tx_prep, w->first[done], built, 0);
      continue;
    }
    // The datagram at done was refused (or the call failed on it): skip it.
    count_refused(m, s, 1, err);
    ++done;
  }
  cmn_dg_free_many(b->dgs + g.first, g.n);
  mgr_unref(m, s, static_cast<int32_t>(g.n));
}

// Takes up to ZSK_TX_BATCH datagrams off the head of the queue (send-queue
// mutex held), of at most ZSK_TX_GROUPS connections, into m->tx_batch
// grouped by connection, each group in the order it was queued; the batch
// ends before the first datagram of a connection beyond the last group.
void take_batch(zeltsk_mgr_t *m) {
  sendq_batch_t *b = m->tx_batch;
  conn_batch_clear(b);
  while (!dg_list_empty(&m->sendq)) {
    cmn_dg_t *dg = dg_of(m->sendq.head.next);
    if (!conn_batch_add(b, owner_of(dg), dg)) break;
    dg_list_remove(dg);
  }
  conn_batch_group(b);
}

// Sends the queue in batches: every datagram of a batch prepared, then each
// connection's datagrams sent, in the order they were queued.
void flush_sendq(zeltsk_mgr_t *m) {
  sendq_batch_t *b = m->tx_batch;
  ox_mutex_acquire(&m->sendq_mutex);
  while (!dg_list_empty(&m->sendq)) {
    take_batch(m);
    ox_mutex_release(&m->sendq_mutex);
    prepare_batch(b);
    for (unsigned g = 0; g < b->ngroups; ++g) send_group(m, b->groups[g]);
    ox_mutex_acquire(&m->sendq_mutex);
  }
  ox_mutex_release(&m->sendq_mutex);
}

// Signals the received data that has waited unsignalled since the receiver
// stored its last block ZSK_RX_FLUSH_MS ago, and takes off the list the
// sockets that have had that chance (or where nothing waits). False when the
// list is empty: nothing to sweep until a socket is put there.
bool sweep(zeltsk_mgr_t *m, uint64_t now) {
  ox_mutex_acquire(&m->list_mutex);
  for (zeltsk_socket_t *s = m->flush.head; s != nullptr;) {
    zeltsk_socket_t *next = s->flush_link.next;
    conn_usr_rx_flush(s, now);
    // Cleared before the socket is looked at again: a block stored meanwhile
    // either shows here or makes its receive step find the flag cleared and
    // put the socket back (mgr_note_unsignalled; the fences pair).
    s->flush_queued.store(false, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool waits =
        s->stream.signal_count.load(std::memory_order_relaxed) != 0 &&
        s->rx.last_write_tick.load(std::memory_order_relaxed) + ZSK_RX_FLUSH_MS >= now;
    if (waits) {
      s->flush_queued.store(true, std::memory_order_seq_cst);
    } else {
      sock_list_remove(&m->flush, &zeltsk_socket_t::flush_link, s);
    }
    s = next;
  }
  const bool any = m->flush.count != 0;
  ox_mutex_release(&m->list_mutex);
  return any;
}

// True when the send thread has work before tick until: a datagram queued, a
// timer due earlier, idle buffers to trim that its step did not plan for
// (given back after it looked), or (when it meant to sleep for good) a socket
// to sweep.
bool tx_work_before(zeltsk_mgr_t *m, uint64_t until) {
  if (until > mgr_now(m) + ZSK_IDLE_TRIM_MS && m->pool.over.load(std::memory_order_relaxed))
    return true;
  if (until == ZSK_TX_IDLE) {
    ox_mutex_acquire(&m->list_mutex);
    const bool any = m->flush.count != 0;
    ox_mutex_release(&m->list_mutex);
    if (any) return true;
  }
  ox_mutex_acquire(&m->sendq_mutex);
  const bool queued = !dg_list_empty(&m->sendq);
  ox_mutex_release(&m->sendq_mutex);
  if (queued) return true;
  ox_mutex_acquire(&m->timer_mutex);
  const ox_timer_t *next = ox_timers_next(&m->wheel);
  const bool due = next != nullptr && next->expires < until;
  ox_mutex_release(&m->timer_mutex);
  return due;
}

}  // namespace

int mgr_tx_init(zeltsk_mgr_t *m) {
  m->tx_prep = new (std::nothrow) dg_msg_t[ZSK_TX_BATCH]();
  m->tx_batch = new (std::nothrow) sendq_batch_t();
  const int rc = tx_wire_init(&m->tx_wire, ZSK_TX_BATCH);
  return rc == 0 && m->tx_prep && m->tx_batch ? 0 : ENOMEM;
}

void mgr_tx_fini(zeltsk_mgr_t *m) {
  tx_wire_fini(&m->tx_wire);
  delete[] m->tx_prep;
  delete m->tx_batch;
  m->tx_prep = nullptr;
  m->tx_batch = nullptr;
}

zsk_timer_t *mgr_timers_expire(zeltsk_mgr_t *m, uint64_t now, uint32_t *gen) {
  ox_mutex_acquire(&m->timer_mutex);
  ox_timer_t *node = ox_timers_expire(&m->wheel, now);
  zsk_timer_t *t = nullptr;
  if (node != nullptr) {
    t = reinterpret_cast<zsk_timer_t *>(reinterpret_cast<char *>(node) -
                                        offsetof(zsk_timer_t, node));
    *gen = t->gen.load(std::memory_order_acquire);
  }
  ox_mutex_release(&m->timer_mutex);
  return t;
}

void mgr_timer_run(zeltsk_mgr_t *m, zsk_timer_t *t, uint32_t gen, uint64_t now) {
  zeltsk_socket_t *s = t->owner;
  dg_list_t out;
  dg_list_init(&out);
  ox_mutex_acquire(&s->mutex);
  // A timer disarmed (or re-armed) between leaving the wheel and this point
  // has a new generation: it must not run on the state it was armed for.
  if (!sock_finished(s) && t->gen.load(std::memory_order_acquire) == gen)
    t->cb(t->ud, &out, t, now);
  ox_mutex_release(&s->mutex);
  mgr_queue(m, &out);
  // The fired timer left the wheel: its reference goes.
  mgr_unref(m, s, 1);
}

uint64_t zsk_mgr_tx_step(zeltsk_mgr_t *m, uint64_t now) {
  return zsk_mgr_tx_step_us(m, now * 1000);
}

uint64_t zsk_mgr_tx_step_us(zeltsk_mgr_t *m, uint64_t now_us) {
  const uint64_t now = now_us / 1000;
  mgr_set_now_us(m, now_us);
  uint32_t gen = 0;
  while (zsk_timer_t *t = mgr_timers_expire(m, now, &gen)) mgr_timer_run(m, t, gen, now);
  flush_sendq(m);
  if (now >= m->next_sweep || m->next_sweep == ZSK_TX_IDLE) {
    // With no data waiting there is nothing to sweep until some does (its
    // receive step wakes the thread).
    m->next_sweep = sweep(m, now) ? now + ZSK_SWEEP_MS : ZSK_TX_IDLE;
  }
  uint64_t until = m->next_sweep;
  // Idle buffers beyond what is kept for good go back to the system once
  // they have stayed idle a period; the thread wakes for that only while
  // there are such buffers.
  auto idle_beyond_kept = [m] {
    return m->pool.over.load(std::memory_order_relaxed) || tx_buf_idle();
  };
  if (idle_beyond_kept()) {
    if (now >= m->next_trim) {
      dg_pool_trim(&m->pool);
      tx_buf_trim();
      m->next_trim = now + ZSK_IDLE_TRIM_MS;
    }
    if (idle_beyond_kept()) until = std::min(until, m->next_trim);
  }
  ox_mutex_acquire(&m->timer_mutex);
  const ox_timer_t *next = ox_timers_next(&m->wheel);
  if (next != nullptr) until = std::min(until, next->expires);
  ox_mutex_release(&m->timer_mutex);
  return until;
}

bool mgr_tx_sleep_begin(zeltsk_mgr_t *m, uint64_t until) {
  m->tx_sleep_until.store(until, std::memory_order_seq_cst);
  // Work given before the store above was given to a thread its giver saw
  // awake, so it woke nobody: it is looked for once more before sleeping.
  // The fences pair with mgr_wake_tx's: either its giver sees the sleep or
  // this look sees its work.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!tx_work_before(m, until)) return true;
  m->tx_sleep_until.store(0, std::memory_order_seq_cst);
  return false;
}

bool mgr_tx_sleep_end(zeltsk_mgr_t *m, bool signalled) {
  m->tx_sleep_until.store(0, std::memory_order_seq_cst);
  bool woken = false;
  uint64_t count;
  while (signalled && read(m->tx_wake_fd, &count, sizeof count) > 0) woken = true;
  return woken;
}

void mgr_tx_sleep(zeltsk_mgr_t *m, uint64_t until) {
  const uint64_t now_us = mgr_clock_us();
  if (until != ZSK_TX_IDLE && until * 1000 <= now_us) return;
  if (m->tx_wake_fd < 0) {
    ox_thread_sleep(1);
    return;
  }
  if (!mgr_tx_sleep_begin(m, until)) return;
  pollfd p{m->tx_wake_fd, POLLIN, 0};
  if (until == ZSK_TX_IDLE) {
    ppoll(&p, 1, nullptr, nullptr);
  } else {
    const uint64_t us = until * 1000 - now_us;
    const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)};
    ppoll(&p, 1, &ts, nullptr);
  }
  mgr_tx_sleep_end(m, (p.revents & POLLIN) != 0);
}

void mgr_note_unsignalled(zeltsk_mgr_t *m, zeltsk_socket_t *s) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (s->stream.signal_count.load(std::memory_order_relaxed) == 0 ||
      s->flush_queued.exchange(true, std::memory_order_seq_cst))
    return;
  ox_mutex_acquire(&m->list_mutex);
  // A socket being freed is on no manager list and stays off this one.
  const bool put = s->flush_link.list == ZSK_LIST_NONE && s->mgr_link.list != ZSK_LIST_NONE;
  if (put) sock_list_push_back(&m->flush, &zeltsk_socket_t::flush_link, s, ZSK_LIST_FLUSH);
  ox_mutex_release(&m->list_mutex);
  if (put) mgr_wake_tx(m, mgr_now(m) + ZSK_SWEEP_MS);
}

void mgr_pool_over(void *ctx) {
  auto *m = static_cast<zeltsk_mgr_t *>(ctx);
  // The trim frees what stays idle a whole period from its next look; a
  // thread that sleeps no longer than that needs no wake-up (its step plans
  // the trim), one that sleeps with nothing due would never trim at all.
  mgr_wake_tx(m, mgr_now(m) + ZSK_IDLE_TRIM_MS);
}

void mgr_wake_tx(zeltsk_mgr_t *m, uint64_t due) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint64_t until = m->tx_sleep_until.load(std::memory_order_seq_cst);
  // Only the giver that swaps the sleep away signals: one signal per sleep.
  while (until != 0 && due < until) {
    if (m->tx_sleep_until.compare_exchange_weak(until, 0, std::memory_order_seq_cst)) {
      const uint64_t one = 1;
      // A full counter already wakes the thread; nothing is lost.
      if (write(m->tx_wake_fd, &one, sizeof one) < 0) return;
      return;
    }
  }
}

}  // namespace zsk
