// Resolved rate and virtual-link parameters of one direction of a
// connection, as the sender, the receiver and the virtual links take them.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace zsk {

// Rate parameters of one direction; the same record holds a store's rate
// options and a direction's administrative caps (of which only policy,
// priority, target, min and aggressiveness carry meaning).
struct zsk_rate_params_t {
  // net_alg is the receiver's network rate-control algorithm (1 delay,
  // 2 queue scaling, 3 advanced, 4 delay with loss-adjusted queue).
  uint16_t net_alg;
  // policy is 0 fixed, 1 fair, 2 trickle; 255 unset.
  uint8_t policy;
  // tcp_fair is the TCP-fair flag.
  uint8_t tcp_fair;
  // policy_lock forbids the rate negotiation to change the policy.
  uint8_t policy_lock;
  // priority_lock forbids the rate negotiation to change the priority.
  uint8_t priority_lock;
  // min_lock forbids the rate negotiation to change the minimum rate.
  uint8_t min_lock;
  // target_lock forbids the rate negotiation to change the target rate.
  uint8_t target_lock;
  // predictor is the RTT predictor: 0 unset, 1 none, 2 ab, 3 fd31, 4 bezier,
  // 5 ets.
  uint8_t predictor;
  // tq_mode is the target-queue mode.
  uint8_t tq_mode;
  // target is the target rate in bit/s; all ones is unlimited.
  uint64_t target;
  // min is the minimum rate in bit/s.
  uint64_t min;
  // tperc is announced in tags 22 and 102 (always 0 here).
  uint32_t tperc;
  // mperc is announced in tags 23 and 103 (always 0 here).
  uint32_t mperc;
  // qweight is announced in tags 24 and 104 (always 0 here).
  uint16_t qweight;
  // priority is 1 high, 2 normal; 0 unset.
  uint32_t priority;
  // aggressiveness is the aggressiveness factor times 1,000.
  uint32_t aggressiveness;
};

// The configuration of one virtual link as the virtual-link set takes it.
struct zsk_vlink_conf_t {
  // id is the virtual-link id.
  uint16_t id;
  // enabled tells that the link is in use.
  uint8_t enabled;
  // kind is 1 local (configured), 2 remote (announced by the peer).
  uint32_t kind;
  // direction is 1 transmit, 2 receive.
  uint32_t direction;
  // capacity is the link's capacity in bit/s.
  uint64_t capacity;
  // update_policy is always 1.
  uint32_t update_policy;
  // k_inner is the inner gain times 1,000.
  float k_inner;
  // k_outer is the outer gain times 1,000.
  float k_outer;
  // update_interval is always 10.
  uint32_t update_interval;
  // qmax is the queue maximum.
  uint32_t qmax;
  // qmin is the queue minimum.
  uint32_t qmin;
  // qb_factor is the factor of qmax that gives the queue bound.
  float qb_factor;
  // vlink_param is a value taken from the configuration.
  uint16_t vlink_param;
  // vlink_addr is the configured address; family 0 when none.
  sockaddr_storage vlink_addr;
  // vlink_local_addr is the configured local address and port; the
  // any-address when none.
  sockaddr_storage vlink_local_addr;
  // any_direction makes the link match sessions of both directions.
  uint32_t any_direction;
};

// Policy codes of the rate options and the configuration.
constexpr uint32_t kPolicyFixed = 0;
constexpr uint32_t kPolicyHigh = 3;
constexpr uint32_t kPolicyFair = 4;
constexpr uint32_t kPolicyLow = 5;

// The name of a policy code: "fixed", "high", "fair", "low", else "unknown".
const char *policy_code_name(uint32_t code);

// The policy code of a policy byte and priority: fixed 0, fair 3 with
// priority 1 else 4, trickle 5; any other policy logs "Unknown policy %d"
// (level 1) and is its own code.
uint32_t policy_code_of(uint8_t policy, uint32_t priority);

// Sets r's policy and priority from a policy code: 0 gives policy 0 and 5
// policy 2, both raising a priority of 1 to 2 (with raise_zero also one of 0,
// as option 11 does); 3 gives policy 1 with priority 1, 4 policy 1 with
// priority 2. False for an unknown code, which logs "Unknown transfer policy
// %d" (level 1) and changes nothing.
bool policy_code_apply(zsk_rate_params_t *r, uint32_t code, bool raise_zero = false);

// Caps params in place with the administrative caps; prefix (null: "") and
// dir ("tx" or "rx") go into the messages.
void cac_flow_cap(const char *prefix, const char *dir, const zsk_rate_params_t *caps,
                  zsk_rate_params_t *params);

}  // namespace zsk
