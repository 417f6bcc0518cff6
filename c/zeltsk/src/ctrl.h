// The control channel of a connection: one control message 'S' at a time,
// built on the send thread whenever the CTRL timer fires, carrying whichever
// components are due or were asked for: the receiver's network-tick requests,
// the rate negotiation's updates and acknowledgements, the rate the receiver
// grants the peer's sender, virtual-link state and progress acknowledgements.
// Messages are never acknowledged as such: a component simply goes again when
// its period comes round or when it is asked for again. Received messages are
// parsed on the receive thread. Everything here runs under the socket mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ctrl_msg.h"
#include "ctrl_tick.h"
#include "dgram.h"
#include "rate_params.h"
#include "seq_window.h"
#include "timer.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

struct tx_t;
struct rx_t;

// Life flags (ctrl_t::life).
constexpr uint8_t CTRL_L_INIT = 1;
constexpr uint8_t CTRL_L_STARTED = 2;
constexpr uint8_t CTRL_L_STOPPED = 4;

// How long after the start a message without the peer's key may first be
// taken: a peer that has a key sends its first message as it starts, which
// is within about a round trip of this end's start, so a forger cannot slip
// one in ahead of it. CTRL_PLAIN_WAIT_RTTS round trips of connection
// initialisation, within these bounds (us).
constexpr uint64_t CTRL_PLAIN_WAIT_RTTS = 4;
constexpr uint64_t CTRL_PLAIN_WAIT_MIN_US = 100000;
constexpr uint64_t CTRL_PLAIN_WAIT_MAX_US = 1000000;
// Periods (us) the channel starts with.
constexpr uint32_t CTRL_DEFAULT_PERIOD_US = 1000000;
constexpr uint32_t CTRL_TICK_REQ_PERIOD_US = 100000;
constexpr uint32_t CTRL_TICK_RSP_PERIOD_US = 1000;
// A progress acknowledgement asked for soon goes within this time, once the
// delivered head moved this many blocks (ctrl_prog_ack_sched_soon): a
// quarter of a window held to its floor.
constexpr uint64_t CTRL_PROG_SOON_US = 10000;
constexpr uint64_t CTRL_PROG_SOON_BLOCKS = 64;
// A message whose datagram could not be allocated is tried again after this
// many ms, doubling up to CTRL_OOM_BACKOFF_MAX_MS.
constexpr uint64_t CTRL_OOM_BACKOFF_MS = 10;
constexpr uint64_t CTRL_OOM_BACKOFF_MAX_MS = 1000;

// Indices of the per-component counters, in wire order.
enum ctrl_comp_idx : int {
  CTRL_I_TICK_REQ = 0,
  CTRL_I_RP_UPDATE,
  CTRL_I_RP_ACK,
  CTRL_I_RATEADAPT,
  CTRL_I_VLINK,
  CTRL_I_KEEPALIVE,
  CTRL_I_PROG_ACK,
  CTRL_I_COUNT
};

// The schedule of one component.
struct ctrl_sched_t {
  // period_us is the time between two periodic sends (us); 0: only on request.
  uint32_t period_us;
  // last_us is when it was last sent (manager time, us).
  uint64_t last_us;
  // immed is the request the next message consumes (0: none).
  uint32_t immed;
};

// The negotiation state of the rate negotiation (ctrl_rate.cpp).
struct ctrl_neg_t {
  // saved is a request that arrived during a negotiation; flags 0: none.
  zsk_rate_request_t saved;
  // phaseno is the phase number sent in updates: 2 opening, 5 answering, 0
  // after completion; overwritten by the phase number of every update
  // received.
  uint32_t phaseno;
  // neg_no is the number of the negotiation this side is in (a client opens
  // odd, a server even numbers).
  uint32_t neg_no;
  // ack_no is the number this side acknowledges.
  uint32_t ack_no;
  // peer_neg_no is the number of the last update received.
  uint32_t peer_neg_no;
  // peer_ack_no is the number the last update or ack received acknowledged.
  uint32_t peer_ack_no;
  // new_neg is 1 when the last update received opened a new negotiation.
  uint16_t new_neg;
  // repeats counts the updates received for the current number; reset when
  // an update or an ack is built.
  uint16_t repeats;
  // state is 0..7: 0 idle, 2 waiting for the peer's answer; the others are
  // passed through within one step.
  uint32_t state;
  // requests counts the rate requests applied; notifications the
  // negotiations completed.
  uint32_t requests;
  uint32_t notifications;
};

struct ctrl_t {
  /* private: guarded by the socket mutex */
  // sock is the owning socket.
  zeltsk_socket_t *sock;
  // life holds the CTRL_L_ flags.
  uint8_t life;
  // seq and check_seq are those of the last message sent (the first message
  // carries 1 as its check sequence, and 1 plus this end's key, seq_key.h,
  // as its message sequence).
  uint32_t seq;
  uint32_t check_seq;
  // peer_seq is that of the last message accepted; peer_check is the gate
  // of the peer's check sequence (seq_window.h), set up at the start.
  uint32_t peer_seq;
  seq_gate_t peer_check;
  // peer_key is what the peer's message sequence runs ahead of its check
  // sequence (seq_key.h), and keyed tells that a message carrying it was
  // taken: from then on only such messages are. Until then a message whose
  // two numbers are alike (a peer that starts both at 1) is taken too, but
  // not before plain_from_us (manager time, us).
  uint32_t peer_key;
  bool keyed;
  uint64_t plain_from_us;
  // plain tells that a message whose two numbers are alike was taken from a
  // peer that was given a key, and none with the key since: the peer numbers
  // without keys (its closes too, shutdown.h).
  bool plain;
  // taken_us is when a message was last taken (manager time, us; the start
  // at first): messages that keep coming while none is taken for the
  // inactivity limit end the connection (ctrl_handle_pkt).
  uint64_t taken_us;
  // ack_refused_us is when the first of the progress acknowledgements
  // refused since one was last taken came (0: none refused since): the
  // peer's acknowledgements refused, every one, for the inactivity limit end
  // the connection too, whatever else of its messages is taken.
  uint64_t ack_refused_us;
  // tx and rx are the socket's sender and receiver.
  tx_t *tx;
  rx_t *rx;
  // neg is the rate negotiation's state.
  ctrl_neg_t neg;
  // last_tick_req is the tick our last tick request carried.
  uint16_t last_tick_req;
  /* public: read and written by the sender under the socket mutex */
  // tick holds the peer's last tick request and this end's answer schedule.
  ctrl_tick_t tick;
  /* private */
  // c106 is the value of a received entry of tag 0x6a (nothing reads it).
  uint16_t c106;
  // keepalive is our keepalive counter; peer_keepalive the peer's last one.
  uint32_t keepalive;
  uint32_t peer_keepalive;
  // tick_req is the schedule of the network-tick request.
  ctrl_sched_t tick_req;
  // rp_update is the schedule of the rate-parameters update.
  ctrl_sched_t rp_update;
  // rateadapt is the schedule of the rate adaptation (the granted rate).
  ctrl_sched_t rateadapt;
  // vlink is the schedule of the virtual-link update.
  ctrl_sched_t vlink;
  // prog is the schedule of the progress acknowledgement.
  ctrl_sched_t prog;
  // prog_soon asks for a progress acknowledgement in the next message, due
  // within CTRL_PROG_SOON_US; prog_head is the delivered head the last one
  // carried.
  uint32_t prog_soon;
  uint64_t prog_head;
  // rp_ack_immed is the request for a rate-parameters ack (no period).
  uint32_t rp_ack_immed;
  // keepalive_immed is the request for a keepalive (no period).
  uint32_t keepalive_immed;
  // periodic_mask holds the flags of the components with a non-zero period.
  uint32_t periodic_mask;
  // default_period_us is the longest time between two messages (us).
  uint32_t default_period_us;
  // next_due_us is when the next message is due (manager time, us).
  uint64_t next_due_us;
  // oom_backoff_ms is the delay after the last failed allocation (0: none).
  uint64_t oom_backoff_ms;
  // timer is the "CTRL" timer.
  zsk_timer_t timer;
  // early holds the newest message that arrived before the start (early_len
  // bytes, 0: none, received at early_rx_us); the start handles it.
  uint8_t early[CTRL_MSG_MAX];
  uint16_t early_len;
  uint64_t early_rx_us;
  /* read-only: counters */
  // sent and rcvd count the messages sent and accepted.
  uint64_t sent;
  uint64_t rcvd;
  // comp_sent and comp_rcvd count each component (ctrl_comp_idx).
  uint64_t comp_sent[CTRL_I_COUNT];
  uint64_t comp_rcvd[CTRL_I_COUNT];
  // stale counts messages dropped as behind the last one taken, ahead those
  // further ahead than the peer could have counted, implausible those with a
  // value no peer sends (ctrl_msg_implausible), unkeyed those without the
  // peer's key.
  uint64_t stale;
  uint64_t ahead;
  uint64_t implausible;
  uint64_t unkeyed;
  // faults counts runt and malformed messages.
  uint32_t faults;
};

// Sets c up for socket s with its sender and receiver, the CTRL timer
// unarmed; at socket creation.
void ctrl_init(ctrl_t *c, zeltsk_socket_t *s, tx_t *tx, rx_t *rx);
// Starts the channel once at now_us (manager time), with the receiver's and
// the sender's policy: the default periods, the policies, the first message
// at once. A second call does nothing.
void ctrl_start(ctrl_t *c, uint8_t rx_policy, uint8_t tx_policy, uint64_t now_us);
// Stops the channel for good (timer off); at finish and before disposal.
void ctrl_stop(ctrl_t *c);
// ctrl_stop, then back to as ctrl_init left it, for a set-up that starts over;
// the timer keeps its generation (as rx_reset).
void ctrl_reset(ctrl_t *c);
inline bool ctrl_started(const ctrl_t *c) {
  return (c->life & CTRL_L_STARTED) != 0;
}
inline bool ctrl_stopped(const ctrl_t *c) {
  return (c->life & CTRL_L_STOPPED) != 0;
}
// The CTRL timer callback: builds and queues one message, re-arms.
void ctrl_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *t, uint64_t now);
// Builds the message that is due at now (ms tick) / now_us into buf (room
// bytes; CTRL_MSG_MAX always suffices): its length in *len and its component
// flags, or 0 when nothing is to be sent. Sets the time of the next message.
uint32_t ctrl_msg_build(ctrl_t *c, uint8_t *buf, size_t room, size_t *len, uint64_t now,
                        uint64_t now_us);
// Handles one received 'S' datagram (it stays the caller's): true when the
// message was taken. A peer whose messages, or whose progress
// acknowledgements, this end has refused, every one, for the inactivity
// limit while they kept coming cannot go on with it (it acknowledges blocks
// this side never sent, say): the connection ends with an error, and both
// ends see a reset.
bool ctrl_handle_pkt(ctrl_t *c, const cmn_dg_t *dg);
// Keeps a copy of an 'S' datagram that arrived before the start, for the
// start to handle (it replaces one kept before); false when the channel has
// started or stopped, or the message is longer than any control message.
bool ctrl_hold_early(ctrl_t *c, const cmn_dg_t *dg);
// Parses and applies a message of len bytes received at rx_us, after it may
// have waited waited_us in the receive queue: 0, or -1 for a runt, stale or
// malformed message (the header and the components before a fault stay
// applied; no negotiation step runs then). *seen, when given, gets the
// components the message carried, taken or not.
int ctrl_msg_parse(ctrl_t *c, uint64_t rx_us, uint64_t waited_us, const uint8_t *msg, size_t len,
                   uint32_t *seen = nullptr);

// The receiver's and the sender's policies changed: tick answers always when
// the sender's policy is not fixed; tick requests every 100 ms when the
// receiver's is not, else neither tick requests nor periodic rate
// adaptations.
void ctrl_set_policy(ctrl_t *c, uint8_t rx_policy, uint8_t tx_policy);
// Arms the CTRL timer at now (logged and ignored before start or after stop).
void ctrl_sched_immediate(ctrl_t *c);
// Asks for one component in the next message, which goes out at once.
void ctrl_net_tick_req_sched_immed(ctrl_t *c, int value);
void ctrl_net_tick_rsp_sched_immed(ctrl_t *c, int value);
void ctrl_rateparams_update_sched_immed(ctrl_t *c, int value);
void ctrl_rateadapt_update_sched_immed(ctrl_t *c, int value);
void ctrl_vlink_update_sched_immed(ctrl_t *c, int value);
void ctrl_rateparams_ack_sched_immed(ctrl_t *c, int value);
void ctrl_keepalive_sched_immed(ctrl_t *c, int value);
void ctrl_prog_ack_sched_immed(ctrl_t *c, int value);
// Asks for a progress acknowledgement within CTRL_PROG_SOON_US, when the
// delivered head has moved CTRL_PROG_SOON_BLOCKS since the last one told: a
// sender whose window holds fewer blocks than the progress step
// (ZSK_PROGRESS_BLOCKS), one held to its floor by its process's budget,
// learns within milliseconds what it may free, not with the next message of
// the schedule, up to a second later.
void ctrl_prog_ack_sched_soon(ctrl_t *c, uint64_t delivered_head);
// Sets a component's period (us; 0: no periodic sends).
void ctrl_net_tick_req_set_period(ctrl_t *c, int period_us);
void ctrl_rateparams_update_set_period(ctrl_t *c, int period_us);
void ctrl_rateadapt_update_set_period(ctrl_t *c, int period_us);
void ctrl_vlink_update_set_period(ctrl_t *c, int period_us);
void ctrl_prog_ack_set_period(ctrl_t *c, int period_us);
void ctrl_net_tick_rsp_set_period(ctrl_t *c, int period_us);
void ctrl_net_tick_rsp_sched_always(ctrl_t *c, int always);

// Rate negotiation (ctrl_rate.cpp).
// A local rate request (the rate-request option): applied to both directions
// and negotiated with the peer, or saved while a negotiation runs. 0.
int ctrl_set_rate(ctrl_t *c, const zsk_rate_request_t *req);
// One step of the negotiation for the current state, with the parameters of
// both directions as they were before the peer's update (null: none).
void ctrl_rate_neg(ctrl_t *c, const zsk_rate_params_t *prev_rx, const zsk_rate_params_t *prev_tx);
// The peer's update or ack was applied (update and ack tell which were in
// the message): the receiving steps of the negotiation.
void ctrl_rate_neg_received(ctrl_t *c, bool update, bool ack, const zsk_rate_params_t *prev_rx,
                            const zsk_rate_params_t *prev_tx);
// True once a negotiation set the parameters: a request of this side's, or
// an update of the peer's.
inline bool ctrl_rates_negotiated(const ctrl_t *c) {
  return c->neg.requests != 0 || c->comp_rcvd[CTRL_I_RP_UPDATE] != 0;
}
// The parameters of both directions were set anew outside a negotiation:
// they take effect as a negotiation's outcome does, and bound the sender's
// pace.
void ctrl_rates_renewed(ctrl_t *c);
// Limits params of direction dir ("rx" or "tx") to the administrative caps.
void _ctrl_rate_neg_flow(const char *dir, zsk_rate_params_t *params, const zsk_rate_params_t *caps);
// Undoes the changes of locked fields of params against prev (null: nothing).
void _ctrl_rate_neg_lock(zsk_rate_params_t *params, const zsk_rate_params_t *prev);

}  // namespace zsk
