/*
 * Exercises a manager that collects prefix patterns into a tree, flattens the tree into 16-bit
 * words next to a table of keys, and stores both as one block. The expected arrays spell out the
 * layout: a child count, then a letter and an info word per child, with n nodes below the root
 * taking 1 + 3n words. Patterns must be added before Finalise, which produces the words that Write
 * stores. Other tests drive stop requests, the word and key limits, damaged input and reuse after
 * Clear, and watch the trace messages to tell which function reported a failure.
 */
#include "dataobjects/proxy_patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "platform/sync.h"
#include "testing/test_util.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {
namespace {

// Narrows the shared capture to the messages of the proxy pattern module, so that tests pass just
// a message number. Count here hides the base version, which is why the body names the base
// explicitly.
class TraceCapture : public testing::TraceCapture {
 public:
  size_t Count(uint16_t number) const {
    return testing::TraceCapture::Count(trace::ids::kProxyPatterns, number);
  }
  size_t Reports(const std::u16string& function) const { return testing::CountReports(messages, function); }
};

// Both switches default to false, so a test names them only when the flag bits of a leaf matter.
ProxyPattern Pattern(std::u16string startsWith, std::u16string key, bool skipNumericOptions = false,
                     bool completeScheme = false) {
  return ProxyPattern{std::move(startsWith), std::move(key), skipNumericOptions, completeScheme};
}

using testing::ReadPayload;
using testing::Written;

// "Url" and "url" fold to one key at index 0, so both leaves carry 0x8000, the leaf bit plus key
// 0. Node a's info word 3 is the index of its child count 2, and the two closing zeros are the
// counts of b and c. Three nodes give 1 + 3 * 3 = 10 words.
TEST(ProxyPatternsTest, TwoLeavesUnderOneNodeShareTheLowerCasedKey) {
  ProxyPatternMgr manager;
  manager.AddPattern(Pattern(u"ab", u"Url"));
  manager.AddPattern(Pattern(u"ac", u"url"));
  ASSERT_TRUE(manager.Finalise(nullptr));
  EXPECT_EQ(manager.keys(), std::vector<std::u16string>{u"url"});
  EXPECT_EQ(manager.words(),
            (std::vector<uint16_t>{1, 97, 3, 2, 98, 0x8000, 99, 0x8000, 0, 0}));
}

// The pattern for "ab" loses its leaf when "abc" extends it: b's info word becomes an index, so
// key 0 and its switch no longer show in the words. The key itself stays in the table, which is
// why "second" has index 1 and c reads 0x8000 | 0x4000 | 1 = 0xC001.
TEST(ProxyPatternsTest, OnlyLeavesCarryKeyAndSwitches) {
  ProxyPatternMgr manager;
  manager.AddPattern(Pattern(u"ab", u"first", /*skipNumericOptions=*/true));
  manager.AddPattern(Pattern(u"abc", u"second", false, /*completeScheme=*/true));
  ASSERT_TRUE(manager.Finalise(nullptr));
  // a -> b -> c; b has a child, so its info word is the index of its count.
  EXPECT_EQ(manager.words(), (std::vector<uint16_t>{1, 'a', 3, 1, 'b', 6, 1, 'c', 0xC001, 0}));
  EXPECT_EQ(manager.keys(), (std::vector<std::u16string>{u"first", u"second"}));

  // With both switches set and key 0, the info word is 0x8000 | 0x4000 | 0x2000 = 0xE000.
  ProxyPatternMgr flags;
  flags.AddPattern(Pattern(u"x", u"k", true, true));
  ASSERT_TRUE(flags.Finalise(nullptr));
  EXPECT_EQ(flags.words(), (std::vector<uint16_t>{1, 'x', 0xE000, 0}));
}

// Siblings are ordered by code unit, so A (65) precedes b (98) and Z (90) precedes a (97),
// whatever the order of adding. Key indices still follow the order of adding, hence 0x8001 for A
// and 0x8000 for the last leaf.
TEST(ProxyPatternsTest, SiblingsAreSortedAndPositionsGoDepthFirst) {
  ProxyPatternMgr manager;
  manager.AddPattern(Pattern(u"ba", u"k0"));
  manager.AddPattern(Pattern(u"A", u"k1"));  // prefixes keep their case
  manager.AddPattern(Pattern(u"bZ", u"k2"));
  ASSERT_TRUE(manager.Finalise(nullptr));
  // Root: A (leaf), b -> {Z, a}.
  EXPECT_EQ(manager.words(), (std::vector<uint16_t>{
                                 2, 'A', 0x8001, 'b', 6,  // root count, records A and b
                                 0,                       // A's count
                                 2, 'Z', 0x8002, 'a', 0x8000,  // b's count and records
                                 0, 0,                    // counts of Z and a
                             }));
  EXPECT_EQ(manager.words().size(), 1u + 3u * 4u);
}

// The block length 9 is one version byte, a four-byte word count and a four-byte key count. The
// version byte is 2 and both counts are zero.
TEST(ProxyPatternsTest, NoPatternsGivesNoRootAndAnEmptyBlock) {
  ProxyPatternMgr manager;
  EXPECT_FALSE(manager.Finalise(nullptr));
  EXPECT_FALSE(manager.HasRoot());
  EXPECT_EQ(Written(manager), (std::vector<uint8_t>{9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// An empty prefix still creates the root and enters its lower-cased key. The tree has no children
// then, so the words are a lone root count of 0.
TEST(ProxyPatternsTest, EmptyPrefixInsertsNothingButTraces) {
  ProxyPatternMgr manager;
  TraceCapture capture;
  manager.AddPattern(Pattern(u"", u"Key"));
  EXPECT_EQ(capture.Count(ProxyPatternMgr::kEmptyPrefix), 1u);
  ASSERT_TRUE(manager.HasRoot());
  EXPECT_TRUE(manager.root()->children.empty());
  EXPECT_EQ(manager.keys(), std::vector<std::u16string>{u"key"});
  ASSERT_TRUE(manager.Finalise(nullptr));
  EXPECT_EQ(manager.words(), std::vector<uint16_t>{0});
  // A prefix ends at an embedded zero.
  EXPECT_TRUE(manager.InsertPath(std::u16string(u"q\0r", 3), 0, false, false));
  // Finalise may run again after more insertions and replaces the earlier words. The r behind the
  // zero is dropped, so q is a leaf with key index 0.
  ASSERT_TRUE(manager.Finalise(nullptr));
  EXPECT_EQ(manager.words(), (std::vector<uint16_t>{1, 'q', 0x8000, 0}));
}

// The latch remembers the stop even after the event is reset, so a retry needs a new latch. A
// stopped Finalise leaves the tree usable: the same two nodes later give 1 + 3 * 2 = 7 words.
TEST(ProxyPatternsTest, FinaliseWithStopSignalledLeavesWordsEmpty) {
  ProxyPatternMgr manager;
  manager.AddPattern(Pattern(u"ab", u"url"));
  platform::Event stop;
  stop.Signal();
  platform::StopLatch latch(&stop);
  EXPECT_FALSE(manager.Finalise(&latch));
  EXPECT_TRUE(manager.words().empty());
  stop.Reset();
  EXPECT_FALSE(manager.Finalise(&latch)) << "a stop once seen stays seen";
  platform::StopLatch next(&stop);
  EXPECT_TRUE(manager.Finalise(&next));
  EXPECT_EQ(manager.words().size(), 7u);
}

// Reading replaces the manager's contents: the "old" pattern added beforehand is gone, and no tree
// exists afterwards, only words and keys. Writing the result again must give the same bytes.
TEST(ProxyPatternsTest, WriteThenReadGivesBackWordsAndKeys) {
  ProxyPatternMgr original;
  original.AddPattern(Pattern(u"http://redirect.example/?u=", u"U", true));
  original.AddPattern(Pattern(u"http://redirect.example/go", u"target", false, true));
  original.AddPattern(Pattern(u"https://t.example/ü", u"dest"));
  ASSERT_TRUE(original.Finalise(nullptr));

  const std::vector<uint8_t> bytes = Written(original);
  ProxyPatternMgr read;
  read.AddPattern(Pattern(u"old", u"old"));
  ASSERT_TRUE(ReadPayload(bytes, &read));
  EXPECT_EQ(read.words(), original.words());
  EXPECT_EQ(read.keys(), original.keys());
  EXPECT_FALSE(read.HasRoot());
  EXPECT_EQ(Written(read), bytes);

  // Keys that were read are found again by later patterns.
  read.AddPattern(Pattern(u"z", u"TARGET"));
  EXPECT_EQ(read.keys().size(), original.keys().size());
}

TEST(ProxyPatternsTest, ReadRefusesOtherVersionsAndDamage) {
  ProxyPatternMgr source;
  source.AddPattern(Pattern(u"ab", u"url"));
  ASSERT_TRUE(source.Finalise(nullptr));
  std::vector<uint8_t> bytes = Written(source);

  std::vector<uint8_t> otherVersion = bytes;
  // Bytes 0 to 3 hold the block length, so the version byte sits at offset 4.
  otherVersion[4] = 3;
  {
    TraceCapture capture;
    ProxyPatternMgr read;
    EXPECT_FALSE(ReadPayload(otherVersion, &read));
    EXPECT_EQ(capture.Count(ProxyPatternMgr::kWrongVersion), 1u);
  }
  // Cuts the section at each possible length, from no bytes to one short of the whole. The capture
  // is created anew per length, so exactly one report of Read must come from each attempt.
  for (size_t length = 0; length < bytes.size(); ++length) {
    TraceCapture capture;
    ProxyPatternMgr read;
    EXPECT_FALSE(ReadPayload(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length), &read))
        << "length " << length;
    EXPECT_EQ(capture.Reports(u"ProxyPatternMgr::Read"), 1u) << "length " << length;
  }
}

TEST(ProxyPatternsTest, TreeBeyondTheWordLimitIsRefused) {
  // One chain of n nodes needs 1 + 3n words; 10922 nodes give 32767.
  ProxyPatternMgr fits;
  fits.AddPattern(Pattern(std::u16string(10922, u'a'), u"k"));
  ASSERT_TRUE(fits.Finalise(nullptr));
  EXPECT_EQ(fits.words().size(), 32767u);
  EXPECT_TRUE(fits.finaliseError().empty());

  // One node more needs 1 + 3 * 10923 = 32770 words, past the limit of 32767. The failure leaves
  // no words, and its text must name the structure, the unit and the limit.
  ProxyPatternMgr tooMany;
  tooMany.AddPattern(Pattern(std::u16string(10923, u'a'), u"k"));
  TraceCapture capture;
  EXPECT_FALSE(tooMany.Finalise(nullptr));
  EXPECT_TRUE(tooMany.words().empty());
  EXPECT_NE(tooMany.finaliseError().find(u"Proxy patterns"), std::u16string::npos);
  EXPECT_NE(tooMany.finaliseError().find(u"words"), std::u16string::npos);
  EXPECT_NE(tooMany.finaliseError().find(u"32767"), std::u16string::npos);
  EXPECT_EQ(capture.Count(ProxyPatternMgr::kCapacityExceeded), 1u);
}

// A prefix far beyond the word limit is already refused while it is being added. From then on
// insertions fail and Finalise passes the same error on; Clear is what removes it.
TEST(ProxyPatternsTest, ATreeThatCanNeverBeWrittenStopsGrowing) {
  ProxyPatternMgr patterns;
  patterns.AddPattern(Pattern(std::u16string(1000000, u'p'), u"k"));
  EXPECT_NE(patterns.addError().find(u"32767"), std::u16string::npos);
  patterns.AddPattern(Pattern(u"q", u"k"));
  EXPECT_FALSE(patterns.InsertPath(u"r", 0, false, false));
  EXPECT_FALSE(patterns.Finalise(nullptr));
  EXPECT_EQ(patterns.finaliseError(), patterns.addError());
  patterns.Clear();
  EXPECT_TRUE(patterns.addError().empty());
}

// Keys are limited separately from words: p and its 8191 children take 1 + 3 * 8192 = 24577 words,
// well within the word limit. Only the next new key makes Finalise fail, and the words from the
// earlier success are then gone.
TEST(ProxyPatternsTest, KeyTableBeyondItsLimitIsRefused) {
  ProxyPatternMgr manager;
  for (int i = 0; i < 8191; ++i) {
    manager.AddPattern(Pattern(u"p" + std::u16string(1, static_cast<char16_t>(0x100 + i)),
                               u"key" + std::u16string(1, static_cast<char16_t>(0x100 + i))));
  }
  ASSERT_TRUE(manager.Finalise(nullptr));
  // The last leaf carries key index 8190 in its 13 bits.
  EXPECT_EQ(manager.words()[4 + 2 * 8190 + 1], 0x8000 | 8190);

  manager.AddPattern(Pattern(u"q", u"one more"));
  EXPECT_FALSE(manager.Finalise(nullptr));
  EXPECT_TRUE(manager.words().empty());
  EXPECT_NE(manager.finaliseError().find(u"keys"), std::u16string::npos);
  EXPECT_NE(manager.finaliseError().find(u"8191"), std::u16string::npos);
}

TEST(ProxyPatternsTest, WriteRefusesWordsBeyondTheLimit) {
  // A section holding 32768 words reads, but is never written again.
  std::vector<uint8_t> payload;
  // The length covers the version byte, the word count, two bytes per word and a four-byte key
  // count: 1 + 4 + 65536 + 4 = 65545.
  const uint32_t n = 32768;
  const uint32_t length = 1 + 4 + 2 * n + 4;
  for (int b = 0; b < 4; ++b) payload.push_back(static_cast<uint8_t>(length >> (8 * b)));
  payload.push_back(2);
  for (int b = 0; b < 4; ++b) payload.push_back(static_cast<uint8_t>(n >> (8 * b)));
  payload.resize(payload.size() + 2 * n + 4, 0);
  ProxyPatternMgr manager;
  ASSERT_TRUE(ReadPayload(payload, &manager));
  ASSERT_EQ(manager.words().size(), n);

  MemoryFile file(MemoryFile::Mode::kWrite);
  TraceCapture capture;
  EXPECT_FALSE(manager.Write(&file));
  // The refusal comes before any byte is put, so the file stays empty.
  EXPECT_TRUE(file.data().empty());
  EXPECT_EQ(capture.Reports(u"ProxyPatternMgr::Write"), 1u);
}

TEST(ProxyPatternsTest, ClearReleasesEverything) {
  ProxyPatternMgr manager;
  manager.AddPattern(Pattern(u"ab", u"Url"));
  ASSERT_TRUE(manager.Finalise(nullptr));
  manager.Clear();
  EXPECT_FALSE(manager.HasRoot());
  EXPECT_TRUE(manager.words().empty());
  EXPECT_TRUE(manager.keys().empty());
  // Key numbering starts afresh after Clear: "other" gets index 0, as the info word 0x8000 shows.
  manager.AddPattern(Pattern(u"c", u"other"));
  ASSERT_TRUE(manager.Finalise(nullptr));
  EXPECT_EQ(manager.keys(), std::vector<std::u16string>{u"other"});
  EXPECT_EQ(manager.words(), (std::vector<uint16_t>{1, 'c', 0x8000, 0}));
}

}  // namespace
}  // namespace vela
