#include "compiler/load_all_rule_sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "compiler/compile_test_util.h"
#include "dataobjects/configuration_lists.h"
#include "compiler/rule_counters.h"
#include "dataobjects/copyright_strings.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "testing/test_util.h"
#include "trace/message_ids.h"

namespace vela {
namespace {

using compile_test::CopyExamples;
using compile_test::FileList;
using compile_test::TraceCapture;

// The bytes of a literal, zeros included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// How many entries of one tag (any case) a source holds.
size_t CountTag(const std::string& text, const std::string& tag) {
  const std::regex pattern("<" + tag + ">", std::regex::icase);
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                           std::sregex_iterator()));
}

class LoadAllRuleSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { CopyExamples(dir_.path()); }

  bool Load(platform::Event* stop = nullptr, uint32_t pauseMs = 0, int32_t lineBudget = 20) {
    platform::StopLatch latch(stop);
    return Load(&latch, pauseMs, lineBudget);
  }
  bool Load(platform::StopLatch* stop, uint32_t pauseMs = 0, int32_t lineBudget = 20) {
    return LoadAllRuleSources(dir_.path(), FileList(dir_.path()), &configuration_, &indicators_,
                              stop, pauseMs, lineBudget, &error_);
  }
  void Rewrite(const std::string& name, const std::string& text) {
    testing::WriteFile(dir_.Join(name), text);
  }

  testing::TempDir dir_;
  Configuration configuration_;
  IndicatorsData indicators_;
  std::u16string error_;
};

TEST_F(LoadAllRuleSourcesTest, ReadsEverySourceFinalisesAndAddsCopyrightStrings) {
  UrlRuleCount = 77;
  HostnameRuleCount = 77;
  ASSERT_TRUE(Load());
  EXPECT_TRUE(error_.empty());

  const Configuration& c = configuration_;
  for (const NetLocations* list : {&c.safeList, &c.blockList, &c.searchServices, &c.popularSites,
                                   &c.webHostingSites, &c.exceptionDomains, &c.fullURLDomains,
                                   &c.trustedDomainSites}) {
    EXPECT_FALSE(list->entries().empty());
    EXPECT_TRUE(list->error().empty()) << list->error();
    EXPECT_TRUE(std::is_sorted(list->hostnameLocations().begin(), list->hostnameLocations().end(),
                               [](const HashLocation& a, const HashLocation& b) { return a.hash < b.hash; }));
  }
  EXPECT_FALSE(c.resources.server.empty());
  EXPECT_FALSE(c.urlAnalysisData.keyHashes.empty());
  EXPECT_TRUE(std::is_sorted(c.urlAnalysisData.keyHashes.begin(), c.urlAnalysisData.keyHashes.end()));
  EXPECT_FALSE(c.proxyPatterns.words().empty());
  EXPECT_FALSE(c.trustedDomainInfoManager.utSearch.array().empty());
  EXPECT_FALSE(c.trustedDomainInfoManager.ctSearch.array().empty());
  EXPECT_FALSE(c.trustedDomainInfoManager.ttSearch.array().empty());
  EXPECT_FALSE(c.trustedDomainInfoManager.dtLocations.domainLocations().empty());
  EXPECT_GT(indicators_.Count(), 0u);

  // The five built-in phrases with identifiers 1 to 5.
  CopyrightStr expected;
  ASSERT_TRUE(expected.Fill());
  EXPECT_EQ(c.copyrightStr.search().array(), expected.search().array());

  // The counters start from 0 and count the url and hostname entries.
  const std::string identifiers = testing::ReadFile(dir_.Join("Identifiers.xml"));
  EXPECT_EQ(UrlRuleCount, CountTag(identifiers, "url"));
  EXPECT_EQ(HostnameRuleCount, CountTag(identifiers, "hostname"));
  EXPECT_GT(UrlRuleCount, 0u);
}

TEST_F(LoadAllRuleSourcesTest, EveryListIsNamedForItsErrors) {
  ASSERT_TRUE(Load());
  // The names appear in capacity errors; an oversized text shows them.
  NetLocationEntry entry;
  entry.type = kNetLocationDomain;
  entry.value = std::u16string(0x1000, u'a');
  EXPECT_FALSE(configuration_.popularSites.Add(entry));
  EXPECT_EQ(configuration_.popularSites.error().rfind("popularSites: ", 0), 0u)
      << configuration_.popularSites.error();
  EXPECT_FALSE(configuration_.trustedDomainInfoManager.dtLocations.Add(entry));
  EXPECT_EQ(configuration_.trustedDomainInfoManager.dtLocations.error().rfind("dtLocations: ", 0), 0u);
  EXPECT_EQ(FindCapacityError(configuration_, indicators_).rfind(u"popularSites: ", 0), 0u);
}

TEST_F(LoadAllRuleSourcesTest, StopBeforeTheCallReadsNoFile) {
  TraceCapture traces;
  platform::Event stop;
  stop.Signal();
  UrlRuleCount = 5;
  HostnameRuleCount = 5;
  EXPECT_FALSE(Load(&stop));
  const auto stopped = traces.Find(trace::ids::kRuleReading, kLoadStoppedBeforeFile, trace::Level::kError);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(std::get<std::u16string>(stopped[0].arguments.at(0)),
            compile_test::Wide(dir_.Join("Identifiers.xml")));
  EXPECT_TRUE(configuration_.pendingIdentifiers.empty());
  EXPECT_EQ(indicators_.Count(), 0u);
  EXPECT_TRUE(configuration_.copyrightStr.search().array().empty());
  EXPECT_EQ(UrlRuleCount, 0u);
  EXPECT_EQ(HostnameRuleCount, 0u);
}

// Every finalisation pauses pauseMs on the stop event between its steps; a
// signal while they wait ends the load without the copyright strings. An
// auto-reset event's signal goes to one wait at most, and the later checks
// no longer find it signalled: the load fails all the same.
TEST_F(LoadAllRuleSourcesTest, StopDuringFinalisationSkipsTheCopyrightStrings) {
  for (const bool manualReset : {true, false}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    TraceCapture traces;
    Configuration configuration;
    IndicatorsData indicators;
    platform::Event stop(manualReset, false);
    platform::StopLatch latch(&stop);
    std::thread signaller([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      stop.Signal();
    });
    const auto start = std::chrono::steady_clock::now();
    // Readers never pause (the budget is never reached); each finalisation
    // pause would last 2 s, some forty of them without the signal.
    const bool loaded = LoadAllRuleSources(dir_.path(), FileList(dir_.path()), &configuration, &indicators,
                                           &latch, 2000, INT32_MAX);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    signaller.join();

    EXPECT_FALSE(loaded);
    EXPECT_TRUE(latch.stopped());
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    EXPECT_TRUE(traces.Find(trace::ids::kRuleReading, kLoadStoppedBeforeFile, trace::Level::kError).empty())
        << "every file was read before the signal";
    EXPECT_EQ(traces.Find(trace::ids::kRuleReading, kLoadStopped, trace::Level::kError).size(), 1u);
    EXPECT_FALSE(configuration.urlAnalysisData.pendingKeys.empty());
    EXPECT_TRUE(configuration.copyrightStr.search().array().empty());
  }
}

// The compile's latch decides, not the event: a stop seen once (an
// auto-reset event signalled once, its signal taken by another waiter right
// after) fails the load before any file is read.
TEST_F(LoadAllRuleSourcesTest, AStopSeenOnceFailsTheLoad) {
  TraceCapture traces;
  platform::Event stop(/*manualReset=*/false, /*initiallySignalled=*/true);
  platform::StopLatch latch(&stop);
  ASSERT_TRUE(latch.Check());
  ASSERT_TRUE(stop.Wait(0)) << "the other waiter takes the signal";
  ASSERT_FALSE(stop.Peek());

  EXPECT_FALSE(Load(&latch, 2000, INT32_MAX));
  EXPECT_EQ(traces.Find(trace::ids::kRuleReading, kLoadStoppedBeforeFile, trace::Level::kError).size(), 1u);
  EXPECT_TRUE(configuration_.pendingIdentifiers.empty());
  EXPECT_TRUE(configuration_.copyrightStr.search().array().empty());
}

// A source that cannot be read ends the load: the text names it and says
// why, and an error trace carries the same text.
TEST_F(LoadAllRuleSourcesTest, UnreadableSourceEndsTheLoadUnfinalised) {
  const std::string indicators = dir_.Join("Indicators.xml");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a directory",
       [&] {
         std::filesystem::remove(indicators);
         std::filesystem::create_directory(indicators);
       },
       "it is a directory"},
#ifndef _WIN32
      // Not opened at all: a read would wait for a writer for ever.
      {"a FIFO",
       [&] {
         std::filesystem::remove_all(indicators);
         ASSERT_EQ(::mkfifo(indicators.c_str(), 0600), 0);
       },
       "it is a FIFO (named pipe)"},
#endif
      {"a file that cannot be opened",
       [&] {
         std::filesystem::remove_all(indicators);
         CopyExamples(dir_.path());
         SetSourceReadFaultForTesting([&](const std::string& path) { return path == indicators ? EACCES : 0; });
       },
       "it cannot be opened (" + platform::ErrorText(EACCES) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    Configuration configuration;
    IndicatorsData indicatorsData;
    std::u16string error = u"before";
    TraceCapture traces;
    EXPECT_FALSE(LoadAllRuleSources(dir_.path(), FileList(dir_.path()), &configuration, &indicatorsData,
                                    nullptr, 0, 20, &error));
    SetSourceReadFaultForTesting(nullptr);
    const std::string text = "The rule source " + indicators + " could not be read: " + c.reason;
    EXPECT_EQ(platform::Utf16ToUtf8(error), text);
    const auto traced = traces.Find(trace::ids::kRuleReading, kLoadSourceUnreadable, trace::Level::kError);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(std::get<std::u16string>(traced[0].arguments.at(0)), platform::Utf8ToUtf16(text));
    EXPECT_FALSE(configuration.pendingIdentifiers.empty()) << "the source before it was read";
    EXPECT_TRUE(configuration.popularSites.entries().empty()) << "the sources after it were not";
    EXPECT_TRUE(configuration.copyrightStr.search().array().empty());
    EXPECT_TRUE(configuration.urlAnalysisData.keyHashes.empty());
  }
}

// A byte 0 that other bytes follow: damaged, named with the offset and its
// line (CR LF, LF and a lone CR each end one line); zeros up to the end are
// padding, and what follows the first 0 is never read.
TEST_F(LoadAllRuleSourcesTest, AByteZeroWithBytesAfterItIsDamage) {
  struct Case {
    std::string resources;
    bool damaged;
    size_t offset;
    size_t line;
  };
  const Case cases[] = {
      {Bytes("<server>a</server>\r\n\0<group>g</group>\n"), true, 20, 2},
      {Bytes("<server>a</server>\r<group>g</group>\n\n\0\0\0x"), true, 37, 4},
      {Bytes("\0<server>a</server>\n"), true, 0, 1},
      {Bytes("<server>a</server>\n\0\0\0\0"), false, 0, 0},
      {Bytes("<server>a</server>\n\0"), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.resources));
    Rewrite("Resources.xml", c.resources);
    Configuration configuration;
    IndicatorsData indicators;
    std::u16string error;
    TraceCapture traces;
    const bool loaded = LoadAllRuleSources(dir_.path(), FileList(dir_.path()), &configuration,
                                           &indicators, nullptr, 0, 20, &error);
    if (!c.damaged) {
      EXPECT_TRUE(loaded) << platform::Utf16ToUtf8(error);
      EXPECT_EQ(configuration.resources.server, u"a");
      continue;
    }
    EXPECT_FALSE(loaded);
    const std::string text = "The rule source " + dir_.Join("Resources.xml") +
                             " is damaged: the byte 0 at offset " + std::to_string(c.offset) +
                             " (line " + std::to_string(c.line) + ") is followed by other bytes than zeros";
    EXPECT_EQ(platform::Utf16ToUtf8(error), text);
    EXPECT_EQ(traces.Find(trace::ids::kRuleReading, kLoadSourceDamaged, trace::Level::kError).size(), 1u);
    EXPECT_TRUE(configuration.resources.server.empty()) << "a damaged source gives nothing";
    EXPECT_TRUE(configuration.safeList.entries().empty()) << "the sources after it were not read";
  }
}

TEST_F(LoadAllRuleSourcesTest, DuplicatesOnlyTrace) {
  TraceCapture traces;
  Rewrite("SafeList.xml",
          "<safelist>\n<domain>twice.example</domain>\n<domain>twice.example</domain>\n</safelist>\n");
  Rewrite("URLAnalysis.xml", "<keys>\n<k>login</k>\n<p>0.5</p>\n<k>login</k>\n<p>0.7</p>\n</keys>\n");
  ASSERT_TRUE(Load());

  const auto lists = traces.Find(trace::ids::kRuleReading, kLoadListDuplicates, trace::Level::kError);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(std::get<std::u16string>(lists[0].arguments.at(0)), u"safeList");
  EXPECT_EQ(traces.Find(trace::ids::kRuleReading, kLoadDuplicateKeyHash, trace::Level::kError).size(), 1u);
  const auto keys = traces.Find(trace::ids::kRuleReading, kLoadDuplicateKeys, trace::Level::kError);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(std::get<uint32_t>(keys[0].arguments.at(0)), 1u);
  EXPECT_FALSE(configuration_.copyrightStr.search().array().empty());
}

// Every list but the search services and dtLocations is looked at, in the
// order of the finalisation.
TEST_F(LoadAllRuleSourcesTest, TheDuplicateCheckNamesTheListsInItsOrder) {
  NetLocationEntry twice;
  twice.type = kNetLocationDomain;
  twice.value = u"twice.example";
  twice.associatedDomain = u"owner.example";
  for (const ConfigurationList& list : ConfigurationLists()) {
    ASSERT_TRUE(list.In(configuration_).Add(twice));
    ASSERT_TRUE(list.In(configuration_).Add(twice));
  }
  TraceCapture traces;
  ASSERT_TRUE(LoadAllRuleSources(dir_.path(), {}, &configuration_, &indicators_, nullptr, 0, 20, &error_));
  std::vector<std::u16string> named;
  for (const auto& m : traces.Find(trace::ids::kRuleReading, kLoadListDuplicates, trace::Level::kError)) {
    named.push_back(std::get<std::u16string>(m.arguments.at(0)));
  }
  const std::vector<std::u16string> order = {u"safeList",     u"exceptionDomains", u"fullURLDomains",
                                             u"blockList",    u"popularSites",     u"webHostingSites",
                                             u"trustedDomainSites"};
  EXPECT_EQ(named, order);
}

// The manager's name comes once before what its own limits say.
TEST_F(LoadAllRuleSourcesTest, TheRecordsLimitNamesTheManagerOnce) {
  configuration_.trustedDomainInfoManager.domainList.resize(TrustedDomainInfoManager::kMaxRecords + 1);
  EXPECT_EQ(FindCapacityError(configuration_, indicators_),
            u"trustedDomainInfoManager: 65537 records exceed the limit of 65536 that 16-bit "
            u"identifiers can number");
}

// Sources that the database format cannot hold fail the load with a text
// naming the list and the limit; a line that a list refuses ends the reading
// there, and the text begins with the file and the line.
TEST_F(LoadAllRuleSourcesTest, CapacityLimitsFailTheLoad) {
  struct Case {
    const char* source;
    std::string text;
    std::string place;  // what follows the path: the line (when one met it) and the list
    std::u16string limit;
  };
  std::string identifiers;
  for (uint32_t i = 0; i < 0x10000; ++i) {
    identifiers += "<hostname>h" + std::to_string(i) + ".example</hostname>\n<td>t" +
                   std::to_string(i) + ".example</td>\n";
  }
  std::string redirectors;
  for (uint32_t i = 0; i < 0x2000; ++i) {
    redirectors += "<startswith>http://r.example/" + std::to_string(i) +
                   "</startswith>\n<urlisvalueofkey>k" + std::to_string(i) +
                   "</urlisvalueofkey>\n</proxypattern>\n";
  }
  // Each dt line of a record adds every dt domain of the record so far:
  // after the domain line and k dt lines the list holds 1 + k (k + 1) / 2
  // entries, which passes 16 Mi with the 5,793rd dt line, line 5,795.
  std::string trusted = "<trusted.domain>\n<domain>owner.example</domain>\n";
  for (int i = 0; i < 6000; ++i) trusted += "<dt>r.test</dt>\n";
  trusted += "</trusted.domain>\n";
  // Seventeen thousand words, each a phrase of its own: the word search can
  // hold the child blocks of 10,922 of them, and stops growing at the
  // 10,923rd record, whose last line (3 x 10,923) is refused.
  // One record more than 16-bit identifiers can number.
  std::string records;
  for (uint32_t i = 0; i <= 0x10000; ++i) records += "<trusted.domain>\n</trusted.domain>\n";
  std::string trustedDomains;
  for (uint32_t i = 0; i < 17000; ++i) {
    trustedDomains += "<trusted.domain>\n<ct>w" + std::to_string(i) + "</ct>\n</trusted.domain>\n";
  }
  const Case cases[] = {
      // Target 0x10000, named on the td line of the 65,536th entry.
      {"Identifiers.xml", identifiers, ", line 131072: blockList", u"65535"},
      {"Redirectors.xml", redirectors, ": proxyPatterns", u"8191"},
      {"TrustedDomains.xml", trustedDomains, ", line 32769: trustedDomainInfoManager: ctSearch", u"32767"},
      {"TrustedDomains.xml", trusted, ", line 5795: trustedDomainSites", u"16777216"},
      {"TrustedDomains.xml", records, ": trustedDomainInfoManager: 65537 records", u"65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
#if defined(__SANITIZE_ADDRESS__)
    // Sixteen million entries are a few seconds of work, but minutes in an
    // unoptimised build under the sanitizers.
    if (c.place.find("trustedDomainSites") != std::string::npos) continue;
#endif
    testing::TempDir dir;
    CopyExamples(dir.path());
    testing::WriteFile(dir.Join(c.source), c.text);
    Configuration configuration;
    IndicatorsData indicators;
    std::u16string error;
    TraceCapture traces;
    EXPECT_FALSE(LoadAllRuleSources(dir.path(), FileList(dir.path()), &configuration, &indicators,
                                    nullptr, 0, 20, &error));
    const std::u16string start = u"The rule sources exceed a limit of the database format: " +
                                 platform::Utf8ToUtf16(dir.Join(c.source) + c.place);
    EXPECT_EQ(error.rfind(start, 0), 0u) << platform::Utf16ToUtf8(error);
    EXPECT_NE(error.find(c.limit), std::u16string::npos) << platform::Utf16ToUtf8(error);
    const auto traced = traces.Find(trace::ids::kRuleReading, kLoadCapacityExceeded, trace::Level::kError);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_NE(std::get<std::u16string>(traced[0].arguments.at(0)).find(platform::Utf8ToUtf16(dir.Join(c.source))),
              std::u16string::npos);
    EXPECT_FALSE(FindCapacityError(configuration, indicators).empty());
  }
}

}  // namespace
}  // namespace vela
