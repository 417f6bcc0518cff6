/*
 * Helpers that sit between the transport and the socket, string, file and thread wrappers, mostly
 * reporting failure as an errno-style return value. Address texts go through _split_host_port
 * first; ox_sockaddr_resolve then hands the pieces to the resolver, while ox_sockaddr_from_str
 * parses a numeric address and port. In both, the family already stored in the address steers the
 * work, so the caller must set it beforehand. The thread pool shares one queue under one mutex:
 * submit adds a job and signals, a worker runs it unlocked, and dispose stops and joins the
 * workers before freeing.
 */
#include "platform_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxfile.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxsockaddr.h"
#include "oxplatform/oxstring.h"
#include "oxplatform/oxsynchron.h"
#include "oxplatform/oxthread.h"
#include "platform.h"

namespace zsk {
namespace {

void port_family(const sockaddr_storage &a, uint16_t *port, int *family) {
  if (family != nullptr) *family = a.ss_family;
  if (port != nullptr) *port = sockaddr_port(a);
}

void set_path(sockaddr_storage *addr, const char *text) {
  auto *un = reinterpret_cast<sockaddr_un *>(addr);
  un->sun_family = AF_UNIX;
  // strncpy writes no terminator when the text fills the field, so the last byte is set by hand.
  strncpy(un->sun_path, text, sizeof un->sun_path - 1);
  un->sun_path[sizeof un->sun_path - 1] = '\0';
}

}  // namespace

// The outputs are written only on success; after an error they keep the caller's values.
int ox_sock_port(const ox_sock_t *s, uint16_t *port, int *family) {
  sockaddr_storage a{};
  const int rc = ox_sock_name(s, &a);
  if (rc == 0) port_family(a, port, family);
  return rc;
}

int ox_sock_peer_port(const ox_sock_t *s, uint16_t *port, int *family) {
  sockaddr_storage a{};
  const int rc = ox_sock_peer(s, &a);
  if (rc == 0) port_family(a, port, family);
  return rc;
}

int ox_sock_sendto(const ox_sock_t *s, const void *buf, size_t len, int flags, const sockaddr *addr,
                   size_t *sent) {
  // A zero length also turns the address into null below, so the pair passed to sendto stays
  // consistent.
  const socklen_t alen = addr != nullptr ? sockaddr_len(addr->sa_family) : 0;
  const ssize_t n = sendto(s->fd, buf, len, flags, alen != 0 ? addr : nullptr, alen);
  if (n < 0) return errno;
  if (sent != nullptr) *sent = static_cast<size_t>(n);
  return 0;
}

int udp_err_is_irrecoverable(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case EMSGSIZE:
    case ECONNRESET:
    case ENOBUFS:
    case ENOTCONN:
      return 0;
    default:
      return 1;
  }
}

// *port points into text, and *host into either text or scratch, so both buffers must outlive the
// results. "[2001:db8::1]:443" gives the host "2001:db8::1" and the port "443". Brackets come off
// only when "]:" follows the address; "[::1]" alone is returned unchanged.
void _split_host_port(const char *text, const char **host, const char **port, char *scratch) {
  *host = text;
  *port = nullptr;
  const char *cut = nullptr;
  const char *from = text;
  if (const char *close = strstr(text, "]:")) {
    const char *open =
        static_cast<const char *>(memchr(text, '[', static_cast<size_t>(close - text)));
    // Without an opening bracket before "]:" the text is not a bracketed address, so "x]:5" stays
    // whole with no port.
    if (open == nullptr) return;
    from = open + 1;
    cut = close;
    *port = close + 2;
  } else {
    const char *colon = strchr(text, ':');
    if (colon == nullptr || strchr(colon + 1, ':') != nullptr) return;  // none, or bare IPv6
    cut = colon;
    *port = colon + 1;
  }
  const size_t n = static_cast<size_t>(cut - from);
  // scratch holds 256 bytes, so 255 characters plus the terminator is the limit. The port found
  // above is withdrawn, because the host is still the whole text including that port.
  if (n > 255) {
    *port = nullptr;
    return;
  }
  memcpy(scratch, from, n);
  scratch[n] = '\0';
  *host = scratch;
}

// msg is written only on failure. The address is both input and output: its family is read before
// the lookup stores a result there.
int ox_sockaddr_resolve(char *msg, size_t msg_size, sockaddr_storage *addr, const char *text,
                        void *, void *) {
  const int noname = ox_sockaddr_ietferror2errno(EAI_NONAME);
  if (text == nullptr) {
    snprintf(msg, msg_size, "Host must be specified.");
    return noname;
  }
  char scratch[256];
  const char *host = nullptr, *port = nullptr;
  _split_host_port(text, &host, &port, scratch);
  // This check comes before the family is looked at, so an empty text is refused for AF_UNIX too.
  if (host[0] == '\0') {
    snprintf(msg, msg_size, "Host must be non-zero length.");
    return noname;
  }
  const int family = addr->ss_family;
  if (family == AF_UNIX) {
    // The path is the unsplit text, so a colon in it is kept.
    set_path(addr, text);
    return 0;
  }
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
    OX_LOG(1, "ox_sockaddr_resolve: Bad family.");
    snprintf(msg, msg_size, "Bad address family %d", family);
    return EINVAL;
  }
  int eai = 0;
  // port is passed on as text, or as null when none was given. The resolver's own code in eai
  // picks the message, while rc is what the caller gets.
  const int rc = ox_sock_resolve_first(host, port, family, addr, &eai);
  if (eai == EAI_NONAME) {
    snprintf(msg, msg_size, "Cannot resolve %s: Unknown host", host);
  } else if (eai != 0) {
    snprintf(msg, msg_size, "%s", gai_strerror(eai));
  } else if (rc != 0) {
    snprintf(msg, msg_size, "name resolution returned bad family value %d", addr->ss_family);
  }
  return rc;
}

// Only the family and address are stored; the port field keeps its previous content.
int ox_sockaddr_set_addr(sockaddr_storage *addr, const char *text) {
  if (text == nullptr) return EINVAL;
  const int family = addr->ss_family;
  if (family == AF_UNIX) {
    set_path(addr, text);
    return 0;
  }
  if (family == AF_INET || family == AF_UNSPEC) {
    auto *in = reinterpret_cast<sockaddr_in *>(addr);
    in_addr a{};
    if (strcmp(text, "0") == 0 || inet_pton(AF_INET, text, &a) == 1) {
      in->sin_family = AF_INET;
      in->sin_addr = a;  // "0" leaves the wildcard
      return 0;
    }
    // A set AF_INET stops here, while an unset family goes on to try the same text as IPv6.
    if (family == AF_INET) return EINVAL;
  } else if (family != AF_INET6) {
    return EINVAL;
  }
  // An IPv6 text, with a scope suffix cut off on a copy.
  const char *pct = strchr(text, '%');
  const size_t n = pct != nullptr ? static_cast<size_t>(pct - text) : strlen(text);
  // inet_pton needs a terminated string and does not accept a scope, so "fe80::1%eth0" is parsed
  // from a copy holding "fe80::1".
  char *copy = static_cast<char *>(malloc(n + 1));
  if (copy == nullptr) return ENOMEM;
  memcpy(copy, text, n);
  copy[n] = '\0';
  in6_addr a6{};
  const int ok = inet_pton(AF_INET6, copy, &a6);
  free(copy);
  if (ok != 1) return EINVAL;
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(addr);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = a6;
  return 0;
}

int ox_sockaddr_from_str(sockaddr_storage *addr, const char *text) {
  if (text == nullptr) return EINVAL;
  const int family = addr->ss_family;
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
    return ox_sockaddr_set_addr(addr, text);
  char scratch[256];
  const char *host = nullptr, *port = nullptr;
  _split_host_port(text, &host, &port, scratch);
  // The address goes first because it settles an unset family before the port is stored. A port
  // rejected below therefore leaves the new address in *addr.
  int rc = ox_sockaddr_set_addr(addr, host);
  if (rc != 0 || port == nullptr) return rc;
  char *end = nullptr;
  // strtoul reports overflow through errno and does not clear it on success, so an older value
  // would look like a failure.
  errno = 0;
  const unsigned long p = strtoul(port, &end, 10);
  // An empty port, as in "host:", and trailing characters, as in "8x", are both refused.
  if (port[0] == '\0' || *end != '\0' || errno != 0 || p > 65535) return EINVAL;
  return ox_sock_set_port(reinterpret_cast<sockaddr *>(addr), static_cast<uint16_t>(p));
}

int ox_getopt_check_arg(char *msg, const char *opt, const char *arg, const char *const *choices) {
  int found = -1, matches = 0;
  const size_t n = arg != nullptr ? strlen(arg) : 0;
  // An empty or null arg has n 0 and skips the loop; otherwise it would be a prefix of every
  // choice. It is then reported as "bad".
  for (int i = 0; n > 0 && choices[i] != nullptr; ++i) {
    if (strncasecmp(choices[i], arg, n) == 0) {
      found = i;
      ++matches;
    }
  }
  if (matches == 1) return found;
  constexpr size_t kMsg = 512;
  // off carries the write position from one append to the next, so the message grows in place.
  uint64_t off = 0;
  msg[0] = '\0';
  ox_str_printf_to(msg, kMsg, &off, "%s argument to --%s; need ",
                   matches == 0 ? "bad" : "ambiguous", opt);
  for (int i = 0; choices[i] != nullptr; ++i)
    ox_str_printf_to(msg, kMsg, &off, "%s%s", i == 0 ? "{" : "|", choices[i]);
  ox_str_to(msg, "}", kMsg, &off);
  return -1;
}

int ox_file_contents(const char *path, void *buf, uint64_t *len) {
  ox_file_t f;
  ox_file_init(&f);
  int rc = ox_file_openread(path, &f);
  if (rc != 0) return rc;
  // *len is the capacity on entry and the count on return. It is updated after each read, so an
  // error midway still reports the bytes already in buf. A failed open returns earlier and leaves
  // it alone.
  const uint64_t cap = *len;
  uint64_t got = 0;
  *len = 0;
  for (;;) {
    if (got == cap) {
      // Full: the end is reached only when nothing more can be read.
      char probe;
      uint64_t n = 0;
      rc = ox_file_read(&f, &probe, 1, &n);
      // A file of exactly cap bytes succeeds, because the probe reads nothing; one more byte makes
      // it OX_EBUFFER.
      if (rc == 0 && n > 0) rc = OX_EBUFFER;
      break;
    }
    uint64_t n = 0;
    rc = ox_file_read(&f, static_cast<char *>(buf) + got, cap - got, &n);
    if (rc != 0 || n == 0) break;
    got += n;
    *len = got;
  }
  ox_file_close(&f);
  return rc;
}

// Each row is built whole in text and then appended. With a null off, writing starts at the
// beginning of buf. Zero len returns 0 without touching buf.
int ox_str_hex_canonical_to(char *buf, size_t size, uint64_t *off, const void *bytes, size_t len) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  uint64_t local = 0;
  uint64_t *o = off != nullptr ? off : &local;
  // Four bytes stay in reserve for the " ..." of a dump that does not fit.
  const size_t cap = size > 4 ? size - 4 : 0;
  for (size_t line = 0; line < len; line += 16) {
    // A row with an eight-digit offset takes 79 characters: 9 for the offset and space, 49 for the
    // hex columns, 3 for the opening bar, 16 for the text and 2 for the end. Even a 20-digit
    // offset needs only 92 bytes with the terminator.
    char text[96];
    // The offset is printed in decimal, so the second row starts with 00000016.
    int k = snprintf(text, sizeof text, "%08zu ", line);
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) text[k++] = ' ';
      k += line + i < len ? snprintf(text + k, sizeof text - k, " %02x", p[line + i])
                          : snprintf(text + k, sizeof text - k, "   ");
    }
    k += snprintf(text + k, sizeof text - k, "  |");
    for (size_t i = 0; i < 16; ++i) {
      const uint8_t c = line + i < len ? p[line + i] : ' ';
      text[k++] = line + i < len ? (c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.') : ' ';
    }
    text[k++] = '|';
    text[k++] = '\n';
    text[k] = '\0';
    const int rc = cap > 0 ? ox_str_to(buf, text, cap, o) : OX_EBUFFER;
    if (rc != 0) {
      // The marker is appended against the full size, which opens up the four reserved bytes.
      if (size > 0) ox_str_to(buf, " ...", size, o);
      return rc == EINVAL ? EINVAL : OX_EBUFFER;
    }
  }
  return 0;
}

void *ox_dup(const void *p, size_t n) {
  if (p == nullptr || n == 0) return nullptr;
  void *q = malloc(n);
  if (q != nullptr) memcpy(q, p, n);
  return q;
}

// A pool: its workers and its queue, guarded by one mutex.
struct ox_thrpool_t {
  struct Job {
    ox_thrpool_fn_t fn;
    void *arg;
  };
  // stop tells the workers to leave.
  std::atomic<bool> stop{false};
  // Guards jobs and is the mutex cond is tied to. Dispose also sets stop under it, so a worker
  // cannot miss the wakeup between testing stop and starting to wait.
  ox_mutex_t mutex;
  ox_cond_t cond;
  // threads holds every worker spawned.
  std::vector<ox_thread_t> threads;
  // jobs is the queue, first in first out.
  std::deque<Job> jobs;
};

// The mutex is held except while waiting or running a job. stop is tested before the queue, so
// jobs still queued at that moment are not run.
void *_tp_spin(void *arg) {
  auto *pool = static_cast<ox_thrpool_t *>(arg);
  ox_mutex_acquire(&pool->mutex);
  while (!pool->stop.load()) {
    if (pool->jobs.empty()) {
      // After a wakeup both conditions are tested again, since another worker may have taken the
      // job.
      ox_cond_wait(&pool->cond);
      continue;
    }
    // The job is copied because pop_front destroys the queue's element.
    const ox_thrpool_t::Job job = pool->jobs.front();
    pool->jobs.pop_front();
    // Running unlocked lets other workers proceed and lets a job submit further jobs.
    ox_mutex_release(&pool->mutex);
    job.fn(job.arg);
    ox_mutex_acquire(&pool->mutex);
  }
  ox_mutex_release(&pool->mutex);
  return nullptr;
}

int ox_thrpool_create(ox_thrpool_t **out, int n) {
  auto *pool = new (std::nothrow) ox_thrpool_t;
  if (pool == nullptr) return ENOMEM;
  ox_mutex_init(&pool->mutex);
  ox_cond_init(&pool->cond, &pool->mutex);
  try {
    // Reserving before any thread starts means push_back below cannot throw while workers already
    // use the pool.
    pool->threads.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  } catch (const std::bad_alloc &) {
    ox_cond_destroy(&pool->cond);
    ox_mutex_destroy(&pool->mutex);
    delete pool;
    return ENOMEM;
  }
  // New workers block on this mutex until the thread list is complete.
  ox_mutex_acquire(&pool->mutex);
  for (int i = 0; i < n; ++i) {
    ox_thread_t t;
    if (ox_thread_spawn(&t, _tp_spin, pool) != 0) continue;  // one worker fewer
    pool->threads.push_back(t);
  }
  ox_mutex_release(&pool->mutex);
  *out = pool;
  return 0;
}

int ox_thrpool_submit(ox_thrpool_t *pool, ox_thrpool_fn_t fn, void *arg) {
  const int rc = ox_mutex_acquire(&pool->mutex);
  if (rc != 0) return rc;
  int result = 0;
  if (pool->stop.load()) {
    result = ENOMEM;
  } else {
    try {
      pool->jobs.push_back({fn, arg});
      // One job needs one worker, so a single waiter is woken.
      ox_cond_signal(&pool->cond);
    } catch (const std::bad_alloc &) {
      result = ENOMEM;
    }
  }
  ox_mutex_release(&pool->mutex);
  return result;
}

// Polls until the queue is empty. Jobs already taken by a worker may still be running on return;
// joining in dispose is what waits for them.
int ox_thrpool_flush(ox_thrpool_t *pool) {
  for (;;) {
    ox_mutex_acquire(&pool->mutex);
    const bool empty = pool->jobs.empty();
    ox_mutex_release(&pool->mutex);
    if (empty) return 0;
    ox_thread_sleep(20);
  }
}

// A worker in the middle of a job finishes it before seeing stop. This must not be called from a
// job, since the worker would have to join itself.
void ox_thrpool_dispose(ox_thrpool_t **pp) {
  ox_thrpool_t *pool = *pp;
  if (pool == nullptr) return;
  ox_mutex_acquire(&pool->mutex);
  pool->stop.store(true);
  ox_cond_signal_all(&pool->cond);
  ox_mutex_release(&pool->mutex);
  for (ox_thread_t t : pool->threads) ox_thread_join(t);
  ox_cond_destroy(&pool->cond);
  ox_mutex_destroy(&pool->mutex);
  delete pool;
  *pp = nullptr;
}

}  // namespace zsk
