// A compact, append-only sequence of net-location entries: the copies that a
// NetLocations list and the Configuration's pending identifiers keep of every
// entry they are given. Millions of entries are kept this way for little more
// than the bytes of their texts: every entry but the last is packed into
// large blocks (numbers as varints, ASCII texts as bytes, other texts as
// UTF-16 units), and the last one appended by push_back stays a
// NetLocationEntry that may be changed in place, as the pending identifier
// that a td line confirms is; Append packs an entry at once, without that
// copy.
//
// The target of an element (its associatedDomain) that equals the one packed
// last in the same block is kept as a reference to those bytes, and so is a
// value equal to its element's target (a safe-list group's header): the
// entries of a group or of an identifier block keep their target once. A
// value that ends as its target or the value before it does (the parent
// domain of a host name) keeps only the units before that end.
//
// An element equal to the one that this thread packed last (into any list)
// is kept as a reference to those bytes, which the list then shares: the
// Configuration's pending identifiers and the block list pack every
// identifier one after the other, and so keep its bytes once.
//
// Elements are read back by value, equal to what was appended. A list is
// used by one thread at a time.
#ifndef VELA_DATAOBJECTS_NETLOCATION_ENTRY_LIST_H_
#define VELA_DATAOBJECTS_NETLOCATION_ENTRY_LIST_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory.h"

namespace vela {

// The type of a net-location entry, one per entry tag of the rule sources.
enum NetLocationType : uint32_t {
  kNetLocationDomain = 0,    // "<domain>"
  kNetLocationUrl = 1,       // "<url>"
  kNetLocationFullUrl = 2,   // "<furl>"
  kNetLocationHostname = 3,  // "<hostname>"
  kNetLocationNetwork = 4,   // "<network>"
};

// One entry as the entry parser fills it from a rule-source line.
struct NetLocationEntry {
  uint32_t type = kNetLocationDomain;
  std::u16string value;
  uint32_t rangeStart = 0;  // network entries: first address (host order)
  uint32_t rangeEnd = 0;    // network entries: last address
  uint32_t isGroupHeader = 0;
  std::u16string associatedDomain;  // the target of the entry's records

  bool operator==(const NetLocationEntry&) const = default;
};

namespace entry_list_detail {

// A run of packed units where it lies in a list's block: count bytes
// (ASCII) or count pairs of bytes (UTF-16, low first) at data.
struct PackedUnits {
  const char* data = nullptr;
  size_t count = 0;
  bool wide = false;
};

}  // namespace entry_list_detail

class NetLocationEntryList {
 public:
  using value_type = NetLocationEntry;
  using size_type = size_t;

 private:
  // Where a packed element begins: its block and its offset in the block.
  struct Position {
    size_t block = 0;
    size_t offset = 0;
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NetLocationEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = NetLocationEntry;

    const_iterator() = default;
    NetLocationEntry operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) { const_iterator t = *this; ++*this; return t; }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }

   private:
    friend class NetLocationEntryList;
    const_iterator(const NetLocationEntryList* list, size_t index, Position at)
        : list_(list), index_(index), at_(at) {}

    const NetLocationEntryList* list_ = nullptr;
    size_t index_ = 0;
    Position at_;
  };
  using iterator = const_iterator;

  NetLocationEntryList() = default;
  ~NetLocationEntryList();
  NetLocationEntryList(const NetLocationEntryList& other);
  NetLocationEntryList& operator=(const NetLocationEntryList& other);
  NetLocationEntryList(NetLocationEntryList&& other) noexcept;
  NetLocationEntryList& operator=(NetLocationEntryList&& other) noexcept;

  // Appends a copy of the entry, kept as it is until the next append, so
  // that back() changes it in place (the pending identifier that a td line
  // confirms).
  void push_back(const NetLocationEntry& entry);
  // Appends the entry packed at once, without the copy: for a list whose
  // last element is not changed (that of a NetLocations).
  void Append(const NetLocationEntry& entry);
  // Says that the last element is unchanged since this thread packed it last
  // (the Append of back() to another list, just made): the next append then
  // keeps it as a reference to those bytes without comparing the texts (the
  // pending identifier that a td line has just added to the block list).
  // Nothing when the thread's last pack was not made from this element; a
  // back() that may change the element, or any pack in between, forgets it.
  void LastIsRecent();
  void clear();
  bool empty() const { return size() == 0; }
  size_t size() const { return packedCount_ + (hasLast_ ? 1 : 0); }

  // A copy of element i (i < size()). Walks from the nearest of the marks
  // kept every kMarkEvery elements, so reading in order is best done with
  // the iterators.
  NetLocationEntry operator[](size_t i) const;
  // The last element, changeable in place (the list must not be empty).
  // After an Append it is unpacked again first, and its packed bytes are
  // left where they are (another list may refer to them) and skipped.
  NetLocationEntry& back() {
    lastPackedAs_ = 0;
    if (!hasLast_) Reopen();
    return last_;
  }
  // A copy of the last element (the list must not be empty).
  NetLocationEntry back() const { return hasLast_ ? last_ : (*this)[packedCount_ - 1]; }

  const_iterator begin() const {
    return const_iterator(this, 0, marks_.empty() ? Position() : marks_.front());
  }
  const_iterator end() const { return const_iterator(this, size(), Position()); }

  bool operator==(const NetLocationEntryList& other) const;

 private:
  static constexpr size_t kMarkEvery = 64;

  struct Block : std::enable_shared_from_this<Block> {
    platform::LargeBuffer bytes;
    size_t used = 0;
  };
  using SharedBlock = std::shared_ptr<const Block>;
  // The element this thread packed last: its block and where it begins. The
  // block belongs to a live list: a list forgets it before it lets go of its
  // blocks. Trivially destructible, so the thread-local copy registers no
  // destructor (which would keep the library loaded until the thread ends).
  using PackedUnits = entry_list_detail::PackedUnits;
  struct Recent {
    const Block* block = nullptr;
    size_t offset = 0;
    // What the element there holds, and where its units lie, so that the
    // next entry is compared with it without reading its bytes: its head
    // and numbers, its target, and its value's units of its own and those
    // it takes from a text before it.
    uint64_t head = 0;
    uint32_t rangeStart = 0;
    uint32_t rangeEnd = 0;
    uint32_t isGroupHeader = 0;
    PackedUnits target;
    PackedUnits value;
    PackedUnits valueTaken;
    // Counts the elements packed of their own (never 0 once one is), and
    // the entry the last was packed from (compared, never read).
    uint64_t serial = 0;
    const NetLocationEntry* source = nullptr;
  };
  static Recent& RecentPack();

  void Pack(const NetLocationEntry& entry);
  // Packs the last element, known to equal the recent one, as a reference.
  void PackLast();
  // Packs a reference to the recent element (its block set).
  void PackReference(const Recent& recent);
  // Room for `bytes` more in the last block; a new block when needed.
  Block& Reserve(size_t bytes) {
    if (tail_ == nullptr || tail_->bytes.size() - tail_->used < bytes) AddBlock(bytes);
    return *tail_;
  }
  void AddBlock(size_t bytes);
  // Whether the target to pack is known to equal the latest target packed
  // in the last block, or known not to.
  enum class TargetKnown { kNot, kMatches, kDiffers };
  // Packs the target `text` of an element at p in the last block, `block`,
  // as a reference to the latest target packed there when that equals it;
  // the end of its bytes.
  char* PutTarget(const Block& block, char* p, std::u16string_view text, TargetKnown known);
  // Packs `text` as a text of its own at p; the end of its bytes and, in
  // *units, where its units went.
  static char* PutOwnText(char* p, std::u16string_view text, PackedUnits* units);
  // Packs the value `text` of an element whose target `target` begins at
  // targetAt, taking what it can of that target or of the value before; the
  // end of its bytes.
  char* PutValue(const Block& block, char* p, std::u16string_view text, std::u16string_view target,
                 size_t targetAt, Recent* packed);
  // Packs the head `head` (kNumbersBit set) and the numbers of an element at
  // p in the last block, `block`, as a reference to the latest numbers of
  // their own there when they are equal; the end of their bytes.
  char* PutNumbers(const Block& block, char* p, const NetLocationEntry& entry, uint64_t head);
  // Forgets RecentPack when it points into one of this list's blocks.
  void ForgetRecent() noexcept;
  // The element at `at` into *entry (when not null); the position after it.
  Position Unpack(Position at, NetLocationEntry* entry) const;
  // The same, where no element is skipped.
  Position UnpackAt(Position at, NetLocationEntry* entry) const;
  // Makes the last packed element the unpacked last one (see back()).
  void Reopen();

  std::vector<std::shared_ptr<Block>> blocks_;
  std::vector<SharedBlock> borrowed_;  // blocks that references point into
  std::vector<Position> marks_;  // of the packed elements 0, kMarkEvery, ...
  size_t packedCount_ = 0;       // every element but the last
  // Elements packed and then reopened by back(), in the order packed: no
  // longer in the list, passed over when it is read.
  std::vector<Position> skipped_;
  Block* tail_ = nullptr;        // the last block, or null
  // Where the text that the latest target packed equals begins in the last
  // block (a text of its own), and its units; kNoText when there is none.
  static constexpr size_t kNoText = static_cast<size_t>(-1);
  size_t targetAt_ = kNoText;
  PackedUnits target_;
  // Where the latest value packed as a text of its own begins in the last
  // block, and its units; kNoText when there is none.
  size_t valueAt_ = kNoText;
  PackedUnits value_;
  // Where the latest numbers packed of their own begin in the last block,
  // what they are and how many bytes they take; kNoText when there are none.
  struct Numbers {
    uint32_t rangeStart = 0;
    uint32_t rangeEnd = 0;
    uint32_t isGroupHeader = 0;
    size_t bytes = 0;
  };
  size_t numbersAt_ = kNoText;
  Numbers numbers_;
  NetLocationEntry last_;
  bool hasLast_ = false;
  // The serial of the recent element when last_ is known to equal it, else 0.
  uint64_t lastPackedAs_ = 0;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_NETLOCATION_ENTRY_LIST_H_
