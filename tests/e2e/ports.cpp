#include "ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace e2e {
namespace {

// UDP ports below this one are left to the machine's services.
constexpr int kLowestUdpPort = 10000;

// A socket of `type` bound to host:port without address reuse, close-on-exec
// so that no gateway inherits it; -1 when the port is taken.
int BindPlain(int type, uint32_t host, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

void CloseAll(const std::vector<int> &fds) {
  for (int fd : fds) close(fd);
}

// Turns the TCP sockets that bound ports without address reuse into holds:
// with reuse on, a listener with reuse binds beside them. They stay open
// until the process ends.
void Hold(const std::vector<int> &fds) {
  const int one = 1;
  for (int fd : fds) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// Claims UDP `port` among the processes of this network namespace: an
// abstract Unix socket named after it, which only one process can bind at a
// time and which ends with its process. -1 when another process holds it.
int Claim(uint16_t port) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "zelt-e2e-udp-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The kernel's range of ephemeral ports in this network namespace.
std::pair<int, int> EphemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 32768, hi = 60999;
  in >> lo >> hi;
  return {lo, hi};
}

std::mt19937 &Random() {
  static std::mt19937 gen(static_cast<uint32_t>(
      getpid() ^ std::chrono::steady_clock::now().time_since_epoch().count()));
  return gen;
}

}  // namespace

uint16_t FreePort() {
  return FreePortRange(1);
}

uint16_t FreePortRange(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::vector<int> fds{BindPlain(SOCK_STREAM, INADDR_LOOPBACK, 0)};
    if (fds[0] < 0) break;
    const int base = PortOf(fds[0]);
    while (static_cast<int>(fds.size()) < count && base + static_cast<int>(fds.size()) <= 65535) {
      const int fd = BindPlain(SOCK_STREAM, INADDR_LOOPBACK,
                               static_cast<uint16_t>(base + static_cast<int>(fds.size())));
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (static_cast<int>(fds.size()) == count) {
      Hold(fds);
      return static_cast<uint16_t>(base);
    }
    CloseAll(fds);
  }
  throw std::runtime_error("no free TCP port range");
}

uint16_t FreeUdpPort() {
  return FreeUdpPortRange(1);
}

uint16_t FreeUdpPortRange(int count) {
  // The ports that a range may start at: below the ephemeral range, then
  // above it, as [first, end) spans.
  const auto [lo, hi] = EphemeralRange();
  std::vector<std::pair<int, int>> spans;
  if (lo - count > kLowestUdpPort) spans.emplace_back(kLowestUdpPort, lo - count + 1);
  if (65536 - count > hi) spans.emplace_back(hi + 1, 65536 - count + 1);
  int total = 0;
  for (const auto &[first, end] : spans) total += end - first;
  for (int attempt = 0; total > 0 && attempt < 1000; ++attempt) {
    int base = static_cast<int>(Random()() % static_cast<uint32_t>(total));
    for (const auto &[first, end] : spans) {
      if (base < end - first) {
        base += first;
        break;
      }
      base -= end - first;
    }
    std::vector<int> claims;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      const auto port = static_cast<uint16_t>(base + i);
      const int claim = Claim(port);
      if (claim >= 0) claims.push_back(claim);
      const int probe = claim >= 0 ? BindPlain(SOCK_DGRAM, INADDR_ANY, port) : -1;
      if (probe >= 0) close(probe);
      ok = probe >= 0;
    }
    if (ok) return static_cast<uint16_t>(base);
    CloseAll(claims);
  }
  throw std::runtime_error("no free UDP port range outside the ephemeral ports");
}

}  // namespace e2e
