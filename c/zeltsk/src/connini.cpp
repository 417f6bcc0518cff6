#include "connini.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "half_open_log.h"
#include "log_rate.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "sock.h"
#include "wire_be.h"

namespace zsk {
namespace {

constexpr size_t kProbeHdr = 20;
constexpr size_t kUuidField = 40;
constexpr size_t kUuidLen = 36;
constexpr uint32_t kAcksToConclude = 24;
constexpr uint64_t kStopResend = 300;
constexpr uint32_t kRoom = 1024;

void put32(uint8_t *p, uint32_t v) {
  be_put(p, v, 4);
}
uint32_t get32(const uint8_t *p) {
  return be_get32(p);
}

// Half-open children that timed out, in the whole process: a flood of
// cookie echoes that never go on makes one each.
std::atomic<uint64_t> g_child_timeouts{0};

// Counts one more refused packet of ci; true when its line is due (the 1st,
// 2nd, 4th ...), never while a listener's child is not in use yet: its
// listener counts it for its summary instead.
bool fault_due(connini_t *ci) {
  ++ci->faults;
  if (zsk_ho_log_t *ho = ci->sock->pprocess.ho_log.load(std::memory_order_relaxed)) {
    zsk_ho_note(ho, ZSK_HO_CONNINI);
    return false;
  }
  return zsk_log_due(ci->faults);
}

int size_index(uint32_t size) {
  for (int i = 0; i < 4; ++i)
    if (MTU_TABLE[i] == size) return i;
  return -1;
}

// Writes the uuid field: at most 36 characters, zero-filled to 40 bytes.
void put_uuid(const connini_t *ci, uint8_t *p) {
  memset(p, 0, kUuidField);
  if (ci->uuid != nullptr) memcpy(p, ci->uuid, strnlen(ci->uuid, kUuidLen));
}

// The payload check of probes and acks: at least 40 bytes after the header,
// the first 36 equal to our uuid (36 zero bytes without one).
bool payload_ok(const connini_t *ci, const cmn_dg_t *dg) {
  if (cmn_dg_len(dg) < kProbeHdr + kUuidField) return false;
  uint8_t want[kUuidField];
  put_uuid(ci, want);
  return memcmp(dg->start + kProbeHdr, want, kUuidLen) == 0;
}

void append_stop(connini_t *ci, dg_list_t *out, uint8_t kind, uint32_t seq, uint32_t pmtu,
                 uint32_t brtt) {
  cmn_dg_t *dg = cmn_dg_alloc(ci->sock, kind, kRoom);
  if (dg == nullptr) return;
  if (kind == PROTOCOL_MTU_STOP) put32(dg->start + 2, seq);
  put32(dg->start + 6, pmtu);
  put32(dg->start + 10, brtt);
  dg_list_push_back(out, dg);
}

// Appends a probe of MTU_TABLE[idx] bytes numbered counter.
void append_probe(connini_t *ci, dg_list_t *out, int idx, uint32_t counter, uint64_t now) {
  zeltsk_socket_t *s = ci->sock;
  const uint32_t size = MTU_TABLE[idx];
  const uint32_t trailer = sock_flag_test(s, ZSK_SF_PROTECTED) ? PKT_TRAILER_LEN : 0;
  const uint32_t cut = s->overhead + trailer;
  const uint32_t len = size > cut ? size - cut : 0;
  const uint32_t total = len > kProbeHdr + kUuidField ? len : kProbeHdr + kUuidField;
  cmn_dg_t *dg = cmn_dg_alloc(s, PROTOCOL_MTU_PROBE, total);
  if (dg == nullptr) return;
  put32(dg->start + 4, counter);
  put32(dg->start + 8, size);
  put32(dg->start + 12, static_cast<uint32_t>(now));
  put32(dg->start + 16, ci->pmtu);
  put_uuid(ci, dg->data_end);
  dg->data_end += kUuidField;
  const size_t fill = total - kProbeHdr - kUuidField;
  memset(dg->data_end, 'A', fill);
  dg->data_end += fill;
  dg_list_push_back(out, dg);
}

void duplex(connini_t *ci) {
  if (zsk_timer_armed(&ci->tmr)) OX_LOG(4, "%sconnini duplex ready", ci->sock->prefix);
  zsk_timer_disarm(&ci->tmr);
  ci->result |= CI_DUPLEX_READY;
}

bool on_probe(connini_t *ci, dg_list_t *out, const cmn_dg_t *dg) {
  const char *prefix = ci->sock->prefix;
  if (!payload_ok(ci, dg)) {
    if (fault_due(ci))
      OX_LOG(1, "%sconnini error parsing pmtu_brtt_probe message (%u so far)", prefix, ci->faults);
    return false;
  }
  const uint8_t *h = dg->start;
  const int idx = size_index(get32(h + 8));
  const uint32_t tick = get32(h + 12);
  if (idx == 0 && ci->peer_pmtu == 0) {
    ci->peer_pmtu = MTU_TABLE[0];
    OX_LOG(5, "%sconnini seen largest rx pmtu %u", prefix, ci->peer_pmtu);
  }
  // At a connection that is up a probe is answered sparingly: it can only
  // be a late one, or one sent with the peer's address by someone else.
  if (connini_duplex(ci) && !handshake_repeat_answer(&ci->sock->hs, dg->rx_tick)) return false;
  if (idx >= 0) ci->slots[idx] = connini_slot_t{dg->rx_time, tick, true};
  uint32_t echo = tick;
  if (ci->peer_pmtu != 0) {
    const connini_slot_t &full = ci->slots[0];
    const int64_t age = ox_time_get_usec_diff(&dg->rx_time, &full.rx_time);
    echo = full.seen && age >= 0 && age < 1000000 ? full.tick : 0;
  }
  cmn_dg_t *ack = cmn_dg_alloc(ci->sock, PROTOCOL_MTU_PROBE_ACK, kRoom);
  if (ack == nullptr) return true;
  memcpy(ack->start + 4, h + 4, 8);
  put32(ack->start + 12, echo);
  put32(ack->start + 16, ci->peer_pmtu);
  put_uuid(ci, ack->data_end);
  ack->data_end += kUuidField;
  dg_list_push_back(out, ack);
  return true;
}

bool on_ack(connini_t *ci, const cmn_dg_t *dg) {
  const char *prefix = ci->sock->prefix;
  if (ci->concluded) {
    OX_LOG(5, "%sconnini pmtu concluded ignoring pmtu acks", prefix);
    return false;
  }
  const uint8_t *h = dg->start;
  const uint32_t p = cmn_dg_len(dg) >= kProbeHdr ? get32(h + 16) : 0;
  if (!payload_ok(ci, dg) || (p != 0 && p != MTU_TABLE[0])) {
    if (!fault_due(ci)) return false;
    if (p != 0 && p != MTU_TABLE[0])
      OX_LOG(1, "%sconnini peer sent invalid pmtu conclusion %d", prefix, static_cast<int>(p));
    OX_LOG(1, "%sconnini received improper probe message (%u so far)", prefix, ci->faults);
    return false;
  }
  ++ci->acks;
  const uint32_t e = get32(h + 12);
  uint32_t sample = CONNINI_NO_RTT;
  // Ticks travel as their low 32 bits; the difference is taken in 32 bits so
  // that it stays right when the tick passes 2^32.
  const uint32_t d = static_cast<uint32_t>(dg->rx_tick) - e;
  if (e != 0 && d != 0 && d < 0x80000000u) sample = d;
  if (p == MTU_TABLE[0]) {
    ci->concluded = 1;
    ci->pmtu = MTU_TABLE[0];
    if (sample != CONNINI_NO_RTT) {
      if (sample < ci->rtt_min[0]) ci->rtt_min[0] = sample;
      ci->brtt = ci->rtt_min[0];
    }
  } else {
    const int idx = size_index(get32(h + 8));
    if (idx >= 0 && sample < ci->rtt_min[idx]) ci->rtt_min[idx] = sample;
    if (ci->acks < kAcksToConclude) return true;
    ci->pmtu = 0;
    ci->brtt = 0;
    for (int i = 0; i < 4; ++i) {
      if (ci->rtt_min[i] < CONNINI_NO_RTT) {
        ci->pmtu = MTU_TABLE[i];
        ci->brtt = ci->rtt_min[i];
        break;
      }
    }
    ci->concluded = 1;
  }
  OX_LOG(5, "%sconnini concludes mtu after receiving %d ACK packets. pmtu=%dB brtt=%dms", prefix,
         static_cast<int>(ci->acks), static_cast<int>(ci->pmtu), static_cast<int>(ci->brtt));
  return true;
}

// What is wrong with a peer's conclusion of size m and round trip b received
// at tick now, or null when the probes could have given it. A peer concludes
// on the size of a probe of its own that this side answered, and so received
// (a slot holds it), or on none (0) when no answer came back, with no round
// trip then; and its round trip was measured on one of those answers, which
// all left after this side started. Taken, a conclusion from anyone else
// would size this side's blocks and its rate control's base round trip from
// a stranger's numbers, and the peer's own stop, sent again every 300 ms,
// would no longer count.
const char *unmeasurable(const connini_t *ci, uint32_t m, uint32_t b, uint64_t now) {
  if (m == 0) return b == 0 ? nullptr : "a round trip without a size";
  const int idx = size_index(m);
  if (idx < 0 || !ci->slots[idx].seen) return "a size none of its probes had";
  if (ci->started == 0 || b > now - ci->started) return "a round trip longer than the probing";
  return nullptr;
}

bool on_stop(connini_t *ci, dg_list_t *out, const cmn_dg_t *dg) {
  const char *prefix = ci->sock->prefix;
  const uint32_t m = get32(dg->start + 6);
  const uint32_t b = get32(dg->start + 10);
  if (const char *why = unmeasurable(ci, m, b, dg->rx_tick)) {
    if (fault_due(ci))
      OX_LOG(1, "%sconnini mtu-stop with %s (%u B, %u ms), dropped (%u so far)", prefix, why, m, b,
             ci->faults);
    return false;
  }
  if (!ci->peer_concluded) {
    ci->result |= CI_READ_READY;
    ci->peer_concluded = 1;
    if (ci->peer_pmtu != 0 && m != ci->peer_pmtu)
      OX_LOG(5, "%sconnini peer overriding mtu was:%u now:%u", prefix, ci->peer_pmtu, m);
    ci->peer_pmtu = m;
    ci->peer_brtt = b;
    OX_LOG(4, "%sconnini read-ready pmtu=%dB brtt=%dms", prefix, static_cast<int>(m),
           static_cast<int>(b));
    if (ci->stop_acked) duplex(ci);
  } else {
    if ((m != ci->peer_pmtu || b != ci->peer_brtt) && fault_due(ci)) {
      if (m != ci->peer_pmtu)
        OX_LOG(1, "%sconnini peer reported conflicting pMTU prev:%u new:%u (%u so far)", prefix,
               ci->peer_pmtu, m, ci->faults);
      if (b != ci->peer_brtt)
        OX_LOG(1, "%sconnini peer reported conflicting brtt prev:%u new:%u (%u so far)", prefix,
               ci->peer_brtt, b, ci->faults);
    }
    // At a connection that is up a repeated stop is answered sparingly: the
    // true peer repeats it every 300 ms until it has the answer.
    if (connini_duplex(ci) && !handshake_repeat_answer(&ci->sock->hs, dg->rx_tick)) return false;
  }
  append_stop(ci, out, PROTOCOL_MTU_STOP_ACK, 0, ci->peer_pmtu, ci->peer_brtt);
  return true;
}

// A stop-ack acknowledges this side's stop, and carries back the conclusion
// that stop told the peer: one before any stop left, or with another
// conclusion, is no answer of the peer's. Taken, it would stop the stops
// before the peer had one and start this side's sender unasked.
bool on_stop_ack(connini_t *ci, const cmn_dg_t *dg) {
  const char *prefix = ci->sock->prefix;
  const uint32_t m = get32(dg->start + 6);
  const uint32_t b = get32(dg->start + 10);
  if (ci->stop_seq == 0 || m != ci->pmtu || b != ci->brtt) {
    if (fault_due(ci))
      OX_LOG(1,
             "%sconnini mtu-stop-ack of no stop of ours (%u B, %u ms; %u stops sent), dropped (%u "
             "so far)",
             prefix, m, b, ci->stop_seq, ci->faults);
    return false;
  }
  OX_LOG(5, "%sconnini peer acknowledged stop", prefix);
  if (!ci->stop_acked) {
    OX_LOG(4, "%sconnini write-ready pmtu=%dB brtt=%dms", prefix, static_cast<int>(ci->pmtu),
           static_cast<int>(ci->brtt));
    ci->result |= CI_WRITE_READY;
    if (ci->peer_concluded) duplex(ci);
  }
  ci->stop_acked = 1;
  return true;
}

// A packet of kind from the far side was taken at tick now. A far side that
// answers this side's probing is there, and the set-up is neither given up
// nor started over while it is heard: under load its answers may begin just
// before the deadline, and its child may already be queued for accept. So
// once it has answered, every packet of it taken puts the deadline
// CONNINI_TIMEOUT after its arrival, within the set-up's limit. Until then
// the deadline stands: a far side that never heard this side may have lost
// the set-up, and a client then starts over at its deadline, which the far
// side's child, having heard only its probes, meets at the same time: gone,
// it no longer takes the new handshake's packets from the client's address.
void heard(connini_t *ci, uint8_t kind, uint64_t now) {
  zeltsk_socket_t *s = ci->sock;
  ++ci->taken;
  // A child probes only once it has heard its client's first probe, so at a
  // client its probe answers too; a client probes unasked.
  if (kind != PROTOCOL_MTU_PROBE || !sock_flag_test(s, ZSK_SF_SERVER)) ci->answered = 1;
  if (ci->answered == 0 || ci->deadline == 0) return;
  // The time this side did not listen so far moved the old deadline, not
  // the one counted from now.
  const uint64_t deaf = mgr_deaf_ms(s->mgr, now);
  ci->deadline += deaf - ci->deaf_ms;
  ci->deaf_ms = deaf;
  // A client goes on no further than its connect may; a child no further
  // than its client's connect can have gone on, which began before the
  // child's start.
  const uint64_t limit =
      sock_flag_test(s, ZSK_SF_SERVER) ? ci->started + HS_CONNECT_TIMEOUT : s->hs.deadline;
  ci->deadline = std::max(ci->deadline, std::min(now + CONNINI_TIMEOUT, limit));
}

}  // namespace

uint64_t connini_probe_interval(uint32_t size, int32_t rate_kbps) {
  if (rate_kbps <= 0) return 0;
  const uint64_t per =
      static_cast<uint64_t>(size) * 1000000 / (static_cast<uint64_t>(rate_kbps) * 1000);
  return per * 8 / 1000;
}

void connini_init(connini_t *ci, zeltsk_socket_t *s) {
  memset(static_cast<void *>(ci), 0, sizeof *ci);
  ci->sock = s;
  zsk_timer_init(&ci->tmr, s, ci, "CONNINI", connini_handle_tmr);
  ci->life = CI_INIT;
  for (uint32_t &r : ci->rtt_min) r = CONNINI_NO_RTT;
}

void connini_start(connini_t *ci, int32_t rate_kbps, uint64_t timeout, const char *uuid,
                   uint64_t now) {
  ci->deadline = timeout != 0 ? now + timeout : 0;
  ci->deaf_ms = mgr_deaf_ms(ci->sock->mgr, now);
  // The first start, or the first probe sent ahead of it, whichever came
  // first: the peer can have probed only after that.
  if (ci->started == 0) ci->started = now;
  ci->life |= CI_STARTED;
  ci->rate = rate_kbps;
  ci->uuid = uuid;
  zsk_timer_arm(&ci->tmr, now);
  OX_LOG(5, "%sconnini start", ci->sock->prefix);
}

void connini_reset(connini_t *ci) {
  zsk_timer_disarm(&ci->tmr);
  ci->uuid = nullptr;
  ci->life = CI_INIT;
  ci->result = 0;
  ci->rate = 0;
  for (connini_slot_t &slot : ci->slots) slot = connini_slot_t{};
  ci->peer_pmtu = ci->peer_brtt = 0;
  ci->peer_concluded = 0;
  for (uint32_t &r : ci->rtt_min) r = CONNINI_NO_RTT;
  ci->probe_count = ci->stop_seq = 0;
  ci->rewind = 0;
  ci->size_idx = ci->probe_seq = 0;
  ci->pmtu = ci->brtt = ci->acks = 0;
  ci->concluded = ci->stop_acked = 0;
  ci->deadline = ci->started = 0;
  ci->received = ci->taken = ci->faults = 0;
  ci->answered = 0;
}

void connini_probe_ahead(connini_t *ci, dg_list_t *out, const char *uuid, uint64_t now) {
  ci->uuid = uuid;
  // A child starts probing on this probe, maybe before this side's own
  // probing starts: round trips it measures count from here.
  if (ci->started == 0) ci->started = now;
  append_probe(ci, out, 0, ci->probe_count, now);
}

void connini_stop(connini_t *ci) {
  ci->life |= CI_STOPPED;
  zsk_timer_disarm(&ci->tmr);
  OX_LOG(5, "%sconnini stop", ci->sock->prefix);
}

bool connini_handle_pkt(connini_t *ci, dg_list_t *out, cmn_dg_t *dg) {
  const char *prefix = ci->sock->prefix;
  if (++ci->received == 1) {
    OX_LOG(5, "%sconnini received first packet, rewind...", prefix);
    ci->rewind = 1;
    if (!ci->concluded && !connini_duplex(ci) && (ci->life & CI_STOPPED) == 0)
      zsk_timer_arm(&ci->tmr, dg->rx_tick);
  }
  // Once both directions are ready nothing here moves the connection: a
  // probe, stop or stop-ack is a late repeat, or one sent with the peer's
  // address by someone else, answered sparingly and never taken. Taken, it
  // would count as a word from the peer: repeated stops, whose figures are
  // a guess away, would hold a connection whose peer is gone past its
  // silence limit for good.
  const bool up = connini_duplex(ci);
  const uint8_t kind = dg->start[0];
  bool taken = false;
  switch (kind) {
    case PROTOCOL_MTU_PROBE:
      taken = on_probe(ci, out, dg);
      break;
    case PROTOCOL_MTU_PROBE_ACK:
      taken = on_ack(ci, dg);
      break;
    case PROTOCOL_MTU_STOP:
      taken = on_stop(ci, out, dg);
      break;
    case PROTOCOL_MTU_STOP_ACK:
      taken = on_stop_ack(ci, dg);
      break;
    default:
      if (fault_due(ci))
        OX_LOG(1, "%sconnini received wrong message type=0x%hhx (%u so far)", prefix, kind,
               ci->faults);
      return false;
  }
  if (!taken || up) return false;
  heard(ci, kind, dg->rx_tick);
  return true;
}

void connini_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *, uint64_t now) {
  auto *ci = static_cast<connini_t *>(ud);
  zeltsk_socket_t *s = ci->sock;
  // A firing that comes after duplex ready or after a stop has nothing to do
  // and must not finish a connection that is up.
  if (connini_duplex(ci) || (ci->life & CI_STOPPED) != 0 || (ci->life & CI_STARTED) == 0) return;
  if (ci->deadline != 0 && ci->deadline < now) {
    // The time this side did not listen (its process stopped, say) was no
    // time for the far side to answer in.
    const uint64_t deaf = mgr_deaf_ms(s->mgr, now);
    ci->deadline += deaf - ci->deaf_ms;
    ci->deaf_ms = deaf;
  }
  if (ci->deadline != 0 && ci->deadline < now) {
    // Not a word from the far side since the handshake: the connection it
    // set up for us is gone (its place given to a newer one, and the close
    // that said so lost), or never heard us. The client starts over within
    // its handshake's deadline. Packets it refused were no word of the far
    // side's: one sent by anyone must not turn the new attempt into a
    // failed connect.
    if (ci->taken == 0 && zsk_setup_lost(s, now, "no answer to its probes")) return;
    if (!sock_flag_test(s, ZSK_SF_SERVER)) {
      OX_LOG(1, "%sconnini timeout, exiting...", s->prefix);
    } else if (const uint64_t n = zsk_count_event(g_child_timeouts); zsk_log_due(n)) {
      // A child's peer that never probes may be no peer at all: anyone can
      // make half-open children, so their time-outs are counted.
      OX_LOG(1, "%sconnini timeout, exiting... (%lu so far)", s->prefix,
             static_cast<unsigned long>(n));
    }
    // A child whose peer concluded is in use, and its peer, whose stop it
    // acknowledged, is up (or comes up once it reads this side's stops, when
    // it fell behind): ended in silence, the peer would send into nothing
    // until its silence limit. Its closes tell it now.
    if (sock_flag_test(s, ZSK_SF_SERVER) && ci->peer_concluded) {
      zsk_abort(s);
      return;
    }
    zsk_finish(s, 0, nullptr);
    return;
  }
  if (ci->concluded) {
    if (!ci->stop_acked) {
      append_stop(ci, out, PROTOCOL_MTU_STOP, ci->stop_seq++, ci->pmtu, ci->brtt);
      OX_LOG(5, "%sconnini sending mtu stop", s->prefix);
      zsk_timer_arm(&ci->tmr, now + kStopResend);
      return;
    }
  } else if (!(sock_flag_test(s, ZSK_SF_SERVER) && ci->received == 0)) {
    if (ci->probe_count == 0) {
      ++ci->probe_seq;
    } else {
      OX_LOG(5, "%sconnini timer probe %u ind %d, seq %d", s->prefix, MTU_TABLE[ci->size_idx],
             ci->size_idx, ci->probe_seq % 3);
      if (ci->rewind) {
        ci->rewind = 0;
        OX_LOG(5, "%sconnini rewind=1, index and seq rewinding...", s->prefix);
        ci->size_idx = 0;
        ci->probe_seq = 1;
      } else {
        if (ci->probe_seq % 3 == 0) ci->size_idx = (ci->size_idx + 1) % 4;
        ++ci->probe_seq;
      }
    }
    append_probe(ci, out, ci->size_idx, ci->probe_count++, now);
    zsk_timer_arm(&ci->tmr, now + connini_probe_interval(MTU_TABLE[ci->size_idx], ci->rate));
    return;
  }
  if (ci->deadline == 0) return;
  zsk_timer_arm(&ci->tmr, ci->deadline > now ? ci->deadline : now + 10);
}

}  // namespace zsk
