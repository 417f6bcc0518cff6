// The network-tick request the peer's receiver last sent through the control
// channel, and the schedule of this end's answers to it. The control channel
// fills the record; the sender answers in its data packets (a NET tick) and
// notes each answer here. Its tick value lets the peer's receiver measure the
// network round trip.
#pragma once

#include <cstdint>

namespace zsk {

struct ctrl_tick_t {
  /* public: written by the control channel under the socket mutex */
  // req_tick is the tick of the peer's last request: the low 16 bits of the
  // peer's millisecond tick when it sent the request.
  uint16_t req_tick;
  // req_time_us is the manager time (us) at which that request arrived; 0 while
  // no request has arrived.
  uint64_t req_time_us;
  // rsp_period_us is the least time between two answers (us); 0: answer only
  // when asked to (rsp_countdown) or always.
  uint64_t rsp_period_us;
  // rsp_countdown is the number of answers to give at once, whatever the
  // period.
  uint32_t rsp_countdown;
  // rsp_always makes every data packet that can carry a tick answer.
  uint32_t rsp_always;
  /* read-only: written by the sender */
  // rsp_last_us is the manager time (us) of the last answer.
  uint64_t rsp_last_us;
  // rsp_last_val is the tick value of the last answer.
  uint16_t rsp_last_val;
};

}  // namespace zsk
