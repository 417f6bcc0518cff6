// The client's proposal, and the values each end adopts from the set that came
// from the other end: security parameters, session UUID, datagram size and
// the peer's texts.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "log_rate.h"
#include "opts.h"
#include "opts_internal.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxplatform.h"
#include "dgram_io.h"
#include "oxplatform/oxuuid.h"
#include "zelt_tlv_internal.h"

namespace zsk {

namespace {

// The version text of this end's library, and the data version.
constexpr uint32_t kDataVersion = 0x40000;
// The operating-system text is cut to 40 characters.
constexpr size_t kOsText = 41;
// The datagram sizes a peer may ask for: the range of option 5.
constexpr uint32_t kDgramMin = 296;
constexpr uint32_t kDgramMax = 10000;

// Reads a set's security parameters into a zeroed record, stopping at the
// first tag that cannot be read. The peer's send value is this end's receive
// value and the other way round.
zelt_sec_params_t read_sec(zelt_tlv_t *set) {
  zelt_sec_params_t p{};
  uint32_t v = 0;
  if (zelt_tlv_read_32_(set, 33, &v) != 0) return p;
  p.cipher = static_cast<int32_t>(v);
  size_t n = sizeof p.key;
  if (zelt_tlv_read_(set, 36, p.key, &n) != 0) return p;
  if (zelt_tlv_read_32_(set, 37, &v) != 0) return p;
  p.seq_recv = v;
  if (zelt_tlv_read_32_(set, 38, &v) != 0) return p;
  p.seq_send = v;
  return p;
}

void set_iv_prefix(zeltsk_opts_t *o, zelt_sec_params_t *p) {
  uint8_t raw[16] = {};
  // A UUID text that does not parse leaves the prefix zero.
  if (ox_uuid_extract_raw(opts_uuid_str(o), raw) != 0) memset(raw, 0, sizeof raw);
  memcpy(p->iv_prefix, raw, sizeof p->iv_prefix);
}

// Replaces the store's parameters with next, which was made whole beforehand
// with cipher contexts of its own. Other threads may be sealing or opening
// under the store's record through packet processing right now: they do so
// under one of its two mutexes, so the switch happens under both, and the
// replaced contexts are freed once no thread can hold them any more. With
// count_on, next counts its packets on from the store's counter when it
// holds the store's key (read under the mutexes: sealing moves it).
void install(zeltsk_opts_t *o, zelt_sec_params_t next, bool count_on) {
  if (o->seal_mutex != nullptr) ox_mutex_acquire(o->seal_mutex);
  if (o->open_mutex != nullptr) ox_mutex_acquire(o->open_mutex);
  if (count_on && next.cipher == o->sec.cipher && next.key_len == o->sec.key_len &&
      memcmp(next.key, o->sec.key, sizeof next.key) == 0)
    next.counter = o->sec.counter;
  zelt_sec_params_t old = o->sec;
  o->sec = next;
  if (o->cipher_on != nullptr && zelt_sec_trailer_len(&o->sec) != 0)
    o->cipher_on->store(true, std::memory_order_release);
  if (o->open_mutex != nullptr) ox_mutex_release(o->open_mutex);
  if (o->seal_mutex != nullptr) ox_mutex_release(o->seal_mutex);
  zelt_sec_fini(&old);
}

// Where this end's packet counter starts under a new key (security.h).
uint64_t counter_start(const zeltsk_opts_t *o) {
  return o->role == ZSK_ROLE_CLIENT ? ZELT_SEC_CLIENT_COUNTER : 0;
}

void adopt(zeltsk_opts_t *o, zelt_tlv_t *set) {
  zelt_sec_params_t peer = read_sec(set);
  zelt_sec_params_t next{};
  zelt_sec_init(&next, &peer);
  zelt_sec_fini(&peer);
  next.counter = counter_start(o);
  set_iv_prefix(o, &next);
  // A client adopts back the key it proposed, under which it may have sent
  // packets already: it counts on from where it is.
  install(o, next, true);
  o->flags |= ZSK_OPT_SEC_ADOPTED;
}

// Fresh parameters of opts_cipher, with the IV prefix of the UUID.
void fresh(zeltsk_opts_t *o) {
  zelt_sec_params_t next{};
  next.cipher = opts_cipher(o);
  zelt_sec_init(&next, nullptr);
  next.counter = counter_start(o);
  set_iv_prefix(o, &next);
  install(o, next, false);
}

bool take_uuid(zeltsk_opts_t *o, zelt_tlv_t *set) {
  char text[ZSK_UUID_FIELD];
  if (zelt_tlv_read_str_(set, 2, text, sizeof text) != 0) return false;
  memcpy(o->uuid, text, sizeof text);
  o->flags |= ZSK_OPT_UUID_FROM_SET;
  return true;
}

}  // namespace

void opts_write_head(zeltsk_opts_t *o, zelt_tlv_t *set) {
  char ver[8] = "";
  ox_platform_build_ver(ver);
  zelt_tlv_write_str_(set, 46, ver);
  zelt_tlv_write_32_(set, 64, kDataVersion);
  char os[kOsText] = "";
  ox_platform_os(os, sizeof os);
  zelt_tlv_write_str_(set, 45, os);
  zelt_tlv_write_str_(set, 2, opts_uuid_str(o));
}

void opts_write_sec(zeltsk_opts_t *o, zelt_tlv_t *set) {
  const zelt_sec_params_t &s = o->sec;
  zelt_tlv_write_32_(set, 33, static_cast<uint32_t>(s.cipher));
  zelt_tlv_write_(set, 36, s.key, s.key_len <= sizeof s.key ? s.key_len : sizeof s.key);
  zelt_tlv_write_32_(set, 37, s.seq_send);
  zelt_tlv_write_32_(set, 38, s.seq_recv);
}

void opts_write_rates(zeltsk_opts_t *o, zelt_tlv_t *set, bool with_targets) {
  const bool targets = with_targets || opts_isset(o, ZSK_OPT_RATE_TARGET);
  // Tags of one direction: policy, target, tperc, min, mperc, tcp_fair,
  // qweight, aggressiveness, priority, net_alg, predictor, tq_mode; then the
  // caps' policy, priority, target and min.
  struct Tags {
    unsigned policy, target, tperc, min, mperc, tcp_fair, qweight, aggr, prio, alg, pred, tq;
    unsigned cap_policy, cap_prio, cap_target, cap_min;
  };
  static constexpr Tags kTx = {16, 17, 22, 18, 23, 62, 24, 30, 25, 32, 187, 189, 19, 63, 20, 21};
  static constexpr Tags kRx = {96,  97,  102, 98,  103, 126, 104, 110,
                               105, 125, 188, 190, 99,  127, 100, 101};
  for (const bool tx : {true, false}) {
    const Tags &t = tx ? kTx : kRx;
    const zsk_rate_params_t r = tx ? opts_tx_rate_params(o) : opts_rx_rate_params(o);
    const zsk_rate_params_t c = tx ? opts_tx_rate_caps(o) : opts_rx_rate_caps(o);
    zelt_tlv_write_8_(set, t.policy, r.policy);
    if (targets) zelt_tlv_write_64_(set, t.target, r.target);
    zelt_tlv_write_32_(set, t.tperc, r.tperc);
    zelt_tlv_write_64_(set, t.min, r.min);
    zelt_tlv_write_32_(set, t.mperc, r.mperc);
    zelt_tlv_write_8_(set, t.tcp_fair, r.tcp_fair);
    zelt_tlv_write_16_(set, t.qweight, r.qweight);
    zelt_tlv_write_32_(set, t.aggr, r.aggressiveness);
    zelt_tlv_write_32_(set, t.prio, r.priority);
    zelt_tlv_write_16_(set, t.alg, r.net_alg);
    zelt_tlv_write_8_(set, t.pred, r.predictor);
    zelt_tlv_write_8_(set, t.tq, r.tq_mode);
    zelt_tlv_write_8_(set, t.cap_policy, c.policy);
    zelt_tlv_write_32_(set, t.cap_prio, c.priority);
    zelt_tlv_write_64_(set, t.cap_target, c.target);
    zelt_tlv_write_64_(set, t.cap_min, c.min);
  }
  const zsk_vlink_conf_t vt = opts_vlink_tx_local(o);
  zelt_tlv_write_8_(set, 144, vt.enabled);
  zelt_tlv_write_16_(set, 145, vt.id);
  zelt_tlv_write_64_(set, 146, vt.capacity);
  zelt_tlv_write_32_(set, 149, static_cast<uint32_t>(vt.k_inner));
  zelt_tlv_write_32_(set, 150, static_cast<uint32_t>(vt.k_outer));
  zelt_tlv_write_32_(set, 147, vt.qmax);
  zelt_tlv_write_32_(set, 148, vt.qmin);
  const zsk_vlink_conf_t vr = opts_vlink_rx_local(o);
  zelt_tlv_write_8_(set, 120, vr.enabled);
  zelt_tlv_write_16_(set, 121, vr.id);
  zelt_tlv_write_64_(set, 122, vr.capacity);
  zelt_tlv_write_8_(set, 31, o->rtt_autocorrect);
}

zelt_tlv_t *opts_proposal(zeltsk_opts_t *o) {
  if (o->flags & ZSK_OPT_PROPOSAL_SET) return o->proposal;
  opts_security_params(o);
  zelt_tlv_t *set = nullptr;
  if (zelt_tlv_create(&set, o->prefix, nullptr, 0) != 0) return nullptr;
  opts_write_head(o, set);
  if (opts_isset(o, ZSK_OPT_DGRAM_SZ)) zelt_tlv_write_32_(set, 11, opts_dgram_sz(o, 0));
  opts_write_sec(o, set);
  zelt_tlv_write_(set, 15, o->pass_strength, sizeof o->pass_strength);
  opts_write_rates(o, set, false);
  o->proposal = set;
  o->flags |= ZSK_OPT_PROPOSAL_SET;
  return set;
}

zelt_sec_params_t *opts_security_params(zeltsk_opts_t *o) {
  if (o->flags & ZSK_OPT_SEC_ADOPTED) return &o->sec;
  if (o->role == ZSK_ROLE_CLIENT) {
    // A client protects its packets from the start with the key it
    // proposes, so its nonces take their prefix from the UUID it proposes
    // too: the child adopts both and protects its cookie ack with them.
    if (o->offer)
      adopt(o, o->offer);
    else if (!o->proposal)
      fresh(o);
    return &o->sec;
  }
  if (o->offer) return &o->sec;
  if (o->proposal) {
    size_t n = sizeof o->pass_strength;
    uint8_t strength[sizeof o->pass_strength];
    if (zelt_tlv_read_(o->proposal, 15, strength, &n) == 0 && n == sizeof strength) {
      memcpy(o->pass_strength, strength, sizeof strength);
      o->set_mask |= uint64_t{1} << ZSK_OPT_PASS_STRENGTH;
    }
    adopt(o, o->proposal);
    return &o->sec;
  }
  fresh(o);
  return &o->sec;
}

int32_t opts_cipher(const zeltsk_opts_t *o) {
  if (!opts_isset(o, ZSK_OPT_CIPHER)) return kCipherAes128;
  static const int32_t codes[] = {kCipherNone, kCipherAes128, kCipherAes192, kCipherAes256};
  return o->cipher < 4 ? codes[o->cipher] : kCipherAes128;
}

const char *opts_uuid_str(zeltsk_opts_t *o) {
  if (o->flags & ZSK_OPT_UUID_FROM_SET) return o->uuid;
  zelt_tlv_t *from = o->offer                                      ? o->offer
                     : o->proposal && !opts_isset(o, ZSK_OPT_UUID) ? o->proposal
                                                                   : nullptr;
  if (from && !take_uuid(o, from) && !o->uuid[0]) OX_LOG(5, "%sNo UUID provided.", pfx(o));
  if (!o->uuid[0]) {
    // A version 4 UUID from the library's randomness.
    ox_uuid_t raw;
    zsk_random(raw, sizeof raw);
    raw[6] = static_cast<uint8_t>((raw[6] & 0x0F) | 0x40);
    raw[8] = static_cast<uint8_t>((raw[8] & 0x3F) | 0x80);
    ox_uuid_string(raw, o->uuid);
    OX_LOG(4, "%sgenerated uuid %s", pfx(o), o->uuid);
  }
  return o->uuid;
}

uint32_t opts_dgram_sz(zeltsk_opts_t *o, uint32_t fallback) {
  zelt_tlv_t *ps = opts_peer_set(o);
  uint32_t v = 0;
  if (ps && zelt_tlv_read_32_(ps, 11, &v) == 0) {
    // A size outside what option 5 admits cannot carry a block: ignore it.
    if (v != 0 && (v < kDgramMin || v > kDgramMax)) {
      ZSK_LOG_COUNTED(tlv_content_faults, 2, "%signoring peer datagram size %u", pfx(o), v);
    } else if (v != 0) {
      return v;
    }
  } else if (opts_role(o) == ZSK_ROLE_CLIENT && opts_isset(o, ZSK_OPT_DGRAM_SZ) &&
             o->dgram_sz > 0) {
    return static_cast<uint32_t>(o->dgram_sz);
  }
  if (fallback != 0) return fallback;
  OX_LOG(1, "%sfall back to default datagram size of %udgB", pfx(o), ZSK_DEFAULT_DGRAM_SZ);
  return ZSK_DEFAULT_DGRAM_SZ;
}

const char *opts_peer_os(zeltsk_opts_t *o) {
  zelt_tlv_t *ps = opts_peer_set(o);
  return ps ? zelt_tlv_str_(ps, 45) : nullptr;
}

const char *opts_peer_version(zeltsk_opts_t *o) {
  zelt_tlv_t *ps = opts_peer_set(o);
  return ps ? zelt_tlv_str_(ps, 46) : nullptr;
}

}  // namespace zsk
