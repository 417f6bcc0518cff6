#pragma once

// Ports for the gateways and servers of a test. Each one stays held for the
// rest of the test process, so that nothing else in the network namespace (the
// sockets of other tests running beside this one included) is given it between
// the moment it is picked and the moment a gateway binds it, nor while a
// gateway restarts on it.

#include <cstdint>

namespace e2e {

// A loopback TCP port, held by a socket that bound it without address reuse
// and then turned reuse on. A bind without address reuse fails on it and no
// connect or bind to port 0 is given it, while a listener with address reuse
// (the gateway's lanes, Listen) binds and listens beside the hold. Nothing
// listens on it until then: a connect to it is refused.
uint16_t FreePort();
// `count` consecutive such ports; the first of them.
uint16_t FreePortRange(int count);

// A UDP port outside the kernel's range of ephemeral ports, so that no socket
// is given it implicitly, and claimed under a name of its own in the network
// namespace, so that no other test process picks it. It was free when picked
// and nothing binds it for the test: the transport binds its ports without
// address reuse.
uint16_t FreeUdpPort();
// `count` consecutive such ports; the first of them.
uint16_t FreeUdpPortRange(int count);

}  // namespace e2e
