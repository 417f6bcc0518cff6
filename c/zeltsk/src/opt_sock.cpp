// Option calls on a socket record, serialised with the transport threads.
#include "opt_sock.h"

#include <cerrno>


namespace zsk {

namespace {

// Holds the socket mutex for one option call.
class Locked {
 public:
  explicit Locked(ox_mutex_t *m) : m_(m) { ox_mutex_acquire(m_); }
  ~Locked() { ox_mutex_release(m_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  ox_mutex_t *m_;
};

}  // namespace

int opt_sock_setopt(zsk_opt_sock_t *s, int opt, const void *value, size_t len) {
  if (!s) return EINVAL;
  Locked lock(&s->mutex);
  return opts_set(&s->err, &s->opts, opt, value, len);
}

int opt_sock_getopt(zsk_opt_sock_t *s, int opt, void *value, size_t *len, const sockaddr *local) {
  if (!s) return EINVAL;
  Locked lock(&s->mutex);
  if (opt != ZSK_OPT_PROPOSAL && opt != ZSK_OPT_OFFER) return opts_get(&s->opts, opt, value, len);
  if (!value || !len) return EINVAL;
  zelt_tlv_t *set = opt == ZSK_OPT_PROPOSAL ? opts_proposal(&s->opts) : opts_offer(&s->opts, local);
  if (!set) return EINVAL;
  return zelt_tlv_encode(set, opts_negotiation_binfmt(&s->opts), value, len);
}

}  // namespace zsk
