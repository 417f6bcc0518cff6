// The socket object: creation and disposal, the library's start and stop,
// and the socket calls bind, listen, accept, connect, read, write, shutdown
// and close.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "conn.h"
#include "connect_deadline.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxsockaddr.h"
#include "oxplatform/oxtime.h"
#include "pages.h"
#include "pkt.h"
#include "platform.h"
#include "platform_util.h"
#include "security.h"
#include "sock.h"

namespace zsk {
namespace {

// g_nxt_id is the id of the next socket; 0 while the library is not started.
std::atomic<uint32_t> g_nxt_id{1};
std::atomic<bool> g_init{false};
std::mutex g_init_mutex;

const sockaddr *sa(const sockaddr_storage &a) {
  return reinterpret_cast<const sockaddr *>(&a);
}

void set_role_once(zeltsk_socket_t *s, int32_t role) {
  SockLock lock(s);
  if (!opts_isset(&s->opts, ZSK_OPT_ROLE))
    opts_set(nullptr, &s->opts, ZSK_OPT_ROLE, &role, sizeof role);
}

void set_cipher_none(zeltsk_socket_t *s) {
  const int32_t none = 0;
  opts_set(nullptr, &s->opts, ZSK_OPT_CIPHER, &none, sizeof none);
}

void record_family(zeltsk_socket_t *s, int family) {
  s->family = family;
  s->overhead = pkt_overhead(family);
}

bool address_fits(const sockaddr *addr, socklen_t len) {
  if (addr == nullptr) return false;
  switch (addr->sa_family) {
    case AF_INET:
      return len >= sizeof(sockaddr_in);
    case AF_INET6:
      return len >= sizeof(sockaddr_in6);
    case AF_UNIX:
      return len >= 110;
    default:
      return false;
  }
}

// Copies a into addr cut to *len and stores a's full length in *len.
void copy_out(const sockaddr_storage &a, sockaddr *addr, socklen_t *len) {
  if (len == nullptr) return;
  const socklen_t full = sockaddr_len(a.ss_family);
  if (addr != nullptr) memcpy(addr, &a, std::min<socklen_t>(*len, sizeof a));
  *len = full;
}

// Keeps a socket from being freed while a connect (or inline accept) is in
// it: the manager's threads free no socket with a waiter. The count drops as
// the very last access of the call, after the socket mutex is released.
class Waiter {
 public:
  explicit Waiter(zeltsk_socket_t *s) : s_(s) {
    s_->waiters.fetch_add(1, std::memory_order_acq_rel);
  }
  ~Waiter() { s_->waiters.fetch_sub(1, std::memory_order_acq_rel); }
  Waiter(const Waiter &) = delete;
  Waiter &operator=(const Waiter &) = delete;

 private:
  zeltsk_socket_t *s_;
};

// Blocks until connection initialisation has both directions ready (0), or
// the socket failed (the errno to report). Called with s's mutex held.
int connect_wait(zeltsk_socket_t *s) {
  for (;;) {
    const int outcome = zsk_connect_outcome(s);
    if (outcome >= 0) return outcome;
    ox_cond_timedwait_ms(&s->cond, 100);
  }
}

// Binds s's UDP socket to a with the buffer sizes of its options (dg_bind).
int bind_udp(zeltsk_socket_t *s, const sockaddr_storage &a, uint16_t range, int port_reuse) {
  const zeltsk_opts_t *o = &s->opts;
  return dg_bind(s->errp, &s->dgio, sa(a), range, port_reuse,
                 static_cast<int>(opts_udp_send_min(o)), static_cast<int>(opts_udp_send_max(o)),
                 static_cast<int>(opts_udp_recv_min(o)), static_cast<int>(opts_udp_recv_max(o)));
}

// Defined with the listener group below.
void leave_group(zeltsk_socket_t *s);

}  // namespace

std::atomic<void (*)(zsk_pause_t, zeltsk_socket_t *)> zsk_pause_hook{nullptr};

uint32_t zsk_next_id() {
  return g_nxt_id.load();
}

int zsk_code_errno(int code) {
  if (code == ZELT_ERRNO_TIMEOUT) return ETIMEDOUT;
  if (code == ZELT_ERRNO_RECV) return ECONNREFUSED;
  return ECONNRESET;
}

int zsk_connect_outcome(const zeltsk_socket_t *s) {
  if (s->err.code != 0) return zsk_code_errno(s->err.code);
  if (connini_duplex(&s->connini)) return sock_finished(s) ? ECONNRESET : 0;
  // A close exchange that began before both directions were ready ends the
  // connection before it was ever up.
  if (sock_finished(s) || shutdown_started(&s->shutdown)) return ECONNRESET;
  return -1;
}

bool zsk_connecting(const zeltsk_socket_t *s) {
  return !sock_flag_test(s, ZSK_SF_SERVER) && sock_flag_test(s, ZSK_SF_CONNECTED) &&
         zsk_connect_outcome(s) < 0;
}

void zsk_usr_init(zeltsk_socket_t *s) {
  conn_usr_init(s);
}

zeltsk_socket_t *zsk_sock_alloc() {
  void *mem = zsk_pages_alloc(sizeof(zeltsk_socket_t));
  if (mem == nullptr) return nullptr;
  // Default-initialised on zeroed pages: the record reads as zero-filled, and
  // nothing writes the received-block map, which is most of it.
  return new (mem) zeltsk_socket_t;
}

void zsk_sock_free(zeltsk_socket_t *s) {
  if (s == nullptr) return;
  s->~zeltsk_socket_t();
  zsk_pages_free(s, sizeof(zeltsk_socket_t));
}

zeltsk_socket_t *zsk_create(zeltsk_mgr_t *mgr, const zeltsk_opts_t *tmpl) {
  zeltsk_socket_t *s = zsk_sock_alloc();
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  ox_mutex_init(&s->mutex);
  ox_cond_init(&s->cond, &s->mutex);
  s->mgr = mgr;
  s->vlinks = mgr->vlink_set;
  s->self = s->root = s;
  s->pool = &mgr->pool;
  s->errp = &s->err;
  s->rx_fd = -1;
  s->id = g_nxt_id.fetch_add(1, std::memory_order_relaxed);
  s->proto[0] = 0x200BF;
  s->proto[1] = 0x40000;
  s->proto[3] = 0x40000;
  snprintf(s->prefix, sizeof s->prefix, "%u:", s->id);
  s->err.log_prefix = s->prefix;
  const uint64_t now = mgr_now(mgr);
  handshake_init(&s->hs, s, now, &mgr->rand);
  connini_init(&s->connini, s);
  pprocess_init(&s->pprocess, s->prefix, s->drops);
  dg_init(&s->dgio, s, &s->refused);
  fdev_init(&s->fdev);
  zsk_timer_init(&s->stats_tmr, s, s, "STATS", _zsk_log_stats_tmr);
  zsk_timer_init(&s->inactivity_tmr, s, s, "INACTIVITY", _zsk_inactivity_tmr);
  zsk_timer_init(&s->evict_tmr, s, s, "EVICT", _zsk_evict_tmr);
  s->last_rx = now;
  int rc = opts_init(&s->opts, tmpl, s->prefix);
  if (rc == 0 && ox_cron_create(&s->sched) != 0) rc = ENOMEM;
  // The security parameters the store adopts are switched under the cipher
  // mutexes of the packet processing that uses them.
  s->opts.seal_mutex = &s->pprocess.seal_mutex;
  s->opts.open_mutex = &s->pprocess.open_mutex;
  s->opts.cipher_on = &s->pprocess.cipher_on;
  shutdown_init(&s->shutdown, s);
  rx_init(&s->rx, s);
  if (rc == 0) rc = tx_init(&s->tx, s);
  ctrl_init(&s->ctrl, s, &s->tx, &s->rx);
  if (rc == 0) rc = fdev_open(&s->fdev);
  if (rc != 0) {
    zsk_dispose(&s);
    errno = rc;
    return nullptr;
  }
  return s;
}

void zsk_dispose(zeltsk_socket_t **ps) {
  zeltsk_socket_t *s = *ps;
  if (s == nullptr) return;
  zsk_pause(ZSK_PAUSE_DISPOSE, s);
  sock_flag_set(s, ZSK_SF_DISPOSING | ZSK_SF_CLOSE_REQ);
  OX_LOG(4, "%sfini", s->prefix);
  zsk_stop_components(s);
  conn_log_stats(s);
  ox_cron_dispose(&s->sched);
  // What a stop cut short it tells of once for all its connections, rather
  // than each connection warning of what it still held.
  const bool stopping = s->mgr->stop.load(std::memory_order_acquire);
  if (stopping) s->usr.flags |= ZSK_USR_STOPPING;
  s->usr.cut_blocks = s->usr.cut_bytes = 0;
  conn_fini(s);
  if (stopping && s->usr.cut_blocks != 0) mgr_cut_note(s->mgr, s->usr.cut_blocks, s->usr.cut_bytes);
  opts_fini(&s->opts);
  dg_close(&s->dgio);
  handshake_fini(&s->hs);
  pprocess_fini(&s->pprocess);
  mgr_unlink(s->mgr, s);
  zeltsk_socket_t *l = s->parent;
  if (l != nullptr) {
    ox_mutex_acquire(&l->mutex);
    if (sock_state_test(s, ZSK_ST_QUEUED)) {
      sock_list_remove(&l->accept_q, &zeltsk_socket_t::accept_link, s);
      if (l->accept_q.count == 0) fdev_clr_r(&l->fdev);
    }
    // A child taken to be freed left the idle queues then, where evictions
    // pick (zsk_child_disposable); it gives its place back now.
    zsk_half_open_end(s);
    ox_mutex_release(&l->mutex);
  }
  fdev_fini(&s->fdev);
  leave_group(s);
  ox_cond_destroy(&s->cond);
  ox_mutex_destroy(&s->mutex);
  zsk_dispose_childinfo(&s->children);
  if (l != nullptr) zsk_rm_child(l->children, s, reinterpret_cast<const sockaddr *>(&s->peer));
  zsk_sock_free(s);
  *ps = nullptr;
}

namespace {

// The virtual-link set of every library manager's sockets.
vlinks_t g_lib_vlinks;
// What a stop of the library's managers cut short, told once they all have
// stopped.
zsk_stop_cut_t g_lib_cut;

// Gives listener s its child table unless it has one; 0 or ENOMEM. s's mutex
// held, or s not yet known to anyone.
int make_children(zeltsk_socket_t *s) {
  if (s->children != nullptr) return 0;
  if (zsk_new_childinfo(&s->children, mgr_now(s->mgr)) != 0) {
    zelt_error(s->errp, ZELT_ERRNO_NOMEM, nullptr);
    return ENOMEM;
  }
  zsk_ho_log_init(&s->children->ho_log, s);
  return 0;
}

// Makes bound socket s a listener among the sockets its receive thread
// watches, and logs "ZELT Listening" at level. 0, or -1 with errno.
int start_listening(zeltsk_socket_t *s, int level) {
  zsk_usr_init(s);
  dg_setup_listener(&s->dgio);
  {
    SockLock lock(s);
    if (const int rc = make_children(s); rc != 0) {
      errno = rc;
      return -1;
    }
    sock_flag_set(s, ZSK_SF_SERVER);
    sock_state_set(s, ZSK_ST_LISTENING);
    dg_dontfragment(&s->dgio, 1);
    set_cipher_none(s);
    handshake_server_start(&s->hs, mgr_now(s->mgr));
    // A port group's members count what their half-open children meet into
    // the group, whose head tells it: one summary a second for the port.
    if (s->children->group_head == nullptr) zsk_ho_log_start(&s->children->ho_log, mgr_now(s->mgr));
  }
  mgr_add_active(s->mgr, s);
  char text[53] = "";
  dg_name_s(&s->dgio, text, sizeof text);
  OX_LOG(level, "%sZELT Listening [%s]", s->prefix, text);
  return 0;
}

// Makes in *out the group l is to head, before it listens (its child table
// made, shared and joined to it); null when l stays alone (one manager, a
// family without ports). 0 or ENOMEM.
int make_group(zeltsk_socket_t *l, unsigned n, zsk_port_group_t **out) {
  *out = nullptr;
  if (n < 2 || !mgr_lib_grouped(l->mgr)) return 0;
  sockaddr_storage name{};
  dg_name(&l->dgio, &name);
  if (name.ss_family != AF_INET && name.ss_family != AF_INET6) return 0;
  SockLock lock(l);
  if (const int rc = make_children(l); rc != 0) return rc;
  zsk_port_group_t *group = nullptr;
  if (const int rc = zsk_new_port_group(&group); rc != 0) return rc;
  zsk_childinfo_join(l->children, group, n);
  *out = group;
  return 0;
}

// Opens member m of head l's group (of n) on its manager, bound to l's port
// name: known to l before it hears a peer, so that what it accepts is l's.
// 0 or an errno; m is then the caller's to close.
int open_member(zeltsk_socket_t *l, zeltsk_socket_t *m, zsk_port_group_t *group, unsigned n,
                const sockaddr_storage &name) {
  mgr_add_inactive(m->mgr, m);
  set_role_once(m, ZSK_ROLE_SERVER);
  if (const int rc = bind_udp(m, name, 0, 1); rc != 0) return rc;
  if (const int rc = make_children(m); rc != 0) return rc;
  record_family(m, name.ss_family);
  zsk_childinfo_join(m->children, group, n);
  m->children->group_head = l;
  {
    SockLock lock(l);
    for (zeltsk_socket_t *&slot : l->children->members) {
      if (slot != nullptr) continue;
      slot = m;
      break;
    }
    l->refs.fetch_add(1, std::memory_order_acq_rel);
  }
  return start_listening(m, OX_LOG_DEBUG) == 0 ? 0 : errno;
}

// Joins listener l, the head of group (of n), on one of several library managers, by a listener of
// its port on each of the others, bound to the same port group: the system spreads l's peers among
// them, each peer's datagrams to one, so that the connections of one port are served by every
// manager's threads. Each such member queues what it accepts for l's accept, and holds a reference
// on l until it is freed; l's close closes them. A member that cannot be made leaves the port to
// the others (warning).
void open_group(zeltsk_socket_t *l, zsk_port_group_t *group, unsigned n) {
  sockaddr_storage name{};
  dg_name(&l->dgio, &name);
  for (unsigned k = 0; k < n; ++k) {
    if (g_mgrs[k] == l->mgr) continue;
    zeltsk_socket_t *m = zsk_create(g_mgrs[k], &l->opts);
    const int rc = m == nullptr ? errno : open_member(l, m, group, n, name);
    if (rc == 0) continue;
    OX_LOG(2, "%sno listener of the port on manager %u: %s", l->prefix, k, strerror(rc));
    if (m != nullptr) zeltsk_close(m);
  }
}

// The members of group head l, copied under its mutex.
unsigned group_members(zeltsk_socket_t *l, zeltsk_socket_t **out) {
  unsigned n = 0;
  SockLock lock(l);
  for (zeltsk_socket_t *m : l->children->members)
    if (m != nullptr) out[n++] = m;
  return n;
}

// Takes the first child waiting on listener s's own queue, or null. s's
// mutex held; the caller tells the readiness.
zeltsk_socket_t *take_waiting(zeltsk_socket_t *s) {
  zeltsk_socket_t *c = s->accept_q.head;
  if (c != nullptr) {
    sock_list_remove(&s->accept_q, &zeltsk_socket_t::accept_link, c);
    sock_state_clear(c, ZSK_ST_QUEUED);
    sock_state_set(c, ZSK_ST_HANDED_OUT);
    zsk_half_open_end(c);
  }
  return c;
}

// A listener s leaves its group: a member is taken off its head's list and
// lets the head go; a head that goes first (a stop frees what is left, the
// threads ended) lets its members forget it.
void leave_group(zeltsk_socket_t *s) {
  zsk_childinfo_t *ci = s->children;
  if (ci == nullptr) return;
  if (zeltsk_socket_t *l = ci->group_head) {
    {
      SockLock lock(l);
      for (zeltsk_socket_t *&m : l->children->members)
        if (m == s) m = nullptr;
    }
    mgr_unref(l->mgr, l, 1);
    return;
  }
  for (zeltsk_socket_t *m : ci->members)
    if (m != nullptr) m->children->group_head = nullptr;
}

// Stops the first n library managers together (so that their grace runs
// once), then frees them: a listener's group spans them all.
void stop_managers(unsigned n) {
  g_mgr_count.store(0);
  g_mgr = nullptr;
  for (unsigned k = 0; k < n; ++k) mgr_stop_ask(g_mgrs[k]);
  for (unsigned k = 0; k < n; ++k) mgr_stop(g_mgrs[k]);
  for (unsigned k = 0; k < n; ++k) zeltsk_mgr_dispose(&g_mgrs[k]);
  mgr_cut_tell(&g_lib_cut);
  // The sockets that used it are gone with their managers.
  vlinks_fini(&g_lib_vlinks);
}

}  // namespace

unsigned mgr_lib_count() {
  // The processors the process may run on (1 when the system does not say).
  cpu_set_t set;
  CPU_ZERO(&set);
  const int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::min(static_cast<unsigned>(std::max(n, 1)), ZSK_MGR_MAX);
}

zeltsk_mgr_t *mgr_lib_next() {
  static std::atomic<unsigned> turn{0};
  const unsigned n = g_mgr_count.load(std::memory_order_acquire);
  if (n == 0) return nullptr;
  return g_mgrs[turn.fetch_add(1, std::memory_order_relaxed) % n];
}

bool mgr_lib_grouped(const zeltsk_mgr_t *m) {
  const unsigned n = g_mgr_count.load(std::memory_order_acquire);
  if (n < 2) return false;
  for (unsigned k = 0; k < n; ++k)
    if (g_mgrs[k] == m) return true;
  return false;
}

int zsk_lib_init_managers(unsigned n) {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  if (g_init.load()) return 0;
  g_nxt_id.store(1);
  ox_time_init();
  zelt_sec_lib_init();
  ox_sock_init();
  n = std::clamp(n, 1u, ZSK_MGR_MAX);
  vlinks_init(&g_lib_vlinks);
  for (unsigned k = 0; k < n; ++k) {
    zeltsk_mgr_t *m = zeltsk_mgr_create();
    if (m == nullptr) {
      stop_managers(k);
      errno = ENOMEM;
      return -1;
    }
    // The virtual links are the library's.
    m->vlink_set = &g_lib_vlinks;
    m->cut = &g_lib_cut;
    // Without its threads the library would take sockets that never connect
    // and a stop that never ends: a start that fails leaves it unstarted, so
    // that its user fails at once and may try again.
    const int rc = mgr_start(m);
    if (rc != 0) {
      OX_LOG(1, "zeltsk_lib_init: the manager's threads did not start: %s", strerror(rc));
      zeltsk_mgr_dispose(&m);
      stop_managers(k);
      errno = rc;
      return -1;
    }
    g_mgrs[k] = m;
    g_mgr_count.store(k + 1, std::memory_order_release);
  }
  g_mgr = g_mgrs[0];
  g_init.store(true);
  return 0;
}

}  // namespace zsk

using namespace zsk;

extern "C" {

int zeltsk_lib_init(void) {
  return zsk_lib_init_managers(mgr_lib_count());
}

void zeltsk_lib_fini(void) {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  if (!g_init.load()) return;
  g_init.store(false);
  stop_managers(g_mgr_count.load());
}

zeltsk_socket_t *zeltsk_create(zeltsk_mgr_t *mgr) {
  zeltsk_mgr_t *m = mgr != nullptr ? mgr : mgr_lib_next();
  if (m == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  zeltsk_socket_t *s = zsk_create(m, &m->tmpl);
  if (s != nullptr) mgr_add_inactive(m, s);
  return s;
}

int zeltsk_bind(zeltsk_socket_t *s, const sockaddr *addr, socklen_t len) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  set_role_once(s, ZSK_ROLE_SERVER);
  sockaddr_storage a{};
  if (addr == nullptr || len == 0) {
    OX_LOG(4, "%sbind: No address specified. Using conf.", s->prefix);
    const int rc = opts_bindaddr(&a, &s->opts);
    if (rc != 0) {
      zelt_error(s->errp, ZELT_ERRNO_SOCK_INFO, "Error parsing bindaddr");
      errno = rc;
      return -1;
    }
  } else {
    memcpy(&a, addr, std::min<size_t>(len, sizeof a));
  }
  const zeltsk_opts_t *o = &s->opts;
  // The port is held with port reuse, so that a listener's members on the
  // library's other managers can join it (open_group).
  const int rc = bind_udp(s, a, opts_port_range(o), opts_port_reuse(o));
  if (rc != 0) {
    errno = s->err.sys_errno != 0 ? s->err.sys_errno : rc;
    return -1;
  }
  record_family(s, dg_addr_family(&s->dgio));
  return 0;
}

int zeltsk_bind_sas(zeltsk_socket_t *s, const sockaddr_storage *addr) {
  const socklen_t len = addr != nullptr ? sockaddr_len(addr->ss_family) : 0;
  return zeltsk_bind(s, addr != nullptr ? sa(*addr) : nullptr, len);
}

int zeltsk_listen(zeltsk_socket_t *s) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  if ((s->dgio.flags & DG_F_BOUND) == 0) {
    OX_LOG(1, "%smust bind before listen", s->prefix);
    errno = EDESTADDRREQ;
    return -1;
  }
  const unsigned n = std::min(g_mgr_count.load(std::memory_order_acquire), ZSK_GROUP_MEMBERS + 1);
  zsk_port_group_t *group = nullptr;
  if (const int rc = make_group(s, n, &group); rc != 0) {
    errno = rc;
    return -1;
  }
  if (start_listening(s, OX_LOG_INFO) != 0) return -1;
  if (group != nullptr) open_group(s, group, n);
  return 0;
}

zeltsk_socket_t *zeltsk_accept(zeltsk_socket_t *s, sockaddr *addr, socklen_t *len) {
  if (s == nullptr) return nullptr;
  if (!sock_state_test(s, ZSK_ST_LISTENING)) {
    zelt_error(s->errp, ZELT_ERRNO_ACCEPT, "Cannot accept on non-listening socket");
    errno = EINVAL;
    return nullptr;
  }
  zeltsk_socket_t *c = nullptr;
  {
    SockLock lock(s);
    c = take_waiting(s);
    // The members' children wait on their own queues; s stays readable while
    // any of them holds one (a member signals s after it queues one, under
    // s's mutex, so that a signal is never lost to this clear).
    bool more = s->accept_q.count != 0;
    for (zeltsk_socket_t *m : s->children->members) {
      if (m == nullptr || (c != nullptr && more)) continue;
      SockLock member(m);
      if (c == nullptr) c = take_waiting(m);
      if (m->accept_q.count != 0) {
        more = true;
      } else {
        fdev_clr_r(&m->fdev);
      }
    }
    if (more) {
      fdev_set_r(&s->fdev);
    } else {
      fdev_clr_r(&s->fdev);
    }
  }
  OX_LOG(4, "%saccepting [%s]", s->prefix, c != nullptr ? c->prefix : "NONE");
  if (c != nullptr && addr != nullptr) copy_out(c->peer, addr, len);
  return c;
}

zeltsk_socket_t *zeltsk_accept_sas(zeltsk_socket_t *s, sockaddr_storage *addr) {
  socklen_t len = addr != nullptr ? sizeof *addr : 0;
  return zeltsk_accept(s, reinterpret_cast<sockaddr *>(addr), addr != nullptr ? &len : nullptr);
}

int zeltsk_accept_inline(zeltsk_socket_t *s) {
  if (s == nullptr || (s->dgio.flags & DG_F_BOUND) == 0) {
    if (s != nullptr) zelt_error(s->errp, ZELT_ERRNO_ACCEPT, "must bind before inline accept");
    errno = EDESTADDRREQ;
    return -1;
  }
  Waiter waiter(s);
  zsk_usr_init(s);
  dg_setup_responder(&s->dgio);
  {
    SockLock lock(s);
    sock_flag_set(s, ZSK_SF_SERVER);
    conn_protect(s);
    handshake_server_start(&s->hs, mgr_now(s->mgr));
  }
  mgr_add_active(s->mgr, s);
  SockLock lock(s);
  const int rc = connect_wait(s);
  if (rc != 0) {
    errno = s->err.sys_errno != 0 ? s->err.sys_errno : rc;
    return -1;
  }
  dg_peer(&s->dgio, &s->peer);
  return 0;
}

int zeltsk_connect(zeltsk_socket_t *s, const sockaddr *addr, socklen_t len) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  Waiter waiter(s);
  if (!address_fits(addr, len)) {
    zelt_error(s->errp, ZELT_ERRNO_ADDRNOTAVAIL, "zeltsk_connect: bad address argument.");
    errno = EINVAL;
    return -1;
  }
  zsk_usr_init(s);
  set_role_once(s, ZSK_ROLE_CLIENT);
  zeltsk_opts_t *o = &s->opts;
  opts_connect_peer(&s->peer, o, addr, len);
  int rc = dg_setup_connector(
      s->errp, &s->dgio, s->peer.ss_family, static_cast<int>(opts_udp_send_min(o)),
      static_cast<int>(opts_udp_send_max(o)), static_cast<int>(opts_udp_recv_min(o)),
      static_cast<int>(opts_udp_recv_max(o)));
  if (rc == 0) {
    char text[116] = "";
    ox_sockaddr_str_to(sa(s->peer), text, sizeof text, nullptr,
                       OX_SOCKADDR_ADDR | OX_SOCKADDR_PORT);
    OX_LOG(4, "%sConnecting to %s", s->prefix, text);
    rc = dg_connect(s->errp, &s->dgio, sa(s->peer));
  }
  if (rc != 0) {
    memset(&s->peer, 0, sizeof s->peer);
    errno = rc;
    return -1;
  }
  record_family(s, s->peer.ss_family);
  bool nonblock = false;
  {
    SockLock lock(s);
    const uint64_t now = mgr_now(s->mgr);
    s->last_rx = now;
    dg_dontfragment(&s->dgio, 1);
    if (opts_isset(o, ZSK_OPT_OFFER)) {
      conn_protect(s);
      connini_start(&s->connini, static_cast<int32_t>(opts_probe_rate_kbps(o)), CONNINI_TIMEOUT,
                    opts_uuid_str(o), now);
    } else {
      // The cipher the caller chose is proposed; without one, none.
      if (!opts_isset(o, ZSK_OPT_CIPHER)) set_cipher_none(s);
      conn_protect(s);
      handshake_client_start(&s->hs, zsk_connect_deadline_ms(), now);
    }
    zsk_timer_arm(&s->inactivity_tmr, now);
    // In non-blocking mode the outcome is told later, once, through the
    // pending error, when the signal descriptor has become writable.
    nonblock = (s->mode.load() & ZSK_MODE_NONBLOCK) != 0;
    if (nonblock) sock_state_set(s, ZSK_ST_CONNECTING);
  }
  mgr_add_active(s->mgr, s);
  if (nonblock) {
    errno = EINPROGRESS;
    return -1;
  }
  {
    SockLock lock(s);
    rc = connect_wait(s);
  }
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}

int zeltsk_connect_sas(zeltsk_socket_t *s, const sockaddr_storage *addr) {
  const socklen_t len = addr != nullptr ? sockaddr_len(addr->ss_family) : 0;
  return zeltsk_connect(s, addr != nullptr ? sa(*addr) : nullptr, len);
}

int64_t zeltsk_read(zeltsk_socket_t *s, void *buf, int len) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  return conn_usr_read(s, buf, len);
}

int64_t zeltsk_write(zeltsk_socket_t *s, const void *buf, int len) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  return conn_usr_write(s, buf, len);
}

int zeltsk_shutdown(zeltsk_socket_t *s, int how) {
  if (s == nullptr || how < 0 || how > 2) return -1;
  {
    SockLock lock(s);
    if (sock_state_test(s, ZSK_ST_LISTENING)) {
      // A listener stops rotating its cookie keys, and its summaries of what
      // its half-open children met. Its stream carries no data and is left
      // alone: the listener's readiness tells whether a connection waits in
      // the accept queue, which the receive thread fills under this lock,
      // and no other lock may write it.
      handshake_stop(&s->hs);
      zsk_ho_log_stop(&s->children->ho_log);
      return 0;
    }
  }
  // The data source learns of the shutdown before the sender is woken, so
  // that the sender finds the final block marked the moment it runs.
  conn_usr_shutdown(s, how);
  SockLock lock(s);
  conn_shutdown_dirs(s, how);
  return 0;
}

int zeltsk_close(zeltsk_socket_t *s) {
  if (s == nullptr) return 0;
  bool abort = false;
  {
    SockLock lock(s);
    // An abortive close ends the connection at once: no final block marks
    // the end of what was written, so the peer's reader sees the stream cut
    // (ECONNRESET), and one close tells a peer that knows the session. A
    // connect still under way ends the same way: nobody will use what it
    // would set up, and its deadlines must not hold the socket (and a stop
    // of the library) for half a minute.
    abort = (sock_flag_test(s, ZSK_SF_ABORT_ON_CLOSE) && !sock_state_test(s, ZSK_ST_LISTENING)) ||
            zsk_connecting(s);
    s->usr.flags |= ZSK_USR_CLOSED | (abort ? ZSK_USR_ABORTED : 0);
    if (abort) zsk_abort(s);
  }
  if (!abort) zeltsk_shutdown(s, 2);
  {
    SockLock lock(s);
    // A connection ends through its close exchange, once both directions
    // are done; the threads free it when it has finished.
    sock_state_clear(s, ZSK_ST_LISTENING);
  }
  // A listener's group goes with it.
  zeltsk_socket_t *members[ZSK_GROUP_MEMBERS];
  const unsigned n = sock_is_listener(s) ? group_members(s, members) : 0;
  mgr_request_close(s->mgr, s);
  for (unsigned k = 0; k < n; ++k) zeltsk_close(members[k]);
  return 0;
}

int zeltsk_fd(zeltsk_socket_t *s) {
  return s != nullptr ? s->fdev.user : -1;
}

int zeltsk_errno(void) {
  return errno;
}

int zeltsk_getpeer(zeltsk_socket_t *s, sockaddr *addr, socklen_t *len) {
  if (s != nullptr) copy_out(s->peer, addr, len);
  return 0;
}

int zeltsk_getpeer_sas(zeltsk_socket_t *s, sockaddr_storage *addr) {
  socklen_t len = addr != nullptr ? sizeof *addr : 0;
  return zeltsk_getpeer(s, reinterpret_cast<sockaddr *>(addr), &len);
}

int zeltsk_getname(zeltsk_socket_t *s, sockaddr *addr, socklen_t *len) {
  if (s == nullptr) return EBADF;
  sockaddr_storage a{};
  const int rc = dg_name(&s->dgio, &a);
  if (rc != 0) return rc;
  copy_out(a, addr, len);
  return 0;
}

int zeltsk_getname_sas(zeltsk_socket_t *s, sockaddr_storage *addr) {
  socklen_t len = addr != nullptr ? sizeof *addr : 0;
  return zeltsk_getname(s, reinterpret_cast<sockaddr *>(addr), &len);
}

int zeltsk_connect_by_name(zeltsk_socket_t *s, const char *host, void *arg1, void *arg2) {
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  sockaddr_storage a{};
  char msg[256] = "";
  const int rc = ox_sockaddr_resolve(msg, sizeof msg, &a, host, arg1, arg2);
  if (rc != 0) {
    zelt_error(s->errp, ZELT_ERRNO_ADDRNOTAVAIL, "Error resolving peer.");
    errno = rc;
    return -1;
  }
  return zeltsk_connect_sas(s, &a);
}

}  // extern "C"
