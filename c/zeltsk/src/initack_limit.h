// Anti-amplification for a listener: init-acks are rate-limited per source
// address and in total, so a forged flood of inits cannot turn the listener
// into a reflector. One legitimate client resends an init every few hundred
// milliseconds at most, but one host (a gateway in front of many TCP clients)
// opens many connections at once, so the per-source limit is set for a busy
// gateway rather than for a single connection: a forged flood still gets no
// more than about 200 KB/s of init-acks towards any one victim.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace zsk {

// Init-acks per second and burst for one source address (port ignored: a
// forged flood varies the port) and for the whole listener.
constexpr uint32_t IAL_SOURCE_RATE = 2048;
constexpr uint32_t IAL_SOURCE_BURST = 4096;
constexpr uint32_t IAL_TOTAL_RATE = 16384;
constexpr uint32_t IAL_TOTAL_BURST = 32768;
// Source buckets; sources that share one take turns resetting it, the total
// bucket still bounds them.
constexpr uint32_t IAL_SOURCES = 256;

// A token bucket in thousandths of a token.
struct ial_bucket_t {
  // key identifies the source that owns the bucket (0: unused).
  uint64_t key;
  // last is the tick of the last refill.
  uint64_t last;
  // milli is the tokens left, times 1,000.
  uint64_t milli;
};

struct initack_limit_t {
  /* private */
  // total bounds every init-ack of the listener.
  ial_bucket_t total;
  // source holds the per-source buckets, by a hash of the address.
  ial_bucket_t source[IAL_SOURCES];
  // share divides the rates and bursts (1: a listener alone).
  uint32_t share;
  /* read-only */
  // refused counts the inits left unanswered.
  uint64_t refused;
};

// Full buckets at now.
void ial_init(initack_limit_t *l, uint64_t now);
// Gives l an n-th of a listener's rates and bursts (one of n listeners of a
// port, each seeing some of the peers); before l answers any init.
void ial_share(initack_limit_t *l, uint32_t n);
// True when an init-ack to from may leave at now (a token is taken); false
// counts the refusal.
bool ial_allow(initack_limit_t *l, const sockaddr *from, uint64_t now);

}  // namespace zsk
