#include "platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "zelt_testing/addr.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using ztest::sa;

uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP socket bound to 127.0.0.1:port, or -1 when the port is taken.
int hold(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage a = ztest::V4("127.0.0.1", port);
  if (bind(fd, sa(a), sizeof(sockaddr_in)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A base port with n free ports after it (the kernel's choice, then checked).
uint16_t free_run(int n) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = hold(0);
    const uint16_t p = bound_port(fd);
    close(fd);
    if (p + n > 65535) continue;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      int h = hold(static_cast<uint16_t>(p + i));
      ok = h >= 0;
      if (h >= 0) close(h);
    }
    if (ok) return p;
  }
  return 0;
}

TEST(Platform, BindRange) {
  struct Row {
    std::vector<int> taken;  // offsets from the start that are in use
    uint16_t range;
    int bound;  // offset that gets bound, -1 for EADDRINUSE
  };
  const Row rows[] = {
      {{}, 0, 0}, {{}, 2, 0}, {{0}, 0, -1}, {{0, 1}, 2, 2}, {{0, 1, 2}, 2, -1},
  };
  const uint16_t base = free_run(4);
  ASSERT_NE(base, 0);
  for (const Row &r : rows) {
    std::vector<int> held;
    for (int off : r.taken) held.push_back(hold(static_cast<uint16_t>(base + off)));
    ox_sock_t s{socket(AF_INET, SOCK_DGRAM, 0)};
    sockaddr_storage a = ztest::V4("127.0.0.1", base);
    const int rc = ox_sock_bind_range("t:", &s, sa(a), r.range);
    if (r.bound < 0) {
      EXPECT_EQ(rc, EADDRINUSE);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(bound_port(s.fd), base + r.bound);
    }
    close(s.fd);
    for (int fd : held) close(fd);
  }
}

TEST(Platform, BindRangeStopsAt65535) {
  const int a = hold(65534), b = hold(65535);
  if (a < 0 || b < 0) {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    GTEST_SKIP() << "ports 65534 and 65535 are in use";
  }
  ox_sock_t s{socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_storage addr = ztest::V4("127.0.0.1", 65534);
  // A wrapping range would go on with port 0 (any port) and succeed.
  EXPECT_EQ(ox_sock_bind_range("t:", &s, sa(addr), 10), EADDRINUSE);
  EXPECT_EQ(bound_port(s.fd), 0);
  close(s.fd);
  close(a);
  close(b);
}

TEST(Platform, BindRangeOddFamiliesAndPortZero) {
  ox_sock_t s{socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_storage bad{};
  bad.ss_family = AF_APPLETALK;
  EXPECT_EQ(ox_sock_bind_range("t:", &s, sa(bad), 0), EINVAL);
  sockaddr_storage any = ztest::V4("127.0.0.1", 0);
  EXPECT_EQ(ox_sock_bind_range("t:", &s, sa(any), 5), 0);
  EXPECT_NE(bound_port(s.fd), 0);
  close(s.fd);
}

int proc_int(const char *path) {
  std::ifstream in(path);
  int v = 0;
  in >> v;
  return v;
}

// What the halving loop ends with when the kernel grants min(size, cap) and
// reports twice that.
ssize_t model(int cap, int requested, int minimum) {
  int size = requested;
  for (;;) {
    if (size <= 0) return -ERANGE;
    int got = std::min(size, cap) * 2;
    size /= 2;
    if (got >= size || (minimum != 0 && got >= minimum)) return got;
    if (size < minimum) return -ERANGE;
  }
}

TEST(Platform, BufferSizingFollowsTheKernelCaps) {
  struct Opt {
    int option;
    const char *cap_path;
  };
  // Requests stay above the kernel's smallest buffer sizes.
  const Opt opts[] = {{SO_SNDBUF, "/proc/sys/net/core/wmem_max"},
                      {SO_RCVBUF, "/proc/sys/net/core/rmem_max"}};
  for (const Opt &o : opts) {
    const int cap = proc_int(o.cap_path);
    ASSERT_GT(cap, 8192);
    struct Row {
      int requested, minimum;
    };
    const Row rows[] = {{10485760, 0}, {cap * 8, 0},           {65536, 0},
                        {8192, 8192},  {cap * 8, cap * 4 + 1}, {0, 0}};
    for (const Row &r : rows) {
      ox_sock_t s{socket(AF_INET, SOCK_DGRAM, 0)};
      const ssize_t want = model(cap, r.requested, r.minimum);
      EXPECT_EQ(_set_buf("t:", &s, o.option, r.requested, r.minimum), want)
          << o.option << " " << r.requested << " " << r.minimum;
      close(s.fd);
    }
  }
  // The documented case: a 10 MiB request on a kernel capped at 212,992.
  EXPECT_EQ(model(212992, 10485760, 0), 425984);
}

// Reuse shares the port only with sockets of the same user (SO_REUSEPORT),
// never with any socket (SO_REUSEADDR).
TEST(Platform, DgramSockSizesBuffersWithAndWithoutReuse) {
  for (int reuse : {0, 1}) {
    zelt_error_t err{};
    ox_sock_t s{-1};
    ASSERT_EQ(ox_dgram_sock(&err, &s, AF_INET, reuse, 0, 8192, 0, 16384), 0);
    int snd = 0, rcv = 0, port = -1, addr = -1;
    ox_sock_get_flag(&s, SOL_SOCKET, SO_SNDBUF, &snd);
    ox_sock_get_flag(&s, SOL_SOCKET, SO_RCVBUF, &rcv);
    ox_sock_get_flag(&s, SOL_SOCKET, SO_REUSEPORT, &port);
    ox_sock_get_reuseaddr(&s, &addr);
    EXPECT_EQ(snd, 16384) << reuse;
    EXPECT_EQ(rcv, 32768) << reuse;
    EXPECT_EQ(port != 0, reuse != 0);
    EXPECT_EQ(addr, 0);
    int fl = 0;
    EXPECT_EQ(ox_sock_get_nonblocking(&s, &fl), 0);
    EXPECT_NE(fl, 0);
    ox_sock_close(&s);
  }
}

TEST(Platform, DgramSockFailuresRecordTheirCodes) {
  zelt_error_t err{};
  err.log_prefix = "9:";
  ox_sock_t s{-1};
  EXPECT_EQ(ox_dgram_sock(&err, &s, 99, 0, 0, 8192, 0, 8192), EAFNOSUPPORT);
  EXPECT_EQ(err.code, 48);
  EXPECT_EQ(s.fd, -1);

  // A taken port without reuse: bind fails, code 47, nothing handed out.
  int holder = hold(0);
  sockaddr_storage a = ztest::V4("127.0.0.1", bound_port(holder));
  zelt_error_t err2{};
  EXPECT_EQ(create_udp_sock(&err2, &s, sa(a), 0, 0, 0, 8192, 0, 8192), EADDRINUSE);
  EXPECT_EQ(err2.code, 47);
  EXPECT_EQ(err2.sys_errno, EADDRINUSE);
  EXPECT_EQ(s.fd, -1);
  close(holder);

  // No address: the IPv4 wildcard on a port of the kernel's choice.
  zelt_error_t err3{};
  ASSERT_EQ(create_udp_sock(&err3, &s, nullptr, 0, 0, 0, 8192, 0, 8192), 0);
  sockaddr_storage name{};
  ASSERT_EQ(ox_sock_name(&s, &name), 0);
  EXPECT_EQ(name.ss_family, AF_INET);
  EXPECT_NE(bound_port(s.fd), 0);
  ox_sock_close(&s);
}

TEST(Platform, ErrorKeepsTheFirstSystemNumber) {
  zelt_error_t r{};
  EXPECT_EQ(error(&r, 47, EADDRINUSE, "first"), EADDRINUSE);
  EXPECT_EQ(error(&r, 8, ECONNREFUSED, "second"), EADDRINUSE);
  EXPECT_EQ(r.code, 8);
  zelt_error_t z{};
  EXPECT_EQ(error(&z, 48, 0, nullptr), zelterrno2syserr(48));
}

TEST(Platform, ConnectNameAndPeer) {
  ox_sock_t srv{socket(AF_INET, SOCK_DGRAM, 0)}, cli{socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_storage a = ztest::V4("127.0.0.1", 0);
  ASSERT_EQ(bind(srv.fd, sa(a), sizeof(sockaddr_in)), 0);
  sockaddr_storage srv_name{}, peer{};
  ASSERT_EQ(ox_sock_name(&srv, &srv_name), 0);
  EXPECT_EQ(ox_sock_peer(&cli, &peer), ENOTCONN);
  EXPECT_EQ(ox_sock_connect(&cli, nullptr), EINVAL);
  sockaddr_storage unspec{};
  EXPECT_EQ(ox_sock_connect(&cli, sa(unspec)), EINVAL);
  ASSERT_EQ(ox_sock_connect(&cli, sa(srv_name)), 0);
  ASSERT_EQ(ox_sock_peer(&cli, &peer), 0);
  EXPECT_EQ(ox_sockaddr_cmp(sa(peer), sa(srv_name)), 0);
  close(srv.fd);
  close(cli.fd);
}

TEST(Platform, SockaddrCmp) {
  sockaddr_storage un1{}, un2{};
  reinterpret_cast<sockaddr_un &>(un1).sun_family = AF_UNIX;
  reinterpret_cast<sockaddr_un &>(un2).sun_family = AF_UNIX;
  strcpy(reinterpret_cast<sockaddr_un &>(un1).sun_path, "/tmp/a");
  strcpy(reinterpret_cast<sockaddr_un &>(un2).sun_path, "/tmp/a");
  sockaddr_storage odd{};
  odd.ss_family = AF_APPLETALK;
  struct Row {
    sockaddr_storage a, b;
    bool equal;
  };
  const Row rows[] = {
      {ztest::V4("10.0.0.1", 5), ztest::V4("10.0.0.1", 5), true},
      {ztest::V4("10.0.0.1", 5), ztest::V4("10.0.0.1", 6), false},
      {ztest::V4("10.0.0.1", 5), ztest::V4("10.0.0.2", 5), false},
      {ztest::V6("::1", 5), ztest::V6("::1", 5), true},
      {ztest::V6("::1", 5), ztest::V6("::2", 5), false},
      {ztest::V6("::1", 5), ztest::V4("0.0.0.1", 5), false},
      {un1, un2, true},
      {odd, odd, false},
  };
  for (const Row &r : rows) EXPECT_EQ(ox_sockaddr_cmp(sa(r.a), sa(r.b)) == 0, r.equal);
  // Different families order by family value; within one, by the address's
  // bytes as they go on the wire, then by port.
  EXPECT_LT(ox_sockaddr_cmp(sa(ztest::V4("1.1.1.1", 1)), sa(ztest::V6("::", 0))), 0);
  EXPECT_GT(ox_sockaddr_cmp(sa(ztest::V4("10.0.0.1", 1)), sa(ztest::V4("9.0.0.2", 2))), 0);
  EXPECT_LT(ox_sockaddr_cmp(sa(ztest::V4("1.2.3.4", 9)), sa(ztest::V4("1.2.3.5", 1))), 0);
  EXPECT_GT(ox_sockaddr_cmp(sa(ztest::V6("1::", 1)), sa(ztest::V6("::2", 2))), 0);
  EXPECT_LT(ox_sockaddr_cmp(sa(ztest::V6("::1:0", 1)), sa(ztest::V6("::1:1", 0))), 0);
  EXPECT_LT(ox_sockaddr_cmp(sa(ztest::V6("::1", 1)), sa(ztest::V6("::1", 2))), 0);
}

TEST(Platform, RecvDstAddr) {
  ox_sock_t s4{socket(AF_INET, SOCK_DGRAM, 0)}, s6{socket(AF_INET6, SOCK_DGRAM, 0)};
  int on = 0;
  EXPECT_EQ(_sock_set_recvdstaddr(&s4, 0), 0);
  ox_sock_get_flag(&s4, IPPROTO_IP, IP_PKTINFO, &on);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(_sock_set_recvdstaddr(&s6, 1), 0);
  EXPECT_NE(_sock_set_recvdstaddr(&s4, 1), 0);  // no IPv6 option on IPv4
  close(s4.fd);
  close(s6.fd);
}

// A socket with receive offload on gets the run's segment size ahead of the
// packet info on every message: the destination is still found, and the
// offload's control data is no "unknown" one worth a line per message.
TEST(Platform, PktinfoParseSkipsTheOffloadsSegmentSize) {
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr h{};
  h.msg_control = buf;
  h.msg_controllen = sizeof buf;
  cmsghdr *c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = 104;  // the segment size of a coalesced run
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int seg = 1480;
  memcpy(CMSG_DATA(c), &seg, sizeof seg);
  c = CMSG_NXTHDR(&h, c);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo pi{};
  inet_pton(AF_INET, "127.0.0.9", &pi.ipi_addr);
  memcpy(CMSG_DATA(c), &pi, sizeof pi);

  ztest::LogLines log(5);
  sockaddr_storage dst{};
  ASSERT_EQ(pktinfo_parse(&h, &dst), 0);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&dst)->sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.9");
  EXPECT_EQ(log.Count("unknown cmsg"), 0);
}

}  // namespace
}  // namespace zsk
