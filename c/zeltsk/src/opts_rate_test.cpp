/*
 * Checks how the store's options, its configuration record and the peer's TLV set combine into the
 * rate parameters, the administrative caps and the vlink settings. A test builds a store for a
 * role, writes configuration fields and options, and stores the peer set last, because a store
 * refuses other options once it holds a proposal. The derivation under test then reads the store,
 * and its result is compared field by field with the expected values. Where a value is lowered or
 * a default is used, some tests also count the captured log lines.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "opts.h"
#include "rate_params.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

// As a peer's target this leaves the configured 5000000000 in place, and as a cap it is the value
// reported when no limit is configured.
constexpr uint64_t kMaxRate = UINT64_MAX;

// A store of a role, with an optional peer set written by a function.
struct Store {
  zeltsk_opts_t o;
  // The role goes in through option 26 at construction because Peer() reads it back to choose the
  // option number.
  explicit Store(int32_t role) {
    opts_init(&o, nullptr, "4:");
    opts_set(nullptr, &o, 26, &role, sizeof role);
  }
  ~Store() { opts_fini(&o); }
  // The store owns texts that opts_fini() releases, so a member-wise copy would release them
  // twice.
  Store(const Store &) = delete;
  // ASSERT_EQ leaves only this function: a refused option marks the test as failed, but the
  // calling setup goes on.
  void Set32(int opt, int32_t v) { ASSERT_EQ(opts_set(nullptr, &o, opt, &v, sizeof v), 0); }
  void Set64(int opt, uint64_t v) { ASSERT_EQ(opts_set(nullptr, &o, opt, &v, sizeof v), 0); }
  // Stores a peer set: a proposal on a server, an offer on a client.
  void Peer(const std::function<void(zelt_tlv_t *)> &write) {
    zelt_tlv_t *set = nullptr;
    ASSERT_EQ(zelt_tlv_create(&set, nullptr, nullptr, 0), 0);
    write(set);
    // Encoding takes two passes: the first asks for the size, the second fills the buffer. n goes
    // in as the room available and is then passed on as the length to store.
    std::vector<uint8_t> raw(zelt_tlv_encode_rqsz(set, 0));
    size_t n = raw.size();
    ASSERT_EQ(zelt_tlv_encode(set, 0, raw.data(), &n), 0);
    zelt_tlv_dispose(&set);
    // Role 1 is the server and receives a proposal, option 20; otherwise the set is an offer,
    // option 21. Call this after the setup's other options, which a stored proposal would block.
    ASSERT_EQ(opts_set(nullptr, &o, opts_role(&o) == 1 ? 20 : 21, raw.data(), n), 0);
  }
};

// The tables fill this by position, so the field order must stay. {4, 1, 2, 3, 1, 5000000000, 0,
// 0} reads as algorithm 4, policy 1, priority 2, predictor 3, queue mode 1, target 5000000000, no
// minimum and no aggressiveness. Aggressiveness is in thousandths.
struct Want {
  uint16_t net_alg;
  uint8_t policy;
  uint32_t priority;
  uint8_t predictor;
  uint8_t tq_mode;
  uint64_t target;
  uint64_t min;
  uint32_t aggressiveness;
};

void Expect(const zsk_rate_params_t &r, const Want &w) {
  EXPECT_EQ(r.net_alg, w.net_alg);
  EXPECT_EQ(r.policy, w.policy);
  EXPECT_EQ(r.priority, w.priority);
  EXPECT_EQ(r.predictor, w.predictor);
  EXPECT_EQ(r.tq_mode, w.tq_mode);
  EXPECT_EQ(r.target, w.target);
  EXPECT_EQ(r.min, w.min);
  EXPECT_EQ(r.aggressiveness, w.aggressiveness);
  // The bitwise OR is zero only if the three fields are all zero, so one check covers them.
  EXPECT_EQ(r.tperc | r.mperc | r.qweight, 0u);
}

TEST(RateParams, ServerTransmitTable) {
  struct Case {
    const char *name;
    std::function<void(Store &)> setup;
    Want want;
  };
  const Case cases[] = {
      {"defaults", [](Store &) {}, {4, 1, 2, 3, 1, 5000000000, 0, 0}},
      {"peer receive target",
       [](Store &s) { s.Peer([](zelt_tlv_t *t) { zelt_tlv_write_64_(t, 97, 1000000); }); },
       {4, 1, 2, 3, 1, 1000000, 0, 0}},
      {"peer receive target unlimited",
       [](Store &s) { s.Peer([](zelt_tlv_t *t) { zelt_tlv_write_64_(t, 97, kMaxRate); }); },
       {4, 1, 2, 3, 1, 5000000000, 0, 0}},
      {"cap target is the ceiling",
       [](Store &s) {
         // Three limits meet here: the default 5000000000, the peer's 200000000 and the cap of
         // 100000000. The lowest wins.
         s.o.conf.tx.cap_target = 100000000;
         s.Peer([](zelt_tlv_t *t) { zelt_tlv_write_64_(t, 97, 200000000); });
       },
       {4, 1, 2, 3, 1, 100000000, 0, 0}},
      {"cap target over option 7",
       [](Store &s) {
         s.o.conf.tx.cap_target = 100000000;
         s.Set64(7, 300000000);
       },
       {4, 1, 2, 3, 1, 100000000, 0, 0}},
      {"option 15 over the peer",
       [](Store &s) {
         // The local option must be set before the peer set is stored. Its predictor 2 then wins
         // over the peer's 4.
         s.Set32(15, 2);
         s.Peer([](zelt_tlv_t *t) { zelt_tlv_write_8_(t, 188, 4); });
       },
       {4, 1, 2, 2, 1, 5000000000, 0, 0}},
      {"peer predictor and queue mode",
       [](Store &s) {
         // For our transmit side the peer's receive entries count: 188 gives the predictor and 190
         // the queue mode.
         s.Peer([](zelt_tlv_t *t) {
           zelt_tlv_write_8_(t, 188, 5);
           zelt_tlv_write_8_(t, 190, 3);
           zelt_tlv_write_8_(t, 187, 4);  // the peer's transmit side: not ours
         });
       },
       {4, 1, 2, 5, 3, 5000000000, 0, 0}},
      {"minimum above the target",
       [](Store &s) {
         // The peer lowers the target to 1000000000, and the minimum of 2000000000 follows it
         // down. cac_flow_cap() resolves the same conflict the other way, by raising the target.
         s.Set64(9, 2000000000);
         s.Peer([](zelt_tlv_t *t) { zelt_tlv_write_64_(t, 97, 1000000000); });
       },
       {4, 1, 2, 3, 1, 1000000000, 1000000000, 0}},
      {"fixed capped to fair",
       [](Store &s) {
         // Cap code 4 is fair and option 11 value 0 is fixed, so the result is the fair pair,
         // policy 1 with priority 2.
         s.o.conf.tx.cap_policy = 4;
         s.Set32(11, 0);
       },
       {4, 1, 2, 3, 1, 5000000000, 0, 0}},
      {"low is below no cap",
       [](Store &s) {
         s.o.conf.tx.cap_policy = 4;
         s.Set32(11, 5);
       },
       {4, 2, 2, 3, 1, 5000000000, 0, 0}},
      {"section policy high",
       [](Store &s) { s.o.conf.tx.policy = 3; },
       {4, 1, 1, 3, 1, 5000000000, 0, 0}},
      {"other algorithm",
       [](Store &s) { s.o.conf.tx.net_alg = 2; },
       {2, 1, 2, 1, 1, 5000000000, 0, 0}},
      {"aggressiveness capped",
       [](Store &s) {
         // 1.5 is cut to the cap of 1.0, which comes out as 1000 thousandths.
         s.o.conf.tx.aggressiveness = 1.5;
         s.o.conf.tx.cap_aggressiveness = 1.0;
       },
       {4, 1, 2, 3, 1, 5000000000, 0, 1000}},
      {"option 14 keeps a zero mode",
       [](Store &s) {
         // A mode explicitly set to 0 must not be mistaken for an unset one, which would give 1
         // here.
         const uint8_t zero = 0;
         opts_set(nullptr, &s.o, 14, &zero, 1);
       },
       {4, 1, 2, 3, 0, 5000000000, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, so no option or peer set carries over to the next.
    Store s(1);
    c.setup(s);
    Expect(opts_tx_rate_params(&s.o), c.want);
  }
}

// The one mapping between policy codes and (policy byte, priority), as option
// 11 uses it (an unset priority 0 is raised too) and as the derivations and
// caps use it (only a high priority is lowered).
TEST(RateParams, PolicyCodeMapping) {
  // Priority 1 marks high, so applying another valid code turns it into 2, while a priority such
  // as 7 is kept. A priority of 0 becomes 2 only with raise_zero, as the first two rows show.
  struct Row {
    uint32_t code;
    uint32_t priority;
    bool raise_zero;
    bool ok;
    uint8_t policy;
    uint32_t priority_after;
  } rows[] = {
      {0, 0, true, true, 0, 2},  {0, 0, false, true, 0, 0},  {0, 1, false, true, 0, 2},
      {5, 0, true, true, 2, 2},  {5, 0, false, true, 2, 0},  {5, 1, false, true, 2, 2},
      {5, 7, true, true, 2, 7},  {3, 2, false, true, 1, 1},  {4, 1, true, true, 1, 2},
      {1, 1, true, false, 9, 1}, {6, 0, false, false, 9, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.code << "/" << r.priority << "/" << r.raise_zero);
    ztest::LogLines log;
    zsk_rate_params_t p{};
    // 9 is no valid policy, so finding it afterwards proves that a refused code left the field
    // alone.
    p.policy = 9;
    p.priority = r.priority;
    EXPECT_EQ(policy_code_apply(&p, r.code, r.raise_zero), r.ok);
    EXPECT_EQ(p.policy, r.policy);
    EXPECT_EQ(p.priority, r.priority_after);
    EXPECT_EQ(log.Count("Unknown transfer policy"), r.ok ? 0 : 1);
    if (r.ok) {
      // The way back must give the same code even where the priority stayed 0. Codes 3 and 4 share
      // policy 1 and are told apart by the priority.
      EXPECT_EQ(policy_code_of(p.policy, p.priority), r.code);
    }
  }
  ztest::LogLines log;
  // An unknown policy byte is returned unchanged as the code and logged once.
  EXPECT_EQ(policy_code_of(7, 1), 7u);
  EXPECT_EQ(log.Count("Unknown policy 7"), 1);
}

TEST(RateParams, ServerMessages) {
  ztest::LogLines log;
  Store s(1);
  s.o.conf.tx.cap_policy = 4;
  s.Set32(11, 0);
  s.o.conf.tx.cap_target = 100000000;
  s.Peer([](zelt_tlv_t *t) { zelt_tlv_write_64_(t, 97, 200000000); });
  // The result is not used: the call is made for the messages it logs.
  opts_tx_rate_params(&s.o);
  EXPECT_EQ(
      log.Count("4:Transfer tx policy requested by peer: fixed, cap to administrative limit: fair",
                3),
      1);
  // The ceiling already applied: no target capping message.
  EXPECT_EQ(log.Count("Target tx rate requested by peer"), 0);
}

TEST(RateParams, ClientTable) {
  // tx chooses which direction is derived from the client's store.
  struct Case {
    const char *name;
    bool tx;
    std::function<void(Store &)> setup;
    Want want;
  };
  const Case cases[] = {
      {"defaults", true, [](Store &) {}, {4, 1, 2, 3, 0, 5000000000, 0, 0}},
      {"option 14 without an offer",
       true,
       [](Store &s) {
         // Without an offer the client's queue mode is 0 unless option 14 sets it. Once an offer
         // is stored, a mode the offer does not announce comes out as 1, as the next case shows.
         const uint8_t two = 2;
         opts_set(nullptr, &s.o, 14, &two, 1);
       },
       {4, 1, 2, 3, 2, 5000000000, 0, 0}},
      {"offer's receive target",
       true,
       [](Store &s) { s.Peer([](zelt_tlv_t *t) { zelt_tlv_write_64_(t, 97, 700000000); }); },
       {4, 1, 2, 3, 1, 700000000, 0, 0}},
      {"offer's transmit side for receive",
       false,
       [](Store &s) {
         // For receiving, the peer's transmit entries count: 17 is the target, 187 the predictor
         // and 189 the queue mode.
         s.Peer([](zelt_tlv_t *t) {
           zelt_tlv_write_64_(t, 17, 800000000);
           zelt_tlv_write_8_(t, 187, 2);
           zelt_tlv_write_8_(t, 189, 4);
         });
       },
       {4, 1, 2, 2, 4, 800000000, 0, 0}},
      {"minimum bounded by the target",
       true,
       [](Store &s) { s.Set64(9, 1000000000000); },
       {4, 1, 2, 3, 0, 5000000000, 5000000000, 0}},
      {"option 11 high", true, [](Store &s) { s.Set32(11, 3); }, {4, 1, 1, 3, 0, 5000000000, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Store s(2);
    c.setup(s);
    Expect(c.tx ? opts_tx_rate_params(&s.o) : opts_rx_rate_params(&s.o), c.want);
  }
}

TEST(RateParams, Caps) {
  Store client(2), server(1);
  const zsk_rate_params_t cc = opts_tx_rate_caps(&client.o);
  EXPECT_EQ(cc.target, kMaxRate);
  EXPECT_EQ(cc.min, kMaxRate);
  EXPECT_EQ(cc.policy, 0);
  zsk_rate_params_t sc = opts_rx_rate_caps(&server.o);
  EXPECT_EQ(sc.target, kMaxRate);
  EXPECT_EQ(sc.min, kMaxRate);
  EXPECT_EQ(sc.policy, 0);
  EXPECT_EQ(sc.priority, 0u);
  server.o.conf.rx.cap_policy = 5;
  // A minimum cap above the target cap is lowered to it: 7 against 5 gives 5.
  server.o.conf.rx.cap_min = 7;
  server.o.conf.rx.cap_target = 5;
  server.o.conf.rx.cap_aggressiveness = 2.0;
  sc = opts_rx_rate_caps(&server.o);
  EXPECT_EQ(sc.policy, 2);
  // Cap code 5 becomes policy 2, and the unset priority stays 0 because caps do not raise it.
  EXPECT_EQ(sc.priority, 0u);
  EXPECT_EQ(sc.min, 5u);
  EXPECT_EQ(sc.aggressiveness, 2000u);
}

TEST(RateParams, CappingRaisesATargetBelowTheMinimum) {
  ztest::LogLines log;
  zsk_rate_params_t caps{};
  // The request of 5000 is first cut to 1000, then lifted to its own minimum of 2000, so the final
  // target exceeds the cap. Both steps are logged.
  caps.target = 1000;
  zsk_rate_params_t r{};
  r.policy = 1;
  r.priority = 2;
  r.target = 5000;
  r.min = 2000;
  cac_flow_cap(nullptr, "tx", &caps, &r);
  EXPECT_EQ(r.target, 2000u);
  EXPECT_EQ(
      log.Count("Target tx rate requested by peer: 5000, cap to administrative limit: 1000", 3), 1);
  EXPECT_EQ(log.Count("Target tx rate 1000 is less than min rate 2000", 4), 1);
}

TEST(Vlink, LocalAndRemote) {
  Store s(1);
  zsk_vlink_conf_t v = opts_vlink_tx_local(&s.o);
  EXPECT_EQ(v.enabled, 0);
  EXPECT_EQ(v.kind, 1u);
  EXPECT_EQ(v.direction, 1u);
  EXPECT_EQ(v.capacity, 50000000u);
  EXPECT_EQ(v.qmax, 100u);
  EXPECT_FLOAT_EQ(v.k_inner, 500.0f);
  EXPECT_FLOAT_EQ(v.k_outer, 1000.0f);
  EXPECT_FLOAT_EQ(v.qb_factor, 1.2f);
  EXPECT_EQ(v.vlink_addr.ss_family, AF_UNSPEC);
  EXPECT_EQ(v.vlink_local_addr.ss_family, AF_INET);

  s.o.conf.vlink_rx.enabled = 1;
  // The capacity text is scaled by 1000, so "2000" gives 2000000. The gains are scaled likewise,
  // 0.25 to 250.
  strcpy(s.o.conf.vlink_rx.capacity_text, "2000");
  // The record owns its texts and releases them, so it needs a heap copy, not a literal.
  s.o.conf.vlink_rx.local_addr = strdup("10.0.0.5");
  s.o.conf.vlink_rx.port = 7000;
  s.o.conf.vlink_rx.k_inner = 0.25;
  v = opts_vlink_rx_local(&s.o);
  EXPECT_EQ(v.enabled, 1);
  EXPECT_EQ(v.capacity, 2000000u);
  EXPECT_FLOAT_EQ(v.k_inner, 250.0f);
  const auto *in = reinterpret_cast<const sockaddr_in *>(&v.vlink_local_addr);
  EXPECT_EQ(ntohs(in->sin_port), 7000);
  EXPECT_EQ(in->sin_addr.s_addr, inet_addr("10.0.0.5"));
  // A fixed policy disables the link whatever the configuration says.
  s.Set32(11, 0);
  EXPECT_EQ(opts_vlink_rx_local(&s.o).enabled, 0);

  ztest::LogLines log;
  Store r(1);
  // Values from the peer arrive already scaled: 700 in entry 149 is read as a gain of 700.0, with
  // no factor of 1000.
  r.Peer([](zelt_tlv_t *t) {
    zelt_tlv_write_8_(t, 144, 1);
    zelt_tlv_write_64_(t, 146, 90000000);
    zelt_tlv_write_32_(t, 149, 700);
    zelt_tlv_write_8_(t, 120, 1);
  });
  v = opts_vlink_rx_remote(&r.o);
  EXPECT_EQ(v.kind, 2u);
  EXPECT_EQ(v.enabled, 1);
  EXPECT_EQ(v.capacity, 90000000u);
  EXPECT_FLOAT_EQ(v.k_inner, 700.0f);
  EXPECT_EQ(v.qmax, 0u);  // not announced
  // The same peer set yields defaults for the transmit direction, with a log line saying so,
  // whereas the receive direction left qmax at 0.
  v = opts_vlink_tx_remote(&r.o);
  EXPECT_EQ(v.qmax, 100u);
  EXPECT_FLOAT_EQ(v.k_outer, 1000.0f);
  EXPECT_EQ(log.Count("VLINK TX remote defaults: kin = 500.0, kout=1000.0, qmax=100, qmin=0", 3),
            1);
}

}  // namespace
}  // namespace zsk
