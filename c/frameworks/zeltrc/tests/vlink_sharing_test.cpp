// Two connections whose receivers share one virtual link of 50 Mbit/s, each
// over its own 100 Mbit/s path: the virtual-link modules hold their combined
// rate near the link's capacity and split it between them.
#include <gtest/gtest.h>

#include <memory>

#include "path_model.h"
#include "vlink_model.h"

namespace zrctest {
namespace {

TEST(VlinkSharing, TwoConnectionsShareTheCapacity) {
  VirtualLinkModel link(50000000);
  std::unique_ptr<PathModel> rx[2];
  zelt_vlq_info_t *member[2];
  zelt_rate_module_t *vlink[2];
  for (int i = 0; i < 2; ++i) {
    PathConfig path;
    path.seed = 11 + i;
    path.loss = 0.01;
    ReceiverConfig cfg;
    cfg.target = 5000000000;
    cfg.brtt_autocorrect = true;
    rx[i] = std::make_unique<PathModel>(path, cfg);
    member[i] = link.AddMember();
    zelt_vlq_info_t *m = member[i];
    rx[i]->on_receive = [&link, m](uint64_t now_ms, uint32_t bytes) {
      link.Report(m, bytes, now_ms);
    };
    zelt_rate_params_t p{};
    p.policy = RC_POLICY_FAIR;
    p.priority = 2;
    p.target = p.initial = cfg.target;
    p.tq_mode = 1;
    const ox_timeval_t zero{0, 0};
    vlink[i] = zelt_create_rate_module("l:", RC_TYPE_VLINK, 0, 1,
                                       const_cast<rtt_estimator_t *>(&rx[i]->estimator()), nullptr,
                                       member[i], &p, &zero);
    rx[i]->AddModule(vlink[i]);
  }
  for (int ms = 1; ms <= 40000; ++ms) {
    for (auto &r : rx) r->RunUntil(ms / 1000.0);
  }
  const double a = rx[0]->Goodput(30, 40) / 1e6;
  const double b = rx[1]->Goodput(30, 40) / 1e6;
  EXPECT_EQ(member[0]->swarm_size, 2);
  EXPECT_EQ(member[1]->swarm_size, 2);
  EXPECT_NEAR(a + b, 50, 5);
  EXPECT_GT(a, 15);
  EXPECT_GT(b, 15);
  // The virtual link, not the path, sets each receiver's rate.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rx[i]->current_rate(), vlink[i]->rate);
}

}  // namespace
}  // namespace zrctest
