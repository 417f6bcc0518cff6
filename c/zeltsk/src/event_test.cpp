/*
 * Drives a readiness pair through runs of set and clear calls, then compares what poll reports on
 * the user end with the pair's own flags. The fixture opens a fresh pair for each test and mode,
 * and alters the descriptors' numbers or blocking mode before the test body runs. A separate test
 * covers closing a pair that was never opened, and closing one twice.
 */
#include "event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zsk {
namespace {

struct Ready {
  bool r, w;
  bool operator==(const Ready &) const = default;
};

Ready ready(int fd) {
  pollfd p{fd, POLLIN | POLLOUT, 0};
  // A poll result of 0 is fine here: it means the descriptor is neither readable nor writable.
  EXPECT_EQ(poll(&p, 1, 0) >= 0, true);
  return {(p.revents & POLLIN) != 0, (p.revents & POLLOUT) != 0};
}

// Moves a descriptor to number at least min and closes the old one.
int move_up(int fd, int min) {
  // The duplicate refers to the same open socket, so closing the old number does not disconnect
  // the pair.
  const int hi = fcntl(fd, F_DUPFD_CLOEXEC, min);
  close(fd);
  return hi;
}

enum class Mode { Plain, HighNumbers, NonBlockingUser };

class FdevPair : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    fdev_init(&fd_);
    ASSERT_EQ(fdev_open(&fd_), 0);
    if (GetParam() == Mode::HighNumbers) {
      rlimit rl{};
      getrlimit(RLIMIT_NOFILE, &rl);
      if (rl.rlim_max < 1200) GTEST_SKIP() << "descriptor limit below 1,200";
      // F_DUPFD fails when its minimum is not below the soft limit, so the limit is raised first,
      // no further than the hard one. It stays raised for the rest of the process.
      if (rl.rlim_cur < 1200) {
        rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
      }
      // Both ends land above 1023, the highest number a select() set usually holds.
      fd_.user = move_up(fd_.user, 1100);
      fd_.internal = move_up(fd_.internal, 1100);
      ASSERT_GE(fd_.user, 1100);
    }
    if (GetParam() == Mode::NonBlockingUser)
      fcntl(fd_.user, F_SETFL, fcntl(fd_.user, F_GETFL) | O_NONBLOCK);
  }
  // Also runs when SetUp skips, so the pair opened before the limit check is still closed.
  void TearDown() override { fdev_fini(&fd_); }
  fdev_t fd_;
};

TEST_P(FdevPair, Sequences) {
  using Op = int (*)(fdev_t *);
  struct Row {
    std::vector<Op> ops;
    Ready want;
  };
  const Row rows[] = {
      {{}, {false, false}},
      {{fdev_set_r}, {true, false}},
      {{fdev_set_r, fdev_set_r}, {true, false}},
      {{fdev_set_r, fdev_clr_r}, {false, false}},
      {{fdev_set_r, fdev_clr_r, fdev_clr_r, fdev_set_r}, {true, false}},
      {{fdev_set_w}, {false, true}},
      {{fdev_set_w, fdev_set_w}, {false, true}},
      {{fdev_set_w, fdev_clr_w}, {false, false}},
      {{fdev_set_w, fdev_clr_w, fdev_set_w}, {false, true}},
      {{fdev_set_w, fdev_set_r}, {true, true}},
      {{fdev_clr_r, fdev_clr_w}, {false, false}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    // Back to the initial state between rows.
    ASSERT_EQ(fdev_clr_r(&fd_), 0);
    ASSERT_EQ(fdev_clr_w(&fd_), 0);
    ASSERT_EQ(ready(fd_.user), (Ready{false, false}));
    for (Op op : rows[i].ops) EXPECT_EQ(op(&fd_), 0);
    EXPECT_EQ(ready(fd_.user), rows[i].want);
    EXPECT_EQ(fd_.readable, rows[i].want.r ? 1 : 0);
    EXPECT_EQ(fd_.writable, rows[i].want.w ? 1 : 0);
    if (rows[i].want.r) {
      // FIONREAD counts the unread bytes, so a second set that sent again would show 2048 here.
      int queued = 0;
      ioctl(fd_.user, FIONREAD, &queued);
      EXPECT_EQ(queued, FDEV_MSG_LEN);  // one message, however often set
    }
  }
}

TEST_P(FdevPair, ClearWithoutMessageGivesUpAndResynchronises) {
  // Someone else took the message: the clear must neither spin nor block.
  ASSERT_EQ(fdev_set_r(&fd_), 0);
  char buf[FDEV_MSG_LEN];
  ASSERT_EQ(recv(fd_.user, buf, sizeof buf, MSG_DONTWAIT), FDEV_MSG_LEN);
  // The flag is still 1, so the clear tries to receive, finds nothing on each attempt, and after
  // its last retry takes the flag from poll.
  EXPECT_EQ(fdev_clr_r(&fd_), -1);
  EXPECT_EQ(fd_.readable, 0);
  // Had the flag stayed 1, this set would return 0 without sending, and the user end would stay
  // unreadable.
  EXPECT_EQ(fdev_set_r(&fd_), 0);
  EXPECT_EQ(ready(fd_.user), (Ready{true, false}));
}

INSTANTIATE_TEST_SUITE_P(Modes, FdevPair,
                         ::testing::Values(Mode::Plain, Mode::HighNumbers, Mode::NonBlockingUser));

TEST(Fdev, FiniOfAPairNeverOpenedAndTwice) {
  fdev_t fd;
  fdev_init(&fd);
  fdev_fini(&fd);
  EXPECT_EQ(fd.user, -1);
  ASSERT_EQ(fdev_open(&fd), 0);
  // Kept aside because fdev_fini overwrites the field with -1.
  const int user = fd.user;
  fdev_fini(&fd);
  EXPECT_EQ(fd.user, -1);
  EXPECT_EQ(fd.internal, -1);
  EXPECT_EQ(fcntl(user, F_GETFD), -1);  // closed
  // Both ends are -1 by now, so this returns at once and cannot close a number that has since been
  // reused.
  fdev_fini(&fd);
}

}  // namespace
}  // namespace zsk
