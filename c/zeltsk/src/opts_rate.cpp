// Rate and virtual-link parameters of each direction, derived from the
// store's rate options, the configuration and the peer's set. "Transmit" is
// the direction in which this end sends, for which the peer states its
// receive preferences: the transmit derivation reads the peer's receive tags.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "opts.h"
#include "opts_internal.h"
#include "platform_util.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxsockaddr.h"

namespace zsk {

namespace {

// The peer-set tags and configuration section of one direction.
struct Dir {
  bool tx;
  unsigned peer_target;     // the peer's wish for this direction's target
  unsigned peer_predictor;  // the peer's predictor for this direction
  unsigned peer_tq_mode;    // the peer's target-queue mode for this direction
};

// The tags are crossed: opts_write_rates fills 97, 188 and 190 from the sender's receive side, so
// what the peer wants to receive steers what this end transmits, and 17, 187 and 189 the reverse.
constexpr Dir kTx = {true, 97, 188, 190};
constexpr Dir kRx = {false, 17, 187, 189};

const zeltsk_rate_conf_t &section(const zeltsk_opts_t *o, const Dir &d) {
  return d.tx ? o->conf.tx : o->conf.rx;
}

bool is_client(const zeltsk_opts_t *o) {
  return opts_role(o) == ZSK_ROLE_CLIENT;
}

// A factor times 1,000, truncated toward zero and held inside u32.
uint32_t milli(double f) {
  const double v = f * 1000.0;
  // Written as a negated test so that NaN, which fails the comparison, also gives 0 and never
  // reaches the cast. A factor of 1.5 gives 1500; 5,000,000 would give 5,000,000,000 and is held
  // at UINT32_MAX.
  if (!(v > 0.0)) return 0;
  return v >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(v);
}

// The peer's target comes first, then the option, then the configuration, and the ceiling holds
// whichever is chosen. On a server with a cap_target of 100, a peer asking for 150 gets 100 and
// one asking for 60 gets 60.
uint64_t rate_target(zeltsk_opts_t *o, const Dir &d) {
  const uint64_t ceiling = is_client(o) ? UINT64_MAX : section(o, d).cap_target;
  uint64_t peer = 0;
  zelt_tlv_t *ps = opts_peer_set(o);
  // UINT64_MAX from the peer counts as no wish, so the local value decides.
  if (ps && zelt_tlv_read_64_(ps, d.peer_target, &peer) == 0 && peer != UINT64_MAX)
    return peer < ceiling ? peer : ceiling;
  const uint64_t local = opts_isset(o, ZSK_OPT_RATE_TARGET) ? o->rate.target : section(o, d).target;
  return local < ceiling ? local : ceiling;
}

// Starts from a copy of the store's rate options, so fields not assigned below, such as qweight,
// keep the option's value. The order matters: local values, then the peer's, then defaults, then
// limits.
zsk_rate_params_t server_params(zeltsk_opts_t *o, const Dir &d) {
  const zeltsk_rate_conf_t &s = section(o, d);
  zelt_tlv_t *ps = opts_peer_set(o);
  zsk_rate_params_t r = o->rate;
  r.policy_lock = s.policy_lock;
  r.priority_lock = s.priority_lock;
  r.min_lock = s.min_lock;
  r.target_lock = s.target_lock;
  r.tcp_fair = s.tcp_fair;
  r.net_alg = static_cast<uint16_t>(s.net_alg);
  r.aggressiveness = milli(s.aggressiveness);
  const bool pred_set = opts_isset(o, ZSK_OPT_RTT_PREDICTOR);
  r.predictor = pred_set ? o->rate.predictor : static_cast<uint8_t>(s.predictor);
  r.tq_mode = static_cast<uint8_t>(s.tq_mode);
  uint8_t v = 0;
  // The peer is asked only where the local value is 0, so a nonzero local choice wins over the
  // peer's tag.
  if (r.predictor == 0 && ps && zelt_tlv_read_8_(ps, d.peer_predictor, &v) == 0) r.predictor = v;
  if (r.tq_mode == 0 && ps && zelt_tlv_read_8_(ps, d.peer_tq_mode, &v) == 0) r.tq_mode = v;
  r.target = rate_target(o, d);
  r.min = opts_isset(o, ZSK_OPT_RATE_MIN) ? o->rate.min : s.min;
  if (!opts_isset(o, ZSK_OPT_RATE_POLICY)) policy_code_apply(&r, s.policy);
  // Still 0 after the peer's turn: net_alg 4 gets predictor 3 in any case, while the general
  // default of 1 respects an option that was set to 0 on purpose.
  if (r.predictor == 0) {
    if (r.net_alg == 4)
      r.predictor = 3;
    else if (!pred_set)
      r.predictor = 1;
  }
  if (r.tq_mode == 0 && !opts_isset(o, ZSK_OPT_TARGET_QUEUE)) r.tq_mode = 1;
  if (r.priority == 0) r.priority = 2;
  // Runs once both values are settled: a min of 80 with a target of 50 becomes 50, so the last
  // step of cac_flow_cap finds no min above the target.
  if (r.min > r.target) r.min = r.target;
  if (d.tx) {
    const zsk_rate_params_t caps = opts_tx_rate_caps(o);
    cac_flow_cap(o->prefix, "tx", &caps, &r);
  }
  return r;
}

// Starts from zeros rather than from the options, so the locks, tcp_fair and the weights stay 0 on
// a client.
zsk_rate_params_t client_params(zeltsk_opts_t *o, const Dir &d) {
  const zeltsk_rate_conf_t &s = section(o, d);
  zelt_tlv_t *ps = opts_peer_set(o);
  zsk_rate_params_t r{};
  r.target = rate_target(o, d);
  if (opts_isset(o, ZSK_OPT_RATE_POLICY)) {
    r.policy = o->rate.policy;
    r.priority = o->rate.priority;
  } else {
    // Policy 1 with priority 2 is the pair that policy_code_of maps to kPolicyFair.
    r.policy = 1;
    r.priority = 2;
  }
  r.min = opts_isset(o, ZSK_OPT_RATE_MIN) ? (o->rate.min < r.target ? o->rate.min : r.target) : 0;
  // With a peer set, the options and the configuration no longer count for these two fields. A tag
  // that cannot be read gives predictor 0 or queue mode 1.
  if (ps) {
    uint8_t v = 0;
    r.predictor = zelt_tlv_read_8_(ps, d.peer_predictor, &v) == 0 ? v : 0;
    r.tq_mode = zelt_tlv_read_8_(ps, d.peer_tq_mode, &v) == 0 ? v : 1;
  } else {
    r.predictor = opts_isset(o, ZSK_OPT_RTT_PREDICTOR) ? o->rate.predictor
                                                       : static_cast<uint8_t>(s.predictor);
    r.tq_mode =
        opts_isset(o, ZSK_OPT_TARGET_QUEUE) ? o->rate.tq_mode : static_cast<uint8_t>(s.tq_mode);
  }
  r.net_alg = static_cast<uint16_t>(s.net_alg);
  // Comes last so that it also replaces a 0 read from the peer.
  if (r.net_alg == 4 && r.predictor == 0) r.predictor = 3;
  return r;
}

zsk_rate_params_t rate_params(zeltsk_opts_t *o, const Dir &d) {
  return is_client(o) ? client_params(o, d) : server_params(o, d);
}

zsk_rate_params_t rate_caps(const zeltsk_opts_t *o, const Dir &d) {
  zsk_rate_params_t c{};
  if (is_client(o)) {
    // The largest values make the comparisons in cac_flow_cap and the ceiling in rate_target leave
    // a client's rates alone.
    c.target = UINT64_MAX;
    c.min = UINT64_MAX;
    return c;
  }
  const zeltsk_rate_conf_t &s = section(o, d);
  c.target = s.cap_target;
  // The cap on min never exceeds the cap on target: 80 with a target cap of 50 gives 50.
  c.min = s.cap_min < s.cap_target ? s.cap_min : s.cap_target;
  c.aggressiveness = milli(s.cap_aggressiveness);
  // An unknown code is logged and leaves policy and priority 0, the same result as kPolicyFixed.
  // For kPolicyLow the priority may stay 0, since policy_code_of ignores it for policy 2.
  switch (s.cap_policy) {
    // clang-format off
    case kPolicyFixed: break;
    case kPolicyHigh: c.policy = 1; c.priority = 1; break;
    case kPolicyFair: c.policy = 1; c.priority = 2; break;
    case kPolicyLow: c.policy = 2; c.priority = 0; break;
    default: OX_LOG(1, "Unknown transfer policy %d", static_cast<int>(s.cap_policy)); break;
  }
  // clang-format on
  return c;
}

// Capacity in bit/s of a decimal kbit/s text; saturates instead of wrapping.
uint64_t capacity_of(const char *text) {
  // strtoull leaves errno alone on success, so an old ERANGE would otherwise pass for an overflow.
  errno = 0;
  char *end = nullptr;
  const unsigned long long kbps = strtoull(text, &end, 10);
  // Checked by division before multiplying, so the product cannot wrap. The text "2000" gives
  // 2000000; text with no leading number gives 0.
  if (errno == ERANGE || kbps > UINT64_MAX / 1000) return UINT64_MAX;
  return kbps * 1000;
}

zsk_vlink_conf_t vlink_local(zeltsk_opts_t *o, uint32_t direction) {
  const bool tx = direction == 1;
  const zeltsk_vlink_sect_t &s = tx ? o->conf.vlink_tx : o->conf.vlink_rx;
  const zsk_rate_params_t r = tx ? opts_tx_rate_params(o) : opts_rx_rate_params(o);
  zsk_vlink_conf_t v{};
  // The whole rate derivation runs just for its policy: under policy 0 the link is off whatever
  // the configuration says.
  v.enabled = r.policy != 0 ? s.enabled : 0;
  v.id = static_cast<uint16_t>(s.id);
  v.kind = 1;
  v.direction = direction;
  v.update_policy = 1;
  v.update_interval = 10;
  v.qmax = s.qmax ? s.qmax : 100;
  v.qmin = s.qmin;
  v.vlink_param = static_cast<uint16_t>(s.param);
  v.any_direction = s.any_direction;
  // Both factors are kept times 1,000, the form opts_write_rates sends as whole numbers: 0.25
  // becomes 250. Zero means not configured and selects the default.
  v.k_inner = s.k_inner != 0 ? static_cast<float>(s.k_inner * 1000.0) : 500.0f;
  v.k_outer = s.k_outer != 0 ? static_cast<float>(s.k_outer * 1000.0) : 1000.0f;
  v.qb_factor = s.qb_factor != 0 ? static_cast<float>(s.qb_factor) : 1.2f;
  if (s.addr && ox_sockaddr_set_addr(&v.vlink_addr, s.addr) != 0)
    memset(&v.vlink_addr, 0, sizeof v.vlink_addr);
  // A missing, empty or unparsable local address falls back to the address "0".
  if (!s.local_addr || !*s.local_addr ||
      ox_sockaddr_set_addr(&v.vlink_local_addr, s.local_addr) != 0) {
    memset(&v.vlink_local_addr, 0, sizeof v.vlink_local_addr);
    ox_sockaddr_set_addr(&v.vlink_local_addr, "0");
  }
  // The port must follow the address, because the fallback above clears the whole record and would
  // drop it.
  ox_sock_set_port(reinterpret_cast<sockaddr *>(&v.vlink_local_addr), s.port);
  // The default_capacity flag wins even when a text is present; an empty text gives the same
  // 50,000,000 bit/s.
  v.capacity = s.default_capacity || !s.capacity_text[0] ? 50000000 : capacity_of(s.capacity_text);
  return v;
}

// Reads the link the peer described with opts_write_rates. Directions cross here too: this end's
// receive link comes from the peer's transmit tags 144 to 150, its transmit link from the peer's
// receive tags 120 to 122.
zsk_vlink_conf_t vlink_remote(zeltsk_opts_t *o, uint32_t direction) {
  zelt_tlv_t *ps = opts_peer_set(o);
  zsk_vlink_conf_t v{};
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  // The readers give 0 when there is no peer set or the tag cannot be read, so an undescribed link
  // comes out disabled. Testing the result first keeps a value left by an earlier read from being
  // returned.
  const auto rd8 = [&](unsigned tag) { return ps && zelt_tlv_read_8_(ps, tag, &u8) == 0 ? u8 : 0; };
  const auto rd16 = [&](unsigned tag) {
    return ps && zelt_tlv_read_16_(ps, tag, &u16) == 0 ? u16 : uint16_t{0};
  };
  const auto rd32 = [&](unsigned tag) {
    return ps && zelt_tlv_read_32_(ps, tag, &u32) == 0 ? u32 : 0u;
  };
  const auto rd64 = [&](unsigned tag) {
    return ps && zelt_tlv_read_64_(ps, tag, &u64) == 0 ? u64 : uint64_t{0};
  };
  if (direction == 2) {
    v.enabled = rd8(144);
    v.id = rd16(145);
    v.capacity = rd64(146);
    // Already times 1,000 on the wire, so it is not scaled again.
    v.k_inner = static_cast<float>(rd32(149));
    v.k_outer = static_cast<float>(rd32(150));
    v.qmax = rd32(147);
    v.qmin = rd32(148);
  } else {
    v.enabled = rd8(120);
    v.id = rd16(121);
    v.capacity = rd64(122);
    // The peer sends only three tags for its receive link, so the remaining fields are constants.
    v.k_inner = 500.0f;
    v.k_outer = 1000.0f;
    v.qmax = 100;
    v.qmin = 0;
    if (v.enabled)
      OX_LOG(3, "VLINK TX remote defaults: kin = %3.1f, kout=%3.1f, qmax=%d, qmin=%d", 500.0,
             1000.0, 100, 0);
  }
  v.kind = 2;
  v.direction = direction;
  v.update_policy = 1;
  v.update_interval = 10;
  v.qb_factor = 1.2f;
  return v;
}

}  // namespace

bool policy_code_apply(zsk_rate_params_t *r, uint32_t code, bool raise_zero) {
  // Priority 1 belongs to kPolicyHigh, so a change to fixed or low moves it to 2; a priority of 3
  // would stay. With raise_zero a priority of 0 is lifted as well. An unknown code leaves the
  // record untouched.
  const bool raise = r->priority == 1 || (raise_zero && r->priority == 0);
  switch (code) {
    case kPolicyFixed:
      r->policy = 0;
      if (raise) r->priority = 2;
      return true;
    case kPolicyHigh:
      r->policy = 1;
      r->priority = 1;
      return true;
    case kPolicyFair:
      r->policy = 1;
      r->priority = 2;
      return true;
    case kPolicyLow:
      r->policy = 2;
      if (raise) r->priority = 2;
      return true;
    default:
      OX_LOG(1, "Unknown transfer policy %d", static_cast<int>(code));
      return false;
  }
}

uint32_t policy_code_of(uint8_t policy, uint32_t priority) {
  switch (policy) {
    case 1:
      // Under policy 1, priorities other than 1 all count as fair, so the trip through a code and
      // back can change the priority.
      return priority == 1 ? kPolicyHigh : kPolicyFair;
    case 2:
      return kPolicyLow;
    case 0:
      return kPolicyFixed;
    default:
      OX_LOG(1, "Unknown policy %d", policy);
      return policy;
  }
}

const char *policy_code_name(uint32_t code) {
  switch (code) {
    // clang-format off
    case kPolicyFixed: return "fixed";
    case kPolicyHigh: return "high";
    case kPolicyFair: return "fair";
    case kPolicyLow: return "low";
    default: return "unknown";
  }
  // clang-format on
}

void cac_flow_cap(const char *prefix, const char *dir, const zsk_rate_params_t *caps,
                  zsk_rate_params_t *r) {
  const char *p = pfx(prefix);
  const uint32_t want = policy_code_of(r->policy, r->priority);
  const uint32_t cap = policy_code_of(caps->policy, caps->priority);
  // A larger code counts as the stricter policy, so only a request below the cap is replaced. Here
  // and in the checks below, a cap of 0 sets no limit.
  if (cap != 0 && want < cap) {
    policy_code_apply(r, cap);
    OX_LOG(3, "%sTransfer %s policy requested by peer: %s, cap to administrative limit: %s", p, dir,
           policy_code_name(want), policy_code_name(cap));
  }
  if (caps->target != 0 && caps->target < r->target) {
    OX_LOG(3, "%sTarget %s rate requested by peer: %lu, cap to administrative limit: %lu", p, dir,
           static_cast<unsigned long>(r->target), static_cast<unsigned long>(caps->target));
    r->target = caps->target;
  }
  if (caps->min != 0 && caps->min < r->min) {
    OX_LOG(3, "%sMinimum %s rate requested by peer: %lu, cap to administrative limit: %lu", p, dir,
           static_cast<unsigned long>(r->min), static_cast<unsigned long>(caps->min));
    r->min = caps->min;
  }
  // Both sides are in thousandths, as milli makes them; the log divides by 1,000, so 1500 prints
  // as 1.50.
  if (caps->aggressiveness != 0 && caps->aggressiveness < r->aggressiveness) {
    OX_LOG(3, "%sAggressiveness %s requested by peer: %.2f, cap to administrative limit: %.2f", p,
           dir, r->aggressiveness / 1000.0, caps->aggressiveness / 1000.0);
    r->aggressiveness = caps->aggressiveness;
  }
  // Judged after the caps have been applied. The target gives way here, not the min: without caps,
  // a target of 30 and a min of 40 end as 40 and 40.
  if (r->target < r->min) {
    OX_LOG(4, "%sTarget %s rate %lu is less than min rate %lu", p, dir,
           static_cast<unsigned long>(r->target), static_cast<unsigned long>(r->min));
    r->target = r->min;
  }
}

// clang-format off
zsk_rate_params_t opts_tx_rate_params(zeltsk_opts_t *o) { return rate_params(o, kTx); }
zsk_rate_params_t opts_rx_rate_params(zeltsk_opts_t *o) { return rate_params(o, kRx); }
zsk_rate_params_t opts_tx_rate_caps(const zeltsk_opts_t *o) { return rate_caps(o, kTx); }
zsk_rate_params_t opts_rx_rate_caps(const zeltsk_opts_t *o) { return rate_caps(o, kRx); }
uint64_t _tx_rate_target(zeltsk_opts_t *o) { return rate_target(o, kTx); }
uint64_t _rx_rate_target(zeltsk_opts_t *o) { return rate_target(o, kRx); }
// The numbers are the directions vlink_local and vlink_remote test for: 1 is transmit, 2 is
// receive.
zsk_vlink_conf_t opts_vlink_tx_local(zeltsk_opts_t *o) { return vlink_local(o, 1); }
zsk_vlink_conf_t opts_vlink_rx_local(zeltsk_opts_t *o) { return vlink_local(o, 2); }
zsk_vlink_conf_t opts_vlink_tx_remote(zeltsk_opts_t *o) { return vlink_remote(o, 1); }
zsk_vlink_conf_t opts_vlink_rx_remote(zeltsk_opts_t *o) { return vlink_remote(o, 2); }
// clang-format on

}  // namespace zsk
