/*
 * Packs runs of prepared datagrams into fewer kernel messages using Linux UDP segmentation, where
 * one message carries several equal-sized datagrams and a control entry gives their size.
 * tx_wire_build flattens the datagrams' pieces into one array, then makes each message a slice of
 * it. A build from datagram 0 must come first, since later builds from a higher index reuse its
 * tables. Messages point into both the tx_wire_t and the prepared datagrams, so both must stay
 * unchanged until sent.
 */
#include "tx_wire.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <new>

#ifndef UDP_SEGMENT
// Fallbacks for system headers that lack these Linux constants.
#define UDP_SEGMENT 103
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace zsk {
namespace {

// Two empty ranges match without memcmp seeing their pointers, which may be null.
bool same_bytes(const void *a, size_t alen, const void *b, size_t blen) {
  return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

// True when datagram b may follow a in one segmented message: one destination
// and one source.
bool same_route(const msghdr &a, const msghdr &b) {
  return same_bytes(a.msg_name, a.msg_namelen, b.msg_name, b.msg_namelen) &&
         same_bytes(a.msg_control, a.msg_controllen, b.msg_control, b.msg_controllen);
}

// The pieces of a prepared datagram that the wire takes.
unsigned pieces(const dg_msg_t &m) {
  return static_cast<unsigned>(m.hdr.msg_iovlen < TX_WIRE_PIECES ? m.hdr.msg_iovlen
                                                                 : TX_WIRE_PIECES);
}

}  // namespace

// The allocations are checked together: a failed one leaves null, which delete[] accepts, so
// tx_wire_fini can undo a partial set.
int tx_wire_init(tx_wire_t *w, unsigned cap) {
  w->msgs = new (std::nothrow) mmsghdr[cap]();
  w->first = new (std::nothrow) unsigned[cap]();
  w->count = new (std::nothrow) unsigned[cap]();
  w->iov = new (std::nothrow) iovec[size_t{cap} * TX_WIRE_PIECES]();
  w->piece = new (std::nothrow) unsigned[cap]();
  w->len = new (std::nothrow) size_t[cap]();
  w->ctrl = new (std::nothrow) tx_wire_ctrl_t[cap]();
  w->cap = cap;
  if (w->msgs && w->first && w->count && w->iov && w->piece && w->len && w->ctrl) return 0;
  tx_wire_fini(w);
  return ENOMEM;
}

void tx_wire_fini(tx_wire_t *w) {
  delete[] w->msgs;
  delete[] w->first;
  delete[] w->count;
  delete[] w->iov;
  delete[] w->piece;
  delete[] w->len;
  delete[] w->ctrl;
  *w = tx_wire_t{};
}

unsigned tx_wire_build(tx_wire_t *w, unsigned at, const dg_msg_t *prep, unsigned from, unsigned to,
                       unsigned segments) {
  if (segments > TX_WIRE_MAX_SEGMENTS) segments = TX_WIRE_MAX_SEGMENTS;
  // The tables have room for cap datagrams, so to must not exceed cap.
  if (from == 0) {
    unsigned k = 0;
    for (unsigned i = 0; i < to; ++i) {
      const msghdr &h = prep[i].hdr;
      w->piece[i] = k;
      w->len[i] = 0;
      for (unsigned j = 0; j < pieces(prep[i]); ++j, ++k) {
        w->iov[k] = h.msg_iov[j];
        w->len[i] += h.msg_iov[j].iov_len;
      }
    }
  }
  unsigned i = from;
  while (i < to && at < w->cap) {
    const msghdr &h = prep[i].hdr;
    const size_t seg = w->len[i];
    unsigned n = 1;
    size_t bytes = seg;
    // A shorter datagram ends the message: only the last segment may be.
    for (size_t last = seg; i + n < to && n < segments && last == seg; ++n) {
      const size_t len = w->len[i + n];
      // With segments at 8 and one route, lengths 1200, 1200, 500, 1200 give a message of three
      // and a message of one. An empty datagram travels alone.
      if (len > seg || len == 0 || bytes + len > TX_WIRE_MAX_BYTES ||
          !same_route(h, prep[i + n].hdr))
        break;
      bytes += len;
      last = len;
    }
    mmsghdr &out = w->msgs[at];
    out.msg_hdr = h;
    const unsigned end = w->piece[i + n - 1] + pieces(prep[i + n - 1]);
    out.msg_hdr.msg_iov = &w->iov[w->piece[i]];
    out.msg_hdr.msg_iovlen = end - w->piece[i];
    out.msg_len = 0;
    // A lone datagram keeps its own control data; a longer run needs a copy with the segment size
    // appended.
    if (n > 1) {
      char *buf = w->ctrl[at].buf;
      memset(buf, 0, sizeof w->ctrl[at].buf);
      if (h.msg_controllen != 0) memcpy(buf, h.msg_control, h.msg_controllen);
      auto *c = reinterpret_cast<cmsghdr *>(buf + h.msg_controllen);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto size = static_cast<uint16_t>(seg);
      memcpy(CMSG_DATA(c), &size, sizeof size);
      out.msg_hdr.msg_control = buf;
      out.msg_hdr.msg_controllen = h.msg_controllen + CMSG_SPACE(sizeof(uint16_t));
    }
    w->first[at] = i;
    w->count[at] = n;
    ++at;
    i += n;
  }
  // This is the next free message slot; when cap stopped the loop, first and count of the last
  // message show where to resume.
  return at;
}

// Returns 0 for a message without a segment size, as built for a lone datagram.
uint16_t tx_wire_segment_size(const msghdr *h) {
  if (h->msg_control == nullptr) return 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(h), c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_SEGMENT) continue;
    uint16_t size = 0;
    memcpy(&size, CMSG_DATA(c), sizeof size);
    return size;
  }
  return 0;
}

bool tx_wire_unsupported(int err) {
  return err == EIO || err == EOPNOTSUPP || err == ENOPROTOOPT || err == ENOTSUP;
}

}  // namespace zsk
