/*
 * Checks the parser on entries that already hold data, so that what a tag leaves alone shows as
 * well as what it writes. Three tests pass tag and value straight in; the last sends whole lines
 * through ParseTagLine into one reading context's entry.
 */
#include "compiler/netlocation_entry_parser.h"

#include <gtest/gtest.h>

#include "compiler/rule_source.h"

namespace vela {
namespace {

// Every field is filled, so comparing with a fresh Used() exposes a write to a field that should
// stay.
NetLocationEntry Used() {
  NetLocationEntry e;
  e.type = kNetLocationHostname;
  e.value = u"old";
  e.rangeStart = 1;
  e.rangeEnd = 2;
  e.isGroupHeader = 1;
  e.associatedDomain = u"Group";
  return e;
}

TEST(NetLocationEntryParserTest, TextTagsSetTypeAndDecodedValueOnly) {
  struct Case {
    const char* tag;
    uint32_t type;
  };
  const Case cases[] = {{"<url>", kNetLocationUrl},
                        {"<furl>", kNetLocationFullUrl},
                        {"<domain>", kNetLocationDomain},
                        {"<hostname>", kNetLocationHostname}};
  for (const Case& c : cases) {
    NetLocationEntry e = Used();
    EXPECT_EQ(ParseNetLocationEntry(c.tag, "a%41b&#67;", &e), &e);
    NetLocationEntry expected = Used();
    expected.type = c.type;
    // "%41" decodes to "A" and "&#67;" to "C", so both kinds of escape are covered.
    expected.value = u"aAbC";
    EXPECT_EQ(e, expected) << c.tag;
  }
}

TEST(NetLocationEntryParserTest, NetworkSetsTheRangeAndKeepsTheValue) {
  NetLocationEntry e = Used();
  ASSERT_EQ(ParseNetLocationEntry("<network>", "10.0.0.0/255.255.255.0", &e), &e);
  EXPECT_EQ(e.type, kNetLocationNetwork);
  // The end is the start with the mask's zero bits set: 0x0A000000 | 0x000000FF.
  EXPECT_EQ(e.rangeStart, 0x0A000000u);
  EXPECT_EQ(e.rangeEnd, 0x0A0000FFu);
  EXPECT_EQ(e.value, u"old");

  // A refused value is still a network entry, with the range as it was.
  ASSERT_EQ(ParseNetLocationEntry("<network>", "192.168.0.0", &e), &e);
  EXPECT_EQ(e.rangeStart, 0x0A000000u);
  EXPECT_EQ(e.rangeEnd, 0x0A0000FFu);
}

TEST(NetLocationEntryParserTest, OtherTagsGiveNoEntry) {
  // "<url >", "</url>" and "<urls>" have six bytes and so fail against "<furl>"; "<URL>" fails
  // against "<url>" on case alone.
  for (const char* tag : {"<URL>", "<url >", "<td>", "</url>", "url", "", "<urls>"}) {
    NetLocationEntry e = Used();
    EXPECT_EQ(ParseNetLocationEntry(tag, "x.com", &e), nullptr) << tag;
    EXPECT_EQ(e, Used()) << tag;
  }
}

// The working entry of the reading context is filled line after line and
// keeps what a line does not set.
TEST(NetLocationEntryParserTest, WorkingEntryKeepsItsContentsBetweenLines) {
  ReaderContext context;
  EXPECT_EQ(context.workingEntry, NetLocationEntry());
  std::string tag;
  std::string value;
  // ParseTagLine must lower-case "<Domain>" first, as the parser compares bytes; the value keeps
  // its capitals.
  ParseTagLine("<Domain>Bank.example</Domain>", &tag, &value);
  ASSERT_NE(ParseNetLocationEntry(tag, value, &context.workingEntry), nullptr);
  context.workingEntry.associatedDomain = u"Banks";
  ParseTagLine("  <hostname>Login.Bank.example</hostname>", &tag, &value);
  ASSERT_NE(ParseNetLocationEntry(tag, value, &context.workingEntry), nullptr);
  EXPECT_EQ(context.workingEntry.type, kNetLocationHostname);
  EXPECT_EQ(context.workingEntry.value, u"Login.Bank.example");
  EXPECT_EQ(context.workingEntry.associatedDomain, u"Banks");
}

}  // namespace
}  // namespace vela
