// The datagram I/O seam of the manager: the readiness set of its UDP
// descriptors and batched receive and send on them go through this table, one
// indirect call per batch. The real table calls epoll, recvmmsg and sendmmsg;
// tests put an in-memory wire in its place. Nothing a peer sees depends on
// which is used.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdint>

namespace zsk {

struct zsk_dgram_io_t {
  // watch is epoll_ctl(2) on the manager's readiness set `set` (an epoll
  // descriptor; a table of its own may keep its members under that number):
  // op EPOLL_CTL_ADD enters descriptor fd with key, which wait hands back
  // while fd is readable (an fd already there takes the new key), and
  // EPOLL_CTL_DEL takes it out. 0, or -1 with errno.
  int (*watch)(void *ctx, int set, int op, int fd, void *key);
  // wait is epoll_wait(2) on set, level-triggered, with a time-out in ms: the
  // keys of up to max readable members (or members in error) in keys, their
  // number (0 at the time-out), or -1 with errno. Only members are looked
  // at, so its cost follows what is ready, not what is watched.
  int (*wait)(void *ctx, int set, void **keys, unsigned max, int timeout_ms);
  // recv_batch is recvmmsg(2) with MSG_WAITFORONE and no time-out: the number
  // of messages received (msg_len and msg_hdr.msg_flags filled, the sender in
  // msg_name), or -1 with errno. It sets *clock_ns to the time on the clock
  // of the arrival stamps (stamp), read once the receive returned: a stamped
  // datagram waited that less its stamp before it was read.
  int (*recv_batch)(void *ctx, int fd, mmsghdr *msgs, unsigned n, uint64_t *clock_ns);
  // send_batch is sendmmsg(2): the number of messages sent from the first, or
  // -1 with errno when the first was refused.
  int (*send_batch)(void *ctx, int fd, mmsghdr *msgs, unsigned n);
  // ctx is handed to every call.
  void *ctx;
  // segments is the most datagrams send_batch takes as one message with a
  // segment size (UDP_SEGMENT) to cut it by; 0 or 1: it takes none.
  unsigned segments;
  // gro (null: never) asks descriptor fd to hand over runs of datagrams of
  // one sender as one message, with their size in the control data
  // (UDP_GRO): 0, or -1 with errno when it will not; recv_batch then
  // delivers such messages on fd.
  int (*gro)(void *ctx, int fd);
  // drops (null: never known) is the number of datagrams the system has
  // dropped at descriptor fd so far, mostly for want of room in its receive
  // buffer; 0 when it cannot tell.
  uint64_t (*drops)(void *ctx, int fd);
  // stamp (null: never) asks descriptor fd to stamp each datagram with the
  // time it arrived, in the control data of its message (SO_TIMESTAMPNS, on
  // the realtime clock): 0, or -1 with errno when it will not.
  int (*stamp)(void *ctx, int fd);
};

// The table over the system calls.
const zsk_dgram_io_t *zsk_dgram_io_sys();
// The table a new manager takes: the system's unless another was set, as a
// test sets one (a lossy path over real sockets) before the library starts
// its global manager. Null sets the system's again; the table must outlive
// the managers that took it.
const zsk_dgram_io_t *zsk_dgram_io_default();
void zsk_dgram_io_set_default(const zsk_dgram_io_t *io);

// Randomness for the cookie keys: fills len bytes of buf; ctx is handed back.
struct zsk_rand_t {
  // fill writes len random bytes into buf.
  void (*fill)(void *ctx, void *buf, size_t len);
  // ctx is handed to fill.
  void *ctx;
};

// The cryptographic generator of the crypto library.
const zsk_rand_t *zsk_rand_sys();

// The library's randomness for session ids (UUIDs) and the sequence values
// of security parameters: the generator set last (null sets the system's
// again), process-wide. Tests inject a deterministic one; peers see no
// difference.
void zsk_random(void *buf, size_t len);
void zsk_random_set(const zsk_rand_t *r);
// A table that draws from zsk_random: a manager's default.
const zsk_rand_t *zsk_rand_lib();

}  // namespace zsk
