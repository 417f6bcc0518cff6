/*
 * Tests for the descriptor sets and the wait of oxselect.h: membership and max_fd bookkeeping,
 * reuse of the member list, argument checks, readiness on a connected socket pair, wait errors and
 * high descriptor numbers. Set zeroes its set on construction and finishes it on destruction, so a
 * test left early by a failed ASSERT still releases the list. Members stay in a set across waits,
 * while ready_max and ox_select_fd_isset follow the latest wait, so later steps of a test build on
 * earlier ones.
 */
#include "oxplatform/oxselect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "oxplatform/oxassert.h"

namespace {

// Owns both ends of a connected stream pair. A test that closes an end itself must put -1 in its
// slot, or the destructor closes that number a second time.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

struct Set {
  ox_select_set_t s;
  Set() { ox_select_fd_zero(&s); }
  ~Set() { ox_select_fd_fini(&s); }
};

const ox_timeval_t kNoWait = {0, 0};

TEST(OxSelect, MembersAndMaxFd) {
  Set set;
  EXPECT_EQ(-1, set.s.max_fd);
  EXPECT_EQ(-1, set.s.ready_max);
  struct Step {
    bool add;
    int fd;
    int max_after;
  } steps[] = {{true, 5, 5},  {true, 9, 9},  {true, 7, 9},  {true, 9, 9},
               {false, 9, 7}, {false, 4, 7}, {false, 7, 5}, {false, 5, -1}};
  // The second add of 9 creates no second membership: one clear of 9 already drops the maximum to
  // 7. Clearing 4, which was never added, returns 0 and changes nothing.
  for (const auto &st : steps) {
    SCOPED_TRACE(testing::Message() << (st.add ? "add " : "clear ") << st.fd);
    EXPECT_EQ(0, st.add ? ox_select_fd_set(st.fd, &set.s) : ox_select_fd_clr(st.fd, &set.s));
    EXPECT_EQ(st.max_after, set.s.max_fd);
    EXPECT_EQ(st.add ? 1 : 0, ox_select_fd_isset(st.fd, &set.s))
        << "a member counts as ready until the first wait";
  }
  EXPECT_EQ(0u, set.s.count);
}

// Zeroing and refilling a set each pass (as a wait loop does) keeps one
// member list: nothing leaks (the sanitizer build checks) and nothing is
// allocated again. Memory that never held a set owns nothing.
TEST(OxSelect, ZeroKeepsTheMemberListForTheNextPass) {
  Set set;
  struct pollfd *list = nullptr;
  for (int pass = 0; pass < 3; pass++) {
    ASSERT_EQ(0, ox_select_fd_zero(&set.s));
    EXPECT_EQ(0u, set.s.count);
    EXPECT_EQ(-1, set.s.max_fd);
    EXPECT_EQ(0, ox_select_fd_isset(40, &set.s));
    // Adds 34 members, 100 down to 1. They need not be open descriptors, because no wait is made
    // on them.
    for (int fd = 100; fd > 0; fd -= 3) ASSERT_EQ(0, ox_select_fd_set(fd, &set.s));
    EXPECT_EQ(100, set.s.max_fd);
    if (pass == 0) list = set.s.members;
    EXPECT_EQ(list, set.s.members) << "pass " << pass;
  }
  ox_select_set_t garbage;
  // Fills the fields, the members pointer included, with non-zero bytes that the zeroing must not
  // mistake for a list to free or reuse.
  memset(&garbage, 0xA5, sizeof garbage);
  ASSERT_EQ(0, ox_select_fd_zero(&garbage));
  EXPECT_EQ(nullptr, garbage.members);
  EXPECT_EQ(0, ox_select_fd_set(3, &garbage));
  ox_select_fd_fini(&garbage);
  ox_select_fd_fini(&garbage);  // a finished set owns nothing any more
}

TEST(OxSelect, ArgumentChecks) {
  int count = 7;
  EXPECT_EQ(EINVAL, ox_select_fd_zero(nullptr));
  EXPECT_EQ(EINVAL, ox_select(nullptr, nullptr, nullptr, &kNoWait, nullptr));
  Set set;
  EXPECT_EQ(EINVAL, ox_select_fd_set(-1, &set.s));
  EXPECT_EQ(0, ox_select_fd_isset(3, nullptr));
  EXPECT_EQ(0, ox_select_fd_atidx(3, nullptr));
  EXPECT_EQ(0, ox_select_fd_atidx(3, &set.s)) << "no wait reported anything yet";

  // With the asserts switched off, bad arguments still return EINVAL and each call is counted as
  // skipped, hence plus 2 below. The switch is global, so it is set back to 1 for the tests that
  // follow.
  g_ox_asserts_active = 0;
  const int skipped = g_ox_asserts_skipped;
  EXPECT_EQ(EINVAL, ox_select_fd_zero(nullptr));
  EXPECT_EQ(EINVAL, ox_select_fd_set(-3, &set.s));
  EXPECT_EQ(skipped + 2, g_ox_asserts_skipped);
  g_ox_asserts_active = 1;
  EXPECT_EQ(7, count);
}

TEST(OxSelect, ReadinessOverSocketPair) {
  Pair p;
  Set rd, wr;
  ASSERT_EQ(0, ox_select_fd_set(p.fd[0], &rd.s));
  ASSERT_EQ(0, ox_select_fd_set(p.fd[1], &rd.s));
  int count = -5;

  // Nothing to read: the wait times out, nothing is ready.
  ox_timeval_t tmo = {0, 1000};
  ASSERT_EQ(0, ox_select(&rd.s, nullptr, nullptr, &tmo, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(-1, rd.s.ready_max);
  EXPECT_EQ(0, ox_select_fd_isset(p.fd[0], &rd.s));
  EXPECT_EQ(0, tmo.tv_sec);
  EXPECT_EQ(1000, tmo.tv_usec) << "the caller's time-out is never changed";

  // Data on fd[1]'s side makes fd[0] readable; both ends are writable.
  ASSERT_EQ(1, write(p.fd[1], "x", 1));
  ASSERT_EQ(0, ox_select_fd_set(p.fd[0], &wr.s));
  ASSERT_EQ(0, ox_select_fd_set(p.fd[1], &wr.s));
  tmo = {5, 0};
  ASSERT_EQ(0, ox_select(&rd.s, &wr.s, nullptr, &tmo, &count));
  // The count adds up over the sets: fd[0] readable plus both ends writable makes 3.
  EXPECT_EQ(3, count);
  EXPECT_EQ(1, ox_select_fd_isset(p.fd[0], &rd.s));
  EXPECT_EQ(0, ox_select_fd_isset(p.fd[1], &rd.s));
  EXPECT_EQ(p.fd[0], rd.s.ready_max);
  EXPECT_EQ(1, ox_select_fd_isset(p.fd[1], &wr.s));
  EXPECT_EQ(std::max(p.fd[0], p.fd[1]), wr.s.ready_max);
  EXPECT_EQ(5, ox_select_fd_atidx(5, &rd.s));

  // Once drained, the next wait no longer reports fd[0].
  char c;
  ASSERT_EQ(1, read(p.fd[0], &c, 1));
  // rd is not refilled here: unlike select, the wait leaves the membership alone.
  ASSERT_EQ(0, ox_select(&rd.s, nullptr, nullptr, &kNoWait, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(0, ox_select_fd_isset(p.fd[0], &rd.s));

  // The peer's close is readable (end of stream), as with select.
  close(p.fd[1]);
  // A closed descriptor must leave the set before the next wait, which would otherwise fail with
  // EBADF as in ErrorsOfTheWait.
  ASSERT_EQ(0, ox_select_fd_clr(p.fd[1], &rd.s));
  p.fd[1] = -1;
  ASSERT_EQ(0, ox_select(&rd.s, nullptr, nullptr, &kNoWait, &count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(1, ox_select_fd_isset(p.fd[0], &rd.s));
}

TEST(OxSelect, ErrorsOfTheWait) {
  Set rd;
  int count = 0;
  int fd = dup(0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ox_select_fd_set(fd, &rd.s));
  close(fd);
  EXPECT_EQ(EBADF, ox_select(&rd.s, nullptr, nullptr, &kNoWait, &count));
  // After a failed wait the member no longer counts as ready, although it did before the first
  // wait.
  EXPECT_EQ(0, ox_select_fd_isset(fd, &rd.s));

  Set empty;
  // 1000000 microseconds is a full second, one past the largest valid tv_usec.
  const ox_timeval_t bad = {0, 1000000};
  EXPECT_EQ(EINVAL, ox_select(&empty.s, nullptr, nullptr, &bad, &count));
  // No sets and a short time-out: a plain wait.
  const ox_timeval_t shortwait = {0, 100};
  EXPECT_EQ(0, ox_select(nullptr, nullptr, nullptr, &shortwait, &count));
  EXPECT_EQ(0, count);
}

// The transport's receive thread waits on descriptors of any number.
TEST(OxSelect, DescriptorAboveTheOldLimit) {
  rlimit old{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
  if (old.rlim_max < 1200) GTEST_SKIP() << "hard descriptor limit below 1200";
  // The soft limit must exceed 1100 for the F_DUPFD_CLOEXEC call below to hand out such a number,
  // and it cannot be set above the hard limit.
  rlimit raised = old;
  raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, 1200);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));

  Pair p;
  const int high = fcntl(p.fd[0], F_DUPFD_CLOEXEC, 1100);
  ASSERT_GE(high, 1100);
  Set rd;
  ASSERT_EQ(0, ox_select_fd_set(p.fd[0], &rd.s));
  ASSERT_EQ(0, ox_select_fd_set(high, &rd.s));
  EXPECT_EQ(high, rd.s.max_fd);
  ASSERT_EQ(1, write(p.fd[1], "x", 1));
  int count = 0;
  ASSERT_EQ(0, ox_select(&rd.s, nullptr, nullptr, &kNoWait, &count));
  // high duplicates fd[0], so the single byte makes both numbers readable.
  EXPECT_EQ(2, count);
  EXPECT_EQ(1, ox_select_fd_isset(high, &rd.s));
  EXPECT_EQ(high, rd.s.ready_max);
  close(high);
  setrlimit(RLIMIT_NOFILE, &old);
}

TEST(OxSelect, ManyMembersGrowTheList) {
  Set rd;
  for (int fd = 2000; fd > 0; fd -= 3) ASSERT_EQ(0, ox_select_fd_set(fd, &rd.s));
  EXPECT_EQ(2000, rd.s.max_fd);
  // Stops before 2, so one of the 667 members remains. Each clear removes the current maximum,
  // which forces max_fd to be found anew.
  for (int fd = 2000; fd > 2; fd -= 3) ASSERT_EQ(0, ox_select_fd_clr(fd, &rd.s));
  EXPECT_EQ(2, rd.s.max_fd);
  EXPECT_EQ(1, ox_select_fd_isset(2, &rd.s));
  EXPECT_EQ(0, ox_select_fd_isset(5, &rd.s));
}

}  // namespace
