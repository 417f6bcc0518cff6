// The receive path of one established socket: arbitrary datagrams into a
// socket whose receiver and sender run, with the reader and the writer of its
// byte stream in between. Input: one byte of set-up (bit 0: adaptive rate
// control, bit 1: a receive window of a few blocks, bit 2: packets marked
// with a session-id byte, bit 3: virtual links of both directions enabled,
// and a remote one announced, of capacity 0 with bit 4), then datagrams of [u8 form][u16 length][u8
// milliseconds to wait before it][bytes]. The form makes the fuzzer's bytes a
// data packet (0-7: type 0x58 | form, 8: the final block's 0x78) or an 'R'
// packet (9), or leaves them (other values). At the end the socket is closed
// and freed: no socket, no datagram and no virtual-link record may be left
// behind.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mgr.h"
#include "null_mgr.h"
#include "oxplatform/oxlog.h"
#include "phase.h"
#include "pkt.h"
#include "sock.h"
#include "zsk_pkt_handler.h"
#include "zelt_testing/addr.h"

using namespace zsk;
using zsk::fuzz::held;
using zsk::fuzz::manager;

namespace {

void step(zeltsk_mgr_t *m, uint64_t now) {
  zsk_mgr_tx_step(m, now);
  zsk_mgr_rx_step(m, now);
}

// A socket as connection initialisation leaves it, both directions started.
void establish(zeltsk_socket_t *s, uint8_t setup, uint64_t now) {
  zsk_usr_init(s);
  SockLock lock(s);
  s->family = AF_INET;
  s->overhead = 28;
  s->peer = ztest::V4("127.0.0.1", 9);
  sock_flag_set(s, ZSK_SF_CONNECTED);
  s->dgio.flags |= DG_F_CONNECTED;
  s->hs.state = HS_ESTABLISHED;
  // Connection initialisation as it ends: both directions reported ready.
  s->connini.life = CI_INIT | CI_STARTED;
  s->connini.peer_concluded = s->connini.stop_acked = s->connini.concluded = 1;
  s->connini.pmtu = s->connini.peer_pmtu = 1492;
  s->connini.peer_brtt = 20;
  sock_state_set(s, ZSK_ST_RATES_APPLIED);
  if ((setup & 4) != 0) pprocess_set_sessid(&s->pprocess, 0x5A);
  const char *capacity = (setup & 16) != 0 ? "0" : "2000";
  for (zeltsk_vlink_sect_t *v : {&s->opts.conf.vlink_rx, &s->opts.conf.vlink_tx}) {
    v->enabled = (setup & 8) != 0;
    v->id = 1;
    snprintf(v->capacity_text, sizeof v->capacity_text, "%s", capacity);
  }
  phase_apply_rate_params(s);
  if ((setup & 1) == 0) s->rx.rate_params.policy = s->tx.rate_params.policy = 0;
  s->in_dgram_sz = s->out_dgram_sz = 1492;
  s->in_block_sz = s->out_block_sz = 1452;
  phase_start_tx(s, 1480, now);
  phase_start_rx(s, 20, now);
  if ((setup & 8) != 0) {
    // The peer's transmit link as the control channel would announce it, so
    // that the fuzzer's VLINK ticks land on an enabled link.
    const zsk_vlink_peer_t peer{1, 1, 2, (setup & 16) != 0 ? 0 : uint64_t{2000000}};
    vlinks_set_peer(s->vlinks, &s->rx.vlink_remote, &peer);
  }
  phase_usr_writable(s);
  if ((setup & 2) != 0) stream_set_rx_window(&s->stream, 4 * 1452);
  zsk_timer_arm(&s->inactivity_tmr, now);
}

void deliver(zeltsk_mgr_t *m, zeltsk_socket_t *s, cmn_dg_t *dg) {
  if (pprocess_in(&s->pprocess, dg) != 0) {
    phase_usr_rx_batch(s);
    cmn_dg_free(dg);
    return;
  }
  dg_list_t out;
  dg_list_init(&out);
  ox_mutex_acquire(&s->mutex);
  if (sock_finished(s)) {
    phase_finished_handle_pkt(s, &out, dg);
  } else {
    zsk_handle_pkt(s, &out, dg);
  }
  ox_mutex_release(&s->mutex);
  mgr_queue(m, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  zeltsk_mgr_t *m = manager();
  static uint64_t now = mgr_clock() + 1000;
  zeltsk_socket_t *s = zeltsk_create(m);
  if (s == nullptr) return 0;
  establish(s, data[0], now);
  mgr_add_active(m, s);
  // Something to send, so that requests name blocks that exist.
  static const std::vector<uint8_t> payload(8 * 1452 + 100, 0xAB);
  zeltsk_write(s, payload.data(), static_cast<int>(payload.size()));
  std::vector<uint8_t> buf(4096);
  size_t at = 1;
  while (at + 4 <= size) {
    const uint8_t form = data[at];
    const size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    now += data[at + 3];
    at += 4;
    const size_t n = len < size - at ? len : size - at;
    step(m, now);
    // An exact-size buffer, so that any read past the datagram is caught.
    cmn_dg_t *dg = cmn_dg_alloc(s, 0, static_cast<uint32_t>(n));
    if (dg == nullptr) break;
    if (n > 0) memcpy(dg->begin, data + at, n);
    at += n;
    if (n > 0 && form <= 9) {
      dg->begin[0] = form < 8    ? static_cast<uint8_t>(PROTOCOL_DATA | form)
                     : form == 8 ? static_cast<uint8_t>(PROTOCOL_DATA_FINAL)
                                 : static_cast<uint8_t>(PROTOCOL_REX_REQ);
      if (n > 1 && (data[0] & 4) != 0) dg->begin[1] = 0x5A;
    }
    dg->data_end = dg->begin + n;
    dg->peer = ztest::V4("127.0.0.1", 9);
    dg->rx_tick = now;
    dg->rx_time.tv_sec = static_cast<decltype(dg->rx_time.tv_sec)>(now / 1000);
    dg->rx_time.tv_usec = static_cast<decltype(dg->rx_time.tv_usec)>(now % 1000 * 1000);
    deliver(m, s, dg);
    while (zeltsk_read(s, buf.data(), static_cast<int>(buf.size())) > 0) {
    }
  }
  zeltsk_shutdown(s, 1);
  step(m, now += 5);
  zeltsk_close(s);
  for (int i = 0; i < 400 && held(m) != 0; ++i) step(m, now += 50);
  // The socket is freed once closed, and with it every datagram it held.
  if (held(m) != 0 || m->pool.in_use != mgr_rx_slots_held(m) || m->vlinks.head != nullptr) abort();
  return 0;
}
