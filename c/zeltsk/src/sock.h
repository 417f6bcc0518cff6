// The part of the transport socket record that the datagram layer reads and
// writes: flags, prefix, sizes, drop counters and the error record. The socket
// object proper embeds this record's fields and adds the protocol components.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "oxrptr/zelt_errno.h"

namespace zsk {
struct dg_pool_t;
}

// Session flags (zeltsk_socket_s::flags).
#define ZSK_SF_SERVER 0x01u
#define ZSK_SF_PROTECTED 0x02u
#define ZSK_SF_CONNECTED 0x04u
#define ZSK_SF_FINISHED 0x08u
#define ZSK_SF_CLOSE_REQ 0x10u
#define ZSK_SF_DISPOSING 0x20u

// Drop counters (zeltsk_socket_s::drops).
#define ZSK_DROP_SESSID 0
#define ZSK_DROP_NOT_READY 1
#define ZSK_DROP_INVALID 2

struct zeltsk_socket_s {
  /* private */
  // pool is the manager's datagram pool that the socket's datagrams come from
  // (borrowed; null: each datagram is its own allocation).
  zsk::dg_pool_t *pool;
  // err is the connection's error record.
  zelt_error_t err;
  // errp points to err; every component records its errors through it.
  zelt_error_t *errp;
  // connected_peer is the peer the UDP endpoint is connected to (family 0: none).
  sockaddr_storage connected_peer;
  // family is the UDP endpoint's address family (2, 10 or 1; 0 before bind or
  // connect).
  int family;
  // overhead is the IP and UDP header bytes of one datagram of that family.
  uint32_t overhead;
  // in_dgram_sz is the datagram size of the receiving direction.
  uint32_t in_dgram_sz;
  // in_block_sz is the data block size of the receiving direction.
  uint32_t in_block_sz;
  // out_dgram_sz is the datagram size of the sending direction.
  uint32_t out_dgram_sz;
  // out_block_sz is the data block size of the sending direction.
  uint32_t out_block_sz;
  // flags holds the ZSK_SF_ session flags; threads set them under different
  // locks, so they are set and read atomically.
  std::atomic<uint8_t> flags;
  // prefix begins every log line of the socket ("7:").
  char prefix[16];
  // drops counts rejected datagrams by ZSK_DROP_ reason.
  std::atomic<uint32_t> drops[3];
  // refused counts receives refused by the peer (ECONNREFUSED).
  uint32_t refused;
};
typedef struct zeltsk_socket_s zeltsk_socket_t;

namespace zsk {

// Sets session flags f on s; returns the flags as they were.
inline uint8_t sock_flag_set(zeltsk_socket_t *s, uint8_t f) {
  return s->flags.fetch_or(f, std::memory_order_acq_rel);
}
// True when every flag of f is set on s.
inline bool sock_flag_test(const zeltsk_socket_t *s, uint8_t f) {
  return (s->flags.load(std::memory_order_acquire) & f) == f;
}

}  // namespace zsk
