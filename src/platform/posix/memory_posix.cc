#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <type_traits>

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

std::atomic<uint64_t> freshBytes{0};

// A fresh block of `length` bytes (whole pages) on a kLargeBlockBytes
// boundary: mapped with room to start there, the ends beyond it given back
// at once.
void* MapFresh(size_t length) {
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
  freshBytes.fetch_add(length, std::memory_order_relaxed);
  return block;
}

void Unmap(uintptr_t start, size_t length) {
  if (length != 0) munmap(reinterpret_cast<void*>(start), length);
}

// The freed blocks kept while a LargeBlockReuse lives. Each starts on a
// kLargeBlockBytes boundary and spans whole pages; neighbours are joined.
// A block freed when the table is full is returned at once.
class KeptBlocks {
 public:
  void BeginReuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++scopes_;
  }
  void EndReuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--scopes_ != 0) return;
    for (size_t i = 0; i < count_; ++i) Unmap(blocks_[i].start, blocks_[i].length);
    count_ = 0;
  }

  // Keeps the freed block; false when it is to be returned.
  bool Keep(void* block, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scopes_ == 0) return false;
    return Add({reinterpret_cast<uintptr_t>(block), length});
  }

  // A block of `length` bytes (whole pages): cut from the smallest kept
  // block that holds it; else a fresh one whose first pages are kept blocks
  // moved there, largest first, the last cut to fit (mremap moves the
  // pages, it copies nothing). Null when the memory is not there.
  void* Take(size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return MapFresh(length);
    size_t best = kSlots;
    for (size_t i = 0; i < count_; ++i) {
      if (blocks_[i].length >= length && (best == kSlots || blocks_[i].length < blocks_[best].length)) {
        best = i;
      }
    }
    if (best != kSlots) {
      const Block block = Remove(best);
      KeepRest(block, length);
      return reinterpret_cast<void*>(block.start);
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(MapFresh(length));
    if (start == 0) return nullptr;
    size_t filled = 0;
    while (filled < length && count_ != 0) {
      const Block moved = Remove(Largest());
      const size_t part = std::min(moved.length, length - filled);
      const size_t done = Move(moved.start, part, start + filled);
      filled += done;
      if (done != part) {
        Unmap(moved.start + done, moved.length - done);
        break;
      }
      KeepRest(moved, part);
    }
    freshBytes.fetch_sub(filled, std::memory_order_relaxed);
    return reinterpret_cast<void*>(start);
  }

 private:
  struct Block {
    uintptr_t start;
    size_t length;
  };
  static constexpr size_t kSlots = 64;

  // Keeps `block`, joined with the kept blocks that end where it starts or
  // start where it ends; false when the table is full.
  bool Add(Block block) {
    for (size_t i = 0; i < count_;) {
      if (blocks_[i].start + blocks_[i].length == block.start) {
        block = {blocks_[i].start, blocks_[i].length + block.length};
        Remove(i);
      } else if (block.start + block.length == blocks_[i].start) {
        block.length += blocks_[i].length;
        Remove(i);
      } else {
        ++i;
      }
    }
    if (count_ == kSlots) return false;
    blocks_[count_++] = block;
    return true;
  }
  Block Remove(size_t i) {
    const Block block = blocks_[i];
    blocks_[i] = blocks_[--count_];
    return block;
  }
  // The largest kept block (count_ != 0).
  size_t Largest() const {
    size_t largest = 0;
    for (size_t i = 1; i < count_; ++i) {
      if (blocks_[i].length > blocks_[largest].length) largest = i;
    }
    return largest;
  }
  // The first `used` bytes of `block` are handed out: what lies beyond the
  // next kLargeBlockBytes boundary is kept (a block starts on one), the
  // pages up to it are returned. A request then takes only its own pages:
  // kept, they are resident, and the capacity that a growing array reserves
  // beyond what it writes would be resident too.
  void KeepRest(Block block, size_t used) {
    const size_t cut = std::min(block.length, RoundUp(used, kLargeBlockBytes));
    Unmap(block.start + used, cut - used);
    if (cut != block.length && !Add({block.start + cut, block.length - cut})) {
      Unmap(block.start + cut, block.length - cut);
    }
  }
  // Moves the `length` bytes at `from` to `to` (both whole pages); the
  // bytes moved. Joined blocks may lie in several mappings, which one call
  // cannot move: those are moved a kLargeBlockBytes at a time (their
  // joints lie on such boundaries).
  static size_t Move(uintptr_t from, size_t length, uintptr_t to) {
    if (MoveOnce(from, length, to)) return length;
    size_t moved = 0;
    while (moved < length) {
      const size_t step = std::min(kLargeBlockBytes, length - moved);
      if (!MoveOnce(from + moved, step, to + moved)) break;
      moved += step;
    }
    return moved;
  }
  static bool MoveOnce(uintptr_t from, size_t length, uintptr_t to) {
    return mremap(reinterpret_cast<void*>(from), length, length, MREMAP_MAYMOVE | MREMAP_FIXED,
                  reinterpret_cast<void*>(to)) != MAP_FAILED;
  }

  std::mutex mutex_;
  int scopes_ = 0;
  Block blocks_[kSlots] = {};
  size_t count_ = 0;
};

// Made before any code runs and never torn down (nothing in it needs to
// be), so a block freed by a destructor at exit still finds it; the
// module that holds it may be unloaded without leaving it behind.
constinit KeptBlocks kept;

static_assert(std::is_trivially_destructible_v<KeptBlocks>);

KeptBlocks& Kept() { return kept; }

// The address space a packing reserves for its chunk to grow into: only
// addresses, no memory, until the chunk takes them.
constexpr size_t kPackingReserve = sizeof(void*) >= 8 ? size_t{1} << 30 : size_t{64} << 20;

// `length` bytes of address space (whole huge pages) on a kLargeBlockBytes
// boundary, not accessible yet; 0 when there is none.
uintptr_t ReserveAddresses(size_t length) {
  const size_t span = length + kLargeBlockBytes;
  void* mapped = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return 0;
  const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t start = RoundUp(base, kLargeBlockBytes);
  if (start != base) munmap(mapped, start - base);
  const size_t tail = span - (start - base) - length;
  if (tail != 0) munmap(reinterpret_cast<void*>(start + length), tail);
  return start;
}

// Makes the `length` reserved bytes at `start` memory, huge pages advised.
bool Commit(uintptr_t start, size_t length) {
  void* block = reinterpret_cast<void*>(start);
  if (mprotect(block, length, PROT_READ | PROT_WRITE) != 0) return false;
#if defined(MADV_HUGEPAGE)
  madvise(block, length, MADV_HUGEPAGE);
#endif
  freshBytes.fetch_add(length, std::memory_order_relaxed);
  return true;
}

// The chunks of the packings: each a run of whole huge pages with the count
// of its blocks not freed yet, plus one while a packing fills it (and may
// still add to its length). Made before any code runs and never torn down,
// as the kept blocks are.
class PackedChunks {
 public:
  // A block of `bytes` (at least kPackedBlockBytes) aligned to `alignment`,
  // from the chunk that `packing` fills, grown as needed, or a new one;
  // null when the table is full or the memory is not there.
  void* Take(LargePagePacking* packing, size_t bytes, size_t alignment);
  // Frees a block that lies in a chunk; false (and nothing done) for any
  // other block.
  bool Give(void* block) noexcept;
  // Whether `block` lies in a chunk.
  bool Holds(const void* block) noexcept {
    if (count_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return Find(reinterpret_cast<uintptr_t>(block)) != kSlots;
  }
  // The chunk that `packing` fills is filled no more.
  void EndFilling(LargePagePacking* packing) noexcept;

 private:
  struct Chunk {
    uintptr_t start;
    size_t length;
    size_t live;
  };
  static constexpr size_t kSlots = 1024;

  // The chunk that holds `address`; kSlots when none does.
  size_t Find(uintptr_t address) const {
    for (size_t i = 0; i < count_.load(std::memory_order_relaxed); ++i) {
      if (address - chunks_[i].start < chunks_[i].length) return i;
    }
    return kSlots;
  }
  void Drop(size_t i) noexcept {
    if (--chunks_[i].live != 0) return;
    Unmap(chunks_[i].start, chunks_[i].length);
    const size_t last = count_.load(std::memory_order_relaxed) - 1;
    chunks_[i] = chunks_[last];
    count_.store(last, std::memory_order_relaxed);
  }
  // The addresses the packing reserved beyond its chunk go back, and its
  // hold on the chunk ends.
  void StopFilling(LargePagePacking* packing) noexcept;

  std::mutex mutex_;
  Chunk chunks_[kSlots] = {};
  // Read without the lock only to skip it when there are no chunks.
  std::atomic<size_t> count_{0};
};

constinit PackedChunks packed;

static_assert(std::is_trivially_destructible_v<PackedChunks>);

thread_local LargePagePacking* packing = nullptr;

}  // namespace

// The packing's chunk, for the chunks' table: its first free byte, its end
// and the end of the addresses reserved for it (all 0 when there is none).
struct PackingAccess {
  static uintptr_t& Next(LargePagePacking* p) { return p->next_; }
  static uintptr_t& End(LargePagePacking* p) { return p->end_; }
  static uintptr_t& Reserved(LargePagePacking* p) { return p->reserved_; }
};

namespace {

void* PackedChunks::Take(LargePagePacking* p, size_t bytes, size_t alignment) {
  uintptr_t& next = PackingAccess::Next(p);
  uintptr_t& end = PackingAccess::End(p);
  uintptr_t& reserved = PackingAccess::Reserved(p);
  std::lock_guard<std::mutex> lock(mutex_);
  if (next != 0) {
    // Cache lines of their own, so that blocks never share one.
    const uintptr_t start = RoundUp(next, std::max<size_t>(alignment, 64));
    const size_t i = Find(end - 1);
    if (start <= reserved && bytes <= reserved - start) {
      if (start + bytes > end) {
        const size_t more = RoundUp(start + bytes - end, kLargeBlockBytes);
        if (!Commit(end, more)) return nullptr;
        chunks_[i].length += more;
        end += more;
      }
      ++chunks_[i].live;
      next = start + bytes;
      return reinterpret_cast<void*>(start);
    }
  }
  const size_t count = count_.load(std::memory_order_relaxed);
  if (count == kSlots) return nullptr;
  const size_t length = RoundUp(bytes, kLargeBlockBytes);
  // Where the process may not hold that much address space, a chunk of
  // the block's size that cannot grow.
  size_t span = std::max(length, kPackingReserve);
  uintptr_t start = ReserveAddresses(span);
  if (start == 0 && span != length) start = ReserveAddresses(span = length);
  if (start == 0) return nullptr;
  if (!Commit(start, length)) {
    Unmap(start, span);
    return nullptr;
  }
  StopFilling(p);
  // The block, and the packing's hold while it fills the chunk.
  chunks_[count] = {start, length, 2};
  count_.store(count + 1, std::memory_order_relaxed);
  next = start + bytes;
  end = start + length;
  reserved = start + span;
  return reinterpret_cast<void*>(start);
}

bool PackedChunks::Give(void* block) noexcept {
  if (count_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t i = Find(reinterpret_cast<uintptr_t>(block));
  if (i == kSlots) return false;
  Drop(i);
  return true;
}

void PackedChunks::StopFilling(LargePagePacking* p) noexcept {
  uintptr_t& next = PackingAccess::Next(p);
  uintptr_t& end = PackingAccess::End(p);
  uintptr_t& reserved = PackingAccess::Reserved(p);
  if (next == 0) return;
  Unmap(end, reserved - end);
  Drop(Find(end - 1));
  next = end = reserved = 0;
}

void PackedChunks::EndFilling(LargePagePacking* p) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  StopFilling(p);
}

void* Allocate(size_t bytes, size_t alignment) {
  if (bytes >= kPackedBlockBytes && packing != nullptr && FitsRoundUp(bytes, 2 * kLargeBlockBytes)) {
    // A full table or a failed mapping: the block is made the ordinary way.
    if (void* block = packed.Take(packing, bytes, alignment)) return block;
  }
  if (bytes < kLargeBlockBytes) {
    if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes);
    return std::aligned_alloc(alignment, RoundUp(bytes, alignment));
  }
  if (!FitsRoundUp(bytes, 2 * kLargeBlockBytes)) return nullptr;
  return Kept().Take(RoundUp(bytes, PageBytes()));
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

namespace {

void Free(void* block, size_t bytes, bool keep) noexcept {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  Observe(-static_cast<int64_t>(bytes));
  if (bytes >= kPackedBlockBytes && packed.Give(block)) return;
  if (bytes < kLargeBlockBytes) {
    std::free(block);
    return;
  }
  const size_t length = RoundUp(bytes, PageBytes());
  if (!keep || !Kept().Keep(block, length)) munmap(block, length);
}

}  // namespace

void FreeLarge(void* block, size_t bytes, size_t alignment) noexcept {
  (void)alignment;
  Free(block, bytes, true);
}

void ReleaseLarge(void* block, size_t bytes, size_t alignment) noexcept {
  (void)alignment;
  Free(block, bytes, false);
}

void FreeLargeFront(void* block, size_t bytes, size_t front) noexcept {
  if (block == nullptr || front == 0 || front % kLargeBlockBytes != 0 || bytes < front + kLargeBlockBytes) return;
  Observe(-static_cast<int64_t>(front));
  // A packed block's pages go with its chunk.
  if (packed.Holds(block)) return;
  if (!Kept().Keep(block, front)) munmap(block, front);
}

LargePagePacking::LargePagePacking() : outer_(packing) { packing = this; }

LargePagePacking::~LargePagePacking() {
  packed.EndFilling(this);
  packing = outer_;
}

LargeBlockReuse::LargeBlockReuse() { Kept().BeginReuse(); }

LargeBlockReuse::~LargeBlockReuse() { Kept().EndReuse(); }

uint64_t FreshLargeBlockBytes() { return freshBytes.load(std::memory_order_relaxed); }

}  // namespace vela::platform
