/*
 * Feeds small XML texts line by line into a fresh ProxyPatternMgr, finalises it and compares the
 * packed words and, in two tests, the key list. ReadSource hands the tags and values to the
 * reader, which adds a pattern only at its closing tag. Finalise has to succeed before the results
 * are compared.
 */
#include "compiler/proxy_pattern_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "compiler/compile_test_util.h"

namespace vela {
namespace {

void ReadSource(std::string_view text, ProxyPatternMgr* manager) {
  compile_test::ReadTagLines(text, [&](const std::string& tag, const std::string& value) {
    ReadProxyPatternTag(tag, value, manager);
  });
}

TEST(ProxyPatternReaderTest, PatternsAreAddedAtTheirClosingTag) {
  ProxyPatternMgr manager;
  ReadSource(
      "<Redirectors>\r\n"
      "  <ProxyPattern>\r\n"
      "    <StartsWith>ab</StartsWith>\r\n"
      "    <UrlIsValueOfKey>Url</UrlIsValueOfKey>\r\n"
      "  </ProxyPattern>\r\n"
      "  <proxypattern>\r\n"
      "    <startswith>ac</startswith>\r\n"
      "    <urlisvalueofkey>url</urlisvalueofkey>\r\n"
      "  </proxypattern>\r\n"
      "</Redirectors>\r\n",
      &manager);
  ASSERT_TRUE(manager.Finalise(nullptr));
  EXPECT_EQ(manager.keys(), std::vector<std::u16string>{u"url"});
  // The root has one entry, 97 ('a'), and its 3 is the index of the next node, which has two
  // entries, 98 and 99: the shared first letter is stored once.
  EXPECT_EQ(manager.words(),
            (std::vector<uint16_t>{1, 97, 3, 2, 98, 0x8000, 99, 0x8000, 0, 0}));
}

TEST(ProxyPatternReaderTest, SwitchesAreSetWhateverTheValue) {
  ProxyPatternMgr manager;
  ReadSource(
      "<proxypattern>\n"
      "<startswith>x</startswith>\n"
      "<urlisvalueofkey>k</urlisvalueofkey>\n"
      "<skipnumericoptions>0</skipnumericoptions>\n"
      "<completescheme/>\n"
      "</proxypattern>\n",
      &manager);
  // 0xA000 is the 0x8000 of a plain pattern plus 0x2000 for the skip switch, set although its
  // value is "0".
  ASSERT_TRUE(manager.Finalise(nullptr));
  // "<completescheme/>" is another tag: only the skip switch is set.
  EXPECT_EQ(manager.words(), (std::vector<uint16_t>{1, 'x', 0xA000, 0}));
}

TEST(ProxyPatternReaderTest, UnclosedPatternIsNeverAddedAndTheNextOneStartsClean) {
  ProxyPatternMgr unclosed;
  ReadSource(
      "<proxypattern>\n"
      "<startswith>http://r.example/?to=</startswith>\n"
      "<completescheme>true</completescheme>\n",
      &unclosed);
  EXPECT_FALSE(unclosed.HasRoot());
  EXPECT_FALSE(unclosed.Finalise(nullptr));

  // The open record is reset by the next "<proxypattern>".
  ProxyPatternMgr next;
  ReadSource(
      "<proxypattern>\n"
      "<startswith>Z\xC3\xA9</startswith>\n"
      "<urlisvalueofkey>Dest&amp;</urlisvalueofkey>\n"
      "</proxypattern>\n",
      &next);
  ASSERT_TRUE(next.Finalise(nullptr));
  EXPECT_EQ(next.keys(), std::vector<std::u16string>{u"dest&amp;"});
  // The start text keeps its capital Z, unlike the key, and the UTF-8 bytes C3 A9 become the
  // single unit 0xE9.
  EXPECT_EQ(next.words(), (std::vector<uint16_t>{1, 'Z', 3, 1, 0xE9, 0x8000, 0}));
}

}  // namespace
}  // namespace vela
