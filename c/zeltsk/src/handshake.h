// The four-way handshake: init ('B'), init-ack with a stateless cookie ('C'),
// cookie echo with the client's proposal ('D'), cookie ack with the child's
// offer ('E'). The client resends on a growing schedule until its deadline;
// the listener keeps nothing per client until a valid cookie echo.
#pragma once

#include <cstdint>

#include "cookie.h"
#include "dgram.h"
#include "timer.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

// Client states.
enum : uint32_t { HS_IDLE = 0, HS_INIT_SENT = 1, HS_ECHO_SENT = 2, HS_ESTABLISHED = 3 };
// What handshake_handle_pkt made of a packet: taken (it moved the
// handshake), taken and established by this very packet, ignored (it
// changed nothing: a repeat, or an answer this side no longer waits for), or
// taken for the far side's offer alone (a cookie ack that came after the
// handshake was established without it, handshake_take_as_ack).
enum : int { HS_R_TAKEN = 1, HS_R_ESTABLISHED = 2, HS_R_IGNORED = 3, HS_R_OFFER = 4 };
// Bytes of the cookie buffer.
constexpr size_t HS_COOKIE_BUF = 256;
// Resend interval at the start of a phase and its growth per firing, ms.
constexpr uint32_t HS_RESEND_START = 100;
constexpr uint32_t HS_RESEND_STEP = 500;
// The client's deadline of a connect, ms.
constexpr uint64_t HS_CONNECT_TIMEOUT = 30000;
// From this resend of a cookie echo on, the client sends an init beside each
// echo, and takes the first init-ack that answers it: an init-ack travels in
// clear, and one forged by anyone who knows the two ports would otherwise
// leave the client echoing a cookie no listener accepts until its deadline.
// The second resend leaves 700 ms after the first echo, past the round trip
// of any path a cookie ack takes longer than that to come back on.
constexpr uint32_t HS_REINIT_RESENDS = 2;
// From this resend of a cookie echo on, a protected client also sends a
// probe of the path beside each echo. A child that holds the key but reads
// no clear echo (one that opens every packet but the init) never answers a
// repeated echo, and starts probing only once this side has probed: its
// answer, which opens under the client's key, stands for the cookie ack that
// was lost.
constexpr uint32_t HS_PROBE_AHEAD_RESENDS = 2;
// The least time between two answers to handshake packets repeated at a
// connection that is up (a cookie echo, a probe or an mtu-stop), ms: the
// shortest interval at which a true peer repeats one, so a peer that lost an
// answer still gets the next one, while forged repeats with the peer's
// address cannot make the connection send its peer more than ten a second.
constexpr uint64_t HS_REPEAT_ANSWER_MS = 100;
// Repeats held back at one connection from which their line is a warning
// (below, debug): a true peer's stops and probes that waited in a socket
// read late under load come some tens at once.
constexpr uint64_t HS_REPEATS_WARN = 1024;

struct handshake_t {
  /* private */
  // state is the client state (HS_).
  uint32_t state;
  // sock is the owning socket.
  zeltsk_socket_t *sock;
  // echo_count is the number of cookie echoes sent, written into the next.
  uint32_t echo_count;
  // resend is the delay before the next firing, ms.
  uint32_t resend;
  // tmr is the "HANDSHAKE" timer (client resends and deadline).
  zsk_timer_t tmr;
  // deadline is the tick at which the client gives up.
  uint64_t deadline;
  // keys are the cookie keys (listener).
  cks_t keys;
  // secret_tmr is the "HS_SECRET" timer (key rotation on a listener).
  zsk_timer_t secret_tmr;
  // cookie holds the cookie to echo (256 bytes, owned), or null. A client
  // whose handshake was established without the far side's offer keeps it,
  // and echoes it again until a cookie ack brings the offer.
  uint8_t *cookie;
  // cookie_len is the length of the cookie held.
  uint8_t cookie_len;
  // echo_resends counts the echoes of the cookie held resent by the timer;
  // reinit is set while an init sent beside them waits for its init-ack.
  uint32_t echo_resends;
  bool reinit;
  // rotating is set while the listener's keys rotate (from server start to
  // stop); a rotation firing after the stop does nothing.
  bool rotating;
  // repeat_next is the tick from which a repeated handshake packet may be
  // answered again; repeat_held counts those left unanswered.
  uint64_t repeat_next;
  uint64_t repeat_held;
  // foreign_acks counts cookie acks whose offer named another session.
  uint64_t foreign_acks;
  // late counts handshake packets that came where nothing waits for them any
  // more (pkt_hs_rule_t): answers to an init sent again, repeated echoes.
  uint64_t late;
};

// Zeroes hs for socket s (borrowed) with both timers unarmed and fresh cookie
// keys at now from rand (borrowed).
void handshake_init(handshake_t *hs, zeltsk_socket_t *s, uint64_t now, const zsk_rand_t *rand);
// Starts the client side: deadline now + timeout; the first init leaves at
// the next timer pass.
void handshake_client_start(handshake_t *hs, uint64_t timeout, uint64_t now);
// Starts the client side over at now, after an established handshake whose
// connection the far side ended before it was up: the cookie and the counts
// of the first attempt go, a new init leaves at the next timer pass, and the
// deadline stays.
void handshake_client_restart(handshake_t *hs, uint64_t now);
// Starts the listener side: rotates the keys now and every 120,000 ms.
void handshake_server_start(handshake_t *hs, uint64_t now);
// Listener: answers an init with an init-ack (appended to out, unless the
// rate limit refuses it) and returns false; returns true for a cookie echo
// whose cookie is valid for its sender; false for everything else.
bool handshake_listener_handle_pkt(handshake_t *hs, dg_list_t *out, cmn_dg_t *dg, uint64_t now);
// The ms since the cookie of echo, a cookie echo the listener accepted at
// now, was made: about the round trip of its handshake.
uint64_t handshake_echo_age(const handshake_t *hs, const cmn_dg_t *echo, uint64_t now);
// A client's init-ack or cookie ack, a child's cookie echo (where the
// handshake table of pkt.h says they are taken): one of HS_R_.
int handshake_handle_pkt(handshake_t *hs, dg_list_t *out, cmn_dg_t *dg, uint64_t now);
// A protected client whose cookie echoes went unanswered received a packet
// that opened under its key at now: only the child that adopted its proposal
// holds that key, so the cookie ack was lost, and the handshake is
// established without the child's offer. The client goes on echoing its
// cookie (at once, then on the resend schedule, up to its deadline) for a
// cookie ack that brings the offer. True when this established it (the
// caller then starts what follows the handshake).
bool handshake_take_as_ack(handshake_t *hs, uint64_t now);
// Counts handshake packet dg, which came where nothing waits for it any more,
// and tells it at debug (at the first, second, fourth... of the socket).
void handshake_late(handshake_t *hs, const cmn_dg_t *dg);
// True when an answer to a handshake packet repeated at a connection that is
// up may leave at now: at most one per HS_REPEAT_ANSWER_MS. Those held back
// are counted and logged at powers of two (at debug below HS_REPEATS_WARN).
bool handshake_repeat_answer(handshake_t *hs, uint64_t now);
// Disarms both timers; state := idle.
void handshake_stop(handshake_t *hs);
// handshake_stop, then frees the cookie buffer.
void handshake_fini(handshake_t *hs);
// The timer callbacks.
void handshake_client_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);
void handshake_server_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);

}  // namespace zsk
