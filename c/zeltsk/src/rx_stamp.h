// Arrival stamps: a UDP socket with SO_TIMESTAMPNS on has the system stamp
// every datagram with the time it arrived, on the realtime clock, and hand the
// stamp over in the control data of its message. The receive thread reads a
// datagram some time after it arrived (the thread was behind, off its
// processor, or the socket's queue was long), and what a peer could have
// counted meanwhile is owed to it (the sequence gates, the reach of a final
// block): the datagram's own wait, from its stamp, not the time since its
// socket was last found empty, which a flood of other senders at a shared
// port stretches without end.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace zsk {

// The control bytes the stamp of one message takes.
constexpr size_t RX_STAMP_CTRL_LEN = CMSG_SPACE(sizeof(timespec));

// The arrival stamp of a received message, in ns of the realtime clock, from
// its control data: 0 when none came (stamps off, or the control data cut).
uint64_t rx_stamp_of(const msghdr *h);

// How long a datagram stamped stamp_ns waited before the receive that read
// it returned, at clock_ns on the stamps' clock, in us: no longer than
// bound_us (what is known of the wait otherwise: a datagram read now came
// after the read that last found its socket empty). The clock can be set back
// or on between the stamp and the read: a stamp after clock_ns counts as no
// wait, and one further back than bound_us as bound_us. No stamp (0): no wait.
uint64_t rx_stamp_wait_us(uint64_t stamp_ns, uint64_t clock_ns, uint64_t bound_us);

// The realtime clock, in ns: what a stamp is compared with.
uint64_t rx_stamp_clock_ns();

// Asks fd to stamp each datagram's arrival: 0, or -1 with errno.
int rx_stamp_enable(int fd);

}  // namespace zsk
