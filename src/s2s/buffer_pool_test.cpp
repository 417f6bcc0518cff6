#include "s2s/buffer_pool.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace zelt_io::s2s {
namespace {

bool AllZero(const SessionBuffer &b) {
  return std::all_of(b.data(), b.data() + b.size(), [](std::byte x) { return x == std::byte{0}; });
}

// A session buffer reads as zeros whatever the size and whatever the
// previous holder of the same memory wrote into it: bytes it recorded, or
// bytes a read put anywhere before its completion was lost. Giving the idle
// memory back to the system changes nothing of that.
TEST(SessionBuffer, AlwaysZeroFilledWhenBuilt) {
  const std::size_t sizes[] = {
      1, 7, 4096, BufferPool::kMapThreshold - 1, BufferPool::kMapThreshold, 256 * 1024, 5 << 20};
  for (std::size_t size : sizes) {
    const std::size_t uses[] = {0, 1, size / 2, BufferPool::kClearLimit + 1, size};
    for (std::size_t used : uses) {
      if (used > size) continue;
      for (int round = 0; round < 3; ++round) {
        SessionBuffer buffer(size);
        ASSERT_EQ(buffer.size(), size);
        EXPECT_TRUE(AllZero(buffer)) << "size " << size << " after a holder that wrote " << used;
        if (round == 1) {
          buffer.ForRead();  // its completion never comes
          buffer.data()[size - 1] = std::byte{0xCD};
        }
        std::memset(buffer.data(), 0xAB, used);
        if (round != 1) buffer.MarkUsed(used);
      }
    }
    BufferPool::Instance().ReleaseIdleMemory();
    EXPECT_TRUE(AllZero(SessionBuffer(size))) << "size " << size << " after the pool let go";
  }
}

}  // namespace
}  // namespace zelt_io::s2s
