#include "compiler/compiled_lists.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "compiler/load_all_rule_sources.h"

namespace vela {
namespace {

// The compile finalises the lists in this order, dtLocations among the
// trusted-domain manager's parts and without pauses; every list of the
// Configuration is there once.
TEST(CompiledListsTest, EveryListOnceInTheOrderOfTheFinalisation) {
  std::vector<std::string> names;
  std::set<ListId> ids;
  for (const CompiledList& list : CompiledLists()) {
    names.push_back(list.entry().name);
    ids.insert(list.list);
    EXPECT_EQ(list.step == FinaliseStep::kLists, list.pauses) << list.entry().name;
  }
  const std::vector<std::string> order = {
      "safeList",     "exceptionDomains", "fullURLDomains",     "searchServices", "blockList",
      "popularSites", "webHostingSites",  "trustedDomainSites", "dtLocations"};
  EXPECT_EQ(names, order);
  EXPECT_EQ(ids.size(), ConfigurationLists().size());
  EXPECT_EQ(CompiledLists().back().step, FinaliseStep::kTrustedDomainParts);
  EXPECT_EQ(ToSignedPause(kNeverPause), -1);
}

// Each list is filled by the rule source it names.
TEST(CompiledListsTest, EachListNamesTheSourceThatFillsIt) {
  const std::vector<std::pair<std::string, SourceKind>> expected = {
      {"safeList", SourceKind::kSafeList},
      {"exceptionDomains", SourceKind::kSafeList},
      {"fullURLDomains", SourceKind::kSafeList},
      {"searchServices", SourceKind::kSearchServices},
      {"blockList", SourceKind::kIdentifiers},
      {"popularSites", SourceKind::kPopularSites},
      {"webHostingSites", SourceKind::kWebHostingSites},
      {"trustedDomainSites", SourceKind::kTrustedDomains},
      {"dtLocations", SourceKind::kTrustedDomains}};
  std::vector<std::pair<std::string, SourceKind>> sources;
  for (const CompiledList& list : CompiledLists()) sources.emplace_back(list.entry().name, list.source);
  EXPECT_EQ(sources, expected);
}

}  // namespace
}  // namespace vela
