// The send thread's wire messages: a run of prepared datagrams of one socket
// becomes the messages of one sendmmsg call. Where the system segments UDP
// itself (UDP_SEGMENT), consecutive datagrams of one size to one destination
// go as one message that the system cuts back into the same datagrams: the
// peer receives exactly what it would have without, at a fraction of the
// system's cost per datagram.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "dgio.h"

namespace zsk {

// At most this many datagrams (and bytes of them) go in one segmented
// message: the system's own limits are 64 segments and a 64 KiB packet.
constexpr unsigned TX_WIRE_MAX_SEGMENTS = 64;
constexpr size_t TX_WIRE_MAX_BYTES = 65000;

// The control bytes of a segmented message: the datagrams' own (a source
// address) and the segment size.
struct tx_wire_ctrl_t {
  alignas(cmsghdr) char buf[sizeof(pktinfo_ctrl_t) + CMSG_SPACE(sizeof(uint16_t))];
};

// The most pieces a prepared datagram has (dg_msg_t).
constexpr unsigned TX_WIRE_PIECES = 2;

// The scratch of one send thread, for cap datagrams.
struct tx_wire_t {
  // msgs are the wire messages; first and count the datagrams of each (an
  // index into the run and how many).
  mmsghdr *msgs;
  unsigned *first;
  unsigned *count;
  // iov holds the pieces of the run's datagrams in order; piece[i] is where
  // datagram i's begin, and len[i] is its byte count.
  iovec *iov;
  unsigned *piece;
  size_t *len;
  tx_wire_ctrl_t *ctrl;
  unsigned cap;
};

// Allocates w for cap datagrams: 0 or ENOMEM (then w holds nothing).
int tx_wire_init(tx_wire_t *w, unsigned cap);
void tx_wire_fini(tx_wire_t *w);

// Fills w's messages from index at on with the datagrams prep[from, to)
// (prepared by dg_msg_prepare, borrowed until sent): with segments > 1, up to
// that many consecutive datagrams of one size (the last of a message may be
// shorter) with one destination and one source go as one segmented message;
// with 1 or 0 each goes alone. A datagram's pieces go in order, so the system
// gathers each whole. A call with from > 0 builds again over the pieces an
// earlier call laid out for the same run. Returns the number of messages in
// w.
unsigned tx_wire_build(tx_wire_t *w, unsigned at, const dg_msg_t *prep, unsigned from, unsigned to,
                       unsigned segments);

// The segment size of a message (0: none), as the system reads it: what a
// stand-in for the system needs to cut the message as the system does.
uint16_t tx_wire_segment_size(const msghdr *h);

// True when err, returned for a segmented message, says that the system (or
// the route) does not segment at all, as opposed to refusing this message.
bool tx_wire_unsupported(int err);

}  // namespace zsk
