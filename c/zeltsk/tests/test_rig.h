// Test helper: one connection over the scripted wire with its rates set,
// and what a test reads from the data packets on the wire.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "pkt.h"
#include "test_flow.h"
#include "test_net.h"

namespace zsk::test {

using zelt_testing::WirePacket;

// A connection with rates set, and the datagrams each manager held before.
// prep, when given, sets further options on the listener and the client
// before the client connects.
struct Rig {
  Net net;
  Net::Conn k;
  explicit Rig(uint64_t target = 1'000'000'000, int32_t policy = 0,
               const std::function<void(zeltsk_socket_t *l, zeltsk_socket_t *c)> &prep = {}) {
    net.wire.record = false;
    k.l = net.Listen();
    Rates(k.l, target, policy);
    k.c = zeltsk_create(net.cli);
    Rates(k.c, target, policy);
    if (prep) prep(k.l, k.c);
    int nb = 1;
    zeltsk_ioctl(k.c, FIONBIO, &nb);
    sockaddr_storage a{};
    EXPECT_EQ(zeltsk_getname_sas(k.l, &a), 0);
    EXPECT_EQ(zeltsk_connect(k.c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)), -1);
  }
  void Establish() {
    EXPECT_TRUE(net.RunUntil([&] { return test::Duplex(k.c) && k.l->accept_q.count == 1; }, 3000));
    k.child = zeltsk_accept(k.l, nullptr, nullptr);
    ASSERT_NE(k.child, nullptr);
    EXPECT_TRUE(net.RunUntil([&] { return test::Duplex(k.child); }, 3000));
  }
  // Establish, and the client protected or not as protect says.
  void Establish(bool protect) {
    ASSERT_NO_FATAL_FAILURE(Establish());
    ASSERT_EQ(sock_flag_test(k.c, ZSK_SF_PROTECTED), protect);
  }
  // Steps until every flow is done (or max_ms pass), pumping the flows.
  bool Run(std::vector<Flow *> flows, uint64_t max_ms) {
    return net.RunUntil(
        [&] {
          const uint64_t now = net.wire.now;
          bool done = true;
          for (Flow *f : flows) {
            f->Pump(now);
            done = done && f->Done();
          }
          return done;
        },
        max_ms);
  }
  // Closes everything; no datagram may be left in use but the receive slots.
  void Finish() {
    net.CloseAll({k.c, k.child, k.l});
    for (zeltsk_mgr_t *m : {net.cli, net.srv}) EXPECT_EQ(m->pool.in_use, mgr_rx_slots_held(m));
  }
};

// Asks client c to propose AES-128-GCM, as the gateway's connect does.
inline void ProposeAes(zeltsk_socket_t *c) {
  const int aes128 = ZELTSK_CIPHER_AES128;
  ASSERT_EQ(zeltsk_setopt(c, ZELTSK_LEVEL, ZELTSK_OPT_CIPHER, &aes128, sizeof aes128), 0);
}

// A Rig's prep that has the client propose AES-128-GCM when protect is set.
inline std::function<void(zeltsk_socket_t *, zeltsk_socket_t *)> ProposeAesIf(bool protect) {
  return [protect](zeltsk_socket_t *, zeltsk_socket_t *c) {
    if (protect) ProposeAes(c);
  };
}

// A row's name in camel case, then _Protected or _Unprotected: the name of a
// case of a suite.
inline std::string ProtectedName(const char *row, bool protect) {
  std::string name;
  bool cap = true;
  for (const char *c = row; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
      cap = true;
      continue;
    }
    name += cap ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    cap = false;
  }
  return name + (protect ? "_Protected" : "_Unprotected");
}

// The name of a case of a suite over (row, protected) pairs.
template <class Row>
std::string ProtectedRowName(const ::testing::TestParamInfo<std::tuple<Row, bool>> &info) {
  return ProtectedName(std::get<0>(info.param).name, std::get<1>(info.param));
}

// Data packets and retransmission requests.
inline bool DataPath(const WirePacket &p) {
  return pkt_is_data(p.kind()) || p.kind() == PROTOCOL_REX_REQ;
}
// The block number a data packet carries (its low 32 bits).
inline uint64_t BlockOf(const WirePacket &p) {
  return uint64_t{p.bytes[4]} << 24 | uint64_t{p.bytes[5]} << 16 | uint64_t{p.bytes[6]} << 8 |
         p.bytes[7];
}
// A data packet sent for the first time.
inline bool FirstTransmission(const WirePacket &p) {
  return pkt_is_data(p.kind()) && p.bytes[8] == 0 && p.bytes[9] == 0 && p.bytes[10] == 0 &&
         p.bytes[11] == 0;
}

}  // namespace zsk::test
