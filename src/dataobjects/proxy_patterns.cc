/*
 * Gathers URL prefixes into a character tree and flattens that tree into an array of 16-bit words
 * that can be stored in a block and loaded again. Patterns grow nodes_, with childIndex_ finding a
 * node's child by letter and keys_ giving each key name a number. Finalise then checks the limits,
 * sorts siblings, assigns positions and fills words_, each step relying on the one before. Write
 * stores words_ and keys_, so it has to follow Finalise or Read; Read brings back those two and
 * drops the tree.
 */
#include "dataobjects/proxy_patterns.h"

#include <algorithm>
#include <new>
#include <string>

#include "database/memory_file.h"
#include "dataobjects/section_steps.h"
#include "platform/sync.h"
#include "text/string_utilities.h"
#include "trace/exception.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

constexpr char16_t kSourceModule[] = u"DataObjects\\ProxyPatterns";
constexpr char16_t kWriteName[] = u"ProxyPatternMgr::Write";
constexpr char16_t kReadName[] = u"ProxyPatternMgr::Read";

using section_steps::Stopped;

// The key index fills the low 13 bits and the flags sit above it: index 5 with both switches gives
// 0x8000 + 0x4000 + 0x2000 + 5 = 0xE005.
uint16_t LeafInfo(const ProxyPatternMgr::Node& node) {
  uint16_t info = ProxyPatternMgr::kLeafFlag | (node.keyIndex & ProxyPatternMgr::kKeyIndexMask);
  if (node.skipNumericOptions) info |= ProxyPatternMgr::kSkipNumericOptionsFlag;
  if (node.completeScheme) info |= ProxyPatternMgr::kCompleteSchemeFlag;
  return info;
}

std::u16string LimitText(const char* what, size_t count, size_t limit) {
  return Utf8ToWide("Proxy patterns (Redirectors.xml): " + std::to_string(count) + " " + what +
                    " exceed the limit of " + std::to_string(limit) + " of the database format");
}

}  // namespace

// Hashes the parent's address, not its content, so an entry holds only while that node stays where
// it is. The multiplication spreads the address bits before the letter is mixed in.
size_t ProxyPatternMgr::ChildKeyHash::operator()(const ChildKey& k) const {
  uint64_t v = reinterpret_cast<uintptr_t>(k.parent) * 0x9E3779B97F4A7C15ull;
  v ^= k.ch + 0x7F4A7C15ull + (v << 6) + (v >> 2);
  return static_cast<size_t>(v);
}

// InsertPath's result is dropped here; a refused or failed insertion shows in the traces and, at
// the node limit, in addError_. The key is interned first, so it takes a slot even when the prefix
// adds no node.
void ProxyPatternMgr::AddPattern(const ProxyPattern& pattern) {
  trace::ExceptionRecord record;
  trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic, [&] {
    // The root, made on the first pattern (ch 0, no positions, no key).
    if (nodes_.empty()) nodes_.emplace_back();
    // Key names are compared lower-cased; the first appearance decides the index.
    const uint16_t keyIndex = InternKey(LowerWide(pattern.urlIsValueOfKey));
    // The prefix keeps its case.
    InsertPath(pattern.startsWith, keyIndex, pattern.completeScheme, pattern.skipNumericOptions);
  });
}

uint16_t ProxyPatternMgr::InternKey(const std::u16string& key) {
  // The size before the push is the slot push_back will fill, so map and vector agree. A known key
  // keeps its old index.
  auto [it, inserted] = keyIndex_.try_emplace(key, static_cast<uint32_t>(keys_.size()));
  if (inserted) {
    try {
      keys_.push_back(key);
    } catch (...) {
      // Without this, the map would name an index that keys_ doesn't have.
      keyIndex_.erase(it);
      throw;
    }
  }
  // The narrowing loses nothing for a table Finalise accepts, since kMaxKeys is 8191.
  return static_cast<uint16_t>(it->second);
}

bool ProxyPatternMgr::InsertPath(std::u16string_view prefix, uint16_t keyIndex,
                                 bool completeScheme, bool skipNumericOptions) {
  // With no zero in the prefix, find gives npos and substr keeps the whole text.
  prefix = prefix.substr(0, prefix.find(u'\0'));
  if (prefix.empty()) {
    trace::Error(trace::ids::kProxyPatterns, kEmptyPrefix);
    return true;
  }
  if (nodes_.empty() || !addError_.empty()) return false;
  Node* node = Root();
  try {
    for (char16_t c : prefix) {
      const ChildKey key{node, c};
      auto found = childIndex_.find(key);
      if (found != childIndex_.end()) {
        node = found->second;
        continue;
      }
      // The root isn't counted. The limit is (32767 - 1) / 3 = 10922 nodes, which need 1 + 3 *
      // 10922 = 32767 words, exactly kMaxWords.
      if (nodes_.size() - 1 >= kMaxNodes) {
        addError_ = Utf8ToWide("Proxy patterns (Redirectors.xml): the prefixes need more than " +
                               std::to_string(kMaxNodes) + " letters, whose words pass the limit of " +
                               std::to_string(kMaxWords) + " of the database format");
        trace::Error(trace::ids::kProxyPatterns, kCapacityExceeded, addError_);
        return false;
      }
      // Growing a deque at its end moves no existing node, so the pointers in children and
      // childIndex_ stay good.
      Node& child = nodes_.emplace_back();
      child.ch = c;
      child.keyIndex = keyIndex;
      child.skipNumericOptions = skipNumericOptions ? 1 : 0;
      child.completeScheme = completeScheme ? 1 : 0;
      // The child must be in nodes_, its parent's list and childIndex_, or in none of them.
      // Undoing in reverse order leaves no pointer to a removed node.
      try {
        node->children.push_back(&child);
        try {
          childIndex_.emplace(key, &child);
        } catch (...) {
          node->children.pop_back();
          throw;
        }
      } catch (...) {
        nodes_.pop_back();
        throw;
      }
      node = &child;
    }
  } catch (const std::bad_alloc&) {
    trace::Error(trace::ids::kProxyPatterns, kNodeAllocationFailed);
    return false;
  }
  return true;
}

bool ProxyPatternMgr::CheckCapacity() {
  // Worked out from the node count alone, before AssignPositions narrows positions to int16_t.
  const size_t wordsNeeded = 1 + 3 * (nodes_.size() - 1);
  // Tested first because a tree that stopped growing is itself within the limit; only addError_
  // tells that letters were left out.
  if (!addError_.empty()) {
    finaliseError_ = addError_;
  } else if (wordsNeeded > kMaxWords) {
    finaliseError_ = LimitText("words", wordsNeeded, kMaxWords);
  } else if (keys_.size() > kMaxKeys) {
    finaliseError_ = LimitText("keys", keys_.size(), kMaxKeys);
  } else {
    return true;
  }
  words_.clear();
  trace::Error(trace::ids::kProxyPatterns, kCapacityExceeded, finaliseError_);
  return false;
}

// Siblings have distinct letters, since childIndex_ finds an existing child first, so the order is
// fully determined.
void ProxyPatternMgr::SortChildren() {
  for (Node& node : nodes_) {
    std::sort(node.children.begin(), node.children.end(),
              [](const Node* a, const Node* b) { return a->ch < b->ch; });
  }
}

// Returns the number of words used. For "ab" and "ac": root count at 0, record of a at 1, its
// count at 3, records of b and c at 4 and 6, their counts at 8 and 9, so 10 words, or 1 + 3 * 3.
size_t ProxyPatternMgr::AssignPositions() {
  // Depth first: a node's count word, then its children's records, then the
  // children's subtrees in ch order. The root's count word is word 0.
  size_t c = 0;
  std::vector<Node*> pending{Root()};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    node->childPos = static_cast<int16_t>(c);
    c += 1;
    for (Node* child : node->children) {
      child->pos = static_cast<int16_t>(c);
      c += 2;
    }
    // Pushed in reverse so that the child with the lowest letter is popped first and its whole
    // subtree is placed before its next sibling's.
    pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
  }
  return c;
}

void ProxyPatternMgr::Fill() {
  for (const Node& node : nodes_) {
    // The root keeps pos -1: it has a count word but no record.
    if (node.pos >= 0) {
      words_[node.pos] = node.ch;
      // A position is at most 32766, so its top bit is clear and can't be mistaken for kLeafFlag.
      // The key index and switches of an inner node are not written.
      words_[node.pos + 1] =
          node.children.empty() ? LeafInfo(node) : static_cast<uint16_t>(node.childPos);
    }
    if (!node.children.empty()) {
      words_[node.childPos] = static_cast<uint16_t>(node.children.size());
    }
  }
}

bool ProxyPatternMgr::Finalise(platform::StopLatch* stop) {
  finaliseError_.clear();
  if (nodes_.empty()) return false;
  bool result = false;
  trace::ExceptionRecord record;
  trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic, [&] {
    if (!CheckCapacity()) return;
    if (Stopped(stop)) return;
    SortChildren();
    if (Stopped(stop)) return;
    const size_t count = AssignPositions();
    if (Stopped(stop)) return;
    // Zeroing also sets the count words of leaves, which Fill skips.
    words_.assign(count, 0);
    if (!Stopped(stop)) Fill();
    result = true;
  });
  return result;
}

bool ProxyPatternMgr::Write(MemoryFile* file) const {
  bool result = false;
  trace::ExceptionRecord record;
  trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic, [&] {
    // The inner lambda turns the steps into one bool; an exception skips the assignment and result
    // stays false.
    result = [&] {
      // Positions and key indexes beyond these would run into other bits.
      VELA_STEP(kWriteName, words_.size() <= kMaxWords && keys_.size() <= kMaxKeys && addError_.empty());
      VELA_STEP(kWriteName, file->StartWriteBlock());
      VELA_STEP(kWriteName, file->PutByte(kVersion));
      VELA_STEP(kWriteName, file->PutUInt32(static_cast<uint32_t>(words_.size())));
      if (!words_.empty()) {
        std::vector<uint8_t> bytes(words_.size() * 2);
        for (size_t i = 0; i < words_.size(); ++i) {
          // Low byte first whatever the host's byte order: 0x8005 is stored as 05 80.
          bytes[2 * i] = static_cast<uint8_t>(words_[i]);
          bytes[2 * i + 1] = static_cast<uint8_t>(words_[i] >> 8);
        }
        VELA_STEP(kWriteName, file->Put(bytes.data(), bytes.size(), false));
      }
      VELA_STEP(kWriteName, file->Write(keys_));
      VELA_STEP(kWriteName, file->EndWriteBlock());
      return true;
    }();
  });
  return result;
}

bool ProxyPatternMgr::Read(MemoryFile* file) {
  bool result = false;
  trace::ExceptionRecord record;
  trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic, [&] {
    result = [&] {
      // A loaded manager holds the flattened form only.
      nodes_.clear();
      childIndex_.clear();
      finaliseError_.clear();
      addError_.clear();

      VELA_STEP(kReadName, file->StartReadBlock());
      uint8_t version = 0;
      VELA_STEP(kReadName, file->GetByte(&version));
      if (version != kVersion) {
        trace::Error(trace::ids::kProxyPatterns, kWrongVersion, static_cast<uint32_t>(version));
        return false;
      }
      uint32_t n = 0;
      VELA_STEP(kReadName, file->GetUInt32(&n));
      // n comes from the file, so it is checked against two bytes per word before it sizes any
      // buffer.
      VELA_STEP(kReadName, file->CheckCount(n, 2, kReadName));
      words_.resize(n);
      if (n > 0) {
        std::vector<uint8_t> bytes(static_cast<size_t>(n) * 2);
        VELA_STEP(kReadName, file->Get(bytes.data(), bytes.size(), false));
        for (size_t i = 0; i < n; ++i) {
          words_[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
      }
      VELA_STEP(kReadName, file->Read(&keys_));
      file->EndReadBlock();
      return true;
    }();
    // Whatever was read, later patterns must find the keys that are there.
    keyIndex_.clear();
    // try_emplace keeps the first index of a repeated key, the same rule InternKey follows.
    for (size_t i = 0; i < keys_.size(); ++i) {
      keyIndex_.try_emplace(keys_[i], static_cast<uint32_t>(i));
    }
  });
  return result;
}

// childIndex_ points into nodes_, so both are emptied together. Clearing addError_ lets InsertPath
// grow a tree again.
void ProxyPatternMgr::Clear() {
  nodes_.clear();
  childIndex_.clear();
  words_.clear();
  keys_.clear();
  keyIndex_.clear();
  finaliseError_.clear();
  addError_.clear();
}

#undef VELA_STEP

}  // namespace vela
