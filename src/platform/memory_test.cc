#include "platform/memory.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <thread>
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

// While reuse lasts, a freed large block is cut for a smaller request (the
// rest kept from the next large-block boundary, and joined with its
// neighbours when they are freed) and its pages head a larger one: only the
// pages beyond it are fresh. Once the last reuse ends, nothing is kept. (The
// Win32 backend keeps no blocks.)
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
    char* b = static_cast<char*>(AllocateLarge(k + 1));
    EXPECT_EQ(b, a);
    // The rest of the kept block, from the boundary after b.
    char* rest = static_cast<char*>(AllocateLarge(k));
    EXPECT_EQ(rest, a + 2 * k);
    EXPECT_EQ(FreshLargeBlockBytes(), fresh);
    std::fill(b, b + k + 1, 'b');
    std::fill(rest, rest + k, 'r');
    FreeLarge(b, k + 1);
    FreeLarge(rest, k);

    // b's block (k and a page) and the rest (k, joined with the page after
    // it) are kept apart, the pages between them returned; both head the
    // larger block, and only its other pages are fresh.
    char* c = static_cast<char*>(AllocateLarge(bigger, 4096));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % k, 0u);
    EXPECT_EQ(FreshLargeBlockBytes() - fresh, (5 * k + 4096) - 2 * (k + 4096));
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

// The front of a block freed while reuse lasts serves the next request,
// and the rest is freed as a block of its own; neighbouring fronts are
// joined into one kept block.
#if !defined(_WIN32)
TEST(MemoryTest, AFreedFrontServesTheNextBlocks) {
  const size_t k = kLargeBlockBytes;
  LargeBlockReuse reuse;
  char* p = static_cast<char*>(AllocateLarge(5 * k + 10));
  ASSERT_NE(p, nullptr);
  std::fill(p, p + 5 * k + 10, 'p');
  FreeLargeFront(p, 5 * k + 10, k);
  FreeLargeFront(p + k, 4 * k + 10, 2 * k);
  EXPECT_EQ(p[3 * k], 'p');
  const uint64_t fresh = FreshLargeBlockBytes();
  char* q = static_cast<char*>(AllocateLarge(3 * k));
  EXPECT_EQ(q, p);
  EXPECT_EQ(FreshLargeBlockBytes(), fresh);
  std::fill(q, q + 3 * k, 'q');
  EXPECT_EQ(p[3 * k], 'p');
  FreeLarge(p + 3 * k, 2 * k + 10);
  FreeLarge(q, 3 * k);
}
#endif

TEST(MemoryTest, LargeBufferFreesItsFrontAndThenTheRest) {
  const size_t k = kLargeBlockBytes;
  LargeBuffer small;
  ASSERT_TRUE(small.Allocate(2 * k - 1));
  small.FreeFront(2 * k);
  EXPECT_EQ(small.freed(), 0u);
  LargeBuffer buffer;
  ASSERT_TRUE(buffer.Allocate(4 * k + 3));
  std::fill(buffer.data(), buffer.data() + buffer.size(), 'x');
  buffer.FreeFront(k - 1);
  EXPECT_EQ(buffer.freed(), 0u);
  buffer.FreeFront(k + 5);
  EXPECT_EQ(buffer.freed(), k);
  // Never the last large block's worth.
  buffer.FreeFront(4 * k + 3);
  EXPECT_EQ(buffer.freed(), 3 * k);
  EXPECT_EQ(buffer.data()[4 * k + 2], 'x');
  LargeBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.freed(), 3 * k);
  EXPECT_EQ(buffer.freed(), 0u);
  moved.Reset();
  EXPECT_EQ(moved.freed(), 0u);
  EXPECT_EQ(moved.data(), nullptr);
}

// Within a packing the blocks of kPackedBlockBytes or more lie end to end
// (each on its alignment and a cache line) in huge pages, large blocks
// included, and a chunk is returned once its last block is freed, in any
// thread and after the packing has ended; smaller blocks and the blocks of
// other threads are made as ever. (The Win32 backend packs nothing.)
#if !defined(_WIN32)
bool Mapped(const void* p) {
  const uintptr_t page = reinterpret_cast<uintptr_t>(p) / 4096 * 4096;
  unsigned char resident = 0;
  return mincore(reinterpret_cast<void*>(page), 1, &resident) == 0;
}

TEST(MemoryTest, PackingPlacesBlocksEndToEndInHugePages) {
  struct Block {
    size_t bytes;
    size_t alignment;
    char* p = nullptr;
  };
  std::vector<Block> blocks = {{kPackedBlockBytes, 8},          {300000, 8},
                               {kLargeBlockBytes + 4321, 16},   {kPackedBlockBytes - 1, 8},
                               {700001, 4096},                  {3 * kLargeBlockBytes, 8},
                               {kPackedBlockBytes + 3, 64}};
  void* other = nullptr;
  const uint64_t fresh = FreshLargeBlockBytes();
  {
    LargePagePacking packing;
    for (Block& b : blocks) {
      b.p = static_cast<char*>(AllocateLarge(b.bytes, b.alignment));
      ASSERT_NE(b.p, nullptr);
      std::fill(b.p, b.p + b.bytes, static_cast<char>(b.bytes));
    }
    std::thread([&] { other = AllocateLarge(300000); }).join();
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[0].p) % kLargeBlockBytes, 0u);
  const char* end = blocks[0].p;
  size_t packedBytes = 0;
  for (const Block& b : blocks) {
    if (b.bytes < kPackedBlockBytes) continue;
    const size_t alignment = std::max<size_t>(b.alignment, 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.p) % alignment, 0u) << b.bytes;
    EXPECT_EQ(b.p, end + (alignment - reinterpret_cast<uintptr_t>(end) % alignment) % alignment) << b.bytes;
    end = b.p + b.bytes;
    packedBytes += b.bytes;
  }
  // Whole huge pages, and no more of them than the blocks fill.
  const uint64_t mapped = FreshLargeBlockBytes() - fresh;
  EXPECT_EQ(mapped % kLargeBlockBytes, 0u);
  EXPECT_LT(mapped, static_cast<uint64_t>(end - blocks[0].p) + kLargeBlockBytes);
  EXPECT_GE(mapped, packedBytes);
  EXPECT_FALSE(other > blocks[0].p && other < end);

  // Freed in any order and thread; the chunk stays until the last one.
  std::thread([&] { FreeLarge(blocks[1].p, blocks[1].bytes, blocks[1].alignment); }).join();
  for (size_t i = 2; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].p[blocks[i].bytes - 1], static_cast<char>(blocks[i].bytes));
    FreeLarge(blocks[i].p, blocks[i].bytes, blocks[i].alignment);
  }
  EXPECT_TRUE(Mapped(blocks[0].p));
  EXPECT_EQ(blocks[0].p[0], static_cast<char>(blocks[0].bytes));
  ReleaseLarge(blocks[0].p, blocks[0].bytes, blocks[0].alignment);
  EXPECT_FALSE(Mapped(blocks[0].p));
  EXPECT_FALSE(Mapped(end - 1));
  FreeLarge(other, 300000);
}

// A packing inside another fills chunks of its own; the outer one goes on
// where it stopped.
TEST(MemoryTest, NestedPackingsFillTheirOwnChunks) {
  const size_t bytes = 200000;
  LargePagePacking outer;
  char* a = static_cast<char*>(AllocateLarge(bytes));
  char* inner = nullptr;
  {
    LargePagePacking packing;
    inner = static_cast<char*>(AllocateLarge(bytes));
  }
  char* b = static_cast<char*>(AllocateLarge(bytes));
  EXPECT_EQ(b, a + (bytes + 63) / 64 * 64);
  EXPECT_FALSE(inner >= a && inner < b + bytes);
  for (char* p : {a, inner, b}) FreeLarge(p, bytes);
  EXPECT_FALSE(Mapped(inner));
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
