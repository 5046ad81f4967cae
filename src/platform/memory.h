// Large blocks of memory for buffers of many megabytes: whole rule sources,
// packed entry lists, lookup tables. A large block is mapped on its own
// (fresh pages, never written before, unless a LargeBlockReuse below hands
// out the pages of freed ones) and backed by huge pages where the system
// allows it, so that filling a 100 MB buffer takes some fifty page
// faults instead of twenty-five thousand and its lookups miss the address
// cache less often. Smaller blocks come from the ordinary heap. The contents
// of a new block are unspecified. Any thread.
#ifndef VELA_PLATFORM_MEMORY_H_
#define VELA_PLATFORM_MEMORY_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace vela::platform {

// Blocks of at least this many bytes are mapped on their own, on a boundary
// of this size (except within a LargePagePacking, below).
inline constexpr size_t kLargeBlockBytes = size_t{2} << 20;

// `bytes` bytes aligned to `alignment` (a power of two no larger
// than kLargeBlockBytes), or nullptr when the memory is not there. Released
// with FreeLarge and the same size and alignment.
void* AllocateLarge(size_t bytes, size_t alignment = alignof(std::max_align_t));
void FreeLarge(void* block, size_t bytes, size_t alignment = alignof(std::max_align_t)) noexcept;
// FreeLarge that returns a large block to the system even while a
// LargeBlockReuse lives: for a block far larger than the work after it
// needs, whose pages would only wait.
void ReleaseLarge(void* block, size_t bytes, size_t alignment = alignof(std::max_align_t)) noexcept;
// Frees the first `front` bytes of a large block of `bytes` (AllocateLarge
// with the default alignment, bytes >= kLargeBlockBytes; front a multiple
// of kLargeBlockBytes that leaves kLargeBlockBytes or more) as FreeLarge
// frees a block: for a buffer read from its start, whose pages behind the
// reading serve the next blocks. From then on the block is the
// bytes - front bytes at block + front, freed as any large block.
void FreeLargeFront(void* block, size_t bytes, size_t front) noexcept;

// Hints that the `bytes` bytes at `block` (from any allocator, not written
// yet) are about to be filled at once and kept: where the system has huge
// pages, the whole huge pages within the range are backed by them, so that
// filling it takes a fault per huge page instead of one per page. Only
// advice: the memory and its contents are the same either way; a range
// below kLargeBlockBytes is left alone.
void AdviseLargePages(void* block, size_t bytes) noexcept;

// For a test that follows the memory of a step: when set, called with the
// size of every block that AllocateLarge hands out (positive) and that
// FreeLarge takes back (negative), from the thread that does it. Null (the
// default) calls nothing.
using LargeBlockObserver = void (*)(int64_t bytes);
void SetLargeBlockObserver(LargeBlockObserver observer);

// Reuse of freed large blocks. While at least one LargeBlockReuse lives
// (in any thread), a large block that is freed is kept instead of returned
// to the system, and the next large blocks are made of the kept pages
// before any fresh ones: a step that frees a buffer of a hundred megabytes
// and then builds others pays for those pages once. A request is cut from
// the smallest kept block that holds it (the rest kept from the next
// kLargeBlockBytes boundary on), or made of kept blocks moved to the front
// of a fresh mapping, the last one cut to fit. The contents of such a
// block are those it was left with, as the contract above allows. When the
// last LargeBlockReuse ends, every kept block is returned. For one bounded
// piece of work (a compile); not for the life of a process. Any thread.
// The POSIX backend keeps blocks; the Win32 one returns every block at once.
class LargeBlockReuse {
 public:
  LargeBlockReuse();
  ~LargeBlockReuse();
  LargeBlockReuse(const LargeBlockReuse&) = delete;
  LargeBlockReuse& operator=(const LargeBlockReuse&) = delete;
};

// Blocks of at least this many bytes go to a LargePagePacking that lives in
// the thread; smaller ones to the heap as ever.
inline constexpr size_t kPackedBlockBytes = size_t{64} << 10;

// Packing of a thread's blocks into huge pages, for a step that builds many
// arrays of a few hundred kilobytes to a few megabytes at once and keeps
// them together (a database load). While one lives in a thread (the
// innermost when they nest), every block of kPackedBlockBytes or more that
// the thread takes from AllocateLarge is placed right after the one before
// it, on a 64-byte boundary (or its alignment), in a chunk of whole huge
// pages (2 MiB aligned, huge pages advised) that grows in place into the
// address space it reserved: no block takes 4 KiB pages of its own,
// and each huge page is shared by the blocks that meet in it. Such a block
// is freed as any (FreeLarge or ReleaseLarge, in any thread, during the
// packing or long after); a chunk goes back to the system when the last
// block in it is freed and no packing fills it, and the space of a block
// freed before that is not reused. For a step whose blocks live and die
// together; not for a growing array. The Win32 backend packs nothing.
class LargePagePacking {
 public:
  LargePagePacking();
  ~LargePagePacking();
  LargePagePacking(const LargePagePacking&) = delete;
  LargePagePacking& operator=(const LargePagePacking&) = delete;

 private:
  friend struct PackingAccess;
  LargePagePacking* outer_ = nullptr;
  // The chunk being filled: its first free byte, its end and the end of
  // the addresses it may grow into (0 when there is none).
  uintptr_t next_ = 0;
  uintptr_t end_ = 0;
  uintptr_t reserved_ = 0;
};

// The bytes of large blocks mapped fresh from the system since the process
// started (kept pages handed out again not counted; a packing's chunks
// counted whole). For the benchmarks.
uint64_t FreshLargeBlockBytes();

// One large block that frees itself; move-only.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  ~LargeBuffer() { Reset(); }
  LargeBuffer(LargeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        freed_(std::exchange(other.freed_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      freed_ = std::exchange(other.freed_, 0);
    }
    return *this;
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // Replaces the block with one of `bytes` bytes; false (and empty) when
  // the memory is not there.
  bool Allocate(size_t bytes) {
    Reset();
    data_ = static_cast<char*>(AllocateLarge(bytes));
    if (data_ == nullptr) return false;
    size_ = bytes;
    return true;
  }
  void Reset() noexcept {
    if (data_ != nullptr) FreeLarge(data_ + freed_, size_ - freed_);
    data_ = nullptr;
    size_ = freed_ = 0;
  }
  // Reset with ReleaseLarge: the pages go back to the system at once.
  void Release() noexcept {
    if (data_ != nullptr) ReleaseLarge(data_ + freed_, size_ - freed_);
    data_ = nullptr;
    size_ = freed_ = 0;
  }
  // Frees (FreeLargeFront) the whole large pages of the block before
  // data() + offset, as far as kLargeBlockBytes stay; nothing for a block
  // below twice that. data() and size() stay; the bytes before
  // data() + freed() are no longer there.
  void FreeFront(size_t offset) noexcept {
    if (data_ == nullptr || size_ < 2 * kLargeBlockBytes) return;
    const size_t limit = (size_ - kLargeBlockBytes) / kLargeBlockBytes * kLargeBlockBytes;
    const size_t front = std::min(offset / kLargeBlockBytes * kLargeBlockBytes, limit);
    if (front <= freed_) return;
    FreeLargeFront(data_ + freed_, size_ - freed_, front - freed_);
    freed_ = front;
  }
  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // The bytes at the start that FreeFront has freed.
  size_t freed() const { return freed_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t freed_ = 0;
};

// An allocator for containers that may grow to many megabytes: the large
// blocks of AllocateLarge, the heap below that. Throws std::bad_alloc.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = AllocateLarge(n * sizeof(T), alignof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { FreeLarge(p, n * sizeof(T), alignof(T)); }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
};

// LargeAllocator for a container whose caller writes every element that a
// resize adds (a buffer filled by a copy or a decoding): those elements are
// left as they are, not value-initialised, so that no byte is written twice.
template <class T>
struct UnclearedLargeAllocator : LargeAllocator<T> {
  template <class U>
  struct rebind {
    using other = UnclearedLargeAllocator<U>;
  };
  UnclearedLargeAllocator() = default;
  template <class U>
  UnclearedLargeAllocator(const UnclearedLargeAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace vela::platform

#endif  // VELA_PLATFORM_MEMORY_H_
