// Net locations: a list of URLs, full URLs, host names, domains and networks
// compiled for lookup by hash. Every plain location becomes a HashLocation
// (CityHash64 of its lower-cased UTF-8 text plus an info word) in one of four
// arrays sorted by hash; every host name or domain with a "*" becomes a path
// in a tree of labels that Finalise flattens into an array of 64-bit values.
//
// Calling order: construct, Clear, any number of Add / AddDomain, Finalise,
// optionally HasDuplicates, Write. A reading object: construct, Clear, Read.
// One thread builds and writes an object; only the stop event is shared.
//
// Capacity: the format cannot express target indexes of 0x10000 and above,
// pattern indexes of 0x800 and above, texts of 0x1000 bytes and above, child
// positions that reach the flag or pattern bits of a tree word, or arrays
// whose byte count does not fit in 32 bits; and a list takes at most
// kMaxListEntries entries and records per array. Add, AddDomain and Finalise
// then return false and keep the first such problem in error(); Write
// refuses to write an object that has one.
#ifndef VELA_DATAOBJECTS_NETLOCATIONS_H_
#define VELA_DATAOBJECTS_NETLOCATIONS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/wide_string_list.h"
#include "dataobjects/netlocation_entry_list.h"
#include "platform/memory.h"

namespace vela {

class MemoryFile;
namespace platform {
class StopLatch;
}

// One hashed location, 16 bytes in the file: hash, then info (both LE).
struct HashLocation {
  uint64_t hash = 0;
  uint64_t info = 0;

  bool operator==(const HashLocation&) const = default;
};

// The records of one array: millions in a large list, so kept in the
// platform's large blocks.
using HashLocationArray = std::vector<HashLocation, platform::LargeAllocator<HashLocation>>;
// The flattened words of a tree (hostnameInfo, domainInfo): as large, kept
// the same way.
using HashInfoArray = std::vector<uint64_t, platform::LargeAllocator<uint64_t>>;

// Info word of a HashLocation: kLocationMark | length << 16, plus
// kLocationNumeric (host names and domains of digits, "." and "*" only), plus
// kLocationHasTarget | target index.
inline constexpr uint64_t kLocationMark = 0x80000000;
inline constexpr uint64_t kLocationHasTarget = 0x20000000;
inline constexpr uint64_t kLocationNumeric = 0x10000000;
inline constexpr unsigned kLocationLengthShift = 16;

// Info word of a flattened tree node: wildcard labels carry
// (pattern | kTreePatternFlag) << 16 and kTreeMultiStar for a label with two
// or more "*"; kTreeNumeric for a numeric entry; a leaf is kTreeLeaf | target,
// an inner node its child position.
inline constexpr uint64_t kTreePatternFlag = 0x4000;
inline constexpr uint64_t kTreeMultiStar = 0x08000000;
inline constexpr uint64_t kTreeNumeric = 0x10000000;
inline constexpr uint64_t kTreeLeaf = 0x80000000;

// Limits of the format (exclusive).
inline constexpr uint64_t kMaxTargets = 0x10000;          // target index field
inline constexpr uint64_t kMaxPatterns = 0x800;           // below kTreeMultiStar
inline constexpr uint64_t kMaxTextLength = 0x1000;        // below kLocationNumeric
inline constexpr uint64_t kMaxPatternChildPosition = 0x10000;  // below pattern bits
inline constexpr uint64_t kMaxChildPosition = 0x08000000;      // below flag bits

// The most entries one list takes, and records one of its arrays holds:
// 16 Mi, a quarter of a gigabyte of records. Far above any real rule set (the
// largest benchmark shape puts half a million in one array) and far below
// what the 32-bit counts of the format allow; it keeps a source whose entries
// multiply (the <dt> lines of a trusted-domain record) from making a compile
// spend gigabytes.
inline constexpr uint64_t kMaxListEntries = uint64_t{1} << 24;
// One label of a wildcard tree. Two keys are equal when hash and pattern are.
// A node names its parent and its newest child; the children of a node with
// two or more are found in the flattening by their parent, so that a node
// costs its 20 bytes (24 with the alignment of its hash) and no block or list
// of its own: a text of a million labels is a million nodes. Where the
// flattening put a node is not kept in it (see NetLocationTree::KeepPositions).
struct NetLocationTreeNode {
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // childCount stops here: what the tree asks is whether a node has none,
  // one or more.
  static constexpr uint32_t kManyChildren = 3;

  NetLocationTreeNode() = default;
  // Every field at once, so that a new node is written whole rather than
  // merged into its slot field by field.
  NetLocationTreeNode(uint64_t h, uint32_t patternIndex, bool isNumeric, uint32_t children, bool inIndex,
                      uint32_t targetIndex, uint32_t parentIndex, uint32_t child)
      : hash(h),
        pattern(patternIndex),
        isPattern(patternIndex != 0),
        numeric(isNumeric),
        childCount(children),
        indexed(inIndex),
        target(targetIndex),
        parent(parentIndex),
        firstChild(child) {}

  uint64_t hash = 0;           // CityHash64 of the label; 0 for a label with "*"
  uint32_t pattern : 11 = 0;   // index in patterns; 0 for "*" and plain labels
  uint32_t isPattern : 1 = 0;  // pattern != 0
  uint32_t numeric : 1 = 0;    // the creating entry's text was numeric
  uint32_t childCount : 2 = 0;  // the number of children, up to kManyChildren
  uint32_t indexed : 1 = 0;    // below the top level, in the index: the parent has two or more
  uint32_t target : 16 = 0;    // target of the entry that created the node
  uint32_t parent = kNone;     // kNone: the top level
  uint32_t firstChild = kNone;  // the newest child
};
// Patterns and targets are below the limits of the format, so 11 and 16
// bits hold them.
static_assert(kMaxPatterns <= 0x800 && kMaxTargets <= 0x10000);
static_assert(sizeof(NetLocationTreeNode) == 24);

// An array that grows by chunks of whole large blocks of the platform
// (huge pages where the system has them) once the first has grown to one:
// a tree of millions of nodes neither copies itself as it grows nor spreads
// its nodes over small pages, and a small tree stays small. Only the pages
// written are resident; ShrinkLast gives back the rest of the last chunk's
// huge page (resident whole from its first write).
template <typename T>
class ChunkedArray {
 public:
  // Elements a chunk holds: the fewest, a power of two, that fill whole
  // large blocks (2^18 of 24 bytes: 6 MiB).
  static constexpr size_t kChunk = platform::kLargeBlockBytes / std::gcd(sizeof(T), platform::kLargeBlockBytes);
  static constexpr size_t kChunkShift = std::countr_zero(kChunk);

  // Always inlined: a tree appends a node per label.
  [[gnu::always_inline]] void push_back(const T& value) { emplace_back(value); }
  template <typename... Args>
  [[gnu::always_inline]] void emplace_back(Args&&... args) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back();
      if (chunks_.size() > 1) chunks_.back().reserve(kChunk);
    }
    auto& last = chunks_.back();
    // A small first chunk (or a shrunk last one) doubles until it would
    // pass a large block, and then takes the whole chunk (its pages become
    // resident only as they are written).
    if (last.size() == last.capacity() && last.capacity() * 2 * sizeof(T) > platform::kLargeBlockBytes) {
      last.reserve(kChunk);
    }
    last.emplace_back(std::forward<Args>(args)...);
    ++size_;
  }
  void pop_back() {
    chunks_.back().pop_back();
    if (chunks_.back().empty()) chunks_.pop_back();
    --size_;
  }
  // Calls visit(element, index, ahead) for every element in order, where
  // `ahead` is the element `distance` on when it lies in the same chunk
  // (else null): a pass over every element without an index computed for
  // each, with what it fetches ahead at hand.
  template <typename Visit>
  [[gnu::always_inline]] void ForEach(size_t distance, Visit&& visit) const {
    size_t index = 0;
    for (const auto& chunk : chunks_) {
      const T* const data = chunk.data();
      const size_t size = chunk.size();
      for (size_t k = 0; k < size; ++k) visit(data[k], index + k, k + distance < size ? data + k + distance : nullptr);
      index += size;
    }
  }
  T& operator[](size_t i) { return chunks_[i >> kChunkShift][i & (kChunk - 1)]; }
  const T& operator[](size_t i) const { return chunks_[i >> kChunkShift][i & (kChunk - 1)]; }
  size_t size() const { return size_; }
  // Hints that elements are appended soon: the line `ahead` elements past
  // the last is fetched for writing, when the last chunk has room for it.
  [[gnu::always_inline]] void PrefetchEnd(size_t ahead) const {
#if defined(__GNUC__) || defined(__clang__)
    if (chunks_.empty()) return;
    const auto& last = chunks_.back();
    if (last.size() + ahead < last.capacity()) __builtin_prefetch(last.data() + last.size() + ahead, 1);
#else
    (void)ahead;  // a hint only
#endif
  }
  void ShrinkLast() {
    if (!chunks_.empty()) chunks_.back().shrink_to_fit();
  }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

 private:
  std::vector<std::vector<T, platform::LargeAllocator<T>>> chunks_;
  size_t size_ = 0;
};

// The wildcard host names or domains of one list, by first label. Nodes live
// in one array; a hash index finds the child of a node by key in constant
// time, so building is linear in the number of labels. The index holds only
// the nodes that a node itself cannot answer for: those of the top level and
// the children of nodes with two or more. A node without children, or with
// one (read through firstChild), needs no search: in a large tree most
// nodes are the tail of one text, each the only child of the one before.
class NetLocationTree {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;  // "no node" / "top level"

  struct Key {
    uint64_t hash = 0;
    uint32_t pattern = 0;
  };

  void Clear();
  bool empty() const { return roots_.empty(); }
  size_t size() const { return nodes_.size(); }
  const std::vector<uint32_t>& roots() const { return roots_; }
  const NetLocationTreeNode& node(uint32_t index) const { return nodes_[index]; }
  // Whether Flatten keeps where it placed each node, for PairPosition and
  // ChildPosition: for tools that report on a tree (a compile does not ask,
  // and the flattening then writes nothing per node). Clear keeps the setting.
  void KeepPositions(bool keep) { keepPositions_ = keep; }
  // After a Flatten that kept positions: the index of node `index`'s pair in
  // the flat array, and that of its child block (its count); 0 for a node
  // without children (the child block), for one that the flattening did not
  // place, and when positions were not kept.
  uint32_t PairPosition(uint32_t index) const {
    return index < pairPositions_.size() ? pairPositions_[index] : 0;
  }
  uint32_t ChildPosition(uint32_t index) const {
    return index < childPositions_.size() ? childPositions_[index] : 0;
  }
  // The children of node `index`: those made since the last Flatten newest
  // first, then the others by key. A search of every node, for tests and
  // tools.
  std::vector<uint32_t> Children(uint32_t index) const;

  // The index finds a node by the hash of its path: the keys of its
  // ancestors and its own, from the top level down (kTopPath: the top
  // level itself). A path's hash needs no node, so those of every label of
  // an entry are known before any lookup and their slots can be fetched at
  // once.
  static constexpr uint64_t kTopPath = 0x243F6A8885A308D3ull;
  static uint64_t PathHash(uint64_t parentPath, Key key);
  // Room in the index for the nodes of `count` more labels, beside those
  // reserved before and not yet walked, so that the adds that follow do not
  // move it (and what PrefetchPath fetched stays where it was). Each
  // FindOrAddChild takes one label of the room.
  void ReserveNodes(size_t count);
  // Hints that a FindOrAddChild of the path follows: PrefetchPath fetches
  // its slot, PrefetchNode (once that has arrived) the node that the slot
  // names when its tag matches. Always inlined, as a call whose
  // only effect is a prefetch would be dropped.
  [[gnu::always_inline]] void PrefetchPath(uint64_t path) const {
#if defined(__GNUC__) || defined(__clang__)
    if (!slots_.empty()) __builtin_prefetch(&slots_[HomeSlot(path)]);
#else
    (void)path;  // a hint only
#endif
  }
  [[gnu::always_inline]] void PrefetchNode(uint64_t path) const {
#if defined(__GNUC__) || defined(__clang__)
    if (slots_.empty()) return;
    const uint64_t entry = slots_[HomeSlot(path)];
    if (entry == 0 || (entry >> 32) != (path >> 32)) return;
    // What a lookup reads of the node (its first 20 bytes) may straddle
    // two lines.
    const char* node = reinterpret_cast<const char*>(&nodes_[static_cast<uint32_t>(entry) - 1]);
    __builtin_prefetch(node);
    __builtin_prefetch(node + 19);
#else
    (void)path;  // a hint only
#endif
  }
  // The child of `parent` (kNone: the top level, whose path is kTopPath)
  // whose key equals `key`, where `path` is PathHash(parentPath, key); when
  // there is none, a new node appended under `parent` with `target` and
  // `numeric`. At most one search of the index either way; takes one label
  // of the room ReserveNodes made (and makes it when there is none).
  uint32_t FindOrAddChild(uint32_t parent, uint64_t parentPath, uint64_t path, Key key,
                          uint32_t target, bool numeric);
  // Finds or makes the nodes of `count` labels down from the top, where
  // paths[i] is the PathHash of the first i + 1 keys: FindOrAddChild of
  // each in turn, except that the labels below the first new one are made
  // without a search (each the only child of the one before). Fetches ahead
  // the slots past the first kWalkAhead labels and the nodes past the first
  // kWalkAhead / 2, which the caller fetches. Takes `count` labels of the
  // room ReserveNodes made (and makes what is missing).
  static constexpr size_t kWalkAhead = 8;
  void Walk(const Key* keys, const uint64_t* paths, size_t count, uint32_t target, bool numeric);

  // Fills *info: the top-level count and pairs, then one block per node with
  // children, depth first, each level in the order of its keys (roots()
  // sorted too). False with *error set when a child position
  // reaches the bits of another field; *info is then empty.
  bool Flatten(const std::vector<bool>& multiStar, HashInfoArray* info,
               std::string* error);

 private:
  void IndexBoth(uint32_t only, uint64_t parentPath, uint64_t path, uint32_t index);
  void LinkChild(uint32_t parent, uint32_t index);
  // Where the probe for `path` starts: the top bits of the hash, so that
  // the slot entry's tag alone gives the start in a table of any size.
  size_t HomeSlot(uint64_t path) const { return static_cast<size_t>((path >> 32) >> (32 - slotBits_)); }
  // The slot that holds the key, or the empty one where it would go.
  size_t SlotOf(uint32_t parent, uint64_t path, Key key) const;
  // Whether the children of `parent` are in the index.
  bool ChildrenIndexed(uint32_t parent) const {
    return parent == kNone || nodes_[parent].childCount >= 2;
  }
  // Enters node `index` under `path`, which the index does not hold yet.
  void IndexNode(uint64_t path, uint32_t index);
  // Doubles the index, from the slot entries alone.
  void GrowIndex();
  // Indexes every node again, after Flatten let the index go.
  void RebuildIndex();
  // The flattening's own arrays, as large as the tree: in large blocks, so
  // that a compile hands them the pages that other buffers have left.
  template <typename T>
  using FlatArray = std::vector<T, platform::LargeAllocator<T>>;
  // A key to sort by, and where it came from: a root (index a node), or the
  // first record of a run (index a record).
  struct SortedChild {
    SortedChild() {}  // left unset: an array of them is sized, then filled
    SortedChild(uint64_t h, uint32_t p, uint32_t i) : hash(h), pattern(p), index(i) {}
    uint64_t hash;
    uint32_t pattern;
    uint32_t index;
  };
  static bool SortedLess(const SortedChild& a, const SortedChild& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.pattern < b.pattern;
  }
  // A node as the flattening reads it: its hash and its pair's word without
  // the child position (RecordWord), with two marks of the flattening's own.
  // The records of the children of a node with two or more (and those of
  // the top level) lie side by side, each followed by the run below it (the
  // only child, its only child, and so on, as long as each was made right
  // after its parent, as the tail of a text is), copied there in the order
  // the nodes were made: the flattening then reads no node at random.
  struct FlatRecord {
    FlatRecord() {}  // left unset: an array of them is sized, then filled
    FlatRecord(uint64_t h, uint32_t w, uint32_t i) : hash(h), word(w), index(i) {}
    uint64_t hash;
    uint32_t word;
    uint32_t index;  // the node's
  };
  // Marks of a record's word, in bits that no word of the format uses there:
  // the node is the only child of the record before it (in every word), and
  // a node with two or more children (in that of an inner node, whose low
  // bits are its child position, not yet known).
  static constexpr uint32_t kRecordFollows = 0x20000000;
  static constexpr uint32_t kRecordMany = 0x1;
  static_assert((kRecordFollows & (kTreeLeaf | kTreeNumeric | kTreeMultiStar | (kTreePatternFlag << 16) |
                                   ((kMaxPatterns - 1) << 16) | (kMaxTargets - 1))) == 0);
  // Copies every node but the orphans (an only child made later than right
  // after its parent) into *records: the region of the children of node i
  // (a head record each, the run below it after it) from (*regionStart)[i]
  // to (*regionStart)[i + 1], that of the top level at index size().
  // Returns the number of nodes with children.
  size_t GatherRecords(const std::vector<bool>& multiStar, FlatArray<uint32_t>* regionStart,
                       FlatArray<FlatRecord>* records) const;
  // The record of a node read from the tree (an orphan's).
  FlatRecord RecordOf(uint32_t index, const std::vector<bool>& multiStar) const;
  // The node's pair word without its child position, and kRecordMany.
  // Inline: the flattening takes it for every node.
  static uint32_t RecordWord(const NetLocationTreeNode& n, const std::vector<bool>& multiStar) {
    uint32_t word = n.numeric ? static_cast<uint32_t>(kTreeNumeric) : 0;
    if (n.isPattern) {
      word |= (n.pattern | static_cast<uint32_t>(kTreePatternFlag)) << 16;
      if (n.pattern < multiStar.size() && multiStar[n.pattern]) word |= static_cast<uint32_t>(kTreeMultiStar);
    }
    const uint32_t leaf = static_cast<uint32_t>(kTreeLeaf) | n.target;
    return word | (n.childCount == 0 ? leaf : n.childCount >= 2 ? kRecordMany : 0);
  }
  static uint32_t RecordPattern(uint32_t word) {
    return (word & (kTreePatternFlag << 16)) != 0 ? (word >> 16) & (kMaxPatterns - 1) : 0;
  }

  ChunkedArray<NetLocationTreeNode> nodes_;
  std::vector<uint32_t> roots_;
  // Open addressing, at most three quarters full: the high half of the path hash (a
  // tag) above the node index + 1; 0 empty. A probe past another key
  // compares tags and only on a match reads the node, so a new label (the
  // common case in a large tree) costs the one cache miss of its slot.
  std::vector<uint64_t, platform::LargeAllocator<uint64_t>> slots_;
  unsigned slotBits_ = 0;  // slots_.size() is 2^slotBits_ (or 0)
  size_t indexed_ = 0;     // the nodes in the index
  size_t reserved_ = 0;    // labels with room in the index, not walked yet
  size_t flattened_ = 0;   // the nodes there were at the last Flatten
  bool keepPositions_ = false;
  std::vector<uint32_t> pairPositions_;   // by node, when kept
  std::vector<uint32_t> childPositions_;  // by node, when kept
};

class NetLocations {
 public:
  static constexpr uint8_t kVersion = 4;

  NetLocations();
  virtual ~NetLocations();
  NetLocations(const NetLocations&) = default;
  NetLocations& operator=(const NetLocations&) = default;

  // Keeps a copy of the entry and builds its record or tree path (types 0 to
  // 3; networks only stay in entries()). False when the entry exceeds a
  // capacity limit: nothing of it is kept (entries, records, trees, targets
  // and patterns are as they were before the call) and error() tells why.
  bool Add(const NetLocationEntry& entry);
  // A domain (hostname false) or host name (true): a record, or a tree path
  // when the text holds "*". False on a capacity limit, keeping nothing of
  // it, as Add.
  bool AddDomain(std::u16string_view text, std::u16string_view associatedDomain,
                 bool hostname);
  // What the record of the last domain add of this list was made of: the
  // hash and length of its normalised text and its flags (built false when
  // that add made no record: a tree path, or a refusal).
  struct RecordShape {
    uint64_t hash = 0;
    uint32_t length = 0;
    bool numeric = false;
    bool built = false;
  };
  const RecordShape& lastRecord() const { return lastRecord_; }
  // AddDomain(text, associatedDomain, false) of a text whose record another
  // list has just built (its lastRecord() after the same add): the text is
  // not normalised and hashed again.
  bool AddDomainRecord(const RecordShape& shape, std::u16string_view associatedDomain);
  // Add of an entry whose normalised text (the lower-cased UTF-8 of its
  // value, as Add makes it; ignored for a network) the caller has at hand,
  // such as a reader that lowered the source's bytes as it widened them:
  // the value is not narrowed again. The same outcome as Add.
  bool AddNormalised(const NetLocationEntry& entry, std::string_view normalised);
  // Whether `count` more entries fit below kMaxListEntries; when they do not,
  // false with error() set, naming the list and the limit, before anything
  // is spent on them.
  bool HasRoomFor(uint64_t count) {
    if (count <= kMaxListEntries && entries_.size() <= kMaxListEntries - count) return true;
    return NoRoomFor(count);
  }
  // The index of `text` in targets (from index 1 on), appended when new.
  uint32_t InternTarget(std::u16string_view text);
  // Deferred target lookups. Finding a target among tens of thousands misses
  // the cache; while deferral is on, Add and AddDomain fetch the target's
  // index slot and give the record its target index eight records later,
  // when the slot has arrived; a wildcard entry's walk down its tree waits
  // in the same ring, its slots fetched at its add. The outcome is the same
  // as without deferral: targets are interned and nodes made in the order of
  // the adds, an add that could reach the target limit is looked up at once
  // (so it fails as it would), and every other lookup first completes the
  // deferred ones. Until EndDeferredTargets (or Finalise) the newest records
  // lack their target bits, targets() the newest targets and the trees the
  // newest entries' nodes. One reader at a time turns it on, around its adds.
  void BeginDeferredTargets() { deferTargets_ = true; }
  // Completes the deferred lookups and turns deferral off.
  void EndDeferredTargets();
  // Turns deferral off without completing the deferred lookups (their
  // records keep no target, their walks make no nodes): for a reader
  // leaving on an exception.
  void AbandonDeferredTargets() noexcept;
  // Empties everything; targets and patterns hold the placeholder "*!*".
  void Clear();
  // Sorts the four arrays by hash (stably: equal hashes keep the order of
  // their adds) and flattens the domain and host-name trees, pausing between
  // steps with pauses of pauseMs (0 when not positive) on `stop` (null: no
  // pauses, never stopped) and doing no step once stopped. A stopped
  // Finalise returns true with the rest undone. False on a capacity limit
  // (see error()).
  bool Finalise(int32_t pauseMs, platform::StopLatch* stop);
  // After Finalise: whether any array has two neighbouring equal hashes
  // (an error trace for each such array).
  bool HasDuplicates() const;

  // One block: version 4, the four record arrays, the two info arrays,
  // targets and patterns. False with error reports on failure, and without
  // writing anything when error() is set.
  bool Write(MemoryFile* file) const;
  // The number of bytes Write appends, for a writer that reserves room.
  uint64_t WrittenSize() const;
  // Reads a block written by Write; false on another version (no report) or
  // on a damaged block (reports). The indexes of targets and patterns are
  // rebuilt from what was read by the first add that needs them.
  bool Read(MemoryFile* file);

  bool WriteHashLocations(MemoryFile* file, const HashLocationArray& locations) const;
  bool WriteHashInfoArray(MemoryFile* file, const HashInfoArray& info) const;
  bool ReadHashLocations(MemoryFile* file, HashLocationArray* locations);
  bool ReadHashInfoArray(MemoryFile* file, HashInfoArray* info);

  // The first capacity problem met, naming the field and its limit (and the
  // list, when SetName gave one); empty when there is none.
  const std::string& error() const { return error_; }
  // The list's name for error texts ("safeList"); not serialised.
  void SetName(std::string name) { name_ = std::move(name); }
  // Has both trees keep where Finalise placed their nodes
  // (NetLocationTree::KeepPositions); not serialised.
  void KeepTreePositions() {
    hostnameTrees_.KeepPositions(true);
    domainTrees_.KeepPositions(true);
  }
  // While set, called once when the first capacity problem is kept, so that
  // a reader can note which line of its source met it. Not serialised.
  void SetProblemObserver(std::function<void()> observer) { observer_ = std::move(observer); }

  const std::vector<bool>& multiStar() const { return multiStar_; }
  const NetLocationEntryList& entries() const { return entries_; }
  const HashLocationArray& urlLocations() const { return urlLocations_; }
  const HashLocationArray& fullUrlLocations() const { return fullUrlLocations_; }
  const HashLocationArray& hostnameLocations() const { return hostnameLocations_; }
  const HashLocationArray& domainLocations() const { return domainLocations_; }
  const HashInfoArray& hostnameInfo() const { return hostnameInfo_; }
  const HashInfoArray& domainInfo() const { return domainInfo_; }
  const NetLocationTree& hostnameTrees() const { return hostnameTrees_; }
  const NetLocationTree& domainTrees() const { return domainTrees_; }
  const WideStringList& targets() const { return targets_; }
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  // The forms of the operations that are given the target hash of the
  // associated domain (0 when it is empty).
  // A record of a text of `length` bytes whose hash is `hash`.
  bool AddRecord(uint8_t list, size_t length, uint64_t hash, uint64_t flags,
                 std::u16string_view associatedDomain, uint64_t targetHash);
  bool AddDomain(std::u16string_view text, std::u16string_view associatedDomain, bool hostname,
                 uint64_t targetHash);
  // AddDomain of the text whose normalised form is `s`.
  bool AddNormalisedDomain(std::string_view s, std::u16string_view associatedDomain, bool hostname,
                           uint64_t targetHash);
  uint32_t InternTarget(std::u16string_view text, uint64_t hash);
  // HasRoomFor when there is none: false with error() set.
  bool NoRoomFor(uint64_t count);
  // The index the target has, or would have as the next one; interns
  // nothing. False (error() set) when a new target would pass the limit.
  bool TargetFor(std::u16string_view associatedDomain, uint64_t hash, uint32_t* target);
  // The same, with where the target index's probe ended (TextIndex::Find).
  bool TargetFor(std::u16string_view associatedDomain, uint64_t hash, uint32_t* target,
                 size_t* freeSlot);
  // Interns the target that TargetFor gave `target` for, when it is new;
  // `hash` is its TextIndex hash (computed when not given).
  void KeepTarget(std::u16string_view associatedDomain, uint32_t target);
  void KeepTarget(std::u16string_view associatedDomain, uint32_t target, uint64_t hash);
  // KeepTarget of a new target (`target` is the count of targets) whose
  // lookup ended at `freeSlot` of the target index, nothing interned since.
  void KeepNewTarget(std::u16string_view associatedDomain, uint32_t target, uint64_t hash,
                     size_t freeSlot);
  // The TextIndex hash of a target, taken from the target met last when it
  // is that one again (the entries of a group share theirs).
  uint64_t TargetHash(std::u16string_view associatedDomain) const;
  // The index of the target met last when `associatedDomain` (of `hash`)
  // is that one, else 0.
  uint32_t LastTarget(std::u16string_view associatedDomain, uint64_t hash) const;
  bool PatternKey(std::string_view label, NetLocationTree::Key* key);
  // The pattern key of a label with "*" other than "*" itself.
  bool InternPattern(std::string_view label, NetLocationTree::Key* key);
  // Forgets the patterns interned since there were `count`.
  void RemovePatternsFrom(size_t count);
  bool CheckArraySizes();
  HashLocationArray& RecordList(uint8_t list);
  // Looks up the oldest deferred target and completes its record, or makes
  // the oldest deferred walk's nodes.
  void ResolveOldestTarget();
  // Puts the wildcard entry whose keys are in labelKeys_ in the ring, its
  // slots fetched (not when the ring may fail: see AddDomain).
  void DeferWalk(std::u16string_view associatedDomain, uint64_t targetHash, bool hostname,
                 bool numeric);
  void ResolveDeferredTargets();
  void PrefetchOlderTarget() const;
  bool Fail(std::string text);

  std::vector<bool> multiStar_;
  NetLocationEntryList entries_;
  HashLocationArray urlLocations_;
  HashLocationArray fullUrlLocations_;
  HashLocationArray hostnameLocations_;
  HashLocationArray domainLocations_;
  HashInfoArray hostnameInfo_;
  HashInfoArray domainInfo_;
  NetLocationTree hostnameTrees_;
  NetLocationTree domainTrees_;
  WideStringList targets_;
  std::vector<std::string> patterns_;

  // The indexes of targets and patterns and the deferred lookups; copied
  // with the object. Declared in netlocations_internal.h.
  struct Internals;
  class InternalsPtr {
   public:
    InternalsPtr();
    ~InternalsPtr();
    InternalsPtr(const InternalsPtr& other);
    InternalsPtr& operator=(const InternalsPtr& other);
    Internals* operator->() const { return internals_.get(); }

   private:
    std::unique_ptr<Internals> internals_;
  };

  InternalsPtr internals_;
  // After a Read the indexes are empty and pending until an add needs
  // them (RestoreIndexes): a loaded list is searched through its arrays.
  void RestoreIndexes();
  bool indexesPending_ = false;
  std::string error_;
  std::string name_;
  std::function<void()> observer_;
  std::string normalised_;  // holds the text being added, lower-cased UTF-8 (Normalise)
  RecordShape lastRecord_;
  // The keys and path hashes of the labels of the wildcard text being
  // added, when it has at most kKeptLabels labels.
  static constexpr size_t kKeptLabels = 64;
  std::vector<NetLocationTree::Key> labelKeys_;
  std::vector<uint64_t> labelPaths_;
  bool deferTargets_ = false;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_NETLOCATIONS_H_
