#include "text/string_utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "testing/finishes_within.h"

namespace vela {
namespace {

using namespace std::string_literals;

TEST(ConversionTest, Utf8ToWide) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFFz", u"a\uFFFDz"},           // invalid byte
      {"ab\0cd"s, u"ab"},                // stops at the terminating zero
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToWide(std::string_view(c.in)), c.out) << c.in;
  EXPECT_EQ(Utf8ToWide(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(Utf8ToWide("x\xC3\xA9"), u"x\u00E9");
}

TEST(ConversionTest, WideToUtf8) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"caf\u00E9", "caf\xC3\xA9"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"a\xD800z", "a\xEF\xBF\xBDz"},   // lone surrogate
      {u"ab\0cd"s, "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(WideToUtf8(std::u16string_view(c.in)), c.out) << c.out;
  EXPECT_EQ(WideToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(FoldTest, OnlyAsciiLettersFold) {
  EXPECT_EQ(LowerAscii("AZaz@[`{09 \xC3\x89"), "azaz@[`{09 \xC3\x89");
  EXPECT_EQ(LowerWide(u"AZaz@[`{09 \u00C9\u0391"), u"azaz@[`{09 \u00C9\u0391");
}

TEST(DecodeTest, DecodeTagValue) {
  struct Case {
    const char* in;
    std::u16string out;
  } cases[] = {
      {"a%41b", u"aAb"},
      {"a%4", u"a%4"},              // escape cut short: text kept
      {"a%zz1", u"a%zz1"},          // not hexadecimal: text kept
      {"%41%zz", u"%41%zz"},        // all or nothing
      {"a%00b", u"a%00b"},          // an escape of byte 0 fails
      {"50%25&#65;x", u"50%Ax"},    // escapes are undone before references
      {"%26%2366;z", u"Bz"},        // a reference produced by unescaping
      {"caf%C3%A9", u"caf\u00E9"},  // escaped bytes are read back as UTF-8
      {"%e9t%e9", u"\uFFFDt\uFFFD"},
      {"x&#65;", u"xA"},
      {"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeTagValue(c.in), c.out) << c.in;
}

// The forms that convert into a reused string take a fast path when the text
// fits what the string holds: after longer and shorter texts alike, plain or
// not, they give what the text converts to.
TEST(ConversionTest, ReusedStringsConvertEachTextAfresh) {
  struct Case {
    std::string in;
    std::u16string widened;
    std::u16string decoded;
  } cases[] = {
      {"a-rather-long-plain-value.example/with/a/path", u"a-rather-long-plain-value.example/with/a/path",
       u"a-rather-long-plain-value.example/with/a/path"},
      {"abc", u"abc", u"abc"},
      {"", u"", u""},
      {"caf\xC3\xA9 au lait", u"caf\u00E9 au lait", u"caf\u00E9 au lait"},
      {"a%41b", u"a%41b", u"aAb"},
      {"ab\0cd and more"s, u"ab", u"ab"},
      {"x&#65;y", u"x&#65;y", u"xAy"},
      {"a%00b", u"a%00b", u"a%00b"},
      {"plain.example", u"plain.example", u"plain.example"},
      {"a\xFFz", u"a\uFFFDz", u"a\uFFFDz"},
  };
  std::u16string widened = u"stale contents, long enough to leave room for every case";
  std::u16string decoded = widened;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      Utf8ToWide(c.in, &widened);
      EXPECT_EQ(widened, c.widened) << c.in;
      DecodeTagValue(c.in, &decoded);
      EXPECT_EQ(decoded, c.decoded) << c.in;
    }
    // The second pass from strings that hold only what they must.
    widened.clear();
    widened.shrink_to_fit();
    decoded.clear();
    decoded.shrink_to_fit();
  }
}

TEST(DecodeTest, UnescapeUrlFailsAsAWhole) {
  struct Case {
    std::u16string in;
    bool ok;
    std::u16string out;
  } cases[] = {
      {u"%41%42", true, u"AB"},
      {u"%4a%4A", true, u"JJ"},
      {u"plain \u00E9", true, u"plain \u00E9"},
      {u"", false, u""},
      {u"%", false, u""},
      {u"ab%4", false, u""},
      {u"%g1", false, u""},
      {u"%1g", false, u""},
      {u"ok%00", false, u""},
  };
  for (const Case& c : cases) {
    std::u16string out = u"untouched";
    EXPECT_EQ(UnescapeUrl(c.in, &out), c.ok) << WideToUtf8(c.in);
    EXPECT_EQ(out, c.ok ? c.out : u"untouched") << WideToUtf8(c.in);
  }
}

TEST(DecodeTest, UnescapeUrlOutputLimit) {
  std::u16string out;
  EXPECT_TRUE(UnescapeUrl(std::u16string(16383, u'a'), &out));
  EXPECT_EQ(out.size(), 16383u);
  out = u"untouched";
  EXPECT_FALSE(UnescapeUrl(std::u16string(16384, u'a'), &out));
  EXPECT_EQ(out, u"untouched");
  // The limit counts output bytes: 16383 escapes decode, one more does not.
  std::u16string escaped;
  for (int i = 0; i < 16383; ++i) escaped += u"%62";
  EXPECT_TRUE(UnescapeUrl(escaped, &out));
  EXPECT_EQ(out, std::u16string(16383, u'b'));
  EXPECT_FALSE(UnescapeUrl(escaped + u"%62", &out));
  // Multi-byte characters count by their UTF-8 bytes.
  EXPECT_FALSE(UnescapeUrl(std::u16string(8192, u'\u00E9'), &out));
}

TEST(DecodeTest, DecodeNumericRefs) {
  struct Case {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"x&#65;", u"xA"},
      {u"&#9;", u"&#9;"},             // fills the whole string: within the last four
      {u"a&#9;", u"a&#9;"},           // begins in the last four characters
      {u"ab&#65;", u"abA"},
      {u"&#38;#65;z", u"Az"},         // decoded "&" starts a new reference
      {u"&#0;zz", u"&#0;zz"},
      {u"&#70000;z", u"&#70000;z"},
      {u"&#99999999999999;z", u"&#99999999999999;z"},
      {u"&#65535;z", u"\uFFFFz"},
      {u"&#;abcd", u"&#;abcd"},       // no digits
      {u"&#65x;abc", u"&#65x;abc"},   // no ";" after the digits
      {u"&#65", u"&#65"},
      {u"&&#66;&#67;zz", u"&BCzz"},
      {u"&#\uFF11;abcd", u"&#\uFF11;abcd"},  // only ASCII digits count
  };
  for (const Case& c : cases) {
    std::u16string s = c.in;
    DecodeNumericRefs(&s);
    EXPECT_EQ(s, c.out) << WideToUtf8(c.in);
  }
}

// The rule of numeric references as it reads, step by step: every decoded
// reference is cut out of the string and the scan goes on from its place.
std::u16string DecodeByTheRule(std::u16string s) {
  size_t p = s.find(u"&#");
  while (p != std::u16string::npos && p + 4 < s.size()) {
    size_t end = p + 2;
    while (end < s.size() && s[end] >= u'0' && s[end] <= u'9') ++end;
    if (end < s.size() && s[end] == u';') {
      uint64_t value = 0;
      for (size_t i = p + 2; i < end; ++i) value = std::min<uint64_t>(value * 10 + (s[i] - u'0'), 1 << 20);
      if (value != 0 && value <= 0xFFFF) {
        s.replace(p, end - p + 1, 1, static_cast<char16_t>(value));
        p = s.find(u"&#", p);
        continue;
      }
    }
    p = s.find(u"&#", p + 1);
  }
  return s;
}

TEST(DecodeTest, DecodeNumericRefsFollowsTheRuleOnMixedText) {
  // Pieces that form references, chains of decoded ampersands, references
  // passed over and near misses, in a fixed random order.
  const std::u16string pieces[] = {u"&#65;", u"&#38;", u"&#", u"#", u"&", u"38;", u"65;",
                                   u"x",     u"&#0;",  u"&#70000;", u"9", u";", u"&#035;"};
  std::mt19937 random(1234);
  for (int round = 0; round < 200; ++round) {
    std::u16string text;
    const size_t count = random() % 60;
    for (size_t i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    std::u16string decoded = text;
    DecodeNumericRefs(&decoded);
    ASSERT_EQ(decoded, DecodeByTheRule(text)) << WideToUtf8(text);
  }
}

TEST(DecodeTest, LongValuesOfReferencesDecodeInProportionToTheirLength) {
  // A million references, and a chain of 250,000 decoded ampersands that ends
  // in one letter. Decoded one by one in place, each reference moves the
  // rest of the value: minutes of work where one pass takes milliseconds.
  constexpr size_t kReferences = 1000000;
  constexpr size_t kChain = 250000;
  std::string references;
  for (size_t i = 0; i < kReferences; ++i) references += "&#65;";
  std::string chain = "&#38;";
  for (size_t i = 0; i < kChain; ++i) chain += "#38;";
  chain += "#66;";
  std::u16string decodedReferences;
  std::u16string decodedChain;
  testing::FinishesWithin(std::chrono::seconds(30), "decoding long values of references", [&] {
    decodedReferences = DecodeTagValue(references);
    decodedChain = DecodeTagValue(chain);
  });
  EXPECT_EQ(decodedReferences, std::u16string(kReferences, u'A'));
  EXPECT_EQ(decodedChain, u"B");
}

TEST(SplitTest, SkipsEmptyRunsAndCountsExistingEntries) {
  std::vector<std::string> labels;
  EXPECT_EQ(SplitDomainLabels("..a..b.", &labels), 2u);
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitDomainLabels("www.example.com", &labels), 5u);
  EXPECT_EQ(labels.back(), "com");
  EXPECT_EQ(SplitDomainLabels("", &labels), 5u);
  EXPECT_EQ(SplitDomainLabels("...", &labels), 5u);

  std::vector<std::u16string> pieces{u"kept"};
  EXPECT_EQ(SplitOnChar(u"|a||bc|", u'|', &pieces), 3u);
  EXPECT_EQ(pieces, (std::vector<std::u16string>{u"kept", u"a", u"bc"}));
  EXPECT_EQ(SplitOnChar(u"x^y", u'^', &pieces), 5u);
  EXPECT_EQ(SplitOnChar(u"no separator", u',', &pieces), 6u);
  EXPECT_EQ(pieces.back(), u"no separator");
}

struct Token {
  std::string bytes;
  uint64_t start;
  uint8_t length;
};

std::vector<Token> Expected(std::vector<Token> tokens) {
  tokens.push_back({"", 0, 0});
  return tokens;
}

void ExpectTokens(const std::u16string& text, const std::vector<Token>& expected) {
  TokenBuffer buffer(text.size());
  TokenisePhrase(text, &buffer);
  ASSERT_EQ(buffer.count(), expected.size()) << WideToUtf8(text);
  for (size_t i = 0; i < expected.size(); ++i) {
    const Token& t = expected[i];
    const uint64_t hash = (i + 1 == expected.size()) ? 0 : CityHash64(t.bytes);
    EXPECT_EQ(buffer[i].tokenHash, hash) << WideToUtf8(text) << " token " << i;
    EXPECT_EQ(buffer[i].tokenStart, t.start) << WideToUtf8(text) << " token " << i;
    EXPECT_EQ(buffer[i].tokenLength, t.length) << WideToUtf8(text) << " token " << i;
  }
}

TEST(TokeniseTest, WordsPunctuationAndBlanks) {
  ExpectTokens(u"Hello, World", Expected({{"hello", 0, 5}, {",", 5, 1}, {"world", 7, 5}}));
  ExpectTokens(u"(c)", Expected({{"(", 0, 1}, {"c", 1, 1}, {")", 2, 1}}));
  ExpectTokens(u"  a\tB\n", Expected({{"a", 2, 1}, {"b", 4, 1}}));
  ExpectTokens(u"", Expected({}));
  ExpectTokens(u"!/:@[`{~", Expected({{"!", 0, 1}, {"/", 1, 1}, {":", 2, 1}, {"@", 3, 1},
                                      {"[", 4, 1}, {"`", 5, 1}, {"{", 6, 1}, {"~", 7, 1}}));
  // Non-ASCII letters stay unfolded and are part of the word.
  ExpectTokens(u"\u00C9t\u00E9", Expected({{"\xC3\x89t\xC3\xA9", 0, 3}}));
  ExpectTokens(u"ab\0cd"s, Expected({{"ab", 0, 2}}));
}

TEST(TokeniseTest, SpecialCharactersStandAlone) {
  // The copyright and registered signs are single bytes, not UTF-8.
  ExpectTokens(u"a\u00A9b\u00AE", Expected({{"a", 0, 1}, {"\xA9", 1, 1}, {"b", 2, 1},
                                            {"\xAE", 3, 1}}));
  // The ellipsis and characters above U+FFEF are their own unfolded tokens.
  ExpectTokens(u"go\u2026on\uFFF0x",
               Expected({{"go", 0, 2}, {"\xE2\x80\xA6", 2, 1}, {"on", 3, 2},
                         {"\xEF\xBF\xB0", 5, 1}, {"x", 6, 1}}));
  // U+FFEF itself is an ordinary character.
  ExpectTokens(u"a\uFFEF", Expected({{"a\xEF\xBF\xAF", 0, 2}}));
}

TEST(TokeniseTest, LongWordsAreCutEvery16Characters) {
  ExpectTokens(u"ABCDEFGHIJKLMNOPQRST",
               Expected({{"abcdefghijklmnop", 0, 16}, {"qrst", 16, 4}}));
  ExpectTokens(u"x abcdefghijklmnop",
               Expected({{"x", 0, 1}, {"abcdefghijklmnop", 2, 16}}));
}

TEST(TokeniseTest, SurrogatePairCountsTwoCharacters) {
  // Each code unit of the pair has no UTF-8 form of its own: U+FFFD each.
  ExpectTokens(u"a\U0001F600b", Expected({{"a\xEF\xBF\xBD\xEF\xBF\xBD" "b", 0, 4}}));
}

TEST(TokeniseTest, BufferHoldsCapacityMinusOneRecords) {
  TokenBuffer small(3);
  EXPECT_EQ(small.capacity(), 16u);
  EXPECT_EQ(TokenBuffer(40).capacity(), 40u);

  // 20 punctuation tokens and the terminator into capacity 20: 19 kept, the
  // terminator is dropped like any other record.
  const std::u16string text(20, u'.');
  TokenBuffer buffer(text.size());
  TokenisePhrase(text, &buffer);
  ASSERT_EQ(buffer.count(), 19u);
  EXPECT_EQ(buffer[18].tokenStart, 18u);
  EXPECT_EQ(buffer[18].tokenHash, CityHash64("."));
  EXPECT_FALSE(buffer.Append({1, 2, 3}));
}

TEST(TokeniseTest, VisitingGivesWhatTheBufferKeeps) {
  const std::u16string texts[] = {u"Hello, World", u"", u"  a\tB\n", std::u16string(20, u'.'),
                                  std::u16string(15, u','), u"ABCDEFGHIJKLMNOPQRST x",
                                  u"a\U0001F600b(c)\u2026"};
  for (const std::u16string& text : texts) {
    TokenBuffer buffer(text.size());
    TokenisePhrase(text, &buffer);
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const TokenRecord& r : buffer) kept.emplace_back(r.tokenHash, r.tokenStart * 256 + r.tokenLength);
    std::vector<std::pair<uint64_t, uint64_t>> visited;
    VisitPhraseTokens(text, [&](const TokenRecord& r) {
      visited.emplace_back(r.tokenHash, r.tokenStart * 256 + r.tokenLength);
      return true;
    });
    EXPECT_EQ(visited, kept) << WideToUtf8(text);
  }
  // A visit that answers false is the last.
  size_t visits = 0;
  VisitPhraseTokens(u"a b c d", [&](const TokenRecord&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2u);
}

TEST(AddressTest, ParseIPv4) {
  struct Case {
    std::u16string in;
    uint32_t out;
  } cases[] = {
      {u"192.168.1.1", 0xC0A80101},
      {u"0.0.0.0", 0},
      {u"255.255.255.255", 0xFFFFFFFF},
      {u"1.2.3", 0},
      {u"1.2.3.4.5", 0},
      {u"1.2.3.0004", 0},            // a part longer than three characters
      {u"", 0},
      {u"1.2.3.4               ", 0},  // 23 characters
      {u"001.002.003.004", 0x01020304},
      // Parts are not checked: a part above 255 carries into the byte to
      // its left; the top part's excess is lost.
      {u"1.2.3.256", 0x01020400},
      {u"1.2.0.257", 0x01020101},
      {u"256.1.1.1", 0x00010101},
      {u"a.b.c.d", 0},
      {u"..1.2.3.4", 0x01020304},    // empty parts are skipped
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIPv4(c.in), c.out) << WideToUtf8(c.in);
}

TEST(AddressTest, ParseNetworkRange) {
  struct Case {
    std::string in;
    int result;
    uint32_t start;
    uint32_t end;
  } cases[] = {
      {"10.0.0.0/255.255.255.0", 0, 0x0A000000, 0x0A0000FF},
      {"192.168.0.0/255.255.0.0", 0, 0xC0A80000, 0xC0A8FFFF},
      {"10.0.0.7/255.255.255.0", 0, 0x0A000007, 0x0A000106},  // host bits shift the range
      {"1.2.3.4/255.255.255.255", 0, 0x01020304, 0x01020304},
      {"255.255.255.255/255.255.255.0", 0, 0xFFFFFFFF, 0x000000FE},  // wraps
      {"1.2.3.4/junk", 0, 0x01020304, 0x01020303},
      {"192.168.0.0", 1, 0x11111111, 0x22222222},    // no slash: untouched
      {"", 1, 0x11111111, 0x22222222},
      {std::string(250, ' ') + "1.2.3.4/255.255.255.0", 1, 0x11111111, 0x22222222},
  };
  for (const Case& c : cases) {
    NetworkRange range{0x11111111, 0x22222222};
    EXPECT_EQ(ParseNetworkRange(c.in, &range), c.result) << c.in;
    EXPECT_EQ(range.rangeStart, c.start) << c.in;
    EXPECT_EQ(range.rangeEnd, c.end) << c.in;
  }
}

}  // namespace
}  // namespace vela
