#include "event.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "oxplatform/oxsocket.h"

namespace zsk {
namespace {

// Every message sent carries these bytes; nobody reads them.
const char kMsg[FDEV_MSG_LEN] = {};

// Attempts before a wait for the other end gives up: a message or buffer
// space that the kernel has accounted but not yet made visible shows up
// within a few yields.
constexpr int kRetries = 1000;

// The zero-time-out readiness of one descriptor of any number.
bool poll_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & events) != 0;
}

}  // namespace

void fdev_init(fdev_t *fd) {
  fd->user = -1;
  fd->internal = -1;
  fd->writable = 0;
  fd->readable = 0;
}

int fdev_open(fdev_t *fd) {
  ox_sock_t pair[2];
  const int rc = ox_sock_pair_unix(pair, SOCK_STREAM);
  if (rc != 0) return rc;
  const int one = 1, size = FDEV_BUF_LEN;
  for (const ox_sock_t &s : pair) {
    ox_sock_set_tcp_nodelay(&s, &one);  // refused by local sockets; harmless
    ox_sock_set_flag(&s, SOL_SOCKET, SO_SNDBUF, &size);
    ox_sock_set_flag(&s, SOL_SOCKET, SO_RCVBUF, &size);
  }
  fd->user = pair[0].fd;
  fd->internal = pair[1].fd;
  fd->writable = 1;
  fd->readable = 0;
  fdev_clr_w(fd);
  return 0;
}

void fdev_fini(fdev_t *fd) {
  if (fd->user == -1 && fd->internal == -1) return;
  const int zero = 0;
  for (int *end : {&fd->user, &fd->internal}) {
    ox_sock_t s{*end};
    if (s.fd == -1) continue;
    ox_sock_set_linger(&s, &zero);
    ox_sock_close(&s);
    *end = -1;
  }
}

int fdev_set_r(fdev_t *fd) {
  if (fd->readable != 0) return 0;
  const ssize_t n = send(fd->internal, kMsg, FDEV_MSG_LEN, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n <= 0) return -1;
  // Part of a message still makes the user end readable, and fdev_clr_r
  // drains whatever arrived; the caller learns that the message was cut.
  fd->readable = 1;
  return n == FDEV_MSG_LEN ? 0 : -1;
}

int fdev_clr_r(fdev_t *fd) {
  if (fd->readable == 0) return 0;
  char buf[FDEV_MSG_LEN];
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    const ssize_t n = recv(fd->user, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      // A message cut into pieces leaves its rest behind: take it too, so
      // the descriptor reads as unreadable.
      while (poll_fd(fd->user, POLLIN) && recv(fd->user, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      fd->readable = 0;
      return 0;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      fd->readable = 0;
      return -1;
    }
    sched_yield();
  }
  // No message came: let the flag say what the descriptor says.
  fd->readable = poll_fd(fd->user, POLLIN) ? 1 : 0;
  return -1;
}

int fdev_set_w(fdev_t *fd) {
  if (fd->writable != 0) return 0;
  char buf[FDEV_MSG_LEN];
  int idle = 0;
  while (!poll_fd(fd->user, POLLOUT)) {
    const ssize_t n = recv(fd->internal, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return -1;
    if (++idle == kRetries) return -1;
    sched_yield();
  }
  fd->writable = 1;
  return 0;
}

int fdev_clr_w(fdev_t *fd) {
  if (fd->writable == 0) return 0;
  int idle = 0;
  // Messages go out only while the user end reads as writable, so a send
  // always finds room and never blocks, whatever mode the descriptor is in.
  while (poll_fd(fd->user, POLLOUT)) {
    const ssize_t n = send(fd->user, kMsg, FDEV_MSG_LEN, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      fd->writable = 0;
      return -1;
    }
    if (++idle == kRetries) {
      fd->writable = 0;
      return -1;
    }
    sched_yield();
  }
  fd->writable = 0;
  return 0;
}

}  // namespace zsk
