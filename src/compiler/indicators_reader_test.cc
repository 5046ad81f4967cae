/*
 * Runs sources of one tag per line through ReadIndicatorsSource and checks the indicators and
 * expressions that reach IndicatorsData. Most tests build their source as a string and pass it to
 * ReadSource; the sample file is read from disk and also taken through a save and a load. The
 * cases cover which closing tags hand an object on, which lines are ignored, and how several
 * values add up in one expression. Where the searches matter, the result is compared as written
 * bytes with an ExpressionValue filled directly through SetValue.
 */
#include "compiler/indicators_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "testing/finishes_within.h"
#include "testing/test_util.h"
#include "text/string_utilities.h"

namespace vela {
namespace {

using Words = std::vector<std::u16string>;

// Runs the reader over `source` as the compile hands a file to it: the
// bytes with a terminating 0, the size counting that 0.
void ReadSource(const std::string& source, IndicatorsData* data) {
  std::vector<char> buffer(source.begin(), source.end());
  buffer.push_back('\0');
  ReaderContext context;
  // A failure here ends only this helper; the calling test goes on with whatever data holds by
  // then.
  ASSERT_TRUE(ReadIndicatorsSource(&context, buffer.data(), buffer.size(), data));
}

TEST(IndicatorsReaderTest, ReadsTheSampleFile) {
  std::vector<char> buffer;
  ASSERT_TRUE(ReadWholeFile(testing::SourceDir() + "/testdata/indicators_sample.xml", &buffer));
  IndicatorsData data;
  ReaderContext context;
  ASSERT_TRUE(ReadIndicatorsSource(&context, buffer.data(), buffer.size(), &data));
  // Fatal, because the checks below index the three indicators directly.
  ASSERT_EQ(data.Count(), 3u);

  const Indicator& first = *data.indicators()[0];
  EXPECT_EQ(first.onWeight.value, 3.5f);  // the tag is matched after folding
  EXPECT_EQ(first.offWeight.value, -1.25f);
  EXPECT_EQ(first.rule.tdPriority, 40);
  EXPECT_EQ(first.rule.category.value, 300u);
  EXPECT_EQ(first.rule.operatorId, 2u);
  ASSERT_EQ(first.rule.expressions.size(), 3u);

  const IndicatorExpression& phrases = *first.rule.expressions[0];
  EXPECT_EQ(phrases.field.id, 1u);
  EXPECT_EQ(phrases.method.id, 4u);
  EXPECT_EQ(phrases.value.valueType, 2u);
  EXPECT_EQ(phrases.value.text, u"verify your account,sign in|suspended|confirm,");
  // A bar starts the next list and a comma the next word within a list. The comma at the end of
  // "confirm," adds no empty word, so the third list has one entry.
  EXPECT_EQ(phrases.value.lists[0], (Words{u"verify your account", u"sign in"}));
  EXPECT_EQ(phrases.value.lists[1], (Words{u"suspended"}));
  EXPECT_EQ(phrases.value.lists[2], (Words{u"confirm"}));
  EXPECT_EQ(phrases.value.wordSearches[0].array()[0], 2u);  // verify, sign

  const IndicatorExpression& typed = *first.rule.expressions[1];
  EXPECT_EQ(typed.method.id, 2u);
  EXPECT_EQ(typed.value.valueType, 5u);
  EXPECT_TRUE(typed.value.valueTypeSet);
  EXPECT_EQ(typed.value.integer, 12);
  EXPECT_EQ(typed.value.number, 12.0);

  const IndicatorExpression& comma = *first.rule.expressions[2];
  EXPECT_EQ(comma.method.id, 0u);
  EXPECT_EQ(comma.value.valueType, 1u);
  EXPECT_EQ(comma.value.text, u",login,password");  // the empty value changed nothing
  // The comma in front of "login" gives no empty word either, while the text above keeps it as it
  // was read.
  EXPECT_EQ(comma.value.lists[0], (Words{u"login", u"password"}));

  const Indicator& empty = *data.indicators()[1];
  EXPECT_EQ(empty.onWeight.value, 2.0f);
  EXPECT_EQ(empty.rule.category.value, 8u);
  EXPECT_TRUE(empty.rule.expressions.empty());

  // The third indicator closes with its expression still open.
  const Indicator& third = *data.indicators()[2];
  // The indicator itself is kept with its weight. Only </expression> attaches an expression, so
  // the open one is missing here and goes when the reader ends.
  EXPECT_EQ(third.onWeight.value, 9.0f);
  EXPECT_TRUE(third.rule.expressions.empty());

  // What was read survives the database.
  MemoryFile out(MemoryFile::Mode::kWrite);
  ASSERT_TRUE(data.Write(&out));
  testing::TempDir dir;
  ASSERT_TRUE(out.SaveToFile(dir.Join("qtrw.dat")));
  MemoryFile in(MemoryFile::Mode::kRead);
  ASSERT_TRUE(in.LoadFile(dir.Join("qtrw.dat")));
  IndicatorsData loaded;
  ASSERT_TRUE(loaded.Read(&in));
  // Reading must use up exactly the bytes that writing produced; a remainder would mean that the
  // two disagree about the format.
  EXPECT_EQ(in.Unread(), 0u);
  ASSERT_EQ(loaded.Count(), 3u);
  EXPECT_EQ(loaded.indicators()[0]->rule.expressions[0]->value.lists,
            phrases.value.lists);
}

TEST(IndicatorsReaderTest, AnIndicatorWithoutTagsIsStoredWithTheDefaults) {
  IndicatorsData data;
  ReadSource("<indicator>\n</indicator>\n", &data);
  MemoryFile out(MemoryFile::Mode::kWrite);
  ASSERT_TRUE(data.Write(&out));
  // Pins the stored form byte by byte, so a changed default or a changed field order shows up
  // here.
  const std::vector<uint8_t> expected = {
      0x01, 0x01, 0x00, 0x00, 0x00,                    // IndicatorsData, one indicator
      0x02, 0x01, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x40,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08,
  };
  EXPECT_EQ(out.data(), expected);
}

TEST(IndicatorsReaderTest, ObjectsAreHandedOnOnlyByTheirClosingTags) {
  struct Case {
    const char* name;
    std::string source;
    size_t indicators;
    // Needs one entry for each expected indicator, since the loop below indexes it by indicator.
    std::vector<size_t> expressions;  // per indicator
  };
  // Closing an indicator does not touch the current expression. In the last case the first
  // indicator is therefore handed on with none, and the expression joins the second one, which
  // gives {0, 1}. Where two expressions are opened in a row, the first </expression> hands on the
  // second of them and leaves nothing current, so the next </expression> does nothing and the
  // count is 1.
  const Case cases[] = {
      {"no closing indicator", "<indicator>\n<expression>\n</expression>\n", 0, {}},
      {"a new indicator drops the open one",
       "<indicator>\n<onweight>5</onweight>\n<indicator>\n</indicator>\n", 1, {0}},
      {"an expression outside an indicator stays current",
       "<expression>\n<fieldid>9</fieldid>\n</expression>\n<indicator>\n</expression>\n"
       "</indicator>\n",
       1, {1}},
      {"a new expression drops the open one",
       "<indicator>\n<expression>\n<expression>\n</expression>\n</expression>\n</indicator>\n",
       1, {1}},
      {"closing tags without objects", "</expression>\n</indicator>\n", 0, {}},
      {"an open expression outlives its indicator",
       "<indicator>\n<expression>\n</indicator>\n<indicator>\n</expression>\n</indicator>\n",
       2, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndicatorsData data;
    ReadSource(c.source, &data);
    ASSERT_EQ(data.Count(), c.indicators);
    for (size_t i = 0; i < c.indicators; ++i) {
      EXPECT_EQ(data.indicators()[i]->rule.expressions.size(), c.expressions[i]);
    }
  }

  // The counts cannot tell which expression was attached. The field id 9 shows that it is the one
  // opened before the indicator and not a new one with defaults.
  IndicatorsData data;
  ReadSource("<expression>\n<fieldid>9</fieldid>\n</expression>\n<indicator>\n</expression>\n"
             "</indicator>\n",
             &data);
  EXPECT_EQ(data.indicators()[0]->rule.expressions[0]->field.id, 9u);
}

TEST(IndicatorsReaderTest, FieldTagsNeedACurrentObjectAndAValue) {
  IndicatorsData data;
  ReadSource(
      "<onweight>7</onweight>\n<fieldid>7</fieldid>\n<value>x</value>\n"  // nothing current
      "<indicator>\n"
      "<onweight></onweight>\n<category></category>\n"                    // empty values
      "<offweight> 0.5e1 kg</offweight>\n<tdpriority>-3</tdpriority>\n"
      "<operatorid>12abc</operatorid>\n"
      "<fieldid>4</fieldid>\n"                                           // no expression
      "<expression>\n<valuetype></valuetype>\n<value></value>\n"
      "<Value>A%41b</Value>\n<methodid>x</methodid>\n"
      "<indicatorx>\n<value >ignored</value >\n"                          // not the tags
      "</expression>\n</indicator>\n",
      &data);
  ASSERT_EQ(data.Count(), 1u);
  const Indicator& indicator = *data.indicators()[0];
  // The empty <onweight> and <category> are skipped before any number is parsed, so 2 and 8 are
  // the defaults and not the 0 that an empty text might give.
  EXPECT_EQ(indicator.onWeight.value, 2.0f);
  // Parsing skips the leading blank and stops at the first character that does not belong to the
  // number: " 0.5e1 kg" gives 5, and "12abc" gives 12 below.
  EXPECT_EQ(indicator.offWeight.value, 5.0f);
  EXPECT_EQ(indicator.rule.tdPriority, -3);
  EXPECT_EQ(indicator.rule.operatorId, 12u);
  EXPECT_EQ(indicator.rule.category.value, 8u);
  ASSERT_EQ(indicator.rule.expressions.size(), 1u);
  const IndicatorExpression& expression = *indicator.rule.expressions[0];
  // The <fieldid> with 4 came before <expression>, when only an indicator was current, so it was
  // lost.
  EXPECT_EQ(expression.field.id, 0u);
  EXPECT_EQ(expression.method.id, 0u);  // "x" reads as 0
  // The flag is set only together with a value that is not empty; the empty <valuetype> leaves it
  // false.
  EXPECT_FALSE(expression.value.valueTypeSet);
  // "A%41b" is first decoded to "AAb" and then folded to "aab". The tag <Value> counts because
  // tags are folded before they are compared.
  EXPECT_EQ(expression.value.text, u"aab");
  EXPECT_EQ(expression.value.lists[0], (Words{u"aab"}));
}

TEST(IndicatorsReaderTest, ManyValuesOfOneExpressionCostInProportionToTheirWords) {
  // The words of a run of values join the searches once each, and the
  // searches are built once: 20,000 values gave minutes of work when every
  // value rebuilt them from all the words before it.
  constexpr int kValues = 20000;
  // The words repeat after every hundred values, so each of them occurs 20000 / 100 = 200 times.
  constexpr int kDistinct = 100;
  std::string source = "<indicator>\n<expression>\n";
  std::u16string distinct;
  for (int i = 0; i < kValues; ++i) {
    const std::string word = "Word" + std::to_string(i % kDistinct);
    source += "<value>" + word + "</value>\n";
    // Collects each word once, lower-cased as the reader folds it, into the single value
    // "word0,word1,...,word99" that is used for the comparison below.
    if (i < kDistinct) distinct += (i == 0 ? u"" : u",") + Utf8ToWide(LowerAscii(word));
  }
  source += "</expression>\n</indicator>\n";
  IndicatorsData data;
  testing::FinishesWithin(std::chrono::seconds(30), "reading 20,000 values of one expression",
                          [&] { ReadSource(source, &data); });
  ASSERT_EQ(data.Count(), 1u);
  ASSERT_EQ(data.indicators()[0]->rule.expressions.size(), 1u);
  const ExpressionValue& read = data.indicators()[0]->rule.expressions[0]->value;
  // The list keeps repeated words, one entry for each value; only the searches drop the
  // duplicates.
  EXPECT_EQ(read.lists[0].size(), static_cast<size_t>(kValues));
  // The text is that of the last value: 19999 % 100 is 99.
  EXPECT_EQ(read.text, u"word99");
  // The searches hold each distinct word once, as one value of them all gives.
  ExpressionValue once;
  ASSERT_TRUE(once.SetValue(distinct));
  EXPECT_EQ(testing::Written(read.wordSearches[0]), testing::Written(once.wordSearches[0]));
  EXPECT_EQ(testing::Written(read.letterSearches[0]), testing::Written(once.letterSearches[0]));
}

TEST(IndicatorsReaderTest, AnExpressionOfSeveralValuesIsWhatSetValueOnEachGives) {
  // Between them the values use one, two and three lists, a percent escape, a number and a
  // trailing comma, so later values add to lists that earlier ones have already filled.
  const std::vector<std::string> values = {"sign in,Log%20in", "a|b|c", "12,x", "verify|now|a,"};
  std::string source = "<indicator>\n<expression>\n<valuetype>4</valuetype>\n";
  ExpressionValue expected;
  expected.valueType = 4;
  expected.valueTypeSet = true;
  for (const std::string& v : values) {
    source += "<value>" + v + "</value>\n";
    // Decodes and folds by hand, as the reader does with a <value> line. SetValue is called for
    // each value here, while the reader builds the searches once at </expression>; both ways must
    // end in the same bytes.
    ASSERT_TRUE(expected.SetValue(LowerWide(DecodeTagValue(v))));
  }
  source += "</expression>\n</indicator>\n";
  IndicatorsData data;
  ReadSource(source, &data);
  ASSERT_EQ(data.Count(), 1u);
  EXPECT_EQ(testing::Written(data.indicators()[0]->rule.expressions[0]->value),
            testing::Written(expected));
}

TEST(IndicatorsReaderTest, RefusesAMissingBuffer) {
  IndicatorsData data;
  ReaderContext context;
  // A null buffer is refused before any line is split. A buffer without tags, as below, is a
  // source read to its end and gives true.
  EXPECT_FALSE(ReadIndicatorsSource(&context, nullptr, 0, &data));
  EXPECT_EQ(data.Count(), 0u);
  const char empty[] = "";
  EXPECT_TRUE(ReadIndicatorsSource(&context, empty, 1, &data));
}

}  // namespace
}  // namespace vela
