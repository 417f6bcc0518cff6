/*
 * Checks the packet-kind functions and the block-size rule against values written out by hand. The
 * kind tests run through all 256 byte values, so a byte that wrongly becomes a kind fails as
 * surely as a kind that loses its entry.
 */
#include "pkt.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace zsk {
namespace {

TEST(PktKinds, HeaderLengthsAndNamesOfEveryByte) {
  struct Row {
    uint8_t kind;
    uint32_t hdr;
    const char *name;
  };
  const Row rows[] = {
      // clang-format off
      {0x41, 0, "nop"},         {0x42, 8, "init"},          {0x43, 8, "init-ack"},
      {0x44, 8, "cookie-echo"}, {0x45, 8, "cookie-ack"},    {0x46, 128, "close"},
      {0x47, 128, "close-ack"}, {0x48, 14, "mtu-stop"},     {0x49, 14, "mtu-stop-ack"},
      {0x4A, 0, "bwm-stop"},    {0x4B, 0, "bwm-stop-ack"},  {0x52, 12, "rex-req"},
      {0x53, 16, "control"},    {0x58, 12, "data"},         {0x5F, 12, "data"},
      {0x61, 20, "mtu-probe"},  {0x62, 0, "bwm-probe"},     {0x63, 20, "mtu-probe-ack"},
      // clang-format on
      {0x78, 12, "data-final"},
      {0x7F, 12, "data-final"},
  };
  // Marks the bytes the rows cover, so the sweep below skips them. Unlisted data kinds such as
  // 0x59 take the data branch there, and the rest must give length 0 and "unknown".
  bool listed[256] = {};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.kind);
    listed[r.kind] = true;
    EXPECT_EQ(pkt_hdr_len(r.kind), r.hdr);
    EXPECT_STREQ(pkt_name(r.kind), r.name);
  }
  // Every other byte, data kinds aside, is no kind of the protocol.
  for (int k = 0; k < 256; ++k) {
    const auto kind = static_cast<uint8_t>(k);
    if (listed[k]) continue;
    SCOPED_TRACE(k);
    if (pkt_is_data(kind)) {
      EXPECT_EQ(pkt_hdr_len(kind), 12u);
    } else {
      EXPECT_EQ(pkt_hdr_len(kind), 0u);
      EXPECT_STREQ(pkt_name(kind), "unknown");
    }
  }
  // The data test accepts exactly 0x58-0x5F and 0x78-0x7F.
  int data = 0;
  for (int k = 0; k < 256; ++k) data += pkt_is_data(static_cast<uint8_t>(k));
  // The mask 0xD8 leaves bit 0x20 and the low three bits free, hence 2 * 8 = 16 bytes.
  EXPECT_EQ(data, 16);
}

TEST(PktKinds, MarkedKinds) {
  const char marked[] = "BCDEFGHIJKRSabc";
  for (int k = 0; k < 256; ++k) {
    const auto kind = static_cast<uint8_t>(k);
    // strchr also finds the terminating NUL, so without the k != 0 test byte 0 would count as
    // marked.
    const bool want = (k != 0 && strchr(marked, k) != nullptr) || pkt_is_data(kind);
    EXPECT_EQ(pkt_is_marked(kind), want) << k;
  }
}

TEST(PktKinds, BlockSizes) {
  struct Row {
    uint32_t dgram;
    int family;
    bool protected_;
    uint32_t block;
  };
  // 1492 over IPv4 gives 1492 - 28 - 12 = 1452, and 24 less when protected. Sizes 100 and 0 are
  // raised to 256 first (256 - 40 = 216), and 65535 is lowered to 49152 (49152 - 40 = 49112).
  const Row rows[] = {
      // clang-format off
      {1492, AF_INET, false, 1452},   {1492, AF_INET, true, 1428},
      {1492, AF_INET6, false, 1432},  {1492, AF_INET6, true, 1408},
      {1492, AF_UNIX, false, 1480},   {9000, AF_INET, false, 8960},
      {100, AF_INET, false, 216},     {0, AF_INET6, true, 172},
      {65535, AF_INET, false, 49112}, {49152, AF_INET, true, 49088},
      // clang-format on
  };
  for (const Row &r : rows) {
    EXPECT_EQ(pkt_block_size(r.dgram, pkt_overhead(r.family), r.protected_), r.block)
        << r.dgram << " " << r.family << " " << r.protected_;
  }
}

}  // namespace
}  // namespace zsk
