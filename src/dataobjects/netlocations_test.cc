#include "dataobjects/netlocations.h"
#include "dataobjects/netlocations_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "platform/sync.h"
#include "testing/test_util.h"
#include "text/city_hash.h"
#include "text/string_utilities.h"
#include "trace/message_ids.h"

namespace vela {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

uint64_t H(std::string_view s) { return CityHash64(s); }

NetLocationEntry Entry(uint32_t type, std::u16string value, std::u16string target = u"") {
  NetLocationEntry e;
  e.type = type;
  e.value = std::move(value);
  e.associatedDomain = std::move(target);
  return e;
}

// "*.l1.l2...": a wildcard text of "*" and `count` labels, every fifth
// a pattern.
std::u16string Labels(size_t count) {
  std::u16string text = u"*";
  for (size_t i = 1; i <= count; ++i) {
    const std::string label = (i % 5 == 0 ? "p*" : "l") + std::to_string(i);
    text += u'.';
    text.append(label.begin(), label.end());
  }
  return text;
}

NetLocations Cleared() {
  NetLocations n;
  n.Clear();
  return n;
}

std::vector<uint8_t> Written(const NetLocations& n) {
  MemoryFile file(MemoryFile::Mode::kWrite);
  EXPECT_TRUE(n.Write(&file));
  return file.data();
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The tail of every fresh block: targets ["*!*"] and patterns ["*!*"], scrambled.
void PutPlaceholderLists(std::vector<uint8_t>* out) {
  PutU32(out, 1);
  PutU32(out, 6);
  for (char c : std::string("*!*")) {
    out->push_back(static_cast<uint8_t>(c) ^ kStringMask);
    out->push_back(0 ^ kStringMask);
  }
  PutU32(out, 1);
  PutU32(out, 3);
  for (char c : std::string("*!*")) out->push_back(static_cast<uint8_t>(c) ^ kStringMask);
}

std::vector<uint8_t> Block(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  PutU32(&out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Loads `payload` (a database without its file code) into a reading container.
class Loaded {
 public:
  explicit Loaded(const std::vector<uint8_t>& payload) : file_(MemoryFile::Mode::kRead) {
    std::string bytes = "\xFD\xFF\xFF\xFF";
    bytes.append(payload.begin(), payload.end());
    testing::WriteFile(dir_.Join("db.dat"), bytes);
    EXPECT_TRUE(file_.LoadFile(dir_.Join("db.dat")));
  }
  MemoryFile* file() { return &file_; }

 private:
  testing::TempDir dir_;
  MemoryFile file_;
};

TEST(NetLocationsTest, ClearedObjectWritesEmptyArraysAndPlaceholders) {
  std::vector<uint8_t> payload = {4};
  for (int i = 0; i < 6; ++i) PutU32(&payload, 0);  // four record arrays, two info arrays
  PutPlaceholderLists(&payload);
  EXPECT_THAT(Written(Cleared()), ElementsAreArray(Block(payload)));
}

TEST(NetLocationsTest, FinalisedEmptyObjectHasSingleZeroInfoArrays) {
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Finalise(0, nullptr));
  EXPECT_THAT(n.hostnameInfo(), ElementsAre(0u));
  EXPECT_THAT(n.domainInfo(), ElementsAre(0u));

  std::vector<uint8_t> payload = {4};
  for (int i = 0; i < 4; ++i) PutU32(&payload, 0);
  for (int i = 0; i < 2; ++i) {
    PutU32(&payload, 1);
    PutU64(&payload, 0);
  }
  PutPlaceholderLists(&payload);
  EXPECT_THAT(Written(n), ElementsAreArray(Block(payload)));
}

TEST(NetLocationsTest, UrlRecordHashesLowerCasedTextWithItsLength) {
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, u"Example.COM/a")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationFullUrl, u"http://A.b/", u"Group")));
  EXPECT_THAT(n.urlLocations(), ElementsAre(HashLocation{H("example.com/a"), 0x800D0000}));
  EXPECT_THAT(n.fullUrlLocations(),
              ElementsAre(HashLocation{H("http://a.b/"), 0x800B0000 | 0x20000000 | 1}));
  // URLs are never marked numeric, host names and domains are.
  ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, u"1.2.3.4")));
  EXPECT_EQ(n.urlLocations().back().info, 0x80070000u);
}

TEST(NetLocationsTest, NumericHostNamesAndDomains) {
  struct Case {
    uint32_t type;
    std::u16string text;
    bool numeric;
  };
  const Case cases[] = {
      {kNetLocationHostname, u"10.0.0.1", true},
      {kNetLocationHostname, u"10.0.0.1a", false},
      {kNetLocationDomain, u"192.168.0.1", true},
      {kNetLocationDomain, u"", true},
      {kNetLocationDomain, u"a.example", false},
  };
  for (const Case& c : cases) {
    NetLocations n = Cleared();
    ASSERT_TRUE(n.Add(Entry(c.type, c.text)));
    const auto& list = c.type == kNetLocationHostname ? n.hostnameLocations() : n.domainLocations();
    ASSERT_EQ(list.size(), 1u);
    const uint64_t length = c.text.size();
    EXPECT_EQ(list[0].info, 0x80000000 | (length << 16) | (c.numeric ? 0x10000000 : 0))
        << std::string(c.text.begin(), c.text.end());
  }
}

TEST(NetLocationsTest, EntriesWithTheSameTargetShareOneIndex) {
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"a.com", u"Bank")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationHostname, u"b.com", u"Other")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, u"c.com/x", u"Bank")));
  EXPECT_THAT(n.targets(), ElementsAre(u"*!*", u"Bank", u"Other"));
  EXPECT_EQ(n.domainLocations()[0].info, 0x80050000u | 0x20000000 | 1);
  EXPECT_EQ(n.hostnameLocations()[0].info, 0x80050000u | 0x20000000 | 2);
  EXPECT_EQ(n.urlLocations()[0].info, 0x80070000u | 0x20000000 | 1);
  // Targets compare exactly, case included.
  EXPECT_EQ(n.InternTarget(u"bank"), 3u);
  EXPECT_EQ(n.InternTarget(u"Bank"), 1u);
}

// A run of entries with one target (a safe-list group) takes the target
// met last without the index: the index it has in the list, also once a
// read or a clear has replaced the targets.
TEST(NetLocationsTest, ARunOfEntriesWithOneTargetTakesItsIndexInTheList) {
  NetLocations other = Cleared();
  ASSERT_TRUE(other.Add(Entry(kNetLocationDomain, u"x.example", u"Other")));
  ASSERT_TRUE(other.Add(Entry(kNetLocationDomain, u"y.example", u"Bank")));
  Loaded loaded(Written(other));

  // In n the target met last has an index that the list read below does
  // not reach.
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, u"a.example/x", u"First")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, u"b.example/x", u"Second")));
  for (const char16_t* value : {u"a.example", u"b.example", u"c.example"}) {
    ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, value, u"Bank")));
  }
  ASSERT_TRUE(n.Add(Entry(kNetLocationHostname, u"d.example", u"Bank")));
  ASSERT_TRUE(n.AddDomain(u"e.example", u"Bank", false));
  EXPECT_THAT(n.targets(), ElementsAre(u"*!*", u"First", u"Second", u"Bank"));
  for (const HashLocation& r : n.domainLocations()) EXPECT_EQ(r.info & 0x2000FFFF, 0x20000003u);
  EXPECT_EQ(n.hostnameLocations()[0].info & 0x2000FFFF, 0x20000003u);

  ASSERT_TRUE(n.Read(loaded.file()));
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"f.example", u"Bank")));
  EXPECT_EQ(n.domainLocations().back().info & 0x2000FFFF, 0x20000002u);
  EXPECT_THAT(n.targets(), ElementsAre(u"*!*", u"Other", u"Bank"));

  n.Clear();
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"g.example", u"Other")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"h.example", u"Bank")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"i.example", u"Bank")));
  EXPECT_THAT(n.targets(), ElementsAre(u"*!*", u"Other", u"Bank"));
  EXPECT_EQ(n.domainLocations()[2].info & 0x2000FFFF, 0x20000002u);
}

TEST(NetLocationsTest, TargetsWhoseHashesShareTheirHighHalfKeepTheirOwnIndexes) {
  // The index keeps only the high half of a target's hash: these two texts
  // of the same length have the same high half, so one is found past the
  // other, before and after a write and a read, deferred or not.
  const std::u16string first = u"target-170845";
  const std::u16string second = u"target-187796";
  ASSERT_EQ(TextIndex::Hash(first) >> 32, TextIndex::Hash(second) >> 32);
  NetLocations n = Cleared();
  n.BeginDeferredTargets();
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"a.example", first)));
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"b.example", second)));
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"c.example", first)));
  n.EndDeferredTargets();
  EXPECT_THAT(n.targets(), ElementsAre(u"*!*", first, second));
  EXPECT_EQ(n.domainLocations()[2].info & 0xFFFF, 1u);
  EXPECT_EQ(n.InternTarget(second), 2u);
  Loaded loaded(Written(n));
  NetLocations read = Cleared();
  ASSERT_TRUE(read.Read(loaded.file()));
  EXPECT_EQ(read.InternTarget(second), 2u);
  EXPECT_EQ(read.InternTarget(first), 1u);
  EXPECT_EQ(read.InternTarget(u"target-000000"), 3u);
}

TEST(NetLocationsTest, TargetsInAndBeyondTheIndexSlotAreFoundByTheirWholeText) {
  // ASCII targets of up to 20 units are confirmed from the index's slot,
  // the others from the list: texts that differ in their last unit, in a
  // unit beyond ASCII or by one unit of length each keep their own index,
  // as built and as rebuilt from a read list.
  const std::u16string targets[] = {
      u"brand0000.example.co",   // 20 units: in the slot
      u"brand0000.example.cn",   // the same but its last unit
      u"brand0000.example.com",  // 21 units: in the list
      u"brand0000.example.coo",  // the same but its last unit
      u"brand0000.example.c",
      u"br\u00E4nd.example",     // beyond ASCII: in the list
      u"brand.example",
      u"br\u0161nd.example",     // narrowed to the same bytes as "brand"
      u"x",
  };
  NetLocations n = Cleared();
  for (size_t i = 0; i < std::size(targets); ++i) ASSERT_EQ(n.InternTarget(targets[i]), i + 1);
  Loaded loaded(Written(n));
  NetLocations read = Cleared();
  ASSERT_TRUE(read.Read(loaded.file()));
  for (NetLocations* list : {&n, &read}) {
    for (size_t i = 0; i < std::size(targets); ++i) EXPECT_EQ(list->InternTarget(targets[i]), i + 1);
    EXPECT_EQ(list->InternTarget(u"brand0000.example.cx"), std::size(targets) + 1);
  }
}

TEST(NetLocationsTest, NetworkEntryIsOnlyKept) {
  NetLocations n = Cleared();
  NetLocationEntry e = Entry(kNetLocationNetwork, u"x");
  e.rangeStart = 0x0A000000;
  e.rangeEnd = 0x0A0000FF;
  ASSERT_TRUE(n.Add(e));
  ASSERT_TRUE(n.Finalise(0, nullptr));
  EXPECT_THAT(n.entries(), ElementsAre(e));
  EXPECT_TRUE(n.urlLocations().empty() && n.fullUrlLocations().empty() &&
              n.hostnameLocations().empty() && n.domainLocations().empty());
  EXPECT_THAT(n.domainInfo(), ElementsAre(0u));
  EXPECT_THAT(n.targets(), ElementsAre(u"*!*"));
}

TEST(NetLocationsTest, StarDomainBecomesTreePath) {
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"*.Example.com")));
  EXPECT_TRUE(n.domainLocations().empty());
  ASSERT_TRUE(n.Finalise(0, nullptr));
  // "*" at 1, its block at 3 with "example" at 4, whose block at 6 holds "com".
  EXPECT_THAT(n.domainInfo(),
              ElementsAre(1u, 0u, 3u, 1u, H("example"), 6u, 1u, H("com"), 0x80000000u));
  EXPECT_THAT(n.hostnameInfo(), ElementsAre(0u));
}

TEST(NetLocationsTest, WildcardLabelsArePatterns) {
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"a*b.example.com", u"T")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationHostname, u"A*B.org")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationHostname, u"x**y.net")));
  EXPECT_THAT(n.patterns(), ElementsAre("*!*", "a*b", "x**y"));
  EXPECT_THAT(n.multiStar(), ElementsAre(false, false, true));
  ASSERT_TRUE(n.Finalise(0, nullptr));

  // The domain tree: pattern 1 on top, then example, then com (a leaf with
  // target 1).
  EXPECT_THAT(n.domainInfo(), ElementsAre(1u, 0u, 0x40010000u | 3, 1u, H("example"), 6u, 1u,
                                          H("com"), 0x80000000u | 1));
  // The host-name tree: patterns 1 and 2 on top, sorted by pattern; the
  // second carries the multi-star bit.
  EXPECT_THAT(n.hostnameInfo(),
              ElementsAre(2u, 0u, 0x40010000u | 5, 0u, 0x40020000u | 0x08000000 | 8, 1u, H("org"),
                          0x80000000u, 1u, H("net"), 0x80000000u));
}

// Each label with "*" keeps the index it was first given, however its
// pattern is found again: "a*xb" and "a*yb" share their length and ends, and
// a list that met patterns under other indexes reads a list whose patterns
// are in another order.
TEST(NetLocationsTest, PatternsMetAgainKeepTheirIndexes) {
  const auto rootPatterns = [](const NetLocations& n) {
    std::vector<uint32_t> found;
    for (const uint32_t r : n.hostnameTrees().roots()) found.push_back(n.hostnameTrees().node(r).pattern);
    std::sort(found.begin(), found.end());
    return found;
  };
  NetLocations written = Cleared();
  for (const char16_t* text : {u"a*yb.c", u"q*.c", u"a*xb.c"}) ASSERT_TRUE(written.Add(Entry(kNetLocationHostname, text)));
  ASSERT_TRUE(written.Finalise(0, nullptr));
  Loaded loaded(Written(written));

  NetLocations n = Cleared();
  for (const char16_t* text : {u"a*xb.c", u"a*yb.c", u"a*xb.d", u"q*.c", u"a*yb.e", u"a*xb.f"}) {
    ASSERT_TRUE(n.Add(Entry(kNetLocationHostname, text)));
  }
  EXPECT_THAT(n.patterns(), ElementsAre("*!*", "a*xb", "a*yb", "q*"));
  EXPECT_THAT(rootPatterns(n), ElementsAre(1u, 2u, 3u));
  ASSERT_EQ(n.hostnameTrees().size(), 9u);  // three roots, six leaves

  ASSERT_TRUE(n.Read(loaded.file()));
  ASSERT_THAT(n.patterns(), ElementsAre("*!*", "a*yb", "q*", "a*xb"));
  for (const char16_t* text : {u"a*xb.g", u"a*yb.g", u"q*.g"}) ASSERT_TRUE(n.Add(Entry(kNetLocationHostname, text)));
  EXPECT_THAT(n.patterns(), ElementsAre("*!*", "a*yb", "q*", "a*xb"));
  EXPECT_THAT(rootPatterns(n), ElementsAre(1u, 2u, 3u));
}

TEST(NetLocationsTest, LongerDomainTurnsLeafIntoInnerNode) {
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"*.example.com", u"First")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"*.example.com.au", u"Second")));
  // A sequence that ends at an existing node adds nothing.
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"*.example", u"Third")));
  ASSERT_TRUE(n.Finalise(0, nullptr));
  EXPECT_THAT(n.domainInfo(), ElementsAre(1u, 0u, 3u, 1u, H("example"), 6u, 1u, H("com"), 9u, 1u,
                                          H("au"), 0x80000000u | 2));
}

TEST(NetLocationsTest, NodesKeepTargetAndNumericOfTheirCreator) {
  NetLocations n = Cleared();
  n.KeepTreePositions();
  ASSERT_TRUE(n.Add(Entry(kNetLocationHostname, u"*.10.1", u"Num")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationHostname, u"*.10.x", u"Other")));
  ASSERT_TRUE(n.Finalise(0, nullptr));
  const NetLocationTree& tree = n.hostnameTrees();
  ASSERT_EQ(tree.roots().size(), 1u);
  const NetLocationTreeNode& star = tree.node(tree.roots()[0]);
  EXPECT_TRUE(star.numeric);
  EXPECT_EQ(star.target, 1u);
  const std::vector<uint32_t> underStar = tree.Children(tree.roots()[0]);
  ASSERT_EQ(underStar.size(), 1u);
  const std::vector<uint32_t> underTen = tree.Children(underStar[0]);
  ASSERT_EQ(underTen.size(), 2u);
  for (uint32_t c : underTen) {
    const NetLocationTreeNode& leaf = tree.node(c);
    const bool isOne = leaf.hash == H("1");
    EXPECT_EQ(leaf.numeric, isOne);
    EXPECT_EQ(n.hostnameInfo()[tree.PairPosition(c) + 1],
              isOne ? 0x90000000u | 1 : 0x80000000u | 2);
  }
}

// Every position is fixed before any block is placed: the blocks of the
// children of "*" follow its own block, depth first.
TEST(NetLocationsTest, BlocksArePlacedDepthFirstInSortedOrder) {
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"*.c.d")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"*.a.b")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"p*.q")));
  ASSERT_TRUE(n.Finalise(0, nullptr));

  const bool aFirst = H("a") < H("c");
  const uint64_t first = aFirst ? H("a") : H("c");
  const uint64_t second = aFirst ? H("c") : H("a");
  const uint64_t firstLeaf = aFirst ? H("b") : H("d");
  const uint64_t secondLeaf = aFirst ? H("d") : H("b");
  EXPECT_THAT(n.domainInfo(),
              ElementsAre(2u,                              // "*" and "p*" on top
                          0u, 5u, 0u, 0x40010000u | 16,     // pairs at 1 and 3
                          2u, first, 10u, second, 13u,      // block of "*" at 5
                          1u, firstLeaf, 0x80000000u,       // block at 10
                          1u, secondLeaf, 0x80000000u,      // block at 13
                          1u, H("q"), 0x80000000u));        // block of "p*" at 16
}

std::u16string Numbered(std::u16string prefix, int i) {
  for (char c : std::to_string(i)) prefix.push_back(static_cast<char16_t>(c));
  return prefix;
}

TEST(NetLocationsTest, EqualHashesKeepTheOrderOfTheirAdds) {
  // A small array, and one large enough for the bucketed sort of large ones.
  for (int count : {300, 20000}) {
    NetLocations n = Cleared();
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, Numbered(u"site.com/", i))));
      if (i % 10 == 0) {
        ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, u"dup.com", Numbered(u"t", i / 10))));
      }
    }
    EXPECT_FALSE(n.HasDuplicates());  // before sorting, duplicates are not neighbours
    ASSERT_TRUE(n.Finalise(0, nullptr));
    std::vector<uint64_t> dupTargets;
    for (size_t i = 0; i < n.urlLocations().size(); ++i) {
      if (i > 0) {
        ASSERT_LE(n.urlLocations()[i - 1].hash, n.urlLocations()[i].hash);
      }
      if (n.urlLocations()[i].hash == H("dup.com")) {
        dupTargets.push_back(n.urlLocations()[i].info & 0xFFFF);
      }
    }
    ASSERT_EQ(dupTargets.size(), static_cast<size_t>(count / 10));
    for (size_t i = 0; i < dupTargets.size(); ++i) ASSERT_EQ(dupTargets[i], i + 1) << count;

    testing::ReportCapture capture;
    EXPECT_TRUE(n.HasDuplicates());
    int duplicateTraces = 0;
    for (const trace::Message& m : capture.messages()) {
      if (m.messageId == trace::ids::kNetLocations && m.level == trace::Level::kError) ++duplicateTraces;
    }
    EXPECT_EQ(duplicateTraces, 1);  // only the URL array has duplicates
  }
}

bool ByHash(const HashLocation& a, const HashLocation& b) { return a.hash < b.hash; }

// A stop seen by the first check leaves every step undone, whatever the
// event does next: an auto-reset event keeps its signal (the checks only
// look), and a stop that an earlier step of the compile saw stays seen after
// the event was reset.
TEST(NetLocationsTest, AStopLeavesEveryStepUndone) {
  struct Case {
    const char* what;
    bool manualReset;
    bool seenEarlier;  // latched before, the event reset since
  };
  for (const Case& c : {Case{"manual reset", true, false}, Case{"auto reset", false, false},
                        Case{"seen earlier, reset since", false, true}}) {
    SCOPED_TRACE(c.what);
    NetLocations n = Cleared();
    for (const char16_t* name : {u"a", u"b", u"c", u"d", u"e", u"f"}) {
      ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, std::u16string(name) + u".com/page")));
      ASSERT_TRUE(n.Add(Entry(kNetLocationHostname, std::u16string(name) + u".host")));
    }
    ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"*.a.com")));
    const HashLocationArray urls = n.urlLocations();
    const HashLocationArray hosts = n.hostnameLocations();
    ASSERT_FALSE(std::is_sorted(urls.begin(), urls.end(), ByHash));
    ASSERT_FALSE(std::is_sorted(hosts.begin(), hosts.end(), ByHash));

    platform::Event stop(c.manualReset, true);
    platform::StopLatch latch(&stop);
    if (c.seenEarlier) {
      ASSERT_TRUE(latch.Check());
      stop.Reset();
    }
    EXPECT_TRUE(n.Finalise(5, &latch));
    EXPECT_EQ(n.urlLocations(), urls);
    EXPECT_EQ(n.hostnameLocations(), hosts);
    EXPECT_TRUE(n.domainInfo().empty());
    EXPECT_TRUE(n.hostnameInfo().empty());
    EXPECT_EQ(stop.Peek(), !c.seenEarlier) << "the checks only look";
  }
}

TEST(NetLocationsTest, FinaliseWithoutAStopDoesEveryStep) {
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, u"b.com")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, u"a.com")));
  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"*.a.com")));
  platform::Event idle(true, false);
  platform::StopLatch latch(&idle);
  EXPECT_TRUE(n.Finalise(5, &latch));
  EXPECT_LT(n.urlLocations()[0].hash, n.urlLocations()[1].hash);
  EXPECT_EQ(n.domainInfo()[0], 1u);
  EXPECT_THAT(n.hostnameInfo(), ElementsAre(0u));
}

NetLocations Populated() {
  NetLocations n = Cleared();
  n.Add(Entry(kNetLocationUrl, u"example.com/a", u"Bank"));
  n.Add(Entry(kNetLocationFullUrl, u"http://example.com/login"));
  n.Add(Entry(kNetLocationHostname, u"10.0.0.1"));
  n.Add(Entry(kNetLocationHostname, u"*.host.net", u"Host"));
  n.Add(Entry(kNetLocationDomain, u"shop.example"));
  n.Add(Entry(kNetLocationDomain, u"a*b.example.com", u"Bank"));
  n.Finalise(0, nullptr);
  return n;
}

TEST(NetLocationsTest, WriteThenReadGivesBackWhatWasWritten) {
  const NetLocations original = Populated();
  const std::vector<uint8_t> bytes = Written(original);

  Loaded loaded(bytes);
  NetLocations read = Cleared();
  ASSERT_TRUE(read.Read(loaded.file()));
  EXPECT_EQ(read.urlLocations(), original.urlLocations());
  EXPECT_EQ(read.fullUrlLocations(), original.fullUrlLocations());
  EXPECT_EQ(read.hostnameLocations(), original.hostnameLocations());
  EXPECT_EQ(read.domainLocations(), original.domainLocations());
  EXPECT_EQ(read.hostnameInfo(), original.hostnameInfo());
  EXPECT_EQ(read.domainInfo(), original.domainInfo());
  EXPECT_EQ(read.targets(), original.targets());
  EXPECT_EQ(read.patterns(), original.patterns());
  EXPECT_THAT(Written(read), ElementsAreArray(bytes));
}

// A read list's targets and patterns are found again by the adds that
// follow, as in the list that was written.
TEST(NetLocationsTest, AddsAfterAReadFindTheTargetsAndPatternsRead) {
  Loaded loaded(Written(Populated()));
  NetLocations read = Cleared();
  ASSERT_TRUE(read.Read(loaded.file()));
  const WideStringList targets = read.targets();
  const std::vector<std::string> patterns = read.patterns();
  EXPECT_EQ(read.InternTarget(u"Host"), Populated().InternTarget(u"Host"));
  EXPECT_EQ(read.InternTarget(u"Bank"), Populated().InternTarget(u"Bank"));
  ASSERT_TRUE(read.AddDomain(u"a*b.other.example", u"Bank", false));
  EXPECT_EQ(read.targets(), targets);
  EXPECT_EQ(read.patterns(), patterns);
  EXPECT_EQ(read.InternTarget(u"New"), targets.size());
}

TEST(NetLocationsTest, WrittenSizeIsWhatWriteAppends) {
  NetLocations n = Cleared();
  EXPECT_EQ(n.WrittenSize(), Written(n).size());
  n.Add(Entry(kNetLocationUrl, u"a.example/x", u"t\u00e9.example"));
  n.AddDomain(u"*.w.example", u"", false);
  n.AddDomain(u"x*y.example", u"other.example", true);
  n.AddDomain(u"host.example", u"", true);
  ASSERT_TRUE(n.Finalise(0, nullptr));
  EXPECT_EQ(n.WrittenSize(), Written(n).size());
}

TEST(NetLocationsTest, WrongVersionIsRefusedWithoutReport) {
  std::vector<uint8_t> bytes = Written(Populated());
  bytes[4] = 5;  // the version byte follows the block length
  Loaded loaded(bytes);
  testing::ReportCapture capture;
  NetLocations read = Cleared();
  EXPECT_FALSE(read.Read(loaded.file()));
  EXPECT_TRUE(capture.Errors().empty());
}

TEST(NetLocationsTest, DamagedBlocksAreRefusedWithReports) {
  const std::vector<uint8_t> bytes = Written(Populated());
  // Every truncation of the block's payload (its length field kept) fails.
  for (size_t cut = 5; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> shortened(bytes.begin(), bytes.begin() + cut);
    const uint32_t length = static_cast<uint32_t>(cut - 4);
    for (int i = 0; i < 4; ++i) shortened[i] = static_cast<uint8_t>(length >> (8 * i));
    Loaded loaded(shortened);
    NetLocations read = Cleared();
    EXPECT_FALSE(read.Read(loaded.file())) << "cut at " << cut;
  }
  // A record count far beyond the data is refused before anything is sized.
  std::vector<uint8_t> huge = bytes;
  huge[5] = huge[6] = huge[7] = huge[8] = 0xFF;
  Loaded loaded(huge);
  testing::ReportCapture capture;
  NetLocations read = Cleared();
  EXPECT_FALSE(read.Read(loaded.file()));
  EXPECT_TRUE(capture.Has(u"NetLocations::ReadHashLocations", kReadWriteError));
  EXPECT_TRUE(capture.Has(u"NetLocations::Read", kReadWriteError));
}

// Writes nothing and names the limit: a database whose fields overflow is
// never produced.
void ExpectRefusedToWrite(const NetLocations& n) {
  MemoryFile file(MemoryFile::Mode::kWrite);
  EXPECT_FALSE(n.Write(&file));
  EXPECT_TRUE(file.data().empty());
}

TEST(NetLocationsTest, TooManyTargetsFailWithTheLimitNamed) {
  NetLocations n = Cleared();
  n.SetName("blockList");
  for (uint32_t i = 1; i < 0x10000; ++i) {
    ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, u"a.com", u"t" + std::u16string(1, char16_t(i))
                                                          + std::u16string(1, char16_t(i >> 8)))))
        << i;
  }
  EXPECT_EQ(n.targets().size(), 0x10000u);
  EXPECT_TRUE(n.error().empty());
  EXPECT_FALSE(n.Add(Entry(kNetLocationDomain, u"b.com", u"one too many")));
  EXPECT_THAT(n.error(), HasSubstr("blockList"));
  EXPECT_THAT(n.error(), HasSubstr("target index 0x10000"));
  EXPECT_THAT(n.error(), HasSubstr("65535"));
  EXPECT_TRUE(n.domainLocations().empty());
  EXPECT_FALSE(n.Finalise(0, nullptr));
  ExpectRefusedToWrite(n);
  n.Clear();
  EXPECT_TRUE(n.error().empty());
}

TEST(NetLocationsTest, TooManyPatternsFailWithTheLimitNamed) {
  NetLocations n = Cleared();
  for (uint32_t i = 1; i < 0x800; ++i) {
    ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"p" + std::u16string(1, char16_t(0x100 + i)) + u"*.com")));
  }
  EXPECT_FALSE(n.Add(Entry(kNetLocationHostname, u"last*.com")));
  EXPECT_THAT(n.error(), HasSubstr("pattern index 0x800"));
  EXPECT_THAT(n.error(), HasSubstr("multi-star"));
  ExpectRefusedToWrite(n);
}

// A database may list more patterns than a tree node can name; an add
// that meets one beyond the limit fails as a new pattern there would, and
// keeps nothing.
TEST(NetLocationsTest, AReadPatternBeyondTheLimitFailsAtItsAdd) {
  std::vector<uint8_t> payload = {4};
  for (int i = 0; i < 6; ++i) PutU32(&payload, 0);
  PutU32(&payload, 1);  // targets: the placeholder
  PutU32(&payload, 6);
  for (char c : std::string("*!*")) {
    payload.push_back(static_cast<uint8_t>(c) ^ kStringMask);
    payload.push_back(0 ^ kStringMask);
  }
  std::vector<std::string> patterns = {"*!*"};
  for (uint32_t i = 1; i <= 0x800; ++i) patterns.push_back("q" + std::to_string(i) + "*");
  PutU32(&payload, static_cast<uint32_t>(patterns.size()));
  for (const std::string& text : patterns) {
    PutU32(&payload, static_cast<uint32_t>(text.size()));
    for (char c : text) payload.push_back(static_cast<uint8_t>(c) ^ kStringMask);
  }
  Loaded loaded(Block(payload));
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Read(loaded.file()));
  ASSERT_EQ(n.patterns(), patterns);
  ASSERT_TRUE(n.AddDomain(u"q2047*.example", u"", false));  // index 0x7FF: the last that fits
  EXPECT_FALSE(n.AddDomain(u"x.q2048*.example", u"", false));
  EXPECT_THAT(n.error(), HasSubstr("pattern index 0x800"));
  EXPECT_EQ(n.domainTrees().size(), 2u);
  EXPECT_EQ(n.patterns(), patterns);
}

TEST(NetLocationsTest, TooLongTextFailsWithTheLimitNamed) {
  NetLocations n = Cleared();
  ASSERT_TRUE(n.Add(Entry(kNetLocationUrl, std::u16string(0xFFF, u'a'))));
  EXPECT_EQ(n.urlLocations()[0].info, 0x8FFF0000u);
  EXPECT_FALSE(n.Add(Entry(kNetLocationHostname, std::u16string(0x1000, u'a'))));
  EXPECT_THAT(n.error(), HasSubstr("4096 bytes"));
  ExpectRefusedToWrite(n);
}

TEST(NetLocationsTest, RoomForEntriesEndsAtTheListLimit) {
  NetLocations n = Cleared();
  n.SetName("trustedDomainSites");
  EXPECT_TRUE(n.HasRoomFor(kMaxListEntries));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"a.example")));
  EXPECT_TRUE(n.HasRoomFor(kMaxListEntries - 3));
  EXPECT_TRUE(n.error().empty());
  EXPECT_FALSE(n.HasRoomFor(kMaxListEntries - 2));
  EXPECT_THAT(n.error(), HasSubstr("trustedDomainSites"));
  EXPECT_THAT(n.error(), HasSubstr("16777216"));
  EXPECT_EQ(n.entries().size(), 3u);
  ExpectRefusedToWrite(n);
  n.Clear();
  EXPECT_FALSE(n.HasRoomFor(UINT64_MAX));
}

TEST(NetLocationsTest, WildcardChildPositionBeyondPatternBitsFailsFinalise) {
  NetLocations n = Cleared();
  n.SetName("safeList");
  // "*" sorts before the pattern node, so its 40,000 children push the
  // pattern node's block beyond 0xFFFF.
  for (int i = 0; i < 40000; ++i) {
    ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"*.l" + std::u16string(1, char16_t(0x100 + i)))));
  }
  NetLocations fits = n;
  ASSERT_TRUE(fits.Finalise(0, nullptr));

  ASSERT_TRUE(n.Add(Entry(kNetLocationDomain, u"a*.b")));
  EXPECT_FALSE(n.Finalise(0, nullptr));
  EXPECT_THAT(n.error(), HasSubstr("safeList: domain tree"));
  EXPECT_THAT(n.error(), HasSubstr("pattern bits"));
  ExpectRefusedToWrite(n);
}

// Each node as its key, target, flag and children in their list's order.
std::vector<std::vector<uint64_t>> Nodes(const NetLocationTree& tree) {
  std::vector<std::vector<uint64_t>> nodes;
  for (uint32_t i = 0; i < tree.size(); ++i) {
    const NetLocationTreeNode& n = tree.node(i);
    std::vector<uint64_t> node = {n.hash, n.pattern, n.target, n.numeric, n.childCount};
    for (uint32_t c : tree.Children(i)) node.push_back(c);
    nodes.push_back(node);
  }
  return nodes;
}

// Adds the same entries to two lists, the second with deferred target
// lookups; every Add must answer the same.
void AddToBoth(NetLocations* direct, NetLocations* deferred, const NetLocationEntry& entry) {
  const bool added = direct->Add(entry);
  EXPECT_EQ(deferred->Add(entry), added) << "entry " << direct->entries().size();
}

void ExpectSameLists(const NetLocations& a, const NetLocations& b) {
  EXPECT_EQ(a.urlLocations(), b.urlLocations());
  EXPECT_EQ(a.fullUrlLocations(), b.fullUrlLocations());
  EXPECT_EQ(a.hostnameLocations(), b.hostnameLocations());
  EXPECT_EQ(a.domainLocations(), b.domainLocations());
  EXPECT_EQ(a.targets(), b.targets());
  EXPECT_EQ(a.patterns(), b.patterns());
  EXPECT_EQ(Nodes(a.hostnameTrees()), Nodes(b.hostnameTrees()));
  EXPECT_EQ(Nodes(a.domainTrees()), Nodes(b.domainTrees()));
  EXPECT_EQ(a.hostnameTrees().roots(), b.hostnameTrees().roots());
  EXPECT_EQ(a.domainTrees().roots(), b.domainTrees().roots());
  EXPECT_EQ(a.error(), b.error());
}

TEST(NetLocationsTest, DeferredTargetLookupsGiveTheSameLists) {
  // Every type, repeated and new targets, entries without a target, and
  // wildcard entries (their walks deferred too) between the others: of a
  // few labels, sharing the upper ones, with patterns, and now and then one
  // of more labels than a deferred walk keeps (walked at once).
  NetLocations direct = Cleared();
  NetLocations deferred = Cleared();
  deferred.BeginDeferredTargets();
  uint32_t seed = 7;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t type = (seed >> 8) % 4;
    const std::u16string target =
        (seed >> 12) % 10 == 0 ? u"" : u"t" + std::u16string(1, char16_t(u'a' + (seed >> 16) % 26)) +
                                           std::u16string(1, char16_t(u'a' + (seed >> 21) % 26));
    std::u16string value = u"h" + std::u16string(1, char16_t(u'a' + i % 26)) +
                           std::u16string(1, char16_t(u'a' + i / 26 % 26)) + u".com";
    if ((seed >> 24) % 3 == 0 && (type == kNetLocationDomain || type == kNetLocationHostname)) {
      const std::u16string upper = (seed >> 26) % 2 == 0 ? u"*." : u"a*b.";
      value = (seed >> 27) % 8 == 0 ? value + u"." + Labels(70) : upper + value;
    }
    AddToBoth(&direct, &deferred, Entry(type, value, target));
    if (i == 1500) {
      EXPECT_EQ(deferred.InternTarget(u"tzz"), direct.InternTarget(u"tzz"));
    }
  }
  // A copy taken while lookups are deferred completes on its own.
  NetLocations copy = deferred;
  copy.EndDeferredTargets();
  deferred.EndDeferredTargets();
  ExpectSameLists(direct, deferred);
  ExpectSameLists(direct, copy);
  ASSERT_TRUE(direct.Finalise(0, nullptr));
  ASSERT_TRUE(deferred.Finalise(0, nullptr));
  EXPECT_EQ(Written(direct), Written(deferred));
}

// An add given the normalised text builds what Add builds of the entry, and
// refuses what Add refuses: records and their shape, tree paths (with
// patterns), targets, the kept entries, the first error.
TEST(NetLocationsTest, AnAddGivenTheNormalisedTextIsAdd) {
  struct Case {
    NetLocationEntry entry;
    std::string normalised;
  };
  const std::string tooLong(kMaxTextLength, 'a');
  const Case cases[] = {
      {Entry(kNetLocationDomain, u"Bank.EXAMPLE"), "bank.example"},
      {Entry(kNetLocationHostname, u"Login.Bank.example", u"bank.example"), "login.bank.example"},
      {Entry(kNetLocationDomain, u"10.0.0.1", u"bank.example"), "10.0.0.1"},
      {Entry(kNetLocationDomain, u"*.Wild.example", u"other.example"), "*.wild.example"},
      {Entry(kNetLocationHostname, u"a*b.192.168.*"), "a*b.192.168.*"},
      {Entry(kNetLocationDomain, u"B\u00DCro.example", u"bank.example"),
       WideToUtf8(LowerWide(u"B\u00DCro.example"))},
      {Entry(kNetLocationDomain, std::u16string(tooLong.begin(), tooLong.end())), tooLong},
      {Entry(kNetLocationDomain, u"after.example"), "after.example"},
  };
  NetLocations viaAdd = Cleared();
  NetLocations given = Cleared();
  for (const Case& c : cases) {
    const bool added = viaAdd.Add(c.entry);
    EXPECT_EQ(given.AddNormalised(c.entry, c.normalised), added) << c.normalised.substr(0, 20);
    EXPECT_EQ(given.lastRecord().built, viaAdd.lastRecord().built);
    EXPECT_EQ(given.lastRecord().hash, viaAdd.lastRecord().hash);
    EXPECT_EQ(given.lastRecord().length, viaAdd.lastRecord().length);
    EXPECT_EQ(given.lastRecord().numeric, viaAdd.lastRecord().numeric);
  }
  EXPECT_FALSE(given.error().empty());
  ExpectSameLists(viaAdd, given);
  EXPECT_EQ(given.entries(), viaAdd.entries());
}

TEST(NetLocationsTest, DeferredTargetLookupsFailAtTheSameAddOnTheTargetLimit) {
  NetLocations direct = Cleared();
  NetLocations deferred = Cleared();
  direct.SetName("blockList");
  deferred.SetName("blockList");
  deferred.BeginDeferredTargets();
  for (uint32_t i = 1; i < 0x10000 * 7 / 6 + 20; ++i) {
    // Every target new, and now and then one seen before.
    const uint32_t t = i % 7 == 0 ? i / 7 : i;
    AddToBoth(&direct, &deferred,
              Entry(kNetLocationUrl, u"a.com",
                    u"t" + std::u16string(1, char16_t(t)) + std::u16string(1, char16_t(t >> 8))));
  }
  EXPECT_THAT(direct.error(), HasSubstr("target index 0x10000"));
  // Finalise completes the deferred lookups.
  EXPECT_FALSE(deferred.Finalise(0, nullptr));
  ExpectSameLists(direct, deferred);
}

// Everything of a list that Write would put in the database or that later
// adds build on: entries, records, tree nodes, targets and patterns.
struct Contents {
  std::vector<NetLocationEntry> entries;
  HashLocationArray url, fullUrl, hostname, domain;
  std::vector<std::vector<uint64_t>> hostnameTree, domainTree;  // per node
  std::vector<uint32_t> hostnameRoots, domainRoots;
  WideStringList targets;
  std::vector<std::string> patterns;
  std::vector<bool> multiStar;
  uint64_t writtenSize = 0;
};

// The contents once the deferred lookups are complete (on a copy).
Contents ContentsOf(NetLocations n) {
  n.EndDeferredTargets();
  return Contents{{n.entries().begin(), n.entries().end()},
                  n.urlLocations(), n.fullUrlLocations(), n.hostnameLocations(), n.domainLocations(),
                  Nodes(n.hostnameTrees()), Nodes(n.domainTrees()),
                  n.hostnameTrees().roots(), n.domainTrees().roots(),
                  n.targets(), n.patterns(), n.multiStar(), n.WrittenSize()};
}

// The parts in which two contents differ, for failure messages.
std::string Difference(const Contents& a, const Contents& b) {
  std::string parts;
  auto note = [&](bool same, const char* name) {
    if (!same) parts += std::string(parts.empty() ? "" : ", ") + name;
  };
  note(a.entries == b.entries, "entries");
  note(a.url == b.url && a.fullUrl == b.fullUrl && a.hostname == b.hostname && a.domain == b.domain,
       "records");
  note(a.hostnameTree == b.hostnameTree && a.hostnameRoots == b.hostnameRoots &&
           a.domainTree == b.domainTree && a.domainRoots == b.domainRoots,
       "trees");
  note(a.targets == b.targets, "targets");
  note(a.patterns == b.patterns && a.multiStar == b.multiStar, "patterns");
  note(a.writtenSize == b.writtenSize, "written size");
  return parts;
}

// Fills a list to 0xFFFF targets, the most a record can name.
void FillTargets(NetLocations* n) {
  for (uint32_t i = 1; i < 0x10000; ++i) {
    const std::u16string target = u"t" + std::u16string(1, char16_t(i)) + std::u16string(1, char16_t(i >> 8));
    ASSERT_TRUE(n->Add(Entry(i % 3 == 0 ? kNetLocationHostname : kNetLocationUrl, u"a.com", target)));
  }
}

// Fills a list to 0x7FF patterns, the most a tree node can name, with a
// wildcard host name "fresh.old" beside them.
void FillPatterns(NetLocations* n) {
  ASSERT_TRUE(n->Add(Entry(kNetLocationHostname, u"fresh.*.old", u"t")));
  while (n->patterns().size() < 0x7FF) {
    const char16_t unit = char16_t(0x100 + n->patterns().size());
    ASSERT_TRUE(n->Add(Entry(kNetLocationHostname, u"p" + std::u16string(1, unit) + u"*.com", u"t")));
  }
}

// A text of many labels (beyond those whose keys an add keeps) finds and
// makes the same nodes, in the same order, as the same labels added a few
// at a time.
TEST(NetLocationsTest, ALongWildcardTextBuildsTheSameTreeAsShortOnes) {
  for (size_t count : {10u, 64u, 65u, 300u}) {
    SCOPED_TRACE(count);
    NetLocations whole = Cleared();
    NetLocations steps = Cleared();
    ASSERT_TRUE(whole.Add(Entry(kNetLocationDomain, Labels(count), u"t")));
    for (size_t n = 1; n <= count; n += 7) {
      ASSERT_TRUE(steps.Add(Entry(kNetLocationDomain, Labels(n), u"t")));
    }
    ASSERT_TRUE(steps.Add(Entry(kNetLocationDomain, Labels(count), u"t")));
    // Both again: nothing new.
    ASSERT_TRUE(whole.Add(Entry(kNetLocationDomain, Labels(count), u"t")));
    EXPECT_EQ(whole.domainTrees().size(), count + 1);
    EXPECT_EQ(Nodes(whole.domainTrees()), Nodes(steps.domainTrees()));
    ASSERT_TRUE(whole.Finalise(0, nullptr));
    ASSERT_TRUE(steps.Finalise(0, nullptr));
    EXPECT_EQ(whole.domainInfo(), steps.domainInfo());
  }
}

// Whether a node has no child, one or many, and whether a label is plain,
// "*" or a pattern, every label of a text finds the node that an earlier
// text made for it, before the flattening and after it: the tree holds one
// node for each distinct chain of labels from the top, in the order the
// texts first reached them, each with the target of its creator.
TEST(NetLocationsTest, EachChainOfLabelsIsOneNodeWhateverItsSiblings) {
  const std::u16string texts[] = {
      u"*.a.b.c",   u"*.a.b.c",   u"*.a.b.d",   u"*.a.b",       u"*.a.b.e", u"*.a.x.c",
      u"a.*",       u"a.*x",      u"a.x*",      u"a.*x.b",      u"a.*.b",   u"a.*x.b",
      u"q.*",       u"q.b*",      u"q.b.*",     u"q.*.*",       u"r.s.t.u.*", u"r.s.t.v.*",
      u"r.s.w*",    u"r.y.t.u.*", u"r.s.t.u.v.*", u"*"};
  // The reference: a node for each chain of labels, numbered as first reached.
  std::map<std::string, size_t> chains;
  std::vector<std::string> labelOf;
  std::vector<std::u16string> creator;
  for (const std::u16string& text : texts) {
    const std::string narrow(text.begin(), text.end());
    std::string chain;
    for (size_t start = 0; start <= narrow.size();) {
      const size_t end = std::min(narrow.find('.', start), narrow.size());
      const std::string label = narrow.substr(start, end - start);
      start = end + 1;
      chain += "." + label;
      if (chains.emplace(chain, labelOf.size()).second) {
        labelOf.push_back(label);
        creator.push_back(text);
      }
    }
  }
  NetLocations n = Cleared();
  const auto addAll = [&](bool reversed) {
    for (size_t i = 0; i < std::size(texts); ++i) {
      const std::u16string& text = texts[reversed ? std::size(texts) - 1 - i : i];
      ASSERT_TRUE(n.Add(Entry(kNetLocationHostname, text, text)));
    }
  };
  const auto expectReference = [&] {
    const NetLocationTree& tree = n.hostnameTrees();
    ASSERT_EQ(tree.size(), labelOf.size());
    for (uint32_t i = 0; i < tree.size(); ++i) {
      SCOPED_TRACE(labelOf[i]);
      const NetLocationTreeNode& node = tree.node(i);
      const std::string& label = labelOf[i];
      if (label.find('*') == std::string::npos) {
        EXPECT_EQ(node.hash, H(label));
        EXPECT_EQ(node.pattern, 0u);
      } else {
        EXPECT_EQ(node.hash, 0u);
        EXPECT_EQ(label == "*" ? "*" : n.patterns()[node.pattern], label);
        EXPECT_EQ(node.isPattern, label != "*");
      }
      EXPECT_EQ(n.targets()[node.target], creator[i]);
    }
  };
  addAll(false);
  expectReference();
  addAll(true);
  expectReference();
  ASSERT_TRUE(n.Finalise(0, nullptr));
  const auto info = n.hostnameInfo();
  addAll(true);
  expectReference();
  ASSERT_TRUE(n.Finalise(0, nullptr));
  EXPECT_EQ(n.hostnameInfo(), info);
}

// The flattening lets the tree's index go; an add after it finds the nodes
// that are there, as it did before.
TEST(NetLocationsTest, AddsAfterTheFlatteningFindTheNodesOfBefore) {
  const std::u16string texts[] = {u"*.a.com", u"b*.a.com", u"x.*.a.com", Labels(70)};
  NetLocations flattened = Cleared();
  NetLocations whole = Cleared();
  for (const std::u16string& text : texts) {
    ASSERT_TRUE(flattened.Add(Entry(kNetLocationDomain, text, u"t")));
    ASSERT_TRUE(whole.Add(Entry(kNetLocationDomain, text, u"t")));
  }
  ASSERT_TRUE(flattened.Finalise(0, nullptr));
  const size_t size = flattened.domainTrees().size();
  for (const std::u16string& text : texts) ASSERT_TRUE(flattened.Add(Entry(kNetLocationDomain, text, u"t")));
  EXPECT_EQ(flattened.domainTrees().size(), size);
  ASSERT_TRUE(flattened.Add(Entry(kNetLocationDomain, u"y.*.a.com", u"t")));
  ASSERT_TRUE(whole.Add(Entry(kNetLocationDomain, u"y.*.a.com", u"t")));
  EXPECT_EQ(flattened.domainTrees().size(), size + 4);  // "y" and the three below it
  // A second child beside the only one of a node flattened before: both
  // are sorted among the node's children from then on.
  ASSERT_TRUE(flattened.Add(Entry(kNetLocationDomain, u"x.*.b.com", u"t")));
  ASSERT_TRUE(whole.Add(Entry(kNetLocationDomain, u"x.*.b.com", u"t")));
  EXPECT_EQ(flattened.domainTrees().size(), size + 6);
  ASSERT_TRUE(flattened.Finalise(0, nullptr));
  ASSERT_TRUE(whole.Finalise(0, nullptr));
  EXPECT_EQ(flattened.domainInfo(), whole.domainInfo());
}

// The flat array of a tree as the format defines it, built from the nodes
// and their children alone: each block the count and the pairs of a node's
// children by key, then the subtree of each child in turn. Also checks the
// positions that a tree which keeps them gives.
HashInfoArray ReferenceFlat(const NetLocations& list, const NetLocationTree& tree) {
  HashInfoArray info;
  const auto word = [&](uint32_t i) {
    const NetLocationTreeNode& n = tree.node(i);
    uint64_t w = n.numeric ? kTreeNumeric : 0;
    if (n.isPattern) w |= (uint64_t{n.pattern} | kTreePatternFlag) << 16;
    if (n.isPattern && list.multiStar()[n.pattern]) w |= kTreeMultiStar;
    if (n.childCount == 0) w |= kTreeLeaf | n.target;
    return w;
  };
  const auto place = [&](const auto& self, const std::vector<uint32_t>& children) -> void {
    info.push_back(children.size());
    std::vector<size_t> words;
    for (const uint32_t c : children) {
      EXPECT_EQ(tree.PairPosition(c), info.size());
      info.push_back(tree.node(c).hash);
      words.push_back(info.size());
      info.push_back(word(c));
    }
    for (size_t k = 0; k < children.size(); ++k) {
      const std::vector<uint32_t> below = tree.Children(children[k]);
      if (below.empty()) continue;
      EXPECT_EQ(tree.ChildPosition(children[k]), info.size());
      info[words[k]] |= info.size();
      self(self, below);
    }
  };
  place(place, tree.roots());
  return info;
}

// Texts that share their first labels, added in an order where some end
// at a node that later ones go on from (an only child made long after its
// parent), some branch below such a node, with patterns, numeric texts and
// long single tails: every kind of run and block the flattening meets.
TEST(NetLocationsTest, TheFlatteningPlacesEveryNodeAsTheFormatSays) {
  // A leaf that later texts go on from, its tail made adds later, and a
  // branch below that tail.
  std::vector<std::u16string> texts = {u"*.10.1.2"};
  uint32_t seed = 12345;
  const auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % range;
  };
  const char16_t* const pool[] = {u"a", u"b", u"c", u"10", u"x*", u"*-y", u"*"};
  for (int i = 0; i < 300; ++i) {
    std::u16string text = next(2) == 0 ? u"*" : u"p*";
    const uint32_t depth = 1 + next(6);
    for (uint32_t d = 0; d < depth; ++d) {
      text += u'.';
      text += next(4) == 0 ? u"u" + std::u16string(1, char16_t(u'a' + next(26))) : pool[next(7)];
    }
    texts.push_back(text);
  }
  texts.push_back(u"*.10.1.2.3.4.5");
  texts.push_back(u"*.10.1.2.3.4.6");
  // Each of these in both trees: a leaf that the next text goes on from at
  // once, a branch above that run; a text too long for the walk's room,
  // then branches of it near its end and halfway down.
  std::u16string longText = u"*";
  for (int i = 0; i < 70; ++i) longText += u".l" + std::u16string(1, char16_t(u'a' + i % 26));
  std::u16string branchNearEnd = longText + u".end";
  branchNearEnd[branchNearEnd.size() - 6] = u'z';
  std::u16string branchHalfway = longText;
  branchHalfway[3 * 35 + 2] = u'z';
  for (const std::u16string& text : {std::u16string(u"*.q.r"), std::u16string(u"*.q.r.s.t"),
                                     std::u16string(u"*.q.v"), longText, branchNearEnd, branchHalfway}) {
    texts.push_back(text);
    texts.push_back(text);
  }
  NetLocations n = Cleared();
  n.KeepTreePositions();
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(n.Add(Entry(i % 2 == 0 ? kNetLocationDomain : kNetLocationHostname, texts[i],
                            u"t" + std::u16string(1, char16_t(u'a' + i % 7)))));
  }
  ASSERT_TRUE(n.Finalise(0, nullptr));
  EXPECT_EQ(n.domainInfo(), ReferenceFlat(n, n.domainTrees()));
  EXPECT_EQ(n.hostnameInfo(), ReferenceFlat(n, n.hostnameTrees()));
  // Without positions kept, the same words.
  NetLocations plain = Cleared();
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(plain.Add(Entry(i % 2 == 0 ? kNetLocationDomain : kNetLocationHostname, texts[i],
                                u"t" + std::u16string(1, char16_t(u'a' + i % 7)))));
  }
  ASSERT_TRUE(plain.Finalise(0, nullptr));
  EXPECT_EQ(plain.domainInfo(), n.domainInfo());
  EXPECT_EQ(plain.hostnameInfo(), n.hostnameInfo());
  EXPECT_EQ(plain.domainTrees().ChildPosition(plain.domainTrees().roots()[0]), 0u);
}

TEST(NetLocationsTest, AFailedAddLeavesTheListAsItWas) {
  struct Case {
    const char* name;
    void (*fill)(NetLocations*);
    NetLocationEntry refused;
  };
  const Case cases[] = {
      {"a new target for a url", FillTargets, Entry(kNetLocationUrl, u"b.com", u"one too many")},
      {"a new target for a wildcard", FillTargets,
       Entry(kNetLocationHostname, u"new.*.com", u"one too many")},
      // "fresh" exists, "x" and "n1*" (the last pattern that fits) are made,
      // and "n2*" is refused: the nodes, the pattern and the new target go.
      {"a pattern after new nodes", FillPatterns,
       Entry(kNetLocationHostname, u"fresh.x.n1*.n2*.com", u"a target never kept")},
      {"a pattern at the end of a long text", FillPatterns,
       Entry(kNetLocationHostname, Labels(100) + u".n1*.n2*", u"a target never kept")},
      {"a text too long", [](NetLocations* n) { ASSERT_TRUE(n->Add(Entry(kNetLocationUrl, u"a.com", u"t"))); },
       Entry(kNetLocationUrl, std::u16string(0x1000, u'a'), u"a target never kept")},
  };
  for (const Case& c : cases) {
    for (bool defer : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (defer ? ", deferred" : ""));
      NetLocations n = Cleared();
      if (defer) n.BeginDeferredTargets();
      c.fill(&n);
      ASSERT_TRUE(n.error().empty());
      const Contents before = ContentsOf(n);
      EXPECT_FALSE(n.Add(c.refused));
      EXPECT_FALSE(n.error().empty());
      EXPECT_EQ(Difference(ContentsOf(n), before), "");
      ExpectRefusedToWrite(n);
    }
  }
}

TEST(NetLocationsTest, NewObjectHoldsStarPatternAndNoTargets) {
  NetLocations n;
  EXPECT_THAT(n.patterns(), ElementsAre("*"));
  EXPECT_TRUE(n.targets().empty());
  n.Clear();
  EXPECT_EQ(n.InternTarget(u"first"), 1u);
}

}  // namespace
}  // namespace vela
