// Large blocks on Win32: VirtualAlloc for the large ones (fresh pages,
// committed at once), the heap below kLargeBlockBytes. Large pages need a
// privilege that a process of the product does not hold; the blocks use
// ordinary pages.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/memory.h"
#include "platform/win32/win32.h"

namespace vela::platform {

namespace {

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

bool FitsRoundUp(size_t bytes, size_t unit) { return bytes <= static_cast<size_t>(-1) - unit; }

std::atomic<LargeBlockObserver> observer{nullptr};
std::atomic<uint64_t> freshBytes{0};

void Observe(int64_t bytes) {
  if (LargeBlockObserver o = observer.load(std::memory_order_relaxed)) o(bytes);
}

// VirtualAlloc places a block on the allocation granularity (64 KiB); a
// larger alignment is had by reserving room, finding the aligned address
// in it and taking exactly that (another thread may take it first: then
// the search is made again).
void* MapAligned(size_t length, size_t alignment) {
  if (alignment <= 65536) return ::VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* room = ::VirtualAlloc(nullptr, length + alignment, MEM_RESERVE, PAGE_NOACCESS);
    if (room == nullptr) return nullptr;
    const uintptr_t start = RoundUp(reinterpret_cast<uintptr_t>(room), alignment);
    ::VirtualFree(room, 0, MEM_RELEASE);
    void* block = ::VirtualAlloc(reinterpret_cast<void*>(start), length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block != nullptr) return block;
  }
  return nullptr;
}

void* Allocate(size_t bytes, size_t alignment) {
  if (bytes < kLargeBlockBytes) {
    if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes);
    return ::_aligned_malloc(RoundUp(bytes, alignment), alignment);
  }
  if (!FitsRoundUp(bytes, 2 * kLargeBlockBytes)) return nullptr;
  // A large block starts on a kLargeBlockBytes boundary, as on every platform.
  void* block = MapAligned(bytes, alignment > kLargeBlockBytes ? alignment : kLargeBlockBytes);
  if (block != nullptr) freshBytes.fetch_add(bytes, std::memory_order_relaxed);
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

// Large pages need a privilege that the product's processes do not hold;
// the ordinary pages serve.
void AdviseLargePages(void* block, size_t bytes) noexcept {
  (void)block;
  (void)bytes;
}

void FreeLarge(void* block, size_t bytes, size_t alignment) noexcept {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  Observe(-static_cast<int64_t>(bytes));
  if (bytes < kLargeBlockBytes) {
    if (alignment <= alignof(std::max_align_t)) {
      std::free(block);
    } else {
      ::_aligned_free(block);
    }
    return;
  }
  // The block may be what FreeLargeFront left of one: the whole mapping
  // goes, from where it was made.
  MEMORY_BASIC_INFORMATION info = {};
  if (::VirtualQuery(block, &info, sizeof(info)) == 0) return;
  ::VirtualFree(info.AllocationBase, 0, MEM_RELEASE);
}

// The front's pages are decommitted; the addresses go with the rest.
void FreeLargeFront(void* block, size_t bytes, size_t front) noexcept {
  if (block == nullptr || front == 0 || front % kLargeBlockBytes != 0 || bytes < front + kLargeBlockBytes) return;
  Observe(-static_cast<int64_t>(front));
  ::VirtualFree(block, front, MEM_DECOMMIT);
}

void ReleaseLarge(void* block, size_t bytes, size_t alignment) noexcept { FreeLarge(block, bytes, alignment); }

// No reuse of freed blocks on Win32 yet: every block is returned when it is
// freed, and a LargeBlockReuse keeps nothing.
// Nor packing: every block is mapped or taken from the heap on its own.
LargePagePacking::LargePagePacking() = default;

LargePagePacking::~LargePagePacking() = default;

LargeBlockReuse::LargeBlockReuse() = default;

LargeBlockReuse::~LargeBlockReuse() = default;

uint64_t FreshLargeBlockBytes() { return freshBytes.load(std::memory_order_relaxed); }

}  // namespace vela::platform
