/*
 * Builds IPv4 or IPv6 socket addresses from address text and a host-order port, both returned as
 * sockaddr_storage so that tests can pass either family the same way.
 */
#pragma once

// Socket addresses for the transport's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace zsk::test {

inline sockaddr_storage V4(const char *ip, uint16_t port) {
  sockaddr_storage ss{};
  auto *in = reinterpret_cast<sockaddr_in *>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, ip, &in->sin_addr);
  return ss;
}

inline sockaddr_storage V6(const char *ip, uint16_t port) {
  // Zeroing also leaves the flow label and scope id at 0, so no interface is selected.
  sockaddr_storage ss{};
  auto *in = reinterpret_cast<sockaddr_in6 *>(&ss);
  in->sin6_family = AF_INET6;
  in->sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &in->sin6_addr);
  return ss;
}

}  // namespace zsk::test
