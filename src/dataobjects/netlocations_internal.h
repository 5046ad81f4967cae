// The parts of NetLocations that only its own code uses: the index of its
// targets, the index of its patterns and the ring of target lookups it
// defers (see NetLocations::BeginDeferredTargets). Not for callers.
#ifndef VELA_DATAOBJECTS_NETLOCATIONS_INTERNAL_H_
#define VELA_DATAOBJECTS_NETLOCATIONS_INTERNAL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dataobjects/netlocations.h"
#include "platform/memory.h"
#include "text/ascii.h"

namespace vela {

// Hashes for the text indexes, so lookups by view allocate nothing.
struct TextViewHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view s) const { return std::hash<std::u16string_view>()(s); }
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Finds the texts of a WideStringList by value: the list keeps the texts,
// the index only where each one is. Open addressing with 32 bytes a slot:
// the high half of the text's hash as a tag (which also gives the slot
// where its probe starts, so the index grows from its slots alone), its
// index + 1, its length and, for an ASCII text of at most kInlineUnits
// units (a target is a domain name), its units narrowed in the slot itself,
// so that a tag that matches is confirmed without a read of the list (every
// record of a large list looks its target up, in no order: the list's
// units would be a second miss of the cache); a longer text's slot says
// where its units lie in the list. The index of the 65,535 targets that the
// format allows takes four megabytes.
class TextIndex {
 public:
  static constexpr uint32_t kNotFound = 0xFFFFFFFF;

  // The hash under which a text is indexed.
  static uint64_t Hash(std::u16string_view text);

  void Clear();
  // The index of `text` (whose Hash is `hash`) in `texts`, when it was
  // added, or kNotFound. `texts` is the list of every Find and Add.
  uint32_t Find(std::u16string_view text, uint64_t hash, const WideStringList& texts) const {
    if (slots_.empty()) return kNotFound;
    const uint64_t entry = slots_[SlotOf(text, hash, texts)].entry;
    return entry == 0 ? kNotFound : static_cast<uint32_t>(entry) - 1;
  }
  // Find that also tells, when the text is absent, the empty slot where its
  // probe ended (kNoSlot when there are none): an AddNew of it can fill
  // that slot without probing again while nothing else was added.
  static constexpr size_t kNoSlot = ~size_t{0};
  uint32_t Find(std::u16string_view text, uint64_t hash, const WideStringList& texts,
                size_t* freeSlot) const {
    *freeSlot = kNoSlot;
    if (slots_.empty()) return kNotFound;
    const size_t slot = SlotOf(text, hash, texts);
    const uint64_t entry = slots_[slot].entry;
    if (entry != 0) return static_cast<uint32_t>(entry) - 1;
    *freeSlot = slot;
    return kNotFound;
  }
  // Adds texts[index] (index above 0); a text already present keeps its
  // first index.
  void Add(uint32_t index, const WideStringList& texts);
  // The same, given the text's Hash.
  void Add(uint32_t index, uint64_t hash, const WideStringList& texts);
  // Adds texts[index], of `hash`, which the Find that gave `freeSlot` did
  // not find, nothing having been added since.
  void AddNew(uint32_t index, uint64_t hash, size_t freeSlot, const WideStringList& texts);
  // Hints that a Find with `hash` follows: the text's slot is fetched into
  // the cache. Always inlined: the compiler counts a function whose only
  // effect is a prefetch as one without effects and drops its calls.
  [[gnu::always_inline]] void PrefetchSlot(uint64_t hash) const {
#if defined(__GNUC__) || defined(__clang__)
    if (!slots_.empty()) __builtin_prefetch(&slots_[HomeSlot(hash)]);
#else
    (void)hash;  // a hint only: without it the Find is slower, not different
#endif
  }
  // Once the slot has arrived: fetches the units of the text that the first
  // slots of its probe name where their tag matches.
  [[gnu::always_inline]] void PrefetchText(uint64_t hash, const WideStringList& texts) const {
#if defined(__GNUC__) || defined(__clang__)
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    size_t at = HomeSlot(hash);
    for (int i = 0; i < 4; ++i, at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.entry == 0) return;
      if ((slot.entry >> 32) == (hash >> 32)) {
        if ((slot.length & kInlineBit) != 0) return;  // confirmed in the slot
        // Both ends: a text of a few dozen units often spans two lines.
        const char16_t* const units = Units(texts) + StartOf(slot);
        __builtin_prefetch(units);
        __builtin_prefetch(units + slot.length - 1);
        return;
      }
    }
#else
    (void)hash;  // a hint only
    (void)texts;
#endif
  }

 private:
  static constexpr size_t kInlineUnits = 20;
  static constexpr uint32_t kInlineBit = 0x80000000u;
  // Throws std::length_error when the text at `start` of `length` units, of
  // list index `index`, is beyond what a slot holds: indexes, starts and
  // lengths are kept in 32 bits (a length in 31).
  static void CheckRoom(uint32_t index, size_t start, size_t length) {
    if (index == 0xFFFFFFFFu || start + length > 0xFFFFFFFFu || length >= kInlineBit) {
      throw std::length_error("text index full");
    }
  }
  struct alignas(32) Slot {
    uint64_t entry = 0;   // the tag above the index + 1; 0: empty
    uint32_t length = 0;  // the text's units, with kInlineBit when `text` holds them
    // The units narrowed (kInlineBit), else where they begin in the list's
    // units in the first four bytes.
    char text[kInlineUnits] = {};
  };
  static_assert(sizeof(Slot) == 32, "a slot is a half of a cache line");
  static uint32_t StartOf(const Slot& s) {
    uint32_t start;
    std::memcpy(&start, s.text, sizeof(start));
    return start;
  }
  // Fills an empty slot with texts[index], of `hash`, whose units begin at
  // `start` of the list's.
  static void Fill(Slot* s, uint64_t hash, uint32_t index, std::u16string_view text, size_t start) {
    s->entry = (hash & 0xFFFFFFFF00000000ull) | (uint64_t{index} + 1);
    s->length = static_cast<uint32_t>(text.size());
    if (text.size() <= kInlineUnits &&
        NarrowAsciiPrefix(text.data(), text.size(), s->text, false) == text.size()) {
      s->length |= kInlineBit;
      return;
    }
    const uint32_t at = static_cast<uint32_t>(start);
    std::memcpy(s->text, &at, sizeof(at));
  }
  // Whether the slot, whose tag matches, holds `text`.
  static bool Holds(const Slot& s, std::u16string_view text, const WideStringList& texts) {
    if ((s.length & ~kInlineBit) != text.size()) return false;
    if ((s.length & kInlineBit) != 0) return EqualsAsciiBytes(text.data(), s.text, text.size());
    return EqualUnits(text.data(), Units(texts) + StartOf(s), text.size());
  }
  // Where the probe for `hash` starts.
  size_t HomeSlot(uint64_t hash) const { return static_cast<size_t>(hash >> 32) & (slots_.size() - 1); }
  // The units of every text of the list, end to end (the list's first text
  // begins them).
  static const char16_t* Units(const WideStringList& texts) { return texts[0].data(); }

  // Inline, with the comparison that confirms a tag: every record of a
  // large list looks its target up.
  size_t SlotOf(std::u16string_view text, uint64_t hash, const WideStringList& texts) const {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash >> 32;
    for (size_t slot = HomeSlot(hash);; slot = (slot + 1) & mask) {
      const Slot& s = slots_[slot];
      if (s.entry == 0) return slot;
      if ((s.entry >> 32) == tag && Holds(s, text, texts)) return slot;
    }
  }
  static bool EqualUnits(const char16_t* a, const char16_t* b, size_t count) {
    // Eight units at a time, the last eight together (overlapping); a
    // target is a few dozen units.
    if (count >= 8) {
      for (size_t i = 0; count - i > 8; i += 8) {
        if (std::memcmp(a + i, b + i, 16) != 0) return false;
      }
      return std::memcmp(a + count - 8, b + count - 8, 16) == 0;
    }
    return std::equal(a, a + count, b);
  }
  void Grow();

  // At most three quarters full: a lookup of a text that is there (nearly
  // every lookup of a large list) probes few slots, and they lie side by
  // side.
  std::vector<Slot> slots_;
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
  // The target met last (0: none) and its hash: a run of entries with one
  // target (a group, a trusted-domain record) finds it without the index.
  uint32_t lastTarget = 0;
  uint64_t lastTargetHash = 0;
  std::unordered_map<std::string, uint32_t, TextViewHash, std::equal_to<>> patternIndex;
  // The patterns met lately, by length and end bytes (0: none; index 0 is
  // the placeholder, never a label's): a label with "*" of a large list is
  // one of a few, found without hashing it. An entry counts only when the
  // pattern of that index is the label.
  static constexpr size_t kPatternCacheSize = 64;
  static size_t PatternCacheSlot(std::string_view label) {
    return (label.size() * 31 + static_cast<unsigned char>(label.front()) * 7 +
            static_cast<unsigned char>(label.back())) &
           (kPatternCacheSize - 1);
  }
  uint16_t patternCache[kPatternCacheSize] = {};
  DeferredTargetRing deferred;

  // Forgets the targets' and the patterns' indexes (not the deferred walks).
  void ClearIndexes() {
    targetIndex.Clear();
    lastTarget = 0;
    patternIndex.clear();
    std::fill(std::begin(patternCache), std::end(patternCache), uint16_t{0});
  }
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_NETLOCATIONS_INTERNAL_H_
