// The dispatcher on one socket record with arbitrary datagrams and times,
// without packet protection. Input: one byte choosing the record's role (0 a
// client in its handshake, 1 a client probing the path, 2 a listener), then
// datagrams of [u16 length][u16 milliseconds to wait before it][bytes]. The
// manager's send step runs the timers due in between. At the end the socket
// is closed and every socket the input made must be freed.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mgr.h"
#include "null_mgr.h"
#include "oxplatform/oxlog.h"
#include "phase.h"
#include "sock.h"
#include "zsk_pkt_handler.h"
#include "zelt_testing/addr.h"

using namespace zsk;
using zsk::fuzz::held;
using zsk::fuzz::manager;

namespace {

void setup(zeltsk_socket_t *s, int role, uint64_t now) {
  ox_mutex_acquire(&s->mutex);
  s->family = AF_INET;
  s->overhead = 28;
  if (role == 2) {
    zsk_new_childinfo(&s->children, now);
    sock_flag_set(s, ZSK_SF_SERVER);
    sock_state_set(s, ZSK_ST_LISTENING);
    handshake_server_start(&s->hs, now);
  } else {
    // As connect does before anything is sent.
    ox_mutex_release(&s->mutex);
    zsk_usr_init(s);
    ox_mutex_acquire(&s->mutex);
    s->peer = ztest::V4("127.0.0.1", 9);
    sock_flag_set(s, ZSK_SF_CONNECTED);
    s->dgio.flags |= DG_F_CONNECTED;
    zsk_timer_arm(&s->inactivity_tmr, now);
    if (role == 0) {
      handshake_client_start(&s->hs, HS_CONNECT_TIMEOUT, now);
    } else {
      s->hs.state = HS_ESTABLISHED;
      connini_start(&s->connini, 100, CONNINI_TIMEOUT, "0123456789abcdef0123456789abcdef0123", now);
    }
  }
  ox_mutex_release(&s->mutex);
  mgr_add_active(s->mgr, s);
}

void deliver(zeltsk_mgr_t *m, zeltsk_socket_t *s, cmn_dg_t *dg) {
  zeltsk_socket_t *target = s;
  if (sock_is_listener(s)) {
    zeltsk_socket_t *c = zsk_get_child(s->children, reinterpret_cast<sockaddr *>(&dg->peer));
    if (c != nullptr) target = c;
  }
  dg->free_user = target;
  if (pprocess_in(&target->pprocess, dg) != 0) {
    cmn_dg_free(dg);
    return;
  }
  dg_list_t out;
  dg_list_init(&out);
  ox_mutex_acquire(&target->mutex);
  zeltsk_socket_t *child = nullptr;
  if (sock_finished(target)) {
    phase_finished_handle_pkt(target, &out, dg);
  } else {
    child = zsk_handle_pkt(target, &out, dg);
  }
  ox_mutex_release(&target->mutex);
  if (child != nullptr) {
    dg->free_user = child;
    zsk_handle_pkt(child, &out, dg);
    ox_mutex_release(&child->mutex);
  }
  mgr_queue(m, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  zeltsk_mgr_t *m = manager();
  static uint64_t now = mgr_clock() + 1000;
  zeltsk_socket_t *s = zeltsk_create(m);
  if (s == nullptr) return 0;
  setup(s, data[0] % 3, now);
  size_t at = 1;
  while (at + 4 <= size) {
    const size_t len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    const uint64_t wait = (static_cast<uint64_t>(data[at + 2]) << 8 | data[at + 3]) % 4096;
    at += 4;
    const size_t n = len < size - at ? len : size - at;
    now += wait;
    zsk_mgr_tx_step(m, now);
    zsk_mgr_rx_step(m, now);
    // An exact-size buffer, so that any read past the datagram is caught.
    cmn_dg_t *dg = cmn_dg_alloc(s, 0, static_cast<uint32_t>(n));
    if (dg == nullptr) break;
    if (n > 0) memcpy(dg->begin, data + at, n);
    dg->data_end = dg->begin + n;
    // Two senders, so that a listener sees a known child and a stranger.
    dg->peer = ztest::V4("127.0.0.1", (wait & 1) != 0 ? 5001 : 5002);
    dg->rx_tick = now;
    dg->rx_time.tv_sec = static_cast<decltype(dg->rx_time.tv_sec)>(now / 1000);
    dg->rx_time.tv_usec = static_cast<decltype(dg->rx_time.tv_usec)>(now % 1000 * 1000);
    at += n;
    deliver(m, s, dg);
  }
  zeltsk_close(s);
  for (int i = 0; i < 400 && held(m) != 0; ++i) {
    now += 50;
    zsk_mgr_tx_step(m, now);
    zsk_mgr_rx_step(m, now);
  }
  // Every socket the input made is freed once closed: none may linger.
  if (held(m) != 0) abort();
  return 0;
}
