// Lazy timers: periodic duties of many connections share the send thread's
// wake-ups by expiring on a common grid of ticks.
#include "timer.h"

#include <gtest/gtest.h>

#include "sock.h"
#include "test_net.h"

namespace zsk {
namespace {

using test::Net;

// A delay of at least 500 ms ends on the next multiple of 8 ms (never
// earlier); a timer re-armed a second ahead from its own expiry on the grid
// keeps its period, and one re-armed a few ticks after it waits for the next
// grid point, 1,008 ms after the last. Shorter delays are kept exactly.
TEST(LazyTimer, DelaysFromHalfASecondEndOnTheGrid) {
  static_assert(1000 % ZSK_TIMER_GRID_MS == 0, "a second is a whole number of grid steps");
  Net net;
  zeltsk_socket_t *l = net.Listen();
  const uint64_t base = (mgr_now(net.srv) / 8 + 1) * 8;
  struct Row {
    uint64_t now, delay, expires;  // relative to base, a grid point
  };
  const Row rows[] = {
      {1000, 1000, 2000}, {1001, 1000, 2008}, {1007, 1000, 2008}, {1008, 1000, 2008},
      {1003, 500, 1504},  {1003, 499, 1502},  {1003, 20, 1023},   {1000, 0, 1000},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "now " << r.now << " delay " << r.delay);
    zsk_timer_arm_lazy(&l->stats_tmr, base + r.now, r.delay);
    EXPECT_EQ(l->stats_tmr.node.expires, base + r.expires);
  }
  zsk_timer_disarm(&l->stats_tmr);
  net.CloseAll({l});
}

// The periodic timers of an idle connection (the inactivity check and the
// receiver's periodic work) stay on the grid as they re-arm themselves.
TEST(LazyTimer, AnIdleConnectionsPeriodicTimersStayOnTheGrid) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  net.RunFor(3000);
  for (zeltsk_socket_t *s : {k.c, k.child}) {
    SCOPED_TRACE(s->prefix);
    for (zsk_timer_t *t : {&s->inactivity_tmr, &s->rx.periodic_timer}) {
      SCOPED_TRACE(t->name);
      ASSERT_TRUE(zsk_timer_armed(t));
      EXPECT_EQ(t->node.expires % ZSK_TIMER_GRID_MS, 0u) << t->node.expires;
      EXPECT_GT(t->node.expires, net.wire.now);
    }
  }
  net.CloseAll({k.c, k.child, k.l});
}

}  // namespace
}  // namespace zsk
