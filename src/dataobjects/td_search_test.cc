/*
 * Checks the arrays and byte sections of the word and letter searches against values worked out by
 * hand. A typical test adds a few texts, calls Build with a null stop, and compares array().
 * Round-trip tests turn a built search into bytes with Written and feed them to a fresh search
 * through ReadPayload. The expected sizes follow from one rule: the root costs one element, its
 * child count, and every other node three, its pair in the parent's block and its own count. Limit
 * tests take the largest input that fits and the next one up.
 */
#include "dataobjects/td_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "platform/sync.h"
#include "testing/test_util.h"
#include "text/city_hash.h"

namespace vela {
namespace {

using testing::ReadPayload;
using testing::Written;

// Takes ints so that a computed value, such as an array size, can stand beside literals. Each
// entry is cut to its low 8 bits, so it must lie within 0 to 255.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

TEST(TDWordSearchTest, SecureLoginFlattensToTenElements) {
  TDWordSearch search;
  search.AddWords(u"secure login", 3);
  ASSERT_TRUE(search.Build(nullptr));
  // An inner node's info packs the word's length in the low 8 bits and the position of its child
  // block above: "secure" has 6 letters and its block is at 3, so 6 | 3 << 8 = 0x306. The end node
  // has length 0 and identifier 3, so 0 | 3 << 8 | 0x80000000 = 0x80000300.
  const TDWordArray expected = {
      1, CityHash64("secure"), 0x306,       // root block; child block at 3
      1, CityHash64("login"),  0x605,       // secure's block; login's at 6
      1, 0,                    0x80000300,  // login's block: the end node
      0,                                    // the end node's empty block
  };
  EXPECT_EQ(search.array(), expected);
}

TEST(TDWordSearchTest, PhrasesShareTheirPrefixAndKeepTheFirstIdentifier) {
  TDWordSearch once;
  // Capitals and the doubled space must vanish in tokenising, or the hashes would differ from
  // those of the plain phrase below.
  once.AddWords(u"Secure  Login", 3);
  TDWordSearch twice;
  twice.AddWords(u"secure login", 3);
  twice.AddWords(u"SECURE LOGIN", 9);  // already present: adds nothing
  ASSERT_TRUE(once.Build(nullptr));
  ASSERT_TRUE(twice.Build(nullptr));
  EXPECT_EQ(once.array(), twice.array());

  TDWordSearch branched;
  branched.AddWords(u"secure login", 3);
  // Both words of the prefix exist or are not needed, so this add creates a single node, the end
  // node below "secure".
  branched.AddWords(u"secure", 4);
  ASSERT_TRUE(branched.Build(nullptr));
  const TDWordArray& a = branched.array();
  // secure now has two children, the end node (hash 0) sorted first.
  ASSERT_EQ(a[3], 2u);
  // Index 3 is where secure's block starts, because the root has one child and its block takes 1 +
  // 2 elements. An end node has key 0, which no unsigned hash can sort before.
  EXPECT_EQ(a[4], 0u);
  EXPECT_EQ(a[5], 0x80000400u);  // phrase "secure" ends here with its own id
  EXPECT_EQ(a[6], CityHash64("login"));
}

TEST(TDWordSearchTest, ChildrenAreSortedByUnsignedHash) {
  TDWordSearch search;
  const char16_t* words[] = {u"alpha", u"bravo", u"charlie", u"delta", u"echo", u"foxtrot"};
  for (uint32_t i = 0; i < 6; ++i) search.AddWords(words[i], i);
  ASSERT_TRUE(search.Build(nullptr));
  const TDWordArray& a = search.array();
  ASSERT_EQ(a[0], 6u);
  // Child i of the root, counted from 0, has its key at 2i + 1, so each step compares neighbouring
  // keys. The elements are uint64_t: a signed sort would put hashes with the top bit set first and
  // fail here. Strictly less also rules out a duplicate key.
  for (int i = 1; i < 6; ++i) EXPECT_LT(a[2 * i - 1], a[2 * i + 1]) << i;
}

TEST(TDWordSearchTest, WithoutAddsBuildFailsAndWritesAnEmptySection) {
  TDWordSearch search;
  EXPECT_FALSE(search.Build(nullptr));
  // A missing root is no capacity failure, so buildError() stays empty and Write is still allowed.
  // The section is then 1 version byte, 4 count bytes and 4 reserved bytes, all zero but the
  // first.
  EXPECT_TRUE(search.buildError().empty());
  EXPECT_EQ(Written(search), Bytes({2, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TDWordSearchTest, StopRequestLeavesTheArrayAlone) {
  TDWordSearch search;
  search.AddWords(u"a b", 1);
  platform::Event stop;
  stop.Signal();
  platform::StopLatch latch(&stop);
  EXPECT_FALSE(search.Build(&latch));
  EXPECT_TRUE(search.array().empty());
  // Resetting the event does not revive the latch that saw it signalled, so each new attempt needs
  // a latch of its own.
  stop.Reset();
  EXPECT_FALSE(search.Build(&latch)) << "a stop once seen stays seen";
  platform::StopLatch next(&stop);
  EXPECT_TRUE(search.Build(&next));
  // The tree survived both stopped builds: a, b and the end node give 1 + 3 * 3 = 10 elements.
  EXPECT_EQ(search.array().size(), 10u);
}

TEST(TDWordSearchTest, WriteThenReadGivesBackTheSection) {
  TDWordSearch search;
  search.AddWords(u"secure login", 3);
  search.AddWords(u"online banking (c)", 7);
  ASSERT_TRUE(search.Build(nullptr));
  const std::vector<uint8_t> bytes = Written(search);
  // Version byte, 4-byte count, 8 bytes per element, 4-byte reserved value.
  ASSERT_EQ(bytes.size(), 1 + 4 + 8 * search.array().size() + 4);
  EXPECT_EQ(bytes[0], 2);

  TDWordSearch read;
  ASSERT_TRUE(ReadPayload(bytes, [&](MemoryFile* f) { return read.Read(f); }));
  EXPECT_EQ(read.array(), search.array());
  EXPECT_EQ(read.reserved(), 0u);
  // Read restores the array but no tree, so this search can be written again, as the next check
  // does, but not built.
  EXPECT_FALSE(read.HasRoot());
  EXPECT_EQ(Written(read), bytes);
}

TEST(TDWordSearchTest, ReadRefusesOtherVersionsAndDamagedSections) {
  TDWordSearch search;
  search.AddWords(u"secure login", 3);
  ASSERT_TRUE(search.Build(nullptr));
  const std::vector<uint8_t> bytes = Written(search);
  for (uint8_t version : {0, 1, 3}) {
    std::vector<uint8_t> other = bytes;
    other[0] = version;
    testing::ReportCapture reports;
    TDWordSearch read;
    EXPECT_FALSE(ReadPayload(other, [&](MemoryFile* f) { return read.Read(f); })) << +version;
    EXPECT_TRUE(reports.Errors().empty());  // another version is refused silently
  }
  // Every proper prefix must fail, from the empty one to the one that lacks just the last byte of
  // the reserved value. Unlike a foreign version, a truncated section is reported.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    testing::ReportCapture reports;
    TDWordSearch read;
    EXPECT_FALSE(ReadPayload(prefix, [&](MemoryFile* f) { return read.Read(f); })) << n;
    EXPECT_TRUE(reports.Has(u"TDWordSearch::Read", kReadWriteError)) << n;
  }
  // A count far beyond the bytes left is refused before anything is sized.
  std::vector<uint8_t> huge = Bytes({2, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});
  TDWordSearch read;
  // The count bytes are little-endian, 0x7FFFFFFF elements of 8 bytes or nearly 16 GiB, while only
  // four bytes follow.
  EXPECT_FALSE(ReadPayload(huge, [&](MemoryFile* f) { return read.Read(f); }));
  EXPECT_TRUE(read.array().empty());
}

// A phrase of n equal words is a chain; word i's child block lies at 3i, so
// the last inner node's block is at 3n.
TEST(TDWordSearchTest, ChildPositionsBeyondFifteenBitsAreRefused) {
  // 3 * 10922 = 32766 still fits in 15 bits; 3 * 10923 = 32769 does not.
  struct Case {
    int words;
    bool fits;
  } cases[] = {{10922, true}, {10923, false}};
  for (const Case& c : cases) {
    std::u16string phrase;
    for (int i = 0; i < c.words; ++i) phrase += i ? u" a" : u"a";
    TDWordSearch search;
    search.AddWords(phrase, 1);
    EXPECT_EQ(search.Build(nullptr), c.fits) << c.words;
    if (c.fits) {
      EXPECT_TRUE(search.buildError().empty());
      // Word i, counted from 1, has its info at 3i - 1. The last word is one letter long and its
      // child block is at 32766 = 0x7FFE; the mask drops the bits above those two fields.
      EXPECT_EQ(search.array()[3 * c.words - 1] & 0xFFFFFF, 1u | (0x7FFEu << 8));
    } else {
      EXPECT_TRUE(search.array().empty());
      EXPECT_NE(search.buildError().find(u"TDWordSearch"), std::u16string::npos);
      EXPECT_NE(search.buildError().find(u"32767"), std::u16string::npos);
      // While an error is set, Write must fail before it puts a single byte into the file.
      MemoryFile file(MemoryFile::Mode::kWrite);
      EXPECT_FALSE(search.Write(&file));
      EXPECT_TRUE(file.data().empty());
    }
  }
}

// Every inner node's child block takes three elements at least, so a tree
// of more than 10,922 inner nodes can never be built: it stops growing there
// and its Build fails, whatever is added afterwards.
TEST(TDWordSearchTest, ATreeThatCanNeverBeBuiltStopsGrowing) {
  TDWordSearch search;
  // Every word is a separate child of the root with its own end node below, so each adds one inner
  // node and the loop ends exactly at the limit.
  for (size_t i = 0; i < TDWordSearch::kMaxInnerNodes; ++i) {
    const std::string word = "w" + std::to_string(i);
    search.AddWords(std::u16string(word.begin(), word.end()), 1);
  }
  // An empty addError() does not promise a successful Build. Here the root block alone takes 1 + 2
  // * 10922 = 21845 elements, which pushes later child blocks past 32767; the adds count only
  // inner nodes.
  EXPECT_TRUE(search.addError().empty());
  // "one" would be inner node 10,923, the first that the add has to refuse.
  search.AddWords(u"one more", 1);
  EXPECT_NE(search.addError().find(u"32767"), std::u16string::npos);
  EXPECT_FALSE(search.Build(nullptr));
  EXPECT_EQ(search.buildError(), search.addError());
  EXPECT_TRUE(search.array().empty());
  MemoryFile file(MemoryFile::Mode::kWrite);
  EXPECT_FALSE(search.Write(&file));
  // Clear drops the error along with the tree, so the same object can be filled and built anew.
  search.Clear();
  EXPECT_TRUE(search.addError().empty());
  search.AddWords(u"again", 1);
  EXPECT_TRUE(search.Build(nullptr));
}

TEST(TDWordSearchTest, IdentifiersBeyondTwentyThreeBitsAreRefused) {
  TDWordSearch fits;
  fits.AddWords(u"a", TDWordSearch::kMaxIdentifier);
  ASSERT_TRUE(fits.Build(nullptr));
  // For one word the leaf's info is at 5: the root block takes 0 to 2, and the word's block holds
  // its count at 3 and the end node's pair at 4 and 5. One identifier higher, 0x800000 << 8, would
  // run into the leaf bit 0x80000000.
  EXPECT_EQ(fits.array()[5], 0x80000000u | (TDWordSearch::kMaxIdentifier << 8));

  TDWordSearch tooLarge;
  tooLarge.AddWords(u"a", TDWordSearch::kMaxIdentifier + 1);
  EXPECT_FALSE(tooLarge.Build(nullptr));
  EXPECT_NE(tooLarge.buildError().find(u"8388607"), std::u16string::npos);
}

TEST(TDWordSearchTest, ClearReleasesEverything) {
  TDWordSearch search;
  search.AddWords(u"secure login", 3);
  ASSERT_TRUE(search.Build(nullptr));
  search.Clear();
  EXPECT_FALSE(search.HasRoot());
  EXPECT_TRUE(search.array().empty());
  EXPECT_FALSE(search.Build(nullptr));
  search.AddWords(u"login", 1);
  ASSERT_TRUE(search.Build(nullptr));
  // One word and its end node: 1 + 3 * 2 = 7 elements.
  EXPECT_EQ(search.array().size(), 7u);
}

// Enough phrases and strings that the index of children grows several
// times, the search moved half-way: what is already there, added again
// after the move, adds nothing, and the arrays are those of searches built
// in one piece.
TEST(TDSearchTest, ManyAddsAcrossAMoveFindWhatIsThere) {
  std::vector<std::u16string> texts;
  // The texts vary with i modulo 26, 5 and 7, a pattern that repeats only after 910 steps, so all
  // 400 are distinct and the second half is really new to the moved searches.
  for (int i = 0; i < 400; ++i) {
    texts.push_back(u"brand " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u" sign " +
                    std::u16string(1 + i % 5, static_cast<char16_t>(u'k' + i % 7)));
  }
  TDWordSearch words;
  TDLetterSearch letters;
  TDWordSearch wordsOnce;
  TDLetterSearch lettersOnce;
  for (size_t i = 0; i < texts.size(); ++i) {
    wordsOnce.AddWords(texts[i], static_cast<uint32_t>(i));
    lettersOnce.Add(texts[i], static_cast<uint16_t>(i));
    if (i < texts.size() / 2) {
      words.AddWords(texts[i], static_cast<uint32_t>(i));
      letters.Add(texts[i], static_cast<uint16_t>(i));
    }
  }
  // The child index finds children by the address of their parent, so a move must keep the nodes
  // where they are. Moving the deque hands over its storage and does that.
  TDWordSearch movedWords = std::move(words);
  TDLetterSearch movedLetters = std::move(letters);
  for (size_t i = 0; i < texts.size(); ++i) {
    // The first half again, under other identifiers: already present.
    movedWords.AddWords(texts[i], static_cast<uint32_t>(i < texts.size() / 2 ? i + 1000 : i));
    // An add that wrongly replaced an existing identifier would leave i + 1000 in a leaf and make
    // the arrays differ below.
    movedLetters.Add(texts[i], static_cast<uint16_t>(i < texts.size() / 2 ? i + 1000 : i));
  }
  ASSERT_TRUE(wordsOnce.Build(nullptr));
  ASSERT_TRUE(lettersOnce.Build(nullptr));
  ASSERT_TRUE(movedWords.Build(nullptr));
  ASSERT_TRUE(movedLetters.Build(nullptr));
  EXPECT_EQ(movedWords.array(), wordsOnce.array());
  EXPECT_EQ(movedLetters.array(), lettersOnce.array());
}

TEST(TDLetterSearchTest, AbFlattensToTenElements) {
  TDLetterSearch search;
  search.Add(u"ab", 5);
  ASSERT_TRUE(search.Build(nullptr));
  // Here an inner node's info is the bare position of its child block, with no length: 3 for a, 6
  // for b. The leaf is 5 | 0x8000.
  const TDLetterArray expected = {1, 0x0061, 3, 1, 0x0062, 6, 1, 0, 0x8005, 0};
  EXPECT_EQ(search.array(), expected);
}

TEST(TDLetterSearchTest, LettersFoldAndStringsShareTheirPrefix) {
  TDLetterSearch search;
  search.Add(u"ab", 5);
  search.Add(u"AB", 6);  // folded: already present
  ASSERT_TRUE(search.Build(nullptr));
  const TDLetterArray expected = {1, 0x0061, 3, 1, 0x0062, 6, 1, 0, 0x8005, 0};
  EXPECT_EQ(search.array(), expected);

  search.Add(u"A", 7);  // "a" ends too: an end node beside b, sorted first
  search.Add(u"\u00C4", 8);  // non-ASCII letters are not folded
  // A second Build lays out the whole tree again, so positions move: a's block goes from 3 to 5
  // because the root now has two children. Six non-root nodes give 1 + 3 * 6 = 19 elements.
  ASSERT_TRUE(search.Build(nullptr));
  const TDLetterArray grown = {
      2, 0x0061, 5, 0x00C4, 15,  // root: a, Ä
      2, 0, 0x8007, 0x0062, 11,  // a: the end of "a", then b
      0,                         // the end node of "a"
      1, 0, 0x8005,              // b: the end of "ab"
      0,                         // its end node
      1, 0, 0x8008,              // Ä: the end of "Ä"
      0,
  };
  EXPECT_EQ(search.array(), grown);
}

TEST(TDLetterSearchTest, WithoutAddsBuildFailsAndWritesAnEmptySection) {
  TDLetterSearch search;
  EXPECT_FALSE(search.Build(nullptr));
  // This format has no reserved value, so the empty section is 5 bytes, and reading it succeeds
  // with an empty array.
  EXPECT_EQ(Written(search), Bytes({1, 0, 0, 0, 0}));
  TDLetterSearch read;
  EXPECT_TRUE(ReadPayload(Bytes({1, 0, 0, 0, 0}), [&](MemoryFile* f) { return read.Read(f); }));
  EXPECT_TRUE(read.array().empty());
}

TEST(TDLetterSearchTest, StopRequestBeforeBuildFails) {
  TDLetterSearch search;
  search.Add(u"ab", 5);
  // An auto-reset event loses its signal to the first successful wait, so Build must look without
  // waiting or others would miss the stop.
  platform::Event stop(/*manualReset=*/false, /*initiallySignalled=*/true);
  platform::StopLatch latch(&stop);
  EXPECT_FALSE(search.Build(&latch));
  EXPECT_TRUE(search.array().empty());
  EXPECT_TRUE(stop.Peek()) << "the build only looks";
}

TEST(TDLetterSearchTest, WriteThenReadGivesBackTheSection) {
  TDLetterSearch search;
  search.Add(u"ab", 5);
  search.Add(u"abc", 6);
  search.Add(u"xyz", 7);
  ASSERT_TRUE(search.Build(nullptr));
  const std::vector<uint8_t> bytes = Written(search);
  ASSERT_EQ(bytes.size(), 1 + 4 + 2 * search.array().size());
  // The three strings make 9 non-root nodes and so 28 elements, a count that fits in its lowest
  // byte. The root's child count 2 and the key of a follow, 2 bytes each, low byte first.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 9),
            Bytes({1, static_cast<int>(search.array().size()), 0, 0, 0, 2, 0, 0x61, 0}));

  TDLetterSearch read;
  ASSERT_TRUE(ReadPayload(bytes, [&](MemoryFile* f) { return read.Read(f); }));
  EXPECT_EQ(read.array(), search.array());
  EXPECT_EQ(Written(read), bytes);

  for (uint8_t version : {0, 2}) {
    std::vector<uint8_t> other = bytes;
    other[0] = version;
    TDLetterSearch refused;
    EXPECT_FALSE(ReadPayload(other, [&](MemoryFile* f) { return refused.Read(f); }));
  }
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    TDLetterSearch truncated;
    EXPECT_FALSE(ReadPayload(prefix, [&](MemoryFile* f) { return truncated.Read(f); })) << n;
  }
}

// One string of n letters needs 3n + 4 elements.
TEST(TDLetterSearchTest, ArraysBeyondSixteenBitPositionsAreRefused) {
  // 3 * 10921 + 4 = 32767 is exactly the limit; one letter more needs 32770.
  struct Case {
    size_t letters;
    bool fits;
  } cases[] = {{10921, true}, {10922, false}};
  for (const Case& c : cases) {
    TDLetterSearch search;
    search.Add(std::u16string(c.letters, u'q'), 1);
    EXPECT_EQ(search.Build(nullptr), c.fits) << c.letters;
    if (c.fits) {
      EXPECT_EQ(search.array().size(), TDLetterSearch::kMaxElements);
      // The last element is the end node's empty block, so its info, 1 | 0x8000, is the one
      // before.
      EXPECT_EQ(search.array()[search.array().size() - 2], 0x8001);
    } else {
      EXPECT_TRUE(search.array().empty());
      EXPECT_NE(search.buildError().find(u"TDLetterSearch"), std::u16string::npos);
      EXPECT_NE(search.buildError().find(u"32767"), std::u16string::npos);
      MemoryFile file(MemoryFile::Mode::kWrite);
      EXPECT_FALSE(search.Write(&file));
      EXPECT_TRUE(file.data().empty());
    }
  }
}

TEST(TDLetterSearchTest, ATreeThatCanNeverBeBuiltStopsGrowing) {
  TDLetterSearch search;
  // In full this string would need 3,000,004 elements; the add gives up at the node limit part-way
  // through, with no Build needed to set the error.
  search.Add(std::u16string(1000000, u'q'), 1);
  EXPECT_NE(search.addError().find(u"32767"), std::u16string::npos);
  search.Add(u"r", 1);  // nothing more is added
  EXPECT_FALSE(search.Build(nullptr));
  EXPECT_EQ(search.buildError(), search.addError());
  EXPECT_TRUE(search.array().empty());
  search.Clear();
  search.Add(u"r", 1);
  EXPECT_TRUE(search.Build(nullptr));
}

TEST(TDLetterSearchTest, IdentifiersBeyondFifteenBitsAreRefused) {
  TDLetterSearch fits;
  fits.Add(u"a", 0x7FFF);
  ASSERT_TRUE(fits.Build(nullptr));
  // 0x7FFF | 0x8000 = 0xFFFF. The next identifier, 0x8000, is the leaf bit itself and would read
  // back as 0.
  EXPECT_EQ(fits.array()[5], 0xFFFF);

  TDLetterSearch tooLarge;
  tooLarge.Add(u"a", 0x8000);
  EXPECT_FALSE(tooLarge.Build(nullptr));
  EXPECT_NE(tooLarge.buildError().find(u"32767"), std::u16string::npos);
}

}  // namespace
}  // namespace vela
