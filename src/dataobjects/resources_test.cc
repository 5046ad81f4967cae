/*
 * Checks the stored form of the settings byte by byte and the round trip through Write and Read.
 * Blocks are made with Written and fed back through ReadPayload, some after a byte was changed or
 * the end cut off. A capture of the container's error reports shows which functions reported a
 * failure and how often.
 */
#include "dataobjects/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "testing/test_util.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {
namespace {

// Collects the error reports of the container while a test runs.
class ReportCapture {
 public:
  // The callback keeps this object's address, so a ReportCapture must stay where it was created.
  // Other trace messages are ignored; of an error report, the first argument, the function name,
  // is kept.
  ReportCapture()
      : capture_([this](const trace::Message& m) {
          if (m.messageId == trace::ids::kMemoryFile && m.number == MemoryFile::kErrorReport) {
            functions.push_back(std::get<std::u16string>(m.arguments.at(0)));
          }
        }) {}
  // Declared before capture_, so it exists before the callback can run and is destroyed after the
  // capture has ended.
  std::vector<std::u16string> functions;

 private:
  testing::TraceCapture capture_;
};

using testing::ReadPayload;
using testing::Written;

// Gives neighbouring fields different values, including a negative number and a non-ASCII letter,
// so that a swapped or skipped field shows up. The silent-report code stays empty because it would
// not survive a round trip.
Resources EveryFieldSet() {
  Resources r;
  r.server = u"https://update.example.net/kova";
  r.configFile = u"config.dat";
  r.downloadFrequency = 12;
  r.registrationFrequency = -3;
  r.group = u"Gruppe Süd";
  r.registrationUrl = u"https://register.example.net/";
  r.wholePageAnalysisExecute = true;
  r.wholePageAnalysisUseSilentReport = false;
  r.wholePageAnalysisSilentReportServer = u"https://wpa.example.net/";
  r.crashReportUseSilentReport = true;
  r.crashReportSilentReportServer = u"https://crash.example.net/";
  return r;
}

// An empty string takes just its four-byte length. The block is 1 + 6 * 4 + 1 + 1 + 4 + 1 + 4 = 36
// bytes, and the length field does not count its own four.
TEST(ResourcesTest, DefaultBlockIsThirtySixBytes) {
  const std::vector<uint8_t> expected = {
      36, 0, 0, 0,  // block length
      3,            // version
      0, 0, 0, 0, 0, 0, 0, 0,  // server, configFile
      0, 0, 0, 0, 0, 0, 0, 0,  // downloadFrequency, registrationFrequency
      0, 0, 0, 0, 0, 0, 0, 0,  // group, registrationUrl
      0, 0,                    // the two whole-page-analysis switches
      0, 0, 0, 0,              // wholePageAnalysisSilentReportServer
      0,                       // crashReportUseSilentReport
      0, 0, 0, 0,              // crashReportSilentReportServer
  };
  EXPECT_EQ(Written(Resources()), expected);
}

TEST(ResourcesTest, FieldsAreWrittenInOrderWithTheirEncodings) {
  Resources r;
  r.server = u"ab";
  r.registrationFrequency = -2;
  r.wholePageAnalysisUseSilentReport = true;
  const std::vector<uint8_t> bytes = Written(r);
  // Two code units add four bytes to the default block: four for the length field, 36 for the
  // defaults and four for "ab". Each later field therefore lies four bytes further on than in a
  // default block.
  ASSERT_EQ(bytes.size(), 4u + 36u + 4u);
  EXPECT_EQ(bytes[0], 40);
  // server: byte length 4, then the code units XOR-ed with the string mask.
  const std::vector<uint8_t> server(bytes.begin() + 5, bytes.begin() + 13);
  EXPECT_EQ(server, (std::vector<uint8_t>{4, 0, 0, 0, 'a' ^ kStringMask, kStringMask,
                                          'b' ^ kStringMask, kStringMask}));
  // registrationFrequency as a two's-complement 32-bit value, not scrambled.
  const std::vector<uint8_t> frequency(bytes.begin() + 21, bytes.begin() + 25);
  EXPECT_EQ(frequency, (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bytes[33], 0);  // wholePageAnalysisExecute
  EXPECT_EQ(bytes[34], 1);  // wholePageAnalysisUseSilentReport
}

TEST(ResourcesTest, SilentReportCodeIsNeverStored) {
  Resources withCode = EveryFieldSet();
  withCode.wholePageAnalysisSilentReportCode = u"secret-code";
  EXPECT_EQ(Written(withCode), Written(EveryFieldSet()));

  // A value set before the read must be gone afterwards, although the block holds nothing to
  // replace it.
  Resources read;
  read.wholePageAnalysisSilentReportCode = u"left over";
  ASSERT_TRUE(ReadPayload(Written(withCode), &read));
  EXPECT_TRUE(read.wholePageAnalysisSilentReportCode.empty());
}

TEST(ResourcesTest, WriteThenReadGivesBackEveryStoredField) {
  for (const Resources& original : {Resources(), EveryFieldSet()}) {
    Resources read;
    // For the default settings the stored value is 0, so this shows that zeros overwrite too.
    read.downloadFrequency = 99;  // replaced by the stored value
    ASSERT_TRUE(ReadPayload(Written(original), &read));
    EXPECT_EQ(read, original);
  }
}

TEST(ResourcesTest, AnyNonZeroFlagByteReadsAsTrue) {
  std::vector<uint8_t> payload = Written(Resources());
  // Offset 29 is four length bytes, the version, and six empty fields of four bytes each: 4 + 1 +
  // 24.
  payload[29] = 7;  // wholePageAnalysisExecute
  Resources read;
  ASSERT_TRUE(ReadPayload(payload, &read));
  EXPECT_TRUE(read.wholePageAnalysisExecute);
}

TEST(ResourcesTest, OtherVersionIsRefusedWithoutReport) {
  std::vector<uint8_t> payload = Written(EveryFieldSet());
  payload[4] = 2;
  ReportCapture capture;
  Resources read;
  EXPECT_FALSE(ReadPayload(payload, &read));
  // Only reports naming Resources::Read are ruled out; others would not fail the test.
  for (const std::u16string& f : capture.functions) EXPECT_NE(f, u"Resources::Read");
  // The version is compared before the first field is read, so the object is untouched.
  EXPECT_TRUE(read.server.empty());
}

TEST(ResourcesTest, EveryTruncationFailsWithReport) {
  const std::vector<uint8_t> payload = Written(EveryFieldSet());
  // Cuts can fall inside the length field, a string or a number; wherever it happens, the failed
  // step ends Read, which gives one report.
  for (size_t length = 0; length < payload.size(); ++length) {
    ReportCapture capture;
    std::vector<uint8_t> cut(payload.begin(), payload.begin() + length);
    Resources read;
    EXPECT_FALSE(ReadPayload(cut, &read)) << "length " << length;
    EXPECT_EQ(std::count(capture.functions.begin(), capture.functions.end(), u"Resources::Read"), 1)
        << "length " << length;
  }
}

TEST(ResourcesTest, WriteInsideAnOpenBlockIsRefused) {
  MemoryFile file(MemoryFile::Mode::kWrite);
  ASSERT_TRUE(file.StartWriteBlock());
  ReportCapture capture;
  // Two reports are expected in this order: the container's own, then the one from the failed step
  // in Write. The outer block must still close normally afterwards.
  EXPECT_FALSE(Resources().Write(&file));
  EXPECT_EQ(capture.functions, (std::vector<std::u16string>{u"MemoryFile::StartWriteBlock",
                                                            u"Resources::Write"}));
  ASSERT_TRUE(file.EndWriteBlock());
}

}  // namespace
}  // namespace vela
