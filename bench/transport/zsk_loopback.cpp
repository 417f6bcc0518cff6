// One transfer over loopback UDP between two transport sockets of this
// process (the library's own manager and threads), the user's calls on two
// threads: goodput in Mbit/s and the CPU the process used per second.
//
//   zsk_loopback [megabytes = 256] [target Mbit/s = 5000]
//
// Until the control channel exists the sender paces at the target rate
// whatever the path does, so targets above what loopback carries show
// retransmissions rather than adaptation.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "zeltsk/zeltsk.h"

namespace {

using Clock = std::chrono::steady_clock;

bool wait_for(zeltsk_socket_t *s, short ev) {
  pollfd p{zeltsk_fd(s), ev, 0};
  return poll(&p, 1, 30000) == 1;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  const size_t mb = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
  const uint64_t target = (argc > 2 ? strtoull(argv[2], nullptr, 10) : 5000) * 1000000ull;
  if (zeltsk_lib_init() != 0) return 1;
  zeltsk_socket_t *l = zeltsk_create(nullptr);
  zeltsk_setopt(l, ZELTSK_LEVEL, 7, &target, sizeof target);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (zeltsk_bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || zeltsk_listen(l) != 0)
    return 1;
  socklen_t alen = sizeof a;
  zeltsk_getname(l, reinterpret_cast<sockaddr *>(&a), &alen);
  zeltsk_socket_t *c = zeltsk_create(nullptr);
  zeltsk_setopt(c, ZELTSK_LEVEL, 7, &target, sizeof target);
  std::vector<uint8_t> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131);
  const size_t total = mb << 20;
  bool sent_ok = false;
  Clock::time_point t0;
  double cpu0 = 0;
  std::thread sender([&] {
    if (zeltsk_connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    wait_for(c, POLLOUT);
    cpu0 = cpu_seconds();
    t0 = Clock::now();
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
  });
  if (!wait_for(l, POLLIN)) return 1;
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  if (child == nullptr) return 1;
  std::vector<uint8_t> buf(256 << 10);
  size_t got = 0;
  bool eof = false;
  while (!eof) {
    const int64_t r = zeltsk_read(child, buf.data(), static_cast<int>(buf.size()));
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      eof = true;
    } else if (errno != EAGAIN || !wait_for(child, POLLIN)) {
      break;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  sender.join();
  printf(
      "%zu MB at target %llu Mbit/s: %s, %.3f s, %.0f Mbit/s goodput, CPU %.2f s (%.0f %% of one "
      "core)\n",
      mb, static_cast<unsigned long long>(target / 1000000),
      eof && sent_ok && got == total ? "complete" : "INCOMPLETE", secs,
      static_cast<double>(got) * 8 / secs / 1e6, cpu, cpu / secs * 100);
  zeltsk_close(c);
  zeltsk_close(child);
  zeltsk_close(l);
  zeltsk_lib_fini();
  return eof && got == total ? 0 : 2;
}
