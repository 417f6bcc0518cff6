#include "mem_policy.h"

#include <gtest/gtest.h>

namespace zsk {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
using P = mem_pressure_t;
using S = zsk_standing_t;

// Behind: something waited a second for the user, and more than the floor
// waits; what is within the floor never holds a direction back.
TEST(Policy, StandingIsWhetherWhatWaitsHasWaitedASecond) {
  struct Case {
    const char *name;
    bool stale;
    uint64_t waiting;
    S want;
  };
  const Case cases[] = {
      {"fresh", false, 8 * kMiB, S::kKeepsUp},
      {"stale", true, ZSK_WIN_FLOOR + 1, S::kBehind},
      {"stale within the floor", true, ZSK_WIN_FLOOR, S::kKeepsUp},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zsk_policy_standing(c.stale, c.waiting, ZSK_WIN_FLOOR), c.want);
  }
}

// With no pressure only the window bounds a direction, and any may grow;
// under pressure those that are behind are held to their floor and only
// those that keep up grow; over the budget every direction is held to its
// floor and none grows. What is within the floor is always let in. A sender
// holds 7.7 MB beyond its window (at blocks of 1,452 bytes) where a block is
// let in only within it, and takes a write, whatever its size, while what it
// holds is below that.
TEST(Policy, PressureHoldsThoseThatDoNotKeepUpToTheirFloor) {
  constexpr uint64_t kWindow = 8 * kMiB;
  constexpr uint32_t kBlock = 1452;
  constexpr uint64_t kSend = kWindow + 7'689'792;
  struct Case {
    S s;
    P p;
    bool grows;
    uint64_t limit;
    uint64_t send_limit;
  };
  const Case cases[] = {
      {S::kKeepsUp, P::kNone, true, kWindow, kSend},
      {S::kBehind, P::kNone, true, kWindow, kSend},
      {S::kKeepsUp, P::kPressure, true, kWindow, kSend},
      {S::kBehind, P::kPressure, false, ZSK_WIN_FLOOR, ZSK_WIN_FLOOR},
      {S::kKeepsUp, P::kOver, false, ZSK_WIN_FLOOR, ZSK_WIN_FLOOR},
      {S::kBehind, P::kOver, false, ZSK_WIN_FLOOR, ZSK_WIN_FLOOR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "standing " << static_cast<int>(c.s) << ", pressure " << static_cast<int>(c.p));
    EXPECT_EQ(zsk_policy_may_grow(c.s, c.p), c.grows);
    EXPECT_EQ(zsk_policy_limit(kWindow, ZSK_WIN_FLOOR, c.s, c.p), c.limit);
    EXPECT_TRUE(zsk_policy_admits(c.limit, kWindow, ZSK_WIN_FLOOR, c.s, c.p));
    EXPECT_FALSE(zsk_policy_admits(c.limit + 1, kWindow, ZSK_WIN_FLOOR, c.s, c.p));
    EXPECT_TRUE(zsk_policy_admits(ZSK_WIN_FLOOR, kWindow, ZSK_WIN_FLOOR, c.s, c.p));
    EXPECT_EQ(zsk_policy_send_limit(kWindow, ZSK_WIN_FLOOR, kBlock, c.s, c.p), c.send_limit);
    EXPECT_TRUE(zsk_policy_takes_write(c.send_limit - 1, kWindow, ZSK_WIN_FLOOR, kBlock, c.s, c.p));
    EXPECT_FALSE(zsk_policy_takes_write(c.send_limit, kWindow, ZSK_WIN_FLOOR, kBlock, c.s, c.p));
  }
}

}  // namespace
}  // namespace zsk
