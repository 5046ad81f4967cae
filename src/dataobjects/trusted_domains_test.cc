/*
 * Checks that trusted-domain records survive being written to bytes and read back, that the byte
 * layout stays fixed, and that damaged bytes and oversized contents are refused. All but the
 * layout test start from the same two filled records. The reading tests turn these into bytes and
 * feed them, whole, altered or cut short, to a fresh object's Read. Comparing bytes as well as
 * members lets a test notice a difference in parts it does not look into.
 */
#include "dataobjects/trusted_domains.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "testing/test_util.h"

namespace vela {
namespace {

using testing::ReadPayload;
using testing::Written;

// Two records as the reader would commit them, built as the compile does.
void Fill(TrustedDomainInfoManager* m) {
  // The second argument of the AddWords and Add calls below is the record's index in these three
  // lists: 0 for bank.example, 1 for shop.example. Reordering one list alone would tie names and
  // words to the wrong domain.
  m->domainList = {u"bank.example", u"shop.example"};
  m->cnList = {u"Example Bank", u""};
  m->ntFlags = {true, false};
  m->ctSearch.AddWords(u"Example Bank plc", 0);
  m->ttSearch.AddWords(u"online banking", 0);
  m->ttSearch.AddWords(u"checkout", 1);
  m->utSearch.Add(u"ExampleBank", 0);
  m->utSearch.Add(u"shop", 1);
  m->dtLocations.AddDomain(u"bank-login.example", u"bank.example", false);
  m->dtLocations.AddDomain(u"*.bank.example", u"bank.example", false);
  ASSERT_TRUE(m->utSearch.Build(nullptr));
  ASSERT_TRUE(m->ctSearch.Build(nullptr));
  ASSERT_TRUE(m->dtLocations.Finalise(-1, nullptr));
  ASSERT_TRUE(m->ttSearch.Build(nullptr));
}

TEST(TrustedDomainInfoManagerTest, EmptyManagerLayout) {
  TrustedDomainInfoManager manager;
  const std::vector<uint8_t> bytes = Written(manager);
  // Block: length 36, version 1, three empty lists, two empty word searches,
  // an empty letter search; then the dtLocations block.
  const std::vector<uint8_t> block = {
      36, 0, 0, 0, 1,                           // length, version
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       // cnList, domainList, ntFlags
      2, 0, 0, 0, 0, 0, 0, 0, 0,                // ctSearch
      2, 0, 0, 0, 0, 0, 0, 0, 0,                // ttSearch
      1, 0, 0, 0, 0,                            // utSearch
  };
  // The length counts what follows it but not itself: 1 + 12 + 9 + 9 + 5 = 36, so the block takes
  // 40 bytes. More must follow for dtLocations, and the iterator ranges below need at least those
  // 40.
  ASSERT_GT(bytes.size(), block.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + block.size()), block);

  // Writing dtLocations alone gives the expected tail, so this test need not change when the
  // layout of that part does.
  MemoryFile dt(MemoryFile::Mode::kWrite);
  ASSERT_TRUE(manager.dtLocations.Write(&dt));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + block.size(), bytes.end()), dt.data());
}

TEST(TrustedDomainInfoManagerTest, WriteThenReadGivesBackEveryPart) {
  TrustedDomainInfoManager manager;
  Fill(&manager);
  const std::vector<uint8_t> bytes = Written(manager);

  TrustedDomainInfoManager read;
  ASSERT_TRUE(ReadPayload(bytes, [&](MemoryFile* f) { return read.Read(f); }));
  EXPECT_EQ(read.domainList, manager.domainList);
  EXPECT_EQ(read.cnList, manager.cnList);
  EXPECT_EQ(read.ntFlags, manager.ntFlags);
  EXPECT_EQ(read.ctSearch.array(), manager.ctSearch.array());
  EXPECT_EQ(read.ttSearch.array(), manager.ttSearch.array());
  EXPECT_EQ(read.utSearch.array(), manager.utSearch.array());
  EXPECT_EQ(read.dtLocations.domainLocations(), manager.dtLocations.domainLocations());
  EXPECT_EQ(read.dtLocations.domainInfo(), manager.dtLocations.domainInfo());
  EXPECT_EQ(read.dtLocations.targets(), manager.dtLocations.targets());
  // A second write must reproduce the bytes, which also covers stored state that the comparisons
  // above do not reach.
  EXPECT_EQ(Written(read), bytes);
}

TEST(TrustedDomainInfoManagerTest, ReadRefusesOtherVersionsAndDamagedSections) {
  TrustedDomainInfoManager manager;
  Fill(&manager);
  const std::vector<uint8_t> bytes = Written(manager);
  for (uint8_t version : {0, 2}) {
    std::vector<uint8_t> other = bytes;
    // The version follows the four length bytes, hence offset 4.
    other[4] = version;
    testing::ReportCapture reports;
    TrustedDomainInfoManager read;
    EXPECT_FALSE(ReadPayload(other, [&](MemoryFile* f) { return read.Read(f); }));
    EXPECT_FALSE(reports.Has(u"TrustedDomainInfoManager::Read", kReadWriteError));
  }
  // Cuts the section at each length from 0 to one byte short of complete; a read that accepted a
  // prefix would have missed a absent tail.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    TrustedDomainInfoManager read;
    EXPECT_FALSE(ReadPayload(prefix, [&](MemoryFile* f) { return read.Read(f); })) << n;
  }
}

TEST(TrustedDomainInfoManagerTest, ClearEmptiesEveryPart) {
  TrustedDomainInfoManager manager;
  Fill(&manager);
  manager.Clear();
  EXPECT_TRUE(manager.domainList.empty());
  EXPECT_TRUE(manager.cnList.empty());
  EXPECT_TRUE(manager.ntFlags.empty());
  EXPECT_FALSE(manager.ctSearch.HasRoot());
  EXPECT_TRUE(manager.ttSearch.array().empty());
  EXPECT_TRUE(manager.utSearch.array().empty());
  EXPECT_TRUE(manager.dtLocations.domainLocations().empty());
  EXPECT_EQ(Written(manager), Written(TrustedDomainInfoManager()));
}

TEST(TrustedDomainInfoManagerTest, CapacityErrorNamesThePartAndTheLimit) {
  TrustedDomainInfoManager manager;
  Fill(&manager);
  EXPECT_TRUE(manager.CapacityError().empty());

  // Identifier 0x8000 (32768) fits in 16 bits but is already too large for the letter search, so
  // its Build fails although there are only two records.
  manager.utSearch.Add(u"x", 0x8000);
  EXPECT_FALSE(manager.utSearch.Build(nullptr));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(manager.CapacityError().rfind(u"utSearch: TDLetterSearch", 0), 0u);

  // One record past the limit, 65537. The failed utSearch is still in place, so this also expects
  // the record count to be reported ahead of it.
  manager.domainList.resize(TrustedDomainInfoManager::kMaxRecords + 1);
  const std::u16string error = manager.CapacityError();
  EXPECT_NE(error.find(u"records"), std::u16string::npos);
  EXPECT_NE(error.find(u"65536"), std::u16string::npos);
}

}  // namespace
}  // namespace vela
