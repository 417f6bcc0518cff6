// pathemu: joins two TUN devices, usually one in each of two network
// namespaces, and carries IP packets between them through an emulated path
// (rate, delay, drop-tail queue, loss, reordering, duplication per direction).
// It prints its counters on SIGUSR1 and when it stops (SIGINT, SIGTERM).

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "link.h"
#include "options.h"

namespace {

using pathemu::Link;
using pathemu::LinkCounters;
using pathemu::LinkParams;

constexpr const char *kUsage =
    "usage: pathemu --dev-a DEV --dev-b DEV [--netns-a NS] [--netns-b NS] [options]\n"
    "Carries IP packets between two TUN devices through an emulated path.\n"
    "Each path option takes one value for both directions or A2B:B2A.\n"
    "  --rate R            link rate in bit/s, k/M/G suffix (0: unlimited)\n"
    "  --delay D           one-way delay: 20ms, 500us, 0.1s (default unit ms)\n"
    "  --queue Q           drop-tail queue in bytes, k/M suffix (0: unbounded)\n"
    "  --loss P            random loss: 0.01 or 1%\n"
    "  --burst-enter P     chance per packet of starting a loss burst\n"
    "  --burst-len N       mean loss burst length in packets\n"
    "  --reorder P         chance that a packet is held back by --reorder-delay\n"
    "  --reorder-delay D   extra delay of a reordered packet (default 2ms)\n"
    "  --dup P             chance that a packet is delivered twice\n"
    "  --slots N           packet buffers per direction (default: sized from the path)\n"
    "  --seed N            seed of the random choices (default 1)\n"
    "Devices are persistent TUN devices (IFF_TUN, no packet information); with\n"
    "--netns-X the device is opened inside the named namespace (/run/netns/NS).\n"
    "Counters are printed on SIGUSR1 and on exit.\n";

struct Config {
  std::string netns[2];
  std::string dev[2];
  LinkParams link[2];
  size_t slots = 0;
  uint64_t seed = 1;
};

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "pathemu: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void bad_usage(const std::string &msg) {
  std::fprintf(stderr, "pathemu: %s\n%s", msg.c_str(), kUsage);
  std::exit(2);
}

// Applies a per-direction option value ("X" or "X:Y") through `parse`.
template <typename T, typename Parse>
void set_pair(Config &c, std::string_view opt, std::string_view value, Parse parse,
              T LinkParams::*field) {
  const auto [ab, ba] = pathemu::split_pair(value);
  const auto x = parse(ab);
  const auto y = parse(ba);
  if (!x || !y) bad_usage("bad value for " + std::string(opt) + ": " + std::string(value));
  c.link[0].*field = static_cast<T>(*x);
  c.link[1].*field = static_cast<T>(*y);
}

Config parse_args(int argc, char **argv) {
  Config c;
  for (int i = 1; i < argc; i++) {
    const std::string_view opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) bad_usage("missing value for " + std::string(opt));
    const std::string_view v = argv[++i];
    if (opt == "--netns-a") {
      c.netns[0] = v;
    } else if (opt == "--netns-b") {
      c.netns[1] = v;
    } else if (opt == "--dev-a") {
      c.dev[0] = v;
    } else if (opt == "--dev-b") {
      c.dev[1] = v;
    } else if (opt == "--rate") {
      set_pair(c, opt, v, pathemu::parse_rate, &LinkParams::rate_bps);
    } else if (opt == "--delay") {
      set_pair(c, opt, v, pathemu::parse_duration, &LinkParams::delay_ns);
    } else if (opt == "--queue") {
      set_pair(c, opt, v, pathemu::parse_bytes, &LinkParams::queue_bytes);
    } else if (opt == "--loss") {
      set_pair(c, opt, v, pathemu::parse_fraction, &LinkParams::loss);
    } else if (opt == "--burst-enter") {
      set_pair(c, opt, v, pathemu::parse_fraction, &LinkParams::burst_enter);
    } else if (opt == "--burst-len") {
      set_pair(c, opt, v, pathemu::parse_number, &LinkParams::burst_len);
    } else if (opt == "--reorder") {
      set_pair(c, opt, v, pathemu::parse_fraction, &LinkParams::reorder);
    } else if (opt == "--reorder-delay") {
      set_pair(c, opt, v, pathemu::parse_duration, &LinkParams::reorder_ns);
    } else if (opt == "--dup") {
      set_pair(c, opt, v, pathemu::parse_fraction, &LinkParams::dup);
    } else if (opt == "--slots") {
      const auto n = pathemu::parse_number(v);
      if (!n || *n < 16 || *n > (1 << 22)) bad_usage("bad value for --slots");
      c.slots = static_cast<size_t>(*n);
    } else if (opt == "--seed") {
      const auto n = pathemu::parse_number(v);
      if (!n) bad_usage("bad value for --seed");
      c.seed = static_cast<uint64_t>(*n);
    } else {
      bad_usage("unknown option " + std::string(opt));
    }
  }
  if (c.dev[0].empty() || c.dev[1].empty()) bad_usage("--dev-a and --dev-b are required");
  // A namespace is a name under /run/netns, never a path of its own.
  for (const std::string &ns : c.netns) {
    if (ns.find('/') != std::string::npos || ns == "." || ns == "..") {
      bad_usage("bad namespace name: " + ns);
    }
  }
  return c;
}

// Enough buffers for a full queue plus a full delay line of full-size packets,
// twice over for small packets, within sane bounds. An unlimited rate or an
// unbounded queue has nothing to size from, so it gets the upper bound.
size_t default_slots(const LinkParams &p, size_t mtu) {
  constexpr size_t kMin = 4096, kMax = 1 << 18;
  if (p.rate_bps == 0 || p.queue_bytes == 0) return kMax;
  const double in_flight =
      double(p.queue_bytes) + double(p.rate_bps) * double(p.delay_ns + p.reorder_ns) / 8e9;
  return std::clamp<size_t>(static_cast<size_t>(2 * in_flight / double(mtu)) + 1024, kMin, kMax);
}

// Opens the TUN device `dev`, inside network namespace `netns` when given, and
// returns the non-blocking descriptor; sets *mtu to the device MTU.
int attach_tun(const std::string &netns, const std::string &dev, size_t *mtu) {
  if (dev.size() >= IFNAMSIZ) bad_usage("device name too long: " + dev);
  int home = -1;
  if (!netns.empty()) {
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) die("open /proc/self/ns/net");
    const std::string path = "/run/netns/" + netns;
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) die(path.c_str());
    if (setns(ns, CLONE_NEWNET) != 0) die("setns");
    close(ns);
  }
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("open /dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, dev.c_str(), dev.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die(("TUNSETIFF " + dev).c_str());
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  if (ioctl(s, SIOCGIFMTU, &ifr) != 0) die(("SIOCGIFMTU " + dev).c_str());
  close(s);
  *mtu = static_cast<size_t>(ifr.ifr_mtu);
  if (home >= 0) {
    if (setns(home, CLONE_NEWNET) != 0) die("setns back");
    close(home);
  }
  return fd;
}

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
}

void print_counters(unsigned seq, const char *when, const Link *links) {
  static const char *const kDir[2] = {"a>b", "b>a"};
  for (int d = 0; d < 2; d++) {
    const LinkCounters &c = links[d].counters();
    std::printf(
        "stats seq=%u when=%s dir=%s rx_pkts=%lu rx_bytes=%lu tx_pkts=%lu tx_bytes=%lu "
        "drop_queue=%lu drop_loss=%lu drop_pool=%lu drop_error=%lu dup=%lu reordered=%lu "
        "queue_max_bytes=%lu\n",
        seq, when, kDir[d], c.rx_pkts.get(), c.rx_bytes.get(), c.tx_pkts.get(), c.tx_bytes.get(),
        c.drop_queue.get(), c.drop_loss.get(), c.drop_pool.get(), c.drop_error.get(), c.dup.get(),
        c.reordered.get(), c.queue_max_bytes.get());
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("stats seq=%u when=%s cpu_user_s=%ld.%06ld cpu_sys_s=%ld.%06ld\n", seq, when,
              ru.ru_utime.tv_sec, ru.ru_utime.tv_usec, ru.ru_stime.tv_sec, ru.ru_stime.tv_usec);
  std::fflush(stdout);
}

// Reads what is waiting on `fd` into `link`, a bounded batch per turn so that
// due releases are not held up behind a long run of arrivals.
// Returns false when the device is gone.
bool read_batch(int fd, Link &link, uint64_t now, uint8_t *scratch, size_t scratch_size) {
  for (int i = 0; i < 256; i++) {
    uint8_t *buf = link.reserve();
    const size_t room = buf ? link.slot_size() : scratch_size;
    const ssize_t n = read(fd, buf ? buf : scratch, room);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      return false;
    }
    const size_t len = static_cast<size_t>(n);
    if (!buf) {
      link.drop_unbuffered(len);
    } else if (len >= room) {
      // A read that fills the buffer may have cut the packet short.
      link.drop_oversize(len);
    } else {
      link.offer(now, len);
    }
  }
  return true;
}

void release_due(Link &link, int out_fd, uint64_t now) {
  size_t len = 0;
  while (const uint8_t *p = link.pop_due(now, &len)) {
    const ssize_t n = write(out_fd, p, len);
    link.done(n == static_cast<ssize_t>(len));
  }
}

// Packets due within this many ns go out in the current turn: at Gbit/s a
// wake-up per packet costs more than the gap between packets, and would make
// every one of them late instead of a few of them a little early.
constexpr uint64_t kReleaseAhead = 20'000;

// Runs one direction: packets read from `in_fd` go through `link` and are
// written to `out_fd` when due. Returns true once `stop` is set (`wake_fd`
// becomes readable then), false when a device goes away.
bool run_direction(Link &link, int in_fd, int out_fd, int wake_fd, const std::atomic<bool> &stop) {
  // Release times are in ns; the default 50 us timer slack would make every
  // wake-up late by up to that much.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const size_t scratch_size = 65536;
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[scratch_size]);
  pollfd pfd[2] = {{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (!stop.load(std::memory_order_relaxed)) {
    const uint64_t before = now_ns();
    const uint64_t next = link.next_release();
    timespec ts{};
    timespec *timeout = nullptr;
    if (next != UINT64_MAX) {
      const uint64_t wait = next > before + kReleaseAhead ? next - before - kReleaseAhead : 0;
      ts.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(wait % 1'000'000'000);
      timeout = &ts;
    }
    const int r = ppoll(pfd, 2, timeout, nullptr);
    if (r < 0 && errno != EINTR) return false;

    // The time is read once per turn: every packet read in this turn arrived
    // no later than now, and every release due by now goes out.
    const uint64_t now = now_ns();
    if (r > 0) {
      if (pfd[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      if ((pfd[0].revents & POLLIN) && !read_batch(in_fd, link, now, scratch.get(), scratch_size)) {
        return false;
      }
    }
    release_due(link, out_fd, now + kReleaseAhead);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Config cfg = parse_args(argc, argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  size_t mtu[2] = {0, 0};
  int fd[2];
  for (int d = 0; d < 2; d++) fd[d] = attach_tun(cfg.netns[d], cfg.dev[d], &mtu[d]);

  // One buffer size fits both devices; one byte of room beyond the MTU tells
  // a packet that fits from one that was cut short.
  const size_t slot_size = (std::max(mtu[0], mtu[1]) + 1 + 63) / 64 * 64;
  size_t slots[2];
  for (int d = 0; d < 2; d++)
    slots[d] = cfg.slots ? cfg.slots : default_slots(cfg.link[d], slot_size);
  Link links[2] = {
      Link(cfg.link[0], slots[0], slot_size, cfg.seed),
      Link(cfg.link[1], slots[1], slot_size, cfg.seed * 0x9e3779b97f4a7c15ULL + 1),
  };

  // The signals are taken by sigwait() in this thread alone: the direction
  // threads inherit the blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&sigs, sig);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // One thread per direction: writing a packet into a TUN device runs the
  // receiving namespace's stack in the writer's context, so the two
  // directions' kernel work lands on two cores.
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) die("eventfd");
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  auto direction = [&](int d) {
    if (!run_direction(links[d], fd[d], fd[1 - d], wake, stop)) {
      std::fprintf(stderr, "pathemu: device %s went away: %s\n", cfg.dev[d].c_str(),
                   std::strerror(errno));
      failed = true;
      kill(getpid(), SIGTERM);
    }
  };
  std::thread threads[2] = {std::thread(direction, 0), std::thread(direction, 1)};
  std::printf("pathemu: ready a=%s/%s b=%s/%s mtu=%zu slots=%zu:%zu\n", cfg.netns[0].c_str(),
              cfg.dev[0].c_str(), cfg.netns[1].c_str(), cfg.dev[1].c_str(),
              std::max(mtu[0], mtu[1]), slots[0], slots[1]);

  unsigned seq = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    print_counters(++seq, "usr1", links);
  }
  stop = true;
  const uint64_t one = 1;
  if (write(wake, &one, sizeof one) != sizeof one) die("eventfd write");
  for (auto &t : threads) t.join();
  print_counters(++seq, "exit", links);
  close(fd[0]);
  close(fd[1]);
  return failed ? 1 : 0;
}
