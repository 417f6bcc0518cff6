// One transfer over loopback UDP between two transport sockets of this
// process: goodput, and the CPU each side used. The sending socket and the
// receiving one live on two managers of their own, so that each side's two
// library threads can be told apart; the user's writes and reads run on two
// further threads.
//
//   zsk_loopback [megabytes = 256] [target Mbit/s = 5000] [write KiB = 1024] [--json]
//                [--log level] [--cpus S,R] [--dgram bytes] [--cipher none|aes128]
//
// The writer hands the library writes of the given size. A write is taken
// whole while the writer is at most 1,200 blocks ahead of the sender, so the
// write size bounds how much one batch of the sender can find waiting.
// Printed: goodput (payload bytes the reader got, over the time from the
// first write to the end of stream), each side's CPU in cores (per thread:
// the manager's send and receive threads and the user's thread), the data
// packets each side handled and the CPU per packet, the share of blocks the
// sender retransmitted, and the load average of the machine at the start.
// The same for the second half of the bytes (after the rate module's ramp):
// goodput and the busiest thread of each side.
// --json prints the same as one JSON object; --log copies the library's log
// lines up to the given level to stderr; --cpus pins the sending side's
// threads (its manager's two and the writer) to processor S and the receiving
// side's (its manager's two and the reader) to processor R. Also printed: each
// side's CPU seconds per GB of payload, and the datagrams the system dropped
// for a full receive buffer during the run (RcvbufErrors of the network
// namespace). --dgram makes both sockets propose datagrams of the given size
// (296 to 10,000 bytes) instead of the default. --cipher aes128 makes the
// connecting socket propose AES-128-GCM, as the gateway's connect does (its
// packets protected both ways); none, the default, proposes no cipher.
#include <dirent.h>
#include <sched.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oxplatform/oxlog.h"
#include "zeltsk/zeltsk.h"

namespace {

using Clock = std::chrono::steady_clock;

bool wait_for(zeltsk_socket_t *s, short ev) {
  pollfd p{zeltsk_fd(s), ev, 0};
  return poll(&p, 1, 30000) == 1;
}

long self_tid() {
  return syscall(SYS_gettid);
}

std::set<long> tids() {
  std::set<long> out;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.insert(strtol(e->d_name, nullptr, 10));
  closedir(d);
  return out;
}

// Nanoseconds thread tid has run on a processor (the scheduler's own count,
// finer than the tick-based user and system times).
uint64_t thread_ns(long tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
  FILE *f = fopen(path, "r");
  if (f == nullptr) return 0;
  unsigned long long ns = 0;
  if (fscanf(f, "%llu", &ns) != 1) ns = 0;
  fclose(f);
  return ns;
}

std::string thread_name(long tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tid);
  char name[32] = "";
  if (FILE *f = fopen(path, "r")) {
    if (fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
    fclose(f);
  }
  name[strcspn(name, "\n")] = '\0';
  return name;
}

// The send and receive threads a manager start spawned (those that were not
// there before), in that order.
std::vector<long> start_manager(zeltsk_mgr_t *m) {
  const std::set<long> before = tids();
  zeltsk_mgr_start(m);
  std::vector<long> out(2, 0);
  for (long t : tids()) {
    if (before.count(t) != 0) continue;
    const std::string n = thread_name(t);
    if (n == "zsk-send") out[0] = t;
    if (n == "zsk-recv") out[1] = t;
  }
  return out;
}

// Pins thread tid to processor cpu (negative: leaves it).
void pin(long tid, int cpu) {
  if (cpu < 0 || tid == 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0)
    fprintf(stderr, "cannot pin thread %ld to processor %d: %s\n", tid, cpu, strerror(errno));
}

// The UDP datagrams the system dropped for a full receive buffer so far.
uint64_t rcvbuf_errors() {
  FILE *f = fopen("/proc/net/snmp", "r");
  if (f == nullptr) return 0;
  char names[1024], values[1024];
  uint64_t out = 0;
  while (fgets(names, sizeof names, f) != nullptr) {
    if (strncmp(names, "Udp:", 4) != 0 || fgets(values, sizeof values, f) == nullptr) continue;
    // The header line names the columns, the next one holds their values.
    int col = 0, want = -1;
    for (char *save = nullptr, *t = strtok_r(names, " \n", &save); t != nullptr;
         t = strtok_r(nullptr, " \n", &save), ++col)
      if (strcmp(t, "RcvbufErrors") == 0) want = col;
    col = 0;
    for (char *save = nullptr, *t = strtok_r(values, " \n", &save); t != nullptr;
         t = strtok_r(nullptr, " \n", &save), ++col)
      if (col == want) out = strtoull(t, nullptr, 10);
    break;
  }
  fclose(f);
  return out;
}

double load_average() {
  FILE *f = fopen("/proc/loadavg", "r");
  double l = 0;
  if (f != nullptr) {
    if (fscanf(f, "%lf", &l) != 1) l = 0;
    fclose(f);
  }
  return l;
}

// The number after label in line, 0 when absent.
uint64_t field(const std::string &line, const char *label) {
  const size_t at = line.find(label);
  if (at == std::string::npos) return 0;
  return strtoull(line.c_str() + at + strlen(label), nullptr, 10);
}

// The session statistics lines the library logs when a connection ends. Both
// ends log a sender and a receiver line; the ones that moved the data are
// those with the most blocks.
struct Stats {
  std::mutex mu;
  std::string sender;
  std::string receiver;
} g_stats;

void keep_larger(std::string *kept, const char *line) {
  if (field(line, "bl_total ") >= field(*kept, "bl_total ")) *kept = line;
}

// --log N copies the library's lines up to level N to stderr.
int g_echo_level = -1;

void sink(int level, const char *, int, const char *fmt, va_list ap) {
  char line[4096];
  vsnprintf(line, sizeof line, fmt, ap);
  std::lock_guard<std::mutex> lock(g_stats.mu);
  if (level <= g_echo_level) fprintf(stderr, "%d %s\n", level, line);
  if (strstr(line, "Session Statistics [Sender]") != nullptr) keep_larger(&g_stats.sender, line);
  if (strstr(line, "Session Statistics [Receiver]") != nullptr)
    keep_larger(&g_stats.receiver, line);
}

struct Side {
  // threads: the manager's two, then the user's.
  std::vector<long> threads;
  std::vector<uint64_t> start_ns;
  std::vector<uint64_t> used_ns;
  // mid_ns: the counts when the reader had half of the bytes.
  std::vector<uint64_t> mid_ns;
  // user_end_ns is the user thread's count when it ended (0: still running).
  std::atomic<uint64_t> user_end_ns{0};
  uint64_t Now(size_t i) const {
    const uint64_t end = user_end_ns.load();
    return i == 2 && end != 0 ? end : thread_ns(threads[i]);
  }
  void Start() {
    start_ns.clear();
    for (long t : threads) start_ns.push_back(thread_ns(t));
  }
  void Mark() {
    mid_ns.clear();
    for (size_t i = 0; i < threads.size(); ++i) mid_ns.push_back(Now(i));
  }
  void Stop() {
    used_ns.clear();
    for (size_t i = 0; i < threads.size(); ++i) used_ns.push_back(Now(i) - start_ns[i]);
  }
  // Cores thread i used in the second half, over secs seconds.
  double SecondHalf(size_t i, double secs) const {
    if (i >= mid_ns.size() || i >= start_ns.size() || used_ns.size() <= i) return 0;
    return static_cast<double>(start_ns[i] + used_ns[i] - mid_ns[i]) / 1e9 / secs;
  }
  uint64_t Total() const {
    uint64_t n = 0;
    for (uint64_t u : used_ns) n += u;
    return n;
  }
};

}  // namespace

int main(int argc, char **argv) {
  bool json = false;
  int cpu_snd = -1, cpu_rcv = -1;
  int32_t dgram = 0;
  int cipher = ZELTSK_CIPHER_NONE;
  std::vector<const char *> pos;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      g_echo_level = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--dgram") == 0 && i + 1 < argc) {
      dgram = static_cast<int32_t>(atoi(argv[++i]));
    } else if (strcmp(argv[i], "--cipher") == 0 && i + 1 < argc) {
      cipher = strcmp(argv[++i], "aes128") == 0 ? ZELTSK_CIPHER_AES128 : ZELTSK_CIPHER_NONE;
    } else if (strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) {
      if (sscanf(argv[++i], "%d,%d", &cpu_snd, &cpu_rcv) != 2) cpu_snd = cpu_rcv = -1;
    } else {
      pos.push_back(argv[i]);
    }
  }
  const size_t mb = pos.size() > 0 ? strtoul(pos[0], nullptr, 10) : 256;
  const uint64_t target = (pos.size() > 1 ? strtoull(pos[1], nullptr, 10) : 5000) * 1000000ull;
  const size_t write_kib = pos.size() > 2 ? strtoul(pos[2], nullptr, 10) : 1024;
  if (mb == 0 || write_kib == 0 || write_kib > (1u << 20)) {
    fprintf(
        stderr,
        "usage: zsk_loopback [megabytes] [target Mbit/s] [write KiB] [--json] [--dgram bytes]\n");
    return 1;
  }
  const double load0 = load_average();
  ox_log_init_function(sink);
  ox_log_set_level(std::max(3, g_echo_level));
  if (zeltsk_lib_init() != 0) return 1;
  zeltsk_mgr_t *ms = zeltsk_mgr_create();
  zeltsk_mgr_t *mr = zeltsk_mgr_create();
  if (ms == nullptr || mr == nullptr) return 1;
  Side snd, rcv;
  snd.threads = start_manager(ms);
  rcv.threads = start_manager(mr);
  for (long t : snd.threads) pin(t, cpu_snd);
  for (long t : rcv.threads) pin(t, cpu_rcv);
  pin(self_tid(), cpu_rcv);
  const uint64_t drops0 = rcvbuf_errors();
  // Options by number: 7 is the target rate, 5 the datagram size.
  zeltsk_socket_t *l = zeltsk_create(mr);
  zeltsk_setopt(l, ZELTSK_LEVEL, 7, &target, sizeof target);
  if (dgram != 0 && zeltsk_setopt(l, ZELTSK_LEVEL, 5, &dgram, sizeof dgram) != 0) return 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (zeltsk_bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || zeltsk_listen(l) != 0)
    return 1;
  socklen_t alen = sizeof a;
  zeltsk_getname(l, reinterpret_cast<sockaddr *>(&a), &alen);
  zeltsk_socket_t *c = zeltsk_create(ms);
  zeltsk_setopt(c, ZELTSK_LEVEL, 7, &target, sizeof target);
  if (dgram != 0 && zeltsk_setopt(c, ZELTSK_LEVEL, 5, &dgram, sizeof dgram) != 0) return 1;
  if (zeltsk_setopt(c, ZELTSK_LEVEL, ZELTSK_OPT_CIPHER, &cipher, sizeof cipher) != 0) return 1;
  std::vector<uint8_t> chunk(write_kib << 10);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131);
  const size_t total = mb << 20;
  bool sent_ok = false;
  std::mutex start_mu;
  Clock::time_point t0;
  bool started = false;
  long writer_tid = 0;
  std::thread sender([&] {
    writer_tid = self_tid();
    pin(writer_tid, cpu_snd);
    if (zeltsk_connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    wait_for(c, POLLOUT);
    {
      std::lock_guard<std::mutex> lock(start_mu);
      snd.threads.push_back(writer_tid);
      snd.Start();
      rcv.Start();
      t0 = Clock::now();
      started = true;
    }
    size_t off = 0;
    while (off < total) {
      const int n = static_cast<int>(std::min(chunk.size(), total - off));
      const int64_t r = zeltsk_write(c, chunk.data(), n);
      if (r > 0) {
        off += static_cast<size_t>(r);
      } else if (errno != EAGAIN || !wait_for(c, POLLOUT)) {
        return;
      }
    }
    sent_ok = zeltsk_shutdown(c, 1) == 0;
    // The thread is gone by the time the reader is done: its count is taken
    // now.
    snd.user_end_ns.store(thread_ns(writer_tid));
  });
  // The reader is this thread; its time counts from the writer's start.
  rcv.threads.push_back(self_tid());
  if (!wait_for(l, POLLIN)) return 1;
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  if (child == nullptr) return 1;
  std::vector<uint8_t> buf(256 << 10);
  size_t got = 0;
  bool eof = false;
  // The second half of the bytes comes after the rate module's start-up ramp
  // (on a long enough transfer): its figures are the steady ones.
  Clock::time_point tmid;
  bool marked = false;
  while (!eof) {
    const int64_t r = zeltsk_read(child, buf.data(), static_cast<int>(buf.size()));
    if (r > 0) {
      got += static_cast<size_t>(r);
      if (!marked && got >= total / 2) {
        std::lock_guard<std::mutex> lock(start_mu);
        if (started) {
          tmid = Clock::now();
          snd.Mark();
          rcv.Mark();
          marked = true;
        }
      }
    } else if (r == 0) {
      eof = true;
    } else if (errno != EAGAIN || !wait_for(child, POLLIN)) {
      break;
    }
  }
  const Clock::time_point t1 = Clock::now();
  const uint64_t drops = rcvbuf_errors() - drops0;
  sender.join();
  bool ok = eof && sent_ok && got == total;
  {
    std::lock_guard<std::mutex> lock(start_mu);
    if (!started) return 2;
  }
  snd.Stop();
  rcv.Stop();
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const double secs2 = marked ? std::chrono::duration<double>(t1 - tmid).count() : 0;
  const double goodput2 = secs2 > 0 ? static_cast<double>(total - total / 2) * 8 / secs2 / 1e6 : 0;
  auto half = [&](const Side &s, size_t i) { return secs2 > 0 ? s.SecondHalf(i, secs2) : 0.0; };
  zeltsk_close(c);
  zeltsk_close(child);
  zeltsk_close(l);
  // Disposing a manager waits until its sockets have gone through the close
  // exchange, which logs the session statistics.
  zeltsk_mgr_dispose(&ms);
  zeltsk_mgr_dispose(&mr);
  zeltsk_lib_fini();
  std::string sline, rline;
  {
    std::lock_guard<std::mutex> lock(g_stats.mu);
    sline = g_stats.sender;
    rline = g_stats.receiver;
  }
  const uint64_t tx_total = field(sline, "bl_total ");
  const uint64_t tx_rex = field(sline, "bl_rex ");
  const uint64_t rx_total = field(rline, "bl_total ");
  const double goodput = static_cast<double>(got) * 8 / secs / 1e6;
  const double snd_cores = static_cast<double>(snd.Total()) / 1e9 / secs;
  const double rcv_cores = static_cast<double>(rcv.Total()) / 1e9 / secs;
  auto per_pkt = [](uint64_t ns, uint64_t pkts) {
    return pkts != 0 ? static_cast<double>(ns) / 1e3 / static_cast<double>(pkts) : 0.0;
  };
  auto cores = [&](const Side &s, size_t i) {
    return i < s.used_ns.size() ? static_cast<double>(s.used_ns[i]) / 1e9 / secs : 0.0;
  };
  // CPU seconds per GB (10^9 bytes) of payload.
  auto s_per_gb = [&](const Side &s) {
    return got != 0 ? static_cast<double>(s.Total()) / static_cast<double>(got) : 0.0;
  };
  const double rex_pct = tx_total != 0 ? 100.0 * static_cast<double>(tx_rex) / tx_total : 0.0;
  if (json) {
    printf(
        "{\"megabytes\": %zu, \"target_mbit\": %" PRIu64
        ", \"write_kib\": %zu"
        ", \"complete\": %s, \"seconds\": %.3f, \"goodput_mbit\": %.0f, "
        "\"sender\": {\"cores\": %.3f, \"send_thread\": %.3f, \"recv_thread\": %.3f, "
        "\"user_thread\": %.3f, \"packets\": %" PRIu64
        ", \"us_per_packet\": %.2f}, "
        "\"receiver\": {\"cores\": %.3f, \"send_thread\": %.3f, \"recv_thread\": %.3f, "
        "\"user_thread\": %.3f, \"packets\": %" PRIu64
        ", \"us_per_packet\": %.2f}, "
        "\"second_half\": {\"goodput_mbit\": %.0f, \"sender_send_thread\": %.3f, "
        "\"receiver_recv_thread\": %.3f}, "
        "\"sender_s_per_gb\": %.3f, \"receiver_s_per_gb\": %.3f, \"rcvbuf_errors\": %" PRIu64
        ", \"cpus\": [%d, %d], \"retransmitted_pct\": %.2f, \"load\": %.2f, \"cipher\": \"%s\"}\n",
        mb, target / 1000000, write_kib, ok ? "true" : "false", secs, goodput, snd_cores,
        cores(snd, 0), cores(snd, 1), cores(snd, 2), tx_total, per_pkt(snd.Total(), tx_total),
        rcv_cores, cores(rcv, 0), cores(rcv, 1), cores(rcv, 2), rx_total,
        per_pkt(rcv.Total(), rx_total), goodput2, half(snd, 0), half(rcv, 1), s_per_gb(snd),
        s_per_gb(rcv), drops, cpu_snd, cpu_rcv, rex_pct, load0,
        cipher == ZELTSK_CIPHER_NONE ? "none" : "aes128");
  } else {
    printf("%zu MB at target %" PRIu64
           " Mbit/s, writes of %zu KiB: %s, %.3f s, %.0f Mbit/s goodput (load %.2f)\n",
           mb, target / 1000000, write_kib, ok ? "complete" : "INCOMPLETE", secs, goodput, load0);
    printf("  sender:   %.2f cores (send %.2f, recv %.2f, writer %.2f), %" PRIu64
           " packets, %.2f us CPU per packet, %.2f %% retransmitted\n",
           snd_cores, cores(snd, 0), cores(snd, 1), cores(snd, 2), tx_total,
           per_pkt(snd.Total(), tx_total), rex_pct);
    printf("  receiver: %.2f cores (send %.2f, recv %.2f, reader %.2f), %" PRIu64
           " packets, %.2f us CPU per packet\n",
           rcv_cores, cores(rcv, 0), cores(rcv, 1), cores(rcv, 2), rx_total,
           per_pkt(rcv.Total(), rx_total));
    printf(
        "  second half: %.0f Mbit/s, sender's send thread %.2f cores, receiver's receive thread "
        "%.2f cores\n",
        goodput2, half(snd, 0), half(rcv, 1));
    printf("  CPU per GB: sender %.3f s, receiver %.3f s; %" PRIu64
           " datagrams dropped for a full receive buffer\n",
           s_per_gb(snd), s_per_gb(rcv), drops);
  }
  return ok ? 0 : 2;
}
