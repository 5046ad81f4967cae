#include "text/line_scan.h"

#include <gtest/gtest.h>

#include <string_view>

#include "text/generated_text_test_util.h"

namespace vela {
namespace {

using namespace std::string_view_literals;
using testing_text::ForEachGeneratedText;
using testing_text::Generated;

// Printable bytes, and the bytes a line scan stops at or must not mistake
// for them: control bytes, the tag marks, and bytes with the top bit set
// (which the eight-byte form must not take for control bytes).
constexpr std::string_view kPlain = "abcxyzABCXYZ09./-=:@[`{ ~\x7f"sv;
constexpr std::string_view kSpecial = "\0\x01\t\n\r\x1f<>\x80\xa0\xc3\xff"sv;

TEST(LineScanTest, FindControlByteGivesWhatItsPlainTwinGives) {
  ForEachGeneratedText(kPlain, kSpecial, [](const char* text, size_t n, const Generated& where) {
    for (size_t from : {size_t{0}, size_t{1}, n / 2, n}) {
      if (from > n) continue;
      const size_t found = FindControlByte(text, from, n);
      ASSERT_EQ(found, FindControlByteScalar(text, from, n)) << where << ", from " << from;
      ASSERT_TRUE(found == n || static_cast<unsigned char>(text[found]) < 0x20) << where;
    }
  });
}

// From every start that a reader uses: the line's start, the end of its
// head, and the byte after a tag anywhere.
TEST(LineScanTest, FindByteGivesWhatItsPlainTwinGives) {
  ForEachGeneratedText(kPlain, kSpecial, [](const char* text, size_t n, const Generated& where) {
    for (size_t from : {size_t{0}, size_t{1}, size_t{LineHead::kBytes}, n / 2, n > 0 ? n - 1 : 0, n}) {
      if (from > n) continue;
      for (char byte : {'<', '>', '\0'}) {
        const size_t found = FindByte(text, from, n, byte);
        ASSERT_EQ(found, FindByteScalar(text, from, n, byte)) << where << ", from " << from;
      }
    }
  });
}

TEST(LineScanTest, FindUnitGivesWhatItsPlainTwinGives) {
  constexpr std::u16string_view kPlainUnits = u"abcXYZ09. -\u00e9\u5e5e\u015e\u5e00\xff"sv;
  constexpr std::u16string_view kSpecialUnits = u"^\0\u5e5e\u5e00"sv;
  ForEachGeneratedText(kPlainUnits, kSpecialUnits,
                       [](const char16_t* text, size_t n, const Generated& where) {
    for (size_t from : {size_t{0}, size_t{1}, n / 2, n > 0 ? n - 1 : 0, n}) {
      if (from > n) continue;
      const size_t found = FindUnit(text, from, n, u'^');
      ASSERT_EQ(found, FindUnitScalar(text, from, n, u'^')) << where << ", from " << from;
    }
  });
}

TEST(LineScanTest, ScanLineHeadGivesWhatItsPlainTwinGives) {
  ForEachGeneratedText(kPlain, kSpecial, [](const char* text, size_t n, const Generated& where) {
    LineHead fast;
    LineHead plain;
    ScanLineHead(text, n, &fast);
    ScanLineHeadScalar(text, n, &plain);
    ASSERT_EQ(fast.close, plain.close) << where;
    ASSERT_EQ(fast.open, plain.open) << where;
    ASSERT_EQ(fast.next, plain.next) << where;
    if (fast.close == LineHead::kNone) return;
    ASSERT_EQ(std::string_view(fast.lowered, LineHead::kBytes),
              std::string_view(plain.lowered, LineHead::kBytes))
        << where;
  });
}

TEST(LineScanTest, LineHeadFindsTheTagOfTheFirstSixteenBytes) {
  constexpr int kNone = LineHead::kNone;
  struct Case {
    std::string_view line;
    int open;
    int close;
    int next;
  };
  const Case cases[] = {
      {"<Domain>x.com</domain>", 0, 7, 13},
      {"<Domain>x.example</domain>", 0, 7, kNone},  // the value's end beyond the head
      {"  <td/>", 2, 6, kNone},
      {"a>b<c>", kNone, 1, 3},                      // the first ">" comes before any "<"
      {"<<a>", 0, 3, kNone},                        // the first "<" opens the tag
      {"<a><b>", 0, 2, 3},
      {"no tag in this line", kNone, kNone, kNone},
      {"0123456789abcde<", kNone, kNone, kNone},
      {"0123456789abcdef<g>", kNone, kNone, kNone},  // beyond sixteen bytes
      {"<0123456789abcd>", 0, 15, kNone},
      {"<a>0123456789ab<", 0, 2, 15},
  };
  for (const Case& c : cases) {
    LineHead head;
    ScanLineHead(c.line.data(), c.line.size(), &head);
    EXPECT_EQ(head.open, c.open) << c.line;
    EXPECT_EQ(head.close, c.close) << c.line;
    EXPECT_EQ(head.next, c.next) << c.line;
  }
  LineHead head;
  ScanLineHead("<TD/>", 5, &head);
  EXPECT_EQ(std::string_view(head.lowered, LineHead::kBytes), "<td/>\0\0\0\0\0\0\0\0\0\0\0"sv);
}

}  // namespace
}  // namespace vela
