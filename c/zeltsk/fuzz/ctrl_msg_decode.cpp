// The control message decoder and the checks applied to a peer's values:
// the first four input bytes are the check sequence accepted last (big
// endian), the rest is the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ctrl_msg.h"
#include "oxplatform/oxlog.h"
#include "wire_be.h"

using namespace zsk;

namespace {

// The components whose entries held every field, as encode flags.
uint32_t whole_components(const ctrl_msg_t &m) {
  uint32_t f = m.seen & CTRL_NET_TICK_REQ;
  if (m.nf.rp == 11) f |= CTRL_RATEPARAMS_UPDATE;
  if (m.nf.ack == 1) f |= CTRL_RATEPARAMS_ACK;
  if (m.nf.rate == 1) f |= CTRL_RATEADAPT_UPDATE;
  if (m.nf.vlink == 8) f |= CTRL_VLINK_UPDATE;
  if (m.nf.keepalive == 1) f |= CTRL_KEEPALIVE;
  if (m.nf.prog == 8) f |= CTRL_PROG_ACK;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  ox_log_set_level(-1);
  // The first four bytes are the last check sequence the gate took.
  const uint32_t peer_check = be_get32(data);
  // An exact-size copy, so that any read past the message is caught.
  std::vector<uint8_t> msg(data + 4, data + size);
  ctrl_msg_t m;
  const int rc = ctrl_msg_decode("1:", msg.data(), msg.size(), &m);
  if (rc < CTRL_MSG_OK || rc > CTRL_MSG_MALFORMED) abort();
  if (rc == CTRL_MSG_RUNT) return 0;
  // The gate takes the same number again, and never one further ahead than
  // its credit.
  seq_gate_t g = seq_gate_make(peer_check, 0, CTRL_SEQ_START_CREDIT);
  if (seq_gate_check(&g, peer_check, 0, CTRL_SEQ_PACE) != seq_verdict_t::kTake) abort();
  if (seq_gate_check(&g, m.check_seq, 0, CTRL_SEQ_PACE) == seq_verdict_t::kTake) {
    if (static_cast<uint32_t>(m.check_seq - peer_check) > CTRL_SEQ_START_CREDIT) abort();
    seq_gate_take(&g, m.check_seq, 0, CTRL_SEQ_PACE);
    if (g.last != m.check_seq) abort();
  }

  // What was decoded whole writes a message that decodes to the same values.
  m.flags = whole_components(m);
  uint8_t first[CTRL_MSG_MAX];
  const size_t n = ctrl_msg_encode(&m, first, sizeof first);
  if (n < CTRL_HDR_LEN) abort();
  ctrl_msg_t again;
  if (ctrl_msg_decode("1:", first, n, &again) != CTRL_MSG_OK) abort();
  if (again.seen != m.flags) abort();
  uint8_t second[CTRL_MSG_MAX];
  if (ctrl_msg_encode(&again, second, sizeof second) != n || memcmp(first, second, n) != 0) abort();

  // The values applied stay inside what this end allows.
  zsk_rate_params_t tx{}, rx{};
  tx.target = rx.target = UINT64_MAX;
  uint32_t neg = 0, ack = 0, phase = 0;
  ctrl_rateparams_apply(&m, &neg, &ack, &phase, &tx, &rx);
  if (tx.policy > 2 || rx.policy > 2) abort();
  zsk_rate_params_t caps{};
  caps.target = 1000000000;
  const uint64_t rate = ctrl_rateadapt_apply(&m, 5, &tx, &caps);
  if (rate > caps.target || rate > ZSK_RATE_CEILING) abort();
  const uint64_t sent = m.seq;
  uint64_t peer_sent = 0, done_limit = 0, ack_hi = 0, acked = 0;
  zsk_tx_stats_t st{};
  ctrl_prog_apply(&m, sent, &peer_sent, &done_limit, &ack_hi, &acked, &st);
  if (ack_hi > sent || acked > sent) abort();
  return 0;
}
