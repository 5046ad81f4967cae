// A Configuration compiled from the sample rule sources is saved as a
// database, loaded back with ConfigurationMgr::LoadConfigFile, and must
// write exactly the bytes it was saved from, section by section.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/indicators_reader.h"
#include "compiler/list_source_reader.h"
#include "compiler/rule_counters.h"
#include "compiler/rule_source.h"
#include "compiler/trusted_domain_reader.h"
#include "database/memory_file.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "platform/unicode.h"
#include "testing/test_util.h"

namespace vela {
namespace {

using Bytes = std::vector<uint8_t>;

// The rule sources in the order the compiler lists them.
constexpr const char* kSourceFiles[] = {
    "Identifiers.xml",  "Indicators.xml",     "PopularSites.xml", "Resources.xml",
    "SafeList.xml",     "SearchServices.xml", "TrustedDomains.xml", "WebHostingSites.xml",
    "Redirectors.xml",  "URLAnalysis.xml"};

// Runs every source of `directory` through its element reader, then
// finalises the members in the order of the compile.
void CompileSources(const std::string& directory, Configuration* c, IndicatorsData* indicators) {
  // CheckRuleSourceFile appends the path of each source it finds, so files keeps the order of
  // kSourceFiles. An ASSERT in this function returns only from here, so the caller has to look at
  // HasFatalFailure before it uses the members.
  std::vector<std::string> files;
  for (const char* name : kSourceFiles) {
    ASSERT_TRUE(CheckRuleSourceFile(directory, name, &files)) << name;
  }
  ReaderContext context;
  // Both counters are globals that outlive a Configuration. Without the reset, a test that runs
  // later in the same process would still see the counts of an earlier compile.
  UrlRuleCount = 0;
  HostnameRuleCount = 0;
  for (const std::string& path : files) {
    std::vector<char> buffer;
    ASSERT_TRUE(ReadWholeFile(path, &buffer)) << path;
    const SourceKind kind = SourceKindOf(path);
    bool ok = false;
    // Two kinds have a reader of their own: the indicators go to a separate object, and the
    // trusted domains fill a list and the manager together. The other kinds share ReadListSource,
    // which picks the members by kind.
    if (kind == SourceKind::kIndicators) {
      ok = ReadIndicatorsSource(&context, buffer.data(), buffer.size(), indicators);
    } else if (kind == SourceKind::kTrustedDomains) {
      ok = ReadTrustedDomains(&context, buffer.data(), buffer.size(), &c->trustedDomainSites,
                              &c->trustedDomainInfoManager, 0, 20);
    } else {
      ok = ReadListSource(&context, buffer.data(), buffer.size(), kind, c, 0, 20);
    }
    ASSERT_TRUE(ok) << path;
  }

  // These are the eight lists of the first finalisation step, in the order of CompiledLists().
  // dtLocations is left out because it is finalised further down, among the parts of its owner.
  for (NetLocations* list : {&c->safeList, &c->exceptionDomains, &c->fullURLDomains,
                             &c->searchServices, &c->blockList, &c->popularSites,
                             &c->webHostingSites, &c->trustedDomainSites}) {
    ASSERT_TRUE(list->Finalise(0, nullptr)) << list->error();
  }
  c->urlAnalysisData.Finalise(0, nullptr);
  TrustedDomainInfoManager& t = c->trustedDomainInfoManager;
  ASSERT_TRUE(t.utSearch.Build(nullptr));
  ASSERT_TRUE(t.ctSearch.Build(nullptr));
  // The place between ctSearch and ttSearch is the one the compile uses, and -1 is the signed form
  // of kNeverPause.
  ASSERT_TRUE(t.dtLocations.Finalise(-1, nullptr));
  ASSERT_TRUE(t.ttSearch.Build(nullptr));
  ASSERT_TRUE(c->proxyPatterns.Finalise(nullptr));
  ASSERT_TRUE(c->copyrightStr.Fill());
}

template <typename T>
Bytes Written(const T& object) {
  // Each object gets a file of its own, so its bytes start at offset 0 and can be compared
  // wherever the object stands in the database. The failure check is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  MemoryFile file(MemoryFile::Mode::kWrite);
  EXPECT_TRUE(object.Write(&file));
  return file.data();
}

// Every section of the Configuration, named, as each member writes it.
std::vector<std::pair<std::string, Bytes>> Sections(const Configuration& c) {
  // The members are written one by one so that a mismatch names its section. The last entry writes
  // the Configuration as a whole and so also covers the order of the sections.
  return {{"resources", Written(c.resources)},
          {"proxyPatterns", Written(c.proxyPatterns)},
          {"blockList", Written(c.blockList)},
          {"safeList", Written(c.safeList)},
          {"exceptionDomains", Written(c.exceptionDomains)},
          {"fullURLDomains", Written(c.fullURLDomains)},
          {"searchServices", Written(c.searchServices)},
          {"popularSites", Written(c.popularSites)},
          {"webHostingSites", Written(c.webHostingSites)},
          {"trustedDomainSites", Written(c.trustedDomainSites)},
          {"urlAnalysisData", Written(c.urlAnalysisData)},
          {"trustedDomainInfoManager", Written(c.trustedDomainInfoManager)},
          {"copyrightStr", Written(c.copyrightStr)},
          {"whole section", Written(c)}};
}

class ConfigurationRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CompileSources(testing::SourceDir() + "/examples/defs", &compiled, &indicators);
    // Stops here when the compile failed; otherwise a half-filled Configuration would be saved and
    // the tests would fail for misleading reasons.
    if (HasFatalFailure()) return;
    MemoryFile file(MemoryFile::Mode::kWrite);
    ASSERT_TRUE(compiled.Write(&file));
    // Taken between the two writes, so it is the length of the Configuration alone and also the
    // payload offset at which the indicators begin.
    configurationSize = file.data().size();
    ASSERT_TRUE(indicators.Write(&file));
    ASSERT_TRUE(file.SaveToFile(Path("qtrw.dat")));
    // Read back from disk and not taken from file.data(), because the saved file has four more
    // bytes ahead of the payload.
    database = testing::ReadBytes(Path("qtrw.dat"));
  }

  std::string Path(const std::string& name) const { return dir.Join(name); }
  std::u16string WidePath(const std::string& name) const {
    return platform::Utf8ToUtf16(Path(name));
  }

  // Saves the database with one payload byte changed; returns its path.
  std::u16string Damaged(size_t payloadOffset, uint8_t value) {
    Bytes bytes = database;
    // Offsets count from the start of the payload, so 4 is added to pass the leading bytes:
    // payload offset 0 is byte 4 of the file.
    bytes.at(4 + payloadOffset) = value;
    testing::WriteFile(Path("damaged.dat"), std::string(bytes.begin(), bytes.end()));
    return WidePath("damaged.dat");
  }

  testing::TempDir dir;
  Configuration compiled;
  IndicatorsData indicators;
  size_t configurationSize = 0;
  Bytes database;
};

TEST_F(ConfigurationRoundTripTest, LoadedDatabaseWritesTheSameSections) {
  // The sample fills every stored member.
  EXPECT_GT(UrlRuleCount, 0u);
  EXPECT_GT(HostnameRuleCount, 0u);
  EXPECT_GT(compiled.pendingIdentifiers.size(), compiled.blockList.entries().size());
  // An empty list would come through the round trip unchanged even if its entries were never read,
  // so each one must hold something.
  for (const NetLocations* list :
       {&compiled.safeList, &compiled.blockList, &compiled.exceptionDomains,
        &compiled.fullURLDomains, &compiled.searchServices, &compiled.popularSites,
        &compiled.webHostingSites, &compiled.trustedDomainSites}) {
    EXPECT_FALSE(list->entries().empty());
  }
  EXPECT_FALSE(compiled.proxyPatterns.words().empty());
  EXPECT_FALSE(compiled.urlAnalysisData.keyHashes.empty());
  EXPECT_FALSE(compiled.trustedDomainInfoManager.cnList.empty());
  EXPECT_GT(indicators.Count(), 0u);

  ConfigurationMgr mgr;
  Configuration loaded;
  IndicatorsData loadedIndicators;
  ASSERT_TRUE(mgr.LoadConfigFile(WidePath("qtrw.dat"), &loaded, &loadedIndicators));
  EXPECT_TRUE(mgr.loaded);
  EXPECT_TRUE(loaded.allLoaded->IsSignalled());

  const auto expected = Sections(compiled);
  const auto actual = Sections(loaded);
  // Fatal, since the loop below uses one index for both vectors.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].second, expected[i].second) << expected[i].first;
  }
  // The indicators follow the Configuration in the file and are not among its sections, so they
  // are compared separately.
  EXPECT_EQ(Written(loadedIndicators), Written(indicators));

  // Saved again, the database is the same file.
  MemoryFile again(MemoryFile::Mode::kWrite);
  ASSERT_TRUE(loaded.Write(&again));
  ASSERT_TRUE(loadedIndicators.Write(&again));
  ASSERT_TRUE(again.SaveToFile(Path("again.dat")));
  // Comparing whole files also covers the four leading bytes, which the section comparison does
  // not see.
  EXPECT_EQ(testing::ReadBytes(Path("again.dat")), database);
}

TEST_F(ConfigurationRoundTripTest, FirstByteOtherThanEightIsRefused) {
  // Makes sure that the byte about to be changed really is the version byte.
  ASSERT_EQ(database.at(4), Configuration::kVersion);
  ConfigurationMgr mgr;
  Configuration loaded;
  IndicatorsData loadedIndicators;
  EXPECT_FALSE(mgr.LoadConfigFile(Damaged(0, 9), &loaded, &loadedIndicators));
  EXPECT_FALSE(mgr.loaded);
  // The load must give up before the first section is announced, and the indicators must stay
  // empty.
  EXPECT_FALSE(loaded.resourcesLoaded->IsSignalled());
  EXPECT_EQ(loadedIndicators.Count(), 0u);
}

TEST_F(ConfigurationRoundTripTest, CopyrightBlockVersionThreeIsRefused) {
  // The copyright block ends the section: its length, then its version byte.
  const size_t versionOffset = configurationSize - Written(compiled.copyrightStr).size() + 4;
  ASSERT_EQ(database.at(4 + versionOffset), CopyrightStr::kVersion);
  ConfigurationMgr mgr;
  Configuration loaded;
  IndicatorsData loadedIndicators;
  EXPECT_FALSE(mgr.LoadConfigFile(Damaged(versionOffset, 3), &loaded, &loadedIndicators));
  EXPECT_FALSE(mgr.loaded);
  // Sections read before the damaged block have already been signalled, so a failed load can leave
  // the Configuration partly filled. Only allLoaded tells that the whole of it arrived.
  EXPECT_TRUE(loaded.popularSitesLoaded->IsSignalled());
  EXPECT_FALSE(loaded.allLoaded->IsSignalled());
  EXPECT_EQ(loadedIndicators.Count(), 0u);
}

}  // namespace
}  // namespace vela
