#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/memory.h"

namespace vela::platform {

namespace {

size_t PageBytes() {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

bool FitsRoundUp(size_t bytes, size_t unit) { return bytes <= static_cast<size_t>(-1) - unit; }

std::atomic<LargeBlockObserver> observer{nullptr};

void Observe(int64_t bytes) {
  if (LargeBlockObserver o = observer.load(std::memory_order_relaxed)) o(bytes);
}

void* Allocate(size_t bytes, size_t alignment) {
  if (bytes < kLargeBlockBytes) {
    if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes);
    return std::aligned_alloc(alignment, RoundUp(bytes, alignment));
  }
  if (!FitsRoundUp(bytes, 2 * kLargeBlockBytes)) return nullptr;
  // Mapped with room to start on a huge-page boundary; the ends beyond the
  // aligned block are given back at once.
  const size_t length = RoundUp(bytes, PageBytes());
  const size_t span = length + kLargeBlockBytes;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t start = RoundUp(base, kLargeBlockBytes);
  if (start != base) munmap(mapped, start - base);
  const size_t tail = span - (start - base) - length;
  if (tail != 0) munmap(reinterpret_cast<void*>(start + length), tail);
  void* block = reinterpret_cast<void*>(start);
  // Only advice: without huge pages the block works the same.
#if defined(MADV_HUGEPAGE)
  madvise(block, length, MADV_HUGEPAGE);
#endif
  return block;
}

}  // namespace

void SetLargeBlockObserver(LargeBlockObserver o) { observer.store(o); }

void* AllocateLarge(size_t bytes, size_t alignment) {
  if (bytes == 0) bytes = 1;
  void* block = Allocate(bytes, alignment);
  if (block != nullptr) Observe(static_cast<int64_t>(bytes));
  return block;
}

void AdviseLargePages(void* block, size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  if (block == nullptr || bytes < kLargeBlockBytes) return;
  const uintptr_t begin = RoundUp(reinterpret_cast<uintptr_t>(block), kLargeBlockBytes);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) / kLargeBlockBytes * kLargeBlockBytes;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

void FreeLarge(void* block, size_t bytes, size_t alignment) noexcept {
  (void)alignment;
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  Observe(-static_cast<int64_t>(bytes));
  if (bytes < kLargeBlockBytes) {
    std::free(block);
    return;
  }
  munmap(block, RoundUp(bytes, PageBytes()));
}

}  // namespace vela::platform
