/*
 * Builds two kinds of prefix tree, one over word hashes and one over letters, and flattens each
 * into an array that is stored in a file. Adding text grows linked nodes, with a hash table from
 * parent and key to child to find existing branches. Build then sorts siblings, assigns positions,
 * checks that positions and ids fit their bit fields, and fills the array; each stage relies on
 * the one before. Write and Read handle the array, not the nodes. A limit passed while adding is
 * remembered: later adds do nothing, and Build and Write fail until Clear.
 */
#include "dataobjects/td_search.h"

#include <algorithm>
#include <bit>
#include <new>
#include <string>

#include "database/memory_file.h"
#include "dataobjects/section_steps.h"
#include "platform/sync.h"
#include "text/string_utilities.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

// Trace numbers of the search structures (module kTrustedDomains).
constexpr uint16_t kTraceLetterAddNoMemory = 1;
constexpr uint16_t kTraceWordReadNoMemory = 2;
constexpr uint16_t kTraceLetterReadNoMemory = 3;
constexpr uint16_t kTraceCapacity = 4;

constexpr char16_t kWordWriteName[] = u"TDWordSearch::Write";
constexpr char16_t kWordReadName[] = u"TDWordSearch::Read";
constexpr char16_t kLetterWriteName[] = u"TDLetterSearch::Write";
constexpr char16_t kLetterReadName[] = u"TDLetterSearch::Read";

using section_steps::Stopped;

// Home keeps only the low bits of the result, and node addresses are aligned and differ little
// there, so the shifts fold the high bits down. The value depends on addresses and changes between
// runs; this does not reach the stored arrays, whose order comes from SortChildren.
size_t MixKey(const void* parent, uint64_t key) {
  uint64_t x = reinterpret_cast<uintptr_t>(parent) * 0x9E3779B97F4A7C15ull + key;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<size_t>(x);
}

std::u16string Number(uint64_t n) {
  std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// Lays out a tree whose nodes have `children`, `position`, `childPosition`:
// the root's block at 0 with its pairs from 1, then each node's block in
// depth-first order, every node (leaves too) getting one. Returns the number
// of elements the array needs.
template <typename Node>
size_t LayoutTree(Node* root) {
  // Position is the index of a node's pair, childPosition that of its child count. For a root with
  // child a, which has children b and c: a's pair is at 1 and its count at 3, the pairs of b and c
  // at 4 and 6, their counts at 8 and 9, and 10 elements are needed.
  root->childPosition = 0;
  int64_t next = 1;
  for (Node* child : root->children) {
    child->position = next;
    next += 2;
  }
  // Pushed in reverse so that the first child is popped first. Sibling order thus decides the
  // positions, and the children must be sorted before this runs.
  std::vector<Node*> stack(root->children.rbegin(), root->children.rend());
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    node->childPosition = next++;
    for (Node* child : node->children) {
      child->position = next;
      next += 2;
    }
    stack.insert(stack.end(), node->children.rbegin(), node->children.rend());
  }
  // Each node below the root takes three elements, two for its pair and one for its count, so n
  // nodes give 1 + 3n.
  return static_cast<size_t>(next);
}

// Appends a new node to `nodes` as the child of `parent` under `key`, in
// `parent`'s children and in `index`; when that runs out of memory nothing
// is left behind and the exception goes on.
template <typename Nodes, typename Node, typename Key>
Node& AddChild(Nodes* nodes, td_search_detail::ChildTable* index, Node* parent, Key key) {
  // Growing the table comes first because it can throw while nothing has changed yet; the
  // insertion at the end then finds room. The node container must not move its elements, since
  // child lists and the table keep their addresses.
  index->ReserveOne();
  Node& node = nodes->emplace_back();
  try {
    parent->children.push_back(&node);
  } catch (...) {
    nodes->pop_back();
    throw;
  }
  // Reached only when the node is in both containers, so the table never points to a node that was
  // taken back.
  index->Insert(parent, key, &node);
  return node;
}

// Calls visit(node) for every node reachable from the root.
template <typename Node, typename Visit>
void VisitTree(Node* root, Visit visit) {
  // A parent is visited before its children, siblings from last to first. The explicit stack keeps
  // a long chain of nodes from using up the call stack.
  std::vector<Node*> stack{root};
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    visit(node);
    stack.insert(stack.end(), node->children.begin(), node->children.end());
  }
}


// The elements of a flattened array, little-endian, one after the other.
template <typename T, typename A>
bool PutElements(MemoryFile& file, const std::vector<T, A>& array) {
  // Elements pass through a stack buffer of 1024 at a time: 2500 elements go out as 1024, 1024 and
  // 452. An empty array puts nothing and succeeds.
  constexpr size_t kChunk = 1024;
  uint8_t bytes[kChunk * sizeof(T)];
  for (size_t start = 0; start < array.size(); start += kChunk) {
    size_t n = std::min(kChunk, array.size() - start);
    for (size_t i = 0; i < n; ++i) {
      uint64_t v = array[start + i];
      // Shifting yields the low byte first on any host: 0x0102 in a 16-bit element becomes 02,
      // then 01.
      for (size_t b = 0; b < sizeof(T); ++b) bytes[i * sizeof(T) + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    if (!file.Put(bytes, n * sizeof(T), false)) return false;
  }
  return true;
}

// Fills the array to its present size, so the caller must size it first. An empty array succeeds
// without touching the file.
template <typename T, typename A>
bool GetElements(MemoryFile& file, std::vector<T, A>* array) {
  if constexpr (std::endian::native == std::endian::little) {
    // The elements lie in memory as in the file: one copy, or one read.
    return array->empty() || file.Get(array->data(), array->size() * sizeof(T), false);
  }
  constexpr size_t kChunk = 1024;
  uint8_t bytes[kChunk * sizeof(T)];
  for (size_t start = 0; start < array->size(); start += kChunk) {
    size_t n = std::min(kChunk, array->size() - start);
    if (!file.Get(bytes, n * sizeof(T), false)) return false;
    for (size_t i = 0; i < n; ++i) {
      uint64_t v = 0;
      for (size_t b = 0; b < sizeof(T); ++b) v |= static_cast<uint64_t>(bytes[i * sizeof(T) + b]) << (8 * b);
      (*array)[start + i] = static_cast<T>(v);
    }
  }
  return true;
}

// An array that did not fit in memory: emptied, and the failure traced.
template <typename T, typename A>
bool OutOfMemory(std::vector<T, A>* array, const char16_t* function, uint16_t traceNumber) {
  array->clear();
  trace::Error(trace::ids::kTrustedDomains, traceNumber, function, "OUT OF MEMORY - Caught std::bad_alloc");
  return false;
}

// Sizes the array for a read; out of memory is traced and gives false.
template <typename T, typename A>
bool SizeArray(std::vector<T, A>* array, uint32_t count, const char16_t* function, uint16_t traceNumber) {
  try {
    array->assign(count, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return OutOfMemory(array, function, traceNumber);
  }
}

// The `count` elements of an array (its count read and checked): sized and
// read as SizeArray and GetElements do. Where the elements lie in memory as
// in the file, they are copied once into the array as it is filled, with
// no clearing first. False after the trace of SizeArray when the array does
// not fit in memory, false without a trace when the read fails.
template <typename T, typename A>
bool ReadArray(MemoryFile& file, std::vector<T, A>* array, uint32_t count, const char16_t* function,
               uint16_t traceNumber, bool* read) {
  *read = false;
  // The two results separate the failures: a false return means out of memory, already traced,
  // while a true return with *read false means the file failed and the caller still has to report
  // it.
  if constexpr (std::endian::native == std::endian::little) {
    try {
      *read = file.GetRecords(count, array);
      return true;
    } catch (const std::bad_alloc&) {
      return OutOfMemory(array, function, traceNumber);
    }
  }
  if (!SizeArray(array, count, function, traceNumber)) return false;
  *read = GetElements(file, array);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The child tables

namespace td_search_detail {

// The mask works only for a table that is not empty and whose size is a power of two. ReserveOne
// keeps to this by starting at 64 slots and doubling.
size_t ChildTable::Home(const void* parent, uint64_t key) const {
  return MixKey(parent, key) & (slots_.size() - 1);
}

// Keeps at least half of the slots free after the next insertion, so that a probe always meets an
// empty slot and ends. With 64 slots the 33rd entry makes 2 * 33 = 66 exceed 64, and the table
// grows to 128.
void ChildTable::ReserveOne() {
  if (2 * (count_ + 1) <= slots_.size()) return;
  // Allocated before the swap, so running out of memory leaves the old table intact. After the
  // swap, grown holds the old slots.
  std::vector<Slot> grown(std::max<size_t>(64, 2 * slots_.size()));
  std::swap(slots_, grown);
  for (const Slot& s : grown) {
    if (s.child == nullptr) continue;
    // The mask changed with the size, so each entry needs a new home slot. A taken slot sends it
    // on to the next one, wrapping at the end.
    size_t i = Home(s.parent, s.key);
    while (slots_[i].child != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
}

}  // namespace td_search_detail

// ---------------------------------------------------------------------------
// TDWordSearch

void TDWordSearch::AddWords(std::u16string_view text, uint32_t identifier) {
  // Follows tokens already in the tree and creates nodes from the first missing one on. A phrase
  // that is wholly present, also as the start of a longer one, changes nothing and its identifier
  // is dropped. A phrase that extends an existing one turns that leaf into an inner node, whose id
  // Fill no longer stores.
  try {
    if (nodes_.empty()) nodes_.emplace_back();  // the root: hash 0, ids -1
    if (!addError_.empty()) return;
    // The walk's state in one place, so that the visitor holds one
    // reference and its std::function needs no allocation of its own.
    struct Walk {
      TDWordSearch* search;
      Node* current;
      bool creating;
      uint32_t identifier;
    } walk{this, Root(), false, identifier};
    VisitPhraseTokens(text, [&walk](const TokenRecord& token) {
      TDWordSearch& search = *walk.search;
      // Once a node has been created, the rest of the phrase lies below it and cannot exist yet,
      // so the lookups stop.
      if (!walk.creating) {
        if (void* found = search.childIndex_.Find(walk.current, token.tokenHash)) {
          walk.current = static_cast<Node*>(found);
          return true;
        }
        walk.creating = true;
      }
      // A node becomes an inner node with its first child, so it is counted just once; the root is
      // not counted. A phrase of three new tokens under the root adds two inner nodes.
      if (walk.current != search.Root() && walk.current->children.empty()) {
        // Nodes created before the limit was met stay in the tree, but the error set here makes
        // Build refuse it.
        if (search.innerNodes_ >= kMaxInnerNodes) {
          search.addError_ = u"TDWordSearch: the phrases need more than " + Number(kMaxInnerNodes) +
                             u" words that others follow, whose child blocks cannot all lie within"
                             u" the limit of " + Number(kMaxChildPosition) +
                             u" that the 15-bit child position of a word can address";
          return false;
        }
        ++search.innerNodes_;
      }
      Node& node = AddChild(&search.nodes_, &search.childIndex_, walk.current, token.tokenHash);
      node.hash = token.tokenHash;
      // Fill places this below the identifier, which starts at bit 8, so it must fit in eight
      // bits.
      node.charCount = token.tokenLength;
      node.id = walk.identifier;
      walk.current = &node;
      return true;
    });
  } catch (const std::bad_alloc&) {
    // Out of memory: the phrase is not added (or only in part).
  }
}

// Lookup before creation keeps sibling hashes distinct, so the order is definite and does not
// depend on the order of adding. Must run before Layout, which numbers the children as they stand.
void TDWordSearch::SortChildren() {
  for (Node& node : nodes_) {
    std::sort(node.children.begin(), node.children.end(),
              [](const Node* a, const Node* b) { return a->hash < b->hash; });
  }
}

size_t TDWordSearch::Layout() { return LayoutTree(Root()); }

// Needs the positions from Layout. Only values that Fill packs into info words matter: the child
// position of inner nodes and the identifier of leaves. The count block of a leaf may lie beyond
// the limit, since no info word points to it.
bool TDWordSearch::CheckCapacity() {
  int64_t deepestBlock = -1;
  uint32_t largestId = 0;
  VisitTree(Root(), [&](Node* node) {
    if (node == Root()) return;
    if (node->children.empty()) {
      largestId = std::max(largestId, node->id);
    } else {
      deepestBlock = std::max(deepestBlock, node->childPosition);
    }
  });
  // When both limits are broken, the position is the one reported.
  if (deepestBlock > kMaxChildPosition) {
    buildError_ = u"TDWordSearch: a child block at index " + Number(deepestBlock) +
                  u" exceeds the limit of " + Number(kMaxChildPosition) +
                  u" that the 15-bit child position of a word can address";
  } else if (largestId > kMaxIdentifier) {
    buildError_ = u"TDWordSearch: the identifier " + Number(largestId) +
                  u" exceeds the limit of " + Number(kMaxIdentifier) +
                  u" that a phrase's info value can hold";
  } else {
    return true;
  }
  trace::Error(trace::ids::kTrustedDomains, kTraceCapacity, buildError_);
  return false;
}

void TDWordSearch::Fill() {
  VisitTree(Root(), [&](Node* node) {
    // Layout gives the root no position, and it has no pair of its own; its child count at index 0
    // is written below.
    if (node->position >= 0) {
      // Bit 31 marks a leaf. A leaf of length 3 with identifier 5 gives 0x80000503; an inner node
      // of length 3 whose count is at index 9 gives 0x903.
      uint32_t info;
      if (node->children.empty()) {
        info = node->charCount | (node->id << 8) | 0x80000000u;
      } else {
        info = node->charCount |
               ((static_cast<uint32_t>(node->childPosition) & 0x7FFFu) << 8);
      }
      array_[node->position] = node->hash;
      array_[node->position + 1] = info;
    }
    // The count of a leaf needs no write, because Build filled the array with zeros.
    if (!node->children.empty() && node->childPosition >= 0) {
      array_[node->childPosition] = node->children.size();
    }
  });
}

// Can be repeated after more phrases were added: the children are sorted and all positions
// assigned again, and the array is refilled as a whole.
bool TDWordSearch::Build(platform::StopLatch* stop) {
  buildError_.clear();
  if (!HasRoot()) return false;
  if (!addError_.empty()) {
    buildError_ = addError_;
    trace::Error(trace::ids::kTrustedDomains, kTraceCapacity, buildError_);
    array_.clear();
    return false;
  }
  // A stop here or at the two later checks returns false with no error text and leaves the array
  // of an earlier Build in place, unlike the limit failures, which empty it.
  if (Stopped(stop)) return false;
  SortChildren();
  if (Stopped(stop)) return false;
  size_t elements = Layout();
  if (Stopped(stop)) return false;
  if (!CheckCapacity()) {
    array_.clear();
    return false;
  }
  array_.assign(elements, 0);
  Fill();
  return true;
}

bool TDWordSearch::Write(MemoryFile* file) const {
  // A tree beyond the format's limits is never written, not even empty.
  VELA_STEP(kWordWriteName, buildError_.empty() && addError_.empty() && array_.size() <= 0xFFFFFFFFu);
  VELA_STEP(kWordWriteName, file->PutByte(kVersion));
  VELA_STEP(kWordWriteName, file->PutUInt32(static_cast<uint32_t>(array_.size())));
  VELA_STEP(kWordWriteName, PutElements(*file, array_));
  // Carries the value taken in by Read through unchanged, so a section that is read and written
  // again keeps it.
  VELA_STEP(kWordWriteName, file->PutUInt32(reserved_));
  return true;
}

// Replaces the array and the reserved value but leaves the nodes alone, so what was read cannot be
// extended by adding phrases: a later Build works from the nodes.
bool TDWordSearch::Read(MemoryFile* file) {
  uint8_t version = 0;
  VELA_STEP(kWordReadName, file->GetByte(&version));
  if (version != kVersion) return false;
  uint32_t count = 0;
  VELA_STEP(kWordReadName, file->GetUInt32(&count));
  // Asked before the array is sized, so that a refused count never leads to an allocation.
  VELA_STEP(kWordReadName, file->CheckCount(count, sizeof(uint64_t), kWordReadName));
  bool read = false;
  // Returns without a step report because the memory failure has been traced already; the step
  // after it covers a failed read.
  if (!ReadArray(*file, &array_, count, kWordReadName, kTraceWordReadNoMemory, &read)) return false;
  VELA_STEP(kWordReadName, read);
  VELA_STEP(kWordReadName, file->GetUInt32(&reserved_));
  return true;
}

void TDWordSearch::Clear() {
  array_.clear();
  nodes_.clear();
  // The table holds addresses of the nodes just destroyed, so it has to be emptied together with
  // them.
  childIndex_.Clear();
  innerNodes_ = 0;
  reserved_ = 0;
  buildError_.clear();
  addError_.clear();
}

// ---------------------------------------------------------------------------
// TDLetterSearch

void TDLetterSearch::Add(std::u16string_view text, uint16_t identifier) {
  // Each string ends in a node of its own for the terminating zero, so a string that starts a
  // longer one keeps its identifier. Adding "ab" creates a, b and a zero node; "abc" then adds c
  // and another zero node under b. An empty string gives a zero node directly under the root.
  try {
    if (nodes_.empty()) nodes_.emplace_back();  // the root: letter 0, 0xFFFF
    if (!addError_.empty()) return;
    size_t end = text.find(u'\0');
    // The zero letter is kept for the end node, so text behind an embedded zero cannot be stored.
    if (end != std::u16string_view::npos) text = text.substr(0, end);
    Node* current = Root();
    bool creating = false;
    // Runs one step past the text to handle the terminator.
    for (size_t i = 0; i <= text.size(); ++i) {
      char16_t c = i < text.size() ? text[i] : u'\0';
      // Folds only A to Z; other capital letters stay distinct from their small forms.
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (!creating) {
        if (void* found = childIndex_.Find(current, c)) {
          // The end node exists, so the string was added before and keeps its first identifier.
          if (c == u'\0') return;  // already present
          current = static_cast<Node*>(found);
          continue;
        }
        creating = true;
      }
      // The root is left out of the count. The letters added so far stay in the tree, which Build
      // refuses from then on.
      if (nodes_.size() - 1 >= kMaxNodes) {
        addError_ = u"TDLetterSearch: the strings need more than " + Number(kMaxNodes) +
                    u" letters, whose elements pass the limit of " + Number(kMaxElements) +
                    u" that its 16-bit positions can address";
        return;
      }
      Node& node = AddChild(&nodes_, &childIndex_, current, static_cast<uint16_t>(c));
      node.letter = c;
      node.id = identifier;
      node.isEnd = c == u'\0';
      current = &node;
    }
  } catch (const std::bad_alloc&) {
    trace::Error(trace::ids::kTrustedDomains, kTraceLetterAddNoMemory,
                 "TDLetterSearch::Add", "OUT OF MEMORY - Caught std::bad_alloc");
  }
}

// The zero of an end node sorts before any letter, so a string's own end comes first among the
// continuations.
void TDLetterSearch::SortChildren() {
  for (Node& node : nodes_) {
    std::sort(node.children.begin(), node.children.end(),
              [](const Node* a, const Node* b) { return a->letter < b->letter; });
  }
}

size_t TDLetterSearch::Layout() { return LayoutTree(Root()); }

// Bounds the size of the whole array, which covers each position in it, while TDWordSearch checks
// only the positions it stores. Identifiers count for leaves alone, as Fill drops those of inner
// nodes.
bool TDLetterSearch::CheckCapacity(size_t elements) {
  uint32_t largestId = 0;
  VisitTree(Root(), [&](Node* node) {
    if (node != Root() && node->children.empty()) {
      largestId = std::max<uint32_t>(largestId, node->id);
    }
  });
  if (elements > kMaxElements) {
    buildError_ = u"TDLetterSearch: the array needs " + Number(elements) +
                  u" elements, beyond the limit of " + Number(kMaxElements) +
                  u" that its 16-bit positions can address";
  } else if (largestId > kMaxIdentifier) {
    buildError_ = u"TDLetterSearch: the identifier " + Number(largestId) +
                  u" exceeds the limit of " + Number(kMaxIdentifier) +
                  u" that a string's info value can hold";
  } else {
    return true;
  }
  trace::Error(trace::ids::kTrustedDomains, kTraceCapacity, buildError_);
  return false;
}

// For "ab" alone with identifier 5 the array is 1, a, 3, 1, b, 6, 1, 0, 0x8005, 0. The 3 and 6 are
// the indices of the next child counts, and the last zero is the count of the end node.
void TDLetterSearch::Fill() {
  VisitTree(Root(), [&](Node* node) {
    if (node->position >= 0) {
      // Bit 15 tells a leaf from an inner node, so both an identifier and a child position have to
      // stay below 0x8000.
      uint16_t info = node->children.empty()
                          ? static_cast<uint16_t>(node->id | 0x8000u)
                          : static_cast<uint16_t>(node->childPosition);
      array_[node->position] = node->letter;
      array_[node->position + 1] = info;
    }
    if (!node->children.empty()) {
      array_[node->childPosition] = static_cast<uint16_t>(node->children.size());
    }
  });
}

bool TDLetterSearch::Build(platform::StopLatch* stop) {
  // Cleared first so that the text, which also blocks Write, belongs to the latest Build.
  buildError_.clear();
  if (!HasRoot()) return false;
  if (!addError_.empty()) {
    buildError_ = addError_;
    trace::Error(trace::ids::kTrustedDomains, kTraceCapacity, buildError_);
    array_.clear();
    return false;
  }
  if (Stopped(stop)) return false;
  SortChildren();
  if (Stopped(stop)) return false;
  size_t elements = Layout();
  // Checked before the array is sized, so a tree that is too large costs no allocation. The
  // earlier array is emptied, so no outdated result remains.
  if (!CheckCapacity(elements)) {
    array_.clear();
    return false;
  }
  array_.assign(elements, 0);
  if (Stopped(stop)) return true;
  Fill();
  return true;
}

bool TDLetterSearch::Write(MemoryFile* file) const {
  // A tree beyond the format's limits is never written, not even empty.
  VELA_STEP(kLetterWriteName, buildError_.empty() && addError_.empty() && array_.size() <= 0xFFFFFFFFu);
  VELA_STEP(kLetterWriteName, file->PutByte(kVersion));
  VELA_STEP(kLetterWriteName, file->PutUInt32(static_cast<uint32_t>(array_.size())));
  // The elements end the section; no reserved value follows as in TDWordSearch.
  VELA_STEP(kLetterWriteName, PutElements(*file, array_));
  return true;
}

bool TDLetterSearch::Read(MemoryFile* file) {
  uint8_t version = 0;
  VELA_STEP(kLetterReadName, file->GetByte(&version));
  if (version != kVersion) return false;
  uint32_t count = 0;
  VELA_STEP(kLetterReadName, file->GetUInt32(&count));
  // An empty array is complete at this point, so the count check and the element read are skipped
  // and earlier contents are dropped.
  if (count == 0) {
    array_.clear();
    return true;
  }
  VELA_STEP(kLetterReadName, file->CheckCount(count, sizeof(uint16_t), kLetterReadName));
  bool read = false;
  if (!ReadArray(*file, &array_, count, kLetterReadName, kTraceLetterReadNoMemory, &read)) return false;
  VELA_STEP(kLetterReadName, read);
  return true;
}

void TDLetterSearch::Clear() {
  array_.clear();
  nodes_.clear();
  // Emptied along with the nodes, because its entries are keyed by their addresses.
  childIndex_.Clear();
  buildError_.clear();
  addError_.clear();
}

}  // namespace vela
