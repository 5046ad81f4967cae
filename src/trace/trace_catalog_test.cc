/*
 * Checks the tables that turn a module id and a message number into text: the first test walks
 * both for duplicates and for agreement with the lookup functions, the second pins a few known
 * entries and the null given for unknown ones.
 */
#include "trace/trace_catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "trace/message_ids.h"

namespace vela::trace {
namespace {

TEST(TraceCatalogTest, EveryModuleHasOneNameAndEveryPointOneText) {
  std::set<std::string> names;
  std::set<std::string> ids;
  for (const ModuleInfo& m : Modules()) {
    EXPECT_TRUE(names.insert(m.name).second) << m.name;
    EXPECT_TRUE(ids.insert(GuidToString(m.id)).second) << m.name;
    EXPECT_STREQ(ModuleName(m.id), m.name);
  }
  // The key is the pair, since a number may recur under another module. An insert of a pair
  // already there gives false and fails the test.
  std::set<std::pair<std::string, uint16_t>> points;
  for (const PointText& t : PointTexts()) {
    EXPECT_NE(ModuleName(t.id), nullptr) << GuidToString(t.id) << " #" << t.number;
    EXPECT_TRUE(points.emplace(GuidToString(t.id), t.number).second) << GuidToString(t.id) << " #" << t.number;
    EXPECT_STREQ(TextOf(t.id, t.number), t.text);
  }
}

TEST(TraceCatalogTest, NamesTheProductsModulesAndNothingElse) {
  EXPECT_STREQ(ModuleName(ids::kHandler), "VelaKupeHandler");
  EXPECT_STREQ(ModuleName(ids::kDataHandler), "WAXDataHandler");
  EXPECT_STREQ(ModuleName(ids::kDefsContext), "DefinitionsContext");
  EXPECT_EQ(ModuleName(MakeGuid("00000000-0000-0000-0000-000000000000")), nullptr);
  EXPECT_STREQ(TextOf(ids::kDataHandler, 40), "install of the rules database starts");
  EXPECT_EQ(TextOf(ids::kDataHandler, 9999), nullptr);
  EXPECT_EQ(TextOf(ids::kHandler, 40), nullptr);  // the number is another module's
}

}  // namespace
}  // namespace vela::trace
