// The figures the receiver hands its network rate module: send, receive and
// loss rates over the update and over windows of more than 25 ms, the loss
// percentage and the smoothed receive rate, against a worked trace.
#include "rx.h"

#include <gtest/gtest.h>

#include "mgr.h"
#include "sock.h"

namespace zsk {
namespace {

TEST(RxRateStats, WorkedTrace) {
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  ASSERT_NE(m, nullptr);
  zeltsk_socket_t *s = zeltsk_create(m);
  ASSERT_NE(s, nullptr);
  {
    SockLock lock(s);
    rx_t *rx = &s->rx;
    // 1,480 bytes a packet on the wire: a block of 1,452 and 28 of IPv4/UDP.
    s->in_block_sz = 1452;
    s->overhead = 28;
    rx->rate_params.target = 100'000'000;
    rtt_init(&rx->net_rtt, RTT_KIND_NET, 10, s->prefix);
    struct Step {
      // dt is the time since the last update (us); the counts grow by these.
      uint64_t dt, packets, missing, peer_sent;
      // What the module reads afterwards.
      uint64_t send_rate, recv_rate_cur, recv_rate, loss_rate, recv_rate_avg;
      float loss_pct;
    };
    const Step steps[] = {
        // 60 sent and 50 received in 10 ms; no window closed yet, so the
        // smoothing takes the previous window's rate, none.
        {10'000, 50, 0, 60, 71'040'000, 59'200'000, 0, 0, 0, 0.0f},
        // The window closes at 30 ms: 150 received and 10 found missing in
        // it, 6.25 % of the 160. Nothing new was sent: the send rate stays.
        {20'000, 100, 10, 0, 71'040'000, 59'200'000, 59'200'000, 3'946'666, 592'000, 6.25f},
        // Faster than the target: both receive rates are held to it, and the
        // smoothed rate moves a hundredth of the way.
        {30'000, 300, 0, 0, 71'040'000, 100'000'000, 100'000'000, 0, 1'586'080, 0.0f},
        // A window still open (10 ms) smooths toward the last window's rate;
        // the 20 packets the peer sent count over the 60 ms since the send
        // rate last moved.
        {10'000, 10, 5, 20, 3'946'666, 11'840'000, 100'000'000, 0, 2'570'219, 0.0f},
    };
    for (const Step &st : steps) {
      SCOPED_TRACE(testing::Message() << "after " << st.dt << " us");
      s->rx_stats.blk_tot += st.packets;
      s->rx_stats.blk_missing += st.missing;
      rx->peer_sent += st.peer_sent;
      rx_rate_stats_update(rx, st.dt);
      const zelt_rate_stats_t &rc = rx->rate_stats.rc;
      EXPECT_EQ(rc.send_rate, st.send_rate);
      EXPECT_EQ(rc.recv_rate_cur, st.recv_rate_cur);
      EXPECT_EQ(rc.recv_rate, st.recv_rate);
      EXPECT_EQ(rc.loss_rate, st.loss_rate);
      EXPECT_EQ(rc.recv_rate_avg, st.recv_rate_avg);
      EXPECT_FLOAT_EQ(rc.loss_pct, st.loss_pct);
    }
    // The maxima keep the largest figures seen.
    const zelt_rate_stats_t &rc = rx->rate_stats.rc;
    EXPECT_EQ(rc.max_send_rate, 71'040'000u);
    EXPECT_EQ(rc.max_recv_rate_cur, 100'000'000u);
    EXPECT_EQ(rc.max_loss_rate, 3'946'666u);
    EXPECT_FLOAT_EQ(rc.max_loss_pct, 6.25f);
  }
  zeltsk_close(s);
  zeltsk_mgr_dispose(&m);
}

}  // namespace
}  // namespace zsk
