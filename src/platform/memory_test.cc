#include "platform/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vela::platform {
namespace {

TEST(MemoryTest, BlocksOfEverySizeAreAlignedAndWritable) {
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{4095}, kLargeBlockBytes - 1, kLargeBlockBytes,
                       kLargeBlockBytes + 1, 3 * kLargeBlockBytes + 12345}) {
    for (size_t alignment : {size_t{8}, size_t{64}, size_t{4096}}) {
      char* p = static_cast<char*>(AllocateLarge(bytes, alignment));
      ASSERT_NE(p, nullptr) << bytes;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << bytes << " " << alignment;
      if (bytes >= kLargeBlockBytes) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kLargeBlockBytes, 0u) << bytes;
      }
      // Every byte is writable.
      std::fill(p, p + bytes, 'x');
      FreeLarge(p, bytes, alignment);
    }
  }
}

TEST(MemoryTest, ImpossibleSizeGivesNull) {
  EXPECT_EQ(AllocateLarge(static_cast<size_t>(-1) - 100), nullptr);
}

TEST(MemoryTest, LargeBufferMovesAndFreesItsBlock) {
  LargeBuffer a;
  ASSERT_TRUE(a.Allocate(kLargeBlockBytes + 10));
  a.data()[kLargeBlockBytes + 9] = 'z';
  LargeBuffer b = std::move(a);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.size(), kLargeBlockBytes + 10);
  EXPECT_EQ(b.data()[kLargeBlockBytes + 9], 'z');
  a = std::move(b);
  EXPECT_EQ(a.data()[kLargeBlockBytes + 9], 'z');
  EXPECT_FALSE(b.Allocate(static_cast<size_t>(-1) - 100));
  EXPECT_EQ(b.data(), nullptr);
}

// While reuse lasts, a freed large block is cut for a smaller request and
// its pages head a larger one: only the pages beyond it are fresh. Once the
// last reuse ends, nothing is kept. (The Win32 backend keeps no blocks.)
#if !defined(_WIN32)
TEST(MemoryTest, FreedBlocksServeLaterRequestsWhileReuseLasts) {
  const size_t k = kLargeBlockBytes;
  const size_t bigger = 5 * k + 7;  // 5k and one page once rounded to pages
  {
    LargeBlockReuse outer;
    char* a = nullptr;
    {
      LargeBlockReuse inner;
      a = static_cast<char*>(AllocateLarge(3 * k + 100));
      ASSERT_NE(a, nullptr);
      std::fill(a, a + 3 * k + 100, 'a');
      FreeLarge(a, 3 * k + 100);
    }
    const uint64_t fresh = FreshLargeBlockBytes();
    char* b = static_cast<char*>(AllocateLarge(2 * k));
    EXPECT_EQ(b, a);
    EXPECT_EQ(FreshLargeBlockBytes(), fresh);
    std::fill(b, b + 2 * k, 'b');
    FreeLarge(b, 2 * k);

    char* c = static_cast<char*>(AllocateLarge(bigger, 4096));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % k, 0u);
    EXPECT_LE(FreshLargeBlockBytes() - fresh, 3 * k + 65536);
    EXPECT_GT(FreshLargeBlockBytes() - fresh, 3 * k);
    std::fill(c, c + bigger, 'c');
    EXPECT_EQ(c[bigger - 1], 'c');
    FreeLarge(c, bigger, 4096);
  }
  {
    // A released block is not kept.
    LargeBlockReuse reuse;
    void* released = AllocateLarge(2 * k);
    ASSERT_NE(released, nullptr);
    ReleaseLarge(released, 2 * k);
    const uint64_t before = FreshLargeBlockBytes();
    void* next = AllocateLarge(2 * k);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(FreshLargeBlockBytes() - before, 2 * k);
    FreeLarge(next, 2 * k);
  }
  const uint64_t fresh = FreshLargeBlockBytes();
  void* d = AllocateLarge(2 * k);
  ASSERT_NE(d, nullptr);
  FreeLarge(d, 2 * k);
  void* e = AllocateLarge(2 * k);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(FreshLargeBlockBytes() - fresh, 4 * k);
  FreeLarge(e, 2 * k);
}
#endif

TEST(MemoryTest, VectorGrowsAcrossTheLargeBlockSize) {
  std::vector<uint64_t, LargeAllocator<uint64_t>> v;
  for (uint64_t i = 0; i < kLargeBlockBytes / 4; ++i) v.push_back(i * 3);
  for (uint64_t i = 0; i < v.size(); i += 4099) ASSERT_EQ(v[i], i * 3);
  EXPECT_THROW(v.reserve(static_cast<size_t>(-1) / 16), std::bad_alloc);
}

// The advice changes neither the memory nor what it holds, on a block of
// any allocator at any offset, written before the advice or after it.
TEST(MemoryTest, AdviceOnLargePagesKeepsTheContents) {
  for (size_t bytes : {size_t{0}, size_t{100}, kLargeBlockBytes - 1, kLargeBlockBytes, 3 * kLargeBlockBytes + 8}) {
    std::vector<uint64_t> v(bytes / 8 + 3);
    for (size_t i = 0; i < v.size() / 2; ++i) v[i] = i * 7;
    AdviseLargePages(v.data() + 1, bytes);
    for (size_t i = v.size() / 2; i < v.size(); ++i) v[i] = i * 7;
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i * 7) << bytes;
  }
  AdviseLargePages(nullptr, 3 * kLargeBlockBytes);
}

}  // namespace
}  // namespace vela::platform
