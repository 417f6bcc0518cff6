// The receive path of one established socket: arbitrary datagrams into a
// socket whose receiver, sender and control channel run, with the reader and
// the writer of its byte stream in between. Input: one byte of set-up (bit 0:
// adaptive rate control, bit 1: a receive window of a few blocks, bit 2:
// packets marked with a session-id byte, bit 3: virtual links of both
// directions enabled, and a remote one announced, of capacity 0 with bit 4),
// then datagrams of [u8 form][u16 length][u8 milliseconds to wait before
// it][bytes]. The form makes the fuzzer's bytes a data packet (0-7: type 0x58
// | form, 8: the final block's 0x78), an 'R' packet (9), a control message
// (10), a close (11) or a close-ack (12), or leaves them (other values). At
// the end the socket is closed and freed: no socket, no datagram and no
// virtual-link record may be left behind.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "null_mgr.h"

using namespace zsk;
using namespace zsk::fuzz;

namespace {

uint8_t kind_of(uint8_t form) {
  if (form < 8) return static_cast<uint8_t>(PROTOCOL_DATA | form);
  switch (form) {
    case 8:
      return PROTOCOL_DATA_FINAL;
    case 9:
      return PROTOCOL_REX_REQ;
    case 10:
      return PROTOCOL_CONTROL;
    case 11:
      return PROTOCOL_CLOSE;
    default:
      return PROTOCOL_CLOSE_ACK;
  }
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
  std::vector<uint8_t> pkt;
  size_t at = 1;
  while (at + 4 <= size) {
    const uint8_t form = data[at];
    const size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    now += data[at + 3];
    at += 4;
    const size_t n = len < size - at ? len : size - at;
    step(m, now);
    pkt.assign(data + at, data + at + n);
    at += n;
    if (n > 0 && form <= 12) {
      pkt[0] = kind_of(form);
      if (n > 1 && (data[0] & 4) != 0) pkt[1] = 0x5A;
    }
    cmn_dg_t *dg = datagram(s, pkt.data(), n, now, peer());
    if (dg == nullptr) break;
    deliver(m, s, dg);
    while (zeltsk_read(s, buf.data(), static_cast<int>(buf.size())) > 0) {
    }
  }
  zeltsk_shutdown(s, 1);
  step(m, now += 5);
  finish(m, s, &now);
  return 0;
}
