// ProxyPatternMgr: the redirector patterns of Redirectors.xml. Each pattern
// names a URL prefix, the query key whose value carries the URL the
// redirector leads to, and two switches. Patterns are gathered into a
// character tree keyed by the prefix and flattened by Finalise into an array
// of 16-bit words that a matcher walks without pointers:
//
//   [0]          number of children of the root
//   record       two words per node, siblings consecutive and sorted by ch:
//                ch, then the info word
//   info word    inner node: the index of its child-count word, which holds
//                the number of its children, whose records follow it;
//                leaf: 0x8000 | keyIndex (bits 0-12)
//                      | 0x2000 if skipNumericOptions | 0x4000 if completeScheme
//   count word   every non-root node has one (a leaf's stays 0)
//
// Positions are given depth first: the root's count word, its children's
// records, then for each child in ch order its count word, its children's
// records and, recursively, their subtrees. Length: 1 + 3 * (non-root nodes).
// Limits of the format: fewer than 32768 words (positions are signed 16-bit)
// and fewer than 8192 keys (13 bits of a leaf's info word); Finalise refuses
// a tree beyond them and Write never writes one.
//
// Block (version byte 2): version, n (u32), n words (u16 LE), keys (list of
// wide strings).
//
// Use: AddPattern for every pattern, then Finalise, then Write. A manager
// that was Read holds only words and keys (no tree). One thread at a time;
// Finalise may be cut short from another thread through the stop event.
#ifndef VELA_DATAOBJECTS_PROXY_PATTERNS_H_
#define VELA_DATAOBJECTS_PROXY_PATTERNS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vela {

class MemoryFile;
namespace platform {
class StopLatch;
}

// One pattern as the tag reader gathers it.
struct ProxyPattern {
  std::u16string startsWith;
  std::u16string urlIsValueOfKey;
  bool skipNumericOptions = false;
  bool completeScheme = false;
};

class ProxyPatternMgr {
 public:
  static constexpr uint8_t kVersion = 2;
  // The most words and keys the format can address.
  static constexpr size_t kMaxWords = 0x7FFF;
  static constexpr size_t kMaxKeys = 0x1FFF;
  // The words are 1 + 3 per non-root node: a tree of more nodes can never be
  // written, so it stops growing there.
  static constexpr size_t kMaxNodes = (kMaxWords - 1) / 3;

  static constexpr uint16_t kLeafFlag = 0x8000;
  static constexpr uint16_t kCompleteSchemeFlag = 0x4000;
  static constexpr uint16_t kSkipNumericOptionsFlag = 0x2000;
  static constexpr uint16_t kKeyIndexMask = 0x1FFF;

  // Message numbers of the manager's traces (module ids::kProxyPatterns).
  static constexpr uint16_t kEmptyPrefix = 1;
  static constexpr uint16_t kNodeAllocationFailed = 2;
  static constexpr uint16_t kWrongVersion = 3;
  static constexpr uint16_t kCapacityExceeded = 4;

  struct Node {
    std::vector<Node*> children;  // insertion order until Finalise sorts them
    uint16_t ch = 0;              // the code unit on the edge into the node
    int16_t pos = -1;             // index of the node's record in words
    int16_t childPos = -1;        // index of the node's child-count word
    uint16_t keyIndex = 0xFFFF;   // key of the pattern that created the node
    uint8_t skipNumericOptions = 0;
    uint8_t completeScheme = 0;
  };

  ProxyPatternMgr() = default;
  virtual ~ProxyPatternMgr() = default;
  ProxyPatternMgr(const ProxyPatternMgr&) = delete;
  ProxyPatternMgr& operator=(const ProxyPatternMgr&) = delete;
  ProxyPatternMgr(ProxyPatternMgr&&) = default;
  ProxyPatternMgr& operator=(ProxyPatternMgr&&) = default;

  // Makes the root on the first call, interns the lower-cased key name
  // (first appearance decides its index) and inserts the prefix, unchanged,
  // with the pattern's key index and switches. Out of memory is reported as
  // an exception record (source "DataObjects\ProxyPatterns").
  void AddPattern(const ProxyPattern& pattern);

  // Walks the tree from the root along `prefix` (up to an embedded zero),
  // appending the nodes that are missing with `keyIndex` and the switches; a
  // node on the path that exists keeps its own. An empty prefix inserts
  // nothing, traces an error and returns true; a failed allocation traces an
  // error and returns false, keeping the nodes made so far. Needs a root.
  // Once the tree holds kMaxNodes nodes and the path needs another, nothing
  // more is inserted, by this call or any later one (addError() says why,
  // and Finalise fails with it); the result is then false.
  bool InsertPath(std::u16string_view prefix, uint16_t keyIndex, bool completeScheme,
                  bool skipNumericOptions);

  // Sorts the tree, assigns positions and fills words. False without a root,
  // when `stop` (null: never) says stopped before a step (a stop before
  // the fill leaves words zeroed and still returns true), on out of memory,
  // or when the tree or the key table exceeds a limit of the format: words
  // is then empty and finaliseError() names the list and the limit.
  bool Finalise(platform::StopLatch* stop);

  // False after a report ("ProxyPatternMgr::Write") when a put or the block
  // fails, or when words or keys exceed the limits of the format.
  bool Write(MemoryFile* file) const;
  // Fills words and keys (the tree is released). False after an error trace
  // on another version byte; false after a report ("ProxyPatternMgr::Read")
  // when a get or the block fails.
  bool Read(MemoryFile* file);

  // Releases the tree, empties words and keys.
  void Clear();

  bool HasRoot() const { return !nodes_.empty(); }
  const Node* root() const { return nodes_.empty() ? nullptr : &nodes_.front(); }
  const std::vector<uint16_t>& words() const { return words_; }
  const std::vector<std::u16string>& keys() const { return keys_; }
  // Why the last Finalise failed on a limit of the format; empty otherwise.
  const std::u16string& finaliseError() const { return finaliseError_; }
  // Why the tree stopped growing; empty while it grows.
  const std::u16string& addError() const { return addError_; }

 private:
  struct ChildKey {
    const Node* parent;
    uint16_t ch;
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildKeyHash {
    size_t operator()(const ChildKey& k) const;
  };

  Node* Root() { return &nodes_.front(); }
  uint16_t InternKey(const std::u16string& key);
  bool CheckCapacity();
  void SortChildren();
  size_t AssignPositions();
  void Fill();

  std::deque<Node> nodes_;  // nodes_[0] is the root; pointers stay valid
  std::unordered_map<ChildKey, Node*, ChildKeyHash> childIndex_;
  std::vector<uint16_t> words_;
  std::vector<std::u16string> keys_;
  std::unordered_map<std::u16string, uint32_t> keyIndex_;  // key -> first index
  std::u16string finaliseError_;
  std::u16string addError_;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_PROXY_PATTERNS_H_
