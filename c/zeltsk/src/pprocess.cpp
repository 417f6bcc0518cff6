#include "pprocess.h"

#include <cerrno>
#include <cstring>

#include "oxplatform/oxlog.h"
#include "half_open_log.h"
#include "log_rate.h"
#include "pkt.h"

namespace zsk {
namespace {

// Counts and, when the count reaches a power of two, logs a rejection.
int reject(pprocess_t *pp, const cmn_dg_t *dg, int counter, const char *reason) {
  pp->drops[counter].fetch_add(1, std::memory_order_relaxed);
  if (zsk_ho_log_t *ho = pp->ho_log.load(std::memory_order_acquire)) {
    zsk_ho_note(ho, counter == ZSK_DROP_SESSID ? ZSK_HO_SESSID : ZSK_HO_INVALID);
    return EINVAL;
  }
  const uint64_t n = zsk_count_event(pp->drop_count);
  if (zsk_log_due(n)) {
    const size_t len = cmn_dg_len(dg);
    char type[48] = "";
    if (len > 0) {
      const uint8_t kind = dg->start[0];
      snprintf(type, sizeof type, " type=%s(0x%x)", pkt_name(kind), kind);
    }
    OX_LOG(2, "%srecv len=%d DROPPED(%lu) %s%s", pp->prefix, static_cast<int>(len),
           static_cast<unsigned long>(n), reason, type);
  }
  return EINVAL;
}

// True when dg, of a kind other than an init, lacks the session-id byte sid
// (0: none to check).
bool wrong_sessid(const cmn_dg_t *dg, uint8_t sid) {
  return dg->start[0] != PROTOCOL_INIT && sid != 0 && dg->start[1] != sid;
}

}  // namespace

int pprocess_init(pprocess_t *pp, const char *prefix, std::atomic<uint32_t> *drops) {
  pp->prefix = prefix;
  pp->sec = nullptr;
  pp->cipher_on.store(false, std::memory_order_relaxed);
  pp->drops = drops;
  pp->sessid.store(0, std::memory_order_relaxed);
  pp->drop_count.store(0, std::memory_order_relaxed);
  pp->ho_log.store(nullptr, std::memory_order_relaxed);
  const int rc = ox_mutex_init(&pp->seal_mutex);
  if (rc != 0) return rc;
  if (const int r = ox_mutex_init(&pp->open_mutex); r != 0) {
    ox_mutex_destroy(&pp->seal_mutex);
    return r;
  }
  return 0;
}

void pprocess_fini(pprocess_t *pp) {
  ox_mutex_destroy(&pp->open_mutex);
  ox_mutex_destroy(&pp->seal_mutex);
}

bool pprocess_setup_sec(pprocess_t *pp, const char *uuid, zelt_sec_params_t *sec) {
  uint8_t sid = 0;
  if (uuid != nullptr)
    for (size_t i = 0; i < 8 && uuid[i] != '\0'; ++i) sid ^= static_cast<uint8_t>(uuid[i]);
  // Other threads may be sealing or opening under the old parameters right
  // now; they read them only under one of the two mutexes.
  ox_mutex_acquire(&pp->seal_mutex);
  ox_mutex_acquire(&pp->open_mutex);
  pp->sec = sec;
  if (zelt_sec_trailer_len(sec) != 0) pp->cipher_on.store(true, std::memory_order_release);
  pp->sessid.store(sid, std::memory_order_release);
  ox_mutex_release(&pp->open_mutex);
  ox_mutex_release(&pp->seal_mutex);
  return sec != nullptr && sec->cipher != kCipherNone;
}

void pprocess_set_sessid(pprocess_t *pp, uint8_t sessid) {
  pp->sessid.store(sessid, std::memory_order_release);
}

pprocess_rx_state_t pprocess_rx_state(const pprocess_t *pp) {
  return pprocess_rx_state_t{pp->sessid.load(std::memory_order_acquire),
                             pp->cipher_on.load(std::memory_order_acquire)};
}

int pprocess_in(pprocess_t *pp, cmn_dg_t *dg) {
  return pprocess_in_as(pp, dg, pprocess_rx_state(pp));
}

int pprocess_in_again(pprocess_t *pp, cmn_dg_t *dg, pprocess_rx_state_t was,
                      pprocess_rx_state_t now) {
  if (!was.cipher) return pprocess_in_as(pp, dg, now);
  return wrong_sessid(dg, now.sessid) ? reject(pp, dg, ZSK_DROP_SESSID, "bad sessid") : 0;
}

int pprocess_in_as(pprocess_t *pp, cmn_dg_t *dg, pprocess_rx_state_t st) {
  size_t len = cmn_dg_len(dg);
  if (len <= 1) return reject(pp, dg, ZSK_DROP_INVALID, "runt");
  dg->header = dg->start;
  const uint8_t kind = dg->start[0];
  const size_t hdr = pkt_hdr_len(kind);
  if (hdr == 0) return reject(pp, dg, ZSK_DROP_INVALID, "unrecognized");
  // An init comes before any session exists: it carries no session-id byte
  // and no protection that this end could check. The other packets of the
  // handshake that travel in clear (pkt.h's table) are left to the
  // handshake, which takes each only where it still waits for it.
  if (kind != PROTOCOL_INIT) {
    if (wrong_sessid(dg, st.sessid)) return reject(pp, dg, ZSK_DROP_SESSID, "bad sessid");
    if (st.cipher && !pkt_is_clear(kind)) {
      ox_mutex_acquire(&pp->open_mutex);
      const int rc = zelt_sec_decrypt_locked(pp->sec, dg);
      ox_mutex_release(&pp->open_mutex);
      if (rc != 0) return reject(pp, dg, ZSK_DROP_INVALID, "decrypt error");
      len = cmn_dg_len(dg);
    }
  }
  if (len < hdr) return reject(pp, dg, ZSK_DROP_INVALID, "runt");
  dg->payload = dg->start + hdr;
  return 0;
}

int pprocess_out(pprocess_t *pp, cmn_dg_t *dg) {
  if (cmn_dg_len(dg) == 0 || !pkt_is_marked(dg->start[0])) return 0;
  if (dg->payload_src != nullptr) {
    // A block that does not fit means the packet was built wrong and is not
    // sent. Unprotected, the block goes out from where it is, behind the
    // header (dg_msg_prepare); protected, the protection encrypts it from
    // there into the packet, so that the tag covers it.
    if (!pkt_is_data(dg->start[0]) || dg->payload_src_len > cmn_dg_room(dg)) return EINVAL;
  }
  const uint8_t sid = pp->sessid.load(std::memory_order_acquire);
  if (sid != 0 && cmn_dg_len(dg) >= 2) dg->start[1] = sid;
  // A client holds its key from the start, but the listener that reads its
  // init and cookie echo holds none: they go in clear (the key travels in
  // the echo's proposal).
  if (!pp->cipher_on.load(std::memory_order_acquire) || pkt_is_clear(dg->start[0])) return 0;
  ox_mutex_acquire(&pp->seal_mutex);
  const int rc = zelt_sec_encrypt_locked(pp->sec, dg);
  ox_mutex_release(&pp->seal_mutex);
  return rc;
}

}  // namespace zsk
