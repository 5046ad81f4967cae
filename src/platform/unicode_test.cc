/*
 * Checks both conversions against tables of input and exact expected output, then sends valid text
 * through both in turn. The broken cases sit next to intact characters or other broken bytes, so
 * they pin down how much input one U+FFFD stands for as well as that it appears.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace vela::platform {
namespace {

TEST(UnicodeTest, Utf8ToUtf16ReplacesEachBrokenSequenceAndKeepsItsNeighbours) {
  // Literals such as "\x98" "a" are split because a hex escape would take the following a as
  // another digit. The embedded zero needs explicit lengths, since a view made from a plain
  // literal ends at the first zero.
  struct Case {
    const char* name;
    std::string_view utf8;
    std::u16string_view utf16;
  } cases[] = {
      {"ascii and two bytes", "h\xC3\xA9!", u"h\u00E9!"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"invalid lead bytes", "\xC0\x80\xFF", u"\uFFFD\uFFFD\uFFFD"},
      {"lead beyond U+10FFFF", "\xF5\x80", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\x80", u"\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80z", u"\uFFFDz"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
      {"cut before a new lead", "\xE2\x82\xE2\x82\xAC", u"\uFFFD\u20AC"},
      {"cut before ascii", "\xF0\x9F\x98" "a", u"\uFFFDa"},
      {"cut at the end", "a\xE2\x82", u"a\uFFFD"},
      {"embedded zero", std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.name;
  }
}

TEST(UnicodeTest, Utf16ToUtf8ReplacesLoneSurrogates) {
  struct Case {
    const char* name;
    std::u16string_view utf16;
    std::string_view utf8;
  } cases[] = {
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"bmp", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {"lone high before ascii", u"\xD800" u"a", "\xEF\xBF\xBD" "a"},
      {"lone high at the end", u"a\xDBFF", "a\xEF\xBF\xBD"},
      {"lone low", u"\xDC00", "\xEF\xBF\xBD"},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.name;
  }
}

TEST(UnicodeTest, ValidTextRoundTrips) {
  // Holds sequences of one to four bytes; EF BF BF is U+FFFF, which must pass unchanged although
  // it is a noncharacter.
  const std::string text = "Vela \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xEF\xBF\xBF end";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
}

}  // namespace
}  // namespace vela::platform
