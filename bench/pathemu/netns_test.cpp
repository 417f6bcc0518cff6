// pathemu itself, between two real namespaces set up by bench/netns-pair: UDP
// probes from A to B see the configured delay, rate and loss, and nothing is
// left behind afterwards. Needs root, network namespaces and /dev/net/tun;
// skips with the reason where any is missing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *kAddrB = "198.18.0.2";
constexpr uint16_t kPort = 9000;

// Returns why the test cannot run here, or an empty string.
std::string missing_prerequisite() {
  if (geteuid() != 0) return "needs root to create network namespaces and TUN devices";
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return std::string("no usable /dev/net/tun: ") + std::strerror(errno);
  close(tun);
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "cannot create network namespaces here";
  }
  if (std::system("ip -V >/dev/null 2>&1") != 0) return "iproute2 (ip) is not installed";
  if (access(PATHEMU_BIN, X_OK) != 0) return std::string("pathemu not built at ") + PATHEMU_BIN;
  return "";
}

uint64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The counters of one direction from pathemu's last "stats" lines.
using Counters = std::map<std::string, uint64_t>;

// One bench/netns-pair run holding a path until Stop().
class Pair {
 public:
  // Starts the pair with the given path options and waits until it is ready.
  void Start(const std::vector<std::string> &path_args) {
    static int n = 0;
    name_ = "zpt" + std::to_string(getpid()) + "x" + std::to_string(n++);
    log_ = "/tmp/" + name_ + ".log";
    std::vector<std::string> args = {"bash",  NETNS_PAIR, "--name",    name_,
                                     "--log", log_,       "--timeout", "60"};
    args.insert(args.end(), path_args.begin(), path_args.end());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      setenv("PATHEMU", PATHEMU_BIN, 1);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("bash", argv.data());
      _exit(127);
    }
    close(out[1]);
    // The script prints one line once the path carries traffic.
    std::string text;
    char buf[512];
    while (text.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 20'000), 1) << "netns-pair did not become ready";
      const ssize_t r = read(out[0], buf, sizeof buf);
      ASSERT_GT(r, 0) << "netns-pair stopped before it was ready";
      text.append(buf, size_t(r));
    }
    close(out[0]);
    ASSERT_NE(text.find("netns-pair: ready"), std::string::npos) << text;
    const auto at = text.find("pathemu=");
    ASSERT_NE(at, std::string::npos) << text;
    pathemu_ = std::stoi(text.substr(at + 8));
  }

  // Interrupts the pair, waits for it, and reads pathemu's final counters.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; i++) usleep(50'000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ADD_FAILURE() << "netns-pair did not stop within 15 s";
    }
    pid_ = 0;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("stats ", 0) != 0 || line.find("when=exit") == std::string::npos) continue;
      std::istringstream words(line);
      std::string w, dir;
      Counters c;
      while (words >> w) {
        const auto eq = w.find('=');
        if (eq == std::string::npos) continue;
        if (w.substr(0, eq) == "dir") {
          dir = w.substr(eq + 1);
        } else if (w.substr(0, 3) != "cpu" && w.substr(0, 4) != "when") {
          c[w.substr(0, eq)] = std::stoull(w.substr(eq + 1));
        }
      }
      if (!dir.empty()) counters_[dir] = c;
    }
    std::remove(log_.c_str());
  }

  ~Pair() { Stop(); }

  // Returns a UDP socket created inside this pair's namespace `side` (a or b).
  int Socket(const char *side) const {
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = open(("/run/netns/" + name_ + "-" + side).c_str(), O_RDONLY | O_CLOEXEC);
    int s = -1;
    if (home >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
      s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (setns(home, CLONE_NEWNET) != 0) std::abort();
    }
    if (ns >= 0) close(ns);
    if (home >= 0) close(home);
    return s;
  }

  const std::string &name() const { return name_; }
  pid_t pathemu() const { return pathemu_; }
  const Counters &counters(const std::string &dir) { return counters_[dir]; }

 private:
  std::string name_, log_;
  pid_t pid_ = 0;
  pid_t pathemu_ = 0;
  std::map<std::string, Counters> counters_;
};

// Send times on the monotonic clock: the system clock may be set back or
// forth while a test runs (a virtual machine's clock is, after a pause),
// which made a probe seem to take 8 ms over a path of 20.
struct Probe {
  uint32_t seq;
  uint64_t sent_ns;
};

// received_ns is the kernel's receive timestamp (system clock), for the
// spacing of arrivals; woken_ns the monotonic time at which the receiver got
// the probe, for its one-way time (which waiting for a core only lengthens).
struct Arrival {
  uint32_t seq;
  uint64_t sent_ns, received_ns, woken_ns;
};

// A receiver in B and a sender in A, connected through the path.
struct Probes {
  int rx = -1, tx = -1;
  // dropped counts the probes that the receiving socket had no room for.
  uint32_t dropped = 0;

  void Open(const Pair &pair) {
    rx = pair.Socket("b");
    tx = pair.Socket("a");
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    // Buffers that hold every probe of a test even while this thread waits
    // for a core: forced past the system's maximum (net.core.rmem_max, often
    // some 200 KiB), which the test may exceed since it runs as root. Drops
    // at the receiving socket are counted all the same.
    const int on = 1, buf = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(rx, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf), 0)
        << std::strerror(errno);
    ASSERT_EQ(setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf), 0)
        << std::strerror(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    inet_pton(AF_INET, kAddrB, &sa.sin_addr);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << std::strerror(errno);
    ASSERT_EQ(connect(tx, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << std::strerror(errno);
  }

  ~Probes() {
    if (rx >= 0) close(rx);
    if (tx >= 0) close(tx);
  }

  // Sends one probe whose UDP payload is `payload` bytes (IP size + 28).
  void Send(uint32_t seq, size_t payload) {
    char buf[2048] = {};
    const Probe p{seq, clock_ns(CLOCK_MONOTONIC)};
    std::memcpy(buf, &p, sizeof p);
    ASSERT_EQ(send(tx, buf, payload, 0), ssize_t(payload)) << std::strerror(errno);
  }

  // Receives until `want` probes arrived or nothing came for `idle_ms`.
  std::vector<Arrival> Receive(size_t want, int idle_ms) {
    std::vector<Arrival> got;
    while (got.size() < want) {
      pollfd p{rx, POLLIN, 0};
      if (poll(&p, 1, idle_ms) != 1) break;
      char buf[2048];
      char control[256];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(rx, &msg, 0);
      if (n < ssize_t(sizeof(Probe))) continue;
      Probe probe;
      std::memcpy(&probe, buf, sizeof probe);
      const uint64_t woken = clock_ns(CLOCK_MONOTONIC);
      uint64_t at = clock_ns(CLOCK_REALTIME);
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        }
      }
      got.push_back({probe.seq, probe.sent_ns, at, woken});
    }
    return got;
  }
};

// The seconds between consecutive arrivals: the least-squares slope of
// arrival time over position.
double SecondsPerPacket(const std::vector<Arrival> &arrivals) {
  const double n = double(arrivals.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < arrivals.size(); i++) {
    const double x = double(i), y = (arrivals[i].received_ns - arrivals[0].received_ns) / 1e9;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void ExpectNothingLeft(const Pair &pair) {
  EXPECT_FALSE(exists("/run/netns/" + pair.name() + "-a"));
  EXPECT_FALSE(exists("/run/netns/" + pair.name() + "-b"));
  EXPECT_TRUE(kill(pair.pathemu(), 0) != 0 && errno == ESRCH) << "pathemu still running";
}

class PathemuNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = missing_prerequisite();
    if (!why.empty()) GTEST_SKIP() << "pathemu path test skipped: " << why;
  }
};

TEST_F(PathemuNetns, ProbesSeeTheConfiguredDelayAndRate) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start({"--rate", "10M", "--delay", "20ms", "--queue", "1M"}));
  Probes probes;
  ASSERT_NO_FATAL_FAILURE(probes.Open(pair));

  // Delay: spaced probes of 100 IP bytes never queue, so each takes the
  // delay plus 80 us of serialisation, never less. The receiver waits for
  // each probe in a thread of its own while they are sent, and times it as
  // it wakes: scheduling on a loaded machine can only add to that, so the
  // fastest probe is the path's own, provided one probe got through without
  // waiting for a core. On two cores shared with two dozen busy processes,
  // as few as one probe in eight did (a probe waits for the next scheduler
  // tick, 4 ms on): of 120 probes none does with a chance of (7/8)^120,
  // about 1e-7.
  constexpr int kDelayProbes = 120;
  std::vector<Arrival> spaced;
  std::thread receiver([&] { spaced = probes.Receive(kDelayProbes, 1000); });
  for (int i = 0; i < kDelayProbes; i++) {
    probes.Send(i, 72);
    usleep(10'000);
  }
  receiver.join();
  ASSERT_EQ(spaced.size(), size_t(kDelayProbes));
  std::vector<double> one_way_ms;
  for (const auto &a : spaced) one_way_ms.push_back((a.woken_ns - a.sent_ns) / 1e6);
  std::sort(one_way_ms.begin(), one_way_ms.end());
  EXPECT_GE(one_way_ms.front(), 20.0);
  EXPECT_NEAR(one_way_ms.front(), 20.08, 2.0);

  // Rate: a burst of 1,250-byte packets leaves the queue one per ms, so their
  // arrivals are spread at the link rate: the least-squares slope of arrival
  // time over packet number is the time of one packet. A loaded machine
  // delays single packets by up to a scheduler tick (at most 10 ms), and the
  // fit over 500 arrivals moves by 5 sigma = 0.45 % for such delays, where
  // the first and last arrival alone moved by up to 3 %. 2 % still catches a
  // link that times only the UDP payload, without the 28 bytes of headers
  // (2.2 %).
  constexpr int kBurst = 500;
  for (int i = 0; i < kBurst; i++) probes.Send(1000 + i, 1250 - 28);
  const auto burst = probes.Receive(kBurst, 1000);
  ASSERT_EQ(burst.size(), size_t(kBurst)) << probes.dropped << " dropped by the receiving socket";
  EXPECT_NEAR(1250 * 8 / SecondsPerPacket(burst), 10e6, 0.02 * 10e6);

  pair.Stop();
  const Counters &ab = pair.counters("a>b");
  EXPECT_EQ(probes.dropped, 0u);
  EXPECT_EQ(ab.at("rx_pkts"), uint64_t(kDelayProbes + kBurst));
  EXPECT_EQ(ab.at("tx_pkts"), uint64_t(kDelayProbes + kBurst));
  EXPECT_EQ(ab.at("drop_queue") + ab.at("drop_loss") + ab.at("drop_pool") + ab.at("drop_error"),
            0u);
  ExpectNothingLeft(pair);
}

TEST_F(PathemuNetns, LossCounterMatchesTheConfiguredRate) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(
      pair.Start({"--rate", "10M", "--delay", "1ms", "--queue", "1M", "--loss", "10%"}));
  Probes probes;
  ASSERT_NO_FATAL_FAILURE(probes.Open(pair));
  constexpr int kN = 2000;
  for (int i = 0; i < kN; i++) probes.Send(i, 72);
  const auto got = probes.Receive(kN, 500);
  pair.Stop();
  EXPECT_EQ(probes.dropped, 0u) << "the receiving socket had no room";

  // 10 % of 2,000: 200 expected, 13.4 standard deviation; allow five.
  const Counters &ab = pair.counters("a>b");
  EXPECT_EQ(ab.at("rx_pkts"), uint64_t(kN));
  EXPECT_NEAR(double(ab.at("drop_loss")), 200.0, 5 * 13.4);
  EXPECT_EQ(got.size() + ab.at("drop_loss"), size_t(kN));
  EXPECT_EQ(ab.at("drop_queue"), 0u);
  ExpectNothingLeft(pair);
}

}  // namespace
