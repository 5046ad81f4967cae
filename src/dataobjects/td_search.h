// The two search structures of the rules database: a word-sequence search
// (phrases, each word a 64-bit hash) and a letter search (strings letter by
// letter). Both are trees while they are filled and are flattened into one
// array for the database's consumer:
//
//   [0]       child count of the root
//   then      one (key, info) pair per child of the root, sorted by key
//   then      one child block per non-root node, depth-first: its child
//             count, then one (key, info) pair per child, sorted by key
//
// Every non-root node has a block, a node without children the single 0.
//
// Use: adds, then one Build, then Write. Adding after Build changes the tree
// but not the array until the next Build. A structure that was Read holds
// only the array. One thread at a time.
//
// A tree never grows past what the format could address: the add that would
// make it certain that Build must fail stops there, and so does every later
// add (addError() says why, and Build fails with it). The memory of a search
// is so bounded whatever its texts.
#ifndef VELA_DATAOBJECTS_TD_SEARCH_H_
#define VELA_DATAOBJECTS_TD_SEARCH_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/memory.h"

namespace vela {

// The flattened arrays, in the platform's large blocks: a load places them
// with its other arrays in huge pages.
using TDWordArray = std::vector<uint64_t, platform::LargeAllocator<uint64_t>>;
using TDLetterArray = std::vector<uint16_t, platform::LargeAllocator<uint16_t>>;

class MemoryFile;
namespace platform {
class StopLatch;
}

namespace td_search_detail {

// The children of a tree's nodes by parent and key, for its adds: open
// addressing in one array (no allocation per child), at most half full.
class ChildTable {
 public:
  ChildTable() = default;
  ChildTable(ChildTable&& other) noexcept
      : slots_(std::move(other.slots_)), count_(std::exchange(other.count_, 0)) {}
  ChildTable& operator=(ChildTable&& other) noexcept {
    slots_ = std::move(other.slots_);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }

  // The child of `parent` under `key`, or null.
  void* Find(const void* parent, uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(parent, key);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.child == nullptr) return nullptr;
      if (s.parent == parent && s.key == key) return s.child;
    }
  }
  // Room for one more child, so that the Insert that follows cannot fail;
  // throws std::bad_alloc (nothing changed) when the memory is not there.
  void ReserveOne();
  // Adds `child` (not null) of `parent` under `key`, which is not there yet,
  // after ReserveOne.
  void Insert(const void* parent, uint64_t key, void* child) noexcept {
    size_t i = Home(parent, key);
    while (slots_[i].child != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{parent, key, child};
    ++count_;
  }
  void Clear() noexcept {
    slots_.clear();
    slots_.shrink_to_fit();
    count_ = 0;
  }

 private:
  struct Slot {
    const void* parent = nullptr;
    uint64_t key = 0;
    void* child = nullptr;
  };
  size_t Home(const void* parent, uint64_t key) const;

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace td_search_detail

// Phrases as sequences of word hashes (TokenisePhrase). Each phrase ends with
// a node of hash 0. Info of a pair: leaf = charCount | id << 8 | 0x80000000;
// inner node = charCount | (childPosition & 0x7FFF) << 8.
class TDWordSearch {
 public:
  static constexpr uint8_t kVersion = 2;
  // Largest child-block index an inner node can address (15 bits).
  static constexpr int64_t kMaxChildPosition = 0x7FFF;
  // Largest identifier a leaf's info can hold (23 bits).
  static constexpr uint32_t kMaxIdentifier = 0x7FFFFF;
  // Every inner node has a child block of three elements at least, and the
  // last one's must lie within kMaxChildPosition: more inner nodes can never
  // be built.
  static constexpr size_t kMaxInnerNodes = kMaxChildPosition / 3;

  TDWordSearch() = default;
  TDWordSearch(const TDWordSearch&) = delete;
  TDWordSearch& operator=(const TDWordSearch&) = delete;
  TDWordSearch(TDWordSearch&&) = default;
  TDWordSearch& operator=(TDWordSearch&&) = default;

  // Adds the phrase under `identifier`. A phrase already present adds
  // nothing; nodes keep the identifier of the add that created them. The
  // phrase is tokenised as it is walked (nothing is stored per token). Adds
  // nothing once the tree holds kMaxInnerNodes inner nodes and would need
  // another (see addError()).
  void AddWords(std::u16string_view text, uint32_t identifier);

  // Sorts and flattens the tree into array(). False without a root, when
  // `stop` (null: never) says stopped (array() then unchanged), or when
  // the tree exceeds a capacity limit of the format: array() is then empty
  // and buildError() names the structure and the limit.
  bool Build(platform::StopLatch* stop);

  // Version byte 2, element count, the elements (8 bytes each), reserved.
  // Failures are reported under "TDWordSearch::Write" / "TDWordSearch::Read"
  // with "MemoryFile Read/Write error". Read returns false without a report
  // for another version byte; a count beyond the unread bytes is refused
  // before the array is sized. Write fails while buildError() or addError()
  // is set.
  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);
  bool Write(MemoryFile& file) const { return Write(&file); }
  bool Read(MemoryFile& file) { return Read(&file); }

  // Empties the array, releases the tree, sets reserved to 0.
  void Clear();

  bool HasRoot() const { return !nodes_.empty(); }
  const TDWordArray& array() const { return array_; }
  uint32_t reserved() const { return reserved_; }
  // Why the adds stopped (the phrases need more than the format can
  // address); empty while they go on.
  const std::u16string& addError() const { return addError_; }
  // Why the last Build failed on a capacity limit; empty otherwise.
  const std::u16string& buildError() const { return buildError_; }

 private:
  struct Node {
    std::vector<Node*> children;
    uint64_t hash = 0;
    uint32_t charCount = 0;
    uint32_t id = 0xFFFFFFFF;
    int64_t position = -1;
    int64_t childPosition = -1;
  };
  Node* Root() { return &nodes_.front(); }
  void SortChildren();
  size_t Layout();
  bool CheckCapacity();
  void Fill();

  std::deque<Node> nodes_;  // nodes_[0] is the root; pointers stay valid
  td_search_detail::ChildTable childIndex_;
  size_t innerNodes_ = 0;   // non-root nodes with children
  TDWordArray array_;
  uint32_t reserved_ = 0;
  std::u16string buildError_;
  std::u16string addError_;
};

// Strings letter by letter, A-Z folded, each ending with an end node of
// letter 0. Info of a pair: leaf = id | 0x8000; inner node = childPosition.
class TDLetterSearch {
 public:
  static constexpr uint8_t kVersion = 1;
  // Positions are signed 16-bit: the array holds at most this many elements.
  static constexpr size_t kMaxElements = 0x7FFF;
  // Largest identifier a leaf's info can hold (15 bits).
  static constexpr uint16_t kMaxIdentifier = 0x7FFF;
  // The array holds 1 + 3 elements per non-root node.
  static constexpr size_t kMaxNodes = (kMaxElements - 1) / 3;

  TDLetterSearch() = default;
  TDLetterSearch(const TDLetterSearch&) = delete;
  TDLetterSearch& operator=(const TDLetterSearch&) = delete;
  TDLetterSearch(TDLetterSearch&&) = default;
  TDLetterSearch& operator=(TDLetterSearch&&) = default;

  // Adds the string under `identifier`; a string already present (after
  // folding) adds nothing. Adds nothing once the tree holds kMaxNodes nodes
  // and would need another (see addError()).
  void Add(std::u16string_view text, uint16_t identifier);

  // As TDWordSearch::Build, except that a stop request after the array was
  // sized leaves it zero-filled and returns true.
  bool Build(platform::StopLatch* stop);

  // Version byte 1, element count, the elements (2 bytes each); reported as
  // TDWordSearch's under "TDLetterSearch::Write" / "TDLetterSearch::Read".
  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);
  bool Write(MemoryFile& file) const { return Write(&file); }
  bool Read(MemoryFile& file) { return Read(&file); }

  void Clear();

  bool HasRoot() const { return !nodes_.empty(); }
  const TDLetterArray& array() const { return array_; }
  const std::u16string& buildError() const { return buildError_; }
  // Why the adds stopped; empty while they go on.
  const std::u16string& addError() const { return addError_; }

 private:
  struct Node {
    std::vector<Node*> children;
    uint16_t letter = 0;
    int64_t position = -1;
    int64_t childPosition = -1;
    uint16_t id = 0xFFFF;
    bool isEnd = false;
  };
  Node* Root() { return &nodes_.front(); }
  void SortChildren();
  size_t Layout();
  bool CheckCapacity(size_t elements);
  void Fill();

  std::deque<Node> nodes_;
  td_search_detail::ChildTable childIndex_;
  TDLetterArray array_;
  std::u16string buildError_;
  std::u16string addError_;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_TD_SEARCH_H_
