// The socket calls on options and modes: getopt, setopt and their variants,
// fcntl, ioctl and the block-size query. The option store is read and written
// under the socket mutex, since the receive thread writes the proposal and the
// offer during the handshake.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "conn.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "sock.h"

using namespace zsk;

namespace {

class Locked {
 public:
  explicit Locked(zeltsk_socket_t *s) : s_(s) { ox_mutex_acquire(&s_->mutex); }
  ~Locked() { ox_mutex_release(&s_->mutex); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  zeltsk_socket_t *s_;
};

int errno_of(int rc) {
  return rc < 0 ? errno : 0;
}

// Writes the proposal (20) or the offer (21) as an option set in the store's
// negotiation encoding.
int get_set(zeltsk_socket_t *s, int opt, void *value, socklen_t *len) {
  if (value == nullptr || len == nullptr) return EINVAL;
  if (opt == ZSK_OPT_OFFER && (s->opts.flags & ZSK_OPT_OFFER_SET) == 0 &&
      (s->dgio.flags & DG_F_BOUND) == 0) {
    // The offer names the local address: an unbound socket is bound first.
    if (zeltsk_bind(s, nullptr, 0) != 0) return -1;
  }
  Locked lock(s);
  zelt_tlv_t *set = nullptr;
  if (opt == ZSK_OPT_PROPOSAL) {
    set = opts_proposal(&s->opts);
  } else {
    sockaddr_storage local{};
    dg_name(&s->dgio, &local);
    set = opts_offer(&s->opts, reinterpret_cast<const sockaddr *>(&local));
  }
  if (set == nullptr) return EINVAL;
  size_t n = *len;
  const int rc = zelt_tlv_encode(set, opts_negotiation_binfmt(&s->opts), value, &n);
  if (rc == 0) *len = static_cast<socklen_t>(n);
  return rc;
}

int get_transport(zeltsk_socket_t *s, int opt, void *value, socklen_t *len) {
  switch (opt) {
    case ZSK_OPT_BWMEAS:
    case ZSK_OPT_BINFMT:
      return OX_EUNIMPL;
    case ZSK_OPT_PROPOSAL:
    case ZSK_OPT_OFFER:
      return get_set(s, opt, value, len);
    case ZELTSK_OPT_RATE: {
      if (value == nullptr || len == nullptr || *len < 8) return EINVAL;
      const uint64_t rate = conn_rate(s);
      memcpy(value, &rate, 8);
      *len = 8;
      return 0;
    }
    case ZELTSK_OPT_PROGRESS: {
      if (value == nullptr || len == nullptr || *len < ZELTSK_PROGRESS_LEN) return EINVAL;
      uint64_t v[6];
      uint32_t w[2];
      conn_progress(s, v, w);
      memcpy(value, v, sizeof v);
      memcpy(static_cast<uint8_t *>(value) + sizeof v, w, sizeof w);
      *len = ZELTSK_PROGRESS_LEN;
      return 0;
    }
    case 0:
    case ZSK_OPT_RATE_REQUEST:
    case 17:
    case ZSK_OPT_CONF:
    case ZSK_OPT_PROBE_RATE:
    case ZSK_OPT_STATS_INTERVAL:
    case ZSK_OPT_VIOS:
      return EINVAL;
    default:
      break;
  }
  if (opt < 0 || opt > ZELTSK_OPT_PROGRESS) return EINVAL;
  if (len == nullptr) return EINVAL;
  Locked lock(s);
  size_t n = *len;
  const int rc = opts_get(&s->opts, opt, value, &n);
  *len = static_cast<socklen_t>(n);
  return rc;
}

int get_socket(zeltsk_socket_t *s, int opt, void *value, socklen_t *len) {
  if (opt == SO_REUSEADDR) {
    // Port reuse is what the caller asks about: the UDP socket holds its port
    // with SO_REUSEPORT, never with address reuse.
    if (value == nullptr || len == nullptr || *len < sizeof(int)) return EINVAL;
    int v = 0;
    const int rc = ox_sock_get_flag(&s->dgio.sock, SOL_SOCKET, SO_REUSEPORT, &v);
    if (rc == 0) memcpy(value, &v, sizeof v);
    return rc;
  }
  if (opt != SO_ERROR) return EINVAL;
  if (value == nullptr || len == nullptr || *len != sizeof(int)) return EINVAL;
  Locked lock(s);
  int v = s->err.code != 0 ? zsk_code_errno(s->err.code) : 0;
  if (sock_state_test(s, ZSK_ST_CONNECTING)) {
    // A non-blocking connect reports here what a blocking one returns: a
    // connection that ended before it was up failed, with or without a
    // recorded code. Under way, nothing is pending yet.
    const int outcome = zsk_connect_outcome(s);
    if (outcome >= 0) sock_state_clear(s, ZSK_ST_CONNECTING);
    v = outcome > 0 ? outcome : 0;
  }
  // The pending error is reported once.
  s->err.code = 0;
  memcpy(value, &v, sizeof v);
  return 0;
}

// Address reuse is accepted and ignored: a bound socket holds its port with
// port reuse whatever is asked here. SO_LINGER on with a zero time-out
// makes the coming close abortive, as it does for TCP: the peer's reader
// learns that the stream was cut instead of reading a clean end.
int set_socket(zeltsk_socket_t *s, int opt, const void *value, socklen_t len) {
  if (opt == SO_REUSEADDR) return 0;
  if (opt != SO_LINGER || len < sizeof(linger)) return EINVAL;
  linger l{};
  memcpy(&l, value, sizeof l);
  if (l.l_onoff != 0 && l.l_linger == 0) {
    sock_flag_set(s, ZSK_SF_ABORT_ON_CLOSE);
  } else {
    s->flags.fetch_and(static_cast<uint8_t>(~ZSK_SF_ABORT_ON_CLOSE), std::memory_order_acq_rel);
  }
  return 0;
}

// The rate request goes to the rate negotiation, whose state the receive
// thread changes too: under the socket mutex.
int set_rate_request(zeltsk_socket_t *s, const void *value, socklen_t len) {
  if (len < sizeof(zsk_rate_request_t)) return EINVAL;
  zsk_rate_request_t req;
  memcpy(&req, value, sizeof req);
  if ((req.flags & ~(ZSK_RATE_REQ_POLICY | ZSK_RATE_REQ_TARGET | ZSK_RATE_REQ_MIN)) != 0 ||
      req.flags == 0)
    return EINVAL;
  if ((req.flags & ZSK_RATE_REQ_POLICY) != 0 && (req.policy > 2 || req.priority > 2)) return EINVAL;
  Locked lock(s);
  return ctrl_set_rate(&s->ctrl, &req);
}

}  // namespace

extern "C" {

int zeltsk_getopt(zeltsk_socket_t *s, int level, int opt, void *value, socklen_t *len) {
  if (s == nullptr) return EINVAL;
  switch (level) {
    case 0:
      return errno_of(getsockopt(s->dgio.sock.fd, level, opt, value, len));
    case SOL_SOCKET:
      return get_socket(s, opt, value, len);
    case ZELTSK_LEVEL:
      return get_transport(s, opt, value, len);
    default:
      return EINVAL;
  }
}

int zeltsk_setopt(zeltsk_socket_t *s, int level, int opt, const void *value, socklen_t len) {
  if (s == nullptr || value == nullptr) return EINVAL;
  switch (level) {
    case 0:
      return errno_of(setsockopt(s->dgio.sock.fd, level, opt, value, len));
    case SOL_SOCKET:
      return set_socket(s, opt, value, len);
    case ZELTSK_LEVEL:
      break;
    default:
      return EINVAL;
  }
  if (opt == 0 || opt == 17 || opt == ZSK_OPT_PROBE_RATE || opt > ZSK_OPT_PASS_STRENGTH)
    return EINVAL;
  if (opt == ZSK_OPT_RATE_REQUEST) return set_rate_request(s, value, len);
  Locked lock(s);
  return opts_set(s->errp, &s->opts, opt, value, len);
}

int zeltsk_setopt_str(zeltsk_socket_t *s, int level, int opt, const char *text) {
  return zeltsk_setopt(s, level, opt, text,
                       text != nullptr ? static_cast<socklen_t>(strlen(text)) : 0);
}

int zeltsk_setopt_bool(zeltsk_socket_t *s, int level, int opt, int on) {
  return zeltsk_setopt(s, level, opt, &on, sizeof on);
}

int zeltsk_fcntl(zeltsk_socket_t *s, int cmd, ...) {
  if (s == nullptr) return EINVAL;
  va_list ap;
  va_start(ap, cmd);
  int rc = EINVAL;
  if (cmd == F_GETFL) {
    int *out = va_arg(ap, int *);
    if (out != nullptr) {
      *out = (s->mode.load() & ZSK_MODE_NONBLOCK) != 0 ? O_NONBLOCK : 0;
      rc = 0;
    }
  } else if (cmd == F_SETFL) {
    const int flags = va_arg(ap, int);
    if (flags == O_NONBLOCK) {
      OX_LOG(4, "%s setting nonblock", s->prefix);
      s->mode.fetch_or(ZSK_MODE_NONBLOCK);
      rc = 0;
    } else if (flags == 0) {
      s->mode.fetch_and(~ZSK_MODE_NONBLOCK);
      rc = 0;
    }
  }
  va_end(ap);
  return rc;
}

int zeltsk_ioctl(zeltsk_socket_t *s, unsigned long request, ...) {
  if (s == nullptr || request != FIONBIO) return EINVAL;
  va_list ap;
  va_start(ap, request);
  const int *on = va_arg(ap, int *);
  va_end(ap);
  if (on == nullptr) return EINVAL;
  if (*on != 0) {
    s->mode.fetch_or(ZSK_MODE_NONBLOCK);
  } else {
    s->mode.fetch_and(~ZSK_MODE_NONBLOCK);
  }
  return 0;
}

int zeltsk_stat(zeltsk_socket_t *s, uint32_t *out_block, uint32_t *in_block) {
  if (s == nullptr || out_block == nullptr || in_block == nullptr) return EINVAL;
  Locked lock(s);
  *out_block = s->out_block_sz;
  *in_block = s->in_block_sz;
  return 0;
}

}  // extern "C"
