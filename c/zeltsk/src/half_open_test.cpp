#include "half_open.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cookie.h"
#include "log_rate.h"
#include "pkt.h"
#include "test_flow.h"
#include "test_net.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using test::Duplex;
using test::Net;
using zelt_testing::WirePacket;

// The caps follow the open-file limit: half-open children (two descriptors
// each) never hold more than half of it, and one address never more than a
// quarter of what they may hold.
TEST(HalfOpen, CapsFollowTheOpenFileLimit) {
  struct Row {
    uint64_t files;
    uint32_t total, per_source;
  };
  for (const Row &r : {Row{UINT64_MAX, 1024, 256}, Row{524288, 1024, 256}, Row{2048, 512, 128},
                       Row{1024, 256, 64}, Row{8, 2, 1}, Row{0, 1, 1}}) {
    SCOPED_TRACE(r.files);
    half_open_t h{};
    half_open_init(&h, r.files);
    EXPECT_EQ(h.total_cap, r.total);
    EXPECT_EQ(h.per_source_cap, r.per_source);
    half_open_fini(&h);
  }
}

// Places are counted by address whatever the port, for IPv4 and IPv6 alike,
// and a place given back can be taken again.
TEST(HalfOpen, CountsByAddressAndInAll) {
  half_open_t h{};
  half_open_init(&h, 0);
  h.per_source_cap = 2;
  h.total_cap = 5;
  const sockaddr_storage a1 = ztest::V4("10.0.0.1", 1), a2 = ztest::V4("10.0.0.1", 2),
                         a3 = ztest::V4("10.0.0.1", 3), b = ztest::V4("10.0.0.2", 1),
                         v6 = ztest::V6("::1", 1), v6b = ztest::V6("::1", 2),
                         c = ztest::V4("10.0.0.3", 1);
  EXPECT_TRUE(half_open_take(&h, ztest::sa(a1)));
  EXPECT_TRUE(half_open_take(&h, ztest::sa(a2)));
  EXPECT_FALSE(half_open_take(&h, ztest::sa(a3)));  // 10.0.0.1 holds two
  EXPECT_TRUE(half_open_take(&h, ztest::sa(b)));
  EXPECT_TRUE(half_open_take(&h, ztest::sa(v6)));
  EXPECT_TRUE(half_open_take(&h, ztest::sa(v6b)));
  EXPECT_FALSE(half_open_take(&h, ztest::sa(c)));  // five in all
  half_open_give(&h, ztest::sa(a1));
  EXPECT_EQ(h.total, 4u);
  EXPECT_TRUE(half_open_take(&h, ztest::sa(a3)));
  EXPECT_FALSE(half_open_take(&h, ztest::sa(c)));
  half_open_fini(&h);
}

// A cookie echo from `from` to listener l with a cookie l made for it, as a
// host that asked for one sends it.
WirePacket Echo(zeltsk_socket_t *l, const sockaddr_storage &from, uint64_t now) {
  WirePacket p{};
  p.from = from;
  zeltsk_getname_sas(l, &p.to);
  p.bytes.assign(8 + CKS_COOKIE_LEN, 0);
  p.bytes[0] = PROTOCOL_COOKIE_ECHO;
  p.bytes[2] = CKS_COOKIE_LEN;
  cks_gen_cookie(&l->hs.keys, now, p.bytes.data() + 8, ztest::sa(from));
  return p;
}

// Cookie echoes from one host, each from a port of its own, make children up
// to that host's cap; the rest are dropped and counted, with a line at the
// first, second, fourth... drop. A client of another address connects
// meanwhile, and its child, once accepted, holds no place. Past the total
// cap nobody gets in, and children that end give their places back.
TEST(HalfOpen, CookieEchoFloodIsBounded) {
  ztest::LogLines log(3);
  Net net;
  zeltsk_socket_t *l = net.Listen();
  half_open_t *h = &l->children->half_open;
  h->per_source_cap = 8;
  h->total_cap = 20;
  const uint64_t now = mgr_now(net.srv);
  auto flood = [&](const char *ip, uint16_t n) {
    for (uint16_t port = 1; port <= n; ++port) net.wire.Inject(Echo(l, ztest::V4(ip, port), now));
    net.RunFor(net.wire.delay + 1);
  };
  flood("127.0.0.2", 100);
  EXPECT_EQ(l->children->count.load(), 8);
  EXPECT_EQ(h->dropped.load(), 92u);
  // 1, 2, 4, ..., 64.
  EXPECT_EQ(log.Count("half-open limit (8 from one address, 20 in all): "), 7);

  zeltsk_socket_t *c = net.Connect(l);
  ASSERT_TRUE(net.RunUntil([&] { return Duplex(c) && l->accept_q.count == 1; }, 3000));
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(h->total, 8u);

  flood("127.0.0.3", 10);
  EXPECT_EQ(h->total, 16u);
  flood("127.0.0.4", 10);
  EXPECT_EQ(h->total, 20u);
  flood("127.0.0.5", 1);
  EXPECT_EQ(h->total, 20u);
  EXPECT_EQ(l->children->count.load(), 21);  // the accepted child too

  // Nobody answers the flood's children: connection initialisation gives up
  // on them, and they are freed with their places.
  ASSERT_TRUE(net.RunUntil([&] { return l->children->count.load() == 1; }, 12000));
  EXPECT_EQ(h->total, 0u);
  flood("127.0.0.2", 1);
  EXPECT_EQ(h->total, 1u);
  net.CloseAll({child, c, l});
}

// Resident memory of this process in KiB.
long ResidentKib() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The memory of a burst of half-open children goes back to the system once
// they have ended, not only to the heap: several hundred of them from one
// host, left unanswered, hold tens of MiB while they live.
TEST(HalfOpen, MemoryOfAnEndedBurstGoesBack) {
  if (test::kSanitized) GTEST_SKIP() << "the sanitizer's allocator holds freed memory back";
  Net net;
  net.wire.record = false;
  zeltsk_socket_t *l = net.Listen();
  half_open_t *h = &l->children->half_open;
  h->per_source_cap = h->total_cap = 400;
  net.RunFor(1);
  const long before = ResidentKib();
  const uint64_t now = mgr_now(net.srv);
  for (uint16_t port = 1; port <= 400; ++port)
    net.wire.Inject(Echo(l, ztest::V4("127.0.0.2", port), now));
  ASSERT_TRUE(net.RunUntil([&] { return l->children->count.load() == 400; }, 100));
  ASSERT_TRUE(net.RunUntil([&] { return l->children->count.load() == 0; }, 12000));
  EXPECT_LT(ResidentKib() - before, 16 << 10);
  net.CloseAll({l});
}

// A hostile host's cookie echoes with valid cookies and garbage for
// proposals (raw, and in both encapsulations): each still makes a child,
// which goes on with the default parameters, and what the garbage makes the
// option-set decoder say is logged at the 1st, 2nd, 4th ... time, with the
// count, not once per echo.
TEST(HalfOpen, CookieEchoesWithBadProposalsAreLoggedAtPowersOfTwo) {
  constexpr uint16_t kEchoes = 300;
  ztest::LogLines log(2);
  Net net;
  zeltsk_socket_t *l = net.Listen();
  half_open_t *h = &l->children->half_open;
  h->per_source_cap = h->total_cap = kEchoes;
  const uint64_t now = mgr_now(net.srv);
  uint32_t seed = 1;
  auto random_byte = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (uint16_t port = 1; port <= kEchoes; ++port) {
    WirePacket p = Echo(l, ztest::V4("127.0.0.2", port), now);
    const size_t start = p.bytes.size();
    p.bytes.resize(start + 2 + random_byte() % 200);
    for (size_t i = start; i < p.bytes.size(); ++i) p.bytes[i] = random_byte();
    // A third claim the raw encapsulation, a third the base64url one.
    if (port % 3 == 0) p.bytes[start] = 0x02, p.bytes[start + 1] = 0x00;
    if (port % 3 == 1) p.bytes[start] = 'A', p.bytes[start + 1] = 'g';
    net.wire.Inject(p);
  }
  EXPECT_TRUE(net.RunUntil([&] { return l->children->count.load() == kEchoes; }, 200));
  const std::vector<ztest::LogLine> lines = log.Take();
  // Each kind of fault writes at most a line per doubling of its count.
  EXPECT_LE(lines.size(), 40u);
  for (const ztest::LogLine &line : lines) {
    SCOPED_TRACE(line.text);
    const size_t at = line.text.rfind(" (");
    ASSERT_NE(at, std::string::npos);
    const uint64_t n = std::strtoull(line.text.c_str() + at + 2, nullptr, 10);
    EXPECT_TRUE(zsk_log_due(n));
    EXPECT_TRUE(line.text.ends_with(" so far)"));
  }
  net.CloseAll({l});
}

}  // namespace
}  // namespace zsk
