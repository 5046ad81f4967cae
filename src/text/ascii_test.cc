#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace vela {
namespace {

// Long enough for several blocks of sixteen, with a stop placed at every
// position in turn, so that a stop is found whichever block it falls in.
constexpr size_t kLength = 53;

TEST(AsciiTest, NarrowStopsAtTheFirstUnitBeyondAsciiAndFolds) {
  const std::u16string base = u"Mixed-CASE.Example/Path?Q=AZaz@[`{09~ 0123456789ABCDEFGHIJ";
  ASSERT_GE(base.size(), kLength);
  for (char16_t stop : {u'\0', u'\u0080', u'\u00e9', u'\uff21', u'\xD800'}) {
    for (size_t at = 0; at <= kLength; ++at) {
      std::u16string in = base.substr(0, kLength);
      if (at < kLength) in[at] = stop;
      for (bool fold : {false, true}) {
        std::string out(kLength, '#');
        ASSERT_EQ(NarrowAsciiPrefix(in.data(), in.size(), out.data(), fold), at);
        for (size_t i = 0; i < at; ++i) {
          char16_t want = in[i];
          if (fold && want >= u'A' && want <= u'Z') want += 0x20;
          ASSERT_EQ(static_cast<unsigned char>(out[i]), want) << at << " " << i;
        }
      }
    }
  }
}

TEST(AsciiTest, WidenStopsAtZeroHighBytesAndOptionallyEscapes) {
  const std::string base = "plain.example/path?a=b;c=d,e_f~g!h*i(j)k 0123456789ABCDEFGHIJ";
  ASSERT_GE(base.size(), kLength);
  struct Stop {
    char byte;
    bool onlyWithEscapes;
  };
  for (Stop stop : {Stop{'\0', false}, Stop{'\x80', false}, Stop{'\xff', false}, Stop{'%', true},
                    Stop{'&', true}}) {
    for (size_t at = 0; at <= kLength; ++at) {
      std::string in = base.substr(0, kLength);
      if (at < kLength) in[at] = stop.byte;
      for (bool escapes : {false, true}) {
        std::u16string out(kLength, u'#');
        const size_t want = at < kLength && (escapes || !stop.onlyWithEscapes) ? at : kLength;
        ASSERT_EQ(WidenAsciiPrefix(in.data(), in.size(), out.data(), escapes), want) << at;
        for (size_t i = 0; i < want; ++i) ASSERT_EQ(out[i], static_cast<unsigned char>(in[i]));
      }
    }
  }
}

TEST(AsciiTest, LowerCopyFoldsOnlyAToZ) {
  // Every byte value, at every offset of a word.
  std::string in;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) in.push_back(static_cast<char>(b));
    in.push_back('Q');
  }
  for (size_t start = 0; start < 9; ++start) {
    const std::string part = in.substr(start);
    std::string out(part.size(), '#');
    LowerAsciiCopy(part.data(), part.size(), out.data());
    for (size_t i = 0; i < part.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(part[i]);
      ASSERT_EQ(static_cast<unsigned char>(out[i]), c >= 'A' && c <= 'Z' ? c + 0x20 : c) << start << " " << i;
    }
  }
}

}  // namespace
}  // namespace vela
