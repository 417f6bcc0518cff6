#include "handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkt.h"
#include "test_net.h"
#include "test_rig.h"
#include "zelt_tlv_internal.h"
#include "zelt_testing/log_lines.h"
#include "zelt_testing/wait.h"

namespace zsk {
namespace {

using test::Duplex;
using test::Net;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;
using Bytes = std::vector<uint8_t>;

// Runs a blocking connect of c to l on a thread of its own while this thread
// steps the net until the socket finished or became duplex-ready; the errno
// of the failed connect (0 on success).
int BlockingConnect(Net &net, zeltsk_socket_t *c, zeltsk_socket_t *l, uint64_t max_ms) {
  sockaddr_storage a{};
  EXPECT_EQ(zeltsk_getname_sas(l, &a), 0);
  int err = -1;
  std::thread t([&] {
    const int rc = zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in));
    err = rc == 0 ? 0 : errno;
  });
  if (!zelt_testing::WaitUntil([&] { return zsk_timer_armed(&c->hs.tmr); })) {
    ADD_FAILURE() << "the connect never armed its handshake timer";
    zeltsk_close(c);  // the connect returns
  } else {
    net.RunUntil([&] { return sock_finished(c) || Duplex(c); }, max_ms);
  }
  t.join();
  return err;
}

// With nobody answering, twelve inits leave on the resend schedule and the
// connect fails with ETIMEDOUT at the 30,000 ms deadline; SO_ERROR then tells
// it once.
TEST(Handshake, InitScheduleEndsInTimeout) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  net.wire.script = [](const WirePacket &) { return Verdict{0, 0}; };
  zeltsk_socket_t *c = zeltsk_create(net.cli);
  const uint64_t start = net.Now();
  EXPECT_EQ(BlockingConnect(net, c, l, 40000), ETIMEDOUT);
  EXPECT_EQ(net.Now() - start, 30000u);
  std::vector<uint64_t> inits;
  for (const WirePacket &p : net.wire.sent)
    if (p.kind() == PROTOCOL_INIT) inits.push_back(p.at - net.wire.delay - net.t0 - start);
  ASSERT_EQ(inits.size(), 12u);
  const uint64_t want[12] = {0,    100,   700,   1800,  3400,  5500,
                             8100, 11200, 14800, 18900, 23500, 28600};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(inits[i] - inits[0], want[i]) << i;
  int v = -1;
  socklen_t n = sizeof v;
  EXPECT_EQ(zeltsk_getopt(c, SOL_SOCKET, SO_ERROR, &v, &n), 0);
  EXPECT_EQ(v, ETIMEDOUT);
  EXPECT_EQ(zeltsk_getopt(c, SOL_SOCKET, SO_ERROR, &v, &n), 0);
  EXPECT_EQ(v, 0);
  net.CloseAll({c, l});
}

// The first cookie ack is lost: the client resends its cookie echo, the child
// answers it again without starting anything twice, and both ends come up.
TEST(Handshake, LostCookieAckIsAnsweredAgain) {
  ztest::LogLines log(3);
  Net net;
  zeltsk_socket_t *l = net.Listen();
  int acks = 0;
  net.wire.script = [&acks](const WirePacket &p) {
    if (p.kind() == PROTOCOL_COOKIE_ACK && acks++ == 0) return Verdict{0, 0};
    return Verdict{};
  };
  zeltsk_socket_t *c = net.Connect(l);
  ASSERT_TRUE(net.RunUntil([&] { return Duplex(c) && l->accept_q.count == 1; }, 3000));
  EXPECT_EQ(acks, 2);
  int echoes = 0;
  for (const WirePacket &p : net.wire.sent) echoes += p.kind() == PROTOCOL_COOKIE_ECHO;
  EXPECT_EQ(echoes, 2);
  EXPECT_EQ(l->children->count.load(), 1);
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(net.RunUntil([&] { return Duplex(child); }, 1000));
  // Each end logs its session start once, at duplex ready.
  EXPECT_EQ(log.Count("ZELT Start uuid="), 2);
  net.CloseAll({child, c, l});
}

// The times (ms after the first init left) at which packets of kind left c.
std::vector<uint64_t> SendTimes(const Net &net, zeltsk_socket_t *c, uint8_t kind, uint64_t first) {
  std::vector<uint64_t> out;
  for (const WirePacket &p : test::SentBy(net, c, kind))
    out.push_back(p.at - net.wire.delay - first);
  return out;
}

// No cookie echo arrives: the echo phase starts its resends at 100 ms and
// grows them by 500 ms a firing, counted from the last init; from the second
// resend on an init leaves beside each echo (its answer may carry a cookie
// the listener still takes), and each of those answers is echoed at once.
TEST(Handshake, EchoScheduleWithInitsBeside) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  net.wire.script = [](const WirePacket &p) {
    return Verdict{p.kind() == PROTOCOL_COOKIE_ECHO ? 0 : 1, 0};
  };
  zeltsk_socket_t *c = net.Connect(l);
  net.RunFor(3000);
  const std::vector<WirePacket> inits = test::SentBy(net, c, PROTOCOL_INIT);
  ASSERT_FALSE(inits.empty());
  const uint64_t first = inits[0].at - net.wire.delay;
  // An init-ack comes back 12 ms after its init: 5 ms each way, and a step
  // at each end.
  const std::vector<uint64_t> echoes = {12, 100, 200, 212, 800, 812, 1900, 1912};
  EXPECT_EQ(SendTimes(net, c, PROTOCOL_COOKIE_ECHO, first), echoes);
  EXPECT_EQ(SendTimes(net, c, PROTOCOL_INIT, first), (std::vector<uint64_t>{0, 200, 800, 1900}));
  net.wire.script = nullptr;
  zeltsk_close(c);
  net.CloseAll({l});
}

// The listener's answer to an init sent beside the echoes renews the cookie;
// an init-ack after it, with a cookie of its own (forged by someone who
// knows the two ports), is no longer awaited: the client never echoes a
// cookie the listener did not make, and comes up on the listener's.
TEST(Handshake, AnInitAckAfterTheRenewedCookieIsNotTaken) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  int echoes = 0, acks = 0;
  net.wire.script = [&](const WirePacket &p) {
    if (p.kind() == PROTOCOL_COOKIE_ECHO && echoes++ < 3) return Verdict{0, 0};
    if (p.kind() == PROTOCOL_INIT_ACK && acks++ == 1) {
      // The forgery comes right behind the listener's answer.
      WirePacket forged = p;
      for (size_t i = 8; i < forged.bytes.size(); ++i) forged.bytes[i] ^= 0x5A;
      net.wire.Inject(p);
      net.wire.Inject(forged);
      return Verdict{0, 0};
    }
    return Verdict{};
  };
  zeltsk_socket_t *c = net.Connect(l);
  ASSERT_TRUE(net.RunUntil([&] { return Duplex(c) && l->accept_q.count == 1; }, 3000));
  std::set<Bytes> made;
  for (const WirePacket &p : test::SentBy(net, l, PROTOCOL_INIT_ACK))
    made.insert(Bytes(p.bytes.begin() + 8, p.bytes.begin() + 40));
  for (const WirePacket &p : test::SentBy(net, c, PROTOCOL_COOKIE_ECHO))
    EXPECT_EQ(made.count(Bytes(p.bytes.begin() + 8, p.bytes.begin() + 40)), 1u)
        << "an echo of a cookie the listener did not make";
  EXPECT_EQ(c->hs.late, 1u);
  net.wire.script = nullptr;
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  net.CloseAll({c, child, l});
}

// Packets that reach a connecting client from its listener's address but
// answer nothing it sent, with every session-id byte, while it waits for the
// cookie ack that the path lost: a cookie echo, which only a child takes;
// and packets of path probing, which a protected client takes for its lost
// cookie ack only because they opened under its key (a clear one anyone can
// send), and which before the client's own probing would count toward it (a
// stop of no size and no round trip would start its receiver). The client
// goes on waiting, starts no probing, and comes up from the cookie ack that
// answers its echo sent again, with the listener's offer, refusing nothing of
// the child's probing.
TEST(Handshake, WhatAConnectingClientDoesNotTake) {
  struct Row {
    const char *name;
    uint8_t kind;
    size_t len;
  };
  const Row rows[] = {
      {"cookie echo", PROTOCOL_COOKIE_ECHO, 8 + CKS_COOKIE_LEN},
      {"mtu-probe", PROTOCOL_MTU_PROBE, 60},
      {"mtu-stop", PROTOCOL_MTU_STOP, 14},
  };
  for (const Row &r : rows) {
    for (const bool protect : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (protect ? ", protected" : ", unprotected"));
      Net net;
      zeltsk_socket_t *l = net.Listen();
      int acks = 0;
      net.wire.script = [&acks](const WirePacket &p) {
        return Verdict{p.kind() == PROTOCOL_COOKIE_ACK && acks++ == 0 ? 0 : 1, 0};
      };
      zeltsk_socket_t *c = zeltsk_create(net.cli);
      if (protect) test::ProposeAes(c);
      int nb = 1;
      zeltsk_ioctl(c, FIONBIO, &nb);
      sockaddr_storage server{}, client{};
      ASSERT_EQ(zeltsk_getname_sas(l, &server), 0);
      ASSERT_EQ(zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&server), sizeof(sockaddr_in)),
                -1);
      ASSERT_EQ(zeltsk_getname_sas(c, &client), 0);
      ASSERT_TRUE(net.RunUntil([&] { return acks == 1; }, 100));
      for (int sid = 0; sid < 256; ++sid) {
        WirePacket p;
        p.from = server;
        p.to = client;
        p.bytes.assign(r.len, 0);
        p.bytes[0] = r.kind;
        p.bytes[1] = static_cast<uint8_t>(sid);
        if (r.kind == PROTOCOL_COOKIE_ECHO) p.bytes[2] = CKS_COOKIE_LEN;
        net.wire.Inject(p);
      }
      ASSERT_TRUE(net.RunUntil([&] { return Duplex(c) && l->accept_q.count == 1; }, 3000));
      const std::vector<WirePacket> answers = test::SentBy(net, l, PROTOCOL_COOKIE_ACK);
      ASSERT_GE(answers.size(), 2u);
      for (const WirePacket &p : test::SentBy(net, c, PROTOCOL_MTU_PROBE))
        EXPECT_GE(p.at - net.wire.delay, answers[1].at) << "a probe before the cookie ack came";
      EXPECT_NE(c->opts.offer, nullptr);
      EXPECT_EQ(c->connini.faults, 0u) << "the true peer's probing refused";
      net.wire.script = nullptr;
      zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
      ASSERT_NE(child, nullptr);
      net.CloseAll({c, child, l});
    }
  }
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Le(uint64_t v, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// An option set in the raw encoding the handshake carries.
Bytes Raw(zelt_tlv_t *set) {
  Bytes out(4096);
  size_t n = out.size();
  EXPECT_EQ(zelt_tlv_encode(set, ZELT_TLV_ENC_RAW, out.data(), &n), 0);
  out.resize(n);
  return out;
}

// The four handshake packets of one connection, byte for byte as the layout
// gives them: the init and its init-ack with a cookie bound to the client's
// address (its time, its life of 60,000 ms and an HMAC-SHA1 over both in
// little-endian order and the client's 16-byte address record), the cookie
// echo with the echo counter, the cookie exactly as received and the proposal,
// and the cookie ack with the child's offer.
TEST(Handshake, GoldenPackets) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  zeltsk_socket_t *c = net.Connect(l);
  ASSERT_TRUE(net.RunUntil([&] { return Duplex(c) && l->accept_q.count == 1; }, 3000));
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  const auto init = test::SentBy(net, c, PROTOCOL_INIT);
  const auto init_ack = test::SentBy(net, l, PROTOCOL_INIT_ACK);
  const auto echo = test::SentBy(net, c, PROTOCOL_COOKIE_ECHO);
  const auto ack = test::SentBy(net, l, PROTOCOL_COOKIE_ACK);
  ASSERT_EQ(init.size(), 1u);
  ASSERT_EQ(init_ack.size(), 1u);
  ASSERT_EQ(echo.size(), 1u);
  ASSERT_EQ(ack.size(), 1u);
  {
    SockLock lc(c);
    SockLock lk(child);
    const uint8_t sid = test::SessionIdOf(opts_uuid_str(&c->opts));
    EXPECT_EQ(init[0].bytes, (Bytes{0x42, sid, 0, 0, 0, 0, 0, 0}));

    // The listener answered as the init arrived: that tick is the cookie's.
    sockaddr_storage name{};
    ASSERT_EQ(zeltsk_getname_sas(c, &name), 0);
    const auto &in = reinterpret_cast<const sockaddr_in &>(name);
    const uint64_t t = l->hs.keys.base + init[0].at;
    Bytes addr(16, 0);
    addr[0] = AF_INET;
    memcpy(&addr[2], &in.sin_port, 2);
    memcpy(&addr[4], &in.sin_addr, 4);
    const Bytes mac_input = Concat({Le(t, 8), Le(60000, 4), addr});
    Bytes mac(20);
    unsigned mac_len = 0;
    HMAC(EVP_sha1(), l->hs.keys.current->key, CKS_KEY_LEN, mac_input.data(), mac_input.size(),
         mac.data(), &mac_len);
    ASSERT_EQ(mac_len, 20u);
    const Bytes cookie = Concat({test::Be32(static_cast<uint32_t>(t >> 32)),
                                 test::Be32(static_cast<uint32_t>(t)), test::Be32(60000), mac});
    EXPECT_EQ(init_ack[0].bytes, Concat({{0x43, sid, 32, 0, 0, 0, 0, 0}, cookie}));

    EXPECT_EQ(echo[0].bytes,
              Concat({{0x44, sid, 32, 0, 0, 0, 0, 0}, cookie, Raw(opts_proposal(&c->opts))}));
    sockaddr_storage local{};
    dg_name(&child->dgio, &local);
    EXPECT_EQ(ack[0].bytes,
              Concat({{0x45, sid, 0, 0, 0, 0, 0, 0},
                      Raw(opts_offer(&child->opts, reinterpret_cast<sockaddr *>(&local)))}));
  }
  net.CloseAll({child, c, l});
}

// What the two ends make of handshake packets that the path changed or held
// back: a cookie echo only makes a child when its cookie is the one the
// listener made for that client, also seconds later (keys live two minutes);
// an init-ack too short for the cookie it announces is ignored, and the
// client keeps sending inits.
TEST(Handshake, ChangedOrLatePacketsTable) {
  struct Row {
    const char *name;
    // kind is the packet the path changes; change returns its new bytes
    // (empty: it passes as it is) and delay holds it back.
    uint8_t kind;
    std::function<Bytes(const Bytes &)> change;
    uint64_t delay;
    // run is how long the net runs; child tells whether a child comes up.
    uint64_t run;
    bool child;
    // echoes tells whether the client sends cookie echoes at all.
    bool echoes;
  };
  const Row rows[] = {
      {"cookie echo as sent", PROTOCOL_COOKIE_ECHO, nullptr, 0, 500, true, true},
      {"cookie echo 2.5 s late, past two whole seconds", PROTOCOL_COOKIE_ECHO, nullptr, 2500, 3000,
       true, true},
      {"cookie echo with one bit of the MAC changed", PROTOCOL_COOKIE_ECHO,
       [](const Bytes &b) {
         Bytes x = b;
         x[8 + 31] ^= 0x01;
         return x;
       },
       0, 2000, false, true},
      {"cookie echo with a cookie of another time", PROTOCOL_COOKIE_ECHO,
       [](const Bytes &b) {
         Bytes x = b;
         x[8 + 7] ^= 0x01;
         return x;
       },
       0, 2000, false, true},
      {"init-ack cut short of its cookie", PROTOCOL_INIT_ACK,
       [](const Bytes &b) { return Bytes(b.begin(), b.begin() + 8 + 20); }, 0, 2000, false, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    zeltsk_socket_t *l = net.Listen();
    net.wire.script = [&](const WirePacket &p) {
      if (p.kind() != r.kind) return Verdict{};
      if (!r.change) return Verdict{1, r.delay};
      WirePacket forged = p;
      forged.bytes = r.change(p.bytes);
      net.wire.Inject(forged);
      return Verdict{0, 0};
    };
    zeltsk_socket_t *c = net.Connect(l);
    net.RunFor(r.run);
    EXPECT_EQ(l->children->count.load(), r.child ? 1 : 0);
    EXPECT_EQ(test::SentBy(net, l, PROTOCOL_COOKIE_ACK).empty(), !r.child);
    EXPECT_EQ(test::SentBy(net, c, PROTOCOL_COOKIE_ECHO).empty(), !r.echoes);
    if (!r.echoes) {
      // Still asking: an init at each step of the resend schedule.
      EXPECT_EQ(c->hs.state, HS_INIT_SENT);
      EXPECT_GE(test::SentBy(net, c, PROTOCOL_INIT).size(), 3u);
    }
    net.wire.script = nullptr;
    if (zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr)) zeltsk_close(child);
    zeltsk_close(c);
    zeltsk_close(l);
    // A client whose handshake cannot end sooner gives up at its deadline.
    EXPECT_TRUE(net.RunUntil([&] { return net.Sockets() == 0; }, HS_CONNECT_TIMEOUT + 1000));
  }
}

// A client socket bound on loopback that has queued `count` datagrams of
// kind(i) to listener l at once, as a forger would send them; null when the
// bind fails.
zeltsk_socket_t *Flood(Net &net, zeltsk_socket_t *l, uint32_t count,
                       const std::function<uint8_t(uint32_t)> &kind) {
  zeltsk_socket_t *c = zeltsk_create(net.cli);
  const sockaddr_storage any = ztest::V4("127.0.0.1", 0);
  if (zeltsk_bind(c, reinterpret_cast<const sockaddr *>(&any), sizeof(sockaddr_in)) != 0)
    return nullptr;
  sockaddr_storage to{};
  zeltsk_getname_sas(l, &to);
  dg_list_t out;
  dg_list_init(&out);
  for (uint32_t i = 0; i < count; ++i) {
    cmn_dg_t *dg = cmn_dg_alloc(c, kind(i), 8);
    dg->peer = to;
    dg_list_push_back(&out, dg);
  }
  mgr_queue(net.cli, &out);
  return c;
}

// A listener answers at most its per-source burst of inits from one address
// at once; the wire carries the rest unanswered.
TEST(Handshake, InitAcksAreRateLimitedPerSource) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  const uint32_t flood = IAL_SOURCE_BURST + 256;
  zeltsk_socket_t *c = Flood(net, l, flood, [](uint32_t) { return PROTOCOL_INIT; });
  ASSERT_NE(c, nullptr);
  net.RunFor(20);
  int answers = 0;
  for (const WirePacket &p : net.wire.sent) answers += p.kind() == PROTOCOL_INIT_ACK;
  // The burst, plus what the bucket refills while the wire delivers the
  // flood over the 20 ms run.
  EXPECT_GE(answers, static_cast<int>(IAL_SOURCE_BURST));
  EXPECT_LE(answers, static_cast<int>(IAL_SOURCE_BURST + IAL_SOURCE_RATE * 20 / 1000));
  EXPECT_EQ(l->children->limit.refused, flood - static_cast<uint32_t>(answers));
  net.CloseAll({c, l});
}

// Datagrams of kinds a listener does not take (anyone may send them) are
// dropped and counted; the line that tells of them is logged at the first,
// second, fourth... one, never once per datagram. Control messages and
// retransmission requests, which a peer still sends for a moment after its
// connection here ended, are noted at debug only.
TEST(Handshake, ListenerLogsUnexpectedKindsSparingly) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  ztest::LogLines log(4);
  constexpr uint32_t kFlood = 100;
  zeltsk_socket_t *c = Flood(net, l, kFlood, [](uint32_t i) {
    return static_cast<uint8_t>(i % 2 == 0 ? PROTOCOL_REX_REQ : PROTOCOL_CONTROL);
  });
  ASSERT_NE(c, nullptr);
  net.RunFor(20);
  // 1, 2, 4, ..., 64.
  EXPECT_EQ(log.Count("Unexpected listener packet type"), 7);
  EXPECT_EQ(l->drops[ZSK_DROP_INVALID].load(), kFlood);
  net.CloseAll({c, l});
}

// Session ids, sequence values and cookie keys come from the randomness the
// library is given.
TEST(Randomness, InjectedSourceDrivesIdsAndKeys) {
  static const zsk_rand_t ones{[](void *, void *buf, size_t len) { memset(buf, 0x11, len); },
                               nullptr};
  zsk_random_set(&ones);
  Net net;
  zeltsk_socket_t *s = zeltsk_create(net.cli);
  {
    SockLock lock(s);
    EXPECT_STREQ(opts_uuid_str(&s->opts), "11111111-1111-4111-9111-111111111111");
  }
  uint8_t key[CKS_KEY_LEN];
  memset(key, 0x11, sizeof key);
  EXPECT_EQ(memcmp(s->hs.keys.current->key, key, sizeof key), 0);
  zelt_sec_params_t p{};
  p.cipher = kCipherAes128;
  ASSERT_EQ(zelt_sec_init(&p, nullptr), 0);
  EXPECT_EQ(p.seq_send, 0x11111111u);
  EXPECT_EQ(p.seq_recv, 0x11111111u);
  zelt_sec_fini(&p);
  zsk_random_set(nullptr);
  net.CloseAll({s});
}

// Cookies: bound to address and port, 60,000 ms of life, valid under the
// current and the previous key, 32 bytes exactly.
TEST(Cookie, VerificationTable) {
  cks_t k;
  const uint64_t t0 = 1000000;
  cks_init(&k, t0, nullptr);
  const sockaddr_storage peer = ztest::V4("192.0.2.7", 4000);
  const sockaddr_storage other_port = ztest::V4("192.0.2.7", 4001);
  const sockaddr_storage other_host = ztest::V4("192.0.2.8", 4000);
  const auto *p = reinterpret_cast<const sockaddr *>(&peer);
  uint8_t cookie[CKS_COOKIE_LEN];
  cks_gen_cookie(&k, t0, cookie, p);
  struct Row {
    const char *name;
    const sockaddr_storage *from;
    uint64_t at;
    int rotations;
    int flip;  // byte of the cookie flipped, -1 none
    uint8_t len;
    const char *verdict;
  };
  const Row rows[] = {
      {"same address", &peer, t0, 0, -1, 32, nullptr},
      {"other port", &other_port, t0, 0, -1, 32, "bad value"},
      {"other host", &other_host, t0, 0, -1, 32, "bad value"},
      {"age 60000", &peer, t0 + 60000, 0, -1, 32, nullptr},
      {"age 60001", &peer, t0 + 60001, 0, -1, 32, "expired"},
      {"one rotation", &peer, t0 + 10, 1, -1, 32, nullptr},
      {"two rotations", &peer, t0 + 20, 2, -1, 32, "expired"},
      {"lifetime changed", &peer, t0, 0, 10, 32, "bad value"},
      {"mac changed", &peer, t0, 0, 31, 32, "bad value"},
      {"size 16", &peer, t0, 0, -1, 16, "bad size"},
      {"size 33", &peer, t0, 0, -1, 33, "bad size"},
  };
  for (const Row &r : rows) {
    cks_t keys = k;
    keys.current = &keys.slot[k.current - k.slot];
    keys.previous = &keys.slot[k.previous - k.slot];
    for (int i = 0; i < r.rotations; ++i) cks_rotate(&keys, t0 + 5 + static_cast<uint64_t>(i));
    uint8_t c[40];
    memcpy(c, cookie, sizeof cookie);
    if (r.flip >= 0) c[r.flip] ^= 1;
    const char *v =
        cks_vfy_cookie(&keys, r.at, c, r.len, reinterpret_cast<const sockaddr *>(r.from));
    if (r.verdict == nullptr) {
      EXPECT_EQ(v, nullptr) << r.name << ": " << v;
    } else {
      ASSERT_NE(v, nullptr) << r.name;
      EXPECT_STREQ(v, r.verdict) << r.name;
    }
  }
  // A time before the key record's start is no time this listener made.
  uint8_t early[CKS_COOKIE_LEN] = {};
  EXPECT_STREQ(cks_vfy_cookie(&k, t0, early, CKS_COOKIE_LEN, p), "invalid timestamp");
  EXPECT_STREQ(cks_vfy_cookie(&k, t0, nullptr, CKS_COOKIE_LEN, p), "bad arg");
}

}  // namespace
}  // namespace zsk
