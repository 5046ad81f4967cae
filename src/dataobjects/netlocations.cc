#include "dataobjects/netlocations.h"
#include "dataobjects/netlocations_internal.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <source_location>
#include <stdexcept>

#include "database/memory_file.h"
#include "dataobjects/section_steps.h"
#include "platform/sync.h"
#include "text/ascii.h"
#include "text/string_utilities.h"
#include "trace/exception.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

// Trace message numbers of this module.
constexpr uint16_t kMsgCapacity = 1;       // error text
constexpr uint16_t kMsgException = 2;      // recorded exception text
constexpr uint16_t kMsgDuplicateUrls = 10;  // array name, duplicate pairs
constexpr uint16_t kMsgDuplicateFullUrls = 11;
constexpr uint16_t kMsgDuplicateHostnames = 12;
constexpr uint16_t kMsgDuplicateDomains = 13;

constexpr char16_t kSourceModule[] = u"src\\KOVA\\DetectionEngine\\DataObjects\\NetLocations";
constexpr char kPlaceholder[] = "*!*";

// Flattened arrays are written as 8-byte elements under a 32-bit byte count.
constexpr uint64_t kMaxInfoElements = 0xFFFFFFFFull / 8;
constexpr uint64_t kMaxRecords = 0xFFFFFFFFull / sizeof(HashLocation);

// WideToUtf8 of LowerWide of the text, in *buffer, which it returns a view
// of. Most texts are ASCII and fold byte for byte, into the buffer's start:
// it only grows, so that it is not filled before each text.
std::string_view Normalise(std::u16string_view text, std::string* buffer) {
  if (buffer->size() < text.size()) buffer->resize(text.size());
  if (NarrowAsciiPrefix(text.data(), text.size(), buffer->data(), true) == text.size()) {
    return std::string_view(buffer->data(), text.size());
  }
  *buffer = WideToUtf8(LowerWide(text));
  return *buffer;
}

// Whether the texts are equal, compared as memory.
bool SameUnits(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

// The hash under which the target index keeps a text. It never leaves the
// index (a read list rebuilds it), so it need only spread texts well and be
// quick for the few dozen units of a target, hashed once for each entry of
// a large list: the units as words of eight bytes (the last one ending with
// the text, overlapping the one before), each mixed in by a multiply and a
// rotation that carry every bit up and round, the length first and a final
// mix last.
uint64_t TextHash(std::u16string_view text) {
  constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull;
  constexpr uint64_t kWord = 0xC2B2AE3D27D4EB4Full;
  const char* const bytes = reinterpret_cast<const char*>(text.data());
  const size_t n = text.size() * sizeof(char16_t);
  const auto load = [bytes](size_t at) {
    uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    return word;
  };
  uint64_t h = (n + 1) * kSeed;
  const auto mix = [&h](uint64_t word) { h = std::rotl((h ^ word) * kWord, 31); };
  if (n >= 8) {
    for (size_t at = 0; at + 8 < n; at += 8) mix(load(at));
    mix(load(n - 8));
  } else if (n >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + n - 4, 4);
    mix(uint64_t{first} | uint64_t{last} << 32);
  } else if (n == 2) {
    uint16_t unit;
    std::memcpy(&unit, bytes, 2);
    mix(unit);
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

// Digits, "." and "*" only (an empty text counts as numeric).
bool IsNumericText(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '*'; });
}

std::string Hex(uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + out;
}

bool HashLess(const HashLocation& a, const HashLocation& b) { return a.hash < b.hash; }

// Stable for small runs without a buffer.
void InsertionSortByHash(HashLocation* first, HashLocation* last) {
  for (HashLocation* i = first + 1; i < last; ++i) {
    const HashLocation record = *i;
    HashLocation* j = i;
    for (; j > first && record.hash < (j - 1)->hash; --j) *j = *(j - 1);
    *j = record;
  }
}

// The sort's first pass: buckets of about kSortBucket records, at most
// 2^kSortBits of them (their counts, 32 bits each, stay in the cache).
// Fewer records a bucket leave less to its insertion sort, whose moves and
// mispredicted branches cost more than the larger counts.
constexpr size_t kSortBits = 18;
constexpr size_t kSortBucket = 4;

void SortByHash(HashLocationArray* list) {
  // Stable, so records with equal hashes keep the order of their adds and
  // the bytes of the database do not depend on the sort.
  const size_t n = list->size();
  constexpr size_t kSmall = 4096;
  if (n < kSmall) {
    std::stable_sort(list->begin(), list->end(), HashLess);
    return;
  }
  // Hashes are spread evenly: one stable counting pass by their top bits
  // leaves a few records per bucket, which are then sorted in place. (The
  // adds keep an array below kMaxListEntries records, and a read one has a
  // 32-bit byte count: the counts fit 32 bits.)
  const unsigned bits = static_cast<unsigned>(std::min<size_t>(kSortBits, std::bit_width(n / kSortBucket)));
  const unsigned shift = 64 - bits;
  std::vector<uint32_t> starts((size_t{1} << bits) + 1, 0);
  for (const HashLocation& r : *list) ++starts[(r.hash >> shift) + 1];
  for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  HashLocationArray sorted(n);
  std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
  for (const HashLocation& r : *list) sorted[next[r.hash >> shift]++] = r;
  for (size_t b = 0; b + 1 < starts.size(); ++b) {
    HashLocation* first = sorted.data() + starts[b];
    HashLocation* last = sorted.data() + starts[b + 1];
    if (last - first <= 32) {
      InsertionSortByHash(first, last);
    } else {
      std::stable_sort(first, last, HashLess);
    }
  }
  list->swap(sorted);
}

// Runs a read step under the exception guard of the database readers.
template <typename Body>
bool GuardedRead(Body&& body, std::source_location where = std::source_location::current()) {
  trace::ExceptionRecord record;
  bool ok = false;
  const bool completed = trace::CatchExceptions(
      &record, kSourceModule, trace::CatchSet::kBasic, [&] { ok = body(); }, where);
  if (!completed) {
    trace::Error(trace::ids::kNetLocations, kMsgException, record.DetailText());
    return false;
  }
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// NetLocationTree

void NetLocationTree::Clear() {
  nodes_.clear();
  flattened_ = 0;
  reserved_ = 0;
  pairPositions_.clear();
  childPositions_.clear();
  roots_.clear();
  slots_.clear();
  slotBits_ = 0;
  indexed_ = 0;
}

uint64_t NetLocationTree::PathHash(uint64_t parentPath, Key key) {
  uint64_t h = (parentPath * 0x9E3779B97F4A7C15ull) ^ key.hash ^
               (static_cast<uint64_t>(key.pattern) * 0xC2B2AE3D27D4EB4Full);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

namespace {

constexpr uint64_t kTagMask = 0xFFFFFFFF00000000ull;

// A hint that `p` is read soon. Always inlined: a call whose only effect is
// a prefetch would be dropped.
[[gnu::always_inline]] inline void Prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;  // a hint only
#endif
}

// How many nodes ahead the flattening's gathering fetches what a node's
// record needs; how many records of a region the flattening fetches
// before the region is placed (the first lines: the processor's own
// prefetching follows).
constexpr size_t kGatherAhead = 16;
constexpr size_t kRegionAhead = 32;

uint64_t SlotEntry(uint64_t path, uint32_t index) { return (path & kTagMask) | (uint64_t{index} + 1); }

}  // namespace

// The second child of a parent: the only child, which answered for itself
// until now, and the new node at `index` both go in the index.
[[gnu::always_inline]] inline void NetLocationTree::IndexBoth(uint32_t only, uint64_t parentPath, uint64_t path,
                                       uint32_t index) {
  NetLocationTreeNode& c = nodes_[only];
  c.indexed = 1;
  IndexNode(PathHash(parentPath, Key{c.hash, c.pattern}), only);
  IndexNode(path, index);
}

// The node about to be made at `index` as the newest child of `parent`
// (kNone: a root).
[[gnu::always_inline]] inline void NetLocationTree::LinkChild(uint32_t parent, uint32_t index) {
  if (parent != kNone) {
    NetLocationTreeNode& p = nodes_[parent];
    p.firstChild = index;
    if (p.childCount < NetLocationTreeNode::kManyChildren) ++p.childCount;
  } else {
    roots_.push_back(index);
  }
}

void NetLocationTree::Walk(const Key* keys, const uint64_t* paths, size_t count, uint32_t target,
                           bool numeric) {
  // The walk takes its labels of the room at once; the index grows only
  // here, before the first search, when the room was not made.
  const size_t missing = count - std::min(reserved_, count);
  if (missing != 0 || slots_.empty()) ReserveNodes(missing);
  reserved_ -= count;
  const size_t mask = slots_.size() - 1;
  uint32_t parent = kNone;
  const NetLocationTreeNode* p = nullptr;  // the parent's node; null at the top level
  for (size_t i = 0; i < count; ++i) {
    if (i + kWalkAhead < count) PrefetchPath(paths[i + kWalkAhead]);
    if (i + kWalkAhead / 2 < count) PrefetchNode(paths[i + kWalkAhead / 2]);
    const Key key = keys[i];
    const uint64_t path = paths[i];
    const uint32_t index = static_cast<uint32_t>(nodes_.size());
    bool indexed = false;  // whether the new node goes in the index below the top level
    if (p == nullptr || p->childCount >= 2) {
      // The top level and the children of a node with two or more are in
      // the index: the probe ends on the key's slot or on the empty one
      // where it goes.
      const uint64_t tag = path & kTagMask;
      size_t slot = HomeSlot(path);
      uint64_t entry = slots_[slot];
      for (; entry != 0; entry = slots_[slot = (slot + 1) & mask]) {
        if ((entry & kTagMask) != tag) continue;
        const NetLocationTreeNode& n = nodes_[static_cast<uint32_t>(entry) - 1];
        if (n.hash == key.hash && n.pattern == key.pattern && n.parent == parent) break;
      }
      if (entry != 0) {
        parent = static_cast<uint32_t>(entry) - 1;
        p = &nodes_[parent];
        continue;
      }
      slots_[slot] = SlotEntry(path, index);
      ++indexed_;
      indexed = parent != kNone;
    } else if (p->childCount == 1) {
      // The only child answers for itself; a second one puts both in the
      // index.
      const uint32_t only = p->firstChild;
      NetLocationTreeNode& c = nodes_[only];
      if (c.hash == key.hash && c.pattern == key.pattern) {
        parent = only;
        p = &c;
        continue;
      }
      IndexBoth(only, i == 0 ? kTopPath : paths[i - 1], path, index);
      indexed = true;
    }
    // A new node: every label below it is new too, each the only child of
    // the one before, made without a search.
    LinkChild(parent, index);
    for (size_t k = i; k < count; ++k) {
      const uint32_t at = static_cast<uint32_t>(nodes_.size());
      const bool inner = k + 1 < count;
      nodes_.emplace_back(keys[k].hash, keys[k].pattern, numeric, inner ? 1u : 0u, k == i && indexed, target,
                          k == i ? parent : at - 1, inner ? at + 1 : kNone);
      // The slots of the next nodes are fetched ahead for writing.
      nodes_.PrefetchEnd(4);
    }
    return;
  }
}

size_t NetLocationTree::SlotOf(uint32_t parent, uint64_t path, Key key) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = path & kTagMask;
  size_t slot = HomeSlot(path);
  for (uint64_t entry = slots_[slot]; entry != 0; entry = slots_[slot]) {
    if ((entry & kTagMask) == tag) {
      const uint32_t index = static_cast<uint32_t>(entry) - 1;
      const NetLocationTreeNode& n = nodes_[index];
      if (n.hash == key.hash && n.pattern == key.pattern && n.parent == parent) break;
    }
    slot = (slot + 1) & mask;
  }
  return slot;
}

void NetLocationTree::GrowIndex() {
  // Tags have 32 bits: a table of 2^32 slots is the last that they address
  // (a tree of two thousand million nodes, far beyond any list's limit).
  if (slotBits_ >= 32) throw std::length_error("wildcard tree index full");
  auto old = std::move(slots_);
  slotBits_ = slotBits_ == 0 ? 4 : slotBits_ + 1;
  slots_.assign(size_t{1} << slotBits_, 0);
  const size_t mask = slots_.size() - 1;
  for (const uint64_t entry : old) {
    if (entry == 0) continue;
    size_t slot = HomeSlot(entry);
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = entry;
  }
}

void NetLocationTree::ReserveNodes(size_t count) {
  if (slots_.empty() && nodes_.size() != 0) RebuildIndex();
  reserved_ += count;
  // A label enters at most two nodes: its own, and the sibling that was
  // its parent's only child.
  while ((indexed_ + 2 * reserved_) * 4 > slots_.size() * 3) GrowIndex();
}

void NetLocationTree::IndexNode(uint64_t path, uint32_t index) {
  const size_t mask = slots_.size() - 1;
  size_t slot = HomeSlot(path);
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = SlotEntry(path, index);
  ++indexed_;
}

void NetLocationTree::RebuildIndex() {
  // A parent is always made before its children, so one pass in order
  // knows the path of each node's parent when it reaches the node.
  FlatArray<uint64_t> paths(nodes_.size());
  size_t count = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) count += ChildrenIndexed(nodes_[i].parent);
  indexed_ = 0;
  while (count * 4 > slots_.size() * 3) GrowIndex();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const NetLocationTreeNode& n = nodes_[i];
    paths[i] = PathHash(n.parent == kNone ? kTopPath : paths[n.parent], Key{n.hash, n.pattern});
    if (ChildrenIndexed(n.parent)) IndexNode(paths[i], static_cast<uint32_t>(i));
  }
}

uint32_t NetLocationTree::FindOrAddChild(uint32_t parent, uint64_t parentPath, uint64_t path,
                                         Key key, uint32_t target, bool numeric) {
  // Keep the index at most three quarters full so probes stay short (with
  // the tags a probe rarely leaves the slot's cache line): grown before the
  // search, so the empty slot it ends on is where a new key goes.
  if (reserved_ == 0 || slots_.empty()) ReserveNodes(1);
  --reserved_;
  const uint32_t index = static_cast<uint32_t>(nodes_.size());
  bool indexed = false;  // whether the new node goes in the index below the top level
  if (ChildrenIndexed(parent)) {
    const size_t slot = SlotOf(parent, path, key);
    if (slots_[slot] != 0) return static_cast<uint32_t>(slots_[slot]) - 1;
    slots_[slot] = SlotEntry(path, index);
    ++indexed_;
    indexed = parent != kNone;
  } else if (nodes_[parent].childCount == 1) {
    // The only child answers for itself; a second one puts both in the
    // index.
    const uint32_t only = nodes_[parent].firstChild;
    NetLocationTreeNode& c = nodes_[only];
    if (c.hash == key.hash && c.pattern == key.pattern) return only;
    IndexBoth(only, parentPath, path, index);
    indexed = true;
  }
  LinkChild(parent, index);
  nodes_.emplace_back(key.hash, key.pattern, numeric, 0u, indexed, target, parent, kNone);
  // The slots of the next nodes are fetched ahead for writing.
  nodes_.PrefetchEnd(4);
  return index;
}

size_t NetLocationTree::GatherRecords(const std::vector<bool>& multiStar, FlatArray<uint32_t>* regionStart,
                                      FlatArray<FlatRecord>* records) const {
  // Two passes over the nodes in the order they were made. The first
  // counts each region's records into (*regionStart)[r + 2]; summed up,
  // (*regionStart)[r + 1] is where region r begins, and each record placed
  // by the second pass moves it on, so that after the pass it is where the
  // region ends, which is where region r + 1 begins. A node goes to the
  // region of its parent when it is a root or in the index (its parent has
  // two or more children: it heads a run), and to the region of the node
  // before it when that is its parent and has a region itself (the run goes
  // on); the other nodes are orphans, read from the tree by the flattening.
  const size_t count = nodes_.size();
  const uint32_t top = static_cast<uint32_t>(count);
  const auto regionOf = [top](const NetLocationTreeNode& n, uint32_t i, uint32_t before) {
    if (n.parent == kNone) return top;
    if (n.indexed) return n.parent;
    return n.parent + 1 == i ? before : kNone;
  };
  FlatArray<uint32_t>& starts = *regionStart;
  starts.assign(count + 3, 0);
  // The parents of the heads lie anywhere among the nodes: the counts and
  // starts of their regions are fetched kGatherAhead nodes before.
  size_t withChildren = 0;
  uint32_t region = kNone;  // that of the node before
  nodes_.ForEach(kGatherAhead, [&](const NetLocationTreeNode& n, size_t i, const NetLocationTreeNode* ahead) {
    if (ahead != nullptr && ahead->indexed) Prefetch(&starts[ahead->parent + 2]);
    withChildren += n.childCount != 0;
    region = regionOf(n, static_cast<uint32_t>(i), region);
    if (region != kNone) ++starts[region + 2];
  });
  for (size_t i = 2; i < count + 3; ++i) starts[i] += starts[i - 1];
  records->resize(starts[count + 2]);
  FlatRecord* const out = records->data();
  region = kNone;
  nodes_.ForEach(kGatherAhead, [&](const NetLocationTreeNode& n, size_t i, const NetLocationTreeNode* ahead) {
    if (ahead != nullptr && ahead->indexed) Prefetch(&starts[ahead->parent + 1]);
    region = regionOf(n, static_cast<uint32_t>(i), region);
    if (region == kNone) return;
    const uint32_t follows = n.parent != kNone && !n.indexed ? kRecordFollows : 0;
    out[starts[region + 1]++] = FlatRecord(n.hash, RecordWord(n, multiStar) | follows, static_cast<uint32_t>(i));
  });
  starts.pop_back();
  return withChildren;
}

NetLocationTree::FlatRecord NetLocationTree::RecordOf(uint32_t index, const std::vector<bool>& multiStar) const {
  const NetLocationTreeNode& n = nodes_[index];
  return FlatRecord(n.hash, RecordWord(n, multiStar), index);
}

std::vector<uint32_t> NetLocationTree::Children(uint32_t index) const {
  // The nodes keep no lists: a search of every node, for the tests and
  // tools that look at a tree. Those made since the last Flatten come
  // first, newest first, then the flattened ones by key.
  std::vector<uint32_t> children;
  for (size_t i = nodes_.size(); i-- > flattened_;) {
    if (nodes_[i].parent == index) children.push_back(static_cast<uint32_t>(i));
  }
  const size_t older = children.size();
  for (size_t i = 0; i < flattened_; ++i) {
    if (nodes_[i].parent == index) children.push_back(static_cast<uint32_t>(i));
  }
  std::sort(children.begin() + static_cast<ptrdiff_t>(older), children.end(),
            [this](uint32_t a, uint32_t b) {
              const NetLocationTreeNode& x = nodes_[a];
              const NetLocationTreeNode& y = nodes_[b];
              return x.hash != y.hash ? x.hash < y.hash : x.pattern < y.pattern;
            });
  return children;
}

bool NetLocationTree::Flatten(const std::vector<bool>& multiStar, HashInfoArray* info,
                              std::string* error) {
  info->clear();
  // The index serves adds only: its pages go to the flattening's arrays
  // (an add after this builds it again from the nodes).
  decltype(slots_)().swap(slots_);
  slotBits_ = 0;
  indexed_ = 0;
  reserved_ = 0;
  // So do the last chunk's pages beyond its nodes.
  nodes_.ShrinkLast();
  flattened_ = nodes_.size();
  pairPositions_.clear();
  childPositions_.clear();
  if (keepPositions_) {
    pairPositions_.assign(nodes_.size(), 0);
    childPositions_.assign(nodes_.size(), 0);
  }
  // The few roots are sorted as keys copied side by side (siblings never
  // share a key, so the order they were added in does not matter).
  if (roots_.size() > 1) {
    std::vector<SortedChild> keys;
    keys.reserve(roots_.size());
    for (const uint32_t r : roots_) keys.push_back(SortedChild(nodes_[r].hash, nodes_[r].pattern, r));
    std::sort(keys.begin(), keys.end(), [](const SortedChild& a, const SortedChild& b) { return SortedLess(a, b); });
    for (size_t i = 0; i < keys.size(); ++i) roots_[i] = keys[i].index;
  }
  FlatArray<uint32_t> regionStart;
  FlatArray<FlatRecord> records;
  const size_t blocks = GatherRecords(multiStar, &regionStart, &records);

  // The top-level count and pairs, then one block per node with children,
  // depth first in sorted order; every element is appended in order, and
  // the word of the pair that leads to a block gets its child position when
  // the block is placed. The size is known before: a pair for every node and
  // a count for every block. A tree too large for the format is still
  // walked, so that a child position that reaches its field is reported as
  // it would be.
  const uint64_t size = 1 + 2 * uint64_t{nodes_.size()} + blocks;
  const bool fits = size <= kMaxInfoElements;
  if (fits) {
    info->reserve(static_cast<size_t>(size));
    // Tens of megabytes for a large tree, filled at once: on huge pages
    // where the system has them.
    platform::AdviseLargePages(info->data(), info->capacity() * sizeof(uint64_t));
  }
  const auto put = [&](uint64_t value) {
    if (fits) info->push_back(value);
  };
  const auto outWord = [](uint32_t word) -> uint64_t {
    word &= ~kRecordFollows;
    return (word & kTreeLeaf) != 0 ? word : word & ~kRecordMany;
  };

  // A block being placed: its runs' heads, sorted, are order[base] to
  // order[base + count], of which `done` are placed.
  struct Frame {
    size_t base;
    uint32_t count;
    uint32_t done;
    uint64_t position;
    uint32_t regionEnd;
  };
  std::vector<SortedChild> order;
  std::vector<Frame> frames;
  uint64_t next = 0;
  // Places the block of a region at `next`: the count and the pairs of its
  // heads in the order of their keys.
  const auto placeBlock = [&](uint32_t region) {
    const uint32_t begin = regionStart[region];
    const uint32_t end = regionStart[region + 1];
    const size_t base = order.size();
    for (uint32_t r = begin; r < end; ++r) {
      const FlatRecord& rec = records[r];
      if ((rec.word & kRecordFollows) == 0) order.push_back(SortedChild(rec.hash, RecordPattern(rec.word), r));
    }
    std::sort(order.begin() + static_cast<ptrdiff_t>(base), order.end(),
              [](const SortedChild& a, const SortedChild& b) { return SortedLess(a, b); });
    const uint32_t count = static_cast<uint32_t>(order.size() - base);
    put(count);
    for (size_t h = base; h < order.size(); ++h) {
      const FlatRecord& rec = records[order[h].index];
      put(rec.hash);
      put(outWord(rec.word));
      // A head with children of its own has its region placed soon.
      if ((rec.word & (kRecordMany | kTreeLeaf)) == kRecordMany) Prefetch(&regionStart[rec.index]);
    }
    if (keepPositions_) {
      for (uint32_t h = 0; h < count; ++h) pairPositions_[records[order[base + h].index].index] = static_cast<uint32_t>(next + 1 + 2 * h);
    }
    frames.push_back(Frame{base, count, 0, next, end});
    next += 1 + 2 * uint64_t{count};
  };
  placeBlock(static_cast<uint32_t>(nodes_.size()));
  while (!frames.empty() && next <= kMaxInfoElements) {
    Frame& frame = frames.back();
    if (frame.done == frame.count) {
      order.resize(frame.base);
      frames.pop_back();
      continue;
    }
    const uint32_t h = frame.done++;
    const uint32_t regionEnd = frame.regionEnd;
    uint64_t pairPosition = frame.position + 1 + 2 * uint64_t{h};
    uint32_t at = order[frame.base + h].index;
    FlatRecord rec = records[at];
    // The region of the next head, when it has one, is placed soon: its
    // start was fetched with the head's pair.
    if (h + 1 < frame.count) {
      const FlatRecord& later = records[order[frame.base + h + 1].index];
      if ((later.word & (kRecordMany | kTreeLeaf)) == kRecordMany) {
        const FlatRecord* first = records.data() + regionStart[later.index];
        const FlatRecord* last = records.data() + regionStart[later.index + 1];
        for (const FlatRecord* line = first; line < last && line < first + kRegionAhead; line += 4) Prefetch(line);
      }
    }
    bool orphans = false;  // whether the run went on in the tree
    // Down the run: a node with one child places the block of that child's
    // pair; one with two or more its region.
    while ((rec.word & kTreeLeaf) == 0 && next <= kMaxInfoElements) {
      const bool isPattern = (rec.word & (kTreePatternFlag << 16)) != 0;
      const uint64_t limit = isPattern ? kMaxPatternChildPosition : kMaxChildPosition;
      if (next >= limit) {
        *error = "child position " + Hex(next) + " reaches the " +
                 (isPattern ? "pattern bits of a wildcard node" : "flag bits of a node") +
                 " (child positions must stay below " + Hex(limit) + ")";
        info->clear();
        return false;
      }
      if (fits) (*info)[pairPosition + 1] |= next;
      if (keepPositions_) childPositions_[rec.index] = static_cast<uint32_t>(next);
      if ((rec.word & kRecordMany) != 0) {
        placeBlock(rec.index);  // (frame is not used after this)
        break;
      }
      if (!orphans && at + 1 < regionEnd && (records[at + 1].word & kRecordFollows) != 0) {
        rec = records[++at];
      } else {
        orphans = true;
        rec = RecordOf(nodes_[rec.index].firstChild, multiStar);
      }
      put(1);
      put(rec.hash);
      put(outWord(rec.word));
      pairPosition = next + 1;
      if (keepPositions_) pairPositions_[rec.index] = static_cast<uint32_t>(pairPosition);
      next += 3;
    }
  }
  if (!fits) {
    *error = "flattened tree of more than " + std::to_string(kMaxInfoElements) +
             " elements does not fit a 32-bit byte count";
    info->clear();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// TextIndex

void TextIndex::Clear() {
  slots_.clear();
  count_ = 0;
}

void TextIndex::Grow() {
  const std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<size_t>(64, old.size() * 2), Slot());
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == 0) continue;
    size_t slot = HomeSlot(s.entry);
    while (slots_[slot].entry != 0) slot = (slot + 1) & mask;
    slots_[slot] = s;
  }
}

uint64_t TextIndex::Hash(std::u16string_view text) { return TextHash(text); }

void TextIndex::Add(uint32_t index, const WideStringList& texts) { Add(index, TextHash(texts[index]), texts); }

void TextIndex::Add(uint32_t index, uint64_t hash, const WideStringList& texts) {
  const std::u16string_view text = texts[index];
  const size_t start = static_cast<size_t>(text.data() - Units(texts));
  CheckRoom(index, start, text.size());
  if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
  Slot& s = slots_[SlotOf(text, hash, texts)];
  if (s.entry != 0) return;
  Fill(&s, hash, index, text, start);
  ++count_;
}

void TextIndex::AddNew(uint32_t index, uint64_t hash, size_t freeSlot, const WideStringList& texts) {
  const std::u16string_view text = texts[index];
  const size_t start = static_cast<size_t>(text.data() - Units(texts));
  CheckRoom(index, start, text.size());
  if (freeSlot == kNoSlot || (count_ + 1) * 4 > slots_.size() * 3) {
    Grow();
    // Absent: its slot is the first empty one of its probe.
    const size_t mask = slots_.size() - 1;
    freeSlot = HomeSlot(hash);
    while (slots_[freeSlot].entry != 0) freeSlot = (freeSlot + 1) & mask;
  }
  Fill(&slots_[freeSlot], hash, index, text, start);
  ++count_;
}

// ---------------------------------------------------------------------------
// NetLocations

NetLocations::InternalsPtr::InternalsPtr() : internals_(std::make_unique<Internals>()) {}

NetLocations::InternalsPtr::~InternalsPtr() = default;

NetLocations::InternalsPtr::InternalsPtr(const InternalsPtr& other)
    : internals_(std::make_unique<Internals>(*other.internals_)) {}

NetLocations::InternalsPtr& NetLocations::InternalsPtr::operator=(const InternalsPtr& other) {
  if (this != &other) *internals_ = *other.internals_;
  return *this;
}

NetLocations::NetLocations() : multiStar_{false}, patterns_{"*"} {}

NetLocations::~NetLocations() = default;

bool NetLocations::Fail(std::string text) {
  if (error_.empty()) {
    error_ = name_.empty() ? std::move(text) : name_ + ": " + text;
    trace::Error(trace::ids::kNetLocations, kMsgCapacity, error_);
    if (observer_) observer_();
  }
  return false;
}

void NetLocations::Clear() {
  multiStar_.assign(1, false);
  entries_.clear();
  urlLocations_.clear();
  fullUrlLocations_.clear();
  hostnameLocations_.clear();
  domainLocations_.clear();
  hostnameInfo_.clear();
  domainInfo_.clear();
  hostnameTrees_.Clear();
  domainTrees_.Clear();
  targets_.assign(1, u"*!*");
  patterns_.assign(1, kPlaceholder);
  internals_->ClearIndexes();
  internals_->deferred.Clear();
  indexesPending_ = false;
  error_.clear();
  deferTargets_ = false;
}

HashLocationArray& NetLocations::RecordList(uint8_t list) {
  switch (list) {
    case kNetLocationUrl:
      return urlLocations_;
    case kNetLocationFullUrl:
      return fullUrlLocations_;
    case kNetLocationHostname:
      return hostnameLocations_;
    default:
      return domainLocations_;
  }
}

void NetLocations::ResolveOldestTarget() {
  DeferredTargetRing& ring = internals_->deferred;
  const DeferredTargetRing::Lookup& d = ring.oldest();
  // Deferred only while every deferred target could be new and stay below
  // the limit: this lookup cannot fail. A walk's nodes take the index as
  // they would have at its add: nothing was interned in between.
  if (d.walk) {
    const uint32_t target = d.text.empty() ? 0 : InternTarget(d.text, d.hash);
    (d.hostname ? hostnameTrees_ : domainTrees_)
        .Walk(d.keys.data(), d.paths.data(), d.keys.size(), target, d.numeric);
  } else {
    const uint32_t target = InternTarget(d.text, d.hash);
    RecordList(d.list)[d.record].info |= kLocationHasTarget | target;
  }
  ring.PopOldest();
}

void NetLocations::ResolveDeferredTargets() {
  while (!internals_->deferred.empty()) ResolveOldestTarget();
}

void NetLocations::EndDeferredTargets() {
  ResolveDeferredTargets();
  deferTargets_ = false;
}

void NetLocations::AbandonDeferredTargets() noexcept {
  deferTargets_ = false;
  internals_->deferred.Clear();
}

uint32_t NetLocations::InternTarget(std::u16string_view text) {
  ResolveDeferredTargets();
  return InternTarget(text, TextIndex::Hash(text));
}

uint32_t NetLocations::InternTarget(std::u16string_view text, uint64_t hash) {
  RestoreIndexes();
  size_t freeSlot;
  const uint32_t found = internals_->targetIndex.Find(text, hash, targets_, &freeSlot);
  if (found != TextIndex::kNotFound) return found;
  const uint32_t index = static_cast<uint32_t>(targets_.size());
  KeepNewTarget(text, index, hash, freeSlot);
  return index;
}

void NetLocations::KeepTarget(std::u16string_view text, uint32_t target) {
  if (target != targets_.size()) return;  // a target already
  KeepTarget(text, target, TextIndex::Hash(text));
}

void NetLocations::KeepTarget(std::u16string_view text, uint32_t target, uint64_t hash) {
  if (target != targets_.size()) return;  // a target already
  targets_.emplace_back(text);
  // Index 0 is the placeholder and never matches.
  if (target != 0) internals_->targetIndex.Add(target, hash, targets_);
}

void NetLocations::KeepNewTarget(std::u16string_view text, uint32_t target, uint64_t hash,
                                 size_t freeSlot) {
  targets_.emplace_back(text);
  if (target != 0) internals_->targetIndex.AddNew(target, hash, freeSlot, targets_);
}

// A list whose lookups are deferred (the block list) meets its targets in
// no order and keeps no last one.
inline uint64_t NetLocations::TargetHash(std::u16string_view text) const {
  const uint32_t last = internals_->lastTarget;
  if (!deferTargets_ && last != 0 && SameUnits(targets_[last], text)) return internals_->lastTargetHash;
  return TextIndex::Hash(text);
}

inline uint32_t NetLocations::LastTarget(std::u16string_view text, uint64_t hash) const {
  const uint32_t last = internals_->lastTarget;
  if (last == 0 || hash != internals_->lastTargetHash || !SameUnits(targets_[last], text)) return 0;
  return last;
}

bool NetLocations::TargetFor(std::u16string_view associatedDomain, uint64_t hash,
                             uint32_t* target) {
  size_t freeSlot;
  return TargetFor(associatedDomain, hash, target, &freeSlot);
}

bool NetLocations::TargetFor(std::u16string_view associatedDomain, uint64_t hash,
                             uint32_t* target, size_t* freeSlot) {
  ResolveDeferredTargets();
  RestoreIndexes();
  const uint32_t found = internals_->targetIndex.Find(associatedDomain, hash, targets_, freeSlot);
  *target = found != TextIndex::kNotFound ? found : static_cast<uint32_t>(targets_.size());
  if (*target >= kMaxTargets) {
    return Fail("target index " + Hex(*target) +
                " reaches the length field of a record (at most " +
                std::to_string(kMaxTargets - 1) + " distinct targets)");
  }
  return true;
}

bool NetLocations::NoRoomFor(uint64_t count) {
  return Fail(std::to_string(count) + " more entries would take the list past its limit of " +
              std::to_string(kMaxListEntries) + " entries (it holds " +
              std::to_string(entries_.size()) + ")");
}

// The lookup half the ring older has its slot by now: the units of the text
// that the slot names are fetched too, so that its confirmation waits for
// nothing.
[[gnu::always_inline]] inline void NetLocations::PrefetchOlderTarget() const {
  const DeferredTargetRing& ring = internals_->deferred;
  if (ring.size() <= DeferredTargetRing::kLag / 2) return;
  const DeferredTargetRing::Lookup& older = ring.at(ring.size() - 1 - DeferredTargetRing::kLag / 2);
  if (!older.text.empty()) internals_->targetIndex.PrefetchText(older.hash, targets_);
}

bool NetLocations::AddRecord(uint8_t listId, size_t length, uint64_t hash, uint64_t flags,
                             std::u16string_view associatedDomain, uint64_t targetHash) {
  HashLocationArray* list = &RecordList(listId);
  if (list->size() >= kMaxListEntries) {
    return Fail("the array of " + std::to_string(list->size()) +
                " records is full (at most " + std::to_string(kMaxListEntries) +
                " records in one array)");
  }
  if (length >= kMaxTextLength) {
    return Fail("text of " + std::to_string(length) +
                " bytes reaches the flag bits of a record (at most " +
                std::to_string(kMaxTextLength - 1) + " bytes)");
  }
  uint64_t info = kLocationMark | (static_cast<uint64_t>(length) << kLocationLengthShift) | flags;
  if (!associatedDomain.empty()) {
    RestoreIndexes();
    DeferredTargetRing& ring = internals_->deferred;
    if (deferTargets_ && targets_.size() + ring.size() + 1 < kMaxTargets) {
      internals_->targetIndex.PrefetchSlot(targetHash);
      if (ring.full()) ResolveOldestTarget();
      list->push_back(HashLocation{hash, info});
      DeferredTargetRing::Lookup& d = ring.Push();
      d.walk = false;
      d.list = listId;
      d.record = list->size() - 1;
      d.hash = targetHash;
      d.text.assign(associatedDomain);
      PrefetchOlderTarget();
      return true;
    }
    // The target of the entry before, again (a group's): its index is known.
    uint32_t target = LastTarget(associatedDomain, targetHash);
    if (target == 0) {
      size_t freeSlot;
      if (!TargetFor(associatedDomain, targetHash, &target, &freeSlot)) return false;
      if (target == targets_.size()) KeepNewTarget(associatedDomain, target, targetHash, freeSlot);
      internals_->lastTarget = target;
      internals_->lastTargetHash = targetHash;
    }
    info |= kLocationHasTarget | target;
  }
  list->push_back(HashLocation{hash, info});
  return true;
}

bool NetLocations::Add(const NetLocationEntry& entry) {
  // Networks are kept in entries only: their value is never normalised.
  if (entry.type > kNetLocationHostname) return AddNormalised(entry, std::string_view());
  return AddNormalised(entry, Normalise(entry.value, &normalised_));
}

inline bool NetLocations::PatternKey(std::string_view label, NetLocationTree::Key* key) {
  if (label.find('*') == std::string_view::npos) {
    *key = {CityHash64(label.data(), label.size()), 0};
    return true;
  }
  if (label.size() == 1) {
    *key = {0, 0};
    return true;
  }
  return InternPattern(label, key);
}

bool NetLocations::InternPattern(std::string_view label, NetLocationTree::Key* key) {
  uint16_t& cached = internals_->patternCache[Internals::PatternCacheSlot(label)];
  if (cached != 0 && cached < patterns_.size() && patterns_[cached] == label) {
    *key = {0, cached};
    return true;
  }
  RestoreIndexes();
  auto& patternIndex = internals_->patternIndex;
  auto found = patternIndex.find(label);
  // A list read from a database may hold more patterns than a tree node
  // can name: those beyond the limit fail as a new one would.
  const uint32_t index = found != patternIndex.end() ? found->second
                                                      : static_cast<uint32_t>(patterns_.size());
  if (index >= kMaxPatterns) {
    return Fail("pattern index " + Hex(index) +
                " reaches the multi-star bit of a tree node (at most " +
                std::to_string(kMaxPatterns - 1) + " distinct wildcard labels)");
  }
  if (found == patternIndex.end()) {
    patterns_.emplace_back(label);
    multiStar_.push_back(std::count(label.begin(), label.end(), '*') > 1);
    patternIndex.emplace(std::string(label), index);
  }
  cached = static_cast<uint16_t>(index);
  *key = {0, index};
  return true;
}

void NetLocations::RemovePatternsFrom(size_t count) {
  RestoreIndexes();
  for (size_t i = count; i < patterns_.size(); ++i) internals_->patternIndex.erase(patterns_[i]);
  patterns_.resize(count);
  multiStar_.resize(count);
}

bool NetLocations::AddDomain(std::u16string_view text, std::u16string_view associatedDomain,
                             bool hostname) {
  const uint64_t targetHash = associatedDomain.empty() ? 0 : TargetHash(associatedDomain);
  return AddDomain(text, associatedDomain, hostname, targetHash);
}

bool NetLocations::AddDomainRecord(const RecordShape& shape,
                                   std::u16string_view associatedDomain) {
  const uint64_t targetHash = associatedDomain.empty() ? 0 : TargetHash(associatedDomain);
  return AddRecord(kNetLocationDomain, shape.length, shape.hash,
                   shape.numeric ? kLocationNumeric : 0, associatedDomain, targetHash);
}

bool NetLocations::AddNormalised(const NetLocationEntry& entry, std::string_view normalised) {
  const bool hasTarget = entry.type <= kNetLocationHostname && !entry.associatedDomain.empty();
  const uint64_t targetHash = hasTarget ? TargetHash(entry.associatedDomain) : 0;
  if (!HasRoomFor(1)) return false;
  bool built = true;
  switch (entry.type) {
    case kNetLocationUrl:
    case kNetLocationFullUrl:
      built = AddRecord(static_cast<uint8_t>(entry.type), normalised.size(), CityHash64(normalised), 0,
                        entry.associatedDomain, targetHash);
      break;
    case kNetLocationDomain:
    case kNetLocationHostname:
      built = AddNormalisedDomain(normalised, entry.associatedDomain,
                                  entry.type == kNetLocationHostname, targetHash);
      break;
    default:
      break;  // networks are kept in entries only
  }
  // Kept once its records are built, so that a refused entry leaves nothing.
  if (built) entries_.Append(entry);
  return built;
}

bool NetLocations::AddDomain(std::u16string_view text, std::u16string_view associatedDomain,
                             bool hostname, uint64_t targetHash) {
  return AddNormalisedDomain(Normalise(text, &normalised_), associatedDomain, hostname, targetHash);
}

bool NetLocations::AddNormalisedDomain(std::string_view s, std::u16string_view associatedDomain,
                                       bool hostname, uint64_t targetHash) {
  const bool numeric = IsNumericText(s);

  lastRecord_.built = false;
  if (s.find('*') == std::string_view::npos) {
    const uint64_t hash = CityHash64(s);
    if (!AddRecord(hostname ? kNetLocationHostname : kNetLocationDomain, s.size(), hash,
                   numeric ? kLocationNumeric : 0, associatedDomain, targetHash)) {
      return false;
    }
    lastRecord_ = RecordShape{hash, static_cast<uint32_t>(s.size()), numeric, true};
    return true;
  }

  // While deferral is on, the entry's walk waits in the ring with the
  // record lookups, so that its slots (and its target's) are fetched kLag
  // adds before it: a walk cannot fail, and every deferred target could be
  // new and stay below the limit.
  DeferredTargetRing& ring = internals_->deferred;
  const bool defer = deferTargets_ && targets_.size() + ring.size() + 1 < kMaxTargets;
  uint32_t target = 0;
  if (!defer && !associatedDomain.empty() && !TargetFor(associatedDomain, targetHash, &target)) {
    return false;
  }

  // The labels as SplitDomainLabels cuts them, empty labels skipped. Their
  // keys come first: a label that the patterns cannot take undoes the
  // patterns added before it, and no node has been made. Then the walk down
  // the tree, label by label; nodes that exist stay as they are, the missing
  // ones take this entry's target and numeric flag. For a text of a few
  // labels (every real one) the slots of all of them are fetched before the
  // walk, so that their cache misses overlap instead of following one
  // another; a longer text takes its keys again as it walks, so that only
  // its nodes stay of its labels.
  NetLocationTree& tree = hostname ? hostnameTrees_ : domainTrees_;
  const std::string_view labels = s;
  const auto forEachLabel = [&labels](auto visit) {
    for (size_t start = 0; start < labels.size();) {
      size_t end = labels.find('.', start);
      if (end == std::string_view::npos) end = labels.size();
      if (end > start && !visit(labels.substr(start, end - start))) return false;
      start = end + 1;
    }
    return true;
  };
  const size_t patternsBefore = patterns_.size();
  size_t count = 0;
  labelKeys_.clear();
  const bool keyed = forEachLabel([&](std::string_view label) {
    NetLocationTree::Key key;
    if (!PatternKey(label, &key)) return false;
    if (++count <= kKeptLabels) labelKeys_.push_back(key);
    return true;
  });
  if (!keyed) {
    RemovePatternsFrom(patternsBefore);
    return false;
  }
  if (defer && count <= kKeptLabels) {
    DeferWalk(associatedDomain, targetHash, hostname, numeric);
    return true;
  }
  // Walked now: those deferred before walk first, so the nodes are made in
  // the order of the adds.
  ResolveDeferredTargets();
  if (defer && !associatedDomain.empty() && !TargetFor(associatedDomain, targetHash, &target)) {
    RemovePatternsFrom(patternsBefore);
    return false;
  }
  tree.ReserveNodes(count);
  if (count <= kKeptLabels) {
    labelPaths_.resize(count);
    uint64_t path = NetLocationTree::kTopPath;
    for (size_t i = 0; i < count; ++i) labelPaths_[i] = path = NetLocationTree::PathHash(path, labelKeys_[i]);
    // The slots of the first labels at once, and the nodes they name once
    // those have come.
    for (size_t i = 0; i < count && i < NetLocationTree::kWalkAhead; ++i) tree.PrefetchPath(labelPaths_[i]);
    for (size_t i = 0; i < count && i < NetLocationTree::kWalkAhead / 2; ++i) tree.PrefetchNode(labelPaths_[i]);
    tree.Walk(labelKeys_.data(), labelPaths_.data(), count, target, numeric);
  } else {
    uint32_t parent = NetLocationTree::kNone;
    uint64_t path = NetLocationTree::kTopPath;
    forEachLabel([&](std::string_view label) {
      NetLocationTree::Key key;
      PatternKey(label, &key);  // found: the first pass interned every pattern
      const uint64_t parentPath = path;
      path = NetLocationTree::PathHash(path, key);
      parent = tree.FindOrAddChild(parent, parentPath, path, key, target, numeric);
      return true;
    });
  }
  // The nodes took the target's index before it was interned: nothing else
  // interns a target during the walk.
  if (!associatedDomain.empty()) KeepTarget(associatedDomain, target);
  return true;
}

void NetLocations::DeferWalk(std::u16string_view associatedDomain, uint64_t targetHash,
                             bool hostname, bool numeric) {
  DeferredTargetRing& ring = internals_->deferred;
  if (ring.full()) ResolveOldestTarget();
  NetLocationTree& tree = hostname ? hostnameTrees_ : domainTrees_;
  // Room for the nodes of this walk beside those of every walk that waits
  // for this tree, so that no walk before this one moves the slots fetched
  // here.
  tree.ReserveNodes(labelKeys_.size());
  DeferredTargetRing::Lookup& d = ring.Push();
  d.walk = true;
  d.hostname = hostname;
  d.numeric = numeric;
  d.hash = targetHash;
  d.text.assign(associatedDomain);
  // The keys change places with those of the walk that held this entry of
  // the ring before (walked, and cleared by the next wildcard add): no copy.
  d.keys.swap(labelKeys_);
  const size_t count = d.keys.size();
  d.paths.resize(count);
  const NetLocationTree::Key* const keys = d.keys.data();
  uint64_t* const paths = d.paths.data();
  uint64_t path = NetLocationTree::kTopPath;
  for (size_t i = 0; i < count; ++i) {
    paths[i] = path = NetLocationTree::PathHash(path, keys[i]);
    if (i < NetLocationTree::kWalkAhead) tree.PrefetchPath(path);
  }
  if (!associatedDomain.empty()) internals_->targetIndex.PrefetchSlot(targetHash);
  PrefetchOlderTarget();
  // The walk half the ring older has its slots by now: the nodes they name.
  if (ring.size() > DeferredTargetRing::kLag / 2) {
    const DeferredTargetRing::Lookup& w = ring.at(ring.size() - 1 - DeferredTargetRing::kLag / 2);
    if (w.walk) {
      const NetLocationTree& wTree = w.hostname ? hostnameTrees_ : domainTrees_;
      for (size_t i = 0; i < w.paths.size() && i < NetLocationTree::kWalkAhead / 2; ++i) wTree.PrefetchNode(w.paths[i]);
    }
  }
}

bool NetLocations::CheckArraySizes() {
  const std::pair<const HashLocationArray*, const char*> arrays[] = {
      {&urlLocations_, "url"},
      {&fullUrlLocations_, "full url"},
      {&hostnameLocations_, "host name"},
      {&domainLocations_, "domain"}};
  for (const auto& [list, name] : arrays) {
    if (list->size() > kMaxRecords) {
      return Fail(std::string(name) + " records: " + std::to_string(list->size()) +
                  " records do not fit a 32-bit byte count (at most " +
                  std::to_string(kMaxRecords) + ")");
    }
  }
  return true;
}

bool NetLocations::Finalise(int32_t pauseMs, platform::StopLatch* stop) {
  EndDeferredTargets();
  if (!error_.empty()) return false;
  const uint32_t waitMs = pauseMs > 0 ? static_cast<uint32_t>(pauseMs) : 0;
  // Each pause is a wait on the stop request; a stop ends it early and every
  // remaining step. Once stopped, stopped: a later pause must not undo it.
  bool stopped = section_steps::Stopped(stop);
  auto pause = [&] { stopped = stopped || section_steps::PauseOrStopped(stop, waitMs); };

  for (HashLocationArray* list :
       {&urlLocations_, &fullUrlLocations_, &hostnameLocations_, &domainLocations_}) {
    if (!stopped) SortByHash(list);
    pause();
  }
  std::string treeError;
  if (!stopped && !domainTrees_.Flatten(multiStar_, &domainInfo_, &treeError)) {
    return Fail("domain tree: " + treeError);
  }
  pause();
  if (!stopped && !hostnameTrees_.Flatten(multiStar_, &hostnameInfo_, &treeError)) {
    return Fail("host-name tree: " + treeError);
  }
  return CheckArraySizes();
}

bool NetLocations::HasDuplicates() const {
  struct Checked {
    const HashLocationArray* list;
    const char* name;
    uint16_t message;
  };
  const Checked arrays[] = {{&urlLocations_, "urlLocations", kMsgDuplicateUrls},
                            {&fullUrlLocations_, "fullUrlLocations", kMsgDuplicateFullUrls},
                            {&hostnameLocations_, "hostnameLocations", kMsgDuplicateHostnames},
                            {&domainLocations_, "domainLocations", kMsgDuplicateDomains}};
  bool any = false;
  for (const Checked& a : arrays) {
    uint32_t pairs = 0;
    for (size_t i = 1; i < a.list->size(); ++i) {
      if ((*a.list)[i].hash == (*a.list)[i - 1].hash) ++pairs;
    }
    if (pairs != 0) {
      trace::Error(trace::ids::kNetLocations, a.message, a.name, pairs);
      any = true;
    }
  }
  return any;
}

bool NetLocations::WriteHashLocations(MemoryFile* file,
                                      const HashLocationArray& locations) const {
  if (!file->WriteRecords(locations)) return FailedStep(u"NetLocations::WriteHashLocations");
  return true;
}

bool NetLocations::WriteHashInfoArray(MemoryFile* file, const HashInfoArray& info) const {
  if (!file->WriteRecords(info)) return FailedStep(u"NetLocations::WriteHashInfoArray");
  return true;
}

bool NetLocations::ReadHashLocations(MemoryFile* file, HashLocationArray* locations) {
  if (!GuardedRead([&] { return file->ReadRecords(locations); })) {
    return FailedStep(u"NetLocations::ReadHashLocations");
  }
  return true;
}

bool NetLocations::ReadHashInfoArray(MemoryFile* file, HashInfoArray* info) {
  if (!GuardedRead([&] { return file->ReadRecords(info); })) {
    return FailedStep(u"NetLocations::ReadHashInfoArray");
  }
  return true;
}

bool NetLocations::Write(MemoryFile* file) const {
  // A list whose fields overflow the format is never written.
  if (!error_.empty()) {
    trace::Error(trace::ids::kNetLocations, kMsgCapacity, error_);
    return FailedStep(u"NetLocations::Write");
  }
  if (!file->StartWriteBlock() || !file->PutByte(kVersion)) return FailedStep(u"NetLocations::Write");
  for (const HashLocationArray* list :
       {&urlLocations_, &fullUrlLocations_, &hostnameLocations_, &domainLocations_}) {
    if (!WriteHashLocations(file, *list)) return FailedStep(u"NetLocations::Write");
  }
  for (const HashInfoArray* info : {&hostnameInfo_, &domainInfo_}) {
    if (!WriteHashInfoArray(file, *info)) return FailedStep(u"NetLocations::Write");
  }
  if (!file->Write(targets_) || !file->Write(patterns_) || !file->EndWriteBlock()) {
    return FailedStep(u"NetLocations::Write");
  }
  return true;
}

uint64_t NetLocations::WrittenSize() const {
  // The block's length, the version, six counted arrays, two counted lists
  // of strings each with its byte length.
  uint64_t size = 4 + 1 + 6 * 4 + 2 * 4;
  for (const HashLocationArray* list :
       {&urlLocations_, &fullUrlLocations_, &hostnameLocations_, &domainLocations_}) {
    size += list->size() * sizeof(HashLocation);
  }
  size += (hostnameInfo_.size() + domainInfo_.size()) * sizeof(uint64_t);
  size += 4 * uint64_t{targets_.size()} + 2 * uint64_t{targets_.units()};
  for (const std::string& text : patterns_) size += 4 + uint64_t{text.size()};
  return size;
}

bool NetLocations::Read(MemoryFile* file) {
  uint8_t version = 0;
  if (!file->StartReadBlock() || !file->GetByte(&version)) return FailedStep(u"NetLocations::Read");
  if (version != kVersion) {
    file->EndReadBlock();
    return false;
  }
  for (HashLocationArray* list :
       {&urlLocations_, &fullUrlLocations_, &hostnameLocations_, &domainLocations_}) {
    if (!ReadHashLocations(file, list)) return FailedStep(u"NetLocations::Read");
  }
  for (HashInfoArray* info : {&hostnameInfo_, &domainInfo_}) {
    if (!ReadHashInfoArray(file, info)) return FailedStep(u"NetLocations::Read");
  }
  const bool listsRead = GuardedRead([&] { return file->Read(&targets_) && file->Read(&patterns_); });
  if (!listsRead) return FailedStep(u"NetLocations::Read");
  file->EndReadBlock();

  // The indexes only serve adds, which a loaded list (the product's readers
  // search its arrays) rarely sees: they are rebuilt from what was read on
  // the first add that needs them, not here.
  internals_->ClearIndexes();
  indexesPending_ = true;
  return true;
}

void NetLocations::RestoreIndexes() {
  if (!indexesPending_) return;
  indexesPending_ = false;
  for (uint32_t i = 1; i < targets_.size(); ++i) internals_->targetIndex.Add(i, targets_);
  for (uint32_t i = 1; i < patterns_.size(); ++i) internals_->patternIndex.emplace(patterns_[i], i);
}

}  // namespace vela
