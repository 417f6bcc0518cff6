// The server's offer: what the listener's child answers to a proposal.
#include <sys/socket.h>

#include "opts.h"
#include "opts_internal.h"
#include "oxplatform/oxlog.h"

namespace zsk {

// Builds the offer once and keeps it in the store, so later calls return the same set whatever
// local holds. The security parameters are settled before the set is filled, because
// opts_write_sec copies them from the store.
zelt_tlv_t *opts_offer(zeltsk_opts_t *o, const sockaddr *local) {
  if (o->flags & ZSK_OPT_OFFER_SET) return o->offer;
  const int family = local ? local->sa_family : AF_UNSPEC;
  if (family != AF_UNIX && family != AF_INET && family != AF_INET6) {
    OX_LOG(1, "Internal error. Attempt to encode bad address family in offer.");
    return nullptr;
  }
  opts_security_params(o);
  zelt_tlv_t *set = nullptr;
  if (zelt_tlv_create(&set, o->prefix, nullptr, 0) != 0) return nullptr;
  opts_write_head(o, set);
  // Tag 11 is echoed only when the proposal carries it.
  uint32_t dgram = 0;
  if (o->proposal && zelt_tlv_read_32_(o->proposal, 11, &dgram) == 0)
    zelt_tlv_write_32_(set, 11, dgram);
  zelt_tlv_write_sockaddr_(set, 50, local);
  opts_write_sec(o, set);
  opts_write_rates(o, set, true);
  o->offer = set;
  o->flags |= ZSK_OPT_OFFER_SET;
  return set;
}

}  // namespace zsk
