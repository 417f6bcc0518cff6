// The bound on a listener's half-open connections: children made by a valid
// cookie echo and not handed out by accept yet. Each holds a socket record
// and its readiness pair (two descriptors) until it is accepted or freed, and
// a host makes one with a single datagram once it holds a cookie, so they are
// capped per source address (port ignored: a host opens many connections,
// from many ports) and in all, as a TCP listener caps its SYN backlog. The
// caller serialises every call (the listener's socket mutex).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace zsk {

// Half-open children from one address and in all, at most. A child holds
// some 100 KiB until it is freed, so the total keeps a flood from many
// addresses near 100 MiB; it is further held to a quarter of the process's
// open-file limit, so that they never take more than half of its
// descriptors, and the per-address cap to a quarter of the total, so that one
// address never takes the whole. At the 130 ms a set-up takes on loopback,
// 256 set-ups under way from one address carry some 2,000 new connections a
// second, what the init-ack limit lets one address start.
constexpr uint32_t HALF_OPEN_PER_SOURCE = 256;
constexpr uint32_t HALF_OPEN_TOTAL = 1024;

// The count of one source address.
struct half_open_source_t {
  // next is the next source of the bucket.
  half_open_source_t *next;
  // family is the address family; addr the address bytes (4 or 16).
  int family;
  uint8_t addr[16];
  // count is the source's half-open children.
  uint32_t count;
};

// Buckets of the source counts.
constexpr uint32_t HALF_OPEN_BUCKETS = 256;

struct half_open_t {
  /* read-only */
  // per_source_cap and total_cap are the caps in force.
  uint32_t per_source_cap;
  uint32_t total_cap;
  // total is the number of half-open children.
  uint32_t total;
  // dropped counts the cookie echoes refused at a cap (the caller counts).
  std::atomic<uint64_t> dropped;
  /* private */
  // seed keys the bucket hash, so that a peer cannot aim its addresses at one
  // bucket.
  uint64_t seed;
  // bucket holds the sources with a half-open child, by hash.
  half_open_source_t *bucket[HALF_OPEN_BUCKETS];
};

// Sets the caps for a process that may open open_files descriptors (its soft
// limit) and empties the record.
void half_open_init(half_open_t *h, uint64_t open_files);
// Frees the source records.
void half_open_fini(half_open_t *h);
// Takes a place for a child from `from` (borrowed): true, or false (nothing
// taken) when its address or the listener is at its cap or no memory is
// left.
bool half_open_take(half_open_t *h, const sockaddr *from);
// Gives back a place taken for `from`.
void half_open_give(half_open_t *h, const sockaddr *from);
// The process's soft open-file limit (a large value when unlimited).
uint64_t half_open_file_limit();

}  // namespace zsk
