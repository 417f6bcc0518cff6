#include "rx_gro.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace zsk {

uint16_t rx_gro_segment_size(const msghdr *h) {
  if (h->msg_control == nullptr || h->msg_controllen < sizeof(cmsghdr)) return 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(h), c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int)))
      continue;
    int size = 0;
    memcpy(&size, CMSG_DATA(c), sizeof size);
    return size > 0 && size <= UINT16_MAX ? static_cast<uint16_t>(size) : 0;
  }
  return 0;
}

unsigned rx_gro_split(const iovec *iov, unsigned n, size_t len, size_t seg, rx_seg_t *out,
                      unsigned max) {
  if (seg == 0 || seg > len) seg = len;
  // piece is where the next datagram begins; at is that piece's offset.
  unsigned piece = 0;
  size_t at = 0;
  unsigned k = 0;
  size_t off = 0;
  do {
    const size_t l = len - off < seg ? len - off : seg;
    while (piece + 1 < n && at + iov[piece].iov_len <= off) at += iov[piece++].iov_len;
    // The datagram may stay in its piece only when it has the piece to
    // itself: the piece goes with it to its connection, which may free it at
    // once, so no later datagram of the message may still be read from it.
    const size_t end = off + l;
    const size_t piece_end = piece < n ? at + iov[piece].iov_len : at;
    const bool whole =
        piece < n && off == at && (end == piece_end || (end == len && end <= piece_end));
    out[k++] = rx_seg_t{off, l, piece, whole};
    off = end;
  } while (off < len && k < max);
  return k;
}

void rx_gro_gather(const iovec *iov, unsigned n, size_t off, size_t len, uint8_t *dst) {
  size_t at = 0;
  for (unsigned i = 0; i < n && len > 0; ++i) {
    const size_t plen = iov[i].iov_len;
    if (off < at + plen) {
      const size_t from = off - at;
      const size_t take = plen - from < len ? plen - from : len;
      memcpy(dst, static_cast<const uint8_t *>(iov[i].iov_base) + from, take);
      dst += take;
      off += take;
      len -= take;
    }
    at += plen;
  }
}

int rx_gro_enable(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

}  // namespace zsk
