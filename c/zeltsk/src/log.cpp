// The session log lines. Their field names, formats and even their oddities
// (a label without a value, a doubled "rex:", "ave_xmit_rate" without '=')
// are what log readers and their tools match on, so they are kept exactly.
#include "log.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "oxplatform/oxlog.h"
#include "oxplatform/oxplatform.h"
#include "oxplatform/oxstring.h"
#include "oxrptr/zelt_errno.h"
#include "pkt.h"
#include "zelt_tlv_internal.h"

namespace zsk {

namespace {

// Bytes of an escaped text of max input bytes.
constexpr size_t escaped_cap(size_t max) {
  // Room for four output bytes per input byte and the final zero: a uuid of 36 bytes gets 145.
  return 4 * max + 1;
}

// A float figure as the signed 64-bit integer the log prints: truncated,
// NaN 0, saturated.
int64_t trunc_i64(double v) {
  // The range is tested before the cast, because converting a NaN or a double that int64_t cannot
  // hold is undefined behaviour. 9.2e18 lies just under 2^63.
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// 100 x a / b, 0 when b is 0.
double pct(uint64_t a, uint64_t b) {
  return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0;
}

// One "(sent %ld rcvd %ld lost %ld lost %.2f%%)" group.
struct Lost {
  int64_t sent;
  int64_t rcvd;
  int64_t lost;
  double pct;
};

// Control messages: a percentage only when messages were lost.
Lost ctl_lost(uint64_t sent, uint64_t rcvd) {
  // The difference is taken unsigned and then read as signed, so 5 sent and 7 received give a lost
  // count of -2; the percentage then stays 0.00.
  Lost l{static_cast<int64_t>(sent), static_cast<int64_t>(rcvd), static_cast<int64_t>(sent - rcvd),
         0.0};
  if (sent > rcvd) l.pct = 100.0 * static_cast<double>(l.lost) / static_cast<double>(sent);
  return l;
}

// Retransmission requests: the percentage may come out negative, since the
// two counts are taken at different moments on the two sides.
Lost rex_lost(uint64_t sent, uint64_t rcvd) {
  Lost l{static_cast<int64_t>(sent), static_cast<int64_t>(rcvd), static_cast<int64_t>(sent - rcvd),
         0.0};
  if (sent != 0) l.pct = 100.0 * static_cast<double>(l.lost) / static_cast<double>(sent);
  return l;
}

// The four loss groups that both summaries show.
struct Losses {
  Lost peer_ctl;
  Lost local_ctl;
  Lost peer_rex;
  Lost local_rex;
};

// Each group sets a count of one side against a count of the other. In the ctl groups, peer and
// local name the side that sent. The peer rex group instead starts from the requests of the local
// receive side, and the local rex group from those of the peer's.
Losses losses_of(const zsk_final_log_in_t &in) {
  return {ctl_lost(in.peer->ctl_sent, in.ctl_rcvd), ctl_lost(in.ctl_sent, in.peer->ctl_rcvd),
          rex_lost(in.rx->rex_rqs, in.peer->tx_rex_rqs),
          rex_lost(in.peer->rx_rex_rqs, in.tx->rex_rqs)};
}

// The average and effective rates of a summary, in single precision.
struct Rates {
  float avg = 0.0f;
  float eff = 0.0f;
  const char *unit = "Kbps";
};

// Byte counts are taken modulo 2^61, so that eight times them stays inside
// 64 bits.
constexpr uint64_t kByteMask = (uint64_t{1} << 61) - 1;

// The rates of d ms (d > 0) carrying useful bytes out of total bytes sent.
// When they are below what the integer seconds can show, the error line is
// logged instead (for the sender with its count of first transmissions).
Rates summary_rates(const char *p, bool tx, uint64_t d, uint64_t useful, uint64_t total_bytes,
                    uint64_t first_blks) {
  // Works in three scales, picked so that the integer tests ensure an effective quotient of at
  // least 1: microseconds from 1 Gbps up, milliseconds from 1 Mbps up, whole seconds below. For
  // 1,250,000 useful bytes in 2,000 ms, kbits is 10,000; that is below us (2,000,000) but not
  // below d, so eff is 10,000 / 2,000 x 1,000 = 5,000 Kbps, returned as 5 Mbps. The tests look at
  // the useful bytes alone.
  Rates r;
  const uint64_t kbits = (useful & kByteMask) / 125;
  const uint64_t total = ((total_bytes & kByteMask) * 8) / 1000;
  const uint64_t us = d * 1000;
  if (kbits >= us && us > 0) {
    r.eff = static_cast<float>(kbits) / static_cast<float>(us) * 1e6f;
    r.avg = static_cast<float>(total) / static_cast<float>(us) * 1e6f;
  } else if (kbits >= d) {
    r.eff = static_cast<float>(kbits) / static_cast<float>(d) * 1000.0f;
    r.avg = static_cast<float>(total) / static_cast<float>(d) * 1000.0f;
  } else {
    // Whole seconds count here: 2,000 kbits in 2,900 ms are divided by 2 and give 1,000 Kbps.
    // Under one second s is 0, so the d < 1000 test also prevents a division by zero; 400 kbits in
    // 900 ms take the error line and leave both rates at 0.
    const uint64_t s = d / 1000;
    if (kbits < s || d < 1000) {
      if (tx)
        OX_LOG(4,
               "%sError: tx eff_rate 0 good_blks %lu bits %lu kbits %lu usecs %lu msecs %lu "
               "secs %lu",
               p, first_blks, useful * 8, kbits, us, d, s);
      else
        OX_LOG(4,
               "%sError: rx eff_rate 0 byte_used %lu bits %lu kbits %lu usecs %lu msecs %lu "
               "secs %lu",
               p, useful, useful * 8, kbits, us, d, s);
      return r;
    }
    r.eff = static_cast<float>(kbits) / static_cast<float>(s);
    r.avg = static_cast<float>(total) / static_cast<float>(s);
  }
  // The unit follows eff alone, and avg is scaled with it because both share one unit. With eff at
  // 900 and avg at 1,200 Kbps, the unit stays Kbps and avg shows as 1200.00.
  if (r.eff >= 1e6f) {
    r.unit = "Gbps";
    r.eff /= 1e6f;
    r.avg /= 1e6f;
  } else if (r.eff >= 1000.0f) {
    r.unit = "Mbps";
    r.eff /= 1000.0f;
    r.avg /= 1000.0f;
  }
  return r;
}

// Blocks that arrived and were of use: everything received but not stored
// (duplicates among it) is taken off once; the sender's repeats of its last
// block are not held against it.
uint64_t good_blks(const zsk_rx_stats_t &rx) {
  // The comparison keeps the unsigned difference from wrapping. With 100 blocks in total, 8
  // dropped and 3 repeats of the last block, the result is 100 - 8 + 3 = 95.
  const uint64_t stored = rx.blk_tot > rx.blk_drp ? rx.blk_tot - rx.blk_drp : 0;
  return stored + rx.blk_dup_last;
}

// The rates and policy names of both directions, receive side first, as the
// session lines show them.
struct SessRates {
  zsk_rate_text_t target[2];
  zsk_rate_text_t min[2];
  const char *policy[2];

  explicit SessRates(const zsk_sess_log_in_t &in) {
    const zsk_rate_params_t *dirs[2] = {in.rx, in.tx};
    for (int i = 0; i < 2; ++i) {
      target[i] = zsk_rate_text(dirs[i]->target);
      min[i] = zsk_rate_text(dirs[i]->min);
      // May log a line of its own for an unknown policy, which then appears ahead of the line that
      // needs these texts.
      policy[i] = zsk_policy_text(dirs[i]->policy, dirs[i]->priority);
    }
  }
};

// The escaped texts that the session line and the debug line both show.
struct SessTexts {
  char uuid[escaped_cap(36)];
  char local[escaped_cap(114)];
  char peer[escaped_cap(114)];
  char os[escaped_cap(40)];
  char peer_os[escaped_cap(ZSK_PEER_TEXT_MAX)];
  char peer_ver[escaped_cap(ZSK_PEER_TEXT_MAX)];
  char ver[8];

  explicit SessTexts(const zsk_sess_log_in_t &in) {
    zsk_log_text(in.uuid, 36, uuid, sizeof uuid);
    zsk_log_text(in.local, 114, local, sizeof local);
    zsk_log_text(in.peer, 114, peer, sizeof peer);
    // A missing os means this machine's own, so the platform is asked; the other texts would show
    // as "-".
    if (in.os != nullptr) {
      zsk_log_text(in.os, 40, os, sizeof os);
    } else {
      char sys[41] = "";
      ox_platform_os(sys, sizeof sys);
      zsk_log_text(sys, 40, os, sizeof os);
    }
    zsk_log_text(in.peer_os, ZSK_PEER_TEXT_MAX, peer_os, sizeof peer_os);
    zsk_log_text(in.peer_ver, ZSK_PEER_TEXT_MAX, peer_ver, sizeof peer_ver);
    ox_platform_build_ver(ver);
  }
};

}  // namespace

// Walks the units from the largest down and stops at the first that fits, so the table must stay
// in descending order. 2,500,000 gives 2.5 and "m"; 999 fits none and comes back whole with an
// empty unit. The unit points to a string literal and stays valid after the return.
zsk_rate_text_t zsk_rate_text(uint64_t bps) {
  static constexpr struct {
    uint64_t div;
    const char *unit;
  } kUnits[] = {{1000000000000000000ull, "e"}, {1000000000000000ull, "p"}, {1000000000000ull, "t"},
                {1000000000ull, "g"},          {1000000ull, "m"},          {1000ull, "k"}};
  for (const auto &u : kUnits)
    if (bps >= u.div) return {static_cast<double>(bps) / static_cast<double>(u.div), u.unit};
  return {static_cast<double>(bps), ""};
}

// policy_code_of first folds the two fields into one code. A code outside the four listed still
// yields a printable word, but each call logs it, so a session with two such directions logs two
// lines.
const char *zsk_policy_text(uint8_t policy, uint32_t priority) {
  const uint32_t code = policy_code_of(policy, priority);
  switch (code) {
    case kPolicyFixed:
    case kPolicyHigh:
    case kPolicyFair:
    case kPolicyLow:
      return policy_code_name(code);
    default:
      OX_LOG(1, "Unknown transfer policy %d", static_cast<int>(code));
      return "unknown";
  }
}

const char *zsk_alg_name(uint32_t alg) {
  static const char *const kNames[] = {"none", "delay", "queue", "alpha", "laq"};
  return alg < 5 ? kNames[alg] : "unknown";
}

const char *zsk_role_name(int32_t role) {
  static const char *const kNames[] = {"invalid", "server", "client", "end"};
  return role >= 0 && role < 4 ? kNames[role] : "unknown";
}

const char *zsk_cipher_name(uint32_t code) {
  switch (code) {
    case 0:
      return "none";
    case 0xA128:
      return "aes-128";
    case 0xA192:
      return "aes-192";
    case 0xA256:
      return "aes-256";
    default:
      return "unknown";
  }
}

// Copies at most max bytes of text, drops a character that the cut split, and escapes the rest
// into out. With max 4, the five bytes of "abcé" are cut after the first byte of é; text[4] is not
// zero, so the trim runs and "abc" remains. When the text fills max, the byte at index max is read
// too, so it must be readable. A null text becomes "-", and a cap of 0 leaves out untouched.
void zsk_log_text(const char *text, size_t max, char *out, size_t cap) {
  if (cap == 0) return;
  if (text == nullptr) {
    snprintf(out, cap, "-");
    return;
  }
  // A cut that fell inside a UTF-8 character keeps only its whole part.
  char kept[ZSK_STATS_TEXT_LEN];
  if (max >= sizeof kept) max = sizeof kept - 1;
  uint64_t n = ox_str_nlen(text, max);
  memcpy(kept, text, n);
  kept[n] = '\0';
  if (text[n] != '\0') ox_utf8_trim_trailing_partial(kept, &n);
  escape_text(kept, n, out, cap);
}

void zelt_sess_log(const zsk_sess_log_in_t *in, const char *status) {
  const char *p = pfx(in->prefix);
  const SessTexts t(*in);
  char cookie[escaped_cap(ZSK_PEER_TEXT_MAX)];
  char proxy[escaped_cap(114)];
  zsk_log_text(in->cookie, ZSK_PEER_TEXT_MAX, cookie, sizeof cookie);
  zsk_log_text(in->proxy_ip, 114, proxy, sizeof proxy);
  // This is what follows the status= label: nothing without an error, else a space and the errcode
  // and errstr fields, as in "status= errcode=5 errstr=...". The status argument itself goes right
  // after ZELT.
  char state[160] = "";
  if (in->err_code != 0)
    snprintf(state, sizeof state, " errcode=%u errstr=\"%s\"", in->err_code,
             zelt_errno2str(in->err_code));
  OX_LOG(3,
         "%sZELT %s uuid=%s role=%s status=%s local=%s peer=%s os=\"%s\" ver=%s"
         " peeros=\"%s\" peerver=%s"
         " proto_sess=%x proto_udp=%x proto_bwmeas=%x proto_data=%x",
         p, status ? status : "-", t.uuid, zsk_role_name(in->role), state, t.local, t.peer, t.os,
         t.ver, t.peer_os, t.peer_ver, in->proto[0], in->proto[1], in->proto[2], in->proto[3]);

  const SessRates r(*in);
  const uint32_t trailer = in->protected_ ? PKT_TRAILER_LEN : 0;
  const size_t in_dgram = size_t{in->in_block_sz} + in->overhead + trailer;
  const size_t out_dgram = size_t{in->out_block_sz} + in->overhead + trailer;
  // A link that is not enabled shows 0, even if its capacity field holds a figure.
  const auto cap = [](const zsk_link_view_t &l) { return l.enabled ? l.capacity : uint64_t{0}; };
  OX_LOG(3,
         "%sZELT Param(rx/tx) target=%0.2f%sbps/%0.2f%sbps min=%0.2f%sbps/%0.2f%sbps "
         "policy=%s/%s cipher=%s dgram_sz=%zu/%zu tcp_mode=%s/%s rtt_auto=%s cookie=\"%s\" "
         "vl_local=%lu/%lu vlink_remote=%lu/%lu vl_sess_id=%hu proxy_ip=%s rc_alg=%s/%s",
         p, r.target[0].value, r.target[0].unit, r.target[1].value, r.target[1].unit,
         r.min[0].value, r.min[0].unit, r.min[1].value, r.min[1].unit, r.policy[0], r.policy[1],
         zsk_cipher_name(in->cipher), in_dgram, out_dgram, in->rx->tcp_fair ? "yes" : "no",
         in->tx->tcp_fair ? "yes" : "no", in->rtt_auto ? "yes" : "no", cookie, cap(in->vl_local[0]),
         cap(in->vl_local[1]), cap(in->vl_remote[0]), cap(in->vl_remote[1]), in->vl_sess_id, proxy,
         zsk_alg_name(in->rx->net_alg), zsk_alg_name(in->tx->net_alg));
}

void zelt_sess_dbg_log(const zsk_sess_log_in_t *in) {
  const SessTexts t(*in);
  // A missing user reads (null) here, where zsk_log_text would have written "-".
  char user[escaped_cap(ZSK_PEER_TEXT_MAX)] = "(null)";
  if (in->user != nullptr) zsk_log_text(in->user, ZSK_PEER_TEXT_MAX, user, sizeof user);
  const SessRates r(*in);
  OX_LOG(4,
         "%sZELT Session uuid=%s user=%s local=%s peer=%s policy=%s/%s "
         "target=%0.3f%sbps/%0.3f%sbps min=%0.3f%sbps/%0.3f%sbps bwmeasop=%d bwprobesz=%d "
         "bwproberate=%dkbps os=%s ver=%s peeros=%s peerver=%s "
         "proto_sess=%x proto_udp=%x proto_bwmeas=%x proto_data=%x",
         pfx(in->prefix), t.uuid, user, t.local, t.peer, r.policy[0], r.policy[1],
         r.target[0].value, r.target[0].unit, r.target[1].value, r.target[1].unit, r.min[0].value,
         r.min[0].unit, r.min[1].value, r.min[1].unit, in->bwmeas, in->probe_size, in->probe_rate,
         t.os, t.ver, t.peer_os, t.peer_ver, in->proto[0], in->proto[1], in->proto[2],
         in->proto[3]);
}

// Builds the sender's line in two appends, with off carrying the write position between them. The
// stats are only read, so an extra call does not change later lines, unlike one of the receiver's
// version.
int zelt_tx_stats_to_str(const zsk_tx_log_in_t *in, char *buf, size_t cap) {
  const zsk_tx_stats_t &s = *in->stats;
  const zsk_rate_text_t t = zsk_rate_text(in->params->target);
  const zsk_rate_text_t m = zsk_rate_text(in->params->min);
  const zsk_rate_text_t c = zsk_rate_text(in->rate);
  // The format prints these signed figures with %lu, as the log always has.
  const uint64_t q = static_cast<uint64_t>(in->rott_cur - in->rott_min);
  // Scaled by 10,000 to keep four decimals in an integer. A skew of 0.5 prints as 5000, while -0.5
  // prints as 18446744073709546616, which is 2^64 - 5,000.
  const uint64_t skew = static_cast<uint64_t>(trunc_i64(static_cast<double>(in->rott_skew) * 1e4));
  uint64_t off = 0;
  int rc = ox_str_printf_to(
      buf, cap, &off,
      "Sender bl t/o/r/dl=%lu/%lu/%lu/%lu ctl bs=%u rex b/r/n=%u/%lu/%u r_ott q/s/n=%lu/%lu/%lu "
      "rate t/m/c=%0.2f%sbps/%0.2f%sbps/%0.2f%sbps prog t/f/e/lo/hi/e=%lu/%lu/%lu/%lu/%lu",
      s.blk_tot, s.blk_org, s.blk_rex, s.blk_dup, in->ctl_bs, static_cast<uint32_t>(s.rex_rqs),
      static_cast<unsigned long>(s.rex_taken), in->rex_nodes, q, skew, in->rott_n, t.value, t.unit,
      m.value, m.unit, c.value, c.unit, s.peer_byt_rcvd, s.peer_byt_read,
      zsk_elapsed_ms(s.start_tick, s.done_tick, in->now_tick), in->acked, in->ack_hi);
  // The last prog figure is added only if the first part succeeded. A done_limit of UINT64_MAX
  // prints as "/-" instead of a twenty-digit number.
  if (rc == 0) {
    rc = in->done_limit == UINT64_MAX ? ox_str_printf_to(buf, cap, &off, "/-")
                                      : ox_str_printf_to(buf, cap, &off, "/%lu", in->done_limit);
  }
  return rc;
}

// Builds the receiver's line and then clears the round-trip extremes and brtt_resets in the
// caller's stats, so these figures cover the time since the call before. A second caller would
// take them away from the first. The totals, such as blk_tot, are left alone.
int zelt_rx_stats_to_str(const zsk_rx_log_in_t *in, char *buf, size_t cap) {
  zsk_rx_stats_t &s = *in->stats;
  const zsk_rate_params_t &rp = *in->params;
  // The module rates show only under an adaptive policy; else the target.
  const bool adaptive = rp.policy != 0;
  // With a target of 100 Mbps and a module rate of 80 Mbps, this gives 80 under an adaptive
  // policy, and 100 when policy is 0 or the module has no rate.
  const auto module_rate = [&](bool has, uint64_t rate) {
    return zsk_rate_text(adaptive && has ? rate : rp.target);
  };
  const zsk_rate_text_t t = zsk_rate_text(rp.target), m = zsk_rate_text(rp.min);
  const zsk_rate_text_t c = zsk_rate_text(in->current_rate);
  const zsk_rate_text_t n = module_rate(in->has_net, in->net_rate);
  const zsk_rate_text_t vl = module_rate(in->has_vl_local, in->vl_local_rate);
  const zsk_rate_text_t vr = module_rate(in->has_vl_remote, in->vl_remote_rate);
  uint64_t off = 0;
  // Arguments match the format by position, not by label. The rate group names seven labels but
  // prints six figures, the a of the second bl group is a literal 0 in the format, and the two 0u
  // arguments fill the r places of rex and bl.
  const int rc = ox_str_printf_to(
      buf, cap, &off,
      "Receiver bl t/o/r/d/ts=%lu/%lu/%lu/%lu/%lu rex_rtt l/h/s/o=%u/%u/%u/%u "
      "ooo_rtt l/h/s/o=%u/%u/%u/%u rate_rtt b/l/h/s/r/f=%u/%u/%u/%u/%u/%d ctl bs=%u "
      "rex n/s/q/v/a/r=%d/%u/%lu/%u/%u/%u bl l/d/o/r/a/dl/df=%lu/%lu/%u/%u/0/%lu/%u "
      "rate t/m/c/n/vl/vr/r=%0.2f%sbps/%0.2f%sbps/%0.2f%sbps/%0.2f%sbps/%0.2f%sbps/%0.2f%sbps "
      "prog t/f/e/lo/hi=%lu/%lu/%lu/%lu/%lu",
      s.blk_tot, s.blk_org, s.blk_rex, s.blk_drp, in->peer_sent, s.rex_rtt_min, s.rex_rtt_max,
      in->rex_srtt_ms, in->rex_rto_ms, s.ooo_rtt_min, s.ooo_rtt_max, in->ooo_srtt_ms,
      in->ooo_rto_ms, in->net_brtt_ms, s.net_rtt_min, s.net_rtt_max, in->net_srtt_ms, s.brtt_resets,
      in->net_mode, in->ctl_bs, in->rex_in_use, s.rex_requested, s.rex_rqs, s.rex_released,
      s.rex_add_fail, 0u, s.blk_missing, s.blk_dup, s.blk_ooo, 0u, s.blk_dup_last, in->dgram_drops,
      t.value, t.unit, m.value, m.unit, c.value, c.unit, n.value, n.unit, vl.value, vl.unit,
      vr.value, vr.unit, s.sink_rcvd, s.sink_read,
      zsk_elapsed_ms(s.start_tick, s.done_tick, in->now_tick), in->delivered_head, in->next_scan);
  // Cleared whatever rc is, so the figures of a line that failed are not carried over into the
  // next.
  s.rex_rtt_min = s.rex_rtt_max = 0;
  s.net_rtt_min = s.net_rtt_max = 0;
  s.ooo_rtt_min = s.ooo_rtt_max = 0;
  s.brtt_resets = 0;
  return rc;
}

// Either pointer may be null, and that direction then has no line. Passing rx also restarts its
// extremes, because zelt_rx_stats_to_str clears them.
void zsk_log_stats(const char *prefix, const zsk_tx_log_in_t *tx, const zsk_rx_log_in_t *rx) {
  char text[ZSK_STATS_TEXT_LEN];
  if (tx) {
    zelt_tx_stats_to_str(tx, text, sizeof text);
    OX_LOG(3, "%s%s", pfx(prefix), text);
  }
  if (rx) {
    zelt_rx_stats_to_str(rx, text, sizeof text);
    OX_LOG(3, "%s%s", pfx(prefix), text);
  }
}

void zsk_log_mem(const char *prefix, const zsk_mem_log_in_t *in) {
  // Stays "-" without a rate. The buffer is ample because zsk_rate_text keeps the number short:
  // 999,999 gives 1000.00kbps, 11 characters.
  char io[32] = "-";
  if (in->has_io) {
    const zsk_rate_text_t r = zsk_rate_text(in->io_rate);
    snprintf(io, sizeof io, "%0.2f%sbps", r.value, r.unit);
  }
  OX_LOG(4,
         "%sBuffers rx held/ready/win=%lu/%lu/%lu tx held/win=%lu/%lu io_rate=%s oversize=%lu "
         "process held/budget=%lu/%lu",
         pfx(prefix), in->rx_held, in->rx_ready, in->rx_window, in->tx_held, in->tx_window, io,
         in->oversize, in->all_held, in->budget);
}

// Joins the local receive counts with the peer's close statistics: solicited_rex and the average
// rate rest on what the peer sent, the rcvd shares on what arrived here. The summary is logged
// even when no rates could be worked out; they then show as 0.00Kbps.
void zelt_rx_log_final_stats(const zsk_final_log_in_t *in) {
  const char *p = pfx(in->prefix);
  const zsk_rx_stats_t &rx = *in->rx;
  const zsk_close_stats_t &peer = *in->peer;
  const uint64_t d = zsk_elapsed_ms(rx.start_tick, rx.done_tick, in->now_tick);
  OX_LOG(4, "%srx data_xfer_dur %lu", p, d);
  Rates r;
  double solicited = 0.0, rcvd_rex = 0.0, rcvd_dups = 0.0, effective = 0.0;
  uint64_t good = 0;
  // summary_rates needs d > 0. When this test fails, the shares and good_blks stay 0 along with
  // the rates.
  if (d != 0 && rx.blk_tot >= 2) {
    r = summary_rates(p, false, d, rx.byt_use, peer.tx_byt_tot, 0);
    solicited = pct(peer.tx_blk_rex, peer.tx_blk_tot);
    rcvd_rex = pct(rx.blk_rex, rx.blk_tot);
    rcvd_dups = pct(rx.blk_dup, rx.blk_tot);
    // Uses the sender's byte total and falls back to the bytes received when that is 0. 900,000
    // useful bytes of 1,000,000 sent give 90.00%.
    effective = pct(rx.byt_use, peer.tx_byt_tot ? peer.tx_byt_tot : rx.byt_tot);
    good = good_blks(rx);
  }
  const Losses l = losses_of(*in);
  const Lost &pc = l.peer_ctl, &lc = l.local_ctl, &pr = l.peer_rex, &lr = l.local_rex;
  char uuid[escaped_cap(36)];
  zsk_log_text(in->uuid, 36, uuid, sizeof uuid);
  // The last figure is the same ratio as solicited_rex but is worked out outside the test above,
  // so after a single received block solicited_rex shows 0.00% while rex_xmit_pct can still be
  // above 0.
  OX_LOG(3,
         "%sZELT Session Statistics [Receiver] id=%s delay=%dms rex_delay=%dms ooo_delay=%dms "
         "solicited_rex=%.2f%% rcvd_rex=%.2f%% rcvd_dups=%.2f%% ave_xmit_rate=%.2f%s "
         "effective=%.2f%% effective_rate=%.2f%s (detail: good_blks %lu bl_total %lu bl_orig %lu "
         "bl_rex %lu dup_blks %lu dup_last_blks %lu) "
         "(peer ctl: sent %ld rcvd %ld lost %ld lost %.2f%%) "
         "(local ctl: sent %ld rcvd %ld lost %ld lost %.2f%%) "
         "(peer rex: sent %ld rcvd %ld lost %ld lost %.2f%%) "
         "(local rex: sent %ld rcvd %ld lost %ld lost %.2f%%) "
         "(progress: tx_bytes %lu file_bytes %lu tx_time %lu) "
         "rex_xmit_blks %ld xmit_total %ld rex_xmit_pct %.2f%%",
         p, uuid, static_cast<int>(in->net_rto_ms), static_cast<int>(in->rex_rto_ms),
         static_cast<int>(in->ooo_rto_ms), solicited, rcvd_rex, rcvd_dups,
         static_cast<double>(r.avg), r.unit, effective, static_cast<double>(r.eff), r.unit, good,
         rx.blk_tot, rx.blk_org, rx.blk_rex, rx.blk_dup, rx.blk_dup_last, pc.sent, pc.rcvd, pc.lost,
         pc.pct, lc.sent, lc.rcvd, lc.lost, lc.pct, pr.sent, pr.rcvd, pr.lost, pr.pct, lr.sent,
         lr.rcvd, lr.lost, lr.pct, peer.tx_byt_org, rx.sink_read, d,
         static_cast<int64_t>(peer.tx_blk_rex), static_cast<int64_t>(peer.tx_blk_tot),
         pct(peer.tx_blk_rex, peer.tx_blk_tot));
}

// The sender's mirror of zelt_rx_log_final_stats. The rates come from local counts, while delay
// and rex_delay are taken from peer. tx_time prints tx.peer_dur_ms, not the duration d that the
// rates rest on.
void zelt_tx_log_final_stats(const zsk_final_log_in_t *in) {
  const char *p = pfx(in->prefix);
  const zsk_tx_stats_t &tx = *in->tx;
  const zsk_close_stats_t &peer = *in->peer;
  const uint64_t d = zsk_elapsed_ms(tx.start_tick, tx.done_tick, in->now_tick);
  OX_LOG(4, "%stx data_xfer_dur %lu", p, d);
  Rates r;
  double solicited = 0.0, unsolicited = 0.0, effective = 0.0;
  if (d != 0 && tx.blk_tot >= 2) {
    // First transmissions count as useful and all bytes sent as the total, so repeats raise the
    // average rate but not the effective one.
    r = summary_rates(p, true, d, tx.byt_org, tx.byt_tot, tx.blk_org);
    solicited = pct(tx.blk_rex, tx.blk_tot);
    unsolicited = pct(tx.blk_dup, tx.blk_tot);
    // Counted in blocks, where the receiver's summary uses bytes: 950 first transmissions among
    // 1,000 blocks give 95.00%. tx.blk_tot serves as the total when the one in local is 0.
    effective = pct(tx.blk_org, in->local->tx_blk_tot ? in->local->tx_blk_tot : tx.blk_tot);
  }
  const Losses l = losses_of(*in);
  const Lost &pc = l.peer_ctl, &lc = l.local_ctl, &pr = l.peer_rex, &lr = l.local_rex;
  char uuid[escaped_cap(36)];
  zsk_log_text(in->uuid, 36, uuid, sizeof uuid);
  OX_LOG(3,
         "%sZELT Session Statistics [Sender] id=%s delay=%dms rex_delay=%dms "
         "solicited_rex=%.2f%% unsolicited_rex=%.2f%% ave_xmit_rate %.2f%s effective=%.2f%% "
         "effective_rate=%.2f%s (detail: bl_total %lu bl_orig %lu bl_rex %lu dup_last_blks %lu) "
         "(peer ctl: sent %ld rcvd %ld lost %ld lost %.2f%%) "
         "(local ctl: sent %ld rcvd %ld lost %ld lost %.2f%%) "
         "(peer rex: sent %ld rcvd %ld lost %ld lost %.2f%%) "
         "(local rex: rex: sent %ld rcvd %ld lost %ld lost %.2f%%) "
         "(progress: tx_bytes %lu file_bytes %lu tx_time %lu)",
         p, uuid, static_cast<int>(peer.rtt), static_cast<int>(peer.rex_rtt), solicited,
         unsolicited, static_cast<double>(r.avg), r.unit, effective, static_cast<double>(r.eff),
         r.unit, tx.blk_tot, tx.blk_org, tx.blk_rex, tx.blk_dup, pc.sent, pc.rcvd, pc.lost, pc.pct,
         lc.sent, lc.rcvd, lc.lost, lc.pct, pr.sent, pr.rcvd, pr.lost, pr.pct, lr.sent, lr.rcvd,
         lr.lost, lr.pct, peer.tx_byt_org, tx.peer_byt_read, tx.peer_dur_ms);
}

}  // namespace zsk
