/*
 * Checks that a configuration section is written as fixed bytes, reads back to the same bytes,
 * refuses damaged input and can be cleared, and that a database of a configuration followed by
 * indicators loads as a whole. Typically a test fills a Configuration, serialises it to a byte
 * vector, changes or cuts those bytes, and reads them through a temporary file into a fresh
 * object. The outcome is judged by the rewritten bytes, the readiness events and the captured
 * messages, so a ReportCapture has to exist before the call it watches.
 */
#include "dataobjects/configuration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "dataobjects/configuration_lists.h"
#include "dataobjects/indicators.h"
#include "platform/unicode.h"
#include "testing/test_util.h"
#include "trace/execution_timer.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {
namespace {

using Bytes = std::vector<uint8_t>;

// Serialises `object` with its own Write. A failure is recorded with EXPECT because ASSERT cannot
// be used in a function that returns a value; the caller then gets the bytes written so far.
template <typename T>
Bytes Written(const T& object) {
  MemoryFile file(MemoryFile::Mode::kWrite);
  EXPECT_TRUE(object.Write(&file));
  return file.data();
}

void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

NetLocationEntry Domain(const std::u16string& text) {
  NetLocationEntry e;
  e.type = kNetLocationDomain;
  e.value = text;
  return e;
}

void AddAndFinalise(NetLocations* list, const std::u16string& text) {
  ASSERT_TRUE(list->Add(Domain(text)));
  ASSERT_TRUE(list->Finalise(0, nullptr));
}

// A Configuration with different contents in every member, so that two
// members written in each other's place cannot give the same bytes.
void Fill(Configuration* c) {
  c->resources.server = u"https://update.example.test/";
  c->resources.downloadFrequency = 24;
  c->proxyPatterns.AddPattern({u"http://go.example.test/out?", u"Target", true, false});
  ASSERT_TRUE(c->proxyPatterns.Finalise(nullptr));
  AddAndFinalise(&c->blockList, u"block.example.test");
  AddAndFinalise(&c->safeList, u"safe.example.test");
  AddAndFinalise(&c->exceptionDomains, u"exception.example.test");
  AddAndFinalise(&c->fullURLDomains, u"fullurl.example.test");
  AddAndFinalise(&c->searchServices, u"search.example.test");
  AddAndFinalise(&c->popularSites, u"popular.example.test");
  AddAndFinalise(&c->webHostingSites, u"hosting.example.test");
  AddAndFinalise(&c->trustedDomainSites, u"trusted.example.test");
  c->urlAnalysisData.pendingKeys.push_back({UrlAnalysisKeyHash(u"login"), 0.62f});
  c->urlAnalysisData.wordList.push_back(u"verify");
  c->urlAnalysisData.Finalise(0, nullptr);
  TrustedDomainInfoManager& t = c->trustedDomainInfoManager;
  t.cnList.push_back(u"Example Bank");
  t.domainList.push_back(u"bank.example.test");
  t.ntFlags.push_back(true);
  t.utSearch.Add(u"examplebank", 0);
  ASSERT_TRUE(t.utSearch.Build(nullptr));
  t.ctSearch.AddWords(u"example bank", 0);
  ASSERT_TRUE(t.ctSearch.Build(nullptr));
  ASSERT_TRUE(t.dtLocations.AddDomain(u"bank-online.example.test", u"bank.example.test", false));
  ASSERT_TRUE(t.dtLocations.Finalise(-1, nullptr));
  t.ttSearch.AddWords(u"online banking", 0);
  ASSERT_TRUE(t.ttSearch.Build(nullptr));
  ASSERT_TRUE(c->copyrightStr.Fill());
}

// The seven empty reserved strings: a block of seven u32 zeros.
Bytes ReservedBlock() {
  // Length 28 as a little-endian u32, that is 7 strings of 4 bytes each; with the length itself
  // the block takes 32 bytes, the figure used below to find it.
  Bytes b = {28, 0, 0, 0};
  b.resize(4 + 28, 0);
  return b;
}

// A reading container over a database file holding `payload`.
class PayloadFile {
 public:
  explicit PayloadFile(const Bytes& payload) {
    // These four bytes stand before the payload in the file. Configuration::Read takes the first
    // byte after them as its version, so LoadFile has to leave the container positioned there.
    std::string bytes = "\xFD\xFF\xFF\xFF";
    bytes.append(payload.begin(), payload.end());
    testing::WriteFile(path(), bytes);
  }
  std::string path() const { return dir_.Join("qtrw.dat"); }
  std::u16string widePath() const { return platform::Utf8ToUtf16(path()); }

 private:
  testing::TempDir dir_;
};

// False both when the file cannot be loaded and when the section is refused. After a refusal `c`
// may be partly filled, which some tests check through its events.
bool ReadPayload(const Bytes& payload, Configuration* c) {
  PayloadFile db(payload);
  MemoryFile file(MemoryFile::Mode::kRead);
  if (!file.LoadFile(db.path())) return false;
  return c->Read(&file);
}

// Snapshot of the five readiness events, in the order a full read signals them. Comparing the
// whole set at once catches an event signalled too early as well as a missing one.
struct EventStates {
  bool resources, proxyPatterns, blockList, popularSites, all;
  bool operator==(const EventStates&) const = default;
};

EventStates States(Configuration* c) {
  return {c->resourcesLoaded->IsSignalled(), c->proxyPatternsLoaded->IsSignalled(),
          c->blockListLoaded->IsSignalled(), c->popularSitesLoaded->IsSignalled(),
          c->allLoaded->IsSignalled()};
}

constexpr EventStates kNoneLoaded{false, false, false, false, false};
constexpr EventStates kAllLoaded{true, true, true, true, true};

// The labels of the timer traces, in the order the timers ended.
std::vector<std::u16string> TimerLabels(const std::vector<trace::Message>& messages) {
  const std::u16string prefix = u"Time to execute ";
  std::vector<std::u16string> labels;
  for (const trace::Message& m : messages) {
    if (m.messageId != trace::ids::kExecutionTimer) continue;
    std::u16string text = std::get<std::u16string>(m.arguments.at(0));
    text = text.substr(prefix.size());
    // Cuts at the last space, so that labels containing spaces stay whole: "Time to execute
    // Loading Block List X" gives "Loading Block List".
    labels.push_back(text.substr(0, text.rfind(u' ')));
  }
  return labels;
}

// Keeps the numbers traced under the configuration message id, in order. Configuration and
// ConfigurationMgr share that id, so a load through the manager can show numbers of both.
std::vector<uint16_t> ConfigurationTraces(const std::vector<trace::Message>& messages) {
  std::vector<uint16_t> numbers;
  for (const trace::Message& m : messages) {
    if (m.messageId == trace::ids::kConfiguration) numbers.push_back(m.number);
  }
  return numbers;
}

TEST(ConfigurationTest, SectionIsTheFifteenItemsInOrder) {
  Configuration c;
  Fill(&c);
  Bytes expected = {8};
  Append(&expected, Written(c.resources));
  Append(&expected, Written(c.proxyPatterns));
  Append(&expected, Written(c.blockList));
  Append(&expected, Written(c.safeList));
  Append(&expected, Written(c.exceptionDomains));
  Append(&expected, Written(c.fullURLDomains));
  Append(&expected, Written(c.searchServices));
  Append(&expected, Written(c.popularSites));
  Append(&expected, Written(c.webHostingSites));
  Append(&expected, Written(c.trustedDomainSites));
  Append(&expected, Written(c.urlAnalysisData));
  Append(&expected, ReservedBlock());
  Append(&expected, Written(c.trustedDomainInfoManager));
  Append(&expected, Written(c.copyrightStr));
  EXPECT_EQ(Written(c), expected);
}

TEST(ConfigurationTest, ReservedStringsAreOneBlockOfSevenZeros) {
  Configuration c;
  Fill(&c);
  const Bytes section = Written(c);
  // The reserved block is found from the end: items 14 and 15 follow it, so its 32 bytes stop
  // `tail` bytes before the end of the section.
  const size_t tail = Written(c.trustedDomainInfoManager).size() + Written(c.copyrightStr).size();
  ASSERT_GT(section.size(), tail + 32);
  const Bytes block(section.end() - tail - 32, section.end() - tail);
  EXPECT_EQ(block, ReservedBlock());

  Configuration back;
  // Starts from a string that is not empty, to show that the read assigns the reserved strings
  // instead of skipping their bytes.
  back.reservedStrings[3] = u"left over";
  ASSERT_TRUE(ReadPayload(section, &back));
  for (const std::u16string& s : back.reservedStrings) EXPECT_EQ(s, u"");
}

TEST(ConfigurationTest, ReadBackWritesTheSameBytesAndSignalsEveryStage) {
  Configuration c;
  Fill(&c);
  const Bytes section = Written(c);

  Configuration back;
  EXPECT_EQ(States(&back), kNoneLoaded);
  testing::ReportCapture capture;
  ASSERT_TRUE(ReadPayload(section, &back));
  EXPECT_EQ(States(&back), kAllLoaded);
  EXPECT_EQ(Written(back), section);
  EXPECT_EQ(back.resources, c.resources);
  EXPECT_TRUE(capture.Errors().empty());

  // Every step is timed on its own; the whole read ends last.
  const std::vector<std::u16string> expected = {
      u"Loading Resources",          u"Loading proxy patterns",
      u"Loading Block List",         u"Loading Safe List",
      u"Loading exception domains",  u"Loading fullURLDomains",
      u"Loading search services",    u"Loading popular sites",
      u"Loading web hosting sites",  u"Loading trusted Domain sites",
      u"Loading URL Analysis Data",  u"Loading trustedDomainInfoManager",
      u"Loading Copyright Strings",  u"Loading Configuration"};
  // Fourteen labels for fifteen items: the version byte and the reserved strings have none, and
  // the whole read adds one. The comparison is exact, so a new timer inside the read has to be
  // added to the list.
  EXPECT_EQ(TimerLabels(capture.messages()), expected);
}

TEST(ConfigurationTest, FirstByteOtherThanEightIsRefusedWithoutReadingFurther) {
  Configuration c;
  Fill(&c);
  for (uint8_t first : {0, 7, 9, 0xFF}) {
    Bytes section = Written(c);
    section[0] = first;
    Configuration back;
    testing::ReportCapture capture;
    EXPECT_FALSE(ReadPayload(section, &back)) << int{first};
    // No event and an empty server show that nothing after the first byte was taken in.
    EXPECT_EQ(States(&back), kNoneLoaded);
    EXPECT_EQ(back.resources.server, u"");
    EXPECT_TRUE(capture.Errors().empty());  // a trace, not a report
    EXPECT_EQ(ConfigurationTraces(capture.messages()),
              std::vector<uint16_t>{Configuration::kWrongVersion});
  }
}

TEST(ConfigurationTest, CopyrightVersionThreeIsRefusedAfterEverythingElse) {
  Configuration c;
  Fill(&c);
  Bytes section = Written(c);
  const size_t copyright = section.size() - Written(c.copyrightStr).size();
  ASSERT_EQ(section[copyright + 4], CopyrightStr::kVersion);
  section[copyright + 4] = 3;

  Configuration back;
  testing::ReportCapture capture;
  EXPECT_FALSE(ReadPayload(section, &back));
  EXPECT_EQ(States(&back), (EventStates{true, true, true, true, false}));
  EXPECT_EQ(back.trustedDomainInfoManager.cnList, c.trustedDomainInfoManager.cnList);
  // The wrong version is reported once, by the section reader (the
  // container may add its own report of the block left open).
  std::vector<testing::ReportCapture::Report> reports;
  for (const auto& r : capture.Errors()) {
    if (!r.first.starts_with(u"MemoryFile")) reports.push_back(r);
  }
  const std::vector<testing::ReportCapture::Report> expected = {
      {u"Configuration::Read", kReadWriteError}};
  EXPECT_EQ(reports, expected);
}

TEST(ConfigurationTest, EveryTruncationIsRefused) {
  Configuration c;
  Fill(&c);
  const Bytes section = Written(c);
  // The bound leaves out the full length, which would read successfully. With n = 0 even the
  // version byte is missing; later values cut inside an item or exactly between two, so a missing
  // item is refused too.
  for (size_t n = 0; n < section.size(); ++n) {
    Configuration back;
    EXPECT_FALSE(ReadPayload(Bytes(section.begin(), section.begin() + n), &back)) << n;
  }
}

TEST(ConfigurationTest, FailingStepReportsAChainEndingInConfigurationWrite) {
  Configuration c;
  Fill(&c);
  MemoryFile file(MemoryFile::Mode::kWrite);
  ASSERT_TRUE(file.StartWriteBlock());  // Resources cannot open its block
  testing::ReportCapture capture;
  EXPECT_FALSE(c.Write(&file));
  const std::vector<testing::ReportCapture::Report> errors = capture.Errors();
  ASSERT_GE(errors.size(), 2u);
  // Looked up from the end, because the container can add reports of its own before these. Each
  // level reports after the one it called, so the outermost comes last.
  EXPECT_EQ(errors[errors.size() - 2].first, u"Resources::Write");
  EXPECT_EQ(errors.back(), (testing::ReportCapture::Report{u"Configuration::Write", kReadWriteError}));
  ASSERT_TRUE(file.EndWriteBlock());
}

TEST(ConfigurationTest, ClearEmptiesTheListsAndKeepsTheRest) {
  Configuration c;
  Fill(&c);
  c.pendingIdentifiers.push_back(Domain(u"pending.example.test"));
  c.reservedStrings[0] = u"kept";
  const Resources resources = c.resources;
  const Bytes urlAnalysis = Written(c.urlAnalysisData);
  const Bytes copyright = Written(c.copyrightStr);
  // Reads the object's own bytes back into it so that all events are signalled before Clear; Fill
  // alone signals none. Written(c) finishes before the read starts to change `c`.
  ASSERT_TRUE(ReadPayload(Written(c), &c));
  ASSERT_EQ(States(&c), kAllLoaded);

  c.Clear();
  EXPECT_EQ(States(&c), kNoneLoaded);
  EXPECT_TRUE(c.pendingIdentifiers.empty());
  EXPECT_FALSE(c.proxyPatterns.HasRoot());
  EXPECT_TRUE(c.proxyPatterns.words().empty());
  EXPECT_TRUE(c.proxyPatterns.keys().empty());
  NetLocations emptyList;
  emptyList.Clear();
  TrustedDomainInfoManager emptyManager;
  // Names the members one by one instead of walking ConfigurationLists(), so a list that is
  // missing from the table, and therefore skipped by a walk over it, would still be noticed here.
  for (const NetLocations* list :
       {&c.safeList, &c.blockList, &c.searchServices, &c.popularSites, &c.webHostingSites,
        &c.exceptionDomains, &c.fullURLDomains, &c.trustedDomainSites,
        &c.trustedDomainInfoManager.dtLocations}) {
    EXPECT_EQ(Written(*list), Written(emptyList));
  }
  EXPECT_EQ(Written(c.trustedDomainInfoManager), Written(emptyManager));
  // Resources, URL analysis, copyright strings and reserved strings stay.
  EXPECT_EQ(c.resources, resources);
  EXPECT_EQ(Written(c.urlAnalysisData), urlAnalysis);
  EXPECT_EQ(Written(c.copyrightStr), copyright);
}

// An entry of 0x1000, or 4096, characters, which Add refuses. The refusal leaves an error in the
// list, and a later Write of that list fails, which is how a chosen item is made to fail below.
NetLocationEntry Oversized() { return Domain(std::u16string(0x1000, u'a')); }

std::vector<std::string> Names(bool sectionItems) {
  std::vector<std::string> names;
  for (const ConfigurationList& list : ConfigurationLists()) {
    if ((list.storage == ListStorage::kSectionItem) == sectionItems) names.push_back(list.name);
  }
  return names;
}

// The lists that are items of the section are written and read in this
// order; dtLocations goes with the trusted-domain manager's item.
TEST(ConfigurationListsTest, TheSectionsListsComeInTheOrderOfTheSection) {
  const std::vector<std::string> section = {"blockList",      "safeList",     "exceptionDomains",
                                            "fullURLDomains", "searchServices", "popularSites",
                                            "webHostingSites", "trustedDomainSites"};
  EXPECT_EQ(Names(true), section);
  EXPECT_EQ(Names(false), std::vector<std::string>{"dtLocations"});
  EXPECT_EQ(ListEntry(ListId::kDtLocations).storage, ListStorage::kTrustedDomainInfoManager);

  Configuration c;
  for (const ConfigurationList& list : ConfigurationLists()) {
    // Compares addresses, not values: ListEntry has to return the table's own entry, because
    // AFailingItemIsReportedWithItsNumber finds a list's place in the table that way. Both forms
    // of In have to reach the same member.
    EXPECT_EQ(&ListEntry(list.id), &list);
    EXPECT_EQ(&list.In(c), &list.In(static_cast<const Configuration&>(c)));
  }
  EXPECT_EQ(&ListEntry(ListId::kDtLocations).In(c), &c.trustedDomainInfoManager.dtLocations);
}

// A list's errors begin with its name, the name of the table, from the
// construction on and through Clear.
TEST(ConfigurationListsTest, EveryListCarriesTheTablesNameThroughClear) {
  Configuration c;
  c.Clear();
  for (const ConfigurationList& list : ConfigurationLists()) {
    NetLocations& locations = list.In(c);
    EXPECT_FALSE(locations.Add(Oversized())) << list.name;
    // With position 0, rfind can match only at the start, so this is a starts-with test; the colon
    // keeps a longer name with the same beginning from passing.
    EXPECT_EQ(locations.error().rfind(std::string(list.name) + ": ", 0), 0u) << locations.error();
  }
  EXPECT_EQ(c.trustedDomainInfoManager.dtLocations.error().rfind("dtLocations: ", 0), 0u);
}

// The number of the last "Configuration::Write" or "::Read" report.
uint32_t ReportedItem(const testing::ReportCapture& capture, const std::u16string& function) {
  // Each match replaces the one before. The 0 stays when there is no match, and it equals no item,
  // since the section's items count from 1.
  uint32_t item = 0;
  for (const trace::Message& m : capture.messages()) {
    if (m.messageId == trace::ids::kMemoryFile && m.number == MemoryFile::kErrorReport &&
        std::get<std::u16string>(m.arguments.at(0)) == function) {
      item = std::get<uint32_t>(m.arguments.at(1));
    }
  }
  return item;
}

// A failing item is reported with its number in the section, which tells
// the lists apart although one loop writes and reads them all.
TEST(ConfigurationTest, AFailingItemIsReportedWithItsNumber) {
  struct Case {
    ListId list;
    uint32_t item;
    EventStates readStates;  // after a read that stops within the item
  };
  // Items 1 to 3 are the version byte, resources and proxy patterns, so the lists start at 4, and
  // popularSites, the sixth list, is 4 + 5 = 9. An event follows the complete read of its item:
  // blockListLoaded is still unset when the read stops in item 4 and set when it stops in item 9.
  const Case cases[] = {
      {ListId::kBlockList, 4, {true, true, false, false, false}},
      {ListId::kPopularSites, 9, {true, true, true, false, false}},
      {ListId::kTrustedDomainSites, 11, {true, true, true, true, false}},
  };
  for (const Case& k : cases) {
    const ConfigurationList& list = ListEntry(k.list);
    SCOPED_TRACE(list.name);
    Configuration c;
    Fill(&c);
    const Bytes section = Written(c);
    // The section up to the list, and one byte of it.
    size_t before = 1 + Written(c.resources).size() + Written(c.proxyPatterns).size();
    // Adds the sizes of the lists that the section holds before this one, none for blockList. The
    // break compares addresses, so `list` has to be a reference into the table and not a copy.
    for (const ConfigurationList& earlier : ConfigurationLists()) {
      if (&earlier == &list) break;
      before += Written(earlier.In(c)).size();
    }
    Configuration back;
    testing::ReportCapture reads;
    EXPECT_FALSE(ReadPayload(Bytes(section.begin(), section.begin() + before + 1), &back));
    EXPECT_EQ(ReportedItem(reads, u"Configuration::Read"), k.item);
    EXPECT_EQ(States(&back), k.readStates);

    // Comes after the reading half, because once an Add is refused `c` can no longer be written,
    // and both `section` and the sizes above need a successful write.
    ASSERT_FALSE(list.In(c).Add(Oversized()));
    MemoryFile file(MemoryFile::Mode::kWrite);
    testing::ReportCapture writes;
    EXPECT_FALSE(c.Write(&file));
    EXPECT_EQ(ReportedItem(writes, u"Configuration::Write"), k.item);
  }
}

class LoadConfigFileTest : public ::testing::Test {
 protected:
  // A database payload: the configuration section, then directly the indicators section with two
  // default indicators. `firstByte` replaces the configuration's version, which is the first byte
  // of the whole; the default leaves the payload as written.
  Bytes Database(uint8_t firstByte = Configuration::kVersion) {
    Configuration c;
    Fill(&c);
    IndicatorsData indicators;
    indicators.Append(std::make_unique<Indicator>());
    indicators.Append(std::make_unique<Indicator>());
    MemoryFile file(MemoryFile::Mode::kWrite);
    EXPECT_TRUE(c.Write(&file));
    EXPECT_TRUE(indicators.Write(&file));
    Bytes payload = file.data();
    payload[0] = firstByte;
    return payload;
  }
};

TEST_F(LoadConfigFileTest, LoadsBothSectionsAndSetsLoaded) {
  PayloadFile db(Database());
  ConfigurationMgr mgr;
  EXPECT_FALSE(mgr.loaded);
  Configuration c;
  IndicatorsData indicators;
  testing::ReportCapture capture;
  EXPECT_TRUE(mgr.LoadConfigFile(db.widePath(), &c, &indicators));
  EXPECT_TRUE(mgr.loaded);
  EXPECT_EQ(indicators.Count(), 2u);
  EXPECT_EQ(States(&c), kAllLoaded);
  EXPECT_EQ(ConfigurationTraces(capture.messages()),
            std::vector<uint16_t>{ConfigurationMgr::kLoaded});
  const std::vector<std::u16string> labels = TimerLabels(capture.messages());
  // The labels are checked from the end, since the steps of the section put theirs before these
  // three; the size check keeps the indexes valid.
  ASSERT_GE(labels.size(), 3u);
  EXPECT_EQ(labels[labels.size() - 3], u"Loading Configuration");
  EXPECT_EQ(labels[labels.size() - 2], u"Loading IndicatorsData");
  EXPECT_EQ(labels.back(), u"ConfigurationMgr::LoadConfigFile");
}

// What a load keeps lives with the objects loaded, whatever is loaded or
// released around them: a database with lists of thousands of entries
// (arrays of hundreds of kilobytes) loaded twice, the first released, then
// a third load beside the second.
TEST_F(LoadConfigFileTest, LoadedObjectsOutliveOtherLoads) {
  Configuration made;
  Fill(&made);
  for (int i = 0; i < 30000; ++i) {
    const std::string name = "host" + std::to_string(i) + ".example.test";
    ASSERT_TRUE(made.blockList.Add(Domain(std::u16string(name.begin(), name.end()))));
    made.trustedDomainInfoManager.cnList.push_back(std::u16string(name.begin(), name.end()));
  }
  // Fill finalised this list with its single entry, so it is finalised again now that 30000 more
  // have been added.
  ASSERT_TRUE(made.blockList.Finalise(0, nullptr));
  // Even without indicators their section has to follow the configuration, or the load would fail
  // on its second part.
  IndicatorsData noIndicators;
  Bytes payload = Written(made);
  Append(&payload, Written(noIndicators));
  PayloadFile db(payload);

  ConfigurationMgr mgr;
  auto first = std::make_unique<Configuration>();
  IndicatorsData firstIndicators;
  ASSERT_TRUE(mgr.LoadConfigFile(db.widePath(), first.get(), &firstIndicators));
  Configuration second;
  IndicatorsData secondIndicators;
  ASSERT_TRUE(mgr.LoadConfigFile(db.widePath(), &second, &secondIndicators));
  first.reset();
  Configuration third;
  IndicatorsData thirdIndicators;
  ASSERT_TRUE(mgr.LoadConfigFile(db.widePath(), &third, &thirdIndicators));
  // Compared only after the release and the third load, when anything `second` shared with either
  // would show as different bytes.
  EXPECT_EQ(Written(second), Written(made));
  EXPECT_EQ(Written(third), Written(made));
}

TEST_F(LoadConfigFileTest, FailuresLeaveLoadedFalse) {
  PayloadFile good(Database());
  PayloadFile badVersion(Database(7));
  Bytes truncated = Database();
  truncated.pop_back();  // inside the indicators
  PayloadFile badIndicators(truncated);
  testing::TempDir dir;
  const std::u16string missing = platform::Utf8ToUtf16(dir.Join("missing.dat"));

  struct Case {
    std::u16string path;
    uint16_t trace;
  };
  const Case cases[] = {{missing, ConfigurationMgr::kLoadFileFailed},
                        {badVersion.widePath(), ConfigurationMgr::kConfigurationReadFailed},
                        {badIndicators.widePath(), ConfigurationMgr::kIndicatorsReadFailed}};
  for (const Case& k : cases) {
    ConfigurationMgr mgr;
    Configuration c;
    IndicatorsData indicators;
    // A good load first sets `loaded`, so the false expected below has to come from the failing
    // load and not from a new manager's initial value.
    ASSERT_TRUE(mgr.LoadConfigFile(good.widePath(), &c, &indicators));
    Configuration c2;
    IndicatorsData indicators2;
    testing::ReportCapture capture;
    EXPECT_FALSE(mgr.LoadConfigFile(k.path, &c2, &indicators2));
    EXPECT_FALSE(mgr.loaded);
    const std::vector<uint16_t> traces = ConfigurationTraces(capture.messages());
    ASSERT_FALSE(traces.empty());
    // Only the last trace is compared: a wrong version byte also leaves Configuration's own
    // kWrongVersion before the manager's trace.
    EXPECT_EQ(traces.back(), k.trace);
  }
}

}  // namespace
}  // namespace vela
