// Test helper: two managers (client and server) joined by the in-memory wire
// and driven one millisecond at a time through their step functions, on the
// test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <functional>
#include <initializer_list>
#include <vector>

#include "mgr.h"
#include "sock.h"
#include "zelt_testing/wire.h"
#include "zelt_testing/addr.h"

namespace zsk::test {

inline bool Duplex(zeltsk_socket_t *s) {
  ox_mutex_acquire(&s->mutex);
  const bool d = connini_duplex(&s->connini);
  ox_mutex_release(&s->mutex);
  return d;
}

class Net {
 public:
  zelt_testing::Wire wire;
  zeltsk_mgr_t *cli = nullptr;
  zeltsk_mgr_t *srv = nullptr;
  // t0 is the tick the test's time 0 stands for.
  uint64_t t0 = 0;
  // mid_step, when set, runs in every millisecond between the managers'
  // timers and sends and their receives.
  std::function<void()> mid_step;
  // srv_deaf, when set and true, skips the server's receive in that
  // millisecond: its process is off its processors, and what comes for it
  // waits on the wire, as in a socket's buffer, until it reads again.
  std::function<bool()> srv_deaf;

  Net() {
    cli = zeltsk_mgr_create();
    srv = zeltsk_mgr_create();
    cli->io = wire.io();
    srv->io = wire.io();
    // The wheels start at the real clock; the test's clock starts after it.
    t0 = mgr_clock() + 1000;
    wire.now = t0;
    mgr_set_now(cli, t0);
    mgr_set_now(srv, t0);
  }
  ~Net() {
    zeltsk_mgr_dispose(&cli);
    zeltsk_mgr_dispose(&srv);
  }
  Net(const Net &) = delete;
  Net &operator=(const Net &) = delete;

  // Milliseconds since the test's time 0.
  uint64_t Now() const { return wire.now - t0; }

  // One millisecond: timers and sends of both managers, then their receives.
  void Step() {
    ++wire.now;
    zsk_mgr_tx_step(cli, wire.now);
    zsk_mgr_tx_step(srv, wire.now);
    if (mid_step) mid_step();
    zsk_mgr_rx_step(cli, wire.now);
    if (!srv_deaf || !srv_deaf()) zsk_mgr_rx_step(srv, wire.now);
  }
  void RunFor(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) Step();
  }
  // Steps until done() holds or max_ms pass; whether it held.
  bool RunUntil(const std::function<bool()> &done, uint64_t max_ms) {
    for (uint64_t i = 0; i < max_ms; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }

  // A listener on the server manager at 127.0.0.1 (kernel-chosen port).
  zeltsk_socket_t *Listen() {
    zeltsk_socket_t *l = zeltsk_create(srv);
    const sockaddr_storage a = ztest::V4("127.0.0.1", 0);
    EXPECT_EQ(zeltsk_bind(l, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)), 0);
    EXPECT_EQ(zeltsk_listen(l), 0);
    return l;
  }
  // A non-blocking client connecting to l.
  zeltsk_socket_t *Connect(zeltsk_socket_t *l) {
    zeltsk_socket_t *c = zeltsk_create(cli);
    int nb = 1;
    zeltsk_ioctl(c, FIONBIO, &nb);
    sockaddr_storage a{};
    EXPECT_EQ(zeltsk_getname_sas(l, &a), 0);
    EXPECT_EQ(zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)), -1);
    EXPECT_EQ(errno, EINPROGRESS);
    return c;
  }
  // Closes socks in order and steps until the managers hold no socket. A
  // connection ends through its close exchange once both directions are
  // done; a close that leaves data unread reaches the peer's sender with the
  // next progress acknowledgement, within a second, and the exchange itself
  // is given 3 s.
  void CloseAll(std::initializer_list<zeltsk_socket_t *> socks) {
    for (zeltsk_socket_t *s : socks) zeltsk_close(s);
    EXPECT_TRUE(RunUntil([this] { return Sockets() == 0; }, 5000));
  }
  // One connection: a listener, a client and the accepted child, both ends
  // duplex-ready.
  struct Conn {
    zeltsk_socket_t *l = nullptr;
    zeltsk_socket_t *c = nullptr;
    zeltsk_socket_t *child = nullptr;
  };
  Conn Establish() {
    Conn k;
    k.l = Listen();
    k.c = Connect(k.l);
    EXPECT_TRUE(RunUntil([&] { return Duplex(k.c) && k.l->accept_q.count == 1; }, 3000));
    k.child = zeltsk_accept(k.l, nullptr, nullptr);
    EXPECT_NE(k.child, nullptr);
    if (k.child != nullptr) {
      EXPECT_TRUE(RunUntil([&] { return Duplex(k.child); }, 3000));
    }
    return k;
  }
  // The number of sockets the managers still hold.
  uint32_t Sockets() {
    uint32_t n = 0;
    for (zeltsk_mgr_t *m : {cli, srv}) {
      ox_mutex_acquire(&m->list_mutex);
      n += m->inactive.count + m->active.count;
      ox_mutex_release(&m->list_mutex);
    }
    return n;
  }
};

// The datagrams of kind that the socket s (a child: its listener) put on the
// wire, in order; only those recorded while the wire records.
inline std::vector<zelt_testing::WirePacket> SentBy(const Net &net, zeltsk_socket_t *s,
                                                    uint8_t kind) {
  sockaddr_storage a{};
  EXPECT_EQ(zeltsk_getname_sas(s, &a), 0);
  std::vector<zelt_testing::WirePacket> out;
  for (const zelt_testing::WirePacket &p : net.wire.sent)
    if (p.kind() == kind && zelt_testing::Wire::SameAddr(p.from, a)) out.push_back(p);
  return out;
}

// Big-endian bytes of a 32-bit value, as every field of the wire is written.
inline std::vector<uint8_t> Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The session-id byte of a connection: the XOR of its UUID's first eight
// characters.
inline uint8_t SessionIdOf(const char *uuid) {
  uint8_t x = 0;
  for (int i = 0; i < 8 && uuid[i] != 0; ++i) x ^= static_cast<uint8_t>(uuid[i]);
  return x;
}

}  // namespace zsk::test
