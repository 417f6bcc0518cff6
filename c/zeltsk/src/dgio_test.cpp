#include "dgio.h"

#include "sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "zelt_testing/log_lines.h"
#include "pkt.h"
#include "zelt_testing/addr.h"
#include "zelt_testing/port_taker.h"

namespace zsk {
namespace {

using ztest::addr;
using ztest::sa;

bool can_bind(int family, const char *ip) {
  int fd = socket(family, SOCK_DGRAM, 0);
  sockaddr_storage a = addr(family, ip, 0);
  const bool ok = fd >= 0 && bind(fd, sa(a), sockaddr_len(family)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// A transport socket record with its endpoint.
struct IoNode {
  zeltsk_socket_t s{};
  dg_endpoint_t ep;
  explicit IoNode(const char *prefix = "1:") {
    strcpy(s.prefix, prefix);
    s.errp = &s.err;
    s.err.log_prefix = s.prefix;
    dg_init(&ep, &s, &s.refused);
  }
  ~IoNode() { dg_close(&ep); }
  int bind(const sockaddr_storage &a, uint16_t range = 0, int reuse = 0) {
    return dg_bind(&s.err, &ep, sa(a), range, reuse, 0, 65536, 0, 65536);
  }
  sockaddr_storage name() {
    sockaddr_storage a{};
    dg_name(&ep, &a);
    return a;
  }
};

// A plain UDP socket of the test, acting as the far peer.
struct Peer {
  int fd;
  explicit Peer(int family) : fd(socket(family, SOCK_DGRAM, 0)) {
    timeval tv{5, 0};  // a guard against hanging, not a timing
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { close(fd); }
  sockaddr_storage name() {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
  }
  // Binds an AF_INET peer to a free port of 127.0.0.1.
  bool bind_loopback() {
    sockaddr_storage lo = addr(AF_INET, "127.0.0.1", 0);
    return bind(fd, sa(lo), sizeof(sockaddr_in)) == 0;
  }
  bool wait_readable() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
  }
};

// The next datagram that n receives from port `from` (of any address, as a
// dual-stack socket names an IPv4 sender), those of other senders dropped on
// the way: another process's late datagrams to a port it held before the
// test. Null when none came within 5 s of the last one.
cmn_dg_t *RecvFrom(IoNode &n, uint16_t from) {
  for (int k = 0; k < 100; ++k) {
    pollfd p{n.ep.sock.fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return nullptr;
    cmn_dg_t *dg = cmn_dg_alloc(&n.s, 0, 0);
    if (dg_recv(&n.ep, dg) == 0 && sockaddr_port(dg->peer) == from) return dg;
    cmn_dg_free(dg);
  }
  return nullptr;
}

TEST(Dgio, InitDefaults) {
  IoNode n;
  EXPECT_EQ(n.ep.sock.fd, -1);
  EXPECT_EQ(n.ep.snd_max, 10485760);
  EXPECT_EQ(n.ep.rcv_max, 20971520);
  EXPECT_EQ(n.ep.owner, &n.s);
  EXPECT_STREQ(n.ep.prefix, "1:");
}

// How child ended: its exit code, or 128 plus the signal that ended it; -1
// when it could not be waited for.
int Ended(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs each body in a process of its own, one after the other, all in one
// network namespace of their own, where no other process binds a port: how
// each ended (its result as its exit code, see Ended), in order; none when
// no such namespace could be had (that needs root).
std::vector<int> InOwnNetwork(const std::vector<std::function<int()>> &bodies) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t ns = fork();
  if (ns == 0) {
    close(out[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(1);
    for (const std::function<int()> &body : bodies) {
      const pid_t child = fork();
      if (child == 0) _exit(body());
      const int ended = Ended(child);
      if (write(out[1], &ended, sizeof ended) != sizeof ended) _exit(1);
    }
    _exit(0);
  }
  close(out[1]);
  std::vector<int> ends;
  int ended = 0;
  while (ns > 0 && read(out[0], &ended, sizeof ended) == sizeof ended) ends.push_back(ended);
  close(out[0]);
  Ended(ns);
  return ends;
}

// Has the system end the calling process (SIGSYS) at its next close of a
// descriptor; false when it has no such filter for this machine.
bool EndAtAnyClose() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#else
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
  return false;
#endif
}

// A bind holds the port its search found from that bind on: it closes no
// socket between the search and the hold, where another socket could take
// the port, and then has port reuse switched on, never address reuse. A
// search runs without reuse even when reuse is asked, so it passes over a
// port that another socket of this user holds with port reuse (a search
// with reuse would share it). The binds run in a network namespace of their
// own, where no other process binds the ports, each in a process that any
// close ends.
TEST(Dgio, ASearchedPortIsHeldFromItsBindOn) {
  constexpr uint16_t kHeld = 40000;  // held by another socket of this user, with port reuse
  struct Row {
    int family;
    const char *ip;
    uint16_t port, range;
    int port_reuse;
    uint16_t want;  // the port bound; 0: the system's choice
  };
  const Row rows[] = {
      {AF_INET, "0.0.0.0", 0, 0, 0, 0},
      {AF_INET, "0.0.0.0", 0, 0, 1, 0},
      {AF_INET6, "::", 0, 0, 1, 0},
      {AF_INET, "0.0.0.0", kHeld, 8, 0, kHeld + 1},
      {AF_INET6, "::", kHeld, 8, 0, kHeld + 1},
      {AF_INET, "0.0.0.0", kHeld, 0, 1, kHeld},  // asked to share: no search
  };
  enum { kHeldFromTheBind, kNoFamily, kNoFilter, kBindFailed, kWrongPort, kNotReused, kAddrReused };
  const std::map<int, std::string> told = {
      {kBindFailed, "the bind failed"},
      {kWrongPort, "not the port expected"},
      {kNotReused, "the port is held without port reuse"},
      {kAddrReused, "the port is held with address reuse"},
      {128 + SIGSYS, "the bind closed a socket between its search and its hold"}};
  std::vector<std::function<int()>> bodies;
  for (const Row &r : rows) {
    bodies.emplace_back([&r] {
      if (!can_bind(r.family, r.ip)) return kNoFamily;
      const int holder = socket(r.family, SOCK_DGRAM, 0);
      const int on = 1;
      const sockaddr_storage h = addr(r.family, r.ip, kHeld);
      if (holder < 0 || setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
          bind(holder, sa(h), sockaddr_len(r.family)) != 0 || !EndAtAnyClose())
        return kNoFilter;
      // Never freed: its close would end the process, whose exit frees it.
      auto *n = new IoNode;
      if (n->bind(addr(r.family, r.ip, r.port), r.range, r.port_reuse) != 0 ||
          n->ep.flags.load() != DG_F_BOUND)
        return kBindFailed;
      const uint16_t port = sockaddr_port(n->name());
      if (r.want != 0 ? port != r.want : port == 0 || port == kHeld) return kWrongPort;
      int port_reuse = 0, addr_reuse = -1;
      ox_sock_get_flag(&n->ep.sock, SOL_SOCKET, SO_REUSEPORT, &port_reuse);
      ox_sock_get_reuseaddr(&n->ep.sock, &addr_reuse);
      if (port_reuse == 0) return kNotReused;
      return addr_reuse != 0 ? kAddrReused : kHeldFromTheBind;
    });
  }
  const std::vector<int> ends = InOwnNetwork(bodies);
  if (ends.empty()) GTEST_SKIP() << "a network namespace needs root";
  ASSERT_EQ(ends.size(), bodies.size());
  for (size_t k = 0; k < ends.size(); ++k) {
    const Row &r = rows[k];
    SCOPED_TRACE(std::string(r.ip) + " port " + std::to_string(r.port) + " range " +
                 std::to_string(r.range) + " reuse " + std::to_string(r.port_reuse));
    if (ends[k] == kNoFamily) continue;
    ASSERT_NE(ends[k], kNoFilter) << "no process that a close ends could be had";
    EXPECT_EQ(ends[k], kHeldFromTheBind) << (told.count(ends[k]) != 0 ? told.at(ends[k]) : "");
  }
}

// A port of ip no socket holds now.
uint16_t free_port(int family, const char *ip) {
  Peer probe(family);
  sockaddr_storage a = addr(family, ip, 0);
  if (bind(probe.fd, sa(a), sockaddr_len(family)) != 0) return 0;
  return sockaddr_port(probe.name());
}

// A bound endpoint's port, on an address of its own or the wildcard, IPv4 and
// IPv6, with or without port reuse asked: no socket of another user binds it,
// with address or port reuse, nor the addresses the wildcard covers on that
// port (a loopback address; beside the IPv6 wildcard, the IPv4 ones); no
// socket of this user binds it with address reuse, and one with port reuse
// joins it, as the listeners of one port on the library's managers do.
TEST(Dgio, OnlyThisUsersPortReuseSharesABoundPort) {
  ztest::PortTaker other(ztest::kOtherUser), self(geteuid());
  ASSERT_TRUE(self.running());
  struct Spot {
    int family;
    const char *ip;
  };
  struct Row {
    Spot bound;
    int port_reuse;
    std::vector<Spot> covered;  // the addresses whose port must stay the endpoint's
  };
  const Row rows[] = {
      {{AF_INET, "127.0.0.1"}, 0, {{AF_INET, "127.0.0.1"}}},
      {{AF_INET, "127.0.0.1"}, 1, {{AF_INET, "127.0.0.1"}}},
      {{AF_INET, "0.0.0.0"}, 0, {{AF_INET, "0.0.0.0"}, {AF_INET, "127.0.0.1"}}},
      {{AF_INET6, "::1"}, 0, {{AF_INET6, "::1"}}},
      {{AF_INET6, "::"},
       0,
       {{AF_INET6, "::"}, {AF_INET6, "::1"}, {AF_INET, "0.0.0.0"}, {AF_INET, "127.0.0.1"}}},
  };
  struct Try {
    ztest::PortTaker *who;
    int option;
    int rc;
  };
  const Try tries[] = {{&other, SO_REUSEADDR, EADDRINUSE},
                       {&other, SO_REUSEPORT, EADDRINUSE},
                       {&self, SO_REUSEADDR, EADDRINUSE},
                       {&self, SO_REUSEPORT, 0}};
  for (const Row &r : rows) {
    if (!can_bind(r.bound.family, r.bound.ip)) continue;
    IoNode n;
    const uint16_t asked = r.port_reuse != 0 ? free_port(r.bound.family, r.bound.ip) : 0;
    ASSERT_EQ(n.bind(addr(r.bound.family, r.bound.ip, asked), 0, r.port_reuse), 0);
    const uint16_t port = sockaddr_port(n.name());
    for (const Spot &c : r.covered) {
      for (const Try &t : tries) {
        if (!t.who->running()) continue;
        SCOPED_TRACE(std::string(r.bound.ip) + " reuse " + std::to_string(r.port_reuse) + ": " +
                     (t.who == &other ? "another user" : "this user") + " on " + c.ip +
                     (t.option == SO_REUSEADDR ? " with address reuse" : " with port reuse"));
        EXPECT_EQ(t.who->Bind(addr(c.family, c.ip, port), t.option), t.rc);
      }
    }
  }
  if (!other.running()) GTEST_SKIP() << "binding as another user needs root";
}

// A bind to any port with port reuse asked takes a free port, never one that
// another socket of this user holds with port reuse, whose peers it would
// then share: in a network namespace of its own whose every ephemeral port is
// held so, it fails; with one of them free, it takes that one.
TEST(Dgio, AnyPortWithPortReuseIsAFreeOne) {
  const std::vector<int> ends = InOwnNetwork({[] {
    const int range = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY);
    const char ports[] = "40000 40001";
    if (range < 0 || write(range, ports, sizeof ports - 1) != sizeof ports - 1) return 78;
    close(range);
    int held[2];
    for (int k = 0; k < 2; ++k) {
      held[k] = socket(AF_INET, SOCK_DGRAM, 0);
      const int on = 1;
      sockaddr_storage a = addr(AF_INET, "0.0.0.0", static_cast<uint16_t>(40000 + k));
      if (setsockopt(held[k], SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
          bind(held[k], sa(a), sizeof(sockaddr_in)) != 0)
        return 79;
    }
    IoNode all_held;
    if (all_held.bind(addr(AF_INET, "0.0.0.0", 0), 0, 1) != EADDRINUSE) return 1;
    close(held[1]);
    IoNode one_free;
    if (one_free.bind(addr(AF_INET, "0.0.0.0", 0), 0, 1) != 0 ||
        sockaddr_port(one_free.name()) != 40001)
      return 2;
    return 0;
  }});
  if (ends.empty()) GTEST_SKIP() << "a network namespace needs root";
  const int code = ends[0];
  const char *const why[] = {"", "bound a port held with port reuse", "did not take the free port"};
  EXPECT_EQ(code, 0) << (code >= 0 && code < 3 ? why[code]
                                               : "the namespace's ports could not be set up");
}

TEST(Dgio, RolesAndSharedSocket) {
  IoNode lst("1:"), child("2:");
  ASSERT_EQ(lst.bind(addr(AF_INET, "0.0.0.0", 0)), 0);
  dg_setup_listener(&lst.ep);
  EXPECT_EQ(lst.ep.flags.load(), DG_F_BOUND | DG_F_LISTENER | DG_F_RESPONDER | DG_F_RECVDSTADDR);

  sockaddr_storage peer = addr(AF_INET, "127.0.0.1", 4242);
  ASSERT_EQ(dg_set_child(&child.ep, &lst.ep, sa(peer), nullptr), 0);
  EXPECT_EQ(child.ep.sock.fd, lst.ep.sock.fd);
  EXPECT_EQ(child.ep.flags.load(), DG_F_BOUND | DG_F_SHARED | DG_F_CONNECTED);
  EXPECT_TRUE(sock_flag_test(&child.s, ZSK_SF_CONNECTED));
  EXPECT_EQ(ox_sockaddr_cmp(sa(child.s.connected_peer), sa(peer)), 0);

  // Closing the child leaves the listener's socket open.
  const int fd = lst.ep.sock.fd;
  dg_close(&child.ep);
  EXPECT_EQ(child.ep.sock.fd, -1);
  EXPECT_TRUE(is_open(fd));
  dg_close(&lst.ep);
  EXPECT_FALSE(is_open(fd));

  // A responder on one address does not need destination addresses; one on
  // the wildcard does.
  struct Row {
    const char *ip;
    uint8_t flags;
  };
  const Row rows[] = {{"127.0.0.1", DG_F_BOUND | DG_F_RESPONDER},
                      {"0.0.0.0", DG_F_BOUND | DG_F_RESPONDER | DG_F_RECVDSTADDR}};
  for (const Row &r : rows) {
    IoNode resp;
    ASSERT_EQ(resp.bind(addr(AF_INET, r.ip, 0)), 0);
    dg_setup_responder(&resp.ep);
    EXPECT_EQ(resp.ep.flags.load(), r.flags) << r.ip;
  }
}

TEST(Dgio, ConnectorConnectsOnce) {
  Peer server(AF_INET);
  sockaddr_storage lo = addr(AF_INET, "127.0.0.1", 0);
  ASSERT_EQ(bind(server.fd, sa(lo), sizeof(sockaddr_in)), 0);
  sockaddr_storage srv = server.name();
  IoNode n;
  ASSERT_EQ(dg_setup_connector(&n.s.err, &n.ep, AF_INET, 0, 65536, 0, 65536), 0);
  ASSERT_GE(n.ep.sock.fd, 0);
  EXPECT_EQ(dg_connect(&n.s.err, &n.ep, nullptr), EINVAL);
  ASSERT_EQ(dg_connect(&n.s.err, &n.ep, sa(srv)), 0);
  EXPECT_TRUE(sock_flag_test(&n.s, ZSK_SF_CONNECTED));
  char text[64];
  ASSERT_EQ(dg_peer_s(&n.ep, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(sockaddr_port(srv)));
  EXPECT_EQ(dg_peer_s(&n.ep, nullptr, 4), EINVAL);

  ztest::LogLines log(1);
  sockaddr_storage other = addr(AF_INET, "127.0.0.1", 9);
  EXPECT_EQ(dg_connect(&n.s.err, &n.ep, sa(other)), 0);
  EXPECT_EQ(log.Count("1:dg_connect called twice"), 1);
  sockaddr_storage p{};
  ASSERT_EQ(dg_peer(&n.ep, &p), 0);
  EXPECT_EQ(ox_sockaddr_cmp(sa(p), sa(srv)), 0);
}

TEST(Dgio, DontFragmentCallsOnlyOnChange) {
  IoNode n;
  ASSERT_EQ(n.bind(addr(AF_INET, "127.0.0.1", 0)), 0);
  int v = -1;
  ASSERT_EQ(dg_dontfragment(&n.ep, 1), 0);
  ox_sock_get_ip_mtudiscover(&n.ep.sock, &v);
  EXPECT_EQ(v, IP_PMTUDISC_DO);
  // Changed behind the endpoint's back: a request for the current state
  // must not touch the socket.
  const int probe = IP_PMTUDISC_PROBE;
  ox_sock_set_flag(&n.ep.sock, IPPROTO_IP, IP_MTU_DISCOVER, &probe);
  ASSERT_EQ(dg_dontfragment(&n.ep, 1), 0);
  ox_sock_get_ip_mtudiscover(&n.ep.sock, &v);
  EXPECT_EQ(v, IP_PMTUDISC_PROBE);
  ASSERT_EQ(dg_dontfragment(&n.ep, 0), 0);
  ox_sock_get_ip_mtudiscover(&n.ep.sock, &v);
  EXPECT_EQ(v, IP_PMTUDISC_DONT);
  EXPECT_EQ(n.ep.flags & DG_F_DONTFRAG, 0);
}

// A wildcard listener answers a client that reached it on a second address of
// the host from that address: the client's connected socket only takes
// datagrams from the address it sent to.
TEST(Dgio, WildcardListenerAnswersFromTheArrivalAddress) {
  struct Row {
    int family;  // the listener's
    const char *wildcard;
    int client_family;
    const char *target;
    const char *arrival;  // the listener's view of the target
  };
  const Row rows[] = {{AF_INET, "0.0.0.0", AF_INET, "127.0.0.2", "127.0.0.2"},
                      {AF_INET6, "::", AF_INET6, "::1", "[::1]"},
                      {AF_INET6, "::", AF_INET, "127.0.0.2", "[::ffff:127.0.0.2]"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.arrival);
    if (!can_bind(r.client_family, r.target)) continue;
    IoNode lst("1:"), child("2:");
    ASSERT_EQ(lst.bind(addr(r.family, r.wildcard, 0)), 0);
    dg_setup_listener(&lst.ep);
    const uint16_t port = sockaddr_port(lst.name());
    sockaddr_storage target = addr(r.client_family, r.target, port);

    Peer client(r.client_family);
    ASSERT_EQ(connect(client.fd, sa(target), sockaddr_len(r.client_family)), 0);
    ASSERT_EQ(send(client.fd, "B", 1, 0), 1);

    cmn_dg_t *in = RecvFrom(lst, sockaddr_port(client.name()));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(cmn_dg_len(in), 1u);
    EXPECT_EQ(std::string(addr_text(in->local).text),
              std::string(r.arrival) + ":" + std::to_string(port));

    // The listener's own answer.
    cmn_dg_t *answer = cmn_dg_alloc(&lst.s, PROTOCOL_INIT_ACK, 8);
    cmn_dg_answer_to(answer, in);
    ASSERT_EQ(dg_send(&lst.ep, answer), 0);
    uint8_t buf[64];
    ASSERT_EQ(recv(client.fd, buf, sizeof buf, 0), 8);
    EXPECT_EQ(buf[0], PROTOCOL_INIT_ACK);

    // A child's packet on the shared socket, addressed by the child's record.
    ASSERT_EQ(dg_set_child(&child.ep, &lst.ep, sa(in->peer), &in->local), 0);
    cmn_dg_t *data = cmn_dg_alloc(&child.s, PROTOCOL_COOKIE_ACK, 8);
    ASSERT_EQ(dg_send(&child.ep, data), 0);
    ASSERT_EQ(recv(client.fd, buf, sizeof buf, 0), 8);
    EXPECT_EQ(buf[0], PROTOCOL_COOKIE_ACK);
    cmn_dg_free(in);
  }
}

TEST(Dgio, WildcardResponderMovesToTheArrivalAddressOnConnect) {
  if (!can_bind(AF_INET, "127.0.0.2")) GTEST_SKIP() << "no 127.0.0.2";
  ztest::PortTaker other(ztest::kOtherUser);
  IoNode resp;
  ASSERT_EQ(resp.bind(addr(AF_INET, "0.0.0.0", 0)), 0);
  dg_setup_responder(&resp.ep);
  const uint16_t port = sockaddr_port(resp.name());
  sockaddr_storage target = addr(AF_INET, "127.0.0.2", port);
  Peer client(AF_INET);
  ASSERT_EQ(connect(client.fd, sa(target), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(send(client.fd, "a", 1, 0), 1);
  cmn_dg_t *in = RecvFrom(resp, sockaddr_port(client.name()));
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(dg_connect(&resp.s.err, &resp.ep, sa(in->peer)), 0);
  EXPECT_EQ(ox_sockaddr_cmp(sa(resp.name()), sa(target)), 0);
  // Its new socket shares the port with this user's sockets alone.
  EXPECT_EQ(other.Bind(target, SO_REUSEADDR), other.running() ? EADDRINUSE : -1);
  cmn_dg_free(in);
  cmn_dg_t *out = cmn_dg_alloc(&resp.s, PROTOCOL_MTU_PROBE_ACK, 20);
  ASSERT_EQ(dg_send(&resp.ep, out), 0);
  uint8_t buf[64];
  EXPECT_EQ(recv(client.fd, buf, sizeof buf, 0), 20);
}

// A datagram longer than the receive buffer is dropped and counted, never
// stored short; the next one is received whole.
TEST(Dgio, TruncatedDatagramIsDroppedAndCounted) {
  IoNode n;
  ASSERT_EQ(n.bind(addr(AF_INET, "127.0.0.1", 0)), 0);
  Peer client(AF_INET);
  ASSERT_TRUE(client.bind_loopback());
  // Connected, the endpoint takes the client's datagrams alone.
  ASSERT_EQ(connect(n.ep.sock.fd, sa(client.name()), sizeof(sockaddr_in)), 0);
  sockaddr_storage to = n.name();
  const std::string big(200, 'b');
  sendto(client.fd, big.data(), big.size(), 0, sa(to), sizeof(sockaddr_in));
  sendto(client.fd, "xyz", 3, 0, sa(to), sizeof(sockaddr_in));
  pollfd p{n.ep.sock.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ztest::LogLines log(2);
  cmn_dg_t *dg = cmn_dg_alloc(&n.s, 0, 64);
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg_recv_ts(&n.ep, dg), EMSGSIZE);
  EXPECT_EQ(cmn_dg_len(dg), 0u);
  EXPECT_EQ(n.s.drops[ZSK_DROP_INVALID].load(), 1u);
  EXPECT_EQ(log.Count("1:recv truncated datagram DROPPED(1)", 2), 1);
  EXPECT_EQ(dg_recv_ts(&n.ep, dg), 0);
  EXPECT_EQ(dg->rx_len, 3);
  cmn_dg_free(dg);
}

// A run goes to a Unix-domain destination too, whether the datagram names it
// or the endpoint is a child sharing its listener's socket: each destination
// travels with its own family's length, which the system requires there.
TEST(Dgio, RunReachesAUnixDomainPeer) {
  char dir[] = "/tmp/zsk-dgio-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  sockaddr_storage to{};
  auto *un = reinterpret_cast<sockaddr_un *>(&to);
  un->sun_family = AF_UNIX;
  snprintf(un->sun_path, sizeof un->sun_path, "%s/peer", dir);
  const int rx = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(bind(rx, sa(to), sizeof(sockaddr_un)), 0);
  for (bool child : {false, true}) {
    SCOPED_TRACE(child ? "child" : "addressed");
    IoNode n;
    n.ep.sock.fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    cmn_dg_t *dg = cmn_dg_alloc(&n.s, 0, 16);
    cmn_dg_append(dg, "unix", 4);
    if (child) {
      n.ep.flags |= DG_F_SHARED;
      n.s.connected_peer = to;
    } else {
      dg->peer = to;
    }
    dg_msg_t msg;
    mmsghdr mm;
    int err = -1;
    EXPECT_EQ(dg_send_run(&n.ep, &dg, 1, &msg, &mm, &err), 0u);
    EXPECT_EQ(err, 0);
    char got[8] = {};
    EXPECT_EQ(recv(rx, got, sizeof got, 0), 4);
    EXPECT_STREQ(got, "unix");
    cmn_dg_free(dg);
    n.ep.flags &= static_cast<uint8_t>(~DG_F_SHARED);
  }
  close(rx);
  unlink(un->sun_path);
  rmdir(dir);
}

// A datagram the kernel refuses in the middle of a run is skipped and the
// rest of the run is sent: the receiver gets the first and the last.
TEST(Dgio, RunSkipsARefusedDatagram) {
  IoNode n;
  ASSERT_EQ(n.bind(addr(AF_INET, "127.0.0.1", 0)), 0);
  Peer rx(AF_INET);
  ASSERT_TRUE(rx.bind_loopback());
  // Connected, the receiver takes the endpoint's datagrams alone.
  ASSERT_EQ(connect(rx.fd, sa(n.name()), sizeof(sockaddr_in)), 0);
  const std::vector<size_t> sizes = {3, 70000, 5};  // no UDP datagram holds 70,000
  std::vector<cmn_dg_t *> run;
  for (size_t size : sizes) {
    cmn_dg_t *dg = cmn_dg_alloc(&n.s, 0, static_cast<uint32_t>(size));
    ASSERT_NE(dg, nullptr);
    const std::string bytes(size, static_cast<char>('a' + run.size()));
    cmn_dg_append(dg, bytes.data(), size);
    dg->peer = rx.name();
    run.push_back(dg);
  }
  std::vector<dg_msg_t> msgs(run.size());
  std::vector<mmsghdr> mm(run.size());
  int err = 0;
  EXPECT_EQ(dg_send_run(&n.ep, run.data(), static_cast<unsigned>(run.size()), msgs.data(),
                        mm.data(), &err),
            1u);
  EXPECT_EQ(err, EMSGSIZE);
  EXPECT_EQ(n.ep.send_refused, 1u);
  char got[16];
  ASSERT_TRUE(rx.wait_readable());
  EXPECT_EQ(recv(rx.fd, got, sizeof got, 0), 3);
  EXPECT_EQ(got[0], 'a');
  ASSERT_TRUE(rx.wait_readable());
  EXPECT_EQ(recv(rx.fd, got, sizeof got, 0), 5);
  EXPECT_EQ(got[0], 'c');
  for (cmn_dg_t *dg : run) cmn_dg_free(dg);
}

TEST(Dgio, RecvBatchStopsAtTheFirstFailure) {
  IoNode n;
  ASSERT_EQ(n.bind(addr(AF_INET, "127.0.0.1", 0)), 0);
  Peer client(AF_INET);
  ASSERT_TRUE(client.bind_loopback());
  // Connected, the endpoint takes the client's datagrams alone.
  ASSERT_EQ(connect(n.ep.sock.fd, sa(client.name()), sizeof(sockaddr_in)), 0);
  sockaddr_storage to = n.name();
  for (int i = 0; i < 3; ++i) sendto(client.fd, "xyz", 3, 0, sa(to), sizeof(sockaddr_in));
  pollfd p{n.ep.sock.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  dg_list_t l;
  dg_list_init(&l);
  EXPECT_EQ(dg_recv_batch(&n.ep, &l, 5), EAGAIN);
  int got = 0;
  while (cmn_dg_t *dg = dg_list_pop_front(&l)) {
    EXPECT_EQ(dg->rx_len, 3);
    EXPECT_EQ(ox_sockaddr_cmp(sa(dg->peer), sa(client.name())), 0);
    cmn_dg_free(dg);
    ++got;
  }
  EXPECT_EQ(got, 3);
  EXPECT_EQ(n.s.refused, 0u);
}

}  // namespace
}  // namespace zsk
