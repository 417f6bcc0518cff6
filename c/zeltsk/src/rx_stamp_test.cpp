#include "rx_stamp.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>

namespace zsk {
namespace {

constexpr uint64_t kSec = 1'000'000'000;

// Control data of control messages, laid out as the system lays them out.
struct Ctrl {
  alignas(cmsghdr) char buf[256] = {};
  size_t len = 0;
  void Add(int level, int type, const void *data, size_t n) {
    auto *c = reinterpret_cast<cmsghdr *>(buf + len);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(n);
    memcpy(CMSG_DATA(c), data, n);
    len += CMSG_SPACE(n);
  }
  msghdr Header(size_t cut = 0) {
    msghdr h{};
    h.msg_control = buf;
    h.msg_controllen = len - cut;
    return h;
  }
};

// The stamp is found wherever it lies among the control messages a read
// brings; a message without one, or whose control data was cut before it,
// or one no system writes, has none.
TEST(RxStamp, FoundAmongTheControlMessagesOfARead) {
  const timespec at{1'700'000'000, 123'456'789};
  const uint64_t at_ns = 1'700'000'000 * kSec + 123'456'789;
  const int seg = 1200;
  const in_pktinfo pi{};
  struct Row {
    const char *name;
    bool before;  // the segment size and packet info come first
    bool stamp;
    timespec value;
    size_t cut;  // bytes cut off the end of the control data
    uint64_t want;
  };
  const Row rows[] = {
      {"alone", false, true, at, 0, at_ns},
      {"after the segment size and the packet info", true, true, at, 0, at_ns},
      {"none", true, false, at, 0, 0},
      {"cut short", false, true, at, 8, 0},
      {"before the epoch", false, true, timespec{-1, 0}, 0, 0},
      {"nanoseconds out of range", false, true, timespec{5, 1'000'000'000}, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Ctrl c;
    if (r.before) {
      c.Add(IPPROTO_UDP, 104, &seg, sizeof seg);
      c.Add(IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi);
    }
    if (r.stamp) c.Add(SOL_SOCKET, SCM_TIMESTAMPNS, &r.value, sizeof r.value);
    const msghdr h = c.Header(r.cut);
    EXPECT_EQ(rx_stamp_of(&h), r.want);
  }
  const msghdr none{};
  EXPECT_EQ(rx_stamp_of(&none), 0u);
}

// A datagram's wait is its stamp's age when the read returned, never longer
// than the bound the caller knows of (the time since its socket was last
// found empty), and none when the stamp is missing or the clock was set
// back after it.
TEST(RxStamp, AWaitIsTheStampsAgeWithinTheBound) {
  struct Row {
    const char *name;
    uint64_t stamp_ns, clock_ns, bound_us, want_us;
  };
  const Row rows[] = {
      {"read as it came", 5 * kSec, 5 * kSec, 1'000'000, 0},
      {"waited 30 ms", 5 * kSec - 30'000'000, 5 * kSec, 1'000'000, 30'000},
      {"no stamp", 0, 5 * kSec, 1'000'000, 0},
      {"the clock set back after the stamp", 5 * kSec + 1, 5 * kSec, 1'000'000, 0},
      {"the clock set on an hour after the stamp", 3600 * kSec, 7200 * kSec, 1'000'000, 1'000'000},
      {"a socket not yet found empty", 5 * kSec - 30'000'000, 5 * kSec, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(rx_stamp_wait_us(r.stamp_ns, r.clock_ns, r.bound_us), r.want_us);
  }
}

}  // namespace
}  // namespace zsk
