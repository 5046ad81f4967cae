/*
 * Pins down how key probabilities become sorted hash and percentage tables, and how those tables
 * are stored. The Finalise tests fill pendingKeys, run it with or without a stop latch, and look
 * at the two parallel arrays. The section tests compare written bytes with hand-built ones, or
 * feed altered bytes to Read and check both the result and the number of reports. Some set
 * keyHashes and keyPercents directly, because Write does not use pendingKeys.
 */
#include "dataobjects/url_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "platform/sync.h"
#include "testing/test_util.h"
#include "text/city_hash.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {
namespace {

// Collects the messages sent while a test runs.
class TraceCapture : public testing::TraceCapture {
 public:
  size_t Reports(const std::u16string& function) const { return testing::CountReports(messages, function); }
};

using testing::ReadPayload;
using testing::Written;

// Appends the value low byte first, as the section stores its counts, so expected bytes do not
// depend on the machine's byte order.
void AppendU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out->push_back(static_cast<uint8_t>(v >> (8 * b)));
}
void AppendU64(std::vector<uint8_t>* out, uint64_t v) {
  for (int b = 0; b < 8; ++b) out->push_back(static_cast<uint8_t>(v >> (8 * b)));
}

TEST(UrlAnalysisTest, PercentIsComputedInSinglePrecisionAndKeptInEightBits) {
  // Half a percent is added and the rest cut off: 0.994 gives 99.9 and so 99, while 0.125 gives
  // 13. Only the low byte is kept: 2.56 gives 256, stored as 0, and -0.5 gives -49.5, cut to -49
  // and stored as 256 - 49 = 207.
  const struct {
    float probability;
    uint8_t percent;
  } cases[] = {
      {0.5f, 50},  {0.123f, 12}, {0.125f, 13}, {0.994f, 99}, {0.995f, 100},
      {1.0f, 100}, {2.56f, 0},   {-0.5f, 207}, {0.0f, 0},
      // Beyond the 32-bit integer range the conversion gives 0x80000000.
      {1e30f, 0},  {-1e30f, 0},  {std::numeric_limits<float>::infinity(), 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlAnalysisPercent(c.probability), c.percent) << c.probability;
  }
}

TEST(UrlAnalysisTest, KeysHashTheirUtf8BytesInTheirOwnCase) {
  EXPECT_EQ(UrlAnalysisKeyHash(u""), 0x9AE16A3B2F90404Full);
  EXPECT_EQ(UrlAnalysisKeyHash(u"login"), CityHash64("login"));
  EXPECT_NE(UrlAnalysisKeyHash(u"Login"), UrlAnalysisKeyHash(u"login"));
  // The literal is split before the e because a hex escape takes in every hex digit after it, and
  // e is one.
  EXPECT_EQ(UrlAnalysisKeyHash(u"straße"), CityHash64("stra\xC3\x9F" "e"));
}

TEST(UrlAnalysisTest, FinaliseSortsStablyByUnsignedHashAndTracesDuplicates) {
  CURLAnalysisData data;
  // The largest hash would sort first if compared as signed. The two records with hash 5 must keep
  // their order, which shows as 10 before 30 in the percentages. Each record is compared only with
  // the one before it, so this pair gives one trace.
  data.pendingKeys = {{5, 0.1f}, {0xFFFFFFFFFFFFFFFFull, 0.2f}, {5, 0.3f}, {1, 0.4f}};
  TraceCapture capture;
  data.Finalise(0, nullptr);
  EXPECT_EQ(data.keyHashes, (std::vector<uint64_t>{1, 5, 5, 0xFFFFFFFFFFFFFFFFull}));
  EXPECT_EQ(data.keyPercents, (std::vector<uint8_t>{40, 10, 30, 20}));
  EXPECT_EQ(capture.Count(trace::ids::kUrlAnalysis, CURLAnalysisData::kDuplicateKey), 1u);
  EXPECT_EQ(data.pendingKeys.size(), 4u);
}

// Neither sorted nor filled: with the stop seen by the first check, also
// when the event is an auto-reset one, or was reset after an earlier step
// of the compile had seen it.
TEST(UrlAnalysisTest, FinaliseWithAStopSortsAndFillsNothing) {
  struct Case {
    const char* what;
    bool manualReset;
    bool seenEarlier;
  };
  // Finalise checks for a stop both before and after sorting. An auto-reset event is used up by
  // the first check, so the latch itself has to remember the stop for the second one.
  for (const Case& c : {Case{"manual reset", true, false}, Case{"auto reset", false, false},
                        Case{"seen earlier, reset since", false, true}}) {
    SCOPED_TRACE(c.what);
    CURLAnalysisData data;
    data.pendingKeys = {{2, 0.5f}, {1, 0.5f}};
    platform::Event stop(c.manualReset, true);
    platform::StopLatch latch(&stop);
    // After the reset only the latch's memory of the earlier check can still stop Finalise.
    if (c.seenEarlier) {
      ASSERT_TRUE(latch.Check());
      stop.Reset();
    }
    data.Finalise(0, &latch);
    // Hash 2 still in front of hash 1 shows that the sort was skipped too.
    EXPECT_EQ(data.pendingKeys[0].hash, 2u);
    EXPECT_TRUE(data.keyHashes.empty());
    EXPECT_TRUE(data.keyPercents.empty());
  }
}

TEST(UrlAnalysisTest, FinaliseWaitsEveryTenRecordsAndStopsThere) {
  CURLAnalysisData data;
  // 25 records are enough to pass the first pause, which comes at index 10, when the counter
  // reaches 11.
  for (uint64_t i = 1; i <= 25; ++i) data.pendingKeys.push_back({i, 0.5f});

  // Not signalled: every wait times out and everything is filled.
  platform::Event idle;
  platform::StopLatch idleLatch(&idle);
  data.Finalise(0, &idleLatch);
  EXPECT_EQ(data.keyHashes.back(), 25u);

  // Signalled while the first wait (before the 11th record) is pending.
  platform::Event stop;
  // The delay lets Finalise get past its opening checks. A stop seen there would return before the
  // arrays are reset and leave the 25 entries of the first run.
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.Signal();
  });
  platform::StopLatch latch(&stop);
  // The one-minute pause leaves the signal, not a timeout, to end the wait. Both arrays are zeroed
  // before filling, so nothing of the first run remains behind the stop.
  data.Finalise(60000, &latch);
  // Joined before any ASSERT can leave the test, since destroying a joinable thread ends the
  // program.
  signaller.join();
  ASSERT_EQ(data.keyHashes.size(), 25u);
  ASSERT_EQ(data.keyPercents.size(), 25u);
  for (size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(data.keyHashes[i], i < 10 ? i + 1 : 0) << i;
    EXPECT_EQ(data.keyPercents[i], i < 10 ? 50 : 0) << i;
  }
}

TEST(UrlAnalysisTest, SectionLayout) {
  CURLAnalysisData empty;
  empty.wordList = {u"ab"};
  // Version 3, two zero counts, then one word: its length in bytes (4 for two UTF-16 units) and
  // its bytes, each XORed with kStringMask. The zero high bytes therefore appear as the mask
  // itself.
  const std::vector<uint8_t> noKeys = {3,       0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                       4,       0, 0, 0, 'a' ^ kStringMask, kStringMask,
                                       'b' ^ kStringMask, kStringMask};
  EXPECT_EQ(Written(empty), noKeys);

  CURLAnalysisData one;
  one.keyHashes = {0x0102030405060708ull};
  one.keyPercents = {77};
  std::vector<uint8_t> expected = {3};
  AppendU32(&expected, 1);
  AppendU64(&expected, 0x0102030405060708ull);
  AppendU32(&expected, 1);
  expected.push_back(77);
  AppendU32(&expected, 0);
  EXPECT_EQ(Written(one), expected);
}

TEST(UrlAnalysisTest, WriteRefusesArraysOfDifferentLengths) {
  CURLAnalysisData data;
  data.keyHashes = {1, 2};
  data.keyPercents = {10};
  MemoryFile file(MemoryFile::Mode::kWrite);
  TraceCapture capture;
  // The lengths are compared only after the hashes have gone out, so a refused write leaves a
  // partial section of 1 + 4 + 2 * 8 = 21 bytes in the file.
  EXPECT_FALSE(data.Write(&file));
  EXPECT_EQ(capture.Reports(u"CURLAnalysisData::Write"), 1u);
  EXPECT_EQ(file.data().size(), 1u + 4u + 16u);  // stopped before the second count
}

TEST(UrlAnalysisTest, WriteThenReadGivesBackTheTables) {
  CURLAnalysisData original;
  original.pendingKeys = {{UrlAnalysisKeyHash(u"paypal"), 0.9f},
                          {UrlAnalysisKeyHash(u"Login"), 0.25f},
                          {UrlAnalysisKeyHash(u"login"), 0.995f}};
  // The repeated word must come back twice: the list is stored as it stands, without sorting or
  // merging.
  original.wordList = {u"verify", u"verify", u"Kontoübersicht"};
  original.Finalise(0, nullptr);

  CURLAnalysisData read;
  // Read must replace this word list but leave the pending key below alone.
  read.wordList = {u"replaced"};
  read.pendingKeys = {{7, 0.5f}};
  ASSERT_TRUE(ReadPayload(Written(original), &read));
  EXPECT_EQ(read.keyHashes, original.keyHashes);
  EXPECT_EQ(read.keyPercents, original.keyPercents);
  EXPECT_EQ(read.wordList, original.wordList);
  EXPECT_EQ(read.pendingKeys, (std::vector<CURLAnalysisData::PendingKey>{{7, 0.5f}}));
}

TEST(UrlAnalysisTest, ReadRefusesDamagedSections) {
  std::vector<uint8_t> mismatch = {3};
  AppendU32(&mismatch, 1);
  AppendU64(&mismatch, 42);
  AppendU32(&mismatch, 2);
  // Two percentages and an empty word list complete the section, so the differing counts 1 and 2
  // are the only reason to refuse it.
  mismatch.insert(mismatch.end(), {1, 2, 0, 0, 0, 0});
  {
    TraceCapture capture;
    CURLAnalysisData read;
    EXPECT_FALSE(ReadPayload(mismatch, &read));
    EXPECT_EQ(read.keyHashes, std::vector<uint64_t>{42});  // refused after the hashes
    EXPECT_EQ(capture.Reports(u"CURLAnalysisData::Read"), 1u);
  }

  std::vector<uint8_t> otherVersion = Written(CURLAnalysisData());
  // The section is not a block and has no length in front, so the version is byte 0.
  otherVersion[0] = 2;
  {
    TraceCapture capture;
    CURLAnalysisData read;
    EXPECT_FALSE(ReadPayload(otherVersion, &read));
    EXPECT_EQ(capture.Reports(u"CURLAnalysisData::Read"), 0u);
  }

  // A count far beyond the file is refused before anything is sized.
  std::vector<uint8_t> huge = {3};
  // This count would need about 32 GiB of hashes while 8 bytes follow. An empty keyHashes
  // afterwards shows that the count was checked before the resize.
  AppendU32(&huge, 0xFFFFFFFF);
  AppendU64(&huge, 1);
  CURLAnalysisData read;
  EXPECT_FALSE(ReadPayload(huge, &read));
  EXPECT_TRUE(read.keyHashes.empty());
}

}  // namespace
}  // namespace vela
