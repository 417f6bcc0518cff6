// Test helper: byte streams across connections through the socket calls: a
// pattern to send, the rate options of a socket, and one direction of a
// transfer that writes, half-closes and reads to the end of the stream.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "conn.h"
#include "opts.h"
#include "sock.h"

namespace zsk::test {

using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The bulk transfer: 50 MB, or less where the sanitizers slow every packet.
constexpr size_t kBulk = kSanitized ? size_t{16} << 20 : size_t{50} << 20;

inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

// Rate options of a socket about to listen or connect.
inline void Rates(zeltsk_socket_t *s, uint64_t target, int32_t policy_code) {
  EXPECT_EQ(zeltsk_setopt(s, ZELTSK_LEVEL, ZSK_OPT_RATE_TARGET, &target, sizeof target), 0);
  EXPECT_EQ(zeltsk_setopt(s, ZELTSK_LEVEL, ZSK_OPT_RATE_POLICY, &policy_code, sizeof policy_code),
            0);
}

inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Both sides of one direction are done: the sender has every block
// acknowledged and the receiver every block in order.
inline bool SidesDone(zeltsk_socket_t *snd, zeltsk_socket_t *rcv) {
  bool tx_done, rx_done;
  {
    SockLock lock(snd);
    tx_done = conn_tx_done(snd);
  }
  {
    SockLock lock(rcv);
    rx_done = conn_rx_done(rcv);
  }
  return tx_done && rx_done;
}

// One direction of a transfer: writes everything, shuts writing down, and
// reads until the end of the stream.
struct Flow {
  zeltsk_socket_t *snd = nullptr;
  zeltsk_socket_t *rcv = nullptr;
  Bytes data;
  Bytes got;
  size_t off = 0;
  bool shut = false;
  bool eof = false;
  // readable_at_end: the descriptor was readable when the end was read.
  bool readable_at_end = false;
  int err = 0;
  int read_chunk = 64 << 10;
  // read_every: the reader reads only every this many ms (a slow consumer).
  uint64_t read_every = 1;
  // pause_ms, when set, of every pause_every ms the reader reads nothing
  // (a reader that keeps up but stops now and then).
  uint64_t pause_every = 0;
  uint64_t pause_ms = 0;
  // on_readable: the reader reads only while the descriptor shows readable,
  // as an event loop does.
  bool on_readable = false;
  // Where reads land: kept from one pump to the next, since a fresh buffer
  // every millisecond costs ThreadSanitizer new shadow pages each time.
  Bytes buf;

  void Pump(uint64_t now) {
    while (off < data.size()) {
      const int n = static_cast<int>(std::min<size_t>(data.size() - off, 256 << 10));
      const int64_t r = zeltsk_write(snd, data.data() + off, n);
      if (r < 0) {
        if (errno != EAGAIN) err = errno;
        break;
      }
      off += static_cast<size_t>(r);
    }
    if (off == data.size() && !shut) {
      EXPECT_EQ(zeltsk_shutdown(snd, 1), 0);
      shut = true;
    }
    if (now % read_every != 0) return;
    if (pause_every != 0 && now % pause_every < pause_ms) return;
    if (on_readable && !Readable(zeltsk_fd(rcv))) return;
    buf.resize(static_cast<size_t>(read_chunk));
    while (!eof) {
      const bool was_readable = Readable(zeltsk_fd(rcv));
      const int64_t r = zeltsk_read(rcv, buf.data(), read_chunk);
      if (r > 0) {
        got.insert(got.end(), buf.begin(), buf.begin() + r);
        if (read_every > 1) break;
        continue;
      }
      if (r == 0) {
        eof = true;
        readable_at_end = was_readable;
      } else if (errno != EAGAIN) {
        err = errno;
      }
      break;
    }
  }
  bool Done() { return eof && SidesDone(snd, rcv); }
};

}  // namespace zsk::test
