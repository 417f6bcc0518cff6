/*
 * Implements the zio_ calls over in-memory byte queues and gives each socket a Unix socket pair,
 * so that callers can really poll its descriptor. A connect joins the caller's socket to a new
 * child in the listener's accept queue; from then on a send appends to the peer's inbound queue
 * and a receive takes from the socket's own. Calls that change a socket's state run refresh, which
 * recomputes readiness and drives the pair to match. All state sits in one object behind one
 * non-recursive mutex: the public functions lock it, and the internal helpers expect it to be held
 * already.
 */
#include "fake_zio/fake_zio.h"

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

// The fake's socket record; the interface only ever sees it as an opaque
// handle.
struct fake_socket {
  // A client goes from fresh to connected, a listener from fresh through bound to listening, and a
  // child is made connected by its client's connect. zio_close leads to closed and zio_lib_fini to
  // freed; usable refuses both.
  enum class state { fresh, bound, listening, connected, closed, freed };

  state st = state::fresh;
  int user_fd = -1;      // user_fd is the end handed out as the signal descriptor.
  int internal_fd = -1;  // internal_fd is the end the fake drives readiness from.
  // readable and writable record what the pair was last driven to, not what the socket wants, so
  // that refresh makes system calls only on a change.
  bool readable = false;
  bool writable = true;  // a new pair is writable until the first refresh fills it
  // Set by signal_readable and cleared by the next zio_accept, whether or not a child was waiting.
  bool spurious_readable = false;
  bool broken_fd = false;
  uint16_t port = 0;  // port is the bound port of a listener.
  int domain = AF_INET;
  // Children are only referenced here; state_t::sockets owns them.
  std::deque<fake_socket *> accept_queue;
  // Stays set after the peer closes, so test it with usable before relying on it.
  fake_socket *peer = nullptr;
  // Bytes the peer sent and this socket has not read yet; the peer's window is measured against
  // their number.
  std::deque<char> inbound;
  bool eof = false;             // eof: the peer ended its sending direction.
  bool write_shut = false;      // write_shut: this socket ended its sending direction.
  bool abort_on_close = false;  // abort_on_close: SO_LINGER on with a zero time-out.
  bool nonblocking = false;     // nonblocking: zio_ioctl FIONBIO switched it on.
  bool connecting = false;      // connecting: a held connect is under way.
  // Limits what may wait in the peer's inbound queue, not in this socket's own.
  std::size_t window = std::size_t{1} << 20;
  // Handed out once through SO_ERROR, which sets it back to 0.
  int pending_error = 0;
  // The arrays here are indexed by op: 0 for recv, 1 for send. eagain counts down with each
  // refused call, while error stays and repeats.
  int eagain[2] = {0, 0};
  int error[2] = {0, 0};
  std::vector<int> lengths[2];
  std::vector<int> shutdowns;
};

extern "C" const zio_socket_t ZIO_INVALID_SOCKET = nullptr;

namespace {
fake_socket *as(zio_socket_t handle) {
  return static_cast<fake_socket *>(handle);
}
}  // namespace

namespace fake_zio {
namespace {

// Small buffers let set_writable fill or drain the pair in few steps.
constexpr int kPairBuffer = 4096;
const char kFill[1024] = {};
// Bound on the system calls one readiness change may take; a local stream pair
// settles within a few.
constexpr int kPairSteps = 1000;

struct connect_script {
  int connect_error;
  int pending_error;
  bool held;
};

struct state_t {
  std::mutex mutex;
  // Each record has its own allocation, so handles and peer pointers stay valid when the vector
  // grows. Closed sockets stay listed until reset, which is what lets misuse recognise a stale
  // handle.
  std::vector<std::unique_ptr<fake_socket>> sockets;
  lib_calls calls;
  zio_log_sink_t sink = nullptr;
  zio_log_level_t level = 3;
  int next_socket_error = 0;
  bool break_next_fd = false;
  std::map<uint16_t, connect_script> connect_scripts;
  std::vector<connect_call> connects;
};

state_t &g() {
  static state_t s;
  return s;
}

bool poll_writable(int fd) {
  // The zero time-out makes this a pure test that never blocks while the lock is held.
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// The readiness pair, driven like the transport's: one byte queued towards the
// user end makes it readable; the user end's sending direction stuffed full
// makes it not writable, drained makes it writable again.
void set_readable(fake_socket &s, bool on) {
  // A closed pair has user_fd -1 and is left alone.
  if (s.readable == on || s.user_fd < 0) return;
  char byte = 0;
  if (on) {
    // On failure the flag keeps its old value, so the next refresh tries again.
    if (send(s.internal_fd, &byte, 1, MSG_DONTWAIT) != 1) return;
  } else {
    // Takes the byte back from the very end the caller polls. At most one is ever queued, so one
    // successful read makes the end unreadable.
    for (int i = 0; i < kPairSteps && recv(s.user_fd, &byte, 1, MSG_DONTWAIT) != 1; ++i) {
    }
  }
  s.readable = on;
}

void set_writable(fake_socket &s, bool on) {
  if (s.writable == on || s.user_fd < 0) return;
  char scratch[1024];
  // Polls again after each step, because how many bytes tip the state depends on the kernel's
  // buffer accounting. The filler travels from the user end to the internal end, so it never makes
  // the user end readable.
  for (int i = 0; i < kPairSteps && poll_writable(s.user_fd) != on; ++i) {
    if (on) {
      recv(s.internal_fd, scratch, sizeof scratch, MSG_DONTWAIT);
    } else {
      send(s.user_fd, kFill, sizeof kFill, MSG_DONTWAIT);
    }
  }
  s.writable = on;
}

bool usable(const fake_socket *s) {
  return s && s->st != fake_socket::state::closed && s->st != fake_socket::state::freed;
}

// Brings the signal descriptor in line with what the socket holds.
void refresh(fake_socket &s) {
  using st = fake_socket::state;
  const int r = static_cast<int>(op::recv), w = static_cast<int>(op::send);
  // Sockets that are fresh, bound or still connecting keep both false.
  bool want_r = false, want_w = false;
  if (s.st == st::listening) {
    want_r = !s.accept_queue.empty() || s.spurious_readable;
  } else if (s.st == st::connected && !s.connecting) {
    // End of stream and a scripted error count as readable, since a receive would answer at once
    // instead of with EAGAIN.
    want_r = !s.inbound.empty() || s.eof || s.error[r] != 0;
    // Writable means that a send can take bytes or fail for good. An empty peer queue has room
    // whatever the window, matching the rule in zio_send.
    want_w = s.write_shut || s.error[w] != 0 || !usable(s.peer) || s.peer->inbound.empty() ||
             s.peer->inbound.size() < s.window;
  }
  set_readable(s, want_r);
  set_writable(s, want_w);
}

// Setting both ends to -1 makes a second call harmless, as when reset follows zio_close.
void close_pair(fake_socket &s) {
  for (int *fd : {&s.user_fd, &s.internal_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

fake_socket *create(int domain) {
  auto &st = g();
  auto s = std::make_unique<fake_socket>();
  s->domain = domain;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;  // errno set
  for (int fd : pair) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPairBuffer, sizeof kPairBuffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPairBuffer, sizeof kPairBuffer);
  }
  s->user_fd = pair[0];
  s->internal_fd = pair[1];
  // The flag is used up by the next socket created, which may also be the child that a connect
  // makes.
  s->broken_fd = std::exchange(st.break_next_fd, false);
  // The new pair starts out writable, so this first refresh stuffs it.
  refresh(*s);  // neither readable nor writable, as a new transport socket
  st.sockets.push_back(std::move(s));
  return st.sockets.back().get();
}

// A call on a handle the caller no longer owns: counted, and refused.
bool misuse(fake_socket *s) {
  if (usable(s)) return false;
  ++g().calls.misuses;
  return true;
}

// Gives 0 for a null address, one too short for its family, or another family; zio_connect refuses
// port 0 with EINVAL.
uint16_t port_of(const sockaddr *addr, socklen_t len) {
  if (addr == nullptr) return 0;
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in))
    return ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6))
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port);
  return 0;
}

// Ends the sending direction of `s` towards its peer.
void end_sending(fake_socket &s) {
  s.write_shut = true;
  if (usable(s.peer)) {
    // The peer still reads what is queued first, as zio_recv looks at eof last.
    s.peer->eof = true;
    refresh(*s.peer);
  }
  refresh(s);
}

}  // namespace

void reset() {
  auto &st = g();
  std::lock_guard lock(st.mutex);
  // The pairs must be closed by hand, since a record's destructor does not do it. Clearing the
  // list then leaves every handle from before dangling.
  for (auto &s : st.sockets) close_pair(*s);
  st.sockets.clear();
  st.calls = {};
  st.sink = nullptr;
  st.level = 3;
  st.next_socket_error = 0;
  st.break_next_fd = false;
  st.connect_scripts.clear();
  st.connects.clear();
}

lib_calls calls() {
  std::lock_guard lock(g().mutex);
  return g().calls;
}

zio_log_sink_t installed_sink() {
  std::lock_guard lock(g().mutex);
  return g().sink;
}

zio_log_level_t stored_log_level() {
  std::lock_guard lock(g().mutex);
  return g().level;
}

void emit(int level, const char *fmt, ...) {
  // The sink is fetched under the lock but called without it, so a sink that itself makes zio_
  // calls does not deadlock.
  zio_log_sink_t sink = installed_sink();
  if (sink == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  sink(level, __FILE__, __LINE__, fmt, ap);
  va_end(ap);
}

void fail_next_socket(int error) {
  std::lock_guard lock(g().mutex);
  g().next_socket_error = error;
}

void break_next_signal_fd() {
  std::lock_guard lock(g().mutex);
  g().break_next_fd = true;
}

void script_connect(uint16_t port, int connect_error, int pending_error, bool held) {
  std::lock_guard lock(g().mutex);
  // Replaces an earlier script for the port. It is not used up by a connect but holds until reset.
  g().connect_scripts[port] = {connect_error, pending_error, held};
}

void finish_connect(zio_socket_t handle, int pending_error) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  if (!usable(s) || !s->connecting) return;
  s->connecting = false;
  s->pending_error = pending_error;
  refresh(*s);
}

std::vector<connect_call> connects() {
  std::lock_guard lock(g().mutex);
  return g().connects;
}

void eagain(zio_socket_t handle, op o, int n) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  // Sets the count rather than adding to it, and deliberately skips refresh: the descriptor goes
  // on signalling while the calls answer EAGAIN.
  s->eagain[static_cast<int>(o)] = n;
}

void fail(zio_socket_t handle, op o, int error) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  s->error[static_cast<int>(o)] = error;
  refresh(*s);
}

void set_window(zio_socket_t handle, std::size_t bytes) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  s->window = bytes;
  refresh(*s);
}

void signal_readable(zio_socket_t handle) {
  fake_socket *listener = as(handle);
  std::lock_guard lock(g().mutex);
  listener->spurious_readable = true;
  refresh(*listener);
}

std::vector<int> lengths(zio_socket_t handle, op o) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  return s->lengths[static_cast<int>(o)];
}

std::vector<int> shutdowns(zio_socket_t handle) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  return s->shutdowns;
}

bool closed(zio_socket_t handle) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  // False again after zio_lib_fini, which moves every socket to freed.
  return s->st == fake_socket::state::closed;
}

zio_socket_t peer(zio_socket_t handle) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  return s->peer;
}

int signal_fd(zio_socket_t handle) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  // Ignores broken_fd, so it shows the real descriptor even where zio_get_signal_fd answers -1.
  return s->user_fd;
}

}  // namespace fake_zio

using fake_zio::g;
using fake_zio::op;
using sock_state = fake_socket::state;

extern "C" {

int zio_lib_init(void) {
  std::lock_guard lock(g().mutex);
  ++g().calls.init;
  return 0;
}

void zio_lib_fini(void) {
  std::lock_guard lock(g().mutex);
  ++g().calls.fini;
  // The library frees whatever is left when it stops; handles kept past this
  // point are dangling.
  for (auto &s : g().sockets) {
    fake_zio::close_pair(*s);
    // The record outlives this call, so later use of the handle is counted as a misuse instead of
    // touching released memory.
    s->st = sock_state::freed;
  }
}

const char *zio_lib_version(void) {
  return "1.1.1.fake";
}

zio_socket_t zio_socket(int domain, int type, int protocol) {
  auto &st = g();
  std::lock_guard lock(st.mutex);
  // The scripted error is used up by this call even if a bad argument replaces it below.
  int error = std::exchange(st.next_socket_error, 0);
  if (domain != AF_INET && domain != AF_INET6) {
    error = EAFNOSUPPORT;
  } else if (type != SOCK_STREAM) {
    error = EPROTOTYPE;
  } else if (protocol != IPPROTO_TCP) {
    error = EPROTONOSUPPORT;
  }
  if (error != 0) return errno = error, ZIO_INVALID_SOCKET;
  return fake_zio::create(domain);
}

int zio_bind(zio_socket_t handle, const struct sockaddr *addr, socklen_t addrlen) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  if (fake_zio::misuse(s)) return errno = EBADF, -1;
  if (s->st != sock_state::fresh || addr == nullptr) return errno = EINVAL, -1;
  s->port = fake_zio::port_of(addr, addrlen);
  s->st = sock_state::bound;
  return 0;
}

int zio_listen(zio_socket_t handle, int) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  if (fake_zio::misuse(s)) return errno = EBADF, -1;
  if (s->st != sock_state::bound) return errno = EDESTADDRREQ, -1;
  s->st = sock_state::listening;
  return 0;
}

zio_socket_t zio_accept(zio_socket_t handle, struct sockaddr *, socklen_t *) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  if (fake_zio::misuse(s)) return errno = EBADF, ZIO_INVALID_SOCKET;
  if (s->st != sock_state::listening) return errno = EINVAL, ZIO_INVALID_SOCKET;
  s->spurious_readable = false;
  zio_socket_t child = ZIO_INVALID_SOCKET;
  if (!s->accept_queue.empty()) {
    child = s->accept_queue.front();
    s->accept_queue.pop_front();
  }
  fake_zio::refresh(*s);  // an empty queue clears the listener's readability
  return child;
}

int zio_connect(zio_socket_t handle, const struct sockaddr *addr, socklen_t addrlen) {
  fake_socket *s = as(handle);
  auto &st = g();
  std::lock_guard lock(st.mutex);
  if (fake_zio::misuse(s)) return errno = EBADF, -1;
  const uint16_t port = fake_zio::port_of(addr, addrlen);
  // Logged before the checks, so refused connects are listed too, except those on an unusable
  // handle.
  st.connects.push_back({port, addrlen, s->nonblocking});
  if (s->st != sock_state::fresh || port == 0) return errno = EINVAL, -1;
  fake_zio::connect_script script{0, 0, false};
  auto scripted = st.connect_scripts.find(port);
  fake_socket *listener = nullptr;
  if (scripted != st.connect_scripts.end()) {
    // A script wins over a listener on the same port. With listener still null, a scripted success
    // has no peer, and sends on it fail with ECONNRESET.
    script = scripted->second;
  } else {
    for (auto &c : st.sockets)
      if (c->st == sock_state::listening && c->port == port && c->domain == addr->sa_family)
        listener = c.get();
    if (listener == nullptr) script.connect_error = ECONNREFUSED;
  }
  // The socket stays fresh here, so the caller may connect it again.
  if (script.connect_error != 0) return errno = script.connect_error, -1;
  s->st = sock_state::connected;
  s->pending_error = script.pending_error;
  // In blocking mode held has no effect and the connect succeeds at once.
  s->connecting = s->nonblocking && script.held;
  if (listener != nullptr) {
    fake_socket *child = fake_zio::create(s->domain);
    if (child == nullptr) return errno = ENOMEM, -1;
    child->st = sock_state::connected;
    child->peer = s;
    s->peer = child;
    listener->accept_queue.push_back(child);
    fake_zio::refresh(*child);
    fake_zio::refresh(*listener);
  }
  fake_zio::refresh(*s);
  // Answered even when the outcome is already settled; the descriptor is then writable at once and
  // SO_ERROR tells the result.
  if (s->nonblocking) return errno = EINPROGRESS, -1;
  return 0;
}

int64_t zio_recv(zio_socket_t handle, void *buf, int len) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  if (fake_zio::misuse(s)) return errno = EBADF, -1;
  const int r = static_cast<int>(op::recv);
  // Logged before validation, so refused lengths and calls answered with EAGAIN appear as well.
  s->lengths[r].push_back(len);
  if (len < 0 || buf == nullptr) return errno = EINVAL, -1;
  if (s->eagain[r] > 0) {
    --s->eagain[r];
    return errno = EAGAIN, -1;
  }
  // The order is data, then error, then end of stream, for which n stays 0. With 5 bytes queued
  // and an error set, receives of 3 return 3, then 2, then -1.
  int64_t n = 0;
  if (!s->inbound.empty()) {
    n = std::min<int64_t>(len, static_cast<int64_t>(s->inbound.size()));
    std::copy_n(s->inbound.begin(), n, static_cast<char *>(buf));
    s->inbound.erase(s->inbound.begin(), s->inbound.begin() + n);
    if (fake_zio::usable(s->peer)) fake_zio::refresh(*s->peer);  // window room for the sender
  } else if (s->error[r] != 0) {
    errno = s->error[r];
    n = -1;
  } else if (!s->eof) {
    errno = EAGAIN;
    n = -1;
  }
  fake_zio::refresh(*s);
  return n;
}

int64_t zio_send(zio_socket_t handle, const void *buf, int len) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  if (fake_zio::misuse(s)) return errno = EBADF, -1;
  const int w = static_cast<int>(op::send);
  s->lengths[w].push_back(len);
  if (len < 0 || buf == nullptr) return errno = EINVAL, -1;
  if (s->eagain[w] > 0) {
    --s->eagain[w];
    return errno = EAGAIN, -1;
  }
  if (s->error[w] != 0) return errno = s->error[w], -1;
  if (s->write_shut) return errno = ECONNRESET, -1;
  if (s->st != sock_state::connected) return errno = ENOTCONN, -1;
  fake_socket *p = s->peer;
  if (!fake_zio::usable(p)) return errno = ECONNRESET, -1;
  // All or nothing, as the transport takes one transmit buffer.
  if (!p->inbound.empty() && p->inbound.size() + static_cast<std::size_t>(len) > s->window) {
    // Cleared directly because refresh may see room: with a window of 10 and 4 bytes unread, a
    // send of 8 would make 12 and is refused, yet 4 is below 10. The peer's next read of data
    // refreshes this socket and makes it writable again.
    fake_zio::set_writable(*s, false);
    return errno = EAGAIN, -1;
  }
  const char *bytes = static_cast<const char *>(buf);
  p->inbound.insert(p->inbound.end(), bytes, bytes + len);
  fake_zio::refresh(*p);
  // These bytes may have used up the window: 4 unread plus 6 sent reach a window of 10, so the
  // send fits but the sender stops being writable.
  fake_zio::refresh(*s);
  return len;
}

int zio_shutdown(zio_socket_t handle, int how) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  if (fake_zio::misuse(s)) return errno = EBADF, -1;
  s->shutdowns.push_back(how);
  if (how < 0 || how > 2) return errno = EINVAL, -1;
  // 1 and 2 (SHUT_WR and SHUT_RDWR) end the sending direction; 0 is only logged.
  if (how >= 1) fake_zio::end_sending(*s);
  return 0;
}

int zio_close(zio_socket_t handle) {
  fake_socket *s = as(handle);
  auto &st = g();
  std::lock_guard lock(st.mutex);
  // A repeated close reports success, but misuse has counted it.
  if (fake_zio::misuse(s)) return 0;
  ++st.calls.closes;
  // The signal descriptor belongs to the library: whoever closed it first
  // took what was not theirs.
  if (s->user_fd >= 0 && fcntl(s->user_fd, F_GETFD) == -1) ++st.calls.misuses;
  if (s->st == sock_state::connected) {
    // An aborting close leaves eof unset on the peer, whose reader gets ECONNRESET once its queued
    // bytes are read.
    if (s->abort_on_close && fake_zio::usable(s->peer)) {
      // The stream is cut: the peer's reader is told of a reset.
      s->peer->error[static_cast<int>(op::recv)] = ECONNRESET;
      fake_zio::refresh(*s->peer);
    } else {
      fake_zio::end_sending(*s);
    }
  }
  // Children nobody accepted go with their listener.
  for (fake_socket *child : s->accept_queue) {
    // The child's peer is the connecting client, which now reads end of stream. These children do
    // not add to the close counter.
    if (fake_zio::usable(child->peer)) {
      child->peer->eof = true;
      fake_zio::refresh(*child->peer);
    }
    fake_zio::close_pair(*child);
    child->st = sock_state::closed;
  }
  s->accept_queue.clear();
  fake_zio::close_pair(*s);
  s->st = sock_state::closed;
  return 0;
}

int zio_errno(void) {
  return errno;
}

int zio_getsockopt(zio_socket_t handle, int level, int optname, void *optval, socklen_t *optlen) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  // The option and ioctl calls return the error code itself, not -1 with errno.
  if (fake_zio::misuse(s)) return EBADF;
  if (level != SOL_SOCKET || optname != SO_ERROR || optval == nullptr || optlen == nullptr ||
      *optlen < sizeof(int))
    return EINVAL;
  *static_cast<int *>(optval) = std::exchange(s->pending_error, 0);
  *optlen = sizeof(int);
  return 0;
}

int zio_setsockopt(zio_socket_t handle, int level, int optname, const void *optval,
                   socklen_t optlen) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  if (fake_zio::misuse(s)) return EBADF;
  if (optval == nullptr || level != SOL_SOCKET) return EINVAL;
  // Accepted without any effect.
  if (optname == SO_REUSEADDR) return 0;
  if (optname != SO_LINGER || optlen < sizeof(linger)) return EINVAL;
  const auto *l = static_cast<const linger *>(optval);
  // Only a linger that is on with time 0 arms the abort; any other setting disarms it.
  s->abort_on_close = l->l_onoff != 0 && l->l_linger == 0;
  return 0;
}

int zio_ioctl(zio_socket_t handle, unsigned long request, ...) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  if (fake_zio::misuse(s)) return EBADF;
  if (request != FIONBIO) return EINVAL;
  va_list ap;
  va_start(ap, request);
  const int *on = va_arg(ap, int *);
  va_end(ap);
  if (on == nullptr) return EINVAL;
  s->nonblocking = *on != 0;
  return 0;
}

int zio_get_signal_fd(zio_socket_t handle) {
  fake_socket *s = as(handle);
  std::lock_guard lock(g().mutex);
  if (fake_zio::misuse(s)) return errno = EBADF, -1;
  return s->broken_fd ? -1 : s->user_fd;
}

void zio_set_log_level(zio_log_level_t level) {
  std::lock_guard lock(g().mutex);
  // Level 5 is stored as 6 and anything negative as -1, so -7 becomes -1 while 3 stays 3.
  g().level = level == 5 ? 6 : level < 0 ? -1 : level;
}

zio_log_level_t zio_get_log_level(void) {
  std::lock_guard lock(g().mutex);
  return g().level;
}

int zio_set_log_sink(zio_log_sink_t sink) {
  std::lock_guard lock(g().mutex);
  ++g().calls.set_sink;
  // The first sink stays until reset: a later call, even with null, returns 0 and changes nothing.
  // Null gives ERANGE only while no sink is installed.
  if (g().sink != nullptr) return 0;
  if (sink == nullptr) return ERANGE;
  g().sink = sink;
  return 0;
}

}  // extern "C"
