#include "database/wide_string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vela {
namespace {

// The list holds what a vector of strings holds after the same changes.
TEST(WideStringListTest, ChangesAsAVectorOfStrings) {
  WideStringList list;
  std::vector<std::u16string> expected;
  auto both = [&](auto change) {
    change(list);
    change(expected);
    ASSERT_EQ(list.size(), expected.size());
    EXPECT_EQ(list, expected);
    EXPECT_EQ(list.ToVector(), expected);
  };
  both([](auto& l) { l.assign(1, u"*!*"); });
  both([](auto& l) { l.push_back(u"example.com"); });
  both([](auto& l) { l.push_back(u""); });
  both([](auto& l) { l.emplace_back(u"\u00E9t\u00E9.example"); });
  both([](auto& l) { l.pop_back(); });
  both([](auto& l) { l.resize(6); });
  both([](auto& l) { l.push_back(u"after the empty ones"); });
  both([](auto& l) { l.resize(2); });
  both([](auto& l) { l.resize(0); });
  both([](auto& l) { l.push_back(u"again"); });
  both([](auto& l) { l.clear(); });
}

// A string of the list itself appended again, both when the units must move
// to grow and when they fit in the room reserved: the copy is made from the
// units as they were, and many appends keep every string.
TEST(WideStringListTest, AppendsItsOwnStringsAndGrows) {
  WideStringList list;
  std::vector<std::u16string> expected;
  list.push_back(u"first.example");
  expected.push_back(u"first.example");
  for (int i = 0; i < 2000; ++i) {
    const std::u16string_view own = list[static_cast<size_t>(i) / 2];
    expected.push_back(expected[static_cast<size_t>(i) / 2]);
    list.push_back(own);
    if (i % 7 == 0) {
      list.push_back(u"n" + std::u16string(static_cast<size_t>(i % 50), u'x'));
      expected.push_back(u"n" + std::u16string(static_cast<size_t>(i % 50), u'x'));
    }
  }
  EXPECT_EQ(list, expected);

  WideStringList roomy;
  roomy.reserve(4, 64);
  roomy.push_back(u"kept.example");
  roomy.push_back(roomy[0]);
  roomy.push_back(u"");
  roomy.push_back(roomy[1]);
  EXPECT_EQ(roomy, (std::vector<std::u16string>{u"kept.example", u"kept.example", u"", u"kept.example"}));
  EXPECT_EQ(roomy.units(), 36u);
}

TEST(WideStringListTest, ViewsAndIteration) {
  const WideStringList list{u"a", u"", u"bc", u"def"};
  EXPECT_EQ(list.units(), 6u);
  EXPECT_EQ(list.front(), u"a");
  EXPECT_EQ(list.back(), u"def");
  EXPECT_EQ(list[1], u"");
  EXPECT_EQ(list.end() - list.begin(), 4);
  std::u16string joined;
  for (std::u16string_view text : list) joined.append(text).push_back(u'|');
  EXPECT_EQ(joined, u"a||bc|def|");
  EXPECT_EQ(std::vector<std::u16string>(list.begin() + 2, list.end()), (std::vector<std::u16string>{u"bc", u"def"}));
  // Equal lists are those with the same strings in the same order.
  EXPECT_EQ(list, (WideStringList{u"a", u"", u"bc", u"def"}));
  EXPECT_NE(list, (WideStringList{u"a", u"bc", u"", u"def"}));
  EXPECT_NE(list, (WideStringList{u"ab", u"", u"c", u"def"}));
}

}  // namespace
}  // namespace vela
