/*
 * Drives ReadListSource with rule sources built as strings and checks what lands in the lists of a
 * Configuration, which counters move and what the ReaderContext holds afterwards. Text goes in
 * through the fixture's Read, or straight into the reader where a case needs a context and
 * configuration of its own; Values and Targets then flatten a list into vectors that one
 * comparison can check in order. Several tests read more than one source through the same fixture
 * context on purpose, because state carried between sources is part of the behaviour being pinned.
 * One test compares serialised lists byte for byte, another measures the pauses with a clock.
 */
#include "compiler/list_source_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "compiler/rule_counters.h"
#include "database/memory_file.h"
#include "text/string_utilities.h"

namespace vela {
namespace {

// Holds one context and one configuration per test, so successive Read calls in a test accumulate
// entries and carry the working entry on, as successive sources do in a load.
class ListSourceReaderTest : public ::testing::Test {
 protected:
  // The counters are globals that the reader adds to and does not reset; without this, counts from
  // an earlier test in the same process would leak into the expectations.
  void SetUp() override {
    UrlRuleCount = 0;
    HostnameRuleCount = 0;
  }

  // The defaults keep a test fast: a pause of -1 never sleeps, so the line budget then has no
  // effect on timing.
  bool Read(SourceKind kind, const std::string& text, int32_t pauseMs = -1,
            int32_t lineBudget = 20) {
    // Counts the terminating 0 in the size, as the load does with its source buffers, so the
    // reader has to stop at that byte. Tests that call ReadListSource themselves pass size()
    // without it, which covers the other ending.
    return ReadListSource(&context, text.c_str(), text.size() + 1, kind, &configuration,
                          pauseMs, lineBudget);
  }

  ReaderContext context;
  Configuration configuration;
};

// Keeps the list's insertion order, so a comparison checks order and duplicates as well as
// content. Use it before the list is finalised.
std::vector<std::u16string> Values(const NetLocations& list) {
  std::vector<std::u16string> out;
  for (const NetLocationEntry& e : list.entries()) out.push_back(e.value);
  return out;
}

// Runs parallel to Values: index i in both results describes the same entry.
std::vector<std::u16string> Targets(const NetLocations& list) {
  std::vector<std::u16string> out;
  for (const NetLocationEntry& e : list.entries()) out.push_back(e.associatedDomain);
  return out;
}

TEST_F(ListSourceReaderTest, IdentifiersWithoutTdLinesOnlyCount) {
  ASSERT_TRUE(Read(SourceKind::kIdentifiers,
                   "<identifiers>\n"
                   "<url>a.example/x</url>\n"
                   "<URL>b.example/y</URL>\n"
                   "<hostname>h.example</hostname>\n"
                   "<domain>d.example</domain>\n"
                   "<furl>http://f.example/z</furl>\n"
                   "<network>192.0.2.0/255.255.255.0</network>\n"
                   "</identifiers>\n"));
  // Without a td line, an identifier stays in pendingIdentifiers and never reaches the block list.
  EXPECT_TRUE(configuration.blockList.entries().empty());
  // Eight lines give six entries, since the opening and closing <identifiers> lines are not
  // entries.
  EXPECT_EQ(configuration.pendingIdentifiers.size(), 6u);
  // <url> and <URL> both count because tags are lower-cased first; <furl> is a different kind and
  // adds nothing here.
  EXPECT_EQ(UrlRuleCount, 2u);
  EXPECT_EQ(HostnameRuleCount, 1u);

  // Counters run on across files: the load sets them to 0, not the reader.
  ASSERT_TRUE(Read(SourceKind::kIdentifiers, "<url>c.example/</url>\n"));
  EXPECT_EQ(UrlRuleCount, 3u);
  // Other kinds never count.
  ASSERT_TRUE(Read(SourceKind::kPopularSites, "<url>d.example/</url>\n<hostname>x</hostname>"));
  EXPECT_EQ(UrlRuleCount, 3u);
  EXPECT_EQ(HostnameRuleCount, 1u);
}

TEST_F(ListSourceReaderTest, TdTagsConfirmThePendingEntry) {
  struct Case {
    const char* line;
    bool confirms;
  };
  // The refused tags <td >, <tdx> and <t d> are five characters long like <tdf>, so it takes the
  // comparison of the text, not the length, to turn them away. <Td/> carries no value and confirms
  // with an empty target.
  const Case cases[] = {
      {"<td>bank.example</td>", true},   {"<TD>bank.example</TD>", true},
      {"<tdf>bank.example</tdf>", true}, {"<Td/>", true},
      {"<td >bank.example</td>", false}, {"<tdx>bank.example</tdx>", false},
      {"<t d>bank.example</td>", false}, {"td>bank.example", false},
  };
  for (const Case& k : cases) {
    // A fresh configuration and context per case keep a confirmed entry or its target from showing
    // up in the next case.
    Configuration c;
    ReaderContext ctx;
    const std::string text = std::string("<url>a.example/x</url>\n") + k.line + "\n";
    ASSERT_TRUE(ReadListSource(&ctx, text.c_str(), text.size(), SourceKind::kIdentifiers, &c,
                               -1, 20));
    ASSERT_EQ(c.blockList.entries().size(), k.confirms ? 1u : 0u) << k.line;
    if (!k.confirms) continue;
    const std::u16string target = std::string(k.line) == "<Td/>" ? u"" : u"bank.example";
    EXPECT_EQ(c.blockList.entries()[0].value, u"a.example/x");
    EXPECT_EQ(c.blockList.entries()[0].associatedDomain, target) << k.line;
    // The td line changes the pending entry too, not just the copy added to the block list.
    EXPECT_EQ(c.pendingIdentifiers[0].associatedDomain, target) << k.line;
  }
}

TEST_F(ListSourceReaderTest, TdLinesConfirmOnlyTheLatestEntry) {
  ASSERT_TRUE(Read(SourceKind::kIdentifiers,
                   "<td>before.example</td>\n"  // nothing pending: ignored
                   "<url>a.example/x</url>\n"
                   "<url>b.example/y</url>\n"
                   "<td>bank.example</td>\n"
                   "<td>pay.example</td>\n"  // the same entry again, newer value
                   "<hostname>h.example</hostname>\n"
                   "<tdf>m\xC3\xA4il.example</tdf>\n"));
  // Two td lines after one entry add it twice. a.example/x is missing because b.example/y replaced
  // it as the latest entry before a td line came.
  EXPECT_EQ(Values(configuration.blockList),
            (std::vector<std::u16string>{u"b.example/y", u"b.example/y", u"h.example"}));
  // The first copy keeps bank.example although the pending entry was later changed to pay.example:
  // the block list holds copies, so a later td line does not rewrite earlier additions.
  EXPECT_EQ(Targets(configuration.blockList),
            (std::vector<std::u16string>{u"bank.example", u"pay.example", u"m\u00E4il.example"}));
  ASSERT_EQ(configuration.pendingIdentifiers.size(), 3u);
  EXPECT_EQ(configuration.pendingIdentifiers[0].associatedDomain, u"");
  EXPECT_EQ(configuration.pendingIdentifiers[1].associatedDomain, u"pay.example");
  // The td value is decoded from UTF-8; the working entry's target is untouched.
  EXPECT_EQ(context.workingEntry.associatedDomain, u"");
}

// Finalises the list and returns its serialised bytes. Comparing these covers whatever a list
// writes, not just the fields a test thinks of naming. The list is changed by the call, so take
// any look at its raw entries first.
std::vector<uint8_t> Finalised(NetLocations* list) {
  EXPECT_TRUE(list->Finalise(0, nullptr));
  MemoryFile file(MemoryFile::Mode::kWrite);
  EXPECT_TRUE(list->Write(&file));
  return file.data();
}

// The reader hands plain values to the lists already lowered: every kind of
// value gives the bytes that adding the decoded entries one by one gives.
TEST_F(ListSourceReaderTest, EntriesGiveWhatAddingThemGives) {
  // Mixes values that are already lower-case with ones that need lowering, decoding or wildcard
  // handling, plus two long ones that still fit the limit of 4095 bytes. With four tags and 13
  // values, each kind reads 52 entries.
  const std::string values[] = {
      "shop.example", "Shop.EXAMPLE", "a.example/Path?Q=1", "%41b.Example", "a&#66;c.example",
      "m\xC3\xA4il.Example", "*.Wild.example", "*", "A*B.example", "192.0.2.1", "",
      std::string(1100, 'Q') + ".example", "x.example/" + std::string(2000, 'P'),
  };
  const std::pair<const char*, uint32_t> tags[] = {
      {"domain", kNetLocationDomain}, {"url", kNetLocationUrl},
      {"furl", kNetLocationFullUrl}, {"hostname", kNetLocationHostname}};
  for (SourceKind kind : {SourceKind::kIdentifiers, SourceKind::kPopularSites}) {
    std::string text;
    NetLocations expected;
    expected.Clear();  // as a configuration's lists start
    for (const auto& [tag, type] : tags) {
      for (const std::string& value : values) {
        text += std::string("<") + tag + ">" + value + "</" + tag + ">\n";
        // Identifiers need a td line after every entry to reach the block list; with it, both
        // kinds yield one list entry per value.
        if (kind == SourceKind::kIdentifiers) text += "<td>brand.example</td>\n";
        NetLocationEntry entry;
        entry.type = type;
        // Add takes decoded text, while the reader starts from the raw bytes between the tags, so
        // the expected side has to decode them itself.
        entry.value = DecodeTagValue(value);
        if (kind == SourceKind::kIdentifiers) entry.associatedDomain = u"brand.example";
        ASSERT_TRUE(expected.Add(entry)) << value;
      }
    }
    Configuration read;
    // A new context starts with an empty target; a reused one could bring in a target that the
    // expected entries lack.
    ReaderContext ctx;
    ASSERT_TRUE(ReadListSource(&ctx, text.c_str(), text.size(), kind, &read, -1, 20));
    NetLocations* list = kind == SourceKind::kIdentifiers ? &read.blockList : &read.popularSites;
    EXPECT_EQ(Finalised(list), Finalised(&expected)) << static_cast<int>(kind);
  }
}

TEST_F(ListSourceReaderTest, SafeListSectionsAndGroups) {
  ASSERT_TRUE(Read(SourceKind::kSafeList,
                   "<safelist>\n"
                   "<domain>ungrouped.example</domain>\n"
                   "<group name=\"bank.example\">\n"
                   "<domain>cards.example</domain>\n"
                   "</group>\n"
                   "<fullurl.domains>\n"
                   "<domain>short.example</domain>\n"
                   "<exception.domains>\n"
                   "<domain>both.example</domain>\n"  // exception wins
                   "<group name=\"pay.example\">\n"   // a group inside a section
                   "</exception.domains>\n"
                   "<domain>short2.example</domain>\n"
                   "</fullurl.domains>\n"
                   "<hostname>login.pay.example</hostname>\n"
                   "<EXCEPTION.DOMAINS>\n"  // lower-cased like every tag
                   "<domain>hosting.example</domain>\n"
                   "</safelist>\n"));
  // The group line inside the exception section leaves no entry here: group headers go to safeList
  // whatever section is open.
  EXPECT_EQ(Values(configuration.exceptionDomains),
            (std::vector<std::u16string>{u"both.example", u"hosting.example"}));
  // short2.example shows that closing the inner exception section leaves the surrounding fullurl
  // section in force.
  EXPECT_EQ(Values(configuration.fullURLDomains),
            (std::vector<std::u16string>{u"short.example", u"short2.example"}));
  EXPECT_EQ(Values(configuration.safeList),
            (std::vector<std::u16string>{u"ungrouped.example", u"bank.example", u"cards.example",
                                         u"pay.example", u"login.pay.example"}));
  // A header names itself as its target. login.pay.example gets pay.example because a group
  // started inside a section still holds after the section ends.
  EXPECT_EQ(Targets(configuration.safeList),
            (std::vector<std::u16string>{u"", u"bank.example", u"bank.example", u"pay.example",
                                         u"pay.example"}));
  std::vector<uint32_t> headers;
  for (const NetLocationEntry& e : configuration.safeList.entries()) {
    headers.push_back(e.isGroupHeader);
  }
  EXPECT_EQ(headers, (std::vector<uint32_t>{0, 1, 0, 1, 0}));
  EXPECT_EQ(configuration.safeList.entries()[3].type, kNetLocationDomain);
}

TEST_F(ListSourceReaderTest, WorkingEntryTargetCarriesIntoLaterEntries) {
  // Stored databases were built this way: entries of the safe-list sections
  // and of lists read after SafeList.xml keep the last group set there.
  ASSERT_TRUE(Read(SourceKind::kSafeList,
                   "<group name=\"bank.example\">\n<domain>a.example</domain>\n"
                   "<exception.domains>\n<domain>b.example</domain>\n"));
  // These reads share the fixture's context with the SafeList read above. Resetting the context
  // between sources would empty the targets and change the resulting databases.
  ASSERT_TRUE(Read(SourceKind::kSearchServices, "<hostname>search.example</hostname>\n"));
  ASSERT_TRUE(Read(SourceKind::kWebHostingSites, "<domain>host.example</domain>\n"));
  ASSERT_TRUE(Read(SourceKind::kPopularSites, "<domain>popular.example</domain>\n"));
  for (const NetLocations* list : {&configuration.exceptionDomains, &configuration.searchServices,
                                   &configuration.webHostingSites, &configuration.popularSites}) {
    EXPECT_EQ(Targets(*list), std::vector<std::u16string>{u"bank.example"});
  }
}

TEST_F(ListSourceReaderTest, EachKindFillsItsOwnMember) {
  const std::string entries =
      "<domain>one.example</domain>\n<hostname>two.example</hostname>\n<td>x</td>\n";
  ASSERT_TRUE(Read(SourceKind::kPopularSites, entries));
  ASSERT_TRUE(Read(SourceKind::kSearchServices, entries));
  ASSERT_TRUE(Read(SourceKind::kWebHostingSites, entries));
  const std::vector<std::u16string> both = {u"one.example", u"two.example"};
  EXPECT_EQ(Values(configuration.popularSites), both);
  EXPECT_EQ(Values(configuration.searchServices), both);
  EXPECT_EQ(Values(configuration.webHostingSites), both);

  ASSERT_TRUE(Read(SourceKind::kResources, "<Server>https://u.example/</Server>\n"));
  EXPECT_EQ(configuration.resources.server, u"https://u.example/");
  ASSERT_TRUE(Read(SourceKind::kRedirectors,
                   "<proxypattern>\n<startswith>http://go.example/?</startswith>\n"
                   "<urlisvalueofkey>Url</urlisvalueofkey>\n</proxypattern>\n"));
  // The keys are compared after Finalise; the Url given in the source appears there as url.
  ASSERT_TRUE(configuration.proxyPatterns.Finalise(nullptr));
  EXPECT_EQ(configuration.proxyPatterns.keys(), std::vector<std::u16string>{u"url"});
  ASSERT_TRUE(Read(SourceKind::kUrlAnalysis, "<k>login</k>\n<p>0.5</p>\n<w>verify</w>\n"));
  ASSERT_EQ(configuration.urlAnalysisData.pendingKeys.size(), 1u);
  EXPECT_EQ(configuration.urlAnalysisData.pendingKeys[0].hash, UrlAnalysisKeyHash(u"login"));
  EXPECT_EQ(configuration.urlAnalysisData.wordList, std::vector<std::u16string>{u"verify"});

  // The kinds that have readers of their own, and any other file, add nothing.
  for (SourceKind kind : {SourceKind::kOther, SourceKind::kIndicators, SourceKind::kTrustedDomains}) {
    Configuration c;
    ReaderContext ctx;
    // Includes a group line and a server tag besides the entries, so a kind wrongly routed to
    // another reader would leave something behind.
    const std::string text = entries + "<group name=\"g\">\n<server>s</server>\n";
    ASSERT_TRUE(ReadListSource(&ctx, text.c_str(), text.size(), kind, &c, -1, 20));
    for (const NetLocations* list : {&c.safeList, &c.blockList, &c.popularSites,
                                     &c.searchServices, &c.webHostingSites}) {
      EXPECT_TRUE(list->entries().empty());
    }
    EXPECT_TRUE(c.pendingIdentifiers.empty());
    EXPECT_EQ(c.resources.server, u"");
  }
  // The entry parser saw no line of the resources, redirectors or URL
  // analysis: the working entry is the one the entries left.
  EXPECT_EQ(context.workingEntry.value, u"two.example");
}

// An entry that its list cannot take ends the reading at its line: for an
// identifier, the td line that hands it to the block list.
TEST_F(ListSourceReaderTest, AnEntryAListCannotTakeEndsTheReadingThere) {
  const std::string tooLong = "<url>" + std::string(5000, 'u') + "</url>\n";
  // Would be stored if the reading went on past the refused line; the trailing td line is what
  // would carry it into the block list for identifiers.
  const std::string later = "<domain>later.example</domain>\n<td>t</td>\n";
  struct Case {
    SourceKind kind;
    std::string text;
    uint64_t line;
    const NetLocations* list;
  } cases[] = {
      {SourceKind::kIdentifiers, "<url>a.example</url>\n" + tooLong + "\n<td>t</td>\n", 4,
       &configuration.blockList},
      {SourceKind::kPopularSites, "<domain>a.example</domain>\r\n" + tooLong, 2,
       &configuration.popularSites},
      {SourceKind::kSafeList, "<fullurl.domains>\n" + tooLong, 2, &configuration.fullURLDomains},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Clears the error and working entry of the previous case. The configuration stays, which
    // works because each case checks a list that the others leave alone.
    context = ReaderContext();
    EXPECT_FALSE(Read(c.kind, c.text + later));
    EXPECT_EQ(context.errorLine, c.line);
    EXPECT_EQ(context.error, c.list->error());
    EXPECT_NE(context.error.find("at most 4095 bytes"), std::string::npos) << context.error;
    for (const std::u16string& value : Values(*c.list)) EXPECT_NE(value, u"later.example");
  }
}

TEST_F(ListSourceReaderTest, NullAndEmptyText) {
  EXPECT_FALSE(ReadListSource(&context, nullptr, 10, SourceKind::kSafeList, &configuration, 0, 20));
  const char empty[] = "";
  // Size 0 and, below, a single byte 0 are both empty texts: they succeed and add nothing, unlike
  // a null text.
  EXPECT_TRUE(ReadListSource(&context, empty, 0, SourceKind::kSafeList, &configuration, 0, 20));
  EXPECT_TRUE(ReadListSource(&context, empty, 1, SourceKind::kIdentifiers, &configuration, 0, 20));
  EXPECT_FALSE(ReadListSource(nullptr, empty, 1, SourceKind::kSafeList, &configuration, 0, 20));
  EXPECT_FALSE(ReadListSource(&context, empty, 1, SourceKind::kSafeList, nullptr, 0, 20));
  EXPECT_TRUE(configuration.safeList.entries().empty());
  EXPECT_TRUE(configuration.pendingIdentifiers.empty());
  EXPECT_TRUE(context.lines.empty());
}

// Checks both ends of the throttle: a negative pause must not sleep at all, and a positive one
// must sleep at the stated rate.
TEST_F(ListSourceReaderTest, ThrottleSleepsAfterEveryBudgetOfLines) {
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += "<domain>d" + std::to_string(i) + ".example</domain>\n";

  // A negative pause never sleeps, whatever the budget (a cast of -1 to an
  // unsigned sleep would never return).
  auto neverSleeps = std::async(std::launch::async, [&] {
    Configuration c;
    ReaderContext ctx;
    return ReadListSource(&ctx, lines.c_str(), lines.size(), SourceKind::kPopularSites, &c, -1,
                          0);
  });
  // std::launch::async matters here: a deferred task would report deferred instead of ready. The
  // task has its own configuration and context, so it shares just the text with this thread.
  ASSERT_EQ(neverSleeps.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(neverSleeps.get());

  // A budget of 0 pauses after every line: five pauses take at least 5 x 40 ms.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Read(SourceKind::kPopularSites, lines, 40, 0));
  // A lower bound alone, since a sleep may last longer than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(configuration.popularSites.entries().size(), 5u);
}

}  // namespace
}  // namespace vela
