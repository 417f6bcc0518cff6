/*
 * Exercises the socket wrappers against real kernel sockets on loopback, from option round trips
 * and closing to time-stamped datagrams and multicast joins. The option and descriptor calls are
 * expected to return 0 or an error code, while the datagram calls return a byte count or -1. A
 * shared fixture holds the sockets and captures log lines, so a test can check both the result and
 * what was logged. Datagrams travel from peer_ to udp_, and tests drain the captured log before a
 * step whose lines they count.
 */
#include "oxplatform/oxsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "zelt_testing/log_lines.h"

namespace {

// The sockets are members rather than locals so that TearDown closes them even when a failed
// ASSERT leaves the test body early. Tests open what they need through MakeUdp or ox_sock_pair.
class OxSocket : public ::testing::Test {
 protected:
  ztest::LogLines log_;
  std::vector<ztest::LogLine> lines_;
  void TearDown() override {
    // A handle at -1 was not opened or has already been closed through ox_sock_close, which resets
    // it, so no descriptor is closed twice.
    for (ox_sock_t *s : {&udp_, &peer_, &pair_[0], &pair_[1]})
      if (s->fd >= 0) ox_sock_close(s);
  }

  // A UDP socket bound to loopback and a second one connected to it.
  void MakeUdp() {
    udp_.fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp_.fd, 0);
    // The port stays 0, which lets the kernel pick a free one. getsockname then reads the chosen
    // port into addr_, so it has to run after bind and before the connect below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(udp_.fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    socklen_t len = sizeof addr_;
    ASSERT_EQ(0, getsockname(udp_.fd, reinterpret_cast<sockaddr *>(&addr_), &len));
    peer_.fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer_.fd, 0);
    // Connecting a UDP socket sends nothing; it fixes the default destination. That is why tests
    // can send from peer_ with a null address.
    ASSERT_EQ(0, connect(peer_.fd, reinterpret_cast<sockaddr *>(&addr_), sizeof addr_));
  }

  ox_sock_t udp_{-1}, peer_{-1};
  ox_sock_t pair_[2] = {{-1}, {-1}};
  sockaddr_in addr_{};
};

TEST_F(OxSocket, IntOptionTableOnUdp) {
  MakeUdp();
  using Set = int (*)(const ox_sock_t *, const int *);
  using Get = int (*)(const ox_sock_t *, int *);
  // value is what gets set and readback what the getter must return. They differ where the wrapper
  // translates: MTU discovery 1 comes back as IP_PMTUDISC_DO, while 0 and 3 pass unchanged, and
  // linger 0x10007 keeps its low 16 bits, 7.
  struct Case {
    const char *name;
    Set set;
    Get get;
    int value, readback;
  } cases[] = {
      {"reuseaddr", ox_sock_set_reuseaddr, ox_sock_get_reuseaddr, 1, 1},
      {"priority", ox_sock_set_priority, ox_sock_get_priority, 3, 3},
      {"broadcast", ox_sock_set_broadcast, ox_sock_get_broadcast, 1, 1},
      {"timestamp", ox_sock_set_timestamp, ox_sock_get_timestamp, 1, 1},
      {"pktinfo", ox_sock_set_ip_pktinfo, ox_sock_get_ip_pktinfo, 1, 1},
      {"tos", ox_sock_set_ip_tos, ox_sock_get_ip_tos, 0x10, 0x10},
      {"ttl", ox_sock_set_ip_ttl, ox_sock_get_ip_ttl, 9, 9},
      {"recverr", ox_sock_set_ip_rcverr, ox_sock_get_ip_rcverr, 1, 1},
      {"mtu discover 1 is DO", ox_sock_set_ip_mtudiscover, ox_sock_get_ip_mtudiscover, 1,
       IP_PMTUDISC_DO},
      {"mtu discover 0", ox_sock_set_ip_mtudiscover, ox_sock_get_ip_mtudiscover, 0, 0},
      {"mtu discover 3", ox_sock_set_ip_mtudiscover, ox_sock_get_ip_mtudiscover, 3, 3},
      {"mcast loop", ox_sock_set_ip_mcast_loop, ox_sock_get_ip_mcast_loop, 0, 0},
      {"mcast ttl", ox_sock_set_ip_mcast_ttl, ox_sock_get_ip_mcast_ttl, 4, 4},
      {"linger low 16 bits", ox_sock_set_linger, ox_sock_get_linger, 0x10007, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, c.set(&udp_, &c.value));
    // No row expects -12345, so a getter that returns 0 without storing a value fails the
    // comparison.
    int got = -12345;
    EXPECT_EQ(0, c.get(&udp_, &got));
    EXPECT_EQ(c.readback, got);
  }
  int type = 0, err = -1;
  EXPECT_EQ(0, ox_sock_get_type(&udp_, &type));
  EXPECT_EQ(SOCK_DGRAM, type);
  EXPECT_EQ(0, ox_sock_get_error(&udp_, &err));
  EXPECT_EQ(0, err);
  int one = 1;
  // The option belongs to TCP and the socket is UDP, so the kernel refuses it. The wrapper hands
  // back the errno value itself, not -1.
  EXPECT_EQ(ENOPROTOOPT, ox_sock_set_tcp_nodelay(&udp_, &one)) << "errno of the call";
  EXPECT_EQ(OX_EUNIMPL, ox_sock_set_ip_dontfrag(&udp_, &one));
  EXPECT_EQ(OX_EUNIMPL, ox_sock_get_ip_dontfrag(&udp_, &one));
}

TEST_F(OxSocket, TcpOptions) {
  // This socket is not a fixture member, so TearDown does not know it and the test closes it at
  // the end.
  ox_sock_t tcp{socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_GE(tcp.fd, 0);
  using Set = int (*)(const ox_sock_t *, const int *);
  using Get = int (*)(const ox_sock_t *, int *);
  struct Case {
    Set set;
    Get get;
    int value;
  } cases[] = {{ox_sock_set_tcp_nodelay, ox_sock_get_tcp_nodelay, 1},
               {ox_sock_set_tcp_keepalive, ox_sock_get_tcp_keepalive, 1},
               {ox_sock_set_tcp_keepcnt, ox_sock_get_tcp_keepcnt, 5},
               {ox_sock_set_tcp_keepidl, ox_sock_get_tcp_keepidl, 30},
               {ox_sock_set_tcp_keepitvl, ox_sock_get_tcp_keepitvl, 7},
               {ox_sock_set_tcp_linger, ox_sock_get_tcp_linger, 11}};
  for (const auto &c : cases) {
    EXPECT_EQ(0, c.set(&tcp, &c.value));
    int got = -1;
    EXPECT_EQ(0, c.get(&tcp, &got));
    EXPECT_EQ(c.value, got);
  }
  int q = -1;
  EXPECT_EQ(0, ox_sock_get_tcp_outq_size(&tcp, &q));
  EXPECT_EQ(0, q);
  // The plain shutdown call reports ENOTCONN on a socket without a connection; the wrapper is
  // expected to turn that into 0.
  EXPECT_EQ(0, ox_sock_shutdown_rw(&tcp)) << "never connected counts as success";
  EXPECT_EQ(0, ox_sock_close(&tcp));
}

// The kernel takes these sizes as int while the wrappers take uint64_t, so both directions need a
// conversion: widening on get and capping on set.
TEST_F(OxSocket, BufferSizesAreWidenedFromInt) {
  MakeUdp();
  ASSERT_EQ(0, ox_sock_pair(pair_));
  using Set = int (*)(const ox_sock_t *, const uint64_t *);
  using Get = int (*)(const ox_sock_t *, uint64_t *);
  struct Case {
    const char *name;
    Set set;
    Get get;
    uint64_t value;
  } cases[] = {{"rcvbuf", ox_sock_set_rcvbuf, ox_sock_get_rcvbuf, 65536},
               {"sndbuf", ox_sock_set_sndbuf, ox_sock_get_sndbuf, 65536},
               {"rcvlowat", ox_sock_set_rcvlowat, ox_sock_get_rcvlowat, 8}};
  for (ox_sock_t *s : {&udp_, &pair_[0]}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(0, c.set(s, &c.value));
      // If a getter filled just the low four bytes, a size of 131072 would read as
      // 0xFFFFFFFF00020000 and break the upper bound below.
      uint64_t got = ~0ull;  // stale upper bytes would show
      ASSERT_EQ(0, c.get(s, &got));
      // Not an equality, because Linux doubles a requested buffer size for its own bookkeeping:
      // 65536 can read back as 131072.
      EXPECT_GE(got, c.value);
      EXPECT_LT(got, 1ull << 31);
    }
  }
  // A size past INT_MAX is capped, not wrapped to a tiny value.
  const uint64_t huge = (1ull << 32) + 1;
  // Cut to 32 bits, 4294967297 would become 1. The bounds below are loose because the kernel also
  // limits the size to a system setting.
  ASSERT_EQ(0, ox_sock_set_sndbuf(&pair_[0], &huge));
  uint64_t got = ~0ull;
  ASSERT_EQ(0, ox_sock_get_sndbuf(&pair_[0], &got));
  EXPECT_GT(got, 4096u);
  EXPECT_LT(got, 1ull << 32);
}

TEST_F(OxSocket, DescriptorCalls) {
  ASSERT_EQ(0, ox_sock_pair_ex(pair_, SOCK_DGRAM));
  int type = 0;
  EXPECT_EQ(0, ox_sock_get_type(&pair_[0], &type));
  EXPECT_EQ(SOCK_STREAM, type) << "always a stream pair";

  int nb = -1;
  EXPECT_EQ(0, ox_sock_get_nonblocking(&pair_[0], &nb));
  EXPECT_EQ(0, nb);
  EXPECT_EQ(0, ox_sock_set_nonblocking(&pair_[0]));
  EXPECT_EQ(0, ox_sock_get_nonblocking(&pair_[0], &nb));
  // The getter returns the O_NONBLOCK bit itself, 2048 here, not 1. Callers should test for
  // non-zero.
  EXPECT_EQ(2048, nb);
  EXPECT_EQ(0, ox_sock_set_blocking(&pair_[0]));
  EXPECT_EQ(0, ox_sock_get_nonblocking(&pair_[0], &nb));
  EXPECT_EQ(0, nb);

  ASSERT_EQ(3, write(pair_[1].fd, "abc", 3));
  int inq = -1;
  // The count of unread bytes works on this Unix stream pair too, despite the TCP in the name.
  EXPECT_EQ(0, ox_sock_get_tcp_inq_size(&pair_[0], &inq));
  EXPECT_EQ(3, inq);
  EXPECT_EQ(0, ox_sock_shutdown(&pair_[1], SHUT_WR));

  // Closing: success and EBADF keep their meaning; the handle is -1 after a
  // close and stays as it was when the descriptor was not open.
  EXPECT_EQ(0, ox_sock_close(&pair_[1]));
  EXPECT_EQ(-1, pair_[1].fd);
  EXPECT_EQ(EBADF, ox_sock_close(&pair_[1]));
  EXPECT_EQ(-1, pair_[1].fd);
  // Copies the number before the close, since closing resets pair_[0] but not the copy. Nothing
  // opens a descriptor in between, so the number is not reused and the calls below get EBADF.
  ox_sock_t stale{pair_[0].fd};
  EXPECT_EQ(0, ox_sock_close(&pair_[0]));
  EXPECT_EQ(EBADF, ox_sock_close(&stale));
  EXPECT_EQ(EBADF, ox_sock_get_nonblocking(&stale, &nb));
  // nb held 0 before this call, so the failing getter itself stored the -1.
  EXPECT_EQ(-1, nb);
  stale.fd = -1;
}

TEST_F(OxSocket, TimerLevelProbe) {
  MakeUdp();
  int level = 0;
  EXPECT_EQ(0, ox_sock_timer_level(&udp_, &level));
  EXPECT_EQ(1, level);
  int ts = -1;
  EXPECT_EQ(0, ox_sock_get_timestamp(&udp_, &ts));
  EXPECT_EQ(0, ts) << "the probe leaves SO_TIMESTAMP off";
  EXPECT_TRUE(log_.Take().empty());

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ox_sock_t notsock{fds[0]};
  // A pipe rejects SO_TIMESTAMP. The probe treats that as an answer, not an error: it returns 0,
  // picks level 2 and logs one line.
  EXPECT_EQ(0, ox_sock_timer_level(&notsock, &level));
  EXPECT_EQ(2, level);
  lines_ = log_.Take();
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ(5, lines_[0].level);
  EXPECT_EQ("setsockopt(SO_TIMESTAMP,1) failed", lines_[0].text);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(OxSocket, DatagramsAtEachTimerLevel) {
  MakeUdp();
  // One row per receive path. At level 1 the source address is filled in, and with SO_TIMESTAMP
  // off the stamp falls back to the clock with a warning. Levels 2 and 3 leave src zeroed although
  // it is passed.
  struct Case {
    int level;
    bool timestamps_on;
    bool source_filled;
    const char *warning;  // nullptr: no log line
  } cases[] = {
      {1, true, true, nullptr},
      {1, false, true, "Warning: Extracting timestamp failed, falling back to gettimeofday"},
      {2, false, false, nullptr},
      {3, false, false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " ts " << c.timestamps_on);
    const int on = c.timestamps_on;
    ASSERT_EQ(0, ox_sock_set_timestamp(&udp_, &on));
    // Drops lines left from earlier steps, so what is taken later belongs to this row.
    log_.Take();
    char buf[16] = {};
    sockaddr_storage src{};
    ox_timeval_t before{}, when{-1, -1}, after{};
    ASSERT_EQ(0, ox_time_gettimeofday(&before));
    ASSERT_EQ(5, ox_sock_send_udp_ts(&peer_, "hello", 5, 0, nullptr, 2));
    ASSERT_EQ(5, ox_sock_recv_udp_ts(&udp_, buf, sizeof buf, 0, &src, c.level, &when));
    ASSERT_EQ(0, ox_time_gettimeofday(&after));
    EXPECT_STREQ("hello", buf);
    EXPECT_EQ(c.source_filled ? AF_INET : 0, src.ss_family);
    // On the monotonic clock, between the send and the return.
    EXPECT_GE(ox_time_get_usec_diff(&when, &before), -1000);
    // The difference is first minus second in microseconds. A stamp may not lie after the return,
    // while the check above lets it be up to 1000 early.
    EXPECT_GE(ox_time_get_usec_diff(&after, &when), 0);
    EXPECT_GE(when.tv_usec, 0);
    EXPECT_LT(when.tv_usec, 1000000);
    if (c.warning) {
      // The line comes at the 1st, 2nd, 4th, ... fallback of the process,
      // which other tests (or runs) before this one may have met: the
      // datagrams go on until the next such count.
      lines_ = log_.Take();
      // From a count n the next power of two is at most n further on: after the 5th fallback,
      // three more datagrams reach the 8th. The limit of 65,536 therefore covers counts up to that
      // size.
      for (int k = 0; lines_.empty() && k < (1 << 16); ++k) {
        ASSERT_EQ(1, ox_sock_send_udp_ts(&peer_, "x", 1, 0, nullptr, 2));
        ASSERT_EQ(1, ox_sock_recv_udp_ts(&udp_, buf, sizeof buf, 0, &src, c.level, &when));
        lines_ = log_.Take();
      }
      ASSERT_EQ(1u, lines_.size()) << "no line within 65,536 fallbacks, or more than one";
      EXPECT_EQ(c.warning, lines_[0].text);
    } else {
      EXPECT_TRUE(log_.Take().empty());
    }
  }

  // Level 1 sends to a destination with the family's own address length.
  ox_sock_t lone{socket(AF_INET, SOCK_DGRAM, 0)};
  // lone is not connected, so it needs the explicit destination that MakeUdp stored in addr_.
  ASSERT_EQ(3, ox_sock_send_udp_ts(&lone, "abc", 3, 0, reinterpret_cast<sockaddr *>(&addr_), 1));
  char buf[8];
  ox_timeval_t when{};
  EXPECT_EQ(3, ox_sock_recv_udp_ts(&udp_, buf, sizeof buf, 0, nullptr, 3, &when));
  ox_sock_close(&lone);

  log_.Take();
  // The queue is empty and the socket blocks, so this returns because the level is rejected before
  // any receive is tried.
  EXPECT_EQ(-1, ox_sock_recv_udp_ts(&udp_, buf, sizeof buf, 0, nullptr, 7, &when));
  lines_ = log_.Take();
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ("invalid timer precision level", lines_[0].text);

  log_.Take();
  // MSG_DONTWAIT turns the empty queue into EAGAIN instead of a hang. The size=8 in the expected
  // line is sizeof buf.
  EXPECT_EQ(-1, ox_sock_recv_udp_ts(&udp_, buf, sizeof buf, MSG_DONTWAIT, nullptr, 1, &when));
  lines_ = log_.Take();
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ(4, lines_[0].level);
  EXPECT_EQ("recvmsg(udp_fd) bytes=-1 size=8 error=" + std::to_string(EAGAIN), lines_[0].text);
}

// A kernel stamp keeps the datagram's age on the monotonic clock: a datagram
// that waited 30 ms in the socket is 30 ms old when read, at both levels that
// take the kernel's stamp (level 1 with SO_TIMESTAMP on, level 2 with it off).
TEST_F(OxSocket, KernelStampsKeepTheirAgeOnTheMonotonicClock) {
  MakeUdp();
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    const int on = level == 1;
    ASSERT_EQ(0, ox_sock_set_timestamp(&udp_, &on));
    char warm[8];
    ox_timeval_t ignored{};
    // The first SIOCGSTAMP asks for stamps; the kernel switches its receive
    // stamping on a moment after a socket first asks for it.
    ASSERT_EQ(1, ox_sock_send_udp_ts(&peer_, "w", 1, 0, nullptr, 2));
    ASSERT_EQ(1, ox_sock_recv_udp_ts(&udp_, warm, sizeof warm, 0, nullptr, level, &ignored));
    usleep(20000);
    ASSERT_EQ(5, ox_sock_send_udp_ts(&peer_, "hello", 5, 0, nullptr, 2));
    usleep(30000);
    char buf[8];
    ox_timeval_t when{}, now{};
    ASSERT_EQ(5, ox_sock_recv_udp_ts(&udp_, buf, sizeof buf, 0, nullptr, level, &when));
    ASSERT_EQ(0, ox_time_gettimeofday(&now));
    const int64_t age = ox_time_get_usec_diff(&now, &when);
    // A stamp taken at read time would give an age near 0; 29000 allows 1 ms of slack on the 30 ms
    // wait. The upper bound catches a wall-clock stamp compared with the monotonic clock.
    EXPECT_GE(age, 29000);
    EXPECT_LT(age, 1000000);
  }
}

// Without kernel stamps every datagram falls back to the clock; that is
// reported now and then, never once per datagram.
TEST_F(OxSocket, StampFallbackIsNotLoggedPerDatagram) {
  // SO_TIMESTAMP stays off on the new socket, so each level 1 receive below takes the fallback.
  MakeUdp();
  char buf[8];
  ox_timeval_t when{};
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(1, ox_sock_send_udp_ts(&peer_, "x", 1, 0, nullptr, 2));
    ASSERT_EQ(1, ox_sock_recv_udp_ts(&udp_, buf, sizeof buf, 0, nullptr, 1, &when));
  }
  // Lines come at powers of two: counts 1 to 1000 contain 1, 2, 4 and so on to 512, which is ten.
  // A run starting at a later count contains no more.
  EXPECT_LE(log_.Count("falling back to gettimeofday"), 10);
}

// A datagram longer than the buffer is refused at every level, and the next
// one arrives whole.
TEST_F(OxSocket, TruncatedDatagramIsRefused) {
  MakeUdp();
  const std::string big(100, 'b');
  for (int level : {1, 2, 3}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(100, ox_sock_send_udp_ts(&peer_, big.data(), big.size(), 0, nullptr, 2));
    ASSERT_EQ(3, ox_sock_send_udp_ts(&peer_, "abc", 3, 0, nullptr, 2));
    char buf[64];
    ox_timeval_t when{};
    errno = 0;
    EXPECT_EQ(-1, ox_sock_recv_udp_ts(&udp_, buf, sizeof buf, 0, nullptr, level, &when));
    EXPECT_EQ(EMSGSIZE, errno);
    // The refused datagram has left the queue whole: its remaining 36 bytes do not turn up here,
    // and the three bytes of the next one do.
    EXPECT_EQ(3, ox_sock_recv_udp_ts(&udp_, buf, sizeof buf, 0, nullptr, level, &when));
  }
  EXPECT_LE(log_.Count("refused"), 2) << "a line for the 1st and 2nd, none for the 3rd";
}

TEST_F(OxSocket, PartialSendIsAFailure) {
  ASSERT_EQ(0, ox_sock_pair(pair_));
  // Nobody reads the other end, so a blocking send of 1 MiB through the small buffer would not
  // return. Non-blocking, it stops after a part.
  ASSERT_EQ(0, ox_sock_set_nonblocking(&pair_[0]));
  const uint64_t small = 4096;
  ASSERT_EQ(0, ox_sock_set_sndbuf(&pair_[0], &small));
  std::vector<char> big(1 << 20, 'x');
  // A short count is reported as -1, so a caller can't tell from the result how much went out. On
  // a stream, sending the whole buffer again would repeat bytes.
  EXPECT_EQ(-1, ox_sock_send_udp_ts(&pair_[0], big.data(), big.size(), 0, nullptr, 2));
  int inq = 0;
  EXPECT_EQ(0, ox_sock_get_tcp_inq_size(&pair_[1], &inq));
  EXPECT_GT(inq, 0) << "bytes went out although the call failed";
  lines_ = log_.Take();
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ("ox_send_udp_pkt_ts(sock_snd_dat,snd_buf), send", lines_[0].text);
}

TEST_F(OxSocket, MulticastJoin) {
  MakeUdp();
  EXPECT_EQ(EINVAL, ox_sock_mcast_join(&udp_, "not-an-address", nullptr));
  EXPECT_EQ(OX_ENOTPRESENT, ox_sock_mcast_join(&udp_, "239.1.2.3", "192.0.2.200"))
      << "interface lookup error returned unchanged";
  const int rc = ox_sock_mcast_join(&udp_, "239.1.2.3", "127.0.0.1");
  // Skipping ends the test here, so the source-group and interface checks below do not run on such
  // a host.
  if (rc == ENODEV) GTEST_SKIP() << "no multicast on loopback here";
  EXPECT_EQ(0, rc);
  EXPECT_EQ(0, ox_sock_mcast_join_source_group(&udp_, "239.1.2.4", "127.0.0.1", "127.0.0.1"));
  EXPECT_EQ(EINVAL, ox_sock_mcast_join_source_group(&udp_, "239.1.2.4", nullptr, "bad"));
  // in_addr holds network byte order, hence htonl. The address set as multicast interface must
  // come back unchanged.
  in_addr lo{htonl(INADDR_LOOPBACK)}, got{};
  EXPECT_EQ(0, ox_sock_set_ip_mcast_if(&udp_, &lo));
  EXPECT_EQ(0, ox_sock_get_ip_mcast_if(&udp_, &got));
  EXPECT_EQ(lo.s_addr, got.s_addr);
}

}  // namespace
