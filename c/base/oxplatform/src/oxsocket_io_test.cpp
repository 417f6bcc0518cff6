#include "oxplatform/oxsocket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxsockaddr.h"
#include "zelt_testing/log_lines.h"

namespace {

// Owns a descriptor for one test.
struct Fd {
  ox_sock_t s{-1};
  ~Fd() {
    if (s.fd >= 0) ::close(s.fd);
  }
};

void Pair(Fd *a, Fd *b) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  a->s.fd = fds[0];
  b->s.fd = fds[1];
}

uint16_t LocalPort(const ox_sock_t &s) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(0, ::getsockname(s.fd, reinterpret_cast<sockaddr *>(&a), &len));
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
}

TEST(OxSocketIo, WholeBufferTransfers) {
  Fd a, b;
  Pair(&a, &b);
  // A payload larger than the pair's buffers, written while the other end
  // reads it whole.
  std::vector<char> out(1 << 20), in(out.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
  size_t wrote = 0, got = 0;
  int wrc = -1;
  std::thread writer([&] { wrc = ox_buf_write(&a.s, out.data(), out.size(), &wrote); });
  EXPECT_EQ(0, ox_buf_read(&b.s, in.data(), in.size(), &got));
  writer.join();
  EXPECT_EQ(0, wrc);
  EXPECT_EQ(out.size(), wrote);
  EXPECT_EQ(out.size(), got);
  EXPECT_EQ(out, in);
  EXPECT_EQ(0, ox_buf_write(&a.s, "", 0, &wrote));
  EXPECT_EQ(0u, wrote);
}

TEST(OxSocketIo, PeerClosingHalfWay) {
  ztest::LogLines log;
  Fd a, b;
  Pair(&a, &b);
  ASSERT_EQ(4, ::write(a.s.fd, "half", 4));
  ::close(a.s.fd);
  a.s.fd = -1;
  char buf[8];
  size_t got = 99;
  EXPECT_EQ(0, ox_buf_read(&b.s, buf, sizeof buf, &got));
  EXPECT_EQ(4u, got);
  EXPECT_EQ(1, log.Count("ox_buf_io: IO closed, pending read buf 4"));
  // Writing to the gone peer reports EPIPE instead of raising SIGPIPE.
  size_t wrote = 0;
  EXPECT_EQ(EPIPE, ox_buf_write(&b.s, "x", 1, &wrote));
  EXPECT_EQ(1, log.Count("ox_buf_io: IO error 32 ("));
}

TEST(OxSocketIo, NonBlockingAndPlainDescriptors) {
  Fd a, b;
  Pair(&a, &b);
  ASSERT_EQ(0, ox_sock_set_nonblocking(&b.s));
  char buf[8];
  size_t got = 9;
  EXPECT_EQ(EAGAIN, ox_buf_read(&b.s, buf, sizeof buf, &got));
  EXPECT_EQ(0u, got);
  ASSERT_EQ(3, ::write(a.s.fd, "abc", 3));
  EXPECT_EQ(0, ox_buf_read(&b.s, buf, sizeof buf, &got)) << "some bytes, then it would block";
  EXPECT_EQ(3u, got);
  EXPECT_EQ(EAGAIN, ox_buf_read_tmout(&b.s, buf, sizeof buf, &got, 0)) << "time-out 0: plain";

  // A pipe is no socket: the calls fall back to read and write.
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  Fd r, w;
  r.s.fd = p[0];
  w.s.fd = p[1];
  size_t n = 0;
  EXPECT_EQ(0, ox_buf_write_tmout(&w.s, "pipe", 4, &n, 1));
  EXPECT_EQ(0, ox_buf_read_tmout(&r.s, buf, 4, &n, 1));
  EXPECT_EQ(0, std::memcmp(buf, "pipe", 4));
  EXPECT_EQ(EINVAL, ox_buf_read_tmout(&r.s, buf, 4, &n, -1));
  EXPECT_EQ(EINVAL, ox_buf_read(nullptr, buf, 4, &n));
}

TEST(OxSocketIo, TimedWriteRunsOutWhenThePeerNeverReads) {
  Fd a, b;
  Pair(&a, &b);
  const int small = 4096;
  ::setsockopt(a.s.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<char> data(1 << 20, 'x');
  size_t done = 0;
  // A time-out of 1 s is a budget of 100 waits of 10 ms: it runs out after
  // about a second. The upper bound is generous for a loaded machine, yet a
  // budget or wait ten times longer would not meet it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ETIMEDOUT, ox_buf_write_tmout(&a.s, data.data(), data.size(), &done, 1));
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::milliseconds(900));
  EXPECT_LT(spent, std::chrono::seconds(5));
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, data.size());
  // What was written is all there, and the rest can still go out.
  std::vector<char> in(data.size());
  size_t got = 0, more = 0;
  std::thread reader([&] { ox_buf_read(&b.s, in.data(), in.size(), &got); });
  EXPECT_EQ(0, ox_buf_write_tmout(&a.s, data.data() + done, data.size() - done, &more, 5));
  reader.join();
  EXPECT_EQ(data.size(), done + more);
  EXPECT_EQ(data.size(), got);
}

TEST(OxSocketIo, ScatterGatherAndPeek) {
  Fd a, b;
  Pair(&a, &b);
  char h[] = "head", t[] = "tail";
  iovec out[2] = {{h, 4}, {t, 4}};
  size_t len = 0;
  ASSERT_EQ(0, ox_sock_writev(&a.s, out, 2, &len));
  EXPECT_EQ(8u, len);
  char p1[3], p2[5];
  iovec peek[2] = {{p1, 3}, {p2, 5}};
  ASSERT_EQ(0, ox_sock_peekv(&b.s, peek, 2, &len));
  EXPECT_EQ(8u, len);
  EXPECT_EQ("hea", std::string(p1, 3));
  EXPECT_EQ("dtail", std::string(p2, 5));
  char all[8];
  iovec in[1] = {{all, 8}};
  ASSERT_EQ(0, ox_sock_readv(&b.s, in, 1, &len));
  EXPECT_EQ("headtail", std::string(all, 8)) << "the peek left the bytes in place";
  ::close(b.s.fd);
  b.s.fd = -1;
  EXPECT_EQ(EPIPE, ox_sock_writev(&a.s, out, 2, &len));
  EXPECT_EQ(0u, len);
}

TEST(OxSocketIo, ServersAndClients) {
  Fd server;
  ASSERT_EQ(0, ox_sock_create_server(nullptr, "0", AF_INET, SOCK_STREAM, &server.s));
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  ASSERT_EQ(0, ::getsockname(server.s.fd, reinterpret_cast<sockaddr *>(&bound), &blen));
  EXPECT_EQ(htonl(INADDR_ANY), bound.sin_addr.s_addr) << "no host: the wildcard address";
  const std::string port = std::to_string(LocalPort(server.s));

  Fd c1, c2, c3;
  ASSERT_EQ(0, ox_sock_create_client("127.0.0.1", port.c_str(), AF_INET, SOCK_STREAM, &c1.s));
  ASSERT_EQ(0, ox_sock_create_client2("127.0.0.1", "localhost", port.c_str(), AF_INET, SOCK_STREAM,
                                      &c2.s));
  ox_timeval_t limit{2, 0};
  ASSERT_EQ(0, ox_sock_create_client_timeout("127.0.0.1", port.c_str(), AF_INET, SOCK_STREAM, &c3.s,
                                             limit));
  EXPECT_EQ(0, ::fcntl(c3.s.fd, F_GETFL) & O_NONBLOCK) << "left in blocking mode";

  // A port nobody listens on.
  Fd probe;
  ASSERT_EQ(0, ox_sock_create_server("127.0.0.1", "0", AF_INET, SOCK_STREAM, &probe.s));
  const std::string closed = std::to_string(LocalPort(probe.s));
  ::close(probe.s.fd);
  probe.s.fd = -1;
  Fd refused;
  EXPECT_EQ(ECONNREFUSED,
            ox_sock_create_client("127.0.0.1", closed.c_str(), AF_INET, SOCK_STREAM, &refused.s));
  EXPECT_EQ(-1, refused.s.fd);
  EXPECT_EQ(ECONNREFUSED, ox_sock_create_client_timeout("127.0.0.1", closed.c_str(), AF_INET,
                                                        SOCK_STREAM, &refused.s, limit));
  EXPECT_EQ(-1, refused.s.fd);
  // Resolver failures: mapped for the plain calls, the resolver's own
  // negative code for the timed one.
  EXPECT_GT(ox_sock_create_client("bad host name", "1", AF_INET, SOCK_STREAM, &refused.s), 0);
  EXPECT_LT(
      ox_sock_create_client_timeout("bad host name", "1", AF_INET, SOCK_STREAM, &refused.s, limit),
      0);
  // A second server on the same port and address cannot bind.
  Fd twice;
  EXPECT_EQ(EADDRINUSE,
            ox_sock_create_server("0.0.0.0", port.c_str(), AF_INET, SOCK_STREAM, &twice.s));
  EXPECT_EQ(-1, twice.s.fd);
}

TEST(OxSocketIo, TimedConnectGivesUpOnAFullBacklog) {
  // A listener that never accepts, with its queue full: the kernel drops
  // further connection requests, so the next connect only ends by time-out.
  Fd server;
  ASSERT_EQ(0, ox_sock_create_server("127.0.0.1", "0", AF_INET, SOCK_STREAM, &server.s));
  ASSERT_EQ(0, ::listen(server.s.fd, 0));
  const std::string port = std::to_string(LocalPort(server.s));
  std::vector<Fd> queued(4);
  ox_timeval_t quick{0, 200000};
  int rc = 0;
  std::chrono::steady_clock::duration spent{};
  for (Fd &q : queued) {
    const auto start = std::chrono::steady_clock::now();
    rc =
        ox_sock_create_client_timeout("127.0.0.1", port.c_str(), AF_INET, SOCK_STREAM, &q.s, quick);
    spent = std::chrono::steady_clock::now() - start;
    if (rc != 0) break;
  }
  EXPECT_EQ(ETIMEDOUT, rc);
  // The wait lasts its 200 ms: a generous bound, yet well below ten times.
  EXPECT_GE(spent, std::chrono::milliseconds(190));
  EXPECT_LT(spent, std::chrono::seconds(1));
}

TEST(OxSocketIo, DestinationAddressOfDatagrams) {
  ztest::LogLines log;
  Fd rx, tx;
  rx.s.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  tx.s.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(0, ::bind(rx.s.fd, reinterpret_cast<sockaddr *>(&any), sizeof any));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(LocalPort(rx.s));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto send = [&](const char *msg) {
    ASSERT_EQ(
        static_cast<ssize_t>(std::strlen(msg)),
        ::sendto(tx.s.fd, msg, std::strlen(msg), 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
  };
  char buf[64], text[INET6_ADDRSTRLEN];
  sockaddr_storage from{};

  // Without the option there is no control data to read.
  send("first");
  errno = 0;
  EXPECT_EQ(-1, ox_sock_recvmsg_dstaddr(&rx.s, 0, buf, sizeof buf, 0, nullptr, text, sizeof text));
  EXPECT_EQ(EBADMSG, errno);
  EXPECT_EQ(1, log.Count("ctrlmsg broken, len=0 minlen=16 truncated=no"));

  // Success is 0, so a caller testing for non-zero sees no failure; the
  // datagram is in the buffer.
  ASSERT_EQ(0, ox_sock_set_recvmsg_dstaddr(&rx.s, 0));
  send("datagram");
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(0, ox_sock_recvmsg_dstaddr(&rx.s, 0, buf, sizeof buf, 0, &from, text, sizeof text));
  EXPECT_STREQ("datagram", buf);
  EXPECT_STREQ("127.0.0.1", text);
  EXPECT_EQ(AF_INET, from.ss_family);
  EXPECT_EQ(LocalPort(tx.s), ntohs(reinterpret_cast<sockaddr_in *>(&from)->sin_port));

  // An address text that does not fit is a failure, not a cut success.
  send("x");
  char tiny[9];
  errno = 0;
  EXPECT_EQ(-1, ox_sock_recvmsg_dstaddr(&rx.s, 0, buf, sizeof buf, 0, nullptr, tiny, sizeof tiny));
  EXPECT_EQ(ENOSPC, errno);

  // The receive's own failure.
  ASSERT_EQ(0, ox_sock_set_nonblocking(&rx.s));
  errno = 0;
  EXPECT_EQ(-1, ox_sock_recvmsg_dstaddr(&rx.s, 0, buf, sizeof buf, 0, nullptr, text, sizeof text));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(1, log.Count("recvmsg failed errno=11"));

  // Options of the wrong family cannot be set.
  EXPECT_EQ(1, ox_sock_set_recvmsg_dstaddr(&rx.s, 1));
}

TEST(OxSocketIo, DestinationAddressOverIpv6) {
  Fd rx, tx;
  rx.s.fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  tx.s.fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 lo{};
  lo.sin6_family = AF_INET6;
  lo.sin6_addr = in6addr_loopback;
  if (rx.s.fd < 0 || ::bind(rx.s.fd, reinterpret_cast<sockaddr *>(&lo), sizeof lo) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(0, ox_sock_set_recvmsg_dstaddr(&rx.s, 1));
  lo.sin6_port = htons(LocalPort(rx.s));
  ASSERT_EQ(3, ::sendto(tx.s.fd, "six", 3, 0, reinterpret_cast<sockaddr *>(&lo), sizeof lo));
  char buf[8] = {}, text[INET6_ADDRSTRLEN];
  EXPECT_EQ(0, ox_sock_recvmsg_dstaddr(&rx.s, 1, buf, sizeof buf, 0, nullptr, text, sizeof text));
  EXPECT_STREQ("six", buf);
  EXPECT_STREQ("::1", text);
}

TEST(OxSocketIo, InterfaceQueries) {
  Fd s;
  s.s.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s.s.fd, 0);
  char text[32] = "untouched";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(EINVAL,
            ox_sock_get_mac_addr(&s.s, reinterpret_cast<sockaddr *>(&a), text, sizeof text));
  a.sin_addr.s_addr = 0;
  EXPECT_EQ(EINVAL,
            ox_sock_get_mac_addr(&s.s, reinterpret_cast<sockaddr *>(&a), text, sizeof text));
  ::inet_pton(AF_INET, "203.0.113.77", &a.sin_addr);  // no interface has it
  EXPECT_EQ(1, ox_sock_get_mac_addr(&s.s, reinterpret_cast<sockaddr *>(&a), text, sizeof text));
  EXPECT_STREQ("untouched", text);

  sockaddr_storage host{};
  const int rc = ox_sock_get_1host_ipaddr(&host);
  ASSERT_TRUE(rc == 0 || rc == 1) << rc;
  if (rc == 1) GTEST_SKIP() << "no interface address besides loopback";
  const auto *h = reinterpret_cast<const sockaddr *>(&host);
  EXPECT_EQ(0, ox_sock_is_loopback_ipaddr(h));
  EXPECT_EQ(0, ox_sock_is_null_ipaddr(h));
  ASSERT_EQ(0, ox_sock_get_mac_addr(&s.s, h, text, sizeof text));
  EXPECT_TRUE(std::regex_match(text, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << text;
  // One byte short of the text and its NUL: refused, not cut.
  char short_text[17];
  EXPECT_EQ(OX_EBUFFER, ox_sock_get_mac_addr(&s.s, h, short_text, sizeof short_text));
  EXPECT_STREQ("", short_text);
}

}  // namespace
