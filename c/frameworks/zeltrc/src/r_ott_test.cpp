#include "zeltrc/r_ott.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"
#include "rate_modules.h"

namespace {

// A sender's estimator fed with observation i at send time 1000 + 1000 i and
// receive time send + d(i).
struct Feed {
  r_ott_t o{};
  Feed() { EXPECT_EQ(r_ott_init(&o, 0), 0); }
  ~Feed() { r_ott_fini(&o); }
  void Add(int from, int to, const std::function<int(int)> &transit) {
    for (int i = from; i < to; ++i) {
      const uint32_t send = 1000 + 1000 * static_cast<uint32_t>(i);
      r_ott_record_new(&o, send, send + transit(i));
      r_ott_update(&o);
    }
  }
};

TEST(ROtt, FirstRingOnlyAdvances) {
  Feed f;
  f.Add(0, 300, [](int i) { return 50 + i; });
  EXPECT_EQ(f.o.count, 300u);
  EXPECT_EQ(f.o.head, 0);
  EXPECT_EQ(r_ott_get_cur(&f.o), 0);
  EXPECT_EQ(r_ott_get_min(&f.o), 0);
  EXPECT_EQ(r_ott_get_skew(&f.o), 0);
}

TEST(ROtt, SkewFromTheLowerHull) {
  // The receiver's clock gains 1 ms per second: transit grows 0.001 per ms of
  // sender time. The first re-estimation averages the raw 0.001 with the
  // previous raw value 0, the second brings it to 0.001.
  Feed f;
  f.Add(0, 301, [](int i) { return 50 + i; });
  EXPECT_FLOAT_EQ(r_ott_get_skew(&f.o), 0.0005f);
  EXPECT_FLOAT_EQ(f.o.skew_raw, 0.001f);
  EXPECT_EQ(f.o.ref_send, 2000u);
  EXPECT_EQ(f.o.last_estimate, 301000u);
  // The oldest observation (51) is the minimum; the newest, corrected by
  // trunc(299000 x 0.0005) = 149 ms, shows 350 - 149.
  EXPECT_EQ(r_ott_get_min(&f.o), 51);
  EXPECT_EQ(r_ott_get_cur(&f.o), 201);
  f.Add(301, 332, [](int i) { return 50 + i; });
  EXPECT_FLOAT_EQ(r_ott_get_skew(&f.o), 0.001f);
}

TEST(ROtt, LongestHullEdgeWins) {
  // One observation dips 20 ms below the line: the hull is oldest -> dip ->
  // newest, and the longer edge (dip to newest, 150 s) gives the skew.
  Feed f;
  f.Add(0, 301, [](int i) { return i == 150 ? 180 : 50 + i; });
  EXPECT_FLOAT_EQ(f.o.skew_raw, 170.0f / 150000.0f);
  // The estimation leaves every slot but the newest ready for the next one.
  EXPECT_EQ(f.o.ring[150].on_hull, 0);
  EXPECT_EQ(f.o.ring[150].next, -1);
  EXPECT_EQ(f.o.ring[150].valid, 1);
}

TEST(ROtt, PointsTooCloseGiveNoSkew) {
  ztest::LogLines log(1);
  r_ott_t o{};
  ASSERT_EQ(r_ott_init(&o, 0), 0);
  for (int i = 0; i < 301; ++i) {
    r_ott_record_new(&o, 40000, 40050);
    r_ott_update(&o);
  }
  EXPECT_EQ(r_ott_get_skew(&o), 0);
  EXPECT_EQ(log.Count("unable to detect skew, points too close"), 1);
  r_ott_fini(&o);
}

TEST(ROtt, SkewOffAndMissingRing) {
  r_ott_t off{};
  ASSERT_EQ(r_ott_init(&off, 1), 0);
  EXPECT_EQ(off.estimate_skew, 0u);
  for (int i = 0; i < 301; ++i) {
    r_ott_record_new(&off, 1000 + 1000 * i, 1050 + 1001 * i);
    r_ott_update(&off);
  }
  EXPECT_EQ(r_ott_get_skew(&off), 0);
  EXPECT_EQ(r_ott_get_cur(&off), 350);
  r_ott_fini(&off);
  r_ott_fini(&off);
  r_ott_fini(nullptr);

  // Without memory the estimator reports the failure and every call is
  // harmless.
  ztest::LogLines log(1);
  r_ott_t none{};
  {
    ztest::FailAllocs fail(0);
    EXPECT_EQ(r_ott_init(&none, 0), -1);
  }
  EXPECT_EQ(log.Count("Cannot allocate memory for r_ott list !"), 1);
  r_ott_record_new(&none, 1, 2);
  r_ott_update(&none);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(r_ott_get_cur(nullptr), 0);
}

}  // namespace
