/*
 * Checks how tag values become fields of a Resources object, and what of them reaches the written
 * block. Some tests call the reader directly with one tag to probe its conversions; others send a
 * whole text through ReadSource, so line splitting and tag lower-casing take part too. The last
 * test goes on to serialise two objects and compare their bytes.
 */
#include "compiler/resources_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

#include "compiler/compile_test_util.h"
#include "database/memory_file.h"

namespace vela {
namespace {

// Runs every line of a Resources.xml text through the reader.
Resources ReadSource(std::string_view text) {
  Resources resources;
  compile_test::ReadTagLines(text, [&](const std::string& tag, const std::string& value) {
    ReadResourcesTag(tag, value, &resources);
  });
  return resources;
}

TEST(ResourcesReaderTest, SwitchesTurnOnOnlyForTrueOrOne) {
  const struct {
    const char* value;
    bool result;
  } cases[] = {
      {"true", true}, {"TRUE", true}, {"True", true}, {"1", true},   {"yes", false},
      {"false", false}, {"0", false}, {" true", false}, {"true ", false}, {"", false},
      {"01", false},
  };
  for (const auto& c : cases) {
    // A fresh object per case, since a switch set by an earlier "true" would otherwise stay on and
    // spoil the false cases.
    Resources r;
    ReadResourcesTag("<wholepageanalysis_execute>", c.value, &r);
    EXPECT_EQ(r.wholePageAnalysisExecute, c.result) << '"' << c.value << '"';
  }
  // Nothing turns a switch back off.
  Resources r;
  ReadResourcesTag("<crashreport_usesilentreport>", "1", &r);
  ReadResourcesTag("<crashreport_usesilentreport>", "false", &r);
  ReadResourcesTag("<crashreport_usesilentreport>", "", &r);
  EXPECT_TRUE(r.crashReportUseSilentReport);
}

TEST(ResourcesReaderTest, IntegersAreReadLikeAtoi) {
  // "- 4" gives 0 because a digit must follow the sign directly. 99999999999 fits in 64 bits, so
  // it is the reader's own clamp that brings it down to INT32_MAX.
  const struct {
    const char* value;
    int32_t result;
  } cases[] = {
      {"12h", 12},       {"", 0},          {"  -7", -7},         {"+5", 5},
      {"abc", 0},        {"\t 30 days", 30}, {"- 4", 0},         {"2147483647", INT32_MAX},
      {"99999999999", INT32_MAX},          {"-99999999999", INT32_MIN},
  };
  for (const auto& c : cases) {
    Resources r;
    // A starting value other than 0 shows that "" and "abc" really write 0 instead of leaving the
    // field alone.
    r.downloadFrequency = 55;
    ReadResourcesTag("<downloadfrequency>", c.value, &r);
    EXPECT_EQ(r.downloadFrequency, c.result) << '"' << c.value << '"';
  }
}

TEST(ResourcesReaderTest, EachTagSetsItsFieldAndTheLastLineWins) {
  // "<Server>" and "<server>" lower-case to the same tag, so the second URL replaces the first.
  // "<group >" keeps its space, matches no row and leaves the earlier group in place.
  const Resources r = ReadSource(
      "<Resources>\r\n"
      "  <Server>http://old.example/</Server>\r\n"
      "  <server>https://update.example.net/kova?a=1&amp;b=%41</server>\r\n"
      "  <configfile>qtrw.dat</configfile>\n"
      "  <downloadfrequency>24</downloadfrequency>\n"
      "  <registrationfrequency>-1</registrationfrequency>\n"
      "  <group>Gr\xC3\xBCn</group>\n"
      "  <registrationurl>https://register.example.net/</registrationurl>\n"
      "  <wholepageanalysis_execute>TRUE</wholepageanalysis_execute>\n"
      "  <wholepageanalysis_usesilentreport>1</wholepageanalysis_usesilentreport>\n"
      "  <wholepageanalysis_silentreportserver>https://wpa.example/</wholepageanalysis_silentreportserver>\n"
      "  <wholepageanalysis_silentreportcode>C0DE</wholepageanalysis_silentreportcode>\n"
      "  <crashreport_usesilentreport>yes</crashreport_usesilentreport>\n"
      "  <crashreport_silentreportserver>https://crash.example/</crashreport_silentreportserver>\n"
      "  <group >ignored: not the tag</group>\n"
      "  <unknown>ignored</unknown>\n"
      "  <configfile>bad \xFF byte</configfile>\n"
      "</Resources>\n");
  // Entity references and escapes stay as they are.
  EXPECT_EQ(r.server, u"https://update.example.net/kova?a=1&amp;b=%41");
  // The later line wins here even though it is malformed: the byte FF cannot occur in UTF-8 and
  // becomes U+FFFD, while the text around it survives.
  EXPECT_EQ(r.configFile, u"bad \uFFFD byte");
  EXPECT_EQ(r.downloadFrequency, 24);
  EXPECT_EQ(r.registrationFrequency, -1);
  EXPECT_EQ(r.group, u"Grün");
  EXPECT_EQ(r.registrationUrl, u"https://register.example.net/");
  EXPECT_TRUE(r.wholePageAnalysisExecute);
  EXPECT_TRUE(r.wholePageAnalysisUseSilentReport);
  EXPECT_EQ(r.wholePageAnalysisSilentReportServer, u"https://wpa.example/");
  EXPECT_EQ(r.wholePageAnalysisSilentReportCode, u"C0DE");
  // "yes" is not an accepted spelling, so the switch keeps its initial false.
  EXPECT_FALSE(r.crashReportUseSilentReport);
  EXPECT_EQ(r.crashReportSilentReportServer, u"https://crash.example/");
}

TEST(ResourcesReaderTest, SilentReportCodeLeavesNoTraceInTheBlock) {
  const char* common =
      "<server>https://update.example.net/</server>\n"
      "<wholepageanalysis_execute>1</wholepageanalysis_execute>\n";
  const Resources without = ReadSource(common);
  // Both texts share the same common lines, which leaves the code as the only difference between
  // the two objects.
  const Resources with =
      ReadSource(std::string(common) +
                 "<wholepageanalysis_silentreportcode>C0DE</wholepageanalysis_silentreportcode>\n");
  MemoryFile a(MemoryFile::Mode::kWrite);
  MemoryFile b(MemoryFile::Mode::kWrite);
  // Both writes must succeed first, since two failed ones could leave equal buffers and prove
  // nothing.
  ASSERT_TRUE(without.Write(&a));
  ASSERT_TRUE(with.Write(&b));
  // Equal bytes mean that the code, although read into its field, is not written out.
  EXPECT_EQ(a.data(), b.data());
}

}  // namespace
}  // namespace vela
