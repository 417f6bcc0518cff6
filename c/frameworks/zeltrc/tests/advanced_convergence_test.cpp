// The queue-scaling and advanced modules, selected through the factory like
// the receiver would (with no RTT predictor, as derived for algorithms other
// than 4), in closed loop over the modelled bottleneck.
#include <gtest/gtest.h>

#include "path_model.h"

namespace zrctest {
namespace {

struct AdvancedCase {
  uint16_t alg;
  uint64_t target;
  double rtt_ms;
  // buffer_bdp is the drop-tail queue in bandwidth-delay products.
  double buffer_bdp;
  // run_s is the simulated time; the checks look at its last 10 s.
  double run_s;
  double min_goodput_mbit;
  double max_queue_ms;
};

void PrintTo(const AdvancedCase &c, std::ostream *os) {
  *os << "alg " << c.alg << " target " << c.target / 1000000 << "M rtt " << c.rtt_ms;
}

class AdvancedOnPath : public testing::TestWithParam<AdvancedCase> {};

TEST_P(AdvancedOnPath, ConvergesNearCapacity) {
  const AdvancedCase &c = GetParam();
  PathConfig path;
  path.rtt_ms = c.rtt_ms;
  path.loss = 0.01;
  path.buffer_bytes = c.buffer_bdp * path.capacity_bps * c.rtt_ms / 8000;
  ReceiverConfig rx;
  rx.alg = c.alg;
  rx.predictor = RC_PREDICTOR_NONE;
  rx.target = c.target;
  rx.brtt_autocorrect = true;
  PathModel m(path, rx);
  ASSERT_EQ(m.net_module()->validate_brtt, nullptr);
  m.RunUntil(c.run_s);
  const double from = c.run_s - 10;
  EXPECT_GE(m.Goodput(from, c.run_s) / 1e6, c.min_goodput_mbit);
  EXPECT_LT(m.MaxQueueMs(from, c.run_s), c.max_queue_ms);
  EXPECT_EQ(m.TailDrops(from, c.run_s), 0u);
}

// Queue scaling aims at a queue that grows with its target rate: with the
// system's 5 Gbit/s it settles near 245 ms at 100 Mbit/s, so that row runs
// over a deep buffer and for longer.
INSTANTIATE_TEST_SUITE_P(Modules, AdvancedOnPath,
                         testing::Values(AdvancedCase{2, 150000000, 100, 1, 45, 96, 45},
                                         AdvancedCase{2, 150000000, 200, 1, 45, 95, 50},
                                         AdvancedCase{2, 5000000000, 100, 10, 100, 97, 300},
                                         AdvancedCase{3, 150000000, 100, 1, 45, 96, 70},
                                         AdvancedCase{3, 5000000000, 100, 2, 45, 96, 120},
                                         AdvancedCase{3, 5000000000, 200, 1, 45, 96, 150}));

}  // namespace
}  // namespace zrctest
