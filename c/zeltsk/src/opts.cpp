// The option store: initialisation and cloning, setting and reading the
// numbered options, the bind and connect addresses, and the plain accessors.
#include "opts.h"

#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxsockaddr.h"
#include "oxplatform/oxstring.h"
#include "oxplatform/oxuuid.h"
#include "opts_internal.h"
#include "platform_util.h"
#include "zelt_tlv_internal.h"

namespace zsk {

namespace {

// Reads a 32-bit integer option value; values shorter than that are refused.
bool get_i32(const void *v, size_t len, int32_t *out) {
  // Longer values pass as well, and just the first four bytes count. The bytes are copied with
  // memcpy because value may have no alignment for an int32_t.
  if (len < sizeof(int32_t)) return false;
  memcpy(out, v, sizeof *out);
  return true;
}

bool get_u64(const void *v, size_t len, uint64_t *out) {
  if (len < sizeof(uint64_t)) return false;
  memcpy(out, v, sizeof *out);
  return true;
}

// Sets option 20 or 21: decode, dump, mark.
int set_set(zeltsk_opts_t *o, int opt, const void *value, size_t len) {
  // The new set is decoded before the store is touched, so bytes that fail to decode return the
  // error and change nothing.
  zelt_tlv_t *set = nullptr;
  if (int rc = zelt_tlv_create(&set, o->prefix, value, len)) return rc;
  zelt_tlv_scan(set, _tlv_scan_cb, o);
  if (opt == ZSK_OPT_PROPOSAL) {
    // opts_set refuses option 20 once a proposal or an offer is stored, so this pointer is null
    // when a received proposal arrives here.
    zelt_tlv_dispose(&o->proposal);
    o->proposal = set;
    o->flags |= ZSK_OPT_PROPOSAL_SET;
  } else {
    zelt_tlv_dispose(&o->offer);
    o->offer = set;
    o->flags |= ZSK_OPT_OFFER_SET;
  }
  // The shift is made in 64 bits, as the mask has a bit for each option number up to 32.
  o->set_mask |= uint64_t{1} << opt;
  return 0;
}

// Checks and stores one option other than 20 and 21. Returns 0 to mark the
// option set, 1 for success without marking, or an error.
int store(zeltsk_opts_t *o, int opt, const void *value, size_t len) {
  const char *p = pfx(o);
  int32_t v = 0;
  uint64_t u64 = 0;
  // The integer is read once up front for the many options that need one. A failure matters only
  // where a case calls need_int, so texts and records shorter than four bytes still get through.
  const bool is_int = get_i32(value, len, &v);
  const auto need_int = [&] {
    if (!is_int) OX_LOG(1, "%ssetopt rejected option %d (value of %zu bytes)", p, opt, len);
    return is_int;
  };
  switch (opt) {
    case ZSK_OPT_UUID: {
      char text[ZSK_UUID_FIELD];
      char shown[4 * ZSK_UUID_FIELD];
      // The field holds 36 characters: a longer text is cut to them.
      const size_t n = ox_str_nlen(static_cast<const char *>(value), len);
      // With 40 characters given, keep is 36 and the NUL lands in text[36], the last byte of the
      // field. The value itself need not be NUL-terminated, because the scan stops at len.
      const size_t keep = n < ZSK_UUID_FIELD - 1 ? n : ZSK_UUID_FIELD - 1;
      memcpy(text, value, keep);
      text[keep] = '\0';
      escape_text(text, keep, shown, sizeof shown);
      // An empty text skips the parser and is stored, which clears the field while opts_set still
      // marks the option as set. For any other text only the parser's result is used and the raw
      // bytes are dropped.
      if (keep > 0) {
        uint8_t raw[16];
        if (int rc = ox_uuid_extract_raw(text, raw)) {
          OX_LOG(1, "setopt rejected uuid:\"%s\"", shown);
          return rc;
        }
      }
      memcpy(o->uuid, text, keep + 1);
      OX_LOG(4, "%ssetopt uuid:\"%s\"", p, shown);
      return 0;
    }
    case ZSK_OPT_CIPHER:
      if (!need_int()) return EINVAL;
      // The range is checked on the full integer before the cast to uint8_t; otherwise 256 would
      // be stored as 0.
      if (v < 0 || v > 3) {
        OX_LOG(1, "%ssetopt rejected cipher:%d", p, v);
        return EINVAL;
      }
      o->cipher = static_cast<uint8_t>(v);
      OX_LOG(4, "%ssetopt cipher:%s", p, cipher_name(static_cast<uint64_t>(v)));
      return 0;
    case ZSK_OPT_BIND_PORT:
      if (!need_int()) return EINVAL;
      // Port 0 is refused here. To leave the port open, the option must stay unset, and
      // opts_bind_port then picks the value by role.
      if (v < 1 || v > 65535) {
        OX_LOG(1, "%ssetopt rejected port:%d", p, v);
        return EINVAL;
      }
      o->bind_port = static_cast<uint16_t>(v);
      OX_LOG(4, "%ssetopt bind_port:%hu", p, o->bind_port);
      return 0;
    case ZSK_OPT_DGRAM_SZ:
      if (!need_int()) return EINVAL;
      // Both limits are inclusive: 296 and 10000 are accepted, 295 and 10001 are not.
      if (v < 296) {
        OX_LOG(1, "%ssetopt rejected dgram-size:%d < MIN:%d", p, v, 296);
        return EINVAL;
      }
      if (v > 10000) {
        OX_LOG(1, "%ssetopt rejected dgram-size:%d > MAX:%d", p, v, 10000);
        return EINVAL;
      }
      o->dgram_sz = v;
      return 0;
    // These two numbers are refused whatever the value holds, and the set mask stays as it was.
    case ZSK_OPT_RATE_REQUEST:
    case 17:
      return OX_EUNIMPL;
    case ZSK_OPT_RATE_TARGET:
    case ZSK_OPT_RATE_MIN:
      // The rates are 64-bit values, so a four-byte integer that satisfies get_i32 is still
      // refused here.
      if (!get_u64(value, len, &u64)) {
        OX_LOG(1, "%ssetopt rejected option %d (value of %zu bytes)", p, opt, len);
        return EINVAL;
      }
      if (opt == ZSK_OPT_RATE_TARGET) {
        o->rate.target = u64;
        OX_LOG(4, "%ssetopt rate-target:%lu", p, static_cast<unsigned long>(u64));
      } else {
        o->rate.min = u64;
        OX_LOG(4, "%ssetopt rate-min:%lu", p, static_cast<unsigned long>(u64));
      }
      return 0;
    case ZSK_OPT_RATE_TARGET_LOCK:
    case ZSK_OPT_RATE_MIN_LOCK:
    case ZSK_OPT_RATE_POLICY_LOCK: {
      if (!need_int()) return EINVAL;
      // Any nonzero integer is stored as 1, so opts_get reads back 0 or 1 rather than the number
      // given.
      const uint8_t flag = v != 0;
      if (opt == ZSK_OPT_RATE_TARGET_LOCK) {
        o->rate.target_lock = flag;
        OX_LOG(4, "%ssetopt rate-target-lock:%d", p, flag);
      } else if (opt == ZSK_OPT_RATE_MIN_LOCK) {
        o->rate.min_lock = flag;
        OX_LOG(4, "%ssetopt rate-min-lock:%d", p, flag);
      } else {
        o->rate.policy_lock = flag;
        OX_LOG(4, "%ssetopt rate-policy-lock:%d", p, flag);
      }
      return 0;
    }
    case ZSK_OPT_RATE_POLICY: {
      if (!need_int()) return EINVAL;
      // The table is indexed by the policy code. Codes 1 and 2 have no name and are refused just
      // below, so a null never reaches the log call.
      static const char *const names[] = {"fixed", nullptr, nullptr, "high", "fair", "low"};
      if (v < 0 || v > 5 || v == 1 || v == 2) {
        OX_LOG(1, "%ssetopt rejected rate-policy:%d", p, v);
        return EINVAL;
      }
      // The code is handed over for translation rather than kept in a field of its own; opts_get
      // rebuilds it from rate.policy and rate.priority.
      policy_code_apply(&o->rate, static_cast<uint32_t>(v), true);
      OX_LOG(4, "%ssetopt rate-policy:%s", p, names[v]);
      return 0;
    }
    case ZSK_OPT_RATE_AGGRESSIVENESS:
      if (!need_int()) return EINVAL;
      // No range is checked. A negative number is kept as its unsigned pattern, and opts_get casts
      // it back, so -1 is read back as -1.
      o->rate.aggressiveness = static_cast<uint32_t>(v);
      OX_LOG(4, "%ssetopt rate-aggressiveness:%d", p, v);
      return 0;
    case ZSK_OPT_TARGET_QUEUE:
      // One byte is enough for this option. opts_set has already refused a null value and a zero
      // length, so the read stays inside the value.
      o->rate.tq_mode = *static_cast<const uint8_t *>(value);
      OX_LOG(4, "%ssetopt rate-target_queue:%d", p, o->rate.tq_mode);
      return 0;
    case ZSK_OPT_RTT_PREDICTOR:
      if (!need_int()) return EINVAL;
      if (v < 0 || v > 5) {
        OX_LOG(1, "%ssetopt rejected rate-rtt_predictor:%d", p, v);
        return EINVAL;
      }
      o->rate.predictor = static_cast<uint8_t>(v);
      OX_LOG(4, "%ssetopt rate-rtt_predictor:%s", p, predictor_name(static_cast<uint64_t>(v)));
      // Predictor 0 counts as taking the option back: its mask bit is cleared, and the 1 returned
      // stops opts_set from setting it again. A later opts_get then gives ENOENT instead of 0.
      if (v == 0) {
        o->set_mask &= ~(uint64_t{1} << ZSK_OPT_RTT_PREDICTOR);
        return 1;
      }
      return 0;
    case ZSK_OPT_BWMEAS:
      if (!need_int()) return EINVAL;
      if (v < 0 || v > 2) {
        OX_LOG(1, "%ssetopt rejected bwmeas:%d", p, v);
        return EINVAL;
      }
      o->bwmeas = static_cast<uint8_t>(v);
      OX_LOG(1, "%ssetopt bwmeas:%s", p, bwmeas_name(static_cast<uint64_t>(v)));
      return 0;
    case ZSK_OPT_CONF:
      // The size must match exactly, since value is then read as a whole configuration record.
      if (len != sizeof(zeltsk_conf_t)) {
        OX_LOG(1, "%ssetopt rejected conf (wrong size, expect=%zu got=%zu)", p,
               sizeof(zeltsk_conf_t), len);
        return EINVAL;
      }
      // The replaced record's texts are released by the copy.
      return zeltsk_conf_copy(&o->conf, static_cast<const zeltsk_conf_t *>(value));
    case ZSK_OPT_BINDADDR: {
      // The copy is made before the old text is freed, so running out of memory leaves the
      // previous address in place.
      char *text = ox_str_ndup(static_cast<const char *>(value), len);
      if (!text) return ENOMEM;
      free(o->bindaddr);
      o->bindaddr = text;
      char shown[512];
      escape_text(text, strlen(text), shown, sizeof shown);
      OX_LOG(4, "%ssetopt bindaddr:%s", p, shown);
      return 0;
    }
    case ZSK_OPT_PROBE_RATE:
      if (!need_int()) return EINVAL;
      if (v < 1) {
        OX_LOG(1, "%ssetopt rejected probe rate:%dkbps", p, v);
        return EINVAL;
      }
      o->probe_rate = v;
      OX_LOG(4, "%ssetopt probe_rate:%ukbps", p, static_cast<unsigned>(v));
      return 0;
    case ZSK_OPT_PORT_RANGE:
      if (!need_int()) return EINVAL;
      if (v < 0) {
        OX_LOG(1, "%ssetopt rejected port range < 0:%d", p, v);
        return EINVAL;
      }
      // The upper limit also keeps the value within the 16-bit field. A range of 0 is accepted and
      // equals what opts_port_range returns when the option is unset.
      if (v > 10000) {
        OX_LOG(1, "%ssetopt rejected port range > MAX=%d:%d", p, 10000, v);
        return EINVAL;
      }
      o->port_range = static_cast<uint16_t>(v);
      OX_LOG(4, "%ssetopt port_range:%d", p, v);
      return 0;
    case ZSK_OPT_PORT_REUSE:
      if (!need_int()) return EINVAL;
      o->port_reuse = v != 0;
      OX_LOG(4, "%ssetopt port_reuse:%d", p, o->port_reuse);
      return 0;
    case ZSK_OPT_STATS_INTERVAL:
      if (!need_int()) return EINVAL;
      // The interval is in seconds, so it runs from one second to one hour.
      if (v < 1 || v > 3600) {
        OX_LOG(1, "%ssetopt rejected log stats interval:%d", p, v);
        return EINVAL;
      }
      o->stats_interval = static_cast<uint32_t>(v);
      OX_LOG(4, "%ssetopt log_stats_interval:%u", p, o->stats_interval);
      return 0;
    case ZSK_OPT_ROLE:
      if (!need_int()) return EINVAL;
      if (v != ZSK_ROLE_SERVER && v != ZSK_ROLE_CLIENT) {
        OX_LOG(1, "%ssetopt rejected role \"%d\"", p, v);
        return EINVAL;
      }
      o->role = v;
      OX_LOG(4, "%ssetopt role:%s(%d)", p, v == 1 ? "server" : "client", v);
      return 0;
    case ZSK_OPT_BINFMT:
      if (!need_int()) return EINVAL;
      if (v != 0 && v != 1) {
        OX_LOG(1, "%ssetopt rejected binfmt \"%d\"", p, v);
        return EINVAL;
      }
      o->binfmt = v;
      OX_LOG(4, "%ssetopt binfmt:%s(%d)", p, v ? "base64url" : "raw", v);
      return 0;
    case ZSK_OPT_DELAY:
      if (!need_int()) return EINVAL;
      // The unsigned comparison covers both ends at once: -1 becomes 4294967295 and fails the same
      // test as 2001.
      if (static_cast<uint32_t>(v) > 2000) {
        OX_LOG(1, "%ssetopt rejected delay:%d valid range(0<=delay<=2000)", p, v);
        return EINVAL;
      }
      o->delay = static_cast<uint32_t>(v);
      OX_LOG(4, "%ssetopt delay:%u", p, o->delay);
      return 0;
    case ZSK_OPT_RX_LOSS:
    case ZSK_OPT_TX_LOSS: {
      if (!need_int()) return EINVAL;
      const bool rx = opt == ZSK_OPT_RX_LOSS;
      // As with the delay, the cast turns negative numbers into huge ones. The highest rate
      // accepted is 99 percent, so a total loss can't be configured.
      if (static_cast<uint32_t>(v) > 99) {
        OX_LOG(1, rx ? "%ssetopt rejected rx loss:%d" : "%ssetopt rejected tx loss:%d", p, v);
        return EINVAL;
      }
      (rx ? o->rx_loss : o->tx_loss) = static_cast<uint32_t>(v);
      OX_LOG(4, rx ? "%ssetopt rx_loss:%u%%" : "%ssetopt tx_loss:%u%%", p,
             static_cast<uint32_t>(v));
      return 0;
    }
    case ZSK_OPT_VIOS:
      if (len != sizeof o->vios) {
        OX_LOG(1, "%ssetopt rejected vios (wrong size expected=%zu, TAG(opts), got=%zu)", p,
               sizeof o->vios, len);
        return EINVAL;
      }
      memcpy(o->vios, value, sizeof o->vios);
      return 0;
    case ZSK_OPT_PASS_STRENGTH:
      // All five bytes must be given. A shorter or longer value is refused without a log line.
      if (len != sizeof o->pass_strength) return EINVAL;
      memcpy(o->pass_strength, value, sizeof o->pass_strength);
      return 0;
    // Numbers inside the accepted range that have no case, such as 0 and 2, end here.
    default:
      return EINVAL;
  }
}

// Writes four bytes into a buffer of at least that capacity and leaves *len as the caller passed
// it. A larger buffer keeps its remaining bytes.
int put_int(void *value, size_t *len, int32_t v) {
  if (!value || !len || *len < sizeof v) return EINVAL;
  memcpy(value, &v, sizeof v);
  return 0;
}

// Works like put_int but needs eight bytes, so a caller who offers an int for a rate gets EINVAL.
int put_u64(void *value, size_t *len, uint64_t v) {
  if (!value || !len || *len < sizeof v) return EINVAL;
  memcpy(value, &v, sizeof v);
  return 0;
}

}  // namespace

// Records a refused call in the socket's error record. The system error is filled in only if it is
// still 0 afterwards, so a code already there is kept.
void opts_fail(zelt_error_t *err, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zelt_verror(err, syserrno2zelterr(EINVAL), fmt, ap);
  va_end(ap);
  if (err && err->sys_errno == 0) err->sys_errno = EINVAL;
}

void _tlv_scan_cb(void *ud, uint16_t offset, unsigned tag, uint16_t vlen, const char *text) {
  OX_LOG(4, "%s%5d %5d (%.2x) %-40s%s", pfx(static_cast<const zeltsk_opts_t *>(ud)), offset, vlen,
         tag, tlv_dump_name(tag), text);
}

// The store is overwritten without freeing anything, so it must be new memory or a store already
// finalised; otherwise its owned texts and sets are lost.
int opts_init(zeltsk_opts_t *o, const zeltsk_opts_t *tmpl, const char *prefix) {
  if (!o) return EINVAL;
  memset(o, 0, sizeof *o);
  if (tmpl) return opts_clone_to(tmpl, o, prefix);
  o->prefix = prefix;
  // Zeroing isn't enough for these two, because opts_udp_send_min and opts_udp_recv_min treat 0 as
  // a real minimum and only a negative number as unset.
  o->udp_send_min = -1;
  o->udp_recv_min = -1;
  o->rate.policy = 255;
  o->rtt_autocorrect = 1;
  // These starting values are not visible through opts_get, which answers ENOENT until the options
  // are set.
  o->rate.target = UINT64_MAX;
  o->rate.min = UINT64_MAX;
  zeltsk_conf_init(&o->conf);
  return 0;
}

// dst is overwritten, not released first. On ENOMEM it is still filled in, with the text that
// could not be copied missing, so the caller has to look at the result.
int opts_clone_to(const zeltsk_opts_t *src, zeltsk_opts_t *dst, const char *prefix) {
  if (!src || !dst) return EINVAL;
  if (src == dst) return 0;
  // For a moment both stores hold the same pointers. The lines below must replace or clear each
  // owned one, or finalising both stores would free the same memory twice.
  memcpy(dst, src, sizeof *dst);
  dst->prefix = prefix;
  // Sets, cipher context, its mutex and texts belong to the source alone.
  dst->proposal = nullptr;
  dst->offer = nullptr;
  // set_mask is copied unchanged, so bit 21 may be on in a clone that has no offer. That is why
  // readers such as opts_bindaddr test the pointer as well as the bit.
  dst->flags &= ~(ZSK_OPT_PROPOSAL_SET | ZSK_OPT_OFFER_SET);
  dst->sec.seal_ctx = dst->sec.open_ctx = nullptr;
  dst->seal_mutex = dst->open_mutex = nullptr;
  dst->cipher_on = nullptr;
  dst->bindaddr = nullptr;
  int rc = 0;
  if (src->bindaddr && !(dst->bindaddr = strdup(src->bindaddr))) rc = ENOMEM;
  // This runs even after strdup has failed, because conf still holds the source's text pointers
  // from the memcpy. An error here replaces the earlier one.
  if (int r = zeltsk_conf_dup_dynamic(&dst->conf, &src->conf)) rc = r;
  return rc;
}

zeltsk_opts_t *opts_create() {
  auto *o = static_cast<zeltsk_opts_t *>(malloc(sizeof(zeltsk_opts_t)));
  // The result can be ignored: with a non-null store and no template, opts_init returns 0.
  if (o) opts_init(o, nullptr, nullptr);
  return o;
}

// Releases what the store owns but not the store itself, which may be embedded in a socket record.
// The prefix and the mutex pointers are borrowed and are left alone.
void opts_fini(zeltsk_opts_t *o) {
  if (!o) return;
  zeltsk_conf_fini(&o->conf);
  free(o->bindaddr);
  o->bindaddr = nullptr;
  zelt_tlv_dispose(&o->offer);
  zelt_tlv_dispose(&o->proposal);
  o->flags &= ~(ZSK_OPT_PROPOSAL_SET | ZSK_OPT_OFFER_SET);
  zelt_sec_fini(&o->sec);
}

void opts_setup_restart(zeltsk_opts_t *o) {
  zelt_tlv_dispose(&o->offer);
  zelt_tlv_dispose(&o->proposal);
  // Dropping the adopted flag along with the two sets means the security parameters are no longer
  // taken as settled.
  o->flags &= ~(ZSK_OPT_PROPOSAL_SET | ZSK_OPT_OFFER_SET | ZSK_OPT_SEC_ADOPTED);
  // Only bits 20 and 21 are cleared. The other options survive, so the next attempt negotiates
  // with the same settings.
  o->set_mask &= ~((uint64_t{1} << ZSK_OPT_PROPOSAL) | (uint64_t{1} << ZSK_OPT_OFFER));
}

// Takes the address of the pointer so that it can be cleared, which makes a second call on the
// same variable do nothing.
void opts_dispose(zeltsk_opts_t **o) {
  if (!o || !*o) return;
  opts_fini(*o);
  free(*o);
  *o = nullptr;
}

int opts_set(zelt_error_t *err, zeltsk_opts_t *o, int opt, const void *value, size_t len) {
  if (!o || !value || len == 0) {
    OX_LOG(1, "%ssetopt bad argument", pfx(o));
    return EINVAL;
  }
  // The offer is handled before the general check below, because a client receives it when its own
  // proposal already exists and that check would refuse it. Only a second offer is turned away.
  if (opt == ZSK_OPT_OFFER) {
    if (o->offer) {
      opts_fail(err, "Cannot set additional options after retrieving offer");
      return EINVAL;
    }
    return set_set(o, opt, value, len);
  }
  // The bound also keeps the mask shifts valid, since shifting by a negative count or by 64 and
  // more is undefined.
  if (opt < 0 || opt > 32) return EINVAL;
  // Once either set exists the options are frozen: a set is built once and then returned as
  // stored, so a later change would not show up in it.
  if (o->proposal || o->offer) {
    opts_fail(err, o->proposal ? "Cannot set additional options after retrieving proposal"
                               : "Cannot set additional options after retrieving offer");
    return EINVAL;
  }
  if (opt == ZSK_OPT_PROPOSAL) return set_set(o, opt, value, len);
  const int rc = store(o, opt, value, len);
  // The 1 from store means success without marking and is turned into 0 for the caller.
  if (rc == 1) return 0;
  if (rc != 0) return rc;
  // The bit is set only after store has succeeded. A refused value therefore leaves an unset
  // option unset.
  o->set_mask |= uint64_t{1} << opt;
  return 0;
}

int opts_get(zeltsk_opts_t *o, int opt, void *value, size_t *len) {
  if (!o || opt < 0 || opt > 34) return EINVAL;
  // This test comes before any check of the buffer, so an option that was never set gives ENOENT
  // even with null arguments, and defaults are not reported as settings.
  if (!opts_isset(o, opt)) return ENOENT;
  switch (opt) {
    case ZSK_OPT_UUID: {
      // Without a buffer, or with a capacity of 0, the call succeeds and writes nothing, so a
      // caller can use it to ask whether a UUID is set.
      if (!value || !len) return 0;
      if (*len == 0) return 0;
      uint64_t off = 0;
      // Only a buffer that is too small is reported as an error; *len is updated from off in
      // either case.
      const int rc = ox_str_nto(static_cast<char *>(value), o->uuid, sizeof o->uuid, *len, &off);
      *len = off;
      return rc == OX_EBUFFER ? OX_EBUFFER : 0;
    }
    // clang-format off
    case ZSK_OPT_CIPHER: return put_int(value, len, o->cipher);
    case ZSK_OPT_BIND_PORT: return put_int(value, len, o->bind_port);
    case ZSK_OPT_DGRAM_SZ: return put_int(value, len, o->dgram_sz);
    case ZSK_OPT_RATE_TARGET: return put_u64(value, len, o->rate.target);
    case ZSK_OPT_RATE_MIN: return put_u64(value, len, o->rate.min);
    case ZSK_OPT_RATE_TARGET_LOCK: return put_int(value, len, o->rate.target_lock);
    case ZSK_OPT_RATE_MIN_LOCK: return put_int(value, len, o->rate.min_lock);
    case ZSK_OPT_RATE_POLICY_LOCK: return put_int(value, len, o->rate.policy_lock);
    // clang-format on
    case ZSK_OPT_RATE_POLICY:
      return put_int(value, len,
                     static_cast<int32_t>(policy_code_of(o->rate.policy, o->rate.priority)));
    case ZSK_OPT_RATE_AGGRESSIVENESS:
      return put_int(value, len, static_cast<int32_t>(o->rate.aggressiveness));
    case ZSK_OPT_TARGET_QUEUE:
      return put_int(value, len, o->rate.tq_mode);
    case ZSK_OPT_RTT_PREDICTOR:
      return put_int(value, len, o->rate.predictor);
    // These options can be set but not read back. The answer appears only once they are set, since
    // the ENOENT test comes first.
    case ZSK_OPT_BWMEAS:
    case ZSK_OPT_PROBE_RATE:
    case ZSK_OPT_BINFMT:
      return OX_EUNIMPL;
    case ZSK_OPT_BINDADDR: {
      const size_t n = o->bindaddr ? strlen(o->bindaddr) : 0;
      if (!value || !len || *len <= n) return OX_EBUFFER;
      memcpy(value, o->bindaddr ? o->bindaddr : "", n + 1);
      *len = n + 1;
      return 0;
    }
    // clang-format off
    case ZSK_OPT_PORT_RANGE: return put_int(value, len, o->port_range);
    case ZSK_OPT_PORT_REUSE: return put_int(value, len, o->port_reuse);
    case ZSK_OPT_ROLE: return put_int(value, len, o->role);
    case ZSK_OPT_DELAY: return put_int(value, len, static_cast<int32_t>(o->delay));
    case ZSK_OPT_RX_LOSS: return put_int(value, len, static_cast<int32_t>(o->rx_loss));
    case ZSK_OPT_TX_LOSS: return put_int(value, len, static_cast<int32_t>(o->tx_loss));
    // clang-format on
    case ZSK_OPT_PASS_STRENGTH:
      if (!value || !len || *len < sizeof o->pass_strength) return EINVAL;
      memcpy(value, o->pass_strength, sizeof o->pass_strength);
      *len = sizeof o->pass_strength;
      return 0;
    // Options that can be set but have no case here, such as the configuration record and the log
    // interval, end up here. The proposal and the offer are read through opt_sock_getopt instead.
    default:
      return EINVAL;
  }
}

// Tries the sources in order: a configured address text, then the address family of the offer. The
// port is added last if the text gave none. With none of these present, the result is all zero and
// the call still returns 0.
int opts_bindaddr(sockaddr_storage *out, zeltsk_opts_t *o) {
  if (!out || !o) return EINVAL;
  memset(out, 0, sizeof *out);
  if (const char *text = opts_bindaddr_str(o)) {
    if (int rc = ox_sockaddr_set_addr(out, text)) return rc;
    // A Unix socket path has no port, so the address is complete.
    if (out->ss_family == AF_UNIX) return 0;
    // A port written in the address text wins over option 4 and the configuration. With port 0 the
    // code goes on to the port step below.
    const auto *in = reinterpret_cast<const sockaddr_in *>(out);
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(out);
    if ((out->ss_family == AF_INET && in->sin_port) ||
        (out->ss_family == AF_INET6 && in6->sin6_port))
      return 0;
  } else if (opts_isset(o, ZSK_OPT_OFFER) && o->offer) {
    // The offer's address belongs to the server, so it is read into a separate record and only its
    // family is kept, which makes the local socket match the peer's protocol.
    sockaddr_storage b{};
    if (zelt_tlv_read_sockaddr_(o->offer, 50, &b) == 0) {
      memset(out, 0, sizeof *out);
      out->ss_family = b.ss_family;  // the any-address of the offer's family
    }
  }
  // A port of 0 leaves the address as it is. A port needs a family to be stored in, so IPv4 is
  // chosen when none is known yet.
  if (const uint16_t port = opts_bind_port(o)) {
    if (out->ss_family == AF_UNSPEC) out->ss_family = AF_INET;
    ox_sock_set_port(reinterpret_cast<sockaddr *>(out), port);
  }
  return 0;
}

void opts_connect_peer(sockaddr_storage *out, zeltsk_opts_t *o, const sockaddr *addr, size_t len) {
  if (!out || !o) return;
  memset(out, 0, sizeof *out);
  // The copy is capped at the size of the storage. With a null addr the family stays AF_UNSPEC,
  // and the offer may then supply it.
  if (addr) memcpy(out, addr, len < sizeof *out ? len : sizeof *out);
  auto *in = reinterpret_cast<sockaddr_in *>(out);
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
  sockaddr_storage b{};
  // The offer only completes an address of its own family or one without a family. An IPv6 address
  // from the caller is not mixed with an IPv4 offer.
  if (opts_isset(o, ZSK_OPT_OFFER) && o->offer && zelt_tlv_read_sockaddr_(o->offer, 50, &b) == 0 &&
      (out->ss_family == AF_UNSPEC || out->ss_family == b.ss_family)) {
    out->ss_family = b.ss_family;
    if (b.ss_family == AF_INET && in->sin_port == 0)
      in->sin_port = reinterpret_cast<sockaddr_in *>(&b)->sin_port;
    else if (b.ss_family == AF_INET6 && in6->sin6_port == 0)
      in6->sin6_port = reinterpret_cast<sockaddr_in6 *>(&b)->sin6_port;
    else if (b.ss_family == AF_UNIX) {
      auto *un = reinterpret_cast<sockaddr_un *>(out);
      if (un->sun_path[0] == '\0')
        memcpy(un->sun_path, reinterpret_cast<sockaddr_un *>(&b)->sun_path, sizeof un->sun_path);
    }
  }
  // The last resort is the configured UDP port, used when neither the caller nor the offer named
  // one.
  if ((out->ss_family == AF_INET && in->sin_port == 0) ||
      (out->ss_family == AF_INET6 && in6->sin6_port == 0))
    ox_sock_set_port(reinterpret_cast<sockaddr *>(out), o->conf.udp_port);
}

// A store without a role acts as a client, which also decides the fallbacks for port, port reuse
// and peer set.
int32_t opts_role(const zeltsk_opts_t *o) {
  return opts_isset(o, ZSK_OPT_ROLE) ? o->role : ZSK_ROLE_CLIENT;
}

uint16_t opts_bind_port(const zeltsk_opts_t *o) {
  if (opts_isset(o, ZSK_OPT_BIND_PORT)) return o->bind_port;
  // A server needs a known port, so it falls back to the configuration. A client gets 0, which
  // opts_bindaddr treats as no port to set.
  return opts_role(o) == ZSK_ROLE_SERVER ? o->conf.udp_port : 0;
}

uint16_t opts_port_range(const zeltsk_opts_t *o) {
  return opts_isset(o, ZSK_OPT_PORT_RANGE) ? o->port_range : 0;
}

uint8_t opts_port_reuse(const zeltsk_opts_t *o) {
  if (opts_isset(o, ZSK_OPT_PORT_REUSE)) return o->port_reuse;
  // As with the port, the configured value applies to servers only, and a client without the
  // option gets 0.
  return opts_role(o) == ZSK_ROLE_SERVER ? o->conf.port_reuse : 0;
}

uint32_t opts_udp_send_min(const zeltsk_opts_t *o) {
  // An explicit 0 counts as a minimum and is returned; only a negative field falls through to the
  // configuration.
  return o->udp_send_min >= 0 ? static_cast<uint32_t>(o->udp_send_min) : o->conf.udp_buf_min;
}

uint32_t opts_udp_recv_min(const zeltsk_opts_t *o) {
  return o->udp_recv_min >= 0 ? static_cast<uint32_t>(o->udp_recv_min) : o->conf.udp_buf_min;
}

uint32_t opts_udp_send_max(const zeltsk_opts_t *o) {
  // Here 0 means unset, unlike in the minimum. The last fallback is 10485760 bytes, which is 10
  // MiB.
  if (o->udp_send_req) return o->udp_send_req;
  return o->conf.udp_buf_max ? o->conf.udp_buf_max : 10485760;
}

uint32_t opts_udp_recv_max(const zeltsk_opts_t *o) {
  // Same order as for sending, but the built-in fallback is twice as large, 20 MiB.
  if (o->udp_recv_req) return o->udp_recv_req;
  return o->conf.udp_buf_max ? o->conf.udp_buf_max : 20971520;
}

const char *opts_bindaddr_str(const zeltsk_opts_t *o) {
  // The pointer belongs to the store, so it must not be freed and goes stale when the address is
  // replaced or the store is finalised.
  return opts_isset(o, ZSK_OPT_BINDADDR) ? o->bindaddr : o->conf.bind_addr;
}

uint64_t opts_log_stats_interval(const zeltsk_opts_t *o) {
  const uint32_t s =
      opts_isset(o, ZSK_OPT_STATS_INTERVAL) ? o->stats_interval : o->conf.stats_interval;
  // The value is widened before the multiplication so that a large configured interval can't wrap
  // at 32 bits. An interval of 3600 gives 3600000.
  return uint64_t{s} * 1000;
}

uint32_t opts_probe_rate_kbps(const zeltsk_opts_t *o) {
  return opts_isset(o, ZSK_OPT_PROBE_RATE) ? static_cast<uint32_t>(o->probe_rate) : 100;
}

int32_t opts_negotiation_binfmt(const zeltsk_opts_t *o) {
  return opts_isset(o, ZSK_OPT_BINFMT) ? o->binfmt : 0;
}

// clang-format off
uint32_t opts_delay(const zeltsk_opts_t *o) { return o->delay; }
// The loss rates are returned without a look at the mask, since opts_init zeroed them and an unset
// option therefore reads as no loss.
uint32_t opts_rx_loss(const zeltsk_opts_t *o) { return o->rx_loss; }
uint32_t opts_tx_loss(const zeltsk_opts_t *o) { return o->tx_loss; }
// Returns the record inside the store, not a copy: changes through the pointer take effect at
// once, and it is valid only as long as the store is.
zeltsk_conf_t *opts_conf(zeltsk_opts_t *o) { return &o->conf; }
uint8_t opts_disable_batching(const zeltsk_opts_t *o) { return o->conf.disable_batching; }
uint32_t opts_tx_batch_sz(const zeltsk_opts_t *o) { return o->conf.tx_batch_sz; }
uint8_t opts_rtt_estimate_skew(const zeltsk_opts_t *o) { return o->conf.rtt_estimate_skew; }
// clang-format on
uint8_t opts_rtt_show_dist_on_congestion(const zeltsk_opts_t *o) {
  return o->conf.rtt_show_dist_on_congestion;
}
// clang-format off
uint32_t opts_rex_table_sz(const zeltsk_opts_t *o) { return o->conf.rex_table_sz; }
uint32_t opts_rex_timer_sz(const zeltsk_opts_t *o) { return o->conf.rex_timer_sz; }
uint32_t opts_rtt_histlen(const zeltsk_opts_t *o) { return o->conf.rtt_histlen; }
double opts_rtt_variation_index(const zeltsk_opts_t *o) { return o->conf.rtt_variation_index; }
// clang-format on

zelt_tlv_t *opts_peer_set(const zeltsk_opts_t *o) {
  // The result is still owned by the store. A store without a role counts as a client and so looks
  // at the offer.
  return opts_role(o) == ZSK_ROLE_CLIENT ? o->offer : o->proposal;
}

}  // namespace zsk
