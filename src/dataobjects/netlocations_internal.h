// The parts of NetLocations that only its own code uses: the index of its
// targets, the index of its patterns and the ring of target lookups it
// defers (see NetLocations::BeginDeferredTargets). Not for callers.
#ifndef VELA_DATAOBJECTS_NETLOCATIONS_INTERNAL_H_
#define VELA_DATAOBJECTS_NETLOCATIONS_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dataobjects/netlocations.h"
#include "platform/memory.h"

namespace vela {

// Hashes for the text indexes, so lookups by view allocate nothing.
struct TextViewHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view s) const { return std::hash<std::u16string_view>()(s); }
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Finds interned texts by value. Open addressing with one cache line a slot:
// the slot holds the text's hash, index and length and its first units, so
// a lookup of a short text touches a single line; the units beyond those are
// kept end to end in a second array. This keeps a list of tens of thousands
// of targets quick to search.
class TextIndex {
 public:
  static constexpr uint32_t kNotFound = 0xFFFFFFFF;

  // The hash under which a text is indexed.
  static uint64_t Hash(std::u16string_view text);

  void Clear();
  // The index given with `text` (whose Hash is `hash`) when it was added, or
  // kNotFound.
  uint32_t Find(std::u16string_view text, uint64_t hash) const;
  // Adds `text` with `index`; a text already present keeps its first index.
  void Add(std::u16string_view text, uint32_t index);
  // Hints that a Find with `hash` follows: the text's slot is fetched into
  // the cache. Always inlined: the compiler counts a function whose only
  // effect is a prefetch as one without effects and drops its calls.
  [[gnu::always_inline]] void PrefetchSlot(uint64_t hash) const {
#if defined(__GNUC__) || defined(__clang__)
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<size_t>(hash) & (slots_.size() - 1)]);
#else
    (void)hash;  // a hint only: without it the Find is slower, not different
#endif
  }

 private:
  static constexpr size_t kInlineUnits = 20;
  struct alignas(64) Slot {
    uint64_t hash = 0;
    uint32_t index = 0;   // the text's index + 1; 0: empty
    uint32_t length = 0;  // when the text has fewer than 2^32 units
    uint64_t rest = 0;    // where its units beyond kInlineUnits begin in rest_
    char16_t units[kInlineUnits] = {};
  };
  static_assert(sizeof(Slot) == 64, "one cache line a slot");

  size_t SlotOf(std::u16string_view text, uint64_t hash) const;
  void Grow();

  // At most three quarters full: a lookup of a text that is there (nearly
  // every lookup of a large list) probes few slots, and they lie side by
  // side, while a table half full would take twice the memory for the
  // counts of targets that rule sets have.
  std::vector<Slot, platform::LargeAllocator<Slot>> slots_;
  std::vector<char16_t> rest_;
  size_t count_ = 0;
};

// The records whose target is yet to be looked up and the wildcard entries
// yet to be walked down their tree, oldest first: at most kLag of them, so
// that each lookup or walk comes kLag adds after the prefetch of its slots.
class DeferredTargetRing {
 public:
  static constexpr size_t kLag = 8;

  struct Lookup {
    uint8_t list = 0;   // which record array (a NetLocationType below the network)
    size_t record = 0;  // the record's index in that array
    uint64_t hash = 0;  // TextIndex hash of the target
    std::u16string text;  // the target; empty for a walk without one
    // A walk: the keys and path hashes of the entry's labels, top first,
    // and what its new nodes take. Keeps its storage from earlier turns.
    bool walk = false;
    bool hostname = false;
    bool numeric = false;
    std::vector<NetLocationTree::Key> keys;
    std::vector<uint64_t> paths;
  };

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kLag; }
  size_t size() const { return count_; }
  // Not when empty.
  const Lookup& oldest() const { return lookups_[first_]; }
  // The i-th oldest (i below size()).
  const Lookup& at(size_t i) const { return lookups_[(first_ + i) % kLag]; }
  void PopOldest() {
    first_ = (first_ + 1) % kLag;
    --count_;
  }
  // Appends a lookup to be filled in (not when full); its text keeps its
  // storage from earlier turns of the ring.
  Lookup& Push() { return lookups_[(first_ + count_++) % kLag]; }
  void Clear() {
    first_ = 0;
    count_ = 0;
  }

 private:
  Lookup lookups_[kLag];
  size_t first_ = 0;
  size_t count_ = 0;
};

struct NetLocations::Internals {
  TextIndex targetIndex;  // index 0 is never looked up
  std::unordered_map<std::string, uint32_t, TextViewHash, std::equal_to<>> patternIndex;
  DeferredTargetRing deferred;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_NETLOCATIONS_INTERNAL_H_
