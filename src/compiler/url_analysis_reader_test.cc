/*
 * Feeds small pieces of tag text to ReadUrlAnalysisTag and checks the records left in
 * CURLAnalysisData, both as read and after Finalise. The reader's current key lives as long as the
 * process, so a test reads a key line before its first probability unless the carried key is what
 * it checks.
 */
#include "compiler/url_analysis_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "compiler/compile_test_util.h"

namespace vela {
namespace {

// Passes each tag and value found in `text` to the reader, which compares tags exactly, so an
// upper-case K or P must arrive here lower-cased.
void ReadSource(std::string_view text, CURLAnalysisData* data) {
  compile_test::ReadTagLines(text, [&](const std::string& tag, const std::string& value) {
    ReadUrlAnalysisTag(tag, value, data);
  });
}

TEST(UrlAnalysisReaderTest, EachProbabilityLineRecordsTheCurrentKey) {
  CURLAnalysisData data;
  ReadSource(
      "<URLAnalysis>\n"
      "  <K>Login</K>\n"
      "  <p>0.5</p>\n"
      "  <p>  .25xyz</p>\n"           // atof: blanks skipped, stops at the first other character
      "  <k>login</k>\n"
      "  <P>0.995</P>\n"
      "  <w>Konto&amp;\xC3\xBC</w>\n"  // no entity decoding
      "  <w>verify</w>\n"
      "  <w>verify</w>\n"
      "  <x>ignored</x>\n"
      "</URLAnalysis>\n",
      &data);
  const uint64_t upper = UrlAnalysisKeyHash(u"Login");
  const uint64_t lower = UrlAnalysisKeyHash(u"login");
  ASSERT_NE(upper, lower);
  EXPECT_EQ(data.pendingKeys, (std::vector<CURLAnalysisData::PendingKey>{
                                  {upper, 0.5f}, {upper, 0.25f}, {lower, 0.995f}}));
  EXPECT_EQ(data.wordList, (std::vector<std::u16string>{u"Konto&amp;ü", u"verify", u"verify"}));

  // Finalise brings records of equal hash together but does not fix which key comes first, hence
  // the search for `first` below.
  data.Finalise(0, nullptr);
  ASSERT_EQ(data.keyHashes.size(), 3u);
  // The two records of Login stand next to each other in source order.
  const size_t first = data.keyHashes[0] == upper ? 0 : 1;
  EXPECT_EQ(data.keyHashes[first], upper);
  EXPECT_EQ(data.keyHashes[first + 1], upper);
  EXPECT_EQ(data.keyPercents[first], 50);
  EXPECT_EQ(data.keyPercents[first + 1], 25);
}

TEST(UrlAnalysisReaderTest, CurrentKeyOutlivesTheFile) {
  CURLAnalysisData first;
  ReadSource("<k>carried</k>\n", &first);
  CURLAnalysisData second;
  ReadSource("<p>1</p>\n", &second);
  ASSERT_EQ(second.pendingKeys.size(), 1u);
  EXPECT_EQ(second.pendingKeys[0].hash, UrlAnalysisKeyHash(u"carried"));

  // An empty key hashes the zero bytes.
  ReadSource("<k></k>\n<p>0</p>\n", &second);
  // `second` still holds the record of the carried key, so the new one is at the back.
  EXPECT_EQ(second.pendingKeys.back().hash, 0x9AE16A3B2F90404Full);
}

TEST(UrlAnalysisReaderTest, ProbabilitiesOutOfRangeAreKeptAsTheyCome) {
  CURLAnalysisData data;
  ReadSource("<k>a</k>\n<p>2.56</p>\n<p>-0.5</p>\n<p>1e300</p>\n<p>none</p>\n", &data);
  data.Finalise(0, nullptr);
  // 2.56 makes 256, which wraps to 0 in a byte. 207 is -49 modulo 256, which is -50 plus a half
  // cut toward zero.
  EXPECT_EQ(data.keyPercents, (std::vector<uint8_t>{0, 207, 0, 0}));
}

}  // namespace
}  // namespace vela
