#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/generated_text_test_util.h"

namespace vela {
namespace {

using namespace std::string_view_literals;
using testing_text::ForEachGeneratedText;
using testing_text::Generated;

// Long enough for several blocks of sixteen. Every length up to it, with a
// stop placed at every position in turn, so that a stop is found whichever
// block or tail it falls in. Inputs and outputs are exactly as long as the
// text, so that the sanitizer build sees any access beyond them.
constexpr size_t kLength = 53;

TEST(AsciiTest, NarrowStopsAtTheFirstUnitBeyondAsciiAndFolds) {
  const std::u16string base = u"Mixed-CASE.Example/Path?Q=AZaz@[`{09~ 0123456789ABCDEFGHIJ";
  ASSERT_GE(base.size(), kLength);
  // Zero, the ends of the one-byte range and units that saturate when packed.
  for (char16_t stop : {u'\0', u'\u0080', u'\u00e9', u'\u00ff', u'\u0100', u'\u7fff', u'\u8000',
                        u'\uff21', u'\uffff', u'\xD800'}) {
    for (size_t length = 0; length <= kLength; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::vector<char16_t> in(base.begin(), base.begin() + length);
        if (at < length) in[at] = stop;
        for (bool fold : {false, true}) {
          std::vector<char> out(length, '#');
          ASSERT_EQ(NarrowAsciiPrefix(in.data(), length, out.data(), fold), at) << length;
          for (size_t i = 0; i < at; ++i) {
            char16_t want = in[i];
            if (fold && want >= u'A' && want <= u'Z') want += 0x20;
            ASSERT_EQ(static_cast<unsigned char>(out[i]), want) << length << " " << at << " " << i;
          }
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
    for (size_t length = 0; length <= kLength; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::vector<char> in(base.begin(), base.begin() + length);
        if (at < length) in[at] = stop.byte;
        for (bool escapes : {false, true}) {
          std::vector<char16_t> out(length, u'#');
          const size_t want = at < length && (escapes || !stop.onlyWithEscapes) ? at : length;
          ASSERT_EQ(WidenAsciiPrefix(in.data(), length, out.data(), escapes), want) << length << " " << at;
          for (size_t i = 0; i < want; ++i) ASSERT_EQ(out[i], static_cast<unsigned char>(in[i]));
        }
      }
    }
  }
}

TEST(AsciiTest, EqualsComparesUnitsWithBytesOneForOne) {
  const std::string base = "plain.example/path?a=b;c=d,e_f~g!h*i(j)k 0123456789ABCDEFGHIJ";
  for (size_t length = 0; length <= kLength; ++length) {
    const std::vector<char> bytes(base.begin(), base.begin() + length);
    const std::vector<char16_t> same(base.begin(), base.begin() + length);
    EXPECT_TRUE(EqualsAsciiBytes(same.data(), bytes.data(), length)) << length;
    for (size_t at = 0; at < length; ++at) {
      // A unit that differs only above the low byte, and one that differs in it.
      for (char16_t change : {char16_t(0x100), char16_t(1)}) {
        std::vector<char16_t> units = same;
        units[at] = static_cast<char16_t>(units[at] ^ change);
        ASSERT_FALSE(EqualsAsciiBytes(units.data(), bytes.data(), length)) << length << " " << at;
      }
    }
  }
  const char high[] = {'\xe9'};
  const char16_t unit[] = {u'\u00e9'};
  EXPECT_TRUE(EqualsAsciiBytes(unit, high, 1));
}

TEST(AsciiTest, LowerCopyFoldsOnlyAToZ) {
  // Every byte value, at every offset of a word.
  std::string in;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) in.push_back(static_cast<char>(b));
    in.push_back('Q');
  }
  // Every offset of a word, every short length and the whole rest.
  for (size_t start = 0; start < 9; ++start) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{5}, size_t{7}, size_t{8}, size_t{9},
                           size_t{15}, size_t{17}, in.size() - start}) {
      const std::vector<char> part(in.begin() + start, in.begin() + start + length);
      std::vector<char> out(part.size(), '#');
      LowerAsciiCopy(part.data(), part.size(), out.data());
      for (size_t i = 0; i < part.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(part[i]);
        ASSERT_EQ(static_cast<unsigned char>(out[i]), c >= 'A' && c <= 'Z' ? c + 0x20 : c) << start << " " << i;
      }
    }
  }
}

// The fast paths against their plain twins on generated texts. Special units
// are those a conversion stops at (0, beyond ASCII, units that saturate when
// packed to bytes, "%" and "&") and the letters next to A-Z.
constexpr std::u16string_view kPlainUnits = u"abcxyzABCXYZ09.-/?=~ "sv;
constexpr std::u16string_view kSpecialUnits =
    u"\0\x7f\x80\xe9\xff\x100\x7fff\x8000\xff21\xffff\xd800%&@[`{"sv;
constexpr std::string_view kPlainBytes = "abcxyzABCXYZ09.-/?=~ "sv;
constexpr std::string_view kSpecialBytes = "\0\x01\x7f\x80\xc3\xe9\xff%&@[`{"sv;

TEST(AsciiTest, NarrowGivesWhatItsPlainTwinGives) {
  ForEachGeneratedText(kPlainUnits, kSpecialUnits, [](const char16_t* in, size_t n, const Generated& where) {
    for (bool fold : {false, true}) {
      std::vector<char> fast(n, '#');
      std::vector<char> plain(n, '#');
      const size_t done = NarrowAsciiPrefix(in, n, fast.data(), fold);
      ASSERT_EQ(done, NarrowAsciiPrefixScalar(in, n, plain.data(), fold)) << where;
      ASSERT_EQ(std::string_view(fast.data(), done), std::string_view(plain.data(), done)) << where;
    }
  });
}

TEST(AsciiTest, WidenGivesWhatItsPlainTwinGives) {
  ForEachGeneratedText(kPlainBytes, kSpecialBytes, [](const char* in, size_t n, const Generated& where) {
    for (bool escapes : {false, true}) {
      std::vector<char16_t> fast(n, u'#');
      std::vector<char16_t> plain(n, u'#');
      const size_t done = WidenAsciiPrefix(in, n, fast.data(), escapes);
      ASSERT_EQ(done, WidenAsciiPrefixScalar(in, n, plain.data(), escapes)) << where;
      ASSERT_EQ(std::u16string_view(fast.data(), done), std::u16string_view(plain.data(), done)) << where;
    }
  });
}

// The folding widening gives the widening's units and the lowered copy's
// bytes, and what its plain twin gives, with and without the stop at escapes.
TEST(AsciiTest, WidenFoldGivesWhatItsPlainTwinGives) {
  ForEachGeneratedText(kPlainBytes, kSpecialBytes, [](const char* in, size_t n, const Generated& where) {
    for (bool escapes : {false, true}) {
      std::vector<char16_t> fast(n, u'#');
      std::vector<char16_t> plain(n, u'#');
      std::vector<char16_t> widened(n, u'#');
      std::vector<char> fastFolded(n, '#');
      std::vector<char> plainFolded(n, '#');
      std::vector<char> lowered(n, '#');
      const size_t done = WidenFoldAsciiPrefix(in, n, fast.data(), fastFolded.data(), escapes);
      ASSERT_EQ(done, WidenFoldAsciiPrefixScalar(in, n, plain.data(), plainFolded.data(), escapes))
          << where;
      ASSERT_EQ(done, WidenAsciiPrefix(in, n, widened.data(), escapes)) << where;
      LowerAsciiCopyScalar(in, n, lowered.data());
      for (const auto* units : {&plain, &widened}) {
        ASSERT_EQ(std::u16string_view(fast.data(), done), std::u16string_view(units->data(), done))
            << where;
      }
      for (const auto* bytes : {&plainFolded, &lowered}) {
        ASSERT_EQ(std::string_view(fastFolded.data(), done), std::string_view(bytes->data(), done))
            << where;
      }
    }
  });
}

TEST(AsciiTest, EqualsGivesWhatItsPlainTwinGives) {
  ForEachGeneratedText(kPlainBytes, kSpecialBytes, [](const char* bytes, size_t n, const Generated& where) {
    // The bytes as units, then with one unit changed above its low byte and
    // one changed in it, at a place that moves with the length.
    std::vector<char16_t> units(bytes, bytes + n);
    for (char16_t& u : units) u = static_cast<unsigned char>(u);
    for (char16_t change : {char16_t(0), char16_t(0x100), char16_t(0x20)}) {
      std::vector<char16_t> changed = units;
      if (n != 0) changed[n * 7 / 11] ^= change;
      const bool fast = EqualsAsciiBytes(changed.data(), bytes, n);
      ASSERT_EQ(fast, EqualsAsciiBytesScalar(changed.data(), bytes, n)) << where;
      ASSERT_EQ(fast, change == 0 || n == 0) << where;
    }
  });
}

TEST(AsciiTest, LowerCopyGivesWhatItsPlainTwinGives) {
  ForEachGeneratedText(kPlainBytes, kSpecialBytes, [](const char* in, size_t n, const Generated& where) {
    std::vector<char> fast(n, '#');
    std::vector<char> plain(n, '#');
    LowerAsciiCopy(in, n, fast.data());
    LowerAsciiCopyScalar(in, n, plain.data());
    ASSERT_EQ(fast, plain) << where;
  });
}

}  // namespace
}  // namespace vela
