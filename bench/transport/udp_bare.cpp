// The kernel's bare UDP path over loopback, for scale beside the transport:
// one thread sends datagrams of a block's size as fast as the system takes
// them, one send() each, and another receives them, one recv() each, each
// thread on a processor of its own. Nothing is paced, resent or ordered:
// what arrives over the time from the first send to the last receive is the
// goodput, and what the receive buffer could not hold is lost.
//
//   udp_bare [megabytes = 1024] [--bytes 1452] [--cpus S,R] [--json]
//
// Printed: goodput of what arrived (Mbit/s), the share lost, each thread's
// CPU (in cores over the run), and the load average at the start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void pin_self(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double load_average() {
  double l = 0;
  if (FILE *f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &l) != 1) l = 0;
    fclose(f);
  }
  return l;
}

}  // namespace

int main(int argc, char **argv) {
  size_t mb = 1024, bytes = 1452;
  int cpu_snd = -1, cpu_rcv = -1;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (strcmp(argv[i], "--bytes") == 0 && i + 1 < argc) {
      bytes = strtoul(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) {
      if (sscanf(argv[++i], "%d,%d", &cpu_snd, &cpu_rcv) != 2) cpu_snd = cpu_rcv = -1;
    } else {
      mb = strtoul(argv[i], nullptr, 10);
    }
  }
  if (mb == 0 || bytes == 0 || bytes > 65000) {
    fprintf(stderr, "usage: udp_bare [megabytes] [--bytes n] [--cpus S,R] [--json]\n");
    return 1;
  }
  const double load0 = load_average();
  const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  // As large a receive buffer as the transport asks for (the system's most).
  const int rcvbuf = 20 << 20, sndbuf = 10 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr *>(&a), &alen) != 0 ||
      connect(tx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    return 1;
  const uint64_t count = (uint64_t{mb} << 20) / bytes;
  std::atomic<bool> sent{false};
  std::atomic<int64_t> send_end_ns{0};
  double snd_cpu = 0;
  const Clock::time_point t0 = Clock::now();
  std::thread sender([&] {
    pin_self(cpu_snd);
    std::vector<uint8_t> d(bytes, 0x5A);
    const double c0 = thread_cpu_s();
    for (uint64_t i = 0; i < count;) {
      if (send(tx, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size())) {
        ++i;
      } else if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
    snd_cpu = thread_cpu_s() - c0;
    send_end_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    sent = true;
  });
  pin_self(cpu_rcv);
  std::vector<uint8_t> buf(65536);
  uint64_t got = 0, got_bytes = 0;
  const double c0 = thread_cpu_s();
  Clock::time_point last = t0;
  while (got < count) {
    pollfd p{rx, POLLIN, 0};
    // Once the sender is done, a quiet 200 ms means the rest was lost.
    if (poll(&p, 1, sent ? 200 : 1000) != 1) {
      if (sent) break;
      continue;
    }
    const ssize_t n = recv(rx, buf.data(), buf.size(), 0);
    if (n > 0) {
      ++got;
      got_bytes += static_cast<uint64_t>(n);
      last = Clock::now();
    }
  }
  const double rcv_cpu = thread_cpu_s() - c0;
  sender.join();
  const double secs = std::chrono::duration<double>(last - t0).count();
  const double goodput = secs > 0 ? static_cast<double>(got_bytes) * 8 / secs / 1e6 : 0;
  const double lost = 100.0 * static_cast<double>(count - got) / static_cast<double>(count);
  const double send_secs = static_cast<double>(send_end_ns.load()) / 1e9;
  if (json) {
    printf(
        "{\"megabytes\": %zu, \"bytes\": %zu, \"seconds\": %.3f, \"goodput_mbit\": %.0f, "
        "\"lost_pct\": %.2f, \"sender_cores\": %.3f, \"receiver_cores\": %.3f, "
        "\"cpus\": [%d, %d], \"load\": %.2f}\n",
        mb, bytes, secs, goodput, lost, send_secs > 0 ? snd_cpu / send_secs : 0,
        secs > 0 ? rcv_cpu / secs : 0, cpu_snd, cpu_rcv, load0);
  } else {
    printf(
        "%zu MB in datagrams of %zu bytes: %.0f Mbit/s arrived, %.2f %% lost, %.3f s (load "
        "%.2f)\n  sender %.2f cores, receiver %.2f cores\n",
        mb, bytes, goodput, lost, secs, load0, send_secs > 0 ? snd_cpu / send_secs : 0,
        secs > 0 ? rcv_cpu / secs : 0);
  }
  close(rx);
  close(tx);
  return 0;
}
