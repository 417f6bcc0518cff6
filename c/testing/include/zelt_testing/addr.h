// Test support: socket addresses from text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace ztest {

// An AF_INET (family 2) or AF_INET6 (any other family) address of ip and port.
inline sockaddr_storage addr(int family, const char *ip, uint16_t port) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto *in = reinterpret_cast<sockaddr_in *>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
  } else {
    auto *in = reinterpret_cast<sockaddr_in6 *>(&a);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in->sin6_addr);
  }
  return a;
}

inline sockaddr_storage V4(const char *ip, uint16_t port) {
  return addr(AF_INET, ip, port);
}
inline sockaddr_storage V6(const char *ip, uint16_t port) {
  return addr(AF_INET6, ip, port);
}

inline const sockaddr *sa(const sockaddr_storage &a) {
  return reinterpret_cast<const sockaddr *>(&a);
}

}  // namespace ztest
