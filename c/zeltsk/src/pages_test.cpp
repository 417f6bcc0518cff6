#include "pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "zelt_testing/skip.h"

#if defined(__SANITIZE_ADDRESS__)
#define PAGES_TEST_ASAN 1
#endif

namespace zsk {
namespace {

using Alloc = void *(*)(size_t);
using Free = void (*)(void *, size_t);

// Both kinds of block, at sizes below, at and across a page: zeroed, aligned
// for any table's entries, writable to the last byte and given back.
TEST(Pages, BlocksReadZeroAndHoldWhatIsWritten) {
  const struct {
    const char *kind;
    Alloc alloc;
    Free free;
  } kinds[] = {{"record", zsk_pages_alloc, zsk_pages_free},
               {"table", zsk_table_alloc, zsk_table_free}};
  for (const auto &k : kinds) {
    for (const size_t bytes :
         {size_t{0}, size_t{1}, size_t{1000}, size_t{4096}, size_t{4097}, size_t{3} << 20}) {
      SCOPED_TRACE(testing::Message() << k.kind << " of " << bytes << " bytes");
      auto *p = static_cast<uint8_t *>(k.alloc(bytes));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      const size_t n = bytes == 0 ? 1 : bytes;
      size_t nonzero = 0;
      for (size_t i = 0; i < n; ++i) nonzero += p[i] != 0;
      EXPECT_EQ(nonzero, 0u);
      memset(p, 0xa5, n);
      EXPECT_EQ(p[0], 0xa5);
      EXPECT_EQ(p[n - 1], 0xa5);
      k.free(p, bytes);
    }
  }
  zsk_pages_free(nullptr, 10);
  zsk_table_free(nullptr, 10);
}

// Under AddressSanitizer a table is not on the heap, and still a write past
// either end or a use after the free stops the process.
TEST(Pages, ATablesOverflowAndLateUseStopTheProcess) {
#ifndef PAGES_TEST_ASAN
  ZTEST_SKIP_IN_THIS_BUILD() << "only AddressSanitizer guards a table's ends";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const size_t bytes : {size_t{1000}, size_t{4096}, size_t{16} << 20}) {
    SCOPED_TRACE(testing::Message() << bytes << " bytes");
    auto *p = static_cast<volatile uint8_t *>(zsk_table_alloc(bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_DEATH(p[bytes] = 1, "AddressSanitizer");
    EXPECT_DEATH(p[-1] = 1, "AddressSanitizer");
    const size_t past = (bytes + 15) / 16 * 16;  // the first byte of the page after it
    EXPECT_DEATH(p[past] = 1, "AddressSanitizer");
    p[0] = 1;
    p[bytes - 1] = 1;
    zsk_table_free(const_cast<uint8_t *>(p), bytes);
    EXPECT_DEATH((void)p[0], "AddressSanitizer");
    // The next table is placed elsewhere: the freed one stays inaccessible.
    void *next = zsk_table_alloc(bytes);
    ASSERT_NE(next, nullptr);
    EXPECT_DEATH((void)p[bytes / 2], "AddressSanitizer");
    zsk_table_free(next, bytes);
  }
#endif
}

}  // namespace
}  // namespace zsk
