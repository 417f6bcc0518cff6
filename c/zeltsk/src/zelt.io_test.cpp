#include "zelt.io/zio.h"

#include "zeltsk/zeltsk.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "half_open.h"
#include "half_open_log.h"
#include "mgr.h"
#include "pkt.h"
#include "rx_gro.h"
#include "sock.h"
#include "zelt_testing/addr.h"
#include "zelt_testing/log_lines.h"
#include "zelt_testing/port_taker.h"
#include "zelt_testing/thread_fail.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & events) != 0;
}

// A listener on host (its address in *a), with the target rate when one is
// given; ZIO_INVALID_SOCKET after a failure.
zio_socket_t Listen(sockaddr_storage *a, uint64_t target = 0, const char *host = "127.0.0.1") {
  zio_socket_t l = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == ZIO_INVALID_SOCKET) return l;
  auto *sk = static_cast<zeltsk_socket_t *>(l);
  const int one = 1;
  EXPECT_EQ(zio_setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  if (target != 0) {
    EXPECT_EQ(zeltsk_setopt(sk, ZELTSK_LEVEL, 7, &target, sizeof target), 0);
  }
  *a = ztest::V4(host, 0);
  socklen_t alen = sizeof *a;
  if (zio_bind(l, reinterpret_cast<sockaddr *>(a), sizeof(sockaddr_in)) != 0 ||
      zio_listen(l, 128) != 0 || zeltsk_getname(sk, reinterpret_cast<sockaddr *>(a), &alen) != 0) {
    zio_close(l);
    return ZIO_INVALID_SOCKET;
  }
  return l;
}

// One connection over real loopback UDP through the library's own threads:
// connect, accept, close both, and a stop that returns promptly and leaves
// nothing behind. fds_above, when set, is checked to be below every
// descriptor the library handed out.
void ConnectAcceptClose(int fds_above) {
  ztest::LogLines log(2);
  ASSERT_EQ(zio_lib_init(), 0);
  sockaddr_storage a{};
  zio_socket_t l = Listen(&a);
  ASSERT_NE(l, ZIO_INVALID_SOCKET);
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
  // The stop's grace is 5 s; the sockets freed (no line below) end it
  // sooner. The bound only catches a stop that hangs.
  EXPECT_LT(took.count(), 15000);
  EXPECT_EQ(log.Count("Mgr destroyed with"), 0);
}

TEST(ZioLoopback, ConnectAcceptCloseStop) {
  ConnectAcceptClose(0);
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Writes all of data, waiting for writability, then shuts writing down;
// false on an error or when a wait runs out.
bool SendAll(zio_socket_t s, const std::vector<uint8_t> &data) {
  size_t off = 0;
  while (off < data.size()) {
    const int n = static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20));
    const int64_t r = zio_send(s, data.data() + off, n);
    if (r > 0) {
      off += static_cast<size_t>(r);
    } else if (zio_errno() != EAGAIN || !WaitFor(zio_get_signal_fd(s), POLLOUT, 20000)) {
      return false;
    }
  }
  return zio_shutdown(s, 1) == 0;
}

// Reads until the end of the stream; false on an error or when a wait runs
// out.
bool RecvAll(zio_socket_t s, std::vector<uint8_t> *got) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    const int64_t r = zio_recv(s, buf.data(), static_cast<int>(buf.size()));
    if (r > 0) {
      got->insert(got->end(), buf.begin(), buf.begin() + r);
    } else if (r == 0) {
      return true;
    } else if (zio_errno() != EAGAIN || !WaitFor(zio_get_signal_fd(s), POLLIN, 20000)) {
      return false;
    }
  }
}

// One connection to listener l at a, with the target rate on the client:
// the client sends up and then reads, the accepted child reads and then sends
// down, each on a thread of its own; both arrive byte-exact, each side reading
// a clean end of stream after the other's half-close. Both ends are closed
// after.
void Exchange(zio_socket_t l, const sockaddr_storage &a, uint64_t target,
              const std::vector<uint8_t> &up, const std::vector<uint8_t> &down) {
  std::vector<uint8_t> got_up, got_down;
  zio_socket_t c = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(c, ZIO_INVALID_SOCKET);
  EXPECT_EQ(
      zeltsk_setopt(static_cast<zeltsk_socket_t *>(c), ZELTSK_LEVEL, 7, &target, sizeof target), 0);
  bool client_ok = false;
  std::thread client([&] {
    client_ok = zio_connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)) == 0 &&
                SendAll(c, up) && RecvAll(c, &got_down);
  });
  zio_socket_t child = ZIO_INVALID_SOCKET;
  if (WaitFor(zio_get_signal_fd(l), POLLIN, 20000)) child = zio_accept(l, nullptr, nullptr);
  EXPECT_NE(child, ZIO_INVALID_SOCKET) << "no connection accepted within 20 s";
  if (child != ZIO_INVALID_SOCKET) {
    EXPECT_TRUE(WaitFor(zio_get_signal_fd(child), POLLOUT, 20000));
    EXPECT_TRUE(RecvAll(child, &got_up));
    EXPECT_TRUE(SendAll(child, down));
  }
  client.join();
  EXPECT_TRUE(client_ok);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  zio_close(c);
  if (child != ZIO_INVALID_SOCKET) zio_close(child);
}

// A few megabytes each way over real loopback UDP through the library's own
// threads, with the user's calls on two threads of their own.
TEST(ZioLoopback, TransferBothWays) {
  ztest::LogLines log(2);
  ASSERT_EQ(zio_lib_init(), 0);
  // A pace the loopback path carries without drowning the receive buffers.
  const uint64_t target = 400'000'000;
  sockaddr_storage a{};
  zio_socket_t l = Listen(&a, target);
  ASSERT_NE(l, ZIO_INVALID_SOCKET);
  Exchange(l, a, target, Pattern(3 << 20, 1), Pattern((2 << 20) + 77, 2));
  // Where the system has receive offload, the segmented sends of one side
  // reached the other as runs, which the receive thread cut back into their
  // datagrams.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  if (zsk::rx_gro_enable(probe) == 0) {
    uint64_t coalesced = 0, truncated = 0;
    for (unsigned k = 0; k < zsk::g_mgr_count.load(); ++k) {
      coalesced += zsk::g_mgrs[k]->rx_coalesced.load();
      truncated += zsk::g_mgrs[k]->rx_truncated.load();
    }
    EXPECT_GT(coalesced, 0u);
    EXPECT_EQ(truncated, 0u);
  }
  close(probe);
  zio_close(l);
  zio_lib_fini();
  EXPECT_EQ(log.Count("Mgr destroyed with"), 0);
}

// A listener's port, alone on one manager or shared by a group on four, on an
// address of its own or the wildcard: no socket of another user binds it with
// address or port reuse, nor (on the wildcard) the loopback address on that
// port, and none of this user with address reuse; beside those tries a
// connection comes up and carries its bytes whole both ways.
TEST(ZioListenerPort, NoOtherUserTakesIt) {
  ztest::PortTaker other(ztest::kOtherUser), self(geteuid());
  ASSERT_TRUE(self.running());
  struct Take {
    ztest::PortTaker *who;
    int option;
    const char *what;
  };
  const Take takes[] = {{&other, SO_REUSEADDR, "another user with address reuse"},
                        {&other, SO_REUSEPORT, "another user with port reuse"},
                        {&self, SO_REUSEADDR, "this user with address reuse"}};
  const uint64_t target = 200'000'000;
  for (unsigned managers : {1u, 4u}) {
    for (const char *host : {"127.0.0.1", "0.0.0.0"}) {
      SCOPED_TRACE(std::string(host) + " on " + std::to_string(managers) + " managers");
      ztest::LogLines log(2);
      ASSERT_EQ(zsk::zsk_lib_init_managers(managers), 0);
      sockaddr_storage a{};
      zio_socket_t l = Listen(&a, target, host);
      ASSERT_NE(l, ZIO_INVALID_SOCKET);
      const uint16_t port = ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
      // The address reuse its caller asked for reads back as on: the port is
      // shared, with port reuse.
      int reuse = 0;
      socklen_t len = sizeof reuse;
      EXPECT_EQ(zio_getsockopt(l, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
      EXPECT_EQ(reuse, 1);
      std::vector<const char *> ips{host};
      if (std::string(host) == "0.0.0.0") ips.push_back("127.0.0.1");
      for (const char *ip : ips) {
        for (const Take &t : takes) {
          if (!t.who->running()) continue;
          EXPECT_EQ(t.who->Bind(ztest::V4(ip, port), t.option), EADDRINUSE)
              << t.what << " on " << ip;
        }
      }
      reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      Exchange(l, a, target, Pattern(256 << 10, 3), Pattern((128 << 10) + 5, 4));
      zio_close(l);
      zio_lib_fini();
      EXPECT_EQ(log.Count("Mgr destroyed with"), 0);
    }
  }
  if (!other.running()) GTEST_SKIP() << "binding as another user needs root";
}

// The listeners of l's port group, l with them.
std::vector<zeltsk_socket_t *> Listeners(zio_socket_t l) {
  auto *head = static_cast<zeltsk_socket_t *>(l);
  std::vector<zeltsk_socket_t *> all{head};
  for (zeltsk_socket_t *m : head->children->members)
    if (m != nullptr) all.push_back(m);
  return all;
}

// A library of four managers: a listener's peers are spread over listeners
// of its port on every manager, each accepted through the one listener (its
// descriptor readable while any waits, and not once all are taken), and
// every connection carries its bytes whole both ways after the listener is
// closed: a listener of the group that left the port while another still
// had connections would have sent some of their datagrams to one that does
// not know them. The stop then finds nothing left, on an address of its
// own and on the wildcard (whose connections move to sockets of their own).
TEST(ZioPortGroup, ConnectionsSpreadOverTheManagersAndOutliveTheListener) {
  for (const char *host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    ztest::LogLines log(2);
    ASSERT_EQ(zsk::zsk_lib_init_managers(4), 0);
    const uint64_t target = 200'000'000;
    sockaddr_storage a{};
    zio_socket_t l = Listen(&a, target, host);
    ASSERT_NE(l, ZIO_INVALID_SOCKET);
    reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The four listeners of the port allow together what one alone would:
    // each an n-th of its init-acks, all the port's one set of half-open
    // places.
    const auto *head = static_cast<zeltsk_socket_t *>(l);
    const zsk::half_open_t *places = head->children->places;
    EXPECT_NE(places, &head->children->half_open);
    uint32_t listeners = 0;
    for (const zeltsk_socket_t *m : Listeners(l)) {
      ++listeners;
      EXPECT_EQ(m->children->limit.share, 4u);
      EXPECT_EQ(m->children->places, places);
    }
    EXPECT_EQ(listeners, 4u);
    zsk::half_open_t alone{};
    zsk::half_open_init(&alone, zsk::half_open_file_limit());
    EXPECT_EQ(places->total_cap, alone.total_cap);
    EXPECT_EQ(places->per_source_cap, alone.per_source_cap);
    zsk::half_open_fini(&alone);
    constexpr int kClients = 12;
    std::vector<zio_socket_t> clients(kClients), children;
    std::vector<std::vector<uint8_t>> got_up(kClients), got_down(kClients);
    std::vector<char> client_ok(kClients, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      clients[i] = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      ASSERT_NE(clients[i], ZIO_INVALID_SOCKET);
      EXPECT_EQ(zeltsk_setopt(static_cast<zeltsk_socket_t *>(clients[i]), ZELTSK_LEVEL, 7, &target,
                              sizeof target),
                0);
      threads.emplace_back([&, i] {
        const auto *to = reinterpret_cast<sockaddr *>(&a);
        client_ok[i] = zio_connect(clients[i], to, sizeof(sockaddr_in)) == 0 &&
                       SendAll(clients[i], Pattern((256 << 10) + i, i)) &&
                       RecvAll(clients[i], &got_down[i]);
      });
    }
    std::set<zeltsk_mgr_t *> managers;
    while (children.size() < kClients && WaitFor(zio_get_signal_fd(l), POLLIN, 20000)) {
      if (zio_socket_t child = zio_accept(l, nullptr, nullptr); child != ZIO_INVALID_SOCKET) {
        children.push_back(child);
        managers.insert(static_cast<zeltsk_socket_t *>(child)->mgr);
      }
    }
    ASSERT_EQ(children.size(), size_t{kClients}) << "connections accepted within 20 s of the last";
    EXPECT_FALSE(WaitFor(zio_get_signal_fd(l), POLLIN, 0));
    EXPECT_GE(managers.size(), 2u);
    // Virtual links are shared whichever manager a connection is on.
    for (zio_socket_t c : children)
      EXPECT_EQ(static_cast<zeltsk_socket_t *>(c)->vlinks,
                static_cast<zeltsk_socket_t *>(clients[0])->vlinks);
    zio_close(l);
    // Which child serves which client shows in the bytes it reads.
    for (zio_socket_t child : children) {
      std::vector<uint8_t> up;
      EXPECT_TRUE(RecvAll(child, &up)) << "an upload after the listener's close, 20 s a wait";
      const int i = static_cast<int>(up.size()) - (256 << 10);
      ASSERT_TRUE(i >= 0 && i < kClients) << up.size();
      got_up[i] = std::move(up);
      EXPECT_TRUE(SendAll(child, Pattern((128 << 10) + i, 100 + i)))
          << "a download after the listener's close, 20 s a wait";
    }
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(client_ok[i]) << "the client's connect (30 s), upload and download (20 s a wait)";
      EXPECT_TRUE(got_up[i] == Pattern((256 << 10) + i, i));
      EXPECT_TRUE(got_down[i] == Pattern((128 << 10) + i, 100 + i));
    }
    for (zio_socket_t c : clients) zio_close(c);
    for (zio_socket_t c : children) zio_close(c);
    const auto start = Clock::now();
    zio_lib_fini();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              15000);
    EXPECT_EQ(log.Count("Mgr destroyed with"), 0);
  }
}

// A stop with a group's listener and a connection still open frees them all,
// the listener first, before its members (the sanitizer stages watch that
// none is used once freed).
TEST(ZioPortGroup, StopFreesAGroupLeftOpen) {
  ztest::LogLines log(2);
  ASSERT_EQ(zsk::zsk_lib_init_managers(4), 0);
  // The listener on the first manager, which the stop frees first: the head
  // goes before its members. New sockets go to the managers in turn, so one
  // of four lands on the last.
  bool last = false;
  for (int tries = 0; tries < 4 && !last; ++tries) {
    const zio_socket_t x = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(x, ZIO_INVALID_SOCKET);
    last = static_cast<zeltsk_socket_t *>(x)->mgr == zsk::g_mgrs[3];
    zio_close(x);
  }
  ASSERT_TRUE(last) << "four new sockets, none on the last of four managers";
  sockaddr_storage a{};
  zio_socket_t l = Listen(&a);
  ASSERT_NE(l, ZIO_INVALID_SOCKET);
  EXPECT_EQ(static_cast<zeltsk_socket_t *>(l)->mgr, zsk::g_mgrs[0]);
  zio_socket_t c = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(c, ZIO_INVALID_SOCKET);
  ASSERT_EQ(zio_connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)), 0)
      << zio_errno();
  ASSERT_TRUE(WaitFor(zio_get_signal_fd(l), POLLIN, 20000)) << "no connection to accept in 20 s";
  EXPECT_NE(zio_accept(l, nullptr, nullptr), ZIO_INVALID_SOCKET);
  zio_lib_fini();
  EXPECT_GT(log.Count("Mgr destroyed with"), 0);
}

// A stop of the library with uploads in flight, as a gateway's stop meets
// them: two clients write until their peers, which never read, hold no more,
// and close in order. The stop cuts both short and says so once, in one line
// at info for all the library's managers; no connection warns.
TEST(ZioLoopback, AStopWithUploadsInFlightTellsOnce) {
  ztest::LogLines log(3);
  ASSERT_EQ(zio_lib_init(), 0);
  sockaddr_storage a{};
  zio_socket_t l = Listen(&a, 400'000'000);
  ASSERT_NE(l, ZIO_INVALID_SOCKET);
  zio_socket_t c[2], child[2];
  for (int k = 0; k < 2; ++k) {
    c[k] = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(c[k], ZIO_INVALID_SOCKET);
    int nb = 1;
    ASSERT_EQ(zio_ioctl(c[k], FIONBIO, &nb), 0);
    const int rc = zio_connect(c[k], reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in));
    ASSERT_TRUE(rc == 0 || zio_errno() == EINPROGRESS) << zio_errno();
    ASSERT_TRUE(WaitFor(zio_get_signal_fd(l), POLLIN, 20000)) << "no connection to accept";
    child[k] = zio_accept(l, nullptr, nullptr);
    ASSERT_NE(child[k], ZIO_INVALID_SOCKET);
    ASSERT_TRUE(WaitFor(zio_get_signal_fd(c[k]), POLLOUT, 20000)) << "the connect never ended";
  }
  const std::vector<uint8_t> chunk(1 << 20, 9);
  for (zio_socket_t s : c) {
    // Full once a write waits half a second in vain.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      if (zio_send(s, chunk.data(), static_cast<int>(chunk.size())) > 0) continue;
      ASSERT_EQ(zio_errno(), EAGAIN);
      if (!WaitFor(zio_get_signal_fd(s), POLLOUT, 500)) break;
    }
    ASSERT_LT(Clock::now(), until) << "the peer's window never filled";
    zio_close(s);
  }
  // The stop need not wait its whole grace for connections that cannot end.
  for (unsigned k = 0; k < zsk::g_mgr_count.load(); ++k) zsk::g_mgrs[k]->stop_grace_ms = 300;
  zio_lib_fini();
  EXPECT_EQ(log.Count("The stop cut 2 connections short", 3), 1);
  EXPECT_EQ(log.Count("The stop cut"), 1);
  EXPECT_EQ(log.Count("unconsumed tx blocks"), 0);
}

// This process's UDP sockets bound to port `port`, IPv4 or IPv6: those of
// other processes, which may bind the port once this one's sockets have left
// it, are none of the test's. Read from the descriptors themselves, since the
// system's tables are listed in pieces, between which other processes' binds
// and closes can show a socket twice or not at all.
int PortSockets(uint16_t port) {
  namespace fs = std::filesystem;
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator fd("/proc/self/fd", ec), end; !ec && fd != end; fd.increment(ec)) {
    const int d = std::atoi(fd->path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof type;
    sockaddr_storage name{};
    socklen_t name_len = sizeof name;
    n += getsockopt(d, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM &&
         getsockname(d, reinterpret_cast<sockaddr *>(&name), &name_len) == 0 &&
         zsk::sockaddr_port(name) == port;
  }
  return n;
}

uint16_t PortOf(const sockaddr_storage &a) {
  return ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
}

// The processors of the calling thread while it lives, those it had before
// again at its end.
class Processors {
 public:
  Processors() { sched_getaffinity(0, sizeof was_, &was_); }
  ~Processors() { sched_setaffinity(0, sizeof was_, &was_); }
  // The processors the thread had at first.
  std::vector<int> Had() const {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &was_)) cpus.push_back(cpu);
    return cpus;
  }
  // Runs the thread, and the threads it starts, on the first n of those.
  bool Keep(size_t n) const {
    const std::vector<int> had = Had();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t k = 0; k < n && k < had.size(); ++k) CPU_SET(had[k], &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
  }

 private:
  cpu_set_t was_;
};

// The library runs a manager for each processor the process may run on (at
// most eight), and a listener's port is served by a listener on each, all
// bound to it.
TEST(ZioPortGroup, AManagerAndAListenerPerProcessor) {
  const Processors processors;
  const size_t had = processors.Had().size();
  for (const size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
    if (n > had) continue;
    SCOPED_TRACE(n);
    ASSERT_TRUE(processors.Keep(n));
    ASSERT_EQ(zio_lib_init(), 0);
    EXPECT_EQ(zsk::g_mgr_count.load(), n) << "managers on " << n << " processors";
    sockaddr_storage a{};
    zio_socket_t l = Listen(&a);
    ASSERT_NE(l, ZIO_INVALID_SOCKET);
    EXPECT_EQ(Listeners(l).size(), n);
    EXPECT_EQ(PortSockets(PortOf(a)), static_cast<int>(n)) << "sockets bound to the port";
    zio_close(l);
    zio_lib_fini();
  }
  if (had < 2) GTEST_SKIP() << "one processor: one manager, no group to check";
}

// A group whose listener its user closes while one of the group's listeners
// has a live connection and another has none: no listener of the group
// leaves the port (each keeps its socket bound there) until that connection
// has ended, and the connection carries its bytes whole both ways after the
// close. One that left would make the system send some of the peer's
// datagrams to another listener, which does not know them.
TEST(ZioPortGroup, NoListenerLeavesThePortWhileAnotherHasAConnection) {
  ztest::LogLines log(2);
  ASSERT_EQ(zsk::zsk_lib_init_managers(4), 0);
  const uint64_t target = 200'000'000;
  sockaddr_storage a{};
  zio_socket_t l = Listen(&a, target);
  ASSERT_NE(l, ZIO_INVALID_SOCKET);
  const uint16_t port = PortOf(a);
  ASSERT_EQ(PortSockets(port), 4) << "sockets bound to the port of a group of four";
  zio_socket_t c = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(c, ZIO_INVALID_SOCKET);
  EXPECT_EQ(
      zeltsk_setopt(static_cast<zeltsk_socket_t *>(c), ZELTSK_LEVEL, 7, &target, sizeof target), 0);
  ASSERT_EQ(zio_connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)), 0)
      << zio_errno();
  ASSERT_TRUE(WaitFor(zio_get_signal_fd(l), POLLIN, 20000)) << "no connection to accept in 20 s";
  zio_socket_t child = zio_accept(l, nullptr, nullptr);
  ASSERT_NE(child, ZIO_INVALID_SOCKET);
  // One listener holds the connection; of the other three, two at least are
  // members without one (the user's listener stays while a member refers to
  // it).
  int without = 0;
  for (const zeltsk_socket_t *m : Listeners(l))
    without += m->children->count.load() == 0 && m != static_cast<zeltsk_socket_t *>(l);
  EXPECT_GE(without, 2);
  zio_close(l);
  const std::vector<uint8_t> up = Pattern(256 << 10, 7), down = Pattern((128 << 10) + 3, 8);
  std::vector<uint8_t> got_up, got_down;
  bool client_ok = false;
  std::thread client([&] { client_ok = SendAll(c, up) && RecvAll(c, &got_down); });
  EXPECT_TRUE(RecvAll(child, &got_up)) << "the upload after the listener's close";
  EXPECT_TRUE(SendAll(child, down)) << "the download after the listener's close";
  client.join();
  EXPECT_TRUE(client_ok);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  EXPECT_EQ(PortSockets(port), 4) << "a listener of the group left the port while another had a "
                                     "connection";
  zio_close(c);
  zio_close(child);
  // Once the connection has ended, the group leaves the port.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (PortSockets(port) != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(PortSockets(port), 0) << "sockets still bound to the port 20 s after its last "
                                     "connection closed";
  zio_lib_fini();
  EXPECT_EQ(log.Count("Mgr destroyed with"), 0);
}

// A library of two managers and a listener on 127.0.0.1 (its address in *a):
// the listeners of its port group, the one its user holds first; none after
// a failure.
std::vector<zeltsk_socket_t *> GroupOfTwo(sockaddr_storage *a) {
  if (zsk::zsk_lib_init_managers(2) != 0) return {};
  zio_socket_t l = Listen(a);
  return l != ZIO_INVALID_SOCKET ? Listeners(l) : std::vector<zeltsk_socket_t *>{};
}

// What the half-open children of every listener of a port group meet is
// told in one summary a second for the port, by the listener its user holds,
// with the whole group's counts: each member's children count into it.
TEST(ZioPortGroup, OneHalfOpenSummaryForThePort) {
  ztest::LogLines log(2);
  sockaddr_storage a{};
  const std::vector<zeltsk_socket_t *> group = GroupOfTwo(&a);
  ASSERT_EQ(group.size(), 2u) << "a library of two managers and a listener";
  // Over two seconds and a half, as half-open children of both would.
  for (int k = 0; k < 25; ++k) {
    zsk::zsk_ho_note(&group[0]->children->ho_log, zsk::ZSK_HO_SESSID);
    for (int twice = 0; twice < 2; ++twice)
      zsk::zsk_ho_note(&group[1]->children->ho_log, zsk::ZSK_HO_INVALID);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (log.Count("(75 in all)") == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<ztest::LogLine> lines = log.Take();
  int summaries = 0;
  bool port = false;
  for (const ztest::LogLine &line : lines) {
    if (line.text.find("half-open connections in the last second") == std::string::npos) continue;
    ++summaries;
    EXPECT_EQ(line.text.rfind(group[0]->prefix, 0), 0u) << "a member's summary: " << line.text;
    port = port || line.text.find("(75 in all)") != std::string::npos;
  }
  EXPECT_TRUE(port) << "no summary told the group's 75 events in 5 s (" << summaries
                    << " summaries)";
  zio_close(group[0]);
  zio_lib_fini();
}

// A host that completes the cookie exchange with the listener at `to` from a
// port of its own on 127.0.0.1 and goes no further: its socket, which keeps
// the port, or -1 when the exchange failed. Connected to the listener, it
// takes the listener's datagrams alone (none of another process's late
// ones to the port).
int HalfOpenHost(const sockaddr_storage &to) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_storage me = ztest::V4("127.0.0.1", 0);
  const auto *dst = reinterpret_cast<const sockaddr *>(&to);
  const uint8_t init[8] = {zsk::PROTOCOL_INIT};
  uint8_t ack[1024];
  ssize_t n = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&me), sizeof(sockaddr_in)) == 0 &&
      connect(fd, dst, sizeof(sockaddr_in)) == 0 && send(fd, init, sizeof init, 0) == sizeof init &&
      WaitFor(fd, POLLIN, 5000))
    n = recv(fd, ack, sizeof ack, 0);
  if (n < 8 || ack[0] != zsk::PROTOCOL_INIT_ACK || n < 8 + ack[2]) {
    if (fd >= 0) close(fd);
    return -1;
  }
  std::vector<uint8_t> echo(8 + ack[2], 0);
  echo[0] = zsk::PROTOCOL_COOKIE_ECHO;
  echo[2] = ack[2];
  std::copy(ack + 8, ack + 8 + ack[2], echo.begin() + 8);
  if (send(fd, echo.data(), echo.size(), 0) != static_cast<ssize_t>(echo.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// An address's idle children take its places at both listeners of a group
// of two (16 places here); once they are past their grace, as many newer
// echoes from the address, whichever listener the system hands each to, end
// the oldest wherever they are, one each, on the managers' own threads, and
// the address keeps its 16 places.
TEST(ZioPortGroup, TheOldestChildrenOfAnAddressGiveWayAcrossTheGroup) {
  ztest::LogLines log(2);
  sockaddr_storage a{};
  const std::vector<zeltsk_socket_t *> group = GroupOfTwo(&a);
  ASSERT_EQ(group.size(), 2u) << "a library of two managers and a listener";
  zsk::zsk_childinfo_t *ci = group[0]->children;
  zsk::zsk_places_lock(ci)->per_source_cap = 16;
  zsk::zsk_places_unlock(ci);
  auto held = [&] {
    const uint32_t n = zsk::zsk_places_lock(ci)->total;
    zsk::zsk_places_unlock(ci);
    return n;
  };
  auto until = [](const std::function<bool()> &done) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  std::vector<int> hosts;
  for (int k = 0; k < 16; ++k) hosts.push_back(HalfOpenHost(a));
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), -1), 0) << "cookie exchanges that failed";
  ASSERT_TRUE(until([&] { return held() == 16; })) << held() << " of 16 places held in 5 s";
  EXPECT_GT(group[0]->children->count.load(), 0);
  EXPECT_GT(group[1]->children->count.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(zsk::HALF_OPEN_OWN_GRACE_MS + 100));
  for (int k = 0; k < 16; ++k) hosts.push_back(HalfOpenHost(a));
  EXPECT_TRUE(until([&] { return ci->places->evicted.load() == 16; }))
      << ci->places->evicted.load() << " of 16 idle children ended for newer echoes in 5 s";
  EXPECT_TRUE(until([&] { return ci->group->children.load() == 16; }))
      << ci->group->children.load() << " children in the group 5 s after, not 16";
  EXPECT_EQ(held(), 16u);
  for (int fd : hosts)
    if (fd >= 0) close(fd);
  zio_close(group[0]);
  zio_lib_fini();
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

// The threads of this process.
int ThreadCount() {
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A library whose threads cannot start does not start at all: the start
// fails with the thread start's error and says why, no thread is left
// behind (the send thread is stopped again when the receive thread is
// refused), no socket can be made, and a later start succeeds.
TEST(ZioLibrary, RefusedThreadsFailTheStart) {
  const int threads = ThreadCount();
  for (const int allowed : {0, 1}) {
    SCOPED_TRACE(allowed == 0 ? "send thread refused" : "receive thread refused");
    ztest::LogLines log(1);
    {
      ztest::FailThreads refuse(allowed);
      errno = 0;
      EXPECT_EQ(zio_lib_init(), -1);
      EXPECT_EQ(zio_errno(), EAGAIN);
      EXPECT_EQ(refuse.refused(), 1);
    }
    EXPECT_EQ(log.Count("zeltsk_lib_init: the manager's threads did not start: Resource "
                        "temporarily unavailable",
                        1),
              1);
    // A joined thread can still be listed for a moment: the join returns
    // when the thread has ended, a little before the system forgets it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ThreadCount() != threads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ThreadCount(), threads);
    errno = 0;
    EXPECT_EQ(zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), ZIO_INVALID_SOCKET);
    EXPECT_EQ(zio_errno(), EINVAL);
  }
  ASSERT_EQ(zio_lib_init(), 0);
  zio_socket_t s = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(s, ZIO_INVALID_SOCKET);
  zio_close(s);
  zio_lib_fini();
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
  auto *sk = static_cast<zeltsk_socket_t *>(s);
  // Each interface option reaches its own transport option: what is set
  // through the one reads back through the other.
  const struct Row {
    int iface, transport;
    uint64_t value;
    socklen_t len;
  } rows[] = {
      {ZIO_OPT_DGRAM_SIZE, 5, 1400, 4},
      {ZIO_OPT_RATE_TARGET, 7, 40000000, 8},
      {ZIO_OPT_RATE_POLICY, 11, 4, 4},
      {ZIO_OPT_RATE_RTT_PREDICTOR, 15, 3, 4},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.iface);
    ASSERT_EQ(zio_setsockopt(s, IPPROTO_TCP, r.iface, &r.value, r.len), 0);
    uint64_t got = 0;
    socklen_t len = sizeof got;
    ASSERT_EQ(zeltsk_getopt(sk, ZELTSK_LEVEL, r.transport, &got, &len), 0);
    EXPECT_EQ(got, r.value);
    got = 0;
    len = sizeof got;
    ASSERT_EQ(zio_getsockopt(s, IPPROTO_TCP, r.iface, &got, &len), 0);
    EXPECT_EQ(got, r.value);
  }
  const int32_t interval = 10, size = 1400;
  EXPECT_EQ(zio_setsockopt(s, IPPROTO_TCP, ZIO_OPT_LOG_STATS_INTERVAL, &interval, 4), 0);
  EXPECT_EQ(zsk::opts_log_stats_interval(&sk->opts), 10000u);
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
