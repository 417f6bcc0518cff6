// Test helper: socket addresses from text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zsk::test {

// An AF_INET or AF_INET6 address of ip and port.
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

inline const sockaddr *sa(const sockaddr_storage &a) {
  return reinterpret_cast<const sockaddr *>(&a);
}

}  // namespace zsk::test
