// Runs of datagrams grouped into segmented messages, and what the system
// (or the test wire) reads back from a message.
#include "tx_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zsk {
namespace {

// Lays out runs of prepared datagrams, has tx_wire_build group them, and checks each resulting
// message against the datagrams it should carry. Each case is a run of Dgram specs with the
// expected datagram count per message. The loop turns the specs into dg_msg_t records with real
// bytes, then walks the messages with a running index, so order, coverage and content are checked
// together. The messages borrow from those records, which therefore outlive the checks.
struct Dgram {
  size_t len;
  int dest;      // 0: the connected peer (no name); else an address of its own
  int source;    // 0: no source address; else one of its own
  size_t split;  // 0: one piece; else the bytes of the first of two (header and block)
  Dgram(size_t l, int d, int s, size_t sp = 0) : len(l), dest(d), source(s), split(sp) {}
};

struct Case {
  const char *name;
  std::vector<Dgram> run;
  unsigned segments;
  std::vector<unsigned> counts;  // datagrams per message, in order
};

TEST(TxWire, GroupsRunsOfOneSizeAndRoute) {
  // 64 datagrams of 1000 bytes make 64000, still under TX_WIRE_MAX_BYTES, so the segment count is
  // what cuts this run: 150 = 64 + 64 + 22.
  std::vector<Dgram> many(150, Dgram{1000, 0, 0});
  // Seven datagrams of 9000 bytes make 63000 and an eighth would make 72000, past the 65000 limit,
  // so twelve split into 7 and 5.
  std::vector<Dgram> jumbo(12, Dgram{9000, 0, 0});
  const std::vector<Case> cases = {
      {"one size", {{1480, 0, 0}, {1480, 0, 0}, {1480, 0, 0}}, 64, {3}},
      {"a shorter last joins", {{1480, 0, 0}, {1480, 0, 0}, {600, 0, 0}}, 64, {3}},
      {"a shorter one ends the message",
       {{1480, 0, 0}, {600, 0, 0}, {1480, 0, 0}, {1480, 0, 0}},
       64,
       {2, 2}},
      {"a longer one starts a new message", {{600, 0, 0}, {1480, 0, 0}, {1480, 0, 0}}, 64, {1, 2}},
      {"other destination", {{1480, 1, 0}, {1480, 1, 0}, {1480, 2, 0}}, 64, {2, 1}},
      {"other source", {{1480, 0, 1}, {1480, 0, 2}, {1480, 0, 2}}, 64, {1, 2}},
      {"segment limit", many, 64, {64, 64, 22}},
      {"byte limit", jumbo, 64, {7, 5}},
      {"no segmentation", {{1480, 0, 0}, {1480, 0, 0}}, 0, {1, 1}},
      {"an empty datagram goes alone", {{0, 0, 0}, {0, 0, 0}}, 64, {1, 1}},
      {"header and block apart",
       {{1480, 0, 0, 12}, {1480, 0, 0, 12}, {1480, 0, 0, 1480}, {700, 0, 0, 12}},
       64,
       {4}},
      {"pieces count as their sum",
       {{1480, 0, 0, 12}, {1400, 0, 0, 12}, {1480, 0, 0}, {1480, 0, 0, 12}},
       64,
       {2, 2}},
      {"pieces unsegmented", {{1480, 0, 0, 12}, {1480, 0, 0}, {1480, 0, 0, 100}}, 0, {1, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned n = static_cast<unsigned>(c.run.size());
    std::vector<std::vector<uint8_t>> bytes;
    // Sized up front because each header points into its own record and into dest; growing either
    // vector later would leave those pointers dangling.
    std::vector<dg_msg_t> prep(n);
    std::vector<sockaddr_storage> dest(n);
    for (unsigned i = 0; i < n; ++i) {
      bytes.emplace_back(c.run[i].len);
      // The start value shifts by 7 per datagram, so neighbours of equal size differ and a swapped
      // order shows up in the comparison.
      for (size_t k = 0; k < c.run[i].len; ++k) bytes.back()[k] = static_cast<uint8_t>(i * 7 + k);
      dg_msg_t &m = prep[i];
      m = dg_msg_t{};
      const size_t split = c.run[i].split;
      m.iov[0] = iovec{bytes.back().data(), split != 0 ? split : c.run[i].len};
      // With split 0 this entry spans the whole datagram again, but msg_iovlen of 1 keeps it out;
      // with split equal to len it is an empty second piece.
      m.iov[1] = iovec{bytes.back().data() + split, c.run[i].len - split};
      m.hdr.msg_iov = m.iov;
      m.hdr.msg_iovlen = split != 0 ? 2 : 1;
      if (c.run[i].dest != 0) {
        // Equal destinations still sit in separate storage, so grouping them takes a comparison of
        // the addresses, not of the pointers.
        dest[i] = sockaddr_storage{};
        dest[i].ss_family = AF_INET;
        reinterpret_cast<sockaddr_in *>(&dest[i])->sin_port = htons(c.run[i].dest);
        m.hdr.msg_name = &dest[i];
        m.hdr.msg_namelen = sizeof(sockaddr_in);
      }
      if (c.run[i].source != 0) {
        sockaddr_storage src{};
        src.ss_family = AF_INET;
        reinterpret_cast<sockaddr_in *>(&src)->sin_addr.s_addr =
            htonl(0x7F000000 + c.run[i].source);
        ASSERT_EQ(pktinfo_build(&src, &m.ctrl, &m.hdr), 0);
      }
    }
    tx_wire_t w{};
    ASSERT_EQ(tx_wire_init(&w, n), 0);
    const unsigned msgs = tx_wire_build(&w, 0, prep.data(), 0, n, c.segments);
    std::vector<unsigned> counts(w.count, w.count + msgs);
    EXPECT_EQ(counts, c.counts);
    unsigned next = 0;
    for (unsigned k = 0; k < msgs; ++k) {
      const msghdr &h = w.msgs[k].msg_hdr;
      EXPECT_EQ(w.first[k], next);
      // What the system gathers is the datagrams, whole and in order.
      std::vector<uint8_t> gathered, expected;
      for (size_t j = 0; j < h.msg_iovlen; ++j) {
        const auto *b = static_cast<const uint8_t *>(h.msg_iov[j].iov_base);
        gathered.insert(gathered.end(), b, b + h.msg_iov[j].iov_len);
      }
      for (unsigned j = 0; j < w.count[k]; ++j)
        expected.insert(expected.end(), bytes[next + j].begin(), bytes[next + j].end());
      EXPECT_EQ(gathered, expected);
      // A lone datagram carries no segment size; otherwise it is the first one's length, since
      // only the last may be shorter.
      EXPECT_EQ(tx_wire_segment_size(&h), w.count[k] > 1 ? c.run[next].len : 0u);
      // The datagrams' own destination and source go along.
      EXPECT_EQ(h.msg_name, prep[next].hdr.msg_name);
      const size_t own = prep[next].hdr.msg_controllen;
      // A segmented message also carries its segment size in the control bytes, so only the
      // leading part is compared with the datagram's own.
      ASSERT_GE(h.msg_controllen, own);
      if (own != 0) {
        EXPECT_EQ(memcmp(h.msg_control, prep[next].hdr.msg_control, own), 0);
      }
      next += w.count[k];
    }
    // Catches datagrams left out at the end of the run.
    EXPECT_EQ(next, n);
    tx_wire_fini(&w);
  }
}

}  // namespace
}  // namespace zsk
