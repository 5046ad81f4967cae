#include "dataobjects/copyright_strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "testing/test_util.h"
#include "text/city_hash.h"

namespace vela {
namespace {

uint64_t H(std::string_view token) { return CityHash64(token); }

// The five phrases flattened. First tokens in hash order: 0xA9, "&", "(",
// "copyright", 0xAE; each word's info is its character count and its child
// block; each phrase ends with a leaf carrying its identifier.
const TDWordArray kExpectedArray = {
    5,                                   // root
    H("\xA9"), 0x0B01, H("&"), 0x0F01, H("("), 0x1901, H("copyright"), 0x2309, H("\xAE"), 0x2701,
    1, 0, 0x80000100, 0,                 // U+00A9, identifier 1
    1, H("copy"), 0x1204,                // "&"
    1, H(";"), 0x1501,                   // "copy"
    1, 0, 0x80000200, 0,                 // ";", identifier 2
    1, H("c"), 0x1C01,                   // "("
    1, H(")"), 0x1F01,                   // "c"
    1, 0, 0x80000300, 0,                 // ")", identifier 3
    1, 0, 0x80000500, 0,                 // "copyright", identifier 5
    1, 0, 0x80000400, 0,                 // U+00AE, identifier 4
};

// Builds the section without using the writer, so that reading and writing are each checked
// against an independent result.
std::vector<uint8_t> ExpectedBytes() {
  std::vector<uint8_t> b;
  auto put = [&](uint64_t v, int n) {
    // Lowest byte first: the length 354, or 0x162, in four bytes becomes 62 01 00 00.
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Two version bytes, the element count, the elements and the reserved word. With 43 elements
  // this is 1 + 1 + 4 + 344 + 4 = 354; the length field does not count itself, so the section
  // takes 358 bytes.
  const uint32_t blockLength = 1 + 1 + 4 + 8 * kExpectedArray.size() + 4;
  put(blockLength, 4);
  put(CopyrightStr::kVersion, 1);
  put(TDWordSearch::kVersion, 1);
  put(kExpectedArray.size(), 4);
  for (uint64_t v : kExpectedArray) put(v, 8);
  put(0, 4);  // reserved
  return b;
}

using testing::ReadPayload;

TEST(CopyrightStrTest, FiveFixedPhrasesGiveTheseBytes) {
  CopyrightStr copyright;
  ASSERT_TRUE(copyright.Fill());
  EXPECT_EQ(copyright.search().array(), kExpectedArray);
  MemoryFile file(MemoryFile::Mode::kWrite);
  ASSERT_TRUE(copyright.Write(&file));
  EXPECT_EQ(file.data(), ExpectedBytes());
}

TEST(CopyrightStrTest, WriteThenReadGivesBackTheSection) {
  CopyrightStr read;
  ASSERT_TRUE(ReadPayload(ExpectedBytes(), [&](MemoryFile* f) { return read.Read(f); }));
  EXPECT_EQ(read.search().array(), kExpectedArray);
  MemoryFile again(MemoryFile::Mode::kWrite);
  ASSERT_TRUE(read.Write(&again));
  EXPECT_EQ(again.data(), ExpectedBytes());
}

TEST(CopyrightStrTest, ReadRefusesOtherVersionsAndDamagedBlocks) {
  {
    std::vector<uint8_t> bytes = ExpectedBytes();
    bytes[4] = 3;  // the copyright block's own version: refused, no report of its own
    testing::ReportCapture reports;
    CopyrightStr read;
    EXPECT_FALSE(ReadPayload(bytes, [&](MemoryFile* f) { return read.Read(f); }));
    EXPECT_FALSE(reports.Has(u"CopyrightStr::Read", kReadWriteError));
  }
  {
    std::vector<uint8_t> bytes = ExpectedBytes();
    bytes[5] = 3;  // the word search's version
    testing::ReportCapture reports;
    CopyrightStr read;
    EXPECT_FALSE(ReadPayload(bytes, [&](MemoryFile* f) { return read.Read(f); }));
    EXPECT_TRUE(reports.Has(u"CopyrightStr::Read", kReadWriteError));
  }
  const std::vector<uint8_t> bytes = ExpectedBytes();
  // Tries each proper prefix, from no bytes at all to one byte short of the whole section.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    CopyrightStr read;
    EXPECT_FALSE(ReadPayload(prefix, [&](MemoryFile* f) { return read.Read(f); })) << n;
  }
}

TEST(CopyrightStrTest, WriteInsideAnOpenBlockIsRefused) {
  CopyrightStr copyright;
  ASSERT_TRUE(copyright.Fill());
  testing::ReportCapture reports;
  MemoryFile file(MemoryFile::Mode::kWrite);
  ASSERT_TRUE(file.StartWriteBlock());
  EXPECT_FALSE(copyright.Write(&file));
  EXPECT_TRUE(reports.Has(u"MemoryFile::StartWriteBlock",
                          u"Blocks are not re-entrant!  You cannot nest them"));
  EXPECT_TRUE(reports.Has(u"CopyrightStr::Write", kReadWriteError));
  EXPECT_TRUE(file.EndWriteBlock());
}

}  // namespace
}  // namespace vela
