#include "s2s/buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <vector>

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

// The buffers a burst's sessions give back are kept while as many are still
// in use, and the next sessions take them up again (unmapping them would
// stall every thread of the process for each); once the free ones number as
// many as those in use (or the pool's floor), the rest go back to the
// system, so at most half of the burst's buffers stay, until its end lets
// go of them all.
TEST(BufferPool, KeepsWhatABurstGivesBackWhileAsManyAreInUse) {
  BufferPool &pool = BufferPool::Instance();
  constexpr std::size_t kSize = BufferPool::kMapThreshold + 3 * 4096;  // this test's own
  constexpr std::size_t kFloor = BufferPool::kKeepPerSize;
  constexpr std::size_t kBurst = 4 * kFloor;
  std::vector<std::byte *> out;
  for (std::size_t i = 0; i < kBurst; ++i) out.push_back(pool.Acquire(kSize));
  // The first half ends: every buffer kept, the other half still in use.
  std::vector<std::byte *> given(out.begin(), out.begin() + kBurst / 2);
  for (std::byte *b : given) pool.Release(b, kSize, 100);
  out.erase(out.begin(), out.begin() + kBurst / 2);
  EXPECT_EQ(pool.Idle(kSize), kBurst / 2);
  // The next sessions take those very buffers, cleaned.
  std::vector<std::byte *> again;
  for (std::size_t i = 0; i < kBurst / 2; ++i) again.push_back(pool.Acquire(kSize));
  std::sort(given.begin(), given.end());
  std::vector<std::byte *> sorted = again;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, given);
  for (std::byte *b : again)
    EXPECT_TRUE(std::all_of(b, b + kSize, [](std::byte x) { return x == std::byte{0}; }));
  out.insert(out.end(), again.begin(), again.end());
  // Everything ends: kept until the free ones meet those in use, half-way.
  for (std::byte *b : out) pool.Release(b, kSize, 0);
  EXPECT_EQ(pool.Idle(kSize), kBurst / 2);
  pool.ReleaseIdleMemory();
  EXPECT_EQ(pool.Idle(kSize), 0u);
}

}  // namespace
}  // namespace zelt_io::s2s
