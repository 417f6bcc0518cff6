// The delay module with loss-adjusted queue in closed loop over a modelled
// bottleneck: it must fill the link, keep the queue bounded, ignore random
// loss, back off when the capacity drops and follow a route change.
#include <gtest/gtest.h>

#include <cstdio>

#include "path_model.h"

namespace zrctest {
namespace {

constexpr double kMbit = 1e6;

struct PathCase {
  uint64_t target;
  double rtt_ms;
  double loss;
  // min_goodput is the least goodput (Mbit/s) over the last 10 s of 30.
  double min_goodput;
};

void PrintTo(const PathCase &c, std::ostream *os) {
  *os << "target " << c.target / 1000000 << "M rtt " << c.rtt_ms << " loss " << c.loss;
}

class DelayLaqOnPath : public testing::TestWithParam<PathCase> {};

TEST_P(DelayLaqOnPath, ConvergesNearCapacity) {
  const PathCase &c = GetParam();
  PathConfig path;
  path.rtt_ms = c.rtt_ms;
  path.loss = c.loss;
  ReceiverConfig rx;
  rx.target = c.target;
  rx.brtt_autocorrect = true;
  PathModel m(path, rx);
  m.RunUntil(30);
  const double goodput = m.Goodput(20, 30) / kMbit;
  EXPECT_GE(goodput, c.min_goodput);
  EXPECT_LE(goodput, (1 - c.loss) * 100 * 1.001);
  // Random loss is not congestion: the granted rate stays near capacity.
  EXPECT_GT(static_cast<double>(m.current_rate()), 80 * kMbit);
  EXPECT_LT(static_cast<double>(m.current_rate()), 130 * kMbit);
  EXPECT_EQ(m.brtt_resets(), 0u);
}

// The system's own target (5 Gbit/s) over the benchmark's grid, and a target
// near the capacity, where the loss-adjusted queue weighs more.
INSTANTIATE_TEST_SUITE_P(
    Grid, DelayLaqOnPath,
    testing::Values(PathCase{5000000000, 10, 0, 99}, PathCase{5000000000, 10, 0.01, 98},
                    PathCase{5000000000, 10, 0.05, 94}, PathCase{5000000000, 100, 0, 99},
                    PathCase{5000000000, 100, 0.01, 98}, PathCase{5000000000, 100, 0.05, 94},
                    PathCase{5000000000, 200, 0, 99}, PathCase{5000000000, 200, 0.01, 98},
                    PathCase{5000000000, 200, 0.05, 94}, PathCase{150000000, 100, 0, 99},
                    PathCase{150000000, 100, 0.05, 84}, PathCase{150000000, 200, 0.05, 82}));

TEST(DelayLaqClosedLoop, DeepBufferQueueStaysBounded) {
  // A buffer of ten bandwidth-delay products (1 s) never fills: the queue
  // settles where rate x (queue + laq) holds alpha bits (250 ms here).
  for (double loss : {0.0, 0.01}) {
    PathConfig path;
    path.loss = loss;
    path.buffer_bytes = 10 * 100e6 * 0.1 / 8;
    ReceiverConfig rx;
    rx.target = 5000000000;
    rx.brtt_autocorrect = true;
    PathModel m(path, rx);
    m.RunUntil(30);
    EXPECT_LT(m.MaxQueueMs(20, 30), 120) << loss;
    EXPECT_LT(m.MaxQueueMs(25, 30), m.MaxQueueMs(20, 25) + 20) << loss;
    EXPECT_EQ(m.TailDrops(5, 30), 0u) << loss;
    EXPECT_GE(m.Goodput(20, 30) / kMbit, (1 - loss) * 99) << loss;
  }
}

TEST(DelayLaqClosedLoop, BacksOffWhenTheCapacityHalves) {
  PathConfig path;
  ReceiverConfig rx;
  rx.target = 5000000000;
  rx.brtt_autocorrect = true;
  PathModel m(path, rx);
  m.RunUntil(20);
  const float laq_before = m.estimator().laq;
  m.SetCapacity(50e6);
  m.RunUntil(24);
  // The overload shows as queue and as tail drops, which the loss
  // adjustment turns into extra delay.
  EXPECT_GT(m.TailDrops(20, 24), 0u);
  EXPECT_GT(m.estimator().laq, laq_before);
  m.RunUntil(40);
  EXPECT_EQ(m.TailDrops(26, 40), 0u);
  EXPECT_GE(m.Goodput(30, 40) / kMbit, 49.5);
  EXPECT_GT(static_cast<double>(m.current_rate()), 40 * kMbit);
  EXPECT_LT(static_cast<double>(m.current_rate()), 60 * kMbit);
}

TEST(DelayLaqClosedLoop, BaseRttValidationFollowsARouteChange) {
  // The route lengthens from 50 to 100 ms. Counted as queue, the extra delay
  // would hold the rate near 6 Mbit/s; validation takes the new base RTT and
  // the link fills again.
  for (bool autocorrect : {false, true}) {
    PathConfig path;
    path.rtt_ms = 50;
    ReceiverConfig rx;
    rx.target = 150000000;
    rx.brtt_autocorrect = autocorrect;
    PathModel m(path, rx);
    m.RunUntil(10);
    EXPECT_GE(m.Goodput(5, 10) / kMbit, 99);
    m.SetRtt(100);
    m.RunUntil(45);
    if (autocorrect) {
      EXPECT_GE(m.brtt_resets(), 1u);
      EXPECT_NEAR(m.estimator().brtt, 100, 2);
      EXPECT_GE(m.Goodput(35, 45) / kMbit, 99);
    } else {
      EXPECT_EQ(m.estimator().brtt, 50);
      EXPECT_LT(m.Goodput(35, 45) / kMbit, 20);
    }
  }
}

}  // namespace
}  // namespace zrctest
