// Receive offload: a UDP socket with UDP_GRO on hands over a run of
// datagrams of one sender as one message, the datagrams back to back, all of
// the segment size the control data names except a shorter last one. The
// receive thread lays each message over several buffers, each the size of
// one segment, so that the segments land one per buffer and stay there;
// these functions find where each datagram of a message lies, and copy out
// one that does not have a buffer to itself (a message of datagrams smaller
// than the buffers puts several in one).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace zsk {

// The most datagrams the system puts in one message, and the most bytes.
constexpr unsigned RX_GRO_MAX_SEGMENTS = 64;
constexpr size_t RX_GRO_MAX_BYTES = 65535;

// The control bytes a message with a segment size needs, besides the
// packet-info ones.
constexpr size_t RX_GRO_CTRL_LEN = CMSG_SPACE(sizeof(int));

// Where one datagram of a message lies.
struct rx_seg_t {
  // off and len are its bytes in the message.
  size_t off;
  size_t len;
  // piece is the index of the piece (iovec) it begins in; whole is set when
  // it begins at that piece's start, ends within it and no other datagram of
  // the message lies in it, even partly: only then can it stay where it
  // landed and leave with its buffer.
  unsigned piece;
  bool whole;
};

// The segment size of a received message (0: a single datagram), from its
// control data.
uint16_t rx_gro_segment_size(const msghdr *h);
// Cuts a message of len bytes received over pieces iov[0, n) into datagrams
// of seg bytes (seg 0 or at least len: one datagram), the last possibly
// shorter, into out (at most max): their number. A message cut into more
// than max datagrams gives max.
unsigned rx_gro_split(const iovec *iov, unsigned n, size_t len, size_t seg, rx_seg_t *out,
                      unsigned max);
// Copies len bytes from offset off of the message over iov[0, n) to dst.
void rx_gro_gather(const iovec *iov, unsigned n, size_t off, size_t len, uint8_t *dst);
// Asks fd for coalesced messages: 0, or -1 with errno when the system has no
// receive offload.
int rx_gro_enable(int fd);

}  // namespace zsk
