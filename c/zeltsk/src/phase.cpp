// The stand-ins of the components that are not built yet. Each function says
// what it does today and what replaces it; nothing else in the library knows
// that these components are missing.
//
//   receiver      data packets: counted as received before ready (it never
//                 starts); read-ready only records the direction as started.
//   sender        'R': counted as received before ready; write-ready records
//                 the direction as started and the signal descriptor becomes
//                 writable (done by the dispatcher).
//   control       'S': counted as received before ready.
//   close         'F' on a live socket: answered with a 'G' and the socket
//                 finished locally; 'G' alone: ignored. zeltsk_close of a
//                 socket that has not finished sends one 'F' (when the peer
//                 knows the session) and finishes it locally (code 0).
//   byte stream   reads: -1 EAGAIN while the connection lives, then the
//                 socket's end (ETIMEDOUT after a time-out, else ECONNRESET);
//                 writes: the same; shutdown: nothing to stop.
//   statistics    nothing counts into the records yet: the "STATS" timer logs
//                 nothing; options 33 and 34 read 0; a close-ack carries
//                 zeros and close sequence 0.
#include "phase.h"

#include <cerrno>
#include <cstring>

#include "close_body.h"
#include "pkt.h"
#include "sock.h"

namespace zsk {
namespace {

// The errno a read or write of a finished socket reports.
int finished_errno(const zeltsk_socket_t *s) {
  return s->err.code == ZSK_CODE_TIMEOUT ? ETIMEDOUT : ECONNRESET;
}

// A close or close-ack with the statistics counted so far. Its close
// sequence stays 0 until the close exchange keeps one; peers do not read the
// statistics of a close-ack.
cmn_dg_t *close_dg(zeltsk_socket_t *s, uint8_t kind) {
  cmn_dg_t *dg = cmn_dg_alloc(s, kind, 1024);
  if (dg == nullptr) return nullptr;
  const zsk_close_stats_t st = close_stats_fill(&s->tx_stats, &s->rx_stats, 0, 0, 0, 0);
  dg->data_end = dg->start + close_body_encode(kind, 0, 0, &st, dg->start,
                                               static_cast<size_t>(dg->buf_end - dg->start));
  return dg;
}

// Appends a close-ack answering dg.
void answer_close(zeltsk_socket_t *s, dg_list_t *out, const cmn_dg_t *dg) {
  cmn_dg_t *ack = close_dg(s, PROTOCOL_CLOSE_ACK);
  if (ack == nullptr) return;
  cmn_dg_answer_to(ack, dg);
  dg_list_push_back(out, ack);
}

}  // namespace

bool phase_rx_started(const zeltsk_socket_t *) {
  return false;
}
bool phase_rx_stopped(const zeltsk_socket_t *) {
  return false;
}
bool phase_rx_handle_pkt(zeltsk_socket_t *, dg_list_t *, cmn_dg_t *) {
  return false;
}
bool phase_tx_started(const zeltsk_socket_t *) {
  return false;
}
bool phase_tx_stopped(const zeltsk_socket_t *) {
  return false;
}
void phase_tx_handle_pkt(zeltsk_socket_t *, dg_list_t *, cmn_dg_t *) {}
bool phase_ctrl_started(const zeltsk_socket_t *) {
  return false;
}
bool phase_ctrl_stopped(const zeltsk_socket_t *) {
  return false;
}
void phase_ctrl_handle_pkt(zeltsk_socket_t *, dg_list_t *, cmn_dg_t *) {}
bool phase_tx_done(const zeltsk_socket_t *) {
  return false;
}
bool phase_rx_done(const zeltsk_socket_t *) {
  return false;
}

void phase_start_tx(zeltsk_socket_t *s, uint32_t, uint64_t) {
  sock_state_set(s, ZSK_ST_TX_STARTED);
}

void phase_start_rx(zeltsk_socket_t *s, uint32_t, uint64_t) {
  sock_state_set(s, ZSK_ST_RX_STARTED);
}

void phase_session_start(zeltsk_socket_t *, uint64_t) {}

void phase_close_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg, uint64_t) {
  if (dg->start[0] != PROTOCOL_CLOSE) return;
  answer_close(s, out, dg);
  zsk_finish(s, 0, nullptr);
}

void phase_close_start(zeltsk_socket_t *, uint64_t) {}

void phase_close_requested(zeltsk_socket_t *s) {
  // The close exchange of a duplex-ready connection starts here once it
  // exists; the threads then free the socket when it has finished. Until
  // then one close tells a peer that knows the session, so that it ends its
  // side at once instead of after a minute of silence.
  const bool peer_knows = s->hs.state == HS_ESTABLISHED || (s->connini.life & CI_STARTED) != 0;
  if (peer_knows && sock_flag_test(s, ZSK_SF_CONNECTED)) {
    if (cmn_dg_t *close = close_dg(s, PROTOCOL_CLOSE)) {
      dg_list_t out;
      dg_list_init(&out);
      dg_list_push_back(&out, close);
      mgr_queue(s->mgr, &out);
    }
  }
  zsk_finish(s, 0, nullptr);
}

void phase_finished_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg) {
  if (cmn_dg_len(dg) > 0 && dg->start[0] == PROTOCOL_CLOSE && sock_flag_test(s, ZSK_SF_CONNECTED))
    answer_close(s, out, dg);
  cmn_dg_free(dg);
}

void phase_stop(zeltsk_socket_t *) {}
void phase_fini(zeltsk_socket_t *) {}

int64_t phase_usr_read(zeltsk_socket_t *s, void *, int) {
  errno = sock_finished(s) ? finished_errno(s) : EAGAIN;
  return -1;
}

int64_t phase_usr_write(zeltsk_socket_t *s, const void *, int) {
  errno = sock_finished(s) ? finished_errno(s) : EAGAIN;
  return -1;
}

void phase_usr_shutdown(zeltsk_socket_t *, int) {}

void phase_usr_wake(zeltsk_socket_t *s) {
  // A finished connection is readable and writable, so that a waiting reader
  // or writer calls in and learns of the end.
  fdev_set_r(&s->fdev);
  fdev_set_w(&s->fdev);
}

void phase_usr_rx_flush(zeltsk_socket_t *, uint64_t) {}
void phase_log_stats(zeltsk_socket_t *) {}
uint64_t phase_rate(const zeltsk_socket_t *) {
  return 0;
}

void phase_progress(const zeltsk_socket_t *s, uint64_t out[6], uint32_t out32[2]) {
  memset(out, 0, 6 * sizeof out[0]);
  out32[0] = out32[1] = 0;
  out[5] =
      s->overhead + s->in_block_sz + (sock_flag_test(s, ZSK_SF_PROTECTED) ? PKT_TRAILER_LEN : 0);
}

}  // namespace zsk
