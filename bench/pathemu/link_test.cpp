#include "link.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace pathemu {
namespace {

constexpr uint64_t kMs = 1'000'000;

// Offers a packet of `len` bytes filled with `tag`; returns false when the
// pool is empty.
bool offer(Link &link, uint64_t now, size_t len, uint8_t tag = 0) {
  uint8_t *buf = link.reserve();
  if (!buf) return false;
  std::memset(buf, tag, len);
  link.offer(now, len);
  return true;
}

struct Released {
  uint64_t at;
  size_t len;
  uint8_t tag;
};

// Releases everything due by `until`, stepping time in 10 us turns as the
// event loop would, and records when each packet left.
std::vector<Released> drain(Link &link, uint64_t from, uint64_t until) {
  std::vector<Released> out;
  for (uint64_t t = from; t <= until; t += 10'000) {
    size_t len = 0;
    while (const uint8_t *p = link.pop_due(t, &len)) {
      out.push_back({t, len, p[0]});
      link.done(true);
    }
  }
  return out;
}

TEST(Link, SerialisesAtTheRateThenAddsTheDelay) {
  LinkParams p;
  p.rate_bps = 10'000'000;  // 1,250 bytes take 1 ms
  p.delay_ns = 20 * kMs;
  Link link(p, 64, 2048, 1);
  for (uint8_t i = 0; i < 3; i++) ASSERT_TRUE(offer(link, 0, 1250, i));
  // A packet offered once the link is idle again starts at once.
  ASSERT_TRUE(offer(link, 10 * kMs, 1250, 3));
  const auto out = drain(link, 0, 40 * kMs);
  ASSERT_EQ(out.size(), 4u);
  const uint64_t want[] = {21 * kMs, 22 * kMs, 23 * kMs, 31 * kMs};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(out[i].at, want[i]) << i;
    EXPECT_EQ(out[i].tag, i) << i;
    EXPECT_EQ(out[i].len, 1250u);
  }
  EXPECT_EQ(link.counters().tx_pkts.get(), 4u);
  EXPECT_EQ(link.counters().tx_bytes.get(), 5000u);
}

TEST(Link, DropTailQueueCountsBytesWaitingForTheLink) {
  LinkParams p;
  p.rate_bps = 10'000'000;
  p.queue_bytes = 3000;
  Link link(p, 64, 2048, 1);
  // Two packets fit (2,500 bytes), the third would make 3,750.
  EXPECT_TRUE(offer(link, 0, 1250));
  EXPECT_TRUE(offer(link, 0, 1250));
  EXPECT_TRUE(offer(link, 0, 1250));
  EXPECT_EQ(link.counters().drop_queue.get(), 1u);
  EXPECT_EQ(link.backlog(0), 2500u);
  // After 1 ms one packet has left the queue: room for one more.
  EXPECT_EQ(link.backlog(kMs), 1250u);
  EXPECT_TRUE(offer(link, kMs, 1250));
  EXPECT_TRUE(offer(link, kMs, 1250));
  EXPECT_EQ(link.counters().drop_queue.get(), 2u);
  EXPECT_EQ(link.counters().queue_max_bytes.get(), 2500u);
  EXPECT_EQ(drain(link, 0, 10 * kMs).size(), 3u);
}

TEST(Link, LossRatesStayWithinStatisticalBounds) {
  struct Case {
    double loss, burst_enter, burst_len;
    double want_rate;    // expected share of packets lost
    double want_bursts;  // expected mean run of consecutive losses (0: skip)
  };
  // Bursts: entering with q and leaving with 1/L gives a lost share of
  // L*q / (1 + (L-1)*q) when nothing else is lost.
  const Case cases[] = {
      {0.0, 0, 1, 0.0, 0},
      {0.01, 0, 1, 0.01, 0},
      {0.10, 0, 1, 0.10, 0},
      {0.0, 0.01, 5, 5 * 0.01 / (1 + 4 * 0.01), 5},
  };
  for (const Case &c : cases) {
    LinkParams p;
    p.loss = c.loss;
    p.burst_enter = c.burst_enter;
    p.burst_len = c.burst_len;
    Link link(p, 8, 128, 7);
    constexpr int kN = 200'000;
    int lost = 0, runs = 0;
    bool prev_lost = false;
    for (int i = 0; i < kN; i++) {
      const uint64_t before = link.counters().drop_loss.get();
      ASSERT_TRUE(offer(link, 0, 100));
      const bool now_lost = link.counters().drop_loss.get() != before;
      if (now_lost) {
        lost++;
        if (!prev_lost) runs++;
      } else {
        size_t len;
        ASSERT_NE(link.pop_due(0, &len), nullptr);
        link.done(true);
      }
      prev_lost = now_lost;
    }
    // Five standard deviations of a binomial count (bursts add variance, so
    // their bound is wider).
    const double sd = std::sqrt(kN * c.want_rate * (1 - c.want_rate));
    const double slack = (c.want_bursts > 0 ? 3 : 1) * 5 * sd + 1;
    EXPECT_NEAR(lost, kN * c.want_rate, slack) << "loss=" << c.loss << " burst=" << c.burst_enter;
    if (c.want_bursts > 0) {
      EXPECT_NEAR(double(lost) / runs, c.want_bursts, 0.5);
    }
  }
}

TEST(Link, ReordersAndDuplicatesWithoutCorruptingPackets) {
  LinkParams p;
  p.delay_ns = 5 * kMs;
  p.reorder = 0.3;
  p.reorder_ns = 2 * kMs;
  p.dup = 0.2;
  Link link(p, 4096, 2048, 3);
  constexpr int kN = 1000;
  for (int i = 0; i < kN; i++) {
    uint8_t *buf = link.reserve();
    ASSERT_NE(buf, nullptr);
    const size_t len = 40 + i % 1400;
    for (size_t j = 0; j < len; j++) buf[j] = static_cast<uint8_t>(i + j);
    link.offer(uint64_t(i) * 10'000, len);
  }
  std::vector<int> seen(kN, 0);
  int inversions = 0, last = -1;
  for (uint64_t t = 0; link.in_flight() > 0; t += 10'000) {
    size_t len = 0;
    while (const uint8_t *pkt = link.pop_due(t, &len)) {
      const int i = int(len - 40);  // lengths are unique below 1,400 packets
      ASSERT_TRUE(i >= 0 && i < kN);
      for (size_t j = 0; j < len; j++) ASSERT_EQ(pkt[j], static_cast<uint8_t>(i + j));
      seen[i]++;
      if (i < last) inversions++;
      last = std::max(last, i);
      link.done(true);
    }
  }
  const auto &c = link.counters();
  EXPECT_EQ(c.tx_pkts.get(), kN + c.dup.get());
  EXPECT_NEAR(double(c.dup.get()), 0.2 * kN, 70);
  EXPECT_NEAR(double(c.reordered.get()), 0.3 * kN, 80);
  EXPECT_GT(inversions, 0);
  for (int i = 0; i < kN; i++) ASSERT_TRUE(seen[i] == 1 || seen[i] == 2) << i;
}

TEST(Link, FullPoolRefusesBuffersUntilOneIsReleased) {
  Link link(LinkParams{}, 2, 256, 1);
  EXPECT_TRUE(offer(link, 0, 100));
  EXPECT_TRUE(offer(link, 0, 100));
  EXPECT_EQ(link.reserve(), nullptr);
  link.drop_unbuffered(100);
  EXPECT_EQ(link.counters().drop_pool.get(), 1u);
  EXPECT_EQ(link.counters().rx_pkts.get(), 3u);
  size_t len = 0;
  ASSERT_NE(link.pop_due(0, &len), nullptr);
  link.done(false);  // refused by the far device
  EXPECT_EQ(link.counters().drop_error.get(), 1u);
  EXPECT_NE(link.reserve(), nullptr);
}

}  // namespace
}  // namespace pathemu
