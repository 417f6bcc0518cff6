// Connection initialisation: after every handshake each side probes the path
// with datagrams of four sizes to find its path MTU and base RTT, tells the
// peer its conclusion (mtu-stop) and learns the peer's, within a deadline.
#pragma once

#include <cstdint>

#include "dgram.h"
#include "oxplatform/oxtime.h"
#include "timer.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

// The probe sizes, in bytes of IP packet.
constexpr uint32_t MTU_TABLE[4] = {1492, 1006, 508, 296};
// "No RTT measured".
constexpr uint32_t CONNINI_NO_RTT = 10000000;
// The deadline after a handshake, ms.
constexpr uint64_t CONNINI_TIMEOUT = 10000;
// Life flags.
enum : uint8_t { CI_INIT = 1, CI_STARTED = 2, CI_STOPPED = 4 };
// Result flags, consumed by the dispatcher.
enum : uint8_t { CI_WRITE_READY = 1, CI_READ_READY = 2, CI_DUPLEX_READY = 4 };

// The last probe of one size received from the peer.
struct connini_slot_t {
  // rx_time is when it arrived.
  ox_timeval_t rx_time;
  // tick is the sender tick it carried.
  uint32_t tick;
  // seen tells that a probe of this size arrived.
  bool seen;
};

struct connini_t {
  /* private */
  // sock is the owning socket.
  zeltsk_socket_t *sock;
  // uuid is the session uuid text (borrowed), or null.
  const char *uuid;
  // life holds the CI_ life flags.
  uint8_t life;
  // result holds the CI_ result flags for the dispatcher.
  uint8_t result;
  // rate is the probe rate in kbit/s.
  int32_t rate;
  // slots are the last probes received per size index.
  connini_slot_t slots[4];
  // peer_pmtu is the peer's pMTU: 1492 once a full-size probe came, then the
  // value of the peer's first mtu-stop.
  uint32_t peer_pmtu;
  // peer_brtt is the bRTT of the peer's first mtu-stop, ms.
  uint32_t peer_brtt;
  // peer_concluded tells that the peer's mtu-stop arrived.
  uint8_t peer_concluded;
  // rtt_min is the smallest RTT measured per size index, ms.
  uint32_t rtt_min[4];
  // probe_count is the number of probes sent.
  uint32_t probe_count;
  // stop_seq is the number of mtu-stops sent.
  uint32_t stop_seq;
  // rewind makes the next probe start over at the largest size.
  uint8_t rewind;
  // size_idx is the index of the size being probed.
  int32_t size_idx;
  // probe_seq counts probes for the size-change rule.
  int32_t probe_seq;
  // pmtu is our own concluded path MTU (0 until concluded).
  uint32_t pmtu;
  // brtt is our own concluded base RTT, ms.
  uint32_t brtt;
  // acks counts the acks taken towards the conclusion.
  uint32_t acks;
  // concluded tells that pmtu is concluded.
  uint8_t concluded;
  // stop_acked tells that the peer acknowledged our mtu-stop.
  uint8_t stop_acked;
  // tmr is the "CONNINI" timer.
  zsk_timer_t tmr;
  // deadline is the tick at which initialisation gives up (0: none); it
  // moves out by the time this side did not listen (mgr_deaf_ms), which was
  // deaf_ms when it was last reckoned, and while an answering far side is
  // heard.
  uint64_t deadline;
  uint64_t deaf_ms;
  // started is the tick of the first start, or of a probe sent ahead of it
  // (0: neither yet): the peer's
  // probes, and so the round trips it measured, all came after it.
  uint64_t started;
  // received counts the connection-init packets received; taken those of
  // them that were taken (not refused).
  uint32_t received;
  uint32_t taken;
  // answered tells that the far side answered this side's probing: a
  // packet taken was an ack of a probe, a stop (a conclusion drawn from
  // this side's acks), an ack of a stop or, at a client, a probe (a child
  // probes only once it heard the client's). From then on every packet
  // taken moves the deadline out (see connini_handle_pkt).
  uint8_t answered;
  // faults counts the packets refused with an error line (logged at powers
  // of two: anyone who knows the peer's address can send them).
  uint32_t faults;
};

// Zeroes ci for socket s (borrowed), timer unarmed, RTT minima "none".
void connini_init(connini_t *ci, zeltsk_socket_t *s);
// Starts at now: deadline now + timeout (0: none), rate in kbit/s, uuid
// (borrowed); the first probe leaves at the next timer pass.
void connini_start(connini_t *ci, int32_t rate_kbps, uint64_t timeout, const char *uuid,
                   uint64_t now);
// Before connection initialisation starts: appends to out one full-size
// probe carrying uuid (borrowed), sent at now beside a cookie echo, for a far
// side that waits for this side's first probe before it sends anything. The
// probing state is left as it is, but for the time the peer's probing can
// have started from (the first such probe's).
void connini_probe_ahead(connini_t *ci, dg_list_t *out, const char *uuid, uint64_t now);
// Stops: disarms the timer.
void connini_stop(connini_t *ci);
// Back to as connini_init left it, timer disarmed, for a set-up that starts
// over with a new handshake.
void connini_reset(connini_t *ci);
// Handles 'a', 'c', 'H', 'I' (replies appended to out) at the datagram's
// receive tick: true when the packet was taken, false when it was refused
// (another uuid, a conclusion the probes could not have given, ...) or came
// once both directions were ready, when none moves anything. Once the far
// side has answered, a packet taken at tick now puts the deadline at least
// CONNINI_TIMEOUT after now, but never past the set-up's limit: a client's
// connect deadline, a child's HS_CONNECT_TIMEOUT after its start.
bool connini_handle_pkt(connini_t *ci, dg_list_t *out, cmn_dg_t *dg);
// The timer callback: probes, mtu-stop resends and the deadline.
void connini_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);
// True once both directions are ready (our stop acked, the peer's stop in).
inline bool connini_duplex(const connini_t *ci) {
  return ci->peer_concluded && ci->stop_acked;
}
// The probe interval in ms for size bytes at rate kbit/s.
uint64_t connini_probe_interval(uint32_t size, int32_t rate_kbps);

}  // namespace zsk
