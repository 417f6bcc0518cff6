#include "tx_buf.h"

#include <gtest/gtest.h>

#include <vector>

namespace zsk {
namespace {

// Empties the process's idle buffers, whatever other tests left.
void DropIdle() {
  tx_buf_trim();
  tx_buf_trim();
}

// A write that follows a finished one of about its size gets the finished
// one's buffer, charged at the buffer's whole room; sizes far apart, and
// small writes, get buffers of their own.
TEST(TxBuf, FinishedWritesLeaveTheirBuffersToWritesOfAboutTheirSize) {
  DropIdle();
  const int32_t big = 256 * 1024;
  std::vector<uint8_t> bytes(big + 1, 0x5a);
  struct Row {
    int32_t then;
    bool reused;
  };
  const Row rows[] = {
      {big, true},            // the same size
      {big - big / 5, true},  // a fifth less: within a quarter of slack
      {big / 2, false},       // half: too much room would be charged
      {big + 1, false},       // one byte more does not fit
      {TX_BUF_KEEP_LEAST - 1, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.then);
    tx_buf_t *first = tx_buf_alloc(bytes.data(), big, 0, 1452);
    ASSERT_NE(first, nullptr);
    tx_buf_free(first);
    tx_buf_t *next = tx_buf_alloc(bytes.data(), r.then, 7, 1452);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next == first, r.reused);
    EXPECT_EQ(next->len, r.then);
    EXPECT_EQ(next->first, 7u);
    EXPECT_EQ(next->last, 7u + static_cast<uint64_t>(r.then - 1) / 1452);
    EXPECT_EQ(next->lend.refs.load(), 1u);
    EXPECT_EQ(next->footprint(), sizeof(tx_buf_t) + static_cast<uint64_t>(r.reused ? big : r.then));
    tx_buf_free(next);
    DropIdle();
  }
}

// Idle buffers go back to the system only once they have stayed idle from
// one trim to the next; the idle bytes kept are bounded.
TEST(TxBuf, TrimFreesOnlyWhatStayedIdleAPeriod) {
  DropIdle();
  const int32_t len = 1 << 20;
  std::vector<uint8_t> bytes(len, 1);
  std::vector<tx_buf_t *> bufs;
  for (int i = 0; i < 40; ++i) bufs.push_back(tx_buf_alloc(bytes.data(), len, 0, 1452));
  for (tx_buf_t *b : bufs) tx_buf_free(b);
  EXPECT_TRUE(tx_buf_idle());
  const uint64_t each = sizeof(tx_buf_t) + len;
  const uint64_t kept = TX_BUF_IDLE_MOST / each;  // the rest was freed at once

  EXPECT_EQ(tx_buf_trim(), 0u);  // just freed: none idle a whole period
  // Two taken and given back within the period: the others stayed idle.
  tx_buf_t *a = tx_buf_alloc(bytes.data(), len, 0, 1452);
  tx_buf_t *b = tx_buf_alloc(bytes.data(), len, 0, 1452);
  tx_buf_free(a);
  tx_buf_free(b);
  EXPECT_EQ(tx_buf_trim(), (kept - 2) * each);
  EXPECT_TRUE(tx_buf_idle());
  EXPECT_EQ(tx_buf_trim(), 2 * each);
  EXPECT_FALSE(tx_buf_idle());
}

}  // namespace
}  // namespace zsk
