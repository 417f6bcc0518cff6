#include "rx_gro.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include "zelt_testing/addr.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zsk {
namespace {

using Bytes = std::vector<uint8_t>;

// Pieces of the given lengths over one buffer, as the receive thread lays
// out a message: segment-sized buffers, then a spill area.
struct Layout {
  Bytes mem;
  std::vector<iovec> iov;
  explicit Layout(const std::vector<size_t> &lens) {
    mem.resize(std::accumulate(lens.begin(), lens.end(), size_t{0}) + 1);
    size_t at = 0;
    for (size_t l : lens) {
      iov.push_back(iovec{mem.data() + at, l});
      at += l;
    }
  }
  unsigned n() const { return static_cast<unsigned>(iov.size()); }
};

// Where the datagrams of a message lie: one per buffer when the buffers are
// of the segment size, the last one shorter; anything that begins inside a
// piece or runs past its end is not whole, and neither is one that shares its
// piece with another datagram of the message (its buffer would leave with it
// while the other is still to be copied out).
TEST(RxGro, SplitsAMessageIntoItsDatagrams) {
  struct Row {
    const char *what;
    std::vector<size_t> pieces;
    size_t len, seg;
    std::vector<rx_seg_t> want;
  };
  const Row rows[] = {
      {"three segments, the last short",
       {1464, 1464, 1464, 60000},
       4000,
       1464,
       {{0, 1464, 0, true}, {1464, 1464, 1, true}, {2928, 1072, 2, true}}},
      {"segments past the buffers land in the spill",
       {1000, 1000, 60000},
       4500,
       1000,
       {{0, 1000, 0, true},
        {1000, 1000, 1, true},
        {2000, 1000, 2, false},
        {3000, 1000, 2, false},
        {4000, 500, 2, false}}},
      {"no segment size: one datagram", {2048, 8192}, 1400, 0, {{0, 1400, 0, true}}},
      {"a segment size of the whole length", {2048, 8192}, 1400, 1400, {{0, 1400, 0, true}}},
      {"a single large datagram runs past its buffer",
       {2048, 8192},
       9000,
       0,
       {{0, 9000, 0, false}}},
      {"segments of another size straddle the buffers",
       {1464, 1464, 1464, 60000},
       3600,
       1200,
       {{0, 1200, 0, false}, {1200, 1200, 0, false}, {2400, 1200, 1, false}}},
      {"a message of smaller datagrams than the slots puts several in each",
       {1000, 1000, 60000},
       2000,
       500,
       {{0, 500, 0, false}, {500, 500, 0, false}, {1000, 500, 1, false}, {1500, 500, 1, false}}},
      {"the first coalesced message: one small buffer, then the spill",
       {2048, 63488},
       3500,
       1000,
       {{0, 1000, 0, false},
        {1000, 1000, 0, false},
        {2000, 1000, 0, false},
        {3000, 500, 1, false}}},
      {"a short last datagram alone in its slot",
       {1000, 1000, 60000},
       1300,
       1000,
       {{0, 1000, 0, true}, {1000, 300, 1, true}}},
      {"an empty datagram", {2048, 8192}, 0, 0, {{0, 0, 0, true}}},
      {"an empty piece is passed over",
       {1000, 0, 1000, 60000},
       2000,
       1000,
       {{0, 1000, 0, true}, {1000, 1000, 2, true}}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Layout l(r.pieces);
    rx_seg_t out[RX_GRO_MAX_SEGMENTS];
    const unsigned k = rx_gro_split(l.iov.data(), l.n(), r.len, r.seg, out, RX_GRO_MAX_SEGMENTS);
    ASSERT_EQ(k, r.want.size());
    for (unsigned i = 0; i < k; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i].off, r.want[i].off);
      EXPECT_EQ(out[i].len, r.want[i].len);
      EXPECT_EQ(out[i].piece, r.want[i].piece);
      EXPECT_EQ(out[i].whole, r.want[i].whole);
    }
  }
  // No more datagrams than asked for.
  Layout l({100, 100, 100});
  rx_seg_t out[2];
  EXPECT_EQ(rx_gro_split(l.iov.data(), l.n(), 300, 100, out, 2), 2u);
}

// A datagram is copied out of the pieces it straddles byte for byte.
TEST(RxGro, GathersAcrossPieces) {
  Layout l({3, 0, 4, 5});
  std::iota(l.mem.begin(), l.mem.end(), 1);
  Bytes got(6);
  rx_gro_gather(l.iov.data(), l.n(), 2, 6, got.data());
  EXPECT_EQ(got, (Bytes{3, 4, 5, 6, 7, 8}));
  rx_gro_gather(l.iov.data(), l.n(), 7, 5, got.data());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), (Bytes{8, 9, 10, 11, 12}));
}

// The segment size is found among other control messages; a message without
// one, or without control data, has none.
TEST(RxGro, ReadsTheSegmentSize) {
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(in_pktinfo)) + RX_GRO_CTRL_LEN] = {};
  msghdr h{};
  EXPECT_EQ(rx_gro_segment_size(&h), 0u);
  h.msg_control = buf;
  h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
  cmsghdr *c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  EXPECT_EQ(rx_gro_segment_size(&h), 0u);
  h.msg_controllen = sizeof buf;
  c = CMSG_NXTHDR(&h, c);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_GRO;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int size = 1464;
  memcpy(CMSG_DATA(c), &size, sizeof size);
  EXPECT_EQ(rx_gro_segment_size(&h), 1464u);
}

// The system itself: a segmented send of three full datagrams and a short
// one reaches a socket with receive offload as one message, and the split
// finds the four datagrams, each whole in a buffer of its own.
TEST(RxGro, SystemCoalescesASegmentedSend) {
  const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  if (rx_gro_enable(rx) != 0) {
    close(rx);
    close(tx);
    GTEST_SKIP() << "no receive offload here: " << strerror(errno);
  }
  sockaddr_storage a = ztest::V4("127.0.0.1", 0);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr *>(&a), &alen), 0);
  ASSERT_EQ(connect(tx, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)), 0);
  const size_t seg = 1000, len = 3 * seg + 321;
  Bytes data(len);
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / seg);
  iovec siov{data.data(), len};
  alignas(cmsghdr) char sctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr sh{};
  sh.msg_iov = &siov;
  sh.msg_iovlen = 1;
  sh.msg_control = sctrl;
  sh.msg_controllen = sizeof sctrl;
  cmsghdr *c = CMSG_FIRSTHDR(&sh);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t s16 = seg;
  memcpy(CMSG_DATA(c), &s16, sizeof s16);
  if (sendmsg(tx, &sh, 0) != static_cast<ssize_t>(len)) {
    close(rx);
    close(tx);
    GTEST_SKIP() << "no segmented send here: " << strerror(errno);
  }
  Layout l({seg, seg, seg, seg, RX_GRO_MAX_BYTES});
  alignas(cmsghdr) char rctrl[RX_GRO_CTRL_LEN] = {};
  msghdr rh{};
  rh.msg_iov = l.iov.data();
  rh.msg_iovlen = l.n();
  rh.msg_control = rctrl;
  rh.msg_controllen = sizeof rctrl;
  ASSERT_EQ(recvmsg(rx, &rh, 0), static_cast<ssize_t>(len));
  EXPECT_EQ(rh.msg_flags & (MSG_TRUNC | MSG_CTRUNC), 0);
  ASSERT_EQ(rx_gro_segment_size(&rh), seg);
  rx_seg_t out[RX_GRO_MAX_SEGMENTS];
  ASSERT_EQ(rx_gro_split(l.iov.data(), l.n(), len, seg, out, RX_GRO_MAX_SEGMENTS), 4u);
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(out[i].whole);
    EXPECT_EQ(out[i].piece, i);
    EXPECT_EQ(out[i].len, i < 3 ? seg : 321u);
    const auto *p = static_cast<const uint8_t *>(l.iov[i].iov_base);
    EXPECT_EQ(Bytes(p, p + out[i].len),
              Bytes(data.begin() + i * seg, data.begin() + i * seg + out[i].len));
  }
  close(rx);
  close(tx);
}

}  // namespace
}  // namespace zsk
