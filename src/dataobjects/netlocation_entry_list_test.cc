#include "dataobjects/netlocation_entry_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vela {
namespace {

using ::testing::ElementsAreArray;

NetLocationEntry Entry(uint32_t type, std::u16string value, std::u16string domain = u"",
                       uint32_t start = 0, uint32_t end = 0, uint32_t header = 0) {
  NetLocationEntry e;
  e.type = type;
  e.value = std::move(value);
  e.associatedDomain = std::move(domain);
  e.rangeStart = start;
  e.rangeEnd = end;
  e.isGroupHeader = header;
  return e;
}

// Entries whose texts and numbers take every packed form: ASCII, other
// UTF-16 (a lone surrogate and a zero unit included), empty texts, numbers
// of every width, and a text far larger than a block.
std::vector<NetLocationEntry> MixedEntries() {
  std::vector<NetLocationEntry> entries = {
      Entry(kNetLocationUrl, u"Example.COM/a", u"brand.example"),
      Entry(kNetLocationDomain, u"caf\u00e9.example", u"\u00e9"),
      Entry(kNetLocationHostname, std::u16string(u"a\xD800z", 3), std::u16string(u"\0x", 2)),
      Entry(kNetLocationNetwork, u"", u"", 0xC0000200, 0xFFFFFFFF, 0),
      Entry(kNetLocationNetwork, u"", u"", 0xFFFFFFF0, 5, 0),  // ends before it starts
      Entry(0xFFFFFFFF, u"x", u"", 127, 128, 0xFFFFFFFF),
      Entry(kNetLocationDomain, std::u16string(300000, u'q'), std::u16string(70000, u'\u4e2d'), 0, 0, 1),
  };
  for (uint32_t i = 0; i < 5000; ++i) {
    entries.push_back(Entry(i % 5, u"host-" + std::u16string(i % 40, u'h') + u".test",
                            i % 3 == 0 ? u"" : u"target.example", i, i * 977, i % 2));
  }
  return entries;
}

TEST(NetLocationEntryListTest, GivesBackEveryEntryAsAppended) {
  const std::vector<NetLocationEntry> entries = MixedEntries();
  NetLocationEntryList list;
  EXPECT_TRUE(list.empty());
  for (const NetLocationEntry& e : entries) list.push_back(e);
  ASSERT_EQ(list.size(), entries.size());
  EXPECT_THAT(list, ElementsAreArray(entries));
  for (size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(list[i], entries[i]) << i;
  EXPECT_EQ(list.back(), entries.back());

  // Copies are equal and independent; a move leaves the source empty.
  NetLocationEntryList copy = list;
  EXPECT_EQ(copy, list);
  copy.push_back(entries[0]);
  EXPECT_FALSE(copy == list);
  NetLocationEntryList moved = std::move(copy);
  EXPECT_EQ(moved.size(), entries.size() + 1);
  EXPECT_TRUE(copy.empty());

  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
}

TEST(NetLocationEntryListTest, EntriesThatShareTextsWithTheirNeighboursReadBackWhole) {
  // As the safe-list reader appends them: a group header whose value is its
  // target, then the group's entries with that target, whose values end as
  // the target or the value before them do, or not at all; groups whose
  // target comes back after another one, differs only in case or by one
  // unit, is not ASCII, or is shorter than a reference would be; runs of
  // groups whose entries carry the range of a network line before them (the
  // reader's working entry keeps it), with a header between them that has
  // none; enough of them to fill several blocks, small and large, so that
  // texts and ranges repeat across block ends.
  const std::u16string targets[] = {u"owner-1.example-safe.test", u"owner-2.example-safe.test",
                                    u"Owner-1.example-safe.test", u"owner-1.example-safe.tesu",
                                    u"\u00e9quipe.\u4e2d.example", u"ab", u""};
  const std::u16string prefixes[] = {u"login.", u"", u"\u00e9.", u"https://a.example/", u"x", u"\u4e2d."};
  std::vector<NetLocationEntry> entries;
  for (uint32_t group = 0; group < 6000; ++group) {
    const std::u16string& target = targets[(group * 5 + group / 7) % std::size(targets)];
    entries.push_back(Entry(kNetLocationDomain, target, target, 0, 0, 1));
    const uint32_t start = group % 11 == 0 ? 0 : 0xC0000200 + group / 7 * 4;
    for (uint32_t i = 0; i < group % 13; ++i) {
      const std::u16string& prefix = prefixes[(group + i) % std::size(prefixes)];
      std::u16string value;
      switch (i % 5) {
        case 0: value = prefix + target; break;  // under the target
        case 1: value = prefix + u"site-" + std::u16string(i + group % 50, u'x') + u".test"; break;
        case 2: value = target.substr(std::min<size_t>(target.size(), i)); break;  // a part of it
        case 3: value = prefix + u"k" + entries.back().value; break;  // under the one before
        default: value = u"other-" + std::u16string(group % 9, u'\u4e2d'); break;
      }
      entries.push_back(Entry(i % 4, value, target, start, start + (i % 3 == 0 ? i : 0), group % 17 == 0 ? 2 : 0));
    }
    if (group % 9 == 0) entries.push_back(Entry(kNetLocationUrl, target, u"other.example"));
    // Long texts now and then, so that the list grows past its small
    // blocks into large ones.
    if (group % 200 == 0) {
      entries.push_back(Entry(kNetLocationUrl, std::u16string(300000, u'v') + target, target));
    }
  }
  NetLocationEntryList list;
  for (const NetLocationEntry& e : entries) list.push_back(e);
  EXPECT_THAT(list, ElementsAreArray(entries));
  for (size_t i = 0; i < entries.size(); i += 61) ASSERT_EQ(list[i], entries[i]) << i;
  EXPECT_THAT(NetLocationEntryList(list), ElementsAreArray(entries));
}

TEST(NetLocationEntryListTest, ValuesThatDifferFromTheirNeighboursAtAnyUnitFromTheEndReadBackWhole) {
  // A value shares its end with its target or the value before it up to the
  // unit where they first differ, counted from the end: every such unit
  // within and beyond the first sixteen, in texts of ASCII or other units,
  // of lengths on both sides of eight.
  const std::u16string bases[] = {u"abcdefghijklmnopqrstuvwx.example", u"\u00e9bcdefghijklmnopqrstuvw\u4e2d.test"};
  std::vector<NetLocationEntry> entries;
  for (const std::u16string& base : bases) {
    for (size_t length = 1; length <= base.size(); ++length) {
      const std::u16string target = base.substr(base.size() - length);
      for (size_t from = 0; from <= length; ++from) {
        std::u16string value = u"k" + target;
        if (from < length) value[value.size() - 1 - from] = value[value.size() - 1 - from] == u'z' ? u'y' : u'z';
        entries.push_back(Entry(kNetLocationHostname, value, target));
        std::u16string next = value;
        next[0] = u'\u00e9';
        entries.push_back(Entry(kNetLocationHostname, u"m" + next.substr(from % 3), u"other.example"));
      }
    }
  }
  NetLocationEntryList list;
  for (const NetLocationEntry& e : entries) list.push_back(e);
  EXPECT_THAT(list, ElementsAreArray(entries));
}

TEST(NetLocationEntryListTest, TheLastEntryChangesInPlace) {
  NetLocationEntryList list;
  list.push_back(Entry(kNetLocationUrl, u"a.example/x"));
  list.back().associatedDomain = u"first.example";
  list.back().associatedDomain = u"second.example";
  list.push_back(Entry(kNetLocationHostname, u"b.example"));
  list.back().associatedDomain = u"third.example";
  EXPECT_EQ(list[0], Entry(kNetLocationUrl, u"a.example/x", u"second.example"));
  EXPECT_EQ(list[1], Entry(kNetLocationHostname, u"b.example", u"third.example"));
}

TEST(NetLocationEntryListTest, ListsPackingTheSameEntriesInTurnShareTheirBytes) {
  // As the identifier reader does: one list takes each entry, the other one
  // takes it right after (sometimes changed, sometimes twice, sometimes
  // not at all), and every entry reads back as it was appended, also after
  // the first list is gone and from a copy of the second.
  std::vector<NetLocationEntry> entries = MixedEntries();
  std::vector<NetLocationEntry> wantSecond;
  NetLocationEntryList second;
  {
    NetLocationEntryList first;
    for (size_t i = 0; i < entries.size(); ++i) {
      first.push_back(entries[i]);
      if (i % 11 == 3) continue;
      NetLocationEntry e = entries[i];
      if (i % 7 == 2) e.associatedDomain += u"x";
      if (i % 13 == 5) e.rangeEnd += 1;
      second.push_back(e);
      wantSecond.push_back(e);
      if (i % 17 == 1) {
        second.push_back(e);
        wantSecond.push_back(e);
      }
    }
    EXPECT_THAT(first, ElementsAreArray(entries));
    EXPECT_THAT(second, ElementsAreArray(wantSecond));
    first.clear();
    first.push_back(entries[1]);
    first.push_back(entries[2]);
  }
  NetLocationEntryList copy = second;
  second.clear();
  EXPECT_THAT(copy, ElementsAreArray(wantSecond));
  for (size_t i = 0; i < wantSecond.size(); i += 97) ASSERT_EQ(copy[i], wantSecond[i]) << i;
}

TEST(NetLocationEntryListTest, AnElementSaidToBeTheRecentPackReadsBackAsItWasLeft) {
  // As the identifier reader does: the pending list takes an entry, its
  // target is set in place, the block list appends it and the pending list
  // is told that its last element is that pack. Sometimes a second target
  // follows (set, appended and told again), sometimes the element is
  // changed after it was told, sometimes another list packs an entry in
  // between, and sometimes it is told after the pack of a changed copy:
  // each element reads back as it was left, whatever was said.
  const std::vector<NetLocationEntry> entries = MixedEntries();
  std::vector<NetLocationEntry> want;
  std::vector<NetLocationEntry> wantBlock;
  NetLocationEntryList pending;
  NetLocationEntryList block;
  NetLocationEntryList other;
  for (size_t i = 0; i < entries.size(); ++i) {
    pending.push_back(entries[i]);
    want.push_back(entries[i]);
    const size_t targets = i % 9 == 4 ? 2 : (i % 10 == 7 ? 0 : 1);
    for (size_t t = 0; t < targets; ++t) {
      pending.back().associatedDomain = u"target-" + std::u16string(t + i % 3, u't') + u".example";
      block.Append(pending.back());
      wantBlock.push_back(pending.back());
      pending.LastIsRecent();
      want.back() = pending.back();
    }
    if (i % 6 == 5) {
      pending.back().value += u"changed";
      want.back() = pending.back();
    }
    if (i % 8 == 3) other.Append(entries[(i * 7) % entries.size()]);
    if (i % 15 == 11) {  // said after a pack of another entry: nothing
      NetLocationEntry copy = pending.back();
      copy.value += u"copy";
      block.Append(copy);
      wantBlock.push_back(copy);
      pending.LastIsRecent();
    }
  }
  EXPECT_THAT(pending, ElementsAreArray(want));
  EXPECT_THAT(block, ElementsAreArray(wantBlock));
  for (size_t i = 0; i < want.size(); i += 89) ASSERT_EQ(pending[i], want[i]) << i;
  // Told, and then the list that holds the recent pack is gone.
  NetLocationEntryList alone;
  {
    NetLocationEntryList gone;
    alone.push_back(entries[0]);
    gone.Append(alone.back());
    alone.LastIsRecent();
  }
  alone.push_back(entries[1]);
  EXPECT_THAT(alone, ElementsAreArray({entries[0], entries[1]}));
}

TEST(NetLocationEntryListTest, EntriesAppendedAtOnceReadBackAndTheLastStillChangesInPlace) {
  // Append (as a NetLocations keeps its entries) mixed with push_back, the
  // last element changed through back() after either (also the very first
  // one, and twice in a row), while a second list packs the same entries
  // right after the first and so refers to its bytes: every element of
  // both reads back as it was left, by iterator, by index and from a copy.
  const std::vector<NetLocationEntry> entries = MixedEntries();
  std::vector<NetLocationEntry> want;
  std::vector<NetLocationEntry> wantSecond;
  NetLocationEntryList list;
  NetLocationEntryList second;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i % 3 == 1) {
      list.push_back(entries[i]);
    } else {
      list.Append(entries[i]);
    }
    want.push_back(entries[i]);
    EXPECT_EQ(static_cast<const NetLocationEntryList&>(list).back(), entries[i]) << i;
    if (i % 5 == 1 || i == 0) {
      list.back().associatedDomain += u"changed";
      if (i % 2 == 1) list.back().rangeEnd += 1;
      want.back() = list.back();
    }
    if (i % 4 != 2) {
      second.Append(want.back());
      wantSecond.push_back(want.back());
    }
    if (i % 12 == 8) {  // appended, unchanged, and taken by the second list
      list.back().value += u"again";
      want.back() = list.back();
    }
    ASSERT_EQ(list.size(), want.size());
  }
  EXPECT_THAT(list, ElementsAreArray(want));
  EXPECT_THAT(second, ElementsAreArray(wantSecond));
  for (size_t i = 0; i < want.size(); i += 7) ASSERT_EQ(list[i], want[i]) << i;
  NetLocationEntryList copy = list;
  list.clear();
  EXPECT_THAT(copy, ElementsAreArray(want));
  EXPECT_THAT(second, ElementsAreArray(wantSecond));
}

}  // namespace
}  // namespace vela
