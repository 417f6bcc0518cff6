#include "zelt.io/zio.h"

#include "zeltsk/zeltsk.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "zelt_testing/addr.h"
#include "zelt_testing/log_lines.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & events) != 0;
}

// One connection over real loopback UDP through the library's own threads:
// connect, accept, close both, and a stop that returns promptly and leaves
// nothing behind. fds_above, when set, is checked to be below every
// descriptor the library handed out.
void ConnectAcceptClose(int fds_above) {
  ztest::LogLines log(2);
  ASSERT_EQ(zio_lib_init(), 0);
  zio_socket_t l = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(l, ZIO_INVALID_SOCKET);
  const int one = 1;
  EXPECT_EQ(zio_setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_storage a = ztest::V4("127.0.0.1", 0);
  ASSERT_EQ(zio_bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(zio_listen(l, 128), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(
      zeltsk_getname(static_cast<zeltsk_socket_t *>(l), reinterpret_cast<sockaddr *>(&a), &alen),
      0);
  zio_socket_t c = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(c, ZIO_INVALID_SOCKET);
  int rc = -1, err = 0;
  std::thread t([&] {
    rc = zio_connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in));
    err = zio_errno();
  });
  // Generous bounds: a loaded machine may take its time, a working one does
  // not come near them.
  ASSERT_TRUE(WaitFor(zio_get_signal_fd(l), POLLIN, 20000));
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  zio_socket_t child = zio_accept(l, reinterpret_cast<sockaddr *>(&peer), &plen);
  ASSERT_NE(child, ZIO_INVALID_SOCKET);
  EXPECT_EQ(plen, sizeof(sockaddr_in));
  t.join();
  EXPECT_EQ(rc, 0) << err;
  int soerr = -1;
  socklen_t slen = sizeof soerr;
  EXPECT_EQ(zio_getsockopt(c, SOL_SOCKET, SO_ERROR, &soerr, &slen), 0);
  EXPECT_EQ(soerr, 0);
  EXPECT_TRUE(WaitFor(zio_get_signal_fd(c), POLLOUT, 20000));
  EXPECT_TRUE(WaitFor(zio_get_signal_fd(child), POLLOUT, 20000));
  if (fds_above > 0) {
    for (zio_socket_t s : {l, c, child}) EXPECT_GT(zio_get_signal_fd(s), fds_above);
  }
  zio_close(child);
  zio_close(c);
  zio_close(l);
  const auto start = Clock::now();
  zio_lib_fini();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_LT(took.count(), 5000);
  EXPECT_EQ(log.Count("Mgr destroyed with"), 0);
}

TEST(ZioLoopback, ConnectAcceptCloseStop) {
  ConnectAcceptClose(0);
}

// Descriptors of any number: the library still works once the process holds
// more than 1,024 of them.
TEST(ZioLoopback, DescriptorsAbove1024) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2048) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
  std::vector<int> held;
  while (held.size() < 1100) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  ASSERT_EQ(held.size(), 1100u);
  ConnectAcceptClose(1024);
  for (int fd : held) close(fd);
}

TEST(Zio, SocketArguments) {
  struct Row {
    int domain, type, protocol, err;
  };
  const Row rows[] = {
      {AF_INET, SOCK_DGRAM, 0, EPROTOTYPE},
      {AF_INET6, SOCK_STREAM, 17, EPROTONOSUPPORT},
      {AF_UNIX, SOCK_STREAM, IPPROTO_TCP, EAFNOSUPPORT},
  };
  for (const Row &r : rows) {
    errno = 0;
    EXPECT_EQ(zio_socket(r.domain, r.type, r.protocol), ZIO_INVALID_SOCKET);
    EXPECT_EQ(zio_errno(), r.err);
  }
}

TEST(Zio, OptionMapAndLogSettings) {
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  zio_socket_t s = zeltsk_create(m);
  const int32_t interval = 10, size = 1400;
  EXPECT_EQ(zio_setsockopt(s, IPPROTO_TCP, ZIO_OPT_LOG_STATS_INTERVAL, &interval, 4), 0);
  EXPECT_EQ(zio_setsockopt(s, IPPROTO_TCP, 5, &interval, 4), EINVAL);
  EXPECT_EQ(zio_setsockopt(s, IPPROTO_TCP, -1, &interval, 4), EINVAL);
  EXPECT_EQ(zio_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &interval, 4), 0);
  int32_t got = 0;
  socklen_t len = sizeof got;
  EXPECT_EQ(zio_getsockopt(s, IPPROTO_TCP, ZIO_OPT_LOG_STATS_INTERVAL, &got, &len), EINVAL);
  EXPECT_EQ(zio_setsockopt(s, IPPROTO_TCP, ZIO_OPT_DGRAM_SIZE, &size, 4), 0);
  EXPECT_EQ(zio_getsockopt(s, IPPROTO_TCP, ZIO_OPT_DGRAM_SIZE, &got, &len), 0);
  EXPECT_EQ(got, 1400);
  zio_close(s);
  zeltsk_mgr_dispose(&m);

  const int before = zio_get_log_level();
  zio_set_log_level(5);
  EXPECT_EQ(zio_get_log_level(), 6);
  zio_set_log_level(-7);
  EXPECT_EQ(zio_get_log_level(), -1);
  zio_set_log_level(before);
  EXPECT_EQ(std::string(zio_lib_version()).rfind("1.1.1.", 0), 0u);
}

}  // namespace
