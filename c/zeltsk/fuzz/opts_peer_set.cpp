// Hands fuzzed bytes to a server as the client's proposal and to a client as
// the server's offer, then runs everything that adopts values from them: the
// offer, security parameters, UUID, datagram size, peer texts, rate and
// virtual-link derivations.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "opts.h"

using namespace zsk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  for (int32_t role : {ZSK_ROLE_SERVER, ZSK_ROLE_CLIENT}) {
    zeltsk_opts_t o;
    opts_init(&o, nullptr, "F:");
    opts_set(nullptr, &o, ZSK_OPT_ROLE, &role, sizeof role);
    const int opt = role == ZSK_ROLE_SERVER ? ZSK_OPT_PROPOSAL : ZSK_OPT_OFFER;
    if (opts_set(nullptr, &o, opt, data, size) == 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (role == ZSK_ROLE_SERVER) opts_offer(&o, reinterpret_cast<sockaddr *>(&local));
      opts_security_params(&o);
      opts_uuid_str(&o);
      opts_dgram_sz(&o, 0);
      opts_peer_os(&o);
      opts_peer_version(&o);
      opts_tx_rate_params(&o);
      opts_rx_rate_params(&o);
      opts_vlink_tx_remote(&o);
      opts_vlink_rx_remote(&o);
      opts_vlink_tx_local(&o);
      sockaddr_storage ss;
      opts_bindaddr(&ss, &o);
      opts_connect_peer(&ss, &o, reinterpret_cast<sockaddr *>(&local), sizeof local);
    }
    opts_fini(&o);
  }
  return 0;
}
