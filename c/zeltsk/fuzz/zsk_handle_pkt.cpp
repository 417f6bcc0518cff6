// The dispatcher on one socket record with arbitrary datagrams and times,
// without packet protection. Input: one byte choosing the record's role (0 a
// client in its handshake, 1 a client probing the path, 2 a listener, 3 an
// established connection whose control channel and close exchange take the
// datagrams), then datagrams of [u16 length][u16 milliseconds to wait
// before it][bytes]. The manager's send step runs the timers due in between.
// At the end the socket is closed and every socket the input made must be
// freed.
#include <cstdint>
#include <cstdlib>

#include "null_mgr.h"

using namespace zsk;
using namespace zsk::fuzz;

namespace {

void setup(zeltsk_socket_t *s, int role, uint64_t now) {
  if (role == 3) {
    establish(s, 1, now);
    mgr_add_active(s->mgr, s);
    return;
  }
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
    s->peer = peer();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  zeltsk_mgr_t *m = manager();
  static uint64_t now = mgr_clock() + 1000;
  zeltsk_socket_t *s = zeltsk_create(m);
  if (s == nullptr) return 0;
  setup(s, data[0] % 4, now);
  size_t at = 1;
  while (at + 4 <= size) {
    const size_t len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    const uint64_t wait = (static_cast<uint64_t>(data[at + 2]) << 8 | data[at + 3]) % 4096;
    at += 4;
    const size_t n = len < size - at ? len : size - at;
    now += wait;
    step(m, now);
    // Two senders, so that a listener sees a known child and a stranger.
    const sockaddr_storage from = ztest::V4("127.0.0.1", (wait & 1) != 0 ? 5001 : 5002);
    cmn_dg_t *dg = datagram(s, data + at, n, now, from);
    if (dg == nullptr) break;
    at += n;
    deliver(m, s, dg);
  }
  finish(m, s, &now);
  return 0;
}
