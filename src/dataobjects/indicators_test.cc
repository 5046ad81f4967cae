/*
 * Exercises the indicator rule objects through their binary form, their value parsing and their
 * number reading. The serialization tests build objects in memory, write them to bytes, then
 * compare those bytes or read them into fresh objects and compare fields. Damaged and shortened
 * copies of the same bytes drive the failing reads, where the captured error reports or the number
 * of indicators kept show how far reading got. The value tests check how a text becomes a type,
 * numbers, word lists and search arrays, and that adding values first and building once matches
 * building after each. The helpers at the top produce the sample objects and collect reports for
 * these tests.
 */
#include "dataobjects/indicators.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "testing/test_util.h"
#include "text/city_hash.h"
#include "trace/trace.h"

namespace vela {
namespace {

using Lists = std::array<std::vector<std::u16string>, ExpressionValue::kGroups>;

// Casts each UTF-16 unit to char, so only ASCII text comes through unchanged. That is enough here
// because the result only labels failures.
std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

using testing::Written;

// The range constructor converts each int to uint8_t, so a value outside 0..255 would be cut to
// its low byte without a diagnostic.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

using testing::ReadPayload;

// Collects the function names of the error reports made while it lives.
class ReportCapture {
 public:
  // The callback keeps `this` and appends to names while capture_ is alive. Reports below error
  // level, without arguments, or whose first argument is not a UTF-16 string are ignored, so names
  // holds the reporting functions in the order they reported.
  ReportCapture()
      : capture_([this](const trace::Message& m) {
          if (m.level == trace::Level::kError && !m.arguments.empty()) {
            if (const auto* name = std::get_if<std::u16string>(&m.arguments[0])) names.push_back(*name);
          }
        }) {}
  // Declared before capture_ so that it is constructed first and destroyed last. The callback in
  // capture_ therefore always has a live vector to append to.
  std::vector<std::u16string> names;

 private:
  testing::TraceCapture capture_;
};

std::unique_ptr<IndicatorExpression> MakeExpression(uint32_t field, uint32_t method,
                                                    std::u16string_view value) {
  // EXPECT_TRUE is used further down because GoogleTest's ASSERT macros return without a value and
  // so cannot stand in a function that returns a pointer.
  auto expression = std::make_unique<IndicatorExpression>();
  expression->field.id = field;
  expression->method.id = method;
  EXPECT_TRUE(expression->value.SetValue(value));
  return expression;
}

// Two indicators, the first with two expressions that use every part of a
// value, the second with the defaults.
void FillSample(IndicatorsData* data) {
  // 1.5 and -0.25 have exact float representations, so the round trip can be compared with
  // EXPECT_EQ. The negative weight and priority also show that signs survive storage.
  auto first = std::make_unique<Indicator>();
  first->onWeight.value = 1.5f;
  first->offWeight.value = -0.25f;
  first->rule.operatorId = 3;
  first->rule.tdPriority = -7;
  first->rule.category.value = 12;
  first->rule.expressions.push_back(MakeExpression(4, 5, u"verify account,sign in|update|now,"));
  first->rule.expressions.push_back(MakeExpression(6, 1, u"2500"));
  data->Append(std::move(first));
  data->Append(std::make_unique<Indicator>());
}

TEST(IndicatorTest, DefaultsAreWrittenAsTheirFixedBytes) {
  const std::vector<uint8_t> expected = Bytes({
      0x02,                          // Indicator version
      0x01, 0x00, 0x00, 0x00, 0x40,  // onWeight 2.0
      0x01, 0x00, 0x00, 0x00, 0x40,  // offWeight 2.0
      0x01, 0x00,                    // IndicatorRule version, operatorId 0
      0x00, 0x00, 0x00, 0x00,        // no expressions
      0x00, 0x00, 0x00, 0x00,        // tdPriority 0
      0x01, 0x08,                    // category 8
  });
  EXPECT_EQ(Written(Indicator()), expected);

  // The default type is 2 (kTypeText) with valueTypeSet false, so the first SetValue is free to
  // replace it with a deduced type.
  const IndicatorExpression expression;
  EXPECT_EQ(expression.field.id, 0u);
  EXPECT_EQ(expression.method.id, 0u);
  EXPECT_EQ(expression.value.valueType, 2u);
  EXPECT_FALSE(expression.value.valueTypeSet);
  EXPECT_TRUE(expression.value.text.empty());
}

TEST(IndicatorTest, OneByteFieldsKeepTheirLowByteAndReadBackZeroExtended) {
  Indicator indicator;
  indicator.rule.category.value = 300;
  indicator.rule.operatorId = 0x1FF;
  auto expression = std::make_unique<IndicatorExpression>();
  expression->field.id = 0x1234;
  expression->method.id = 0x80;
  expression->value.valueType = 0x102;
  indicator.rule.expressions.push_back(std::move(expression));
  // Assigning a large value changes nothing in memory; the cut to one byte happens only on
  // writing. 300 is 0x12C, so 0x2C is stored and the 1 is lost.
  EXPECT_EQ(indicator.rule.category.value, 300u);

  const std::vector<uint8_t> bytes = Written(indicator);
  EXPECT_EQ(bytes.back(), 0x2C);  // category 300
  // Offset 12 follows the Indicator version (0), two weights of five bytes each (1..5 and 6..10)
  // and the rule version (11). 0x1FF leaves 0xFF there.
  EXPECT_EQ(bytes[12], 0xFF);     // operatorId
  EXPECT_EQ(Written(RuleCategory{300}), Bytes({0x01, 0x2C}));

  Indicator read;
  ASSERT_TRUE(ReadPayload(bytes, [&](MemoryFile* f) { return read.Read(f); }));
  EXPECT_EQ(read.rule.category.value, 0x2Cu);
  EXPECT_EQ(read.rule.operatorId, 0xFFu);
  ASSERT_EQ(read.rule.expressions.size(), 1u);
  EXPECT_EQ(read.rule.expressions[0]->field.id, 0x34u);
  EXPECT_EQ(read.rule.expressions[0]->method.id, 0x80u);
  EXPECT_EQ(read.rule.expressions[0]->value.valueType, 0x02u);
}

TEST(ExpressionValueTest, SetValueSplitsGroupsWordsAndNumbers) {
  struct Case {
    std::u16string text;
    Lists lists;
    uint32_t valueType;
    double number;
    int32_t integer;
  };
  // Empty words and empty groups are dropped before the groups are counted: "|a||b|c|" has exactly
  // three non-empty groups and fills all lists, while "a,b|c" has two and fills none. The numbers
  // depend on the first character: "12.5e1,x" reads as 125.0 but as integer 12, because the
  // integer reading stops at the point, and "a1" leaves both at 0. "7|8|9" is type 2, since "|" is
  // not a digit.
  const Case cases[] = {
      {u"a,b|c|d,", {{{u"a", u"b"}, {u"c"}, {u"d"}}}, 2, 0, 0},
      {u",a,b|,c,|d", {{{u"a", u"b"}, {u"c"}, {u"d"}}}, 1, 0, 0},
      {u"|a||b|c|", {{{u"a"}, {u"b"}, {u"c"}}}, 2, 0, 0},  // empty groups skipped
      {u"a,b|c", {}, 2, 0, 0},                              // two groups: no lists
      {u"a|b|c|d", {}, 2, 0, 0},                            // four groups: no lists
      {u"123", {{{u"123"}, {}, {}}}, 0, 123.0, 123},
      {u"12.5e1,x", {{{u"12.5e1", u"x"}, {}, {}}}, 2, 125.0, 12},
      {u"7|8|9", {{{u"7"}, {u"8"}, {u"9"}}}, 2, 7.0, 7},
      {u"99999999999", {{{u"99999999999"}, {}, {}}}, 0, 99999999999.0,
       std::numeric_limits<int32_t>::max()},
      {u"a1", {{{u"a1"}, {}, {}}}, 2, 0, 0},
      {u",,", {}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    ExpressionValue value;
    ASSERT_TRUE(value.SetValue(c.text));
    EXPECT_EQ(value.text, c.text);
    EXPECT_EQ(value.lists, c.lists);
    EXPECT_EQ(value.valueType, c.valueType);
    EXPECT_EQ(value.number, c.number);
    EXPECT_EQ(value.integer, c.integer);
    // A group without words must leave both of its search arrays completely empty, not merely with
    // a zero count.
    for (size_t i = 0; i < ExpressionValue::kGroups; ++i) {
      EXPECT_EQ(value.wordSearches[i].array().empty(), c.lists[i].empty());
      EXPECT_EQ(value.letterSearches[i].array().empty(), c.lists[i].empty());
    }
  }
}

TEST(ExpressionValueTest, EachGroupFillsTheSearchesOfItsNumberWithIdentifierOne) {
  // The trailing comma adds no word, so group 2 holds just "d" and its expected arrays describe a
  // single entry.
  ExpressionValue value;
  ASSERT_TRUE(value.SetValue(u"a,b|c|d,"));
  EXPECT_EQ(value.letterSearches[1].array(),
            (TDLetterArray{1, u'c', 3, 1, 0, 0x8001, 0}));
  EXPECT_EQ(value.wordSearches[2].array(),
            (TDWordArray{1, CityHash64("d"), 0x301, 1, 0, 0x80000100, 0}));
  EXPECT_EQ(value.letterSearches[0].array()[0], 2u);  // a and b
}

TEST(ExpressionValueTest, AGivenTypeWinsAndASecondValueAddsToTheFirst) {
  // The second value replaces text but adds to lists[0]. "42,beta" alone would deduce type 2, so
  // the 9 that remains proves that the given type is kept.
  ExpressionValue value;
  value.valueType = 9;
  value.valueTypeSet = true;
  ASSERT_TRUE(value.SetValue(u"alpha"));
  ASSERT_TRUE(value.SetValue(u"42,beta"));
  EXPECT_EQ(value.valueType, 9u);
  EXPECT_EQ(value.text, u"42,beta");
  EXPECT_EQ(value.lists[0], (std::vector<std::u16string>{u"alpha", u"42", u"beta"}));
  EXPECT_EQ(value.integer, 42);
  // The searches were rebuilt from every word so far.
  EXPECT_EQ(value.wordSearches[0].array()[0], 3u);
  // Element 0 of the letter array counts distinct first letters: alpha, 42 and beta begin with
  // three different ones.
  EXPECT_EQ(value.letterSearches[0].array()[0], 3u);  // a, 4, b

  ExpressionValue deduced;
  ASSERT_TRUE(deduced.SetValue(u"42"));
  ASSERT_TRUE(deduced.SetValue(u"x"));
  EXPECT_EQ(deduced.valueType, 2u);  // deduced again from the new text
}

TEST(ExpressionValueTest, ValuesAddedThenBuiltOnceEqualSetValueOnEachOfThem) {
  // Words repeated across values, groups, a digit value, a value of two
  // groups that leaves the lists alone, and phrases sharing their first word.
  const std::vector<std::vector<std::u16string>> runs = {
      {u"alpha"},
      {u"alpha,beta", u"beta,gamma", u"alpha", u"12,delta"},
      {u"a,b|c|d,", u"x|y", u",e,|f|g", u"a,c|c|d"},
      {u"sign in,sign up", u"sign in now,log in", u"sign,in"},
      {u"7", u"", u"seven"},
  };
  for (const auto& values : runs) {
    // The two objects are compared through their written bytes, which cover text, type, numbers,
    // lists and searches at once. In the last run "7" sets the number, and neither "" nor "seven"
    // starts with a digit, so both objects must still store 7.
    ExpressionValue eachBuilt;
    ExpressionValue builtOnce;
    for (const std::u16string& v : values) {
      ASSERT_TRUE(eachBuilt.SetValue(v));
      ASSERT_TRUE(builtOnce.AddValue(v));
    }
    ASSERT_TRUE(builtOnce.BuildSearches());
    EXPECT_EQ(Written(builtOnce), Written(eachBuilt)) << Narrow(values.front());
  }
}

TEST(ExpressionValueTest, AValueBeyondTheSearchCapacityIsNotWritten) {
  // 10,000 distinct four-digit words need far more than the 32,767 elements
  // that the letter search can address.
  std::u16string text;
  // "%04d," always yields five characters for 0..9999, which with the terminator fit in the
  // buffer; word + 5 leaves the terminator out. Without any "|" every word goes to group 0.
  for (int i = 0; i < 10000; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "%04d,", i);
    text.append(word, word + 5);
  }
  ExpressionValue value;
  // Exceeding the capacity does not make SetValue fail. It shows up in CapacityError and then in
  // the refused Write, so a caller that checks only SetValue would miss it.
  ASSERT_TRUE(value.SetValue(text));
  EXPECT_FALSE(value.CapacityError().empty());
  MemoryFile file(MemoryFile::Mode::kWrite);
  ReportCapture reports;
  EXPECT_FALSE(value.Write(&file));
  EXPECT_EQ(reports.names.back(), u"ExpressionValue::Write");
}

TEST(IndicatorsDataTest, WriteThenReadGivesBackWhatWasWritten) {
  IndicatorsData data;
  FillSample(&data);
  MemoryFile out(MemoryFile::Mode::kWrite);
  ASSERT_TRUE(data.Write(&out));
  ASSERT_TRUE(data.Write(&out));  // twice: reading appends
  const std::vector<uint8_t> bytes = out.data();
  ASSERT_EQ(bytes[0], 0x01);
  ASSERT_EQ(bytes[1], 0x02);  // two indicators

  IndicatorsData read;
  // Both reads use the same file, so the second continues where the first stopped and adds its two
  // indicators to the two already held.
  ASSERT_TRUE(ReadPayload(bytes, [&](MemoryFile* f) { return read.Read(f) && read.Read(f); }));
  ASSERT_EQ(read.Count(), 4u);

  const Indicator& first = *read.indicators()[0];
  EXPECT_EQ(first.onWeight.value, 1.5f);
  EXPECT_EQ(first.offWeight.value, -0.25f);
  EXPECT_EQ(first.rule.operatorId, 3u);
  EXPECT_EQ(first.rule.tdPriority, -7);
  EXPECT_EQ(first.rule.category.value, 12u);
  ASSERT_EQ(first.rule.expressions.size(), 2u);
  const ExpressionValue& words = first.rule.expressions[0]->value;
  const ExpressionValue& original = data.indicators()[0]->rule.expressions[0]->value;
  EXPECT_EQ(first.rule.expressions[0]->field.id, 4u);
  EXPECT_EQ(first.rule.expressions[0]->method.id, 5u);
  EXPECT_EQ(words.text, original.text);
  EXPECT_EQ(words.lists, original.lists);
  for (size_t i = 0; i < ExpressionValue::kGroups; ++i) {
    EXPECT_EQ(words.wordSearches[i].array(), original.wordSearches[i].array());
    EXPECT_EQ(words.letterSearches[i].array(), original.letterSearches[i].array());
  }
  const ExpressionValue& number = first.rule.expressions[1]->value;
  EXPECT_EQ(number.valueType, 0u);
  EXPECT_EQ(number.number, 2500.0);
  EXPECT_EQ(number.integer, 2500);
  EXPECT_EQ(read.indicators()[1]->onWeight.value, 2.0f);
  EXPECT_EQ(read.indicators()[1]->rule.category.value, 8u);

  // Writing what was read gives the same bytes again.
  MemoryFile again(MemoryFile::Mode::kWrite);
  // This object reads just the first of the two sections and holds two indicators. Writing it
  // twice therefore has to reproduce the doubled bytes; reading both sections would give one
  // section of four.
  IndicatorsData half;
  ASSERT_TRUE(ReadPayload(bytes, [&](MemoryFile* f) { return half.Read(f); }));
  ASSERT_TRUE(half.Write(&again));
  ASSERT_TRUE(half.Write(&again));
  EXPECT_EQ(again.data(), bytes);
}

// The offset of each object's version byte in the section of one indicator
// with one expression, and the reports that a wrong byte there gives.
TEST(IndicatorsDataTest, AnotherVersionIsRefusedAndReportedByTheContainingObject) {
  IndicatorsData data;
  auto indicator = std::make_unique<Indicator>();
  indicator->rule.expressions.push_back(MakeExpression(1, 2, u"x"));
  data.Append(std::move(indicator));
  const std::vector<uint8_t> bytes = Written(data);

  struct Case {
    size_t offset;
    const char16_t* object;
    std::vector<std::u16string> reports;  // innermost first
  };
  const std::u16string kData = u"IndicatorsData::Read", kVector = u"ReadVectorClass";
  const std::u16string kIndicator = u"Indicator::Read", kRule = u"IndicatorRule::Read";
  const std::u16string kExpression = u"IndicatorExpression::Read";
  // Offsets follow the layout: section version 0, count 1..4, Indicator 5, weights 6 and 11, rule
  // 16, operator 17, expression count 18..21, then the expression at 22. Field and method take two
  // bytes each, which puts the value at 27. RuleCategory is the last two bytes, so its version is
  // found from the end. An object refusing its version stays silent and each level around it adds
  // one name, list readers included; the outermost object has no container, hence no report.
  const Case cases[] = {
      {0, u"IndicatorsData", {}},
      {5, u"Indicator", {kVector, kData}},
      {6, u"Weight (on)", {kIndicator, kVector, kData}},
      {11, u"Weight (off)", {kIndicator, kVector, kData}},
      {16, u"IndicatorRule", {kIndicator, kVector, kData}},
      {22, u"IndicatorExpression", {kVector, kRule, kIndicator, kVector, kData}},
      {23, u"ExpressionField", {kExpression, kVector, kRule, kIndicator, kVector, kData}},
      {25, u"ExpressionMethod", {kExpression, kVector, kRule, kIndicator, kVector, kData}},
      {27, u"ExpressionValue", {kExpression, kVector, kRule, kIndicator, kVector, kData}},
      {bytes.size() - 2, u"RuleCategory", {kRule, kIndicator, kVector, kData}},
  };
  // The offsets are where the version bytes are.
  ASSERT_EQ(bytes[22], IndicatorExpression::kVersion);
  ASSERT_EQ(bytes[27], ExpressionValue::kVersion);
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.object));
    std::vector<uint8_t> damaged = bytes;
    // Flipping this bit turns 1, 2 and 3 into 0x41, 0x42 and 0x43, so the changed byte never
    // matches a version in use.
    damaged[c.offset] ^= 0x40;
    IndicatorsData read;
    ReportCapture reports;
    EXPECT_FALSE(ReadPayload(damaged, [&](MemoryFile* f) { return read.Read(f); }));
    EXPECT_EQ(reports.names, c.reports);
    // The section's only indicator fails partway, and an indicator that was not read completely
    // must not be kept.
    EXPECT_EQ(read.Count(), 0u);
  }
}

TEST(IndicatorsDataTest, EveryTruncationFailsAndKeepsTheIndicatorsReadBefore) {
  IndicatorsData data;
  FillSample(&data);
  const std::vector<uint8_t> bytes = Written(data);
  // The 5 is the section's version byte plus its four-byte count; the first indicator ends right
  // after its own written size.
  const size_t firstEnd = 5 + Written(*data.indicators()[0]).size();
  for (size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + length);
    IndicatorsData read;
    EXPECT_FALSE(ReadPayload(prefix, [&](MemoryFile* f) { return read.Read(f); }));
    // A prefix of exactly firstEnd bytes already holds the whole first indicator. The second ends
    // with the last byte, which every prefix here lacks, so the count never reaches 2.
    EXPECT_EQ(read.Count(), length >= firstEnd ? 1u : 0u);
  }
}

TEST(IndicatorsDataTest, AppendsFromSeveralThreadsAreAllKept) {
  IndicatorsData data;
  std::vector<std::thread> threads;
  // Four threads append 500 indicators each to one object, relying on the lock inside Append.
  // Count is read after all joins, and the null append must leave it at 2000.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) data.Append(std::make_unique<Indicator>());
    });
  }
  for (std::thread& thread : threads) thread.join();
  data.Append(nullptr);
  EXPECT_EQ(data.Count(), 2000u);
}

TEST(NumberReadingTest, ReadsAsTheCLibraryDoes) {
  struct Case {
    const char* text;
    double decimal;
    int32_t integer;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The two readings can differ for one text: "1e999" overflows to infinity as a decimal, while
  // the integer reading stops at "e" and gives 1. Beyond the int32_t range the integer saturates,
  // so 2147483648 gives 2147483647. A second sign ends the number before any digit, so "--1" is 0.
  // "0x" and "0xg" have no hexadecimal digit, which leaves just the leading 0.
  const Case cases[] = {
      {"1.5", 1.5, 1},
      {"  \t-2.25x", -2.25, -2},
      {"+3", 3.0, 3},
      {".5", 0.5, 0},
      {"4e2", 400.0, 4},
      {"12abc", 12.0, 12},
      {"abc", 0.0, 0},
      {"", 0.0, 0},
      {"-", 0.0, 0},
      {"--1", 0.0, 0},
      {"+-1", 0.0, 0},
      {"1e999", inf, 1},
      {"-1e999", -inf, -1},
      {"1e-999", 0.0, 1},
      {"2147483647", 2147483647.0, 2147483647},
      {"2147483648", 2147483648.0, std::numeric_limits<int32_t>::max()},
      {"-2147483648", -2147483648.0, std::numeric_limits<int32_t>::min()},
      {"-99999999999999999999", -99999999999999999999.0, std::numeric_limits<int32_t>::min()},
      // atof also reads hexadecimal numbers; atoi stops at the "x".
      {"0x1A,b", 26.0, 0},
      {" -0X1p4", -16.0, 0},
      {"0x.8", 0.5, 0},
      {"0x", 0.0, 0},
      {"0xg", 0.0, 0},
      {"0x1p99999", inf, 0},
      {"0x1p-99999", 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(std::string_view(c.text)), c.decimal);
    EXPECT_EQ(ParseInteger(std::string_view(c.text)), c.integer);
    const std::string narrow(c.text);
    // Copying character by character widens the text correctly because every case is ASCII.
    const std::u16string wide(narrow.begin(), narrow.end());
    EXPECT_EQ(ParseDecimal(std::u16string_view(wide)), c.decimal);
    EXPECT_EQ(ParseInteger(std::u16string_view(wide)), c.integer);
  }
  // U+0663 is a decimal digit in Unicode, the Arabic-Indic three, but only ASCII digits count, so
  // the result is 12 and not 123.
  EXPECT_EQ(ParseInteger(std::u16string_view(u"12\u0663")), 12);  // stops at non-ASCII
}

}  // namespace
}  // namespace vela
