#include "vlink.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "conn.h"
#include "ctrl_msg.h"
#include "dpkt.h"
#include "oxplatform/oxerrno.h"
#include "pkt.h"
#include "test_net.h"
#include "zeltrc/rtt.h"

namespace zsk {
namespace {

zsk_vlink_conf_t Conf(uint16_t id, uint32_t kind, uint32_t direction, uint64_t capacity,
                      uint32_t qmax = 100, uint32_t qmin = 0) {
  zsk_vlink_conf_t c{};
  c.id = id;
  c.enabled = 1;
  c.kind = kind;
  c.direction = direction;
  c.capacity = capacity;
  c.update_policy = 1;
  c.update_interval = 10;
  c.k_inner = 500;
  c.k_outer = 1000;
  c.qmax = qmax;
  c.qmin = qmin;
  c.qb_factor = 1.2f;
  return c;
}

// A manager's set with records registered at tick 0, and the virtual-link
// modules built on them through the registry (fair policy, target
// kTarget, a base RTT of 40 ms).
constexpr uint64_t kTarget = 100000000;
struct Set {
  vlinks_t set{};
  std::vector<zsk_vlink_t *> owned;
  rtt_estimator_t rtt{};
  std::vector<zelt_rate_module_t *> modules;
  Set() {
    vlinks_init(&set);
    rtt_init(&rtt, RTT_KIND_NET, 40, "t:");
  }
  ~Set() {
    for (zelt_rate_module_t *m : modules) zelt_rate_module_cleanup(m);
    for (zsk_vlink_t *l : owned) {
      vlinks_remove(&set, l);
      delete l;
    }
    EXPECT_EQ(set.head, nullptr);
    vlinks_fini(&set);
  }
  zsk_vlink_t *Add(const zsk_vlink_conf_t &c) {
    auto *l = new zsk_vlink_t{};
    owned.push_back(l);
    vlinks_add(&set, l, "t:", &c, 0);
    return l;
  }
  zelt_rate_module_t *Module(zsk_vlink_t *l) {
    zelt_rate_params_t p{};
    p.policy = RC_POLICY_FAIR;
    p.priority = 2;
    p.target = p.initial = kTarget;
    zelt_rate_module_t *m = zelt_create_rate_module("t:", RC_TYPE_VLINK, 0, 1, &rtt, nullptr,
                                                    &l->vlq_info, &p, nullptr);
    if (m != nullptr) {
      modules.push_back(m);
      zelt_rate_module_init(m);
    }
    return m;
  }
  size_t Listed() const {
    size_t n = 0;
    for (const zsk_vlink_t *l = set.head; l != nullptr; l = l->next) ++n;
    return n;
  }
};

float Load(const float *f) {
  float v;
  __atomic_load(f, &v, __ATOMIC_RELAXED);
  return v;
}

// The queue arithmetic: limits from the capacity, the two update policies,
// the bound, the figures the rate module reads, and a tick on a remote link.
TEST(VlinkQueue, ArithmeticTable) {
  struct Row {
    const char *name;
    uint64_t capacity;
    uint32_t qmax, qmin, policy;
    // q and q_smoothed before, bytes pending, and the update's tick (ms);
    // tick >= 0 installs a queue delay instead of updating the queue.
    uint64_t q, qs;
    uint32_t pending;
    uint64_t at;
    int tick;
    uint64_t q_max, q_min, q_bound;
    uint64_t want_q, want_qs;
    float delay_s, position;
  };
  const Row rows[] = {
      {"limits, 62,500 smoothed bytes", 50000000, 100, 0, 1, 62500, 62500, 0, 0, -1, 625000, 0,
       750000, 62500, 62500, 10, 0.1f},
      {"policy 1: the drain exceeds the queue", 8000000, 100, 0, 1, 1000, 0, 300, 5, -1, 100000, 0,
       120000, 300, 37, 0.037f, 0.00037f},
      {"policy 2: the drain empties it", 8000000, 100, 0, 2, 1000, 0, 300, 5, -1, 100000, 0, 120000,
       0, 0, 0, 0},
      {"held at the bound", 8000000, 100, 0, 1, 100000, 120000, 50000, 0, -1, 100000, 0, 120000,
       120000, 120000, 120, 1},
      {"a falling queue: the smoothed one comes down an eighth of the gap", 8000000, 100, 0, 1,
       1000, 9000, 0, 0, -1, 100000, 0, 120000, 1000, 8000, 8, 0.08f},
      {"tick 10 on 8 Mbit/s", 8000000, 100, 0, 1, 0, 0, 0, 0, 10, 100000, 0, 120000, 0, 10000, 10,
       0.1f},
      {"limits that coincide", 8000000, 10, 10, 1, 10000, 10000, 0, 0, -1, 10000, 10000, 12000,
       10000, 10000, 10, 0},
      {"capacity 0", 0, 100, 0, 1, 0, 0, 5000, 5, -1, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Set s;
    zsk_vlink_conf_t c = Conf(1, VLINK_KIND_REMOTE, VLINK_DIR_RX, r.capacity, r.qmax, r.qmin);
    c.update_policy = r.policy;
    zsk_vlink_t *l = s.Add(c);
    EXPECT_EQ(l->q_max, r.q_max);
    EXPECT_EQ(l->q_min, r.q_min);
    EXPECT_EQ(l->q_bound, r.q_bound);
    l->q = r.q;
    l->q_smoothed = r.qs;
    l->pending_bytes = r.pending;
    if (r.tick >= 0) {
      EXPECT_TRUE(vlinks_set_queue_delay(&s.set, l, static_cast<uint16_t>(r.tick)));
    } else {
      ox_mutex_acquire(&s.set.mutex);
      vlinks_update_Ql(&s.set, l, r.at);
      ox_mutex_release(&s.set.mutex);
    }
    EXPECT_EQ(l->q, r.want_q);
    EXPECT_EQ(l->q_smoothed, r.want_qs);
    EXPECT_FLOAT_EQ(Load(&l->vlq_info.q_delay_smoothed), r.delay_s);
    EXPECT_FLOAT_EQ(Load(&l->vlq_info.q_position), r.position);
    EXPECT_TRUE(std::isfinite(Load(&l->vlq_info.q_delay)));
  }
}

// Who shares a swarm: the same id, kind and direction (or a link of either
// direction), enabled. Each report's bytes reach every member's queue; a
// disabled link stays listed but takes part in nothing.
TEST(VlinkSwarm, MembersCountAndShareTheBytes) {
  Set s;
  const uint64_t cap = 8000000;
  zsk_vlink_t *a = s.Add(Conf(7, VLINK_KIND_LOCAL, VLINK_DIR_RX, cap));
  zsk_vlink_t *b = s.Add(Conf(7, VLINK_KIND_LOCAL, VLINK_DIR_RX, cap));
  zsk_vlink_conf_t off = Conf(7, VLINK_KIND_LOCAL, VLINK_DIR_RX, cap);
  off.enabled = 0;
  zsk_vlink_t *disabled = s.Add(off);
  zsk_vlink_conf_t any = Conf(7, VLINK_KIND_LOCAL, VLINK_DIR_TX, cap);
  any.any_direction = 1;
  zsk_vlink_t *both = s.Add(any);
  zsk_vlink_t *other_id = s.Add(Conf(8, VLINK_KIND_LOCAL, VLINK_DIR_RX, cap));
  zsk_vlink_t *remote = s.Add(Conf(7, VLINK_KIND_REMOTE, VLINK_DIR_RX, cap));
  zsk_vlink_t *tx_only = s.Add(Conf(7, VLINK_KIND_LOCAL, VLINK_DIR_TX, cap));

  // Under the interval nothing is due yet.
  vlinks_update_bytes(&s.set, a, 1000, 5);
  EXPECT_EQ(a->q, 0u);
  // Past it, the swarm pass counts a, b and the link of either direction, and
  // 4,000 bytes (more than the 20 ms drain) become every member's queue.
  vlinks_update_bytes(&s.set, a, 3000, 20);
  EXPECT_EQ(a->vlq_info.swarm_size, 3);
  EXPECT_EQ(b->vlq_info.swarm_size, 1);
  for (const zsk_vlink_t *m : {a, b, both}) EXPECT_EQ(m->q, 4000u);
  for (const zsk_vlink_t *m : {disabled, other_id, remote, tx_only}) EXPECT_EQ(m->q, 0u);
  // A queue update of a transmit link asks its sender for a tick.
  EXPECT_NE(both->tick_pending, 0u);
  EXPECT_NE(tx_only->tick_pending, 0u);
  EXPECT_EQ(a->tick_pending, 0u);

  vlinks_update_bytes(&s.set, b, 100, 40);
  EXPECT_EQ(b->vlq_info.swarm_size, 3);
  vlinks_update_bytes(&s.set, disabled, 1000000, 60);
  EXPECT_EQ(disabled->swarm_bytes, 0u);
  EXPECT_EQ(disabled->q, 0u);
  EXPECT_EQ(s.Listed(), 7u);

  vlinks_remove(&s.set, b);
  vlinks_remove(&s.set, b);
  EXPECT_EQ(s.Listed(), 6u);
  vlinks_update_bytes(&s.set, a, 100, 80);
  EXPECT_EQ(a->vlq_info.swarm_size, 2);
}

// What the control channel exchanges: a local link's record out, the peer's
// record into a remote link, whose limits follow the announced capacity and
// whose rate module follows its enabled flag. A swarm of 0 counts as 1.
TEST(VlinkPeer, RecordsBothWays) {
  Set s;
  zsk_vlink_t *local = s.Add(Conf(9, VLINK_KIND_LOCAL, VLINK_DIR_TX, 30000000));
  zsk_vlink_peer_t out{};
  vlinks_get_peer(&s.set, local, &out);
  EXPECT_EQ(out.id, 9);
  EXPECT_EQ(out.enabled, 1);
  EXPECT_EQ(out.swarm, 1);
  EXPECT_EQ(out.capacity, 30000000u);

  zsk_vlink_t *remote = s.Add(Conf(0, VLINK_KIND_REMOTE, VLINK_DIR_RX, 0));
  remote->rate_module = s.Module(remote);
  ASSERT_NE(remote->rate_module, nullptr);

  zsk_vlink_peer_t in{4, 1, 0, 8000000};
  vlinks_set_peer(&s.set, remote, &in);
  EXPECT_EQ(remote->conf.id, 4);
  EXPECT_EQ(remote->vlq_info.swarm_size, 1);
  EXPECT_EQ(remote->q_max, 100000u);
  EXPECT_EQ(remote->q_bound, 120000u);
  EXPECT_TRUE(vlink_active(remote));
  in.enabled = 0;
  in.swarm = 3;
  vlinks_set_peer(&s.set, remote, &in);
  EXPECT_EQ(remote->rate_module->on, 0);
  EXPECT_EQ(remote->vlq_info.swarm_size, 3);
  EXPECT_FALSE(vlinks_set_queue_delay(&s.set, remote, 10));
  in.enabled = 1;
  vlinks_set_peer(&s.set, remote, &in);
  EXPECT_EQ(remote->rate_module->on, 1);

  // A record cut after its swarm size changes what it holds and keeps the
  // capacity.
  const zsk_vlink_peer_t cut{6, 1, 5, 99};
  vlinks_set_peer_fields(&s.set, remote, &cut, 3);
  EXPECT_EQ(remote->conf.id, 6);
  EXPECT_EQ(remote->vlq_info.swarm_size, 5);
  EXPECT_EQ(remote->conf.capacity, 8000000u);
}

// A link whose capacity is 0, as a peer can announce it: its figures stay 0
// and its rate module, built through the registry, proposes the target;
// given a capacity later, the module caps the rate with finite figures.
TEST(VlinkCapacityZero, StaysFinite) {
  Set s;
  zsk_vlink_t *l = s.Add(Conf(2, VLINK_KIND_REMOTE, VLINK_DIR_RX, 0, 0, 0));
  zelt_rate_module_t *m = s.Module(l);
  ASSERT_NE(m, nullptr);
  const auto figures_finite = [l] {
    const zelt_vlq_info_t &v = l->vlq_info;
    return std::isfinite(Load(&v.q_delay)) && std::isfinite(Load(&v.q_delay_smoothed)) &&
           std::isfinite(Load(&v.q_position));
  };
  for (uint64_t t = 1; t <= 50; ++t) {
    vlinks_update_bytes(&s.set, l, 1500, t);
    EXPECT_TRUE(vlinks_set_queue_delay(&s.set, l, 50));
    vlinks_update_swarm(&s.set, l, t);
    zelt_rate_module_update(m, nullptr);
  }
  EXPECT_TRUE(figures_finite());
  EXPECT_EQ(m->rate, kTarget);

  const zsk_vlink_peer_t given{2, 1, 1, 10000000};
  vlinks_set_peer(&s.set, l, &given);
  EXPECT_TRUE(vlinks_set_queue_delay(&s.set, l, 500));
  zelt_rate_module_update(m, nullptr);
  EXPECT_TRUE(figures_finite());
  EXPECT_FLOAT_EQ(Load(&l->vlq_info.q_position), 1);
  EXPECT_LT(m->rate, kTarget);
}

// Enables a configuration section's link with an id and a capacity text.
void Capacity(zeltsk_vlink_sect_t *sect, uint16_t id, const char *kbps) {
  sect->enabled = 1;
  sect->id = id;
  snprintf(sect->capacity_text, sizeof sect->capacity_text, "%s", kbps);
}

// A receiver that fails to start after joining the set leaves it at once,
// and a socket that started both directions leaves it when it is freed: no
// record of a freed socket stays in its manager's list.
TEST(VlinkRecords, LeaveTheSetOnEveryPath) {
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  Capacity(&m->tmpl.conf.vlink_rx, 5, "10000");
  const auto listed = [m] {
    int n = 0;
    for (const zsk_vlink_t *l = m->vlinks.head; l != nullptr; l = l->next) ++n;
    return n;
  };
  zeltsk_socket_t *failed = zsk_create(m, &m->tmpl);
  zeltsk_socket_t *started = zsk_create(m, &m->tmpl);
  ASSERT_NE(failed, nullptr);
  ASSERT_NE(started, nullptr);
  for (zeltsk_socket_t *s : {failed, started}) {
    SockLock lock(s);
    s->in_block_sz = 1400;
    conn_apply_rate_params(s);
  }
  {
    SockLock lock(failed);
    // A policy the module factory refuses: no network module.
    failed->rx.rate_params.policy = 3;
    EXPECT_EQ(rx_start(&failed->rx, 40, mgr_now_us(failed->mgr)), OX_EINTERNAL1);
  }
  EXPECT_EQ(listed(), 0);
  {
    SockLock lock(started);
    EXPECT_EQ(rx_start(&started->rx, 40, mgr_now_us(started->mgr)), 0);
    EXPECT_EQ(tx_start(&started->tx, 1428, mgr_now_us(started->mgr)), 0);
    EXPECT_NE(started->rx.vlink_local.rate_module, nullptr);
  }
  EXPECT_EQ(listed(), 4);
  zsk_dispose(&failed);
  zsk_dispose(&started);
  EXPECT_EQ(listed(), 0);
  zeltsk_mgr_dispose(&m);
}

// One direction of a connection kept busy: the sender writes whenever the
// stream takes more, the receiver reads everything, and, until the control
// channel carries it, the receiver's granted rate is handed to the sender as
// a rate adaptation would.
struct Bulk {
  zeltsk_socket_t *snd;
  zeltsk_socket_t *rcv;

  void Step() {
    static const std::vector<uint8_t> out(256 << 10, 0x5a);
    static std::vector<uint8_t> in(256 << 10);
    while (zeltsk_write(snd, out.data(), static_cast<int>(out.size())) > 0) {
    }
    while (zeltsk_read(rcv, in.data(), static_cast<int>(in.size())) > 0) {
    }
    ctrl_msg_t m{};
    m.seen = CTRL_RATEADAPT_UPDATE;
    m.nf.rate = 1;
    {
      SockLock lock(rcv);
      if (!rx_started(&rcv->rx)) return;
      m.rate = rcv->rx.current_rate;
    }
    SockLock lock(snd);
    if (tx_started(&snd->tx))
      snd->tx.rate =
          ctrl_rateadapt_apply(&m, snd->tx.rate, &snd->tx.rate_params, &snd->tx.rate_caps);
  }
  uint64_t Delivered() {
    SockLock lock(rcv);
    return rcv->rx_stats.byt_use;
  }
};

// The target rate of every socket of both managers.
void Target(test::Net &net, uint64_t bps) {
  for (zeltsk_mgr_t *m : {net.cli, net.srv})
    ASSERT_EQ(zeltsk_mgr_setopt(m, ZELTSK_LEVEL, ZSK_OPT_RATE_TARGET, &bps, sizeof bps), 0);
}

// A connection whose server end keeps its client busy, added to flows.
test::Net::Conn Busy(test::Net &net, std::vector<Bulk> *flows) {
  const test::Net::Conn k = net.Establish();
  if (k.child == nullptr) return k;
  int nb = 1;
  EXPECT_EQ(zeltsk_ioctl(k.child, FIONBIO, &nb), 0);
  flows->push_back(Bulk{k.child, k.c});
  return k;
}

// Mbit/s delivered over [from, to) ms of running every flow.
std::vector<double> Drive(test::Net &net, std::vector<Bulk> &flows, uint64_t from, uint64_t to) {
  std::vector<uint64_t> at_from(flows.size());
  for (uint64_t t = 0; t < to; ++t) {
    if (t == from)
      for (size_t i = 0; i < flows.size(); ++i) at_from[i] = flows[i].Delivered();
    for (Bulk &f : flows) f.Step();
    net.Step();
  }
  std::vector<double> mbps;
  for (size_t i = 0; i < flows.size(); ++i)
    mbps.push_back(static_cast<double>(flows[i].Delivered() - at_from[i]) * 8 / 1000 /
                   static_cast<double>(to - from));
  return mbps;
}

// Two connections whose receivers share one 20 Mbit/s link of their manager
// over a wire without a bottleneck: both count a swarm of 2, and their
// virtual-link modules hold the combined rate near the link's capacity.
TEST(VlinkTransfer, TwoReceiversShareTheLinkCapacity) {
  test::Net net;
  net.wire.record = false;
  Capacity(&net.cli->tmpl.conf.vlink_rx, 7, "20000");
  std::vector<Bulk> flows;
  const std::vector<test::Net::Conn> conns{Busy(net, &flows), Busy(net, &flows)};
  ASSERT_EQ(flows.size(), 2u);
  const std::vector<double> mbps = Drive(net, flows, 8000, 12000);
  for (const test::Net::Conn &k : conns) {
    SockLock lock(k.c);
    EXPECT_EQ(k.c->rx.vlink_local.vlq_info.swarm_size, 2);
    ASSERT_NE(k.c->rx.vlink_local.rate_module, nullptr);
    // The link, not the path, sets the granted rate.
    EXPECT_EQ(k.c->rx.current_rate, k.c->rx.vlink_local.rate_module->rate);
  }
  EXPECT_NEAR(mbps[0] + mbps[1], 20, 3) << mbps[0] << " + " << mbps[1];
  EXPECT_GT(mbps[0], 6);
  EXPECT_GT(mbps[1], 6);
  net.CloseAll({conns[0].c, conns[0].child, conns[0].l, conns[1].c, conns[1].child, conns[1].l});
  for (zeltsk_mgr_t *m : {net.cli, net.srv}) EXPECT_EQ(m->vlinks.head, nullptr);
}

// A sender's transmit link: its queue delay travels in VLINK ticks to the
// receiver's remote link, whose module then holds the rate near the link's
// capacity. A link announced with capacity 0 constrains nothing.
TEST(VlinkTransfer, TransmitLinkShapesThePeerReceiver) {
  struct Row {
    const char *kbps;
    double want_mbps;
  };
  for (const Row r : {Row{"8000", 8}, Row{"0", -1}}) {
    SCOPED_TRACE(r.kbps);
    test::Net net;
    net.wire.record = false;
    Capacity(&net.srv->tmpl.conf.vlink_tx, 3, r.kbps);
    // A target within reach keeps the unconstrained row's sender inside its
    // send window.
    Target(net, 50000000);
    uint64_t ticks = 0;
    net.wire.script = [&ticks](const zelt_testing::WirePacket &p) {
      ticks += pkt_is_data(p.kind()) && data_has_vlink_tick(p.kind());
      return zelt_testing::Verdict{};
    };
    std::vector<Bulk> flows;
    const test::Net::Conn k = Busy(net, &flows);
    ASSERT_NE(k.child, nullptr);
    const double mbps = Drive(net, flows, 4000, 6000)[0];
    {
      SockLock lock(k.c);
      const zsk_vlink_t &remote = k.c->rx.vlink_remote;
      ASSERT_NE(remote.rate_module, nullptr);
      EXPECT_EQ(remote.conf.capacity, strtoull(r.kbps, nullptr, 10) * 1000);
      EXPECT_TRUE(std::isfinite(Load(&remote.vlq_info.q_delay_smoothed)));
      EXPECT_LE(k.c->rx.current_rate, k.c->rx.rate_params.target);
      if (r.want_mbps > 0) {
        EXPECT_GT(ticks, 0u);
        EXPECT_NEAR(mbps, r.want_mbps, 1.2);
        EXPECT_EQ(k.c->rx.current_rate, remote.rate_module->rate);
      } else {
        EXPECT_EQ(ticks, 0u);
        EXPECT_EQ(remote.rate_module->rate, k.c->rx.rate_params.target);
        EXPECT_GT(mbps, 40);
      }
    }
    net.CloseAll({k.c, k.child, k.l});
  }
}

// The receiver runs the queue-scaling and the advanced module when its
// configuration names them, feeding them its figures like any network
// module: the transfer goes on at a rate within the floor and the target.
TEST(ReceiverModules, QueueScalingAndAdvancedCarryATransfer) {
  for (const uint16_t alg : {RC_ALG_QUEUE_SCALING, RC_ALG_ADV}) {
    SCOPED_TRACE(alg);
    test::Net net;
    net.wire.record = false;
    const uint64_t target = 50000000;
    Target(net, target);
    net.cli->tmpl.conf.rx.net_alg = alg;
    std::vector<Bulk> flows;
    const test::Net::Conn k = Busy(net, &flows);
    ASSERT_NE(k.child, nullptr);
    const double mbps = Drive(net, flows, 1000, 3000)[0];
    {
      SockLock lock(k.c);
      const zelt_rate_module_t *m = k.c->rx.net_module;
      ASSERT_NE(m, nullptr);
      // Neither module validates the base RTT.
      EXPECT_EQ(m->validate_brtt, nullptr);
      EXPECT_GE(k.c->rx.current_rate, ZELT_RATE_FLOOR);
      EXPECT_LE(k.c->rx.current_rate, target);
    }
    EXPECT_GT(mbps, 1);
    net.CloseAll({k.c, k.child, k.l});
  }
}

// Both directions over real loopback UDP through a manager's own threads,
// every link of both ends enabled under one id: the send thread's and the
// receive thread's byte reports, swarm passes, ticks and rate modules meet in
// one set (the ThreadSanitizer build checks how). The bytes arrive whole.
TEST(VlinkThreads, BothDirectionsShareOneSet) {
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  for (zeltsk_vlink_sect_t *v : {&m->tmpl.conf.vlink_rx, &m->tmpl.conf.vlink_tx})
    Capacity(v, 1, "200000");
  const uint64_t target = 200000000;
  ASSERT_EQ(zeltsk_mgr_setopt(m, ZELTSK_LEVEL, ZSK_OPT_RATE_TARGET, &target, sizeof target), 0);
  ASSERT_EQ(zeltsk_mgr_start(m), 0);
  zeltsk_socket_t *l = zeltsk_create(m);
  sockaddr_storage a = ztest::V4("127.0.0.1", 0);
  ASSERT_EQ(zeltsk_bind(l, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(zeltsk_listen(l), 0);
  ASSERT_EQ(zeltsk_getname_sas(l, &a), 0);
  zeltsk_socket_t *c = zeltsk_create(m);
  int rc = -1;
  std::thread connect(
      [&] { rc = zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)); });
  pollfd lp{zeltsk_fd(l), POLLIN, 0};
  ASSERT_EQ(poll(&lp, 1, 20000), 1);
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  connect.join();
  ASSERT_EQ(rc, 0);
  ASSERT_NE(child, nullptr);

  struct End {
    zeltsk_socket_t *s;
    size_t sent = 0, got = 0;
    bool shut = false, eof = false;
  };
  End ends[2] = {{c}, {child}};
  constexpr size_t kBytes = 2 << 20;
  std::vector<uint8_t> buf(64 << 10, 0x33);
  for (End &e : ends) {
    int nb = 1;
    ASSERT_EQ(zeltsk_ioctl(e.s, FIONBIO, &nb), 0);
  }
  // A generous bound: a loaded machine may take its time, a working one does
  // not come near it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(ends[0].eof && ends[1].eof) && std::chrono::steady_clock::now() < until) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) {
      const short out = ends[i].sent < kBytes ? POLLOUT : 0;
      fds[i] = pollfd{zeltsk_fd(ends[i].s), static_cast<short>(POLLIN | out), 0};
    }
    poll(fds, 2, 10);
    for (End &e : ends) {
      while (e.sent < kBytes) {
        const int n = static_cast<int>(std::min(buf.size(), kBytes - e.sent));
        const int64_t w = zeltsk_write(e.s, buf.data(), n);
        if (w <= 0) break;
        e.sent += static_cast<size_t>(w);
      }
      if (e.sent == kBytes && !e.shut) e.shut = zeltsk_shutdown(e.s, 1) == 0;
      int64_t r;
      while ((r = zeltsk_read(e.s, buf.data(), static_cast<int>(buf.size()))) > 0)
        e.got += static_cast<size_t>(r);
      e.eof = e.eof || r == 0;
    }
  }
  for (End &e : ends) {
    EXPECT_TRUE(e.eof);
    EXPECT_EQ(e.got, kBytes);
    // The two receivers share the receive link; the two senders the other.
    SockLock lock(e.s);
    EXPECT_EQ(__atomic_load_n(&e.s->rx.vlink_local.vlq_info.swarm_size, __ATOMIC_RELAXED), 2);
    EXPECT_NE(e.s->rx.vlink_remote.rate_module, nullptr);
  }
  for (zeltsk_socket_t *s : {c, child, l}) zeltsk_close(s);
  zeltsk_mgr_dispose(&m);
}

}  // namespace
}  // namespace zsk
