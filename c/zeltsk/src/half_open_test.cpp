#include "half_open.h"

#include "child.h"
#include "initack_limit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "close_body.h"
#include "cookie.h"
#include "log_rate.h"
#include "pkt.h"
#include "shutdown.h"
#include "test_flow.h"
#include "sock.h"
#include "test_net.h"
#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"
#include "zelt_testing/skip.h"

namespace zsk {
namespace {

using test::Duplex;
using test::Net;
using zelt_testing::WirePacket;

// The caps follow the open-file limit: half-open children (two descriptors
// each) never hold more than half of it, and one address never more than a
// quarter of what they may hold; evicted children on their way out add an
// eighth at most.
TEST(HalfOpen, CapsFollowTheOpenFileLimit) {
  struct Row {
    uint64_t files;
    uint32_t total, per_source, dying;
  };
  for (const Row &r :
       {Row{UINT64_MAX, 1024, 256, 128}, Row{524288, 1024, 256, 128}, Row{2048, 512, 128, 64},
        Row{1024, 256, 64, 32}, Row{8, 2, 1, 1}, Row{0, 1, 1, 1}}) {
    SCOPED_TRACE(r.files);
    half_open_t h{};
    half_open_init(&h, r.files);
    EXPECT_EQ(h.total_cap, r.total);
    EXPECT_EQ(h.per_source_cap, r.per_source);
    EXPECT_EQ(h.dying_cap, r.dying);
    half_open_fini(&h);
  }
}

// The listeners of one port on n managers each answer an n-th of one
// listener's init-acks, so that together they allow what one alone would:
// what one source gets at once and per second.
TEST(HalfOpen, APortGroupSharesOneListenersInitAcks) {
  for (const uint32_t n : {1u, 4u, 8u}) {
    SCOPED_TRACE(n);
    initack_limit_t l{};
    ial_init(&l, 1000);
    ial_share(&l, n);
    const sockaddr_storage from = ztest::V4("127.0.0.9", 4000);
    uint32_t answered = 0;
    while (ial_allow(&l, reinterpret_cast<const sockaddr *>(&from), 1000)) ++answered;
    EXPECT_EQ(answered, IAL_SOURCE_BURST / n);
    // A second later the source has its rate back.
    answered = 0;
    while (ial_allow(&l, reinterpret_cast<const sockaddr *>(&from), 2000)) ++answered;
    EXPECT_EQ(answered, IAL_SOURCE_RATE / n);
  }
}

// The listeners of a port group take the port's one set of half-open
// places, one listener's: an address whose children the system's hash
// spreads unevenly over them (here 200 on one, 56 on the other) has its 256
// places whichever listener holds them, and no more; once they are past
// their grace, a newer echo at either listener ends the address's oldest
// idle child, held by the other.
TEST(HalfOpen, APortGroupHasOneListenersPlaces) {
  zsk_childinfo_t *ci[2] = {};
  zsk_port_group_t *g = nullptr;
  ASSERT_EQ(zsk_new_port_group(&g), 0);
  for (zsk_childinfo_t *&c : ci) {
    ASSERT_EQ(zsk_new_childinfo(&c, 0), 0);
    zsk_childinfo_join(c, g, 2);
  }
  half_open_t alone{};
  half_open_init(&alone, half_open_file_limit());
  const uint32_t cap = alone.per_source_cap;
  half_open_fini(&alone);
  ASSERT_GT(cap, 56u);
  std::vector<half_open_entry_t> e(cap + 2);
  uint16_t port = 1;
  auto take = [&](zsk_childinfo_t *c, half_open_entry_t *entry, uint64_t now) {
    const sockaddr_storage from = ztest::V4("127.0.0.7", port++);
    half_open_entry_t *evicted = nullptr;
    half_open_t *h = zsk_places_lock(c);
    const bool took = half_open_take(h, entry, ztest::sa(from), now, &evicted);
    zsk_places_unlock(c);
    return std::make_pair(took, evicted);
  };
  for (uint32_t k = 0; k < cap; ++k) {
    const auto [took, evicted] = take(ci[k < cap - 56 ? 0 : 1], &e[k], 0);
    EXPECT_TRUE(took) << "child " << k << " of the address, of its " << cap << " places";
    EXPECT_EQ(evicted, nullptr);
  }
  EXPECT_FALSE(take(ci[0], &e[cap], 100).first) << "a place beyond the address's";
  const auto [took, evicted] = take(ci[1], &e[cap + 1], HALF_OPEN_OWN_GRACE_MS + 1);
  EXPECT_TRUE(took);
  EXPECT_EQ(evicted, &e[0]);
  half_open_t *h = zsk_places_lock(ci[0]);
  for (half_open_entry_t &entry : e) half_open_leave(h, &entry);
  EXPECT_EQ(h->total, 0u);
  zsk_places_unlock(ci[0]);
  for (zsk_childinfo_t *&c : ci) zsk_dispose_childinfo(&c);
}

// A bound with the given caps, emptied at the end of the scope.
struct Bound {
  half_open_t h{};
  Bound(uint32_t per_source, uint32_t total, uint32_t dying) {
    half_open_init(&h, 0);
    h.per_source_cap = per_source;
    h.total_cap = total;
    h.dying_cap = dying;
  }
  ~Bound() { half_open_fini(&h); }
};

// Places are counted by address whatever the port, for IPv4 and IPv6 alike,
// and a place given back can be taken again. The children here are all in
// use, so none gives its place up.
TEST(HalfOpen, CountsByAddressAndInAll) {
  Bound bound(2, 5, 1);
  half_open_t &h = bound.h;
  half_open_entry_t e[8]{};
  auto take = [&](int i, const sockaddr_storage &from) {
    half_open_entry_t *evicted = nullptr;
    const bool room = half_open_room(&h, ztest::sa(from), 0);
    const bool took = half_open_take(&h, &e[i], ztest::sa(from), 0, &evicted);
    EXPECT_EQ(room, took);
    EXPECT_EQ(evicted, nullptr);
    if (took) half_open_in_use(&h, &e[i]);
    return took;
  };
  const sockaddr_storage a1 = ztest::V4("10.0.0.1", 1), a2 = ztest::V4("10.0.0.1", 2),
                         a3 = ztest::V4("10.0.0.1", 3), b = ztest::V4("10.0.0.2", 1),
                         v6 = ztest::V6("::1", 1), v6b = ztest::V6("::1", 2),
                         c = ztest::V4("10.0.0.3", 1);
  EXPECT_TRUE(take(0, a1));
  EXPECT_TRUE(take(1, a2));
  EXPECT_FALSE(take(2, a3));  // 10.0.0.1 holds two
  EXPECT_TRUE(take(2, b));
  EXPECT_TRUE(take(3, v6));
  EXPECT_TRUE(take(4, v6b));
  EXPECT_FALSE(take(5, c));  // five in all
  half_open_leave(&h, &e[0]);
  half_open_leave(&h, &e[0]);  // once only
  EXPECT_EQ(h.total, 4u);
  EXPECT_TRUE(take(5, a3));
  EXPECT_FALSE(take(6, c));
  for (half_open_entry_t &x : e) half_open_leave(&h, &x);
  EXPECT_EQ(h.total, 0u);
}

// When the places are full, a new child takes the place of the oldest idle
// one in its way: its address's own when the address is at its cap, else the
// listener's; a child in use is never taken, nor one still within its grace
// (for its own address's echoes, within HALF_OPEN_OWN_GRACE_MS of its making
// too), nor one within HALF_OPEN_SETUP_GRACE_MS of its first progress (a
// later probe does not renew it), and
// with none idle in the way the echo is refused. Caps: 2 from one address, 4
// in all; the children are made at 0 (and those that progressed progress
// then), the new one at `at`.
TEST(HalfOpen, FullPlacesGoToTheOldestIdle) {
  constexpr int kNone = -1, kRefused = -2;
  static_assert(HALF_OPEN_SETUP_GRACE_MS == HALF_OPEN_OWN_GRACE_MS);
  constexpr uint64_t kLate = HALF_OPEN_OWN_GRACE_MS, kSoon = HALF_OPEN_OWN_GRACE_MS - 1;
  struct Row {
    const char *name;
    std::vector<int> hosts;  // entry i is a child of host hosts[i], oldest first
    std::vector<int> in_use;
    std::vector<int> young;  // entries still within their grace
    int host;                // the new child's
    int evicted;             // the entry that gives way, kNone or kRefused
    uint64_t at = kLate;
    std::vector<int> progressed = {};
    // again, when not 0: those that progressed progress again then (another
    // probe of a peer that trickles them).
    uint64_t again = 0;
  };
  const Row rows[] = {
      {"a free place", {1, 2}, {}, {}, 3, kNone},
      {"all full: the oldest", {1, 2, 3, 4}, {}, {}, 5, 0},
      {"all full: the oldest idle", {1, 2, 3, 4}, {0, 2}, {}, 5, 1},
      {"all full: the oldest past its grace", {1, 2, 3, 4}, {}, {1, 2}, 5, 0},
      {"all full: the oldest idle within its grace: refused", {1, 2, 3, 4}, {0}, {1}, 5, kRefused},
      {"all full: another address's, soon after its grace", {1, 2, 3, 4}, {}, {}, 5, 0, kSoon},
      {"address full: its own oldest", {2, 1, 1}, {}, {}, 1, 1},
      {"address full: its own oldest idle", {2, 1, 1}, {1}, {}, 1, 2},
      {"address full: its own oldest within its grace: refused", {2, 1, 1}, {}, {1}, 1, kRefused},
      {"address full: its own oldest, soon after its grace: refused",
       {2, 1, 1},
       {},
       {},
       1,
       kRefused,
       kSoon},
      {"both full: the address's own", {2, 1, 3, 1}, {}, {}, 1, 1},
      {"address full, none idle: refused", {1, 1, 2}, {0, 1}, {}, 1, kRefused},
      {"all full, none idle: refused", {1, 2, 3, 4}, {0, 1, 2, 3}, {}, 5, kRefused},
      {"all full: one that progressed and stalled, past its set-up grace",
       {1, 2, 3, 4},
       {1, 2, 3},
       {},
       5,
       0,
       kLate,
       {0}},
      {"all full: one that progressed, within its set-up grace: refused",
       {1, 2, 3, 4},
       {1, 2, 3},
       {},
       5,
       kRefused,
       kSoon,
       {0}},
      {"all full: one that trickles probes, past its set-up grace from the first",
       {1, 2, 3, 4},
       {1, 2, 3},
       {},
       5,
       0,
       kLate,
       {0},
       kSoon},
      {"all full: one that progressed waits behind the others",
       {1, 2, 3, 4},
       {},
       {},
       5,
       1,
       kLate,
       {0}},
  };
  auto host = [](int n, uint16_t port) {
    return ztest::V4(("10.0.0." + std::to_string(n)).c_str(), port);
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Bound bound(2, 4, 1);
    half_open_t &h = bound.h;
    std::vector<half_open_entry_t> e(r.hosts.size() + 1);
    for (size_t i = 0; i < r.hosts.size(); ++i) {
      half_open_entry_t *evicted = nullptr;
      const sockaddr_storage from = host(r.hosts[i], static_cast<uint16_t>(i + 1));
      if (std::find(r.young.begin(), r.young.end(), static_cast<int>(i)) != r.young.end())
        e[i].evictable_at = r.at + 1;
      ASSERT_TRUE(half_open_take(&h, &e[i], ztest::sa(from), 0, &evicted));
      ASSERT_EQ(evicted, nullptr);
    }
    for (int i : r.in_use) half_open_in_use(&h, &e[static_cast<size_t>(i)]);
    for (int i : r.progressed) half_open_progress(&h, &e[static_cast<size_t>(i)], 0);
    if (r.again != 0)
      for (int i : r.progressed) half_open_progress(&h, &e[static_cast<size_t>(i)], r.again);
    const uint32_t before = h.total;
    const sockaddr_storage from = host(r.host, 100);
    half_open_entry_t *evicted = nullptr;
    EXPECT_EQ(half_open_room(&h, ztest::sa(from), r.at), r.evicted != kRefused);
    const bool took = half_open_take(&h, &e.back(), ztest::sa(from), r.at, &evicted);
    EXPECT_EQ(took, r.evicted != kRefused);
    EXPECT_EQ(evicted, r.evicted >= 0 ? &e[static_cast<size_t>(r.evicted)] : nullptr);
    EXPECT_EQ(h.total, before + (r.evicted == kNone ? 1 : 0));
    // The evicted entry holds nothing more: its end gives nothing back.
    if (evicted != nullptr) {
      half_open_leave(&h, evicted);
      EXPECT_EQ(h.total, before);
    }
    for (half_open_entry_t &x : e) half_open_leave(&h, &x);
    EXPECT_EQ(h.total, 0u);
    for (half_open_source_t *b : h.bucket) EXPECT_EQ(b, nullptr);
  }
}

// Evicted children count until they are freed: with as many on their way
// out as the bound allows, an echo at full places is refused.
TEST(HalfOpen, EvictedCountUntilFreed) {
  Bound b(2, 2, 1);
  half_open_t &h = b.h;
  half_open_entry_t e[4]{};
  half_open_entry_t *evicted = nullptr;
  const sockaddr_storage a = ztest::V4("10.0.0.1", 1);
  constexpr uint64_t kLater = HALF_OPEN_OWN_GRACE_MS;
  ASSERT_TRUE(half_open_take(&h, &e[0], ztest::sa(a), 0, &evicted));
  ASSERT_TRUE(half_open_take(&h, &e[1], ztest::sa(a), 0, &evicted));
  ASSERT_TRUE(half_open_take(&h, &e[2], ztest::sa(a), kLater, &evicted));
  EXPECT_EQ(evicted, &e[0]);
  EXPECT_EQ(h.dying, 1u);
  EXPECT_FALSE(half_open_room(&h, ztest::sa(a), kLater));
  EXPECT_FALSE(half_open_take(&h, &e[3], ztest::sa(a), kLater, &evicted));
  EXPECT_EQ(evicted, nullptr);
  half_open_leave(&h, &e[0]);  // freed
  EXPECT_EQ(h.dying, 0u);
  ASSERT_TRUE(half_open_take(&h, &e[3], ztest::sa(a), kLater, &evicted));
  EXPECT_EQ(evicted, &e[1]);
  for (half_open_entry_t &x : e) half_open_leave(&h, &x);
  EXPECT_EQ(h.total + h.dying, 0u);
}

// Idle children give way in the order they came, however they leave the
// queues meanwhile (in use, ended): 1,000 rounds of a random mix against
// a plain model, each past the grace of every child before it.
TEST(HalfOpen, EvictsInArrivalOrder) {
  Bound b(6, 16, 3);
  half_open_t &h = b.h;
  struct Model {
    int host;
    bool held, idle, dying;
  };
  std::vector<half_open_entry_t> e(4000);
  std::vector<Model> m(e.size());
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 16) % 1000; };
  size_t n = 0;
  for (int round = 0; round < 1000; ++round) {
    const uint32_t what = next() % 10;
    if (what < 6) {
      const int host = static_cast<int>(next() % 4);
      // The model: the host's oldest idle when it is at its cap, else the
      // oldest idle of all when all places are held.
      int count = 0, total = 0, dying = 0, want = -1;
      for (size_t i = 0; i < n; ++i) {
        total += m[i].held;
        dying += m[i].dying;
        count += m[i].held && m[i].host == host;
      }
      const bool host_full = static_cast<uint32_t>(count) >= h.per_source_cap;
      const bool full = host_full || static_cast<uint32_t>(total) >= h.total_cap;
      const bool may_evict = static_cast<uint32_t>(dying) < h.dying_cap;
      for (size_t i = 0; i < n && full && may_evict && want < 0; ++i)
        if (m[i].held && m[i].idle && (!host_full || m[i].host == host)) want = static_cast<int>(i);
      const sockaddr_storage from =
          ztest::V4(("10.0.0." + std::to_string(host)).c_str(), static_cast<uint16_t>(n));
      half_open_entry_t *evicted = nullptr;
      // Each round comes after every earlier child's grace.
      const uint64_t now = static_cast<uint64_t>(round) * HALF_OPEN_OWN_GRACE_MS;
      const bool took = half_open_take(&h, &e[n], ztest::sa(from), now, &evicted);
      ASSERT_EQ(took, !full || want >= 0) << round;
      ASSERT_EQ(evicted, want >= 0 ? &e[static_cast<size_t>(want)] : nullptr) << round;
      if (want >= 0) {
        Model &v = m[static_cast<size_t>(want)];
        v.held = v.idle = false;
        v.dying = true;
      }
      if (took) m[n++] = Model{host, true, true, false};
    } else if (n > 0) {
      const size_t i = next() % n;
      if (what < 8) {
        half_open_in_use(&h, &e[i]);
        m[i].idle = false;
      } else {
        half_open_leave(&h, &e[i]);
        m[i].held = m[i].dying = false;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) half_open_leave(&h, &e[i]);
  EXPECT_EQ(h.total + h.dying, 0u);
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

// The listener's port and the peer's of a datagram's address.
uint16_t PortOf(const sockaddr_storage &a) {
  return ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
}

// A listener whose half-open caps are 8 from one address and 20 in all (and
// 2 evicted children on their way out), and cookie echoes from a host's
// ports as a flood sends them.
struct Flooded {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  half_open_t *h = &l->children->half_open;
  Flooded() {
    h->per_source_cap = 8;
    h->total_cap = 20;
    h->dying_cap = 2;
  }
  // Echoes from ports 1 .. n of ip, handled: one every `every` ms, or all
  // in one receive pass (every 0: a burst).
  void Flood(const std::string &ip, uint16_t n, uint64_t every = 1) {
    for (uint16_t port = 1; port <= n; ++port) {
      net.wire.Inject(Echo(l, ztest::V4(ip.c_str(), port), mgr_now(net.srv)));
      net.RunFor(every);
    }
    net.RunFor(net.wire.delay + 1);
  }
  // The spacing at which each echo from one host finds the host's oldest
  // idle child past the grace that the host's own echoes give it: the
  // places turn over once a grace.
  uint64_t Turnover() const { return HALF_OPEN_OWN_GRACE_MS / h->per_source_cap + 1; }
  zeltsk_socket_t *ChildOf(const std::string &ip, uint16_t port) {
    const sockaddr_storage a = ztest::V4(ip.c_str(), port);
    return zsk_get_child(l->children, ztest::sa(a));
  }
};

// Cookie echoes from one host, each from a port of its own, beyond that
// host's cap, spaced so that the host's oldest idle child is past its grace:
// each takes that child's place, which ends at once, its peer told with one
// close and its socket freed, with a line at the first, second, fourth...
// eviction. A burst from another host, all within their grace, ends none of
// its own children: what its places do not hold is dropped.
TEST(HalfOpen, CookieEchoFloodEndsTheOldestIdle) {
  ztest::LogLines log(3);
  Flooded f;
  f.Flood("127.0.0.2", 100, f.Turnover());
  EXPECT_EQ(f.h->total, 8u);
  EXPECT_EQ(f.h->evicted.load(), 92u);
  EXPECT_EQ(f.h->dropped.load(), 0u);
  ASSERT_TRUE(f.net.RunUntil([&] { return f.net.Sockets() == 1 + 8; }, 5));
  EXPECT_EQ(f.l->children->count.load(), 8);
  for (uint16_t port = 93; port <= 100; ++port) EXPECT_NE(f.ChildOf("127.0.0.2", port), nullptr);
  const std::vector<WirePacket> closes = test::SentBy(f.net, f.l, PROTOCOL_CLOSE);
  ASSERT_EQ(closes.size(), 92u);
  for (uint16_t port = 1; port <= 92; ++port) EXPECT_EQ(PortOf(closes[port - 1].to), port);
  // 1, 2, 4, ..., 64.
  EXPECT_EQ(log.Count("half-open limit (8 from one address, 20 in all): "), 7);
  EXPECT_EQ(log.Count("(8 from one address, 20 in all): 64 idle connections ended for newer ones"),
            1);

  uint32_t most = 0;
  f.net.mid_step = [&] { most = std::max(most, f.net.Sockets()); };
  f.Flood("127.0.0.3", 100, 0);
  EXPECT_EQ(f.h->total, 16u);
  EXPECT_EQ(f.h->evicted.load(), 92u);
  EXPECT_EQ(f.h->dropped.load(), 92u);
  EXPECT_EQ(log.Count("in all): 64 cookie echoes dropped"), 1);
  ASSERT_TRUE(f.net.RunUntil([&] { return f.net.Sockets() == 1 + 16; }, 5));
  EXPECT_LE(most, 1u + 16u);
  EXPECT_EQ(f.h->dying, 0u);
  f.net.CloseAll({f.l});
}

// Idle children of many hosts hold every place: a client still gets in with
// its first cookie echo, and its child, in use from the client's first probe
// on, keeps its place however many echoes follow, until it is accepted and
// holds none. Clients whose children all progressed fill their address's
// places: a further echo from there is dropped rather than given another
// host's place. Nobody answers the flood's children: connection
// initialisation gives up on them, and they are freed with their places.
TEST(HalfOpen, ClientGetsInPastIdleChildren) {
  Flooded f;
  for (int host = 2; host < 22; ++host) f.Flood("127.0.0." + std::to_string(host), 1);
  EXPECT_EQ(f.h->total, 20u);

  zeltsk_socket_t *c = f.net.Connect(f.l);
  ASSERT_TRUE(f.net.RunUntil([&] { return Duplex(c) && f.l->accept_q.count == 1; }, 3000));
  EXPECT_EQ(test::SentBy(f.net, c, PROTOCOL_COOKIE_ECHO).size(), 1u);
  zeltsk_socket_t *queued = f.l->accept_q.head;
  for (int host = 22; host < 62; ++host) f.Flood("127.0.0." + std::to_string(host), 1);
  EXPECT_EQ(f.h->evicted.load(), 41u);
  EXPECT_EQ(f.h->total, 20u);
  zeltsk_socket_t *child = zeltsk_accept(f.l, nullptr, nullptr);
  ASSERT_EQ(child, queued);
  EXPECT_EQ(f.h->total, 19u);

  // Eight clients from the client's address, each child queued for accept.
  std::vector<zeltsk_socket_t *> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(f.net.Connect(f.l));
  ASSERT_TRUE(f.net.RunUntil([&] { return f.l->accept_q.count == 8; }, 3000));
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(child->peer).sin_addr, ip, sizeof ip);
  const uint64_t evicted = f.h->evicted.load(), dropped = f.h->dropped.load();
  f.Flood(ip, 1);
  EXPECT_EQ(f.h->dropped.load(), dropped + 1);
  EXPECT_EQ(f.h->evicted.load(), evicted);
  EXPECT_EQ(f.h->total, 20u);
  std::vector<zeltsk_socket_t *> accepted;
  while (zeltsk_socket_t *a = zeltsk_accept(f.l, nullptr, nullptr)) accepted.push_back(a);
  EXPECT_EQ(accepted.size(), 8u);
  EXPECT_EQ(f.h->total, 12u);

  ASSERT_TRUE(f.net.RunUntil([&] { return f.l->children->count.load() == 9; }, 12000));
  EXPECT_EQ(f.h->total, 0u);
  f.Flood("127.0.0.2", 1);
  EXPECT_EQ(f.h->total, 1u);
  for (zeltsk_socket_t *a : accepted) zeltsk_close(a);
  for (zeltsk_socket_t *k : clients) zeltsk_close(k);
  f.net.CloseAll({child, c, f.l});
}

// The closes the listener sent to c's address.
size_t ClosesTo(const Net &net, zeltsk_socket_t *l, zeltsk_socket_t *c) {
  sockaddr_storage a{};
  EXPECT_EQ(zeltsk_getname_sas(c, &a), 0);
  size_t n = 0;
  for (const WirePacket &p : test::SentBy(net, l, PROTOCOL_CLOSE))
    n += zelt_testing::Wire::SameAddr(p.to, a);
  return n;
}

// Whether c's connect has succeeded: up both ways, with no error pending.
bool ConnectedWell(zeltsk_socket_t *c) {
  int err = -1;
  socklen_t len = sizeof err;
  return Duplex(c) && zeltsk_getopt(c, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// A host at the clients' own address (a host behind the same NAT, or on the
// same machine) makes a child every 300 ms, each from a port of its own,
// sends it a probe and never concludes: far more than its address's places
// hold for the time connection initialisation gives a child (10 s), less
// than they hold for the two seconds after its first probe that such a child
// waits before it is idle again, whether the host falls silent then or goes
// on probing every child every 500 ms (the two seconds are not renewed by
// later probes, which anyone can send). So, while the flood goes on, the
// clients at that address still get in: one every half second, each up
// within two seconds of its connect. What the flood's children meet (a probe
// of no session of theirs) makes one summary line a second, not a line a
// child.
TEST(HalfOpen, ChildrenThatProbeAndNeverConcludeLeaveTheirAddressRoom) {
  struct Row {
    const char *name;
    bool again;
  };
  for (const Row &r : {Row{"one probe each", false}, Row{"a probe every 500 ms", true}}) {
    SCOPED_TRACE(r.name);
    ztest::LogLines log(2);
    Flooded f;
    const std::string ip = "127.0.0.1";
    uint16_t port = 0;
    std::vector<zeltsk_socket_t *> clients, accepted;
    std::vector<uint64_t> started;
    uint64_t slowest = 0;
    size_t up = 0;
    // A probe to the child from port, once it exists: of the child's
    // session, not of its uuid.
    auto probe = [&](uint16_t from) {
      zeltsk_socket_t *child = f.ChildOf(ip, from);
      if (child == nullptr) return;
      WirePacket p{};
      p.from = ztest::V4(ip.c_str(), from);
      zeltsk_getname_sas(f.l, &p.to);
      p.bytes.assign(60, 0);
      p.bytes[0] = PROTOCOL_MTU_PROBE;
      SockLock lock(child);
      p.bytes[1] = test::SessionIdOf(opts_uuid_str(&child->opts));
      f.net.wire.Inject(p);
    };
    constexpr uint64_t kFloodMs = 12000;
    for (uint64_t t = 0; t < kFloodMs; ++t) {
      if (t % 300 == 0) {
        f.net.wire.Inject(Echo(f.l, ztest::V4(ip.c_str(), ++port), mgr_now(f.net.srv)));
      } else if (t % 300 == f.net.wire.delay + 2) {
        probe(port);
      }
      if (r.again && t % 500 == 250)
        for (uint16_t from = 1; from < port; ++from) probe(from);
      if (t >= 3000 && t % 500 == 0 && t + 2500 < kFloodMs) {
        clients.push_back(f.net.Connect(f.l));
        started.push_back(f.net.Now());
      }
      f.net.Step();
      while (up < clients.size() && ConnectedWell(clients[up])) {
        slowest = std::max(slowest, f.net.Now() - started[up]);
        ++up;
      }
      while (zeltsk_socket_t *a = zeltsk_accept(f.l, nullptr, nullptr)) accepted.push_back(a);
    }
    EXPECT_EQ(up, clients.size()) << "clients up, of " << clients.size();
    EXPECT_LE(slowest, 2000u);
    EXPECT_GT(f.h->evicted.load(), 0u);
    // A summary line a second at most, and the listener's counts at powers
    // of two; nothing said per child.
    const std::vector<ztest::LogLine> lines = log.Take();
    int summaries = 0;
    for (const ztest::LogLine &l : lines) {
      summaries += l.text.find("half-open connections in the last second") != std::string::npos;
      EXPECT_EQ(l.text.find("connini error parsing"), std::string::npos) << l.text;
    }
    EXPECT_GE(summaries, 1);
    EXPECT_LE(summaries, static_cast<int>(kFloodMs / 1000) + 1);
    EXPECT_LE(lines.size(), static_cast<size_t>(summaries) + 3 * 10) << lines.size() << " lines";
    for (zeltsk_socket_t *a : accepted) zeltsk_close(a);
    for (zeltsk_socket_t *c : clients) zeltsk_close(c);
    f.net.CloseAll({f.l});
  }
}

// A close from a child's peer address with the child's session-id byte but
// not the peer's key: dropped, and what it says is the child's line at the
// first, second, fourth... such close while the child is in use (its peer
// concluded), and the listener's summary before: anyone can make half-open
// children, and fifty that each get one such close made fifty lines. The
// child in use here is queued for accept, not yet accepted.
TEST(HalfOpen, ClosesWithoutThePeersKeyGoIntoTheSummaryUntilTheChildIsInUse) {
  struct Row {
    const char *name;
    bool in_use;
    uint16_t children, closes;
    int lines;
    const char *summary;
  };
  const Row rows[] = {
      {"fifty half-open children, a close each", false, 50, 1, 0,
       ", 50 closes without the peer's key (50 in all)"},
      {"a child in use, three closes", true, 1, 3, 2, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Net net;
    zeltsk_socket_t *l = net.Listen();
    half_open_t *h = &l->children->half_open;
    h->per_source_cap = h->total_cap = r.children;
    std::vector<sockaddr_storage> peers;
    zeltsk_socket_t *c = nullptr;
    if (r.in_use) {
      c = net.Connect(l);
      ASSERT_TRUE(net.RunUntil([&] { return l->accept_q.count == 1; }, 3000));
      peers.emplace_back();
      ASSERT_EQ(zeltsk_getname_sas(c, &peers.back()), 0);
    } else {
      for (uint16_t port = 1; port <= r.children; ++port) {
        peers.push_back(ztest::V4("127.0.0.2", port));
        net.wire.Inject(Echo(l, peers.back(), mgr_now(net.srv)));
      }
      ASSERT_TRUE(net.RunUntil([&] { return l->children->count.load() == r.children; }, 100));
    }
    ztest::LogLines log(2);
    for (const sockaddr_storage &from : peers) {
      zeltsk_socket_t *child = zsk_get_child(l->children, ztest::sa(from));
      ASSERT_NE(child, nullptr);
      WirePacket close{};
      close.from = from;
      zeltsk_getname_sas(l, &close.to);
      close.bytes.assign(CLOSE_BODY_LEN, 0);
      SockLock lock(child);
      const zsk_close_stats_t st{};
      close_body_encode(PROTOCOL_CLOSE, test::SessionIdOf(opts_uuid_str(&child->opts)),
                        child->shutdown.peer_key + SHUTDOWN_SEQ_SPAN, &st, close.bytes.data(),
                        close.bytes.size());
      for (uint16_t k = 0; k < r.closes; ++k) net.wire.Inject(close);
    }
    net.RunFor(ZSK_HO_LOG_MS + 100);
    EXPECT_EQ(log.Count("close without the peer's key"), r.lines);
    const int summaries = log.Count("half-open connections in the last second");
    EXPECT_EQ(summaries, r.summary != nullptr ? 1 : 0);
    if (r.summary != nullptr) {
      EXPECT_EQ(log.Count(r.summary), 1);
    }
    for (const sockaddr_storage &from : peers) {
      zeltsk_socket_t *child = zsk_get_child(l->children, ztest::sa(from));
      ASSERT_NE(child, nullptr);
      EXPECT_FALSE(shutdown_started(&child->shutdown));
    }
    if (c != nullptr) zeltsk_close(c);
    net.CloseAll({l});
  }
}

// A client whose probes do not get through for a while (a long path, say)
// while a flood turns the places over loses its child like any idle one.
// Told with a close, it does not fail its connect: it starts its handshake
// over at once, its new echo takes a place from the flood like any newer
// one, and once its probes get through its connection comes up.
TEST(HalfOpen, AnEvictedClientTriesAgain) {
  Flooded f;
  bool probes_pass = false;
  f.net.wire.script = [&](const WirePacket &p) {
    return zelt_testing::Verdict{p.kind() == PROTOCOL_MTU_PROBE && !probes_pass ? 0 : 1, 0};
  };
  for (int host = 2; host < 21; ++host) f.Flood("127.0.0." + std::to_string(host), 1);
  zeltsk_socket_t *c = f.net.Connect(f.l);
  ASSERT_TRUE(f.net.RunUntil([&] { return f.h->total == 20; }, 1000));
  for (int host = 21; host < 41; ++host) f.Flood("127.0.0." + std::to_string(host), 1);
  EXPECT_EQ(f.h->evicted.load(), 20u);
  EXPECT_EQ(ClosesTo(f.net, f.l, c), 1u);
  probes_pass = true;
  const uint64_t told = f.net.Now();
  ASSERT_TRUE(f.net.RunUntil([&] { return ConnectedWell(c) && f.l->accept_q.count == 1; }, 1000));
  EXPECT_LT(f.net.Now() - told, 200u);
  EXPECT_EQ(f.h->evicted.load(), 21u);  // a flood child gave way to it
  EXPECT_EQ(test::SentBy(f.net, c, PROTOCOL_INIT).size(), 2u);
  zeltsk_socket_t *child = zeltsk_accept(f.l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  f.net.CloseAll({child, c, f.l});
}

// The echo that takes a client's place may come in one receive pass with the
// client's first probe, which then reaches the child on its way out. That
// child answers nothing more: an answer could bring the client's connection
// up just before the child ends, to be told only by the child's one close,
// or else by a minute of silence. Here that close is lost as well: the
// client learns at the limit of its own probing, having had no answer, and
// tries again.
TEST(HalfOpen, AnEvictedChildAnswersNothing) {
  Flooded f;
  bool lose = true;  // the client's probes
  bool closes_pass = false;
  bool evict = false;
  sockaddr_storage client{};
  f.net.wire.script = [&](const WirePacket &p) {
    const bool probe =
        p.kind() == PROTOCOL_MTU_PROBE && zelt_testing::Wire::SameAddr(p.from, client);
    if (probe && evict) {
      // The flood's echo arrives just before this probe.
      evict = lose = false;
      f.net.wire.Inject(Echo(f.l, ztest::V4("127.0.0.21", 1), mgr_now(f.net.srv)));
    }
    const bool lost = (probe && lose) || (p.kind() == PROTOCOL_CLOSE && !closes_pass);
    return zelt_testing::Verdict{lost ? 0 : 1, 0};
  };
  zeltsk_socket_t *c = f.net.Connect(f.l);
  ASSERT_EQ(zeltsk_getname_sas(c, &client), 0);
  ASSERT_TRUE(f.net.RunUntil([&] { return f.h->total == 1; }, 1000));
  const uint64_t made = f.net.Now();
  for (int host = 2; host < 21; ++host) f.Flood("127.0.0." + std::to_string(host), 1);
  // Past its grace, the client's child is the oldest in the way.
  f.net.RunUntil([&] { return f.net.Now() > made + HALF_OPEN_GRACE_MIN_MS; }, 100);
  evict = true;
  ASSERT_TRUE(f.net.RunUntil([&] { return f.h->evicted.load() == 1; }, 500));
  const uint64_t evicted = f.net.Now();
  f.net.RunFor(50);
  EXPECT_TRUE(test::SentBy(f.net, f.l, PROTOCOL_MTU_PROBE_ACK).empty());
  ASSERT_TRUE(f.net.RunUntil([&] { return ConnectedWell(c) && f.l->accept_q.count == 1; },
                             CONNINI_TIMEOUT + 1000));
  EXPECT_GT(f.net.Now() - evicted, CONNINI_TIMEOUT - 500);
  zeltsk_socket_t *child = zeltsk_accept(f.l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  closes_pass = true;
  f.net.CloseAll({child, c, f.l});
}

// Every connection of a far gateway comes from one address, and under the
// load of its own burst that gateway's first probes come late. Twelve
// clients from one address with eight places, whose probes take 400 ms to
// arrive: the later ones' echoes find the earlier children idle past the
// grace of their handshake's round trip, but those are only slow and keep
// their places. The later echoes are dropped and sent again until places
// free up: every client connects, and nobody's connection was ended.
TEST(HalfOpen, ABurstFromOneAddressKeepsItsSlowChildren) {
  Flooded f;
  f.net.wire.script = [](const WirePacket &p) {
    return zelt_testing::Verdict{1, p.kind() == PROTOCOL_MTU_PROBE ? 400u : 0u};
  };
  std::vector<zeltsk_socket_t *> clients, accepted;
  for (int i = 0; i < 12; ++i) clients.push_back(f.net.Connect(f.l));
  ASSERT_TRUE(f.net.RunUntil(
      [&] {
        while (zeltsk_socket_t *a = zeltsk_accept(f.l, nullptr, nullptr)) accepted.push_back(a);
        return std::all_of(clients.begin(), clients.end(), ConnectedWell) &&
               accepted.size() == clients.size();
      },
      10000));
  EXPECT_GT(f.h->dropped.load(), 0u);
  EXPECT_EQ(f.h->evicted.load(), 0u);
  for (zeltsk_socket_t *a : accepted) zeltsk_close(a);
  for (zeltsk_socket_t *k : clients) zeltsk_close(k);
  f.net.CloseAll({f.l});
}

// Another address's echo can take a child's place once the child has been
// idle for twice its handshake's round trip: a client on a long path sends
// its first probe a round trip after its cookie echo, later than the least
// grace. Here the client's packets take 150 ms each way (its probes are
// lost, so its child stays idle): an echo 200 ms after its child was made
// finds it within its grace and is dropped; one 650 ms after takes its place.
TEST(HalfOpen, GraceFollowsTheHandshakesRoundTrip) {
  Flooded f;
  f.net.wire.script = [](const WirePacket &p) {
    return zelt_testing::Verdict{p.kind() == PROTOCOL_MTU_PROBE ? 0 : 1, 145};
  };
  zeltsk_socket_t *c = f.net.Connect(f.l);
  ASSERT_TRUE(f.net.RunUntil([&] { return f.h->total == 1; }, 1000));
  const uint64_t made = f.net.Now();
  for (int host = 2; host < 21; ++host) f.Flood("127.0.0." + std::to_string(host), 1, 0);
  struct Step {
    uint64_t at;  // ms after the client's child was made
    uint64_t dropped, evicted;
  };
  int host = 21;
  for (const Step &s : {Step{200, 1, 0}, Step{650, 1, 1}}) {
    SCOPED_TRACE(s.at);
    f.net.RunFor(made + s.at - f.net.Now());
    f.Flood("127.0.0." + std::to_string(host++), 1, 0);
    EXPECT_EQ(f.h->dropped.load(), s.dropped);
    EXPECT_EQ(f.h->evicted.load(), s.evicted);
  }
  EXPECT_EQ(ClosesTo(f.net, f.l, c), 1u);
  f.net.CloseAll({c, f.l});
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
  if (test::kSanitized)
    ZTEST_SKIP_IN_THIS_BUILD() << "the sanitizer's allocator holds freed memory back";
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

// A cookie echo whose child cannot be made whole, for want of memory at any
// of the receive step's allocations in turn (each from the same start),
// leaves no child and no place behind: a child holds a place exactly while it
// is in its listener's table, and a half-made one leaves both. With memory
// enough, the echo makes its child, with its place.
TEST(HalfOpen, AChildThatCannotBeMadeLeavesNoPlace) {
  ztest::LogLines quiet(0);
  bool made = false;
  for (int after = 0; after < 1000 && !made; ++after) {
    SCOPED_TRACE(after);
    Net net;
    zeltsk_socket_t *l = net.Listen();
    net.wire.Inject(Echo(l, ztest::V4("127.0.0.2", 1), mgr_now(net.srv)));
    net.wire.now += net.wire.delay;
    {
      const ztest::FailAllocs fail(after);
      zsk_mgr_rx_step(net.srv, net.wire.now);
    }
    const uint32_t held = zsk_places_lock(l->children)->total;
    zsk_places_unlock(l->children);
    const int32_t children = l->children->count.load();
    EXPECT_EQ(held, static_cast<uint32_t>(children));
    made = children == 1;
    net.CloseAll({l});
  }
  EXPECT_TRUE(made);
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

// A listener on m at 127.0.0.1 (a port the kernel chooses).
zeltsk_socket_t *ListenOn(zeltsk_mgr_t *m) {
  zeltsk_socket_t *l = zeltsk_create(m);
  const sockaddr_storage a = ztest::V4("127.0.0.1", 0);
  EXPECT_EQ(zeltsk_bind(l, ztest::sa(a), sizeof(sockaddr_in)), 0);
  EXPECT_EQ(zeltsk_listen(l), 0);
  return l;
}

// A port group of two listeners on the two managers of a hand-driven pair, as
// zeltsk_listen makes one on the library's managers: la on the server's, lb
// on the client's, taking the port's one set of half-open places. Each has a
// port of its own here, so that a test sends each echo to the listener it
// means.
struct GroupOnAPair {
  Net net;
  zeltsk_socket_t *la = net.Listen();
  zeltsk_socket_t *lb = ListenOn(net.cli);
  half_open_t *places = nullptr;
  GroupOnAPair(uint32_t per_source, uint32_t total) {
    zsk_port_group_t *g = nullptr;
    EXPECT_EQ(zsk_new_port_group(&g), 0);
    zsk_childinfo_join(la->children, g, 2);
    zsk_childinfo_join(lb->children, g, 2);
    places = zsk_places_lock(la->children);
    places->per_source_cap = per_source;
    places->total_cap = total;
    zsk_places_unlock(la->children);
  }
  // An echo from `from` reaches listener l at once, and l's manager reads it:
  // what that manager's receive thread may do at any moment.
  void EchoNow(zeltsk_socket_t *l, const sockaddr_storage &from) {
    const uint64_t delay = net.wire.delay;
    net.wire.delay = 0;
    net.wire.Inject(Echo(l, from, mgr_now(l->mgr)));
    net.wire.delay = delay;
    zsk_mgr_rx_step(l->mgr, net.wire.now);
  }
  uint32_t Held() {
    const uint32_t n = zsk_places_lock(la->children)->total;
    zsk_places_unlock(la->children);
    return n;
  }
};

// What a test does at one moment of one socket's life on its own manager's
// thread (zsk_pause_hook): another manager's thread comes in there, for
// certain. Once.
class Pause {
 public:
  Pause(zsk_pause_t at, zeltsk_socket_t *s, std::function<void()> then)
      : at_(at), s_(s), then_(std::move(then)) {
    current_ = this;
    zsk_pause_hook.store(&Hook);
  }
  ~Pause() {
    zsk_pause_hook.store(nullptr);
    current_ = nullptr;
  }
  Pause(const Pause &) = delete;
  Pause &operator=(const Pause &) = delete;
  // Whether the moment came.
  bool met() const { return met_; }

 private:
  static void Hook(zsk_pause_t at, zeltsk_socket_t *s) {
    Pause *p = current_;
    if (p == nullptr || p->met_ || at != p->at_ || s != p->s_) return;
    p->met_ = true;
    p->then_();
  }
  static inline Pause *current_ = nullptr;
  zsk_pause_t at_;
  zeltsk_socket_t *s_;
  std::function<void()> then_;
  bool met_ = false;
};

// A child of one listener of a port group times out, and a newer echo from
// its address (at its cap, 1 here) comes to the other listener, on the other
// manager, just as the child's manager frees it: the child left the idle
// queues as it was taken to be freed, so the echo ends nobody; it finds the
// place still counted until the child is freed, and is dropped (its client
// sends it again), and once the child is gone the echo again makes a child.
// Had the child still waited in the queues, the echo would have ended it
// (armed its EVICT timer) as it was freed, and the send step would have run
// that timer on freed memory.
TEST(HalfOpenAcrossManagers, AChildBeingFreedIsEndedByNoOne) {
  GroupOnAPair g(1, 16);
  const sockaddr_storage first = ztest::V4("127.0.0.2", 1), newer = ztest::V4("127.0.0.2", 2);
  g.net.wire.Inject(Echo(g.la, first, mgr_now(g.net.srv)));
  ASSERT_TRUE(g.net.RunUntil([&] { return g.la->children->count.load() == 1; }, 100));
  zeltsk_socket_t *child = zsk_get_child(g.la->children, ztest::sa(first));
  uint64_t evicted = UINT64_MAX;
  zeltsk_socket_t *made = nullptr;
  const Pause pause(ZSK_PAUSE_DISPOSE, child, [&] {
    g.EchoNow(g.lb, newer);
    evicted = g.places->evicted.load();
    made = zsk_get_child(g.lb->children, ztest::sa(newer));
  });
  // Nobody answers it: connection initialisation gives it up after 10 s.
  ASSERT_TRUE(g.net.RunUntil([&] { return pause.met(); }, CONNINI_TIMEOUT + 1000));
  EXPECT_EQ(evicted, 0u);
  EXPECT_EQ(made, nullptr) << "the newer echo made a child beside one still being freed";
  g.net.RunFor(10);
  EXPECT_EQ(g.la->children->count.load(), 0);
  EXPECT_EQ(g.Held(), 0u);
  g.EchoNow(g.lb, newer);
  EXPECT_NE(zsk_get_child(g.lb->children, ztest::sa(newer)), nullptr);
  EXPECT_EQ(g.Held(), 1u);
  g.net.CloseAll({g.la, g.lb});
}

// A client's child whose peer concludes late (its stops lost for longer than
// HALF_OPEN_SETUP_GRACE_MS after its first probe: the child is idle again)
// loses its place, at full places, to a newer echo at the other listener of
// the port, on the other manager, just as its own manager handles that
// conclusion: it is not queued for accept, which would hand out a connection
// that its EVICT timer ends a moment later.
TEST(HalfOpenAcrossManagers, AChildEvictedAsItsPeerConcludesIsNotQueued) {
  GroupOnAPair g(8, 1);
  bool stops_pass = false;
  sockaddr_storage client{};
  g.net.wire.script = [&](const WirePacket &p) {
    const bool lost = p.kind() == PROTOCOL_MTU_STOP && !stops_pass &&
                      zelt_testing::Wire::SameAddr(p.from, client);
    return zelt_testing::Verdict{lost ? 0 : 1, 0};
  };
  zeltsk_socket_t *c = g.net.Connect(g.la);
  ASSERT_EQ(zeltsk_getname_sas(c, &client), 0);
  ASSERT_TRUE(g.net.RunUntil([&] { return g.la->children->count.load() == 1; }, 100));
  zeltsk_socket_t *child = zsk_get_child(g.la->children, ztest::sa(client));
  g.net.RunFor(HALF_OPEN_SETUP_GRACE_MS + 100);
  ASSERT_EQ(g.la->accept_q.count, 0u);
  const Pause pause(ZSK_PAUSE_CONCLUDED, child,
                    [&] { g.EchoNow(g.lb, ztest::V4("127.0.0.2", 1)); });
  stops_pass = true;
  ASSERT_TRUE(g.net.RunUntil([&] { return pause.met(); }, 1000));
  EXPECT_EQ(g.places->evicted.load(), 1u);
  EXPECT_EQ(g.la->accept_q.count, 0u);
  zeltsk_socket_t *accepted = zeltsk_accept(g.la, nullptr, nullptr);
  EXPECT_EQ(accepted, nullptr);
  if (accepted != nullptr) zeltsk_close(accepted);
  ASSERT_TRUE(g.net.RunUntil([&] { return g.la->children->count.load() == 0; }, 100));
  g.net.CloseAll({c, g.la, g.lb});
}

}  // namespace
}  // namespace zsk
