// The control message codec. Components are written in one fixed order and
// read back as TLV entries in any order, through the base library's TLV
// reader, which never reads past an entry or the message.
#include "ctrl_msg.h"

#include <algorithm>
#include <cstdio>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxtlv.h"
#include "log_prefix.h"
#include "log_rate.h"
#include "pkt.h"
#include "wire_be.h"

namespace zsk {

namespace {

// The components in the order they are written, with their entry lengths.
struct Component {
  uint32_t flag;
  uint8_t tag;
  uint8_t len;
};
constexpr Component kOrder[] = {
    {CTRL_NET_TICK_REQ, CTRL_TAG_NET_TICK_REQ, 4},
    {CTRL_RATEPARAMS_UPDATE, CTRL_TAG_RATEPARAMS_UPDATE, 70},
    {CTRL_RATEPARAMS_ACK, CTRL_TAG_RATEPARAMS_ACK, 6},
    {CTRL_RATEADAPT_UPDATE, CTRL_TAG_RATEADAPT_UPDATE, 10},
    {CTRL_VLINK_UPDATE, CTRL_TAG_VLINK_UPDATE, 28},
    {CTRL_KEEPALIVE, CTRL_TAG_KEEPALIVE, 6},
    {CTRL_PROG_ACK, CTRL_TAG_PROG_ACK, 62},
};

// Components carried as TLV entries after the tick request.
constexpr uint32_t kEntryFlags = CTRL_ALL & ~CTRL_NET_TICK_REQ;

void put_block(be_writer_t &w, const ctrl_rate_block_t &b) {
  w.u64(b.target);
  w.u64(b.min);
  w.u32(b.policy_code);
  w.u64(b.cap_target);
}

void put_vlink(be_writer_t &w, const ctrl_vlink_peer_t &v) {
  w.u16(v.id);
  w.u8(v.enabled);
  w.u16(v.swarm);
  w.u64(v.capacity);
}

void put_component(be_writer_t &w, const Component &c, const ctrl_msg_t &m) {
  w.u8(c.tag);
  w.u8(c.len);
  switch (c.flag) {
    case CTRL_NET_TICK_REQ:
      w.u16(m.tick);
      break;
    case CTRL_RATEPARAMS_UPDATE:
      w.u32(m.rp.neg_no);
      w.u32(m.rp.ack_no);
      w.u32(m.rp.phaseno);
      put_block(w, m.rp.rx);
      put_block(w, m.rp.tx);
      break;
    case CTRL_RATEPARAMS_ACK:
      w.u32(m.rp_ack);
      break;
    case CTRL_RATEADAPT_UPDATE:
      w.u64(m.rate);
      break;
    case CTRL_VLINK_UPDATE:
      put_vlink(w, m.vl_tx);
      put_vlink(w, m.vl_rx);
      break;
    case CTRL_KEEPALIVE:
      w.u32(m.keepalive);
      break;
    case CTRL_PROG_ACK:
      w.u64(m.prog.tx_sent);
      w.u64(m.prog.end);
      w.u64(m.prog.next_scan);
      w.u64(m.prog.delivered_head);
      w.u64(m.prog.sink_rcvd);
      w.u64(m.prog.sink_read);
      w.u64(m.prog.dur_ms);
      w.u32(m.prog.srtt_ms);
      break;
  }
}

// Reads the fields of the open entry in wire order. A field is taken only
// when the entry holds it whole; once one is missing, the rest are too, so
// the count tells which fields the peer sent. A field cut in the middle
// leaves the reader's status broken, which fails the whole message.
class FieldReader {
 public:
  explicit FieldReader(ox_tlv_t *t) : t_(t) {}
  template <class T>
  void take(T *field) {
    uint8_t b[sizeof(T)];
    if (!more_ || ox_tlv_extract(t_, b, sizeof b) != 0) {
      more_ = false;
      return;
    }
    *field = static_cast<T>(be_get(b, sizeof b));
    ++n_;
  }
  void block(ctrl_rate_block_t *b) {
    take(&b->target);
    take(&b->min);
    take(&b->policy_code);
    take(&b->cap_target);
  }
  void vlink(ctrl_vlink_peer_t *v) {
    take(&v->id);
    take(&v->enabled);
    take(&v->swarm);
    take(&v->capacity);
  }
  // Records the count in *nf, keeping a larger one: a second entry of the
  // same tag overwrites only the fields it holds.
  void count_into(uint8_t *nf) const {
    if (n_ > *nf) *nf = n_;
  }

 private:
  ox_tlv_t *t_;
  bool more_ = true;
  uint8_t n_ = 0;
};

void read_entry(ox_tlv_t *t, uint16_t tag, ctrl_msg_t *m) {
  FieldReader r(t);
  switch (tag) {
    case CTRL_TAG_RATEPARAMS_UPDATE:
      r.take(&m->rp.neg_no);
      r.take(&m->rp.ack_no);
      r.take(&m->rp.phaseno);
      r.block(&m->rp.rx);
      r.block(&m->rp.tx);
      r.count_into(&m->nf.rp);
      m->seen |= CTRL_RATEPARAMS_UPDATE;
      break;
    case CTRL_TAG_RATEPARAMS_ACK:
      r.take(&m->rp_ack);
      r.count_into(&m->nf.ack);
      m->seen |= CTRL_RATEPARAMS_ACK;
      break;
    case CTRL_TAG_RATEADAPT_UPDATE:
      r.take(&m->rate);
      r.count_into(&m->nf.rate);
      m->seen |= CTRL_RATEADAPT_UPDATE;
      break;
    case CTRL_TAG_KEEPALIVE:
      r.take(&m->keepalive);
      r.count_into(&m->nf.keepalive);
      m->seen |= CTRL_KEEPALIVE;
      break;
    case CTRL_TAG_VLINK_UPDATE:
      r.vlink(&m->vl_tx);
      r.vlink(&m->vl_rx);
      r.count_into(&m->nf.vlink);
      m->seen |= CTRL_VLINK_UPDATE;
      break;
    case CTRL_TAG_106:
      r.take(&m->c106);
      r.count_into(&m->nf.c106);
      break;
    case CTRL_TAG_PROG_ACK:
      r.take(&m->prog.tx_sent);
      r.take(&m->prog.end);
      r.take(&m->prog.next_scan);
      r.take(&m->prog.delivered_head);
      r.take(&m->prog.sink_rcvd);
      r.take(&m->prog.sink_read);
      r.take(&m->prog.dur_ms);
      r.take(&m->prog.srtt_ms);
      r.count_into(&m->nf.prog);
      m->seen |= CTRL_PROG_ACK;
      break;
    default:
      // Other tags are skipped by closing the entry.
      break;
  }
}

}  // namespace

size_t ctrl_msg_encode(const ctrl_msg_t *m, uint8_t *buf, size_t room) {
  const uint32_t flags = m->flags & CTRL_ALL;
  size_t len = CTRL_HDR_LEN;
  for (const Component &c : kOrder)
    if (flags & c.flag) len += c.len;
  if (buf == nullptr || room < len) return 0;
  be_writer_t w{buf};
  w.u8(PROTOCOL_CONTROL);
  w.u8(m->sess_id);
  w.u16(0);
  w.u32(m->seq);
  w.u32(flags);
  w.u32(m->check_seq);
  for (const Component &c : kOrder)
    if (flags & c.flag) put_component(w, c, *m);
  return len;
}

int ctrl_msg_decode(const char *prefix, const uint8_t *msg, size_t len, ctrl_msg_t *out,
                    uint32_t *faults) {
  const char *p = pfx(prefix);
  *out = ctrl_msg_t{};
  // With a count of faults the lines are logged at the first, second,
  // fourth ... fault, with the count.
  char so_far[32] = "";
  auto due = [&] {
    if (faults == nullptr) return true;
    if (!zsk_log_due(++*faults)) return false;
    snprintf(so_far, sizeof so_far, " (%u so far)", *faults);
    return true;
  };
  if (msg == nullptr || len < CTRL_HDR_LEN) {
    if (due()) OX_LOG(1, "%sctrl  runt pdu len %zu%s", p, msg ? len : 0, so_far);
    return CTRL_MSG_RUNT;
  }
  out->sess_id = msg[1];
  out->seq = be_get32(msg + 4);
  out->flags = be_get32(msg + 8);
  out->check_seq = be_get32(msg + 12);

  size_t start = CTRL_HDR_LEN;
  if (out->flags & CTRL_NET_TICK_REQ) {
    // The tick request stands at bytes 16..19 and is read in place.
    if (len < CTRL_HDR_LEN + 4) {
      if (due()) OX_LOG(1, "%sctrl parse: %s%s", p, "tick request cut short", so_far);
      return CTRL_MSG_MALFORMED;
    }
    out->tick = be_get16(msg + 18);
    out->seen |= CTRL_NET_TICK_REQ;
    start += 4;
  }
  if ((out->flags & kEntryFlags) == 0) return CTRL_MSG_OK;

  ox_tlv_t t;
  // The reader only reads; the context merely wants a mutable pointer.
  ox_tlv_init(&t, const_cast<uint8_t *>(msg + start), len - start);
  uint16_t tag = 0;
  uint16_t vlen = 0;
  int rc;
  while ((rc = ox_tlv_read_hdr(&t, &tag, &vlen)) == 0) {
    read_entry(&t, tag, out);
    if ((rc = ox_tlv_read_end(&t)) != 0) break;
  }
  if (rc == OX_EEND) return CTRL_MSG_OK;
  if (!due()) return CTRL_MSG_MALFORMED;
  // Some framing faults leave no text behind; say at least where it was.
  char where[64];
  const char *why = t.errstr;
  if (why[0] == '\0') {
    snprintf(where, sizeof where, "invalid entry at offset %zu/%zu", static_cast<size_t>(t.offset),
             static_cast<size_t>(t.size));
    why = where;
  }
  OX_LOG(1, "%sctrl parse: %s%s", p, why, so_far);
  return CTRL_MSG_MALFORMED;
}

const char *ctrl_msg_implausible(const ctrl_msg_t *m, uint64_t sent) {
  if ((m->seen & CTRL_PROG_ACK) != 0) {
    const ctrl_prog_t &a = m->prog;
    const uint8_t n = m->nf.prog;
    if (n > 1 && a.end != UINT64_MAX && a.end > sent) return "end beyond what was sent";
    if (n > 2 && a.next_scan > sent) return "progress beyond what was sent";
    if (n > 3 && (a.delivered_head > sent || (n > 2 && a.delivered_head > a.next_scan)))
      return "delivered head beyond what was sent";
  }
  if ((m->seen & CTRL_RATEPARAMS_UPDATE) != 0) {
    const uint8_t n = m->nf.rp;
    if ((n > 3 && m->rp.rx.target == 0) || (n > 7 && m->rp.tx.target == 0))
      return "a target rate of 0";
  }
  return nullptr;
}

ctrl_rate_block_t ctrl_rate_block(const zsk_rate_params_t *params, const zsk_rate_params_t *caps) {
  ctrl_rate_block_t b{};
  b.target = params->target;
  b.min = params->min;
  b.policy_code = policy_code_of(params->policy, params->priority);
  b.cap_target = caps ? caps->target : 0;
  return b;
}

ctrl_prog_t ctrl_prog_ack(uint64_t tx_sent, uint64_t end, uint64_t next_scan,
                          uint64_t delivered_head, const zsk_rx_stats_t *rx, uint64_t now_tick) {
  ctrl_prog_t a{};
  a.tx_sent = tx_sent;
  a.end = end;
  a.next_scan = next_scan;
  a.delivered_head = delivered_head;
  a.sink_rcvd = rx->sink_rcvd;
  a.sink_read = rx->sink_read;
  a.dur_ms = zsk_elapsed_ms(rx->start_tick, rx->done_tick, now_tick);
  a.srtt_ms = rx->srtt_ms;
  return a;
}

void ctrl_rateparams_apply(const ctrl_msg_t *m, uint32_t *peer_neg_no, uint32_t *peer_ack_no,
                           uint32_t *phaseno, zsk_rate_params_t *tx, zsk_rate_params_t *rx) {
  if (!(m->seen & CTRL_RATEPARAMS_UPDATE)) return;
  const ctrl_rateparams_t &u = m->rp;
  const uint8_t n = m->nf.rp;
  if (n > 0 && peer_neg_no) *peer_neg_no = u.neg_no;
  if (n > 1 && peer_ack_no) *peer_ack_no = u.ack_no;
  if (n > 2 && phaseno) *phaseno = u.phaseno;
  if (tx) {
    if (n > 3) tx->target = u.rx.target;
    if (n > 4) tx->min = u.rx.min;
    policy_code_apply(tx, n > 5 ? u.rx.policy_code : kPolicyFixed);
  }
  if (rx) {
    if (n > 7) rx->target = u.tx.target;
    if (n > 8) rx->min = u.tx.min;
    if (n > 9) policy_code_apply(rx, u.tx.policy_code);
  }
}

uint64_t zsk_rate_clamp(uint64_t rate, const zsk_rate_params_t *params,
                        const zsk_rate_params_t *caps) {
  uint64_t r = rate;
  if (params) {
    if (r > params->target) r = params->target;
    if (r < params->min) r = params->min;
  }
  if (caps && caps->target != 0 && r > caps->target) r = caps->target;
  return r < ZSK_RATE_CEILING ? r : ZSK_RATE_CEILING;
}

uint64_t ctrl_rateadapt_apply(const ctrl_msg_t *m, uint64_t cur, const zsk_rate_params_t *params,
                              const zsk_rate_params_t *caps) {
  if (!(m->seen & CTRL_RATEADAPT_UPDATE)) return cur;
  const uint64_t granted = ctrl_grant(m);
  return zsk_rate_clamp(granted != 0 ? granted : cur, params, caps);
}

void ctrl_prog_apply(const ctrl_msg_t *m, uint64_t sent, uint64_t *peer_sent, uint64_t *done_limit,
                     uint64_t *ack_hi, uint64_t *acked, zsk_tx_stats_t *stats) {
  if (!(m->seen & CTRL_PROG_ACK)) return;
  const ctrl_prog_t &a = m->prog;
  const uint8_t n = m->nf.prog;
  if (n > 0 && peer_sent) *peer_sent = a.tx_sent;
  if (n > 1 && done_limit) *done_limit = a.end;
  // Progress only grows: a message that arrives after a newer one (messages
  // are taken a little out of order) must not take it back.
  if (n > 2 && ack_hi) *ack_hi = std::max(*ack_hi, std::min(a.next_scan, sent));
  if (n > 3 && acked) *acked = std::max(*acked, std::min(a.delivered_head, sent));
  if (!stats) return;
  if (n > 4) stats->peer_byt_rcvd = a.sink_rcvd;
  if (n > 5) stats->peer_byt_read = a.sink_read;
  if (n > 6) stats->peer_dur_ms = a.dur_ms;
  if (n > 7) stats->peer_srtt_ms = a.srtt_ms;
}

}  // namespace zsk
