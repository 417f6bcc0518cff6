// The close body codec. The wire order of the sender's byte counts differs
// from the record's (first-transmission bytes and repeats come before the
// totals), so both directions go through one field table.
#include "close_body.h"

#include <cerrno>

#include "log_prefix.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "wire_be.h"

namespace zsk {

namespace {

// The 64-bit fields of the body in wire order, from byte 16 on.
constexpr uint64_t zsk_close_stats_t::*kWire64[] = {
    &zsk_close_stats_t::rx_rex_rqs, &zsk_close_stats_t::rx_blk_tot, &zsk_close_stats_t::rx_blk_drp,
    &zsk_close_stats_t::rx_byt_tot, &zsk_close_stats_t::rx_byt_use, &zsk_close_stats_t::tx_rex_rqs,
    &zsk_close_stats_t::tx_blk_tot, &zsk_close_stats_t::tx_blk_rex, &zsk_close_stats_t::tx_byt_org,
    &zsk_close_stats_t::tx_blk_dup, &zsk_close_stats_t::tx_byt_tot, &zsk_close_stats_t::tx_byt_rex,
    &zsk_close_stats_t::ctl_sent,   &zsk_close_stats_t::ctl_rcvd,
};
// The table has 14 entries, so 16 + 8 * 14 = 128. A field added to or dropped from the table
// without changing CLOSE_BODY_LEN stops the build; a wrong order does not show here.
static_assert(16 + 8 * (sizeof kWire64 / sizeof kWire64[0]) == CLOSE_BODY_LEN);

bool is_close_kind(uint8_t kind) {
  return kind == PROTOCOL_CLOSE || kind == PROTOCOL_CLOSE_ACK;
}

}  // namespace

// Copies by field name, so the differing orders of the records and the wire don't matter here.
// Both tx and rx are read unconditionally and must not be null.
zsk_close_stats_t close_stats_fill(const zsk_tx_stats_t *tx, const zsk_rx_stats_t *rx,
                                   uint32_t rtt_ms, uint32_t rex_rtt_ms, uint64_t ctl_sent,
                                   uint64_t ctl_rcvd) {
  zsk_close_stats_t s{};
  s.rtt = rtt_ms;
  s.rex_rtt = rex_rtt_ms;
  s.rx_rex_rqs = rx->rex_rqs;
  s.rx_blk_tot = rx->blk_tot;
  s.rx_blk_drp = rx->blk_drp;
  s.rx_byt_tot = rx->byt_tot;
  s.rx_byt_use = rx->byt_use;
  s.tx_rex_rqs = tx->rex_rqs;
  s.tx_blk_tot = tx->blk_tot;
  s.tx_blk_rex = tx->blk_rex;
  s.tx_byt_tot = tx->byt_tot;
  s.tx_byt_rex = tx->byt_rex;
  s.tx_byt_org = tx->byt_org;
  s.tx_blk_dup = tx->blk_dup;
  s.ctl_sent = ctl_sent;
  s.ctl_rcvd = ctl_rcvd;
  return s;
}

size_t close_body_encode(uint8_t kind, uint8_t sess_id, uint32_t seq, const zsk_close_stats_t *st,
                         uint8_t *buf, size_t room) {
  // Everything is checked before the first write, so a refused call leaves buf untouched. st is
  // not checked and must point to a record.
  if (buf == nullptr || room < CLOSE_BODY_LEN || !is_close_kind(kind)) return 0;
  be_writer_t w{buf};
  w.u8(kind);
  w.u8(sess_id);
  // Bytes 2 and 3 go out as zero and the decoder skips them. They bring the header to 1 + 1 + 2 +
  // 4 + 4 + 4 = 16 bytes, where the table's fields begin.
  w.u16(0);
  w.u32(seq);
  w.u32(st->rtt);
  w.u32(st->rex_rtt);
  for (auto field : kWire64) w.u64(st->*field);
  return CLOSE_BODY_LEN;
}

int close_body_decode(const uint8_t *buf, size_t len, uint8_t *kind, uint32_t *seq,
                      zsk_close_stats_t *st) {
  // The length is tested before buf[0] is read, so an empty datagram is refused without touching
  // its bytes. Bytes beyond the body are ignored.
  if (buf == nullptr || len < CLOSE_BODY_LEN || !is_close_kind(buf[0])) return EINVAL;
  if (kind) *kind = buf[0];
  // The session id in byte 1 is neither returned nor compared.
  if (seq) *seq = be_get32(buf + 4);
  if (st) {
    st->rtt = be_get32(buf + 8);
    st->rex_rtt = be_get32(buf + 12);
    const uint8_t *p = buf + 16;
    // The last of the 14 fields is read at 16 + 13 * 8 = 120 and ends at byte 127, within the
    // length checked above.
    for (auto field : kWire64) {
      st->*field = be_get64(p);
      p += 8;
    }
  }
  return 0;
}

void close_stats_log(const char *prefix, const char *who, const zsk_close_stats_t *st) {
  // The arguments follow the format text, not the record or the wire: both time-outs, for
  // instance, come last in the rx group.
  OX_LOG(4,
         "%sshutdown %s tx(blk_tot:%lu blk_rex:%lu blk_dup:%lu rex_rqs:%lu byt_tot:%lu "
         "byt_org:%lu byt_rex:%lu) rx(blk_tot:%lu blk_drp:%lu byt_tot:%lu byt_use:%lu "
         "rex_rqs:%lu rtt:%u rex_rtt:%u) ctl(sent:%lu rcvd:%lu)",
         pfx(prefix), who, st->tx_blk_tot, st->tx_blk_rex, st->tx_blk_dup, st->tx_rex_rqs,
         st->tx_byt_tot, st->tx_byt_org, st->tx_byt_rex, st->rx_blk_tot, st->rx_blk_drp,
         st->rx_byt_tot, st->rx_byt_use, st->rx_rex_rqs, st->rtt, st->rex_rtt, st->ctl_sent,
         st->ctl_rcvd);
}

}  // namespace zsk
