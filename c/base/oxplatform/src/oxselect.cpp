// Select sets over poll. Members are kept sorted by descriptor in an array of
// poll records; each record's revents doubles as the member's "ready" mark, so
// a wait on a single set polls the member array in place with no copying.
#include "oxplatform/oxselect.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "oxplatform/oxassert.h"

namespace {

// What each kind of set waits for, and which reported events count as ready
// for it (the same classes the kernel's select uses).
constexpr short kReadWait = POLLIN;
constexpr short kReadReady = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWriteWait = POLLOUT;
constexpr short kWriteReady = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
constexpr short kExceptWait = POLLPRI;
constexpr short kExceptReady = POLLPRI;

pollfd *begin(const ox_select_set_t *s) {
  return s->members;
}
pollfd *end(const ox_select_set_t *s) {
  return s->members + s->count;
}

pollfd *find(const ox_select_set_t *s, int fd) {
  pollfd *it =
      std::lower_bound(begin(s), end(s), fd, [](const pollfd &p, int v) { return p.fd < v; });
  return it != end(s) && it->fd == fd ? it : nullptr;
}

void update_max(ox_select_set_t *s) {
  s->max_fd = s->count ? s->members[s->count - 1].fd : -1;
}

struct Role {
  ox_select_set_t *set;
  short wait;
  short ready;
};

// After a wait: reduce each member's revents to a ready mark for this set's
// role and return how many members are ready.
int settle(const Role &r) {
  int ready = 0;
  r.set->ready_max = -1;
  for (pollfd *p = begin(r.set); p != end(r.set); ++p) {
    p->revents = (p->revents & r.ready) ? 1 : 0;
    if (p->revents) {
      ++ready;
      r.set->ready_max = p->fd;
    }
  }
  return ready;
}

void clear_ready(const Role &r) {
  for (pollfd *p = begin(r.set); p != end(r.set); ++p) p->revents = 0;
  r.set->ready_max = -1;
}

bool any_invalid(const pollfd *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i].revents & POLLNVAL) return true;
  return false;
}

}  // namespace

extern "C" {

int ox_select_fd_zero(ox_select_set_t *set) {
  if (!set) {
    ox_assert_arg(0);
    return EINVAL;
  }
  // Only a set that vouches for itself owns its member list; anything else
  // may be stack garbage that must not be freed or reused.
  if (set->self != set) {
    set->members = nullptr;
    set->capacity = 0;
    set->self = set;
  }
  set->max_fd = -1;
  set->ready_max = -1;
  set->count = 0;
  return 0;
}

void ox_select_fd_fini(ox_select_set_t *set) {
  if (!set) return;
  if (set->self == set) std::free(set->members);
  set->self = nullptr;
  ox_select_fd_zero(set);
}

int ox_select_fd_set(int fd, ox_select_set_t *set) {
  if (!set || fd < 0) {
    ox_assert_arg(0);
    return EINVAL;
  }
  pollfd *it =
      std::lower_bound(begin(set), end(set), fd, [](const pollfd &p, int v) { return p.fd < v; });
  if (it != end(set) && it->fd == fd) {
    it->revents = 1;
    return 0;
  }
  const size_t at = static_cast<size_t>(it - begin(set));
  if (set->count == set->capacity) {
    const uint32_t cap = set->capacity ? set->capacity * 2 : 16;
    auto *grown = static_cast<pollfd *>(std::realloc(set->members, cap * sizeof(pollfd)));
    if (!grown) return ENOMEM;
    set->members = grown;
    set->capacity = cap;
  }
  pollfd *slot = set->members + at;
  std::move_backward(slot, end(set), end(set) + 1);
  *slot = pollfd{fd, 0, 1};  // a new member counts as ready until the first wait
  ++set->count;
  update_max(set);
  return 0;
}

int ox_select_fd_clr(int fd, ox_select_set_t *set) {
  if (!set || fd < 0) {
    ox_assert_arg(0);
    return EINVAL;
  }
  pollfd *p = find(set, fd);
  if (!p) return 0;
  std::move(p + 1, end(set), p);
  --set->count;
  update_max(set);
  if (set->ready_max == fd) {
    set->ready_max = -1;
    for (pollfd *q = begin(set); q != end(set); ++q)
      if (q->revents) set->ready_max = q->fd;
  }
  return 0;
}

int ox_select_fd_isset(int fd, const ox_select_set_t *set) {
  if (!set || fd < 0) {
    ox_assert_arg(0);
    return 0;
  }
  const pollfd *p = find(set, fd);
  return p && p->revents ? 1 : 0;
}

int ox_select_fd_atidx(int index, const ox_select_set_t *set) {
  if (!set || index < 0 || set->ready_max < 0) {
    ox_assert_arg(0);
    return 0;
  }
  return index;
}

int ox_select(ox_select_set_t *rd, ox_select_set_t *wr, ox_select_set_t *ex,
              const ox_timeval_t *timeout, int *count) {
  if (!count) {
    ox_assert_arg(0);
    return EINVAL;
  }
  Role roles[3];
  int nroles = 0;
  if (rd) roles[nroles++] = {rd, kReadWait, kReadReady};
  if (wr) roles[nroles++] = {wr, kWriteWait, kWriteReady};
  if (ex) roles[nroles++] = {ex, kExceptWait, kExceptReady};

  timespec ts{};
  if (timeout) {
    ts.tv_sec = static_cast<time_t>(timeout->tv_sec);
    ts.tv_nsec = static_cast<long>(timeout->tv_usec * 1000);
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec > 999999) {
      *count = -1;
      return EINVAL;
    }
  }

  // One set waits on its own member array. Several sets are joined in a
  // per-thread scratch array that only grows, so steady waits allocate nothing.
  pollfd *fds = nullptr;
  size_t nfds = 0;
  thread_local std::vector<pollfd> scratch;
  if (nroles == 1) {
    fds = roles[0].set->members;
    nfds = roles[0].set->count;
    for (pollfd *p = fds; p != fds + nfds; ++p) p->events = roles[0].wait;
  } else if (nroles > 1) {
    try {
      scratch.clear();
      for (int i = 0; i < nroles; ++i)
        for (pollfd *p = begin(roles[i].set); p != end(roles[i].set); ++p)
          scratch.push_back(pollfd{p->fd, roles[i].wait, 0});
    } catch (const std::bad_alloc &) {
      *count = -1;
      return ENOMEM;
    }
    fds = scratch.data();
    nfds = scratch.size();
  }

  const int n = ppoll(fds, nfds, timeout ? &ts : nullptr, nullptr);
  if (n < 0) {
    const int err = errno;
    for (int i = 0; i < nroles; ++i) clear_ready(roles[i]);
    *count = -1;
    return err;
  }
  if (nroles > 1) {
    const pollfd *src = fds;
    for (int i = 0; i < nroles; ++i)
      for (pollfd *p = begin(roles[i].set); p != end(roles[i].set); ++p)
        p->revents = (src++)->revents;
  }
  // A closed descriptor in the set fails the wait, as select does.
  for (int i = 0; i < nroles; ++i) {
    if (any_invalid(roles[i].set->members, roles[i].set->count)) {
      for (int j = 0; j < nroles; ++j) clear_ready(roles[j]);
      *count = -1;
      return EBADF;
    }
  }
  int ready = 0;
  for (int i = 0; i < nroles; ++i) ready += settle(roles[i]);
  *count = ready;
  return 0;
}

}  // extern "C"
