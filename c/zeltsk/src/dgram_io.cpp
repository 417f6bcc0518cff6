// The real datagram I/O of the manager: epoll, recvmmsg and sendmmsg. An
// epoll set has no descriptor limit, unlike select sets, and a wait costs what
// is ready: a thousand idle connections, each on a UDP socket of its own, cost
// the receive thread no more than one.
#include "dgram_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include <linux/sock_diag.h>

#include "oxcrypto/oxcrypto.h"
#include "rx_gro.h"
#include "rx_stamp.h"
#include "tx_wire.h"

namespace zsk {
namespace {

int sys_watch(void *, int set, int op, int fd, void *key) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = key;
  const int rc = epoll_ctl(set, op, fd, &ev);
  if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
    return epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev);
  return rc;
}

// Ready members per system call; a longer ready list is handed out over
// several waits, in turn (the kernel moves what it reported to the back).
constexpr unsigned kWaitBatch = 256;

int sys_wait(void *, int set, void **keys, unsigned max, int timeout_ms) {
  epoll_event ev[kWaitBatch];
  const int rc = epoll_wait(set, ev, static_cast<int>(std::min(max, kWaitBatch)), timeout_ms);
  // A signal cuts the wait short; the loop comes back at once.
  if (rc < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < rc; ++i) keys[i] = ev[i].data.ptr;
  return rc;
}

int sys_recv(void *, int fd, mmsghdr *msgs, unsigned n, uint64_t *clock_ns) {
  int rc;
  do {
    rc = recvmmsg(fd, msgs, n, MSG_WAITFORONE, nullptr);
  } while (rc < 0 && errno == EINTR);
  // Once per receive, not per datagram: the stamps of all it brought are
  // compared with this one reading.
  if (rc > 0) *clock_ns = rx_stamp_clock_ns();
  return rc;
}

int sys_send(void *, int fd, mmsghdr *msgs, unsigned n) {
  int rc;
  do {
    rc = sendmmsg(fd, msgs, n, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int sys_gro(void *, int fd) {
  return rx_gro_enable(fd);
}

int sys_stamp(void *, int fd) {
  return rx_stamp_enable(fd);
}

uint64_t sys_drops(void *, int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len <= SK_MEMINFO_DROPS * sizeof info[0])
    return 0;
  return info[SK_MEMINFO_DROPS];
}

void sys_fill(void *, void *buf, size_t len) {
  oxcrypto_generate_random_bytes(buf, static_cast<int>(len));
}

}  // namespace

const zsk_dgram_io_t *zsk_dgram_io_sys() {
  static const zsk_dgram_io_t io{sys_watch, sys_wait,  sys_recv,
                                 sys_send,  nullptr,   TX_WIRE_MAX_SEGMENTS,
                                 sys_gro,   sys_drops, sys_stamp};
  return &io;
}

namespace {
std::atomic<const zsk_dgram_io_t *> g_default_io{nullptr};
}  // namespace

const zsk_dgram_io_t *zsk_dgram_io_default() {
  const zsk_dgram_io_t *io = g_default_io.load(std::memory_order_acquire);
  return io != nullptr ? io : zsk_dgram_io_sys();
}

void zsk_dgram_io_set_default(const zsk_dgram_io_t *io) {
  g_default_io.store(io, std::memory_order_release);
}

const zsk_rand_t *zsk_rand_sys() {
  static const zsk_rand_t r{sys_fill, nullptr};
  return &r;
}

namespace {
std::atomic<const zsk_rand_t *> g_random{nullptr};
}  // namespace

void zsk_random(void *buf, size_t len) {
  const zsk_rand_t *r = g_random.load(std::memory_order_acquire);
  if (r == nullptr) r = zsk_rand_sys();
  r->fill(r->ctx, buf, len);
}

void zsk_random_set(const zsk_rand_t *r) {
  g_random.store(r, std::memory_order_release);
}

const zsk_rand_t *zsk_rand_lib() {
  static const zsk_rand_t r{[](void *, void *buf, size_t len) { zsk_random(buf, len); }, nullptr};
  return &r;
}

}  // namespace zsk
