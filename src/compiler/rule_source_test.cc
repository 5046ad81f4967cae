#include "compiler/rule_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "testing/test_util.h"

namespace vela {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Lines(std::string_view bytes) {
  LineList list;
  SplitLines(&list, bytes.data(), bytes.size());
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(SplitLinesTest, CrLfBlankLinesAndTabsGiveTheCleanLines) {
  const std::string messy = "\t<a>1</a>\r\n\r\n\r\n  <b>\t2</b>\r\n\t\t\r\n<c/>";
  const std::string clean = "<a>1</a>\n  <b>2</b>\n<c/>\n";
  EXPECT_THAT(Lines(messy), ElementsAre("<a>1</a>", "  <b>2</b>", "<c/>"));
  EXPECT_EQ(Lines(messy), Lines(clean));
  // A lone CR ends a line too; other control bytes vanish, high bytes stay.
  EXPECT_THAT(Lines("x\ry\x01z\x7f\xc3\xa9\x1f"), ElementsAre("x", "yz\x7f\xc3\xa9"));
}

TEST(SplitLinesTest, StopsAtTheFirstZeroByteOrTheSize) {
  const std::string bytes("one\ntwo\0three\n", 14);
  EXPECT_THAT(Lines(bytes), ElementsAre("one", "two"));
  LineList list;
  SplitLines(&list, "abc\ndef", 5);
  EXPECT_THAT(std::vector<std::string>(list.begin(), list.end()), ElementsAre("abc", "d"));
  // The list is replaced, not appended to.
  SplitLines(&list, "", 0);
  EXPECT_TRUE(list.empty());
}

// The lines as the byte-at-a-time rule defines them.
std::vector<std::string> ReferenceLines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : bytes) {
    if (c == 0) break;
    if (c == '\n' || c == '\r') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(SplitLinesTest, AgreesWithTheByteRuleOnMixedBytes) {
  // Runs of printable bytes of every length around every kind of control
  // byte, at every alignment: the word-at-a-time scan must find each one.
  const char kBytes[] = {'a', '<', '>', ' ', '\x7f', '\x80', '\xff', '\x1f', '\t', '\n', '\r', '\x01'};
  uint64_t state = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const size_t length = round % 97;
    for (size_t i = 0; i < length; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const uint32_t r = static_cast<uint32_t>(state >> 33);
      // Mostly printable, so that long runs occur.
      bytes.push_back(r % 4 != 0 ? kBytes[r % 7] : kBytes[7 + r % 5]);
    }
    if (round % 50 == 49) bytes.insert(bytes.size() / 2, 1, '\0');
    ASSERT_EQ(Lines(bytes), ReferenceLines(bytes)) << round;
  }
}

// The walk observer sees the line it starts on and then one line per step
// of bytes; the lines themselves are the same as without it.
TEST(SplitLinesTest, TheWalkObserverSeesOneLineAboutEveryStep) {
  // Lines at 0, 3, 9 ("\x01" joins "c" and "c"), 13 and 20.
  const std::string text = "aa\nbbbb\n\nc\x01" "c\ndddddd\ne";
  LineList list;
  std::vector<size_t> offsets;
  list.SetWalkObserver([&](size_t offset) { offsets.push_back(offset); }, 4);
  SplitLines(&list, text.data(), text.size());
  const std::vector<std::string> walked(list.begin(), list.end());
  EXPECT_EQ(walked, Lines(text));
  EXPECT_THAT(offsets, ElementsAre(0, 9, 13, 20));

  // A new text is reported from its start; without the observer, not at all.
  offsets.clear();
  SplitLines(&list, text.data() + 3, text.size() - 3);
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), Lines(text.substr(3)));
  EXPECT_THAT(offsets, ElementsAre(0, 6, 10, 17));
  list.SetWalkObserver(nullptr, 0);
  offsets.clear();
  SplitLines(&list, text.data(), text.size());
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), walked);
  EXPECT_THAT(offsets, IsEmpty());
}

// The one-pass walk gives every line, tag, value and line number that the
// list's walk and TagLine give, on lines short and long, with tags in and
// beyond the first sixteen bytes, CR LF, lone CR, tabs, other control bytes
// and a byte 0, each buffer ending where its allocation does.
TEST(TagLineWalkTest, AgreesWithTheListWalkAndTagLine) {
  const char kBytes[] = {'a', 'B', '<', '>', '/', ' ', '.', '<', '>', 'z', '\n', '\r', '\t', '\x01', '\0'};
  uint64_t state = 4321;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  for (int round = 0; round < 4000; ++round) {
    const size_t length = static_cast<size_t>(round % 211);
    // Lines of a chosen mean length: the rarer the line ends, the longer.
    const uint32_t endRate = 2 + static_cast<uint32_t>(round % 7) * 6;
    std::unique_ptr<char[]> bytes(new char[length]);
    for (size_t i = 0; i < length; ++i) {
      const uint32_t r = next();
      if (r % endRate == 0) {
        bytes[i] = kBytes[10 + (r >> 8) % 4];
      } else if (round % 3 == 2 && (r >> 20) % 8 != 0) {
        // Few "<" and ">": tags that end beyond the first sixteen bytes.
        bytes[i] = kBytes[(r >> 8) % 2];
      } else {
        bytes[i] = kBytes[(r >> 8) % 10];
      }
      if (round % 40 == 39 && i == length / 2) bytes[i] = '\0';
    }
    LineList walked;
    LineList reference;
    std::vector<size_t> walkedOffsets;
    std::vector<size_t> referenceOffsets;
    walked.SetWalkObserver([&](size_t offset) { walkedOffsets.push_back(offset); }, 8);
    reference.SetWalkObserver([&](size_t offset) { referenceOffsets.push_back(offset); }, 8);
    SplitLines(&walked, bytes.get(), length);
    SplitLines(&reference, bytes.get(), length);
    TagLineWalk walk(walked);
    TagLine parsed;
    for (auto at = reference.begin(); at != reference.end(); ++at) {
      ASSERT_TRUE(walk.Next()) << round;
      parsed.Parse(*at, at.readable());
      ASSERT_EQ(walk.line(), *at) << round;
      ASSERT_EQ(walk.tag(), parsed.tag()) << round;
      ASSERT_EQ(walk.value(), parsed.value()) << round;
      ASSERT_EQ(walked.CurrentLineNumber(), reference.CurrentLineNumber()) << round;
    }
    ASSERT_FALSE(walk.Next()) << round;
    ASSERT_FALSE(walk.Next()) << round;
    ASSERT_EQ(walkedOffsets, referenceOffsets) << round;
  }
}

TEST(TagLineWalkTest, TypicalLines) {
  const std::string text =
      "<?xml version=\"1.0\"?>\r\n  <Identifier>\r\n    <URL>a.example/path/that/is/long</url>\r\n"
      "    <td>brand.example</td>\n<td/>\n\t<a>1</a>\n<averyveryverylongtag>v</averyveryverylongtag>\n"
      "  <Trusted.Domain>\r\n    <domain>brand.example</domain>\n  </trusted.domain>\n"
      "      <a.tag.of.twenty.nine.bytes>value\n";
  LineList lines;
  SplitLines(&lines, text.data(), text.size());
  TagLineWalk walk(lines);
  std::vector<std::string> seen;
  while (walk.Next()) seen.push_back(std::string(walk.tag()) + "|" + std::string(walk.value()));
  EXPECT_THAT(seen, ElementsAre("<?xml version=\"1.0\"?>|", "<identifier>|", "<url>|a.example/path/that/is/long",
                                "<td>|brand.example", "<td/>|", "<a>|1",
                                "<averyveryverylongtag>|v", "<trusted.domain>|",
                                "<domain>|brand.example", "</trusted.domain>|",
                                "<a.tag.of.twenty.nine.bytes>|"));
  EXPECT_EQ(lines.CurrentLineNumber(), 11u);
  // A list without a text has no lines.
  LineList none;
  TagLineWalk empty(none);
  EXPECT_FALSE(empty.Next());
}

TEST(ParseTagLineTest, TagAndValue) {
  struct Case {
    std::string line;
    std::string tag;
    std::string value;
  };
  const Case cases[] = {
      {"<URL>Abc</URL>", "<url>", "Abc"},
      {"  <Domain>Abc.DEF</domain>  ", "<domain>", "Abc.DEF"},
      {"<td/>", "<td/>", ""},
      {"<a>", "<a>", ""},
      {"b > a <", "", ""},
      {"no tag at all", "", ""},
      {"<open only", "", ""},
      {"text <TD Name=\"X\">a b <c>", "<td name=\"x\">", "a b "},
      {"<a><b>", "<a>", ""},
      {"<x>\xc3\x89t\xc3\xa9</x>", "<x>", "\xc3\x89t\xc3\xa9"},
      // Lines of sixteen bytes and more: the ">" within them, beyond them,
      // or without a "<" before it; bytes above 0x7F are kept.
      {"   <Url>x</url> and more text", "<url>", "x"},
      {"            <HOSTNAME>Long.Example</hostname>", "<hostname>", "Long.Example"},
      {"<aaaaaaaaaaaaaaaaaaaaaaZ>v<", "<aaaaaaaaaaaaaaaaaaaaaaz>", "v"},
      {"b > a < and some more text", "", ""},
      {"  <\xc3\x89X>v</x>         ", "<\xc3\x89x>", "v"},
      {"  <identifier>", "<identifier>", ""},
      // The value's end within the head, at its last byte, past it, at the
      // line's last byte; a tag that ends past the head and one longer than
      // the parser's own room for it.
      {"<a>b<", "<a>", "b"},
      {"<a>0123456789ab<", "<a>", "0123456789ab"},
      {"<a>0123456789abc<", "<a>", "0123456789abc"},
      {"<hostname>login.example.invalid</hostname>", "<hostname>", "login.example.invalid"},
      {"<hostname>login.example.invalid", "<hostname>", ""},
      {"  <Trusted.Domain>", "<trusted.domain>", ""},
      {"  </trusted.domain>x<", "</trusted.domain>", "x"},
      {"<" + std::string(70, 'X') + ">v</x>", "<" + std::string(70, 'x') + ">", "v"},
  };
  std::string tag = "stale";
  std::string value = "stale";
  for (const Case& c : cases) {
    ParseTagLine(c.line, &tag, &value);
    EXPECT_EQ(tag, c.tag) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

// One parser for every line of a reading: each line's tag is its own, whatever
// the line before held, and its value is the line's bytes, not a copy.
TEST(ParseTagLineTest, TagLineIsReusedFromLineToLine) {
  const std::string lines[] = {
      "<" + std::string(70, 'A') + ">first</a>", "    <URL>x.example/</url>",
      "  <Trusted.Domain>", "<td/>", "no tag", "<Hostname>h.example</hostname>",
  };
  const std::string tags[] = {
      "<" + std::string(70, 'a') + ">", "<url>", "<trusted.domain>", "<td/>", "", "<hostname>",
  };
  TagLine parsed;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < std::size(lines); ++i) {
      const std::string_view line = lines[i];
      parsed.Parse(line);
      EXPECT_EQ(parsed.tag(), tags[i]) << line;
      if (!parsed.value().empty()) {
        EXPECT_GE(parsed.value().data(), line.data()) << line;
        EXPECT_LE(parsed.value().data() + parsed.value().size(), line.data() + line.size()) << line;
      }
    }
  }
}

TEST(ExtractQuotedValueTest, TextBetweenTheFirstTwoQuotes) {
  EXPECT_EQ(ExtractQuotedValue("<td name=\"x\">"), u"x");
  EXPECT_EQ(ExtractQuotedValue("<group name=\"Banks \xc3\xa9\" id=\"2\">"), u"Banks \u00e9");
  EXPECT_EQ(ExtractQuotedValue("<td name=\"x>"), u"");
  EXPECT_EQ(ExtractQuotedValue("<td name=\""), u"");
  EXPECT_EQ(ExtractQuotedValue("<td name=\"\">"), u"");
  // Not valid UTF-8: the converter's replacement characters, not an empty name.
  EXPECT_EQ(ExtractQuotedValue("<group name=\"a\xff\">"), u"a\uFFFD");
  EXPECT_EQ(ExtractQuotedValue("<td>"), u"");
}

TEST(SourceKindTest, FirstMarkerOfTheTableDecides) {
  struct Case {
    std::string path;
    SourceKind kind;
  };
  const Case cases[] = {
      {"/defs/Resources.xml", SourceKind::kResources},
      {"/defs/Identifiers.xml", SourceKind::kIdentifiers},
      {"/defs/INDICATORS.XML", SourceKind::kIndicators},
      {"/defs/PopularSites.xml", SourceKind::kPopularSites},
      {"/defs/SafeList.xml", SourceKind::kSafeList},
      {"/defs/SearchServices.xml", SourceKind::kSearchServices},
      {"/defs/TrustedDomains.xml", SourceKind::kTrustedDomains},
      {"/defs/WebHostingSites.xml", SourceKind::kWebHostingSites},
      {"/defs/Redirectors.xml", SourceKind::kRedirectors},
      {"/defs/URLAnalysis.xml", SourceKind::kUrlAnalysis},
      {"/defs/Other.xml", SourceKind::kOther},
      {"/defs/Identifiers.txt", SourceKind::kOther},
      // The safe-list marker has no extension, so its folder decides...
      {"/SafeList/Redirectors.xml", SourceKind::kSafeList},
      {"/defs/safelist.bak", SourceKind::kSafeList},
      // ...unless an earlier marker also occurs.
      {"/SafeList/Identifiers.xml", SourceKind::kIdentifiers},
      {"/resources.xml.d/URLAnalysis.xml", SourceKind::kResources},
  };
  for (const Case& c : cases) EXPECT_EQ(SourceKindOf(c.path), c.kind) << c.path;
}

TEST(RuleSourceFileTest, CheckAppendsOnlyExistingFiles) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("SafeList.xml"), "<domain>a</domain>\n");
  std::vector<std::string> files;
  EXPECT_TRUE(CheckRuleSourceFile(dir.path(), "SafeList.xml", &files));
  EXPECT_FALSE(CheckRuleSourceFile(dir.path(), "Missing.xml", &files));
  EXPECT_TRUE(CheckRuleSourceFile(dir.path() + platform::PathSeparator(), "SafeList.xml", &files));
  EXPECT_THAT(files, ElementsAre(dir.Join("SafeList.xml"), dir.Join("SafeList.xml")));
}

TEST(RuleSourceFileTest, ReadWholeFileAddsOneZeroByte) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("a.xml"), std::string("ab\0c", 4));
  std::vector<char> buffer = {'x'};
  ASSERT_TRUE(ReadWholeFile(dir.Join("a.xml"), &buffer));
  EXPECT_THAT(buffer, ElementsAre('a', 'b', '\0', 'c', '\0'));

  testing::WriteFile(dir.Join("empty.xml"), "");
  ASSERT_TRUE(ReadWholeFile(dir.Join("empty.xml"), &buffer));
  EXPECT_THAT(buffer, ElementsAre('\0'));
  LineList lines;
  SplitLines(&lines, buffer.data(), buffer.size());
  EXPECT_TRUE(lines.empty());

  EXPECT_FALSE(ReadWholeFile(dir.Join("missing.xml"), &buffer));
  EXPECT_FALSE(ReadWholeFile(dir.path(), &buffer));
}

TEST(RuleSourceFileTest, SourceBufferHoldsTheBytesAndOneZeroByte) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("a.xml"), std::string("ab\0c", 4));
  testing::WriteFile(dir.Join("empty.xml"), "");
  SourceBuffer buffer;
  auto bytes = [&] { return std::string(buffer.data(), buffer.size()); };
  ASSERT_TRUE(ReadWholeFile(dir.Join("a.xml"), &buffer));
  EXPECT_EQ(bytes(), std::string("ab\0c\0", 5));
  // Reused for a shorter file: nothing of the first one is left.
  ASSERT_TRUE(ReadWholeFile(dir.Join("empty.xml"), &buffer));
  EXPECT_EQ(bytes(), std::string(1, '\0'));
  // A large block kept from a longer file (the shorter one's bytes and its
  // own terminating zero), given up for a much shorter one, then a longer
  // file again.
  const std::string large(3 << 20, 'x');
  const std::string shorter((5 << 20) / 2, 'w');
  testing::WriteFile(dir.Join("large.xml"), large);
  testing::WriteFile(dir.Join("shorter.xml"), shorter);
  testing::WriteFile(dir.Join("short.xml"), "yz");
  ASSERT_TRUE(ReadWholeFile(dir.Join("large.xml"), &buffer));
  EXPECT_EQ(bytes(), large + '\0');
  ASSERT_TRUE(ReadWholeFile(dir.Join("shorter.xml"), &buffer));
  EXPECT_EQ(bytes(), shorter + '\0');
  ASSERT_TRUE(ReadWholeFile(dir.Join("short.xml"), &buffer));
  EXPECT_EQ(bytes(), std::string("yz\0", 3));
  ASSERT_TRUE(ReadWholeFile(dir.Join("large.xml"), &buffer));
  EXPECT_EQ(bytes(), large + '\0');

  // A failed read leaves no bytes of the one before.
  EXPECT_FALSE(ReadWholeFile(dir.Join("missing.xml"), &buffer));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_FALSE(ReadWholeFile(dir.path(), &buffer));
  EXPECT_EQ(buffer.size(), 0u);
}

// A dangling link is an entry of the directory: it is found, and refused
// later as not being a file; only a name without any entry is missing.
TEST(RuleSourceFileTest, CheckFindsEveryEntryAndNonFileKindSaysWhatItIs) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("file.xml"), "x");
#ifndef _WIN32  // links and FIFOs: kinds of POSIX file systems
  std::filesystem::create_symlink("file.xml", dir.Join("link.xml"));
  std::filesystem::create_symlink("link.xml", dir.Join("chain.xml"));
  std::filesystem::create_symlink("/dev/null", dir.Join("null.xml"));
  std::filesystem::create_symlink("nowhere.xml", dir.Join("dangling.xml"));
  std::filesystem::create_symlink("loop-b.xml", dir.Join("loop-a.xml"));
  std::filesystem::create_symlink("loop-a.xml", dir.Join("loop-b.xml"));
  ASSERT_EQ(::mkfifo(dir.Join("fifo.xml").c_str(), 0600), 0);
#endif
  std::filesystem::create_directory(dir.Join("dir.xml"));
  struct Case {
    const char* name;
    std::string kind;
  };
  const Case cases[] = {
      {"file.xml", ""},
#ifndef _WIN32
      {"link.xml", ""},
      {"chain.xml", ""},
      {"null.xml", "a symbolic link to /dev/null, which is a character device"},
      {"dangling.xml", "a symbolic link to nowhere.xml, which does not exist"},
      {"loop-a.xml", "a symbolic link in a loop of links"},
      {"fifo.xml", "a FIFO (named pipe)"},
#endif
      {"dir.xml", "a directory"},
      {"missing.xml", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files;
    EXPECT_EQ(CheckRuleSourceFile(dir.path(), c.name, &files), c.kind != "missing");
    EXPECT_EQ(NonFileKind(dir.Join(c.name)), c.kind);
  }
}

// Only a regular file is read: a FIFO without a writer and a device are
// refused at once (the test would hang on a FIFO that was opened), each
// failure saying why; the hook fails a file that exists.
TEST(RuleSourceFileTest, ReadWholeFileReadsOnlyRegularFilesAndSaysWhy) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("file.xml"), "abc");
#ifndef _WIN32  // FIFOs and devices: kinds of POSIX file systems
  ASSERT_EQ(::mkfifo(dir.Join("fifo.xml").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.Join("zero.xml"));
#endif
  struct Case {
    std::string path;
    std::string failure;
  };
  const Case cases[] = {
#ifndef _WIN32
      {dir.Join("fifo.xml"), "it is a FIFO (named pipe)"},
      {dir.Join("zero.xml"), "it is a symbolic link to /dev/zero, which is a character device"},
#endif
      {dir.path(), "it is a directory"},
      {dir.Join("missing.xml"), "it is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string failure;
    SourceBuffer buffer;
    EXPECT_FALSE(ReadWholeFile(c.path, &buffer, &failure));
    EXPECT_EQ(failure, c.failure);
    std::vector<char> bytes;
    failure.clear();
    EXPECT_FALSE(ReadWholeFile(c.path, &bytes, &failure));
    EXPECT_EQ(failure, c.failure);
  }

  SetSourceReadFaultForTesting([](const std::string& path) { return path.ends_with("file.xml") ? EIO : 0; });
  std::string failure;
  SourceBuffer buffer;
  EXPECT_FALSE(ReadWholeFile(dir.Join("file.xml"), &buffer, &failure));
  EXPECT_EQ(failure, "it cannot be opened (" + platform::ErrorText(EIO) + ")");
  SetSourceReadFaultForTesting(nullptr);
  ASSERT_TRUE(ReadWholeFile(dir.Join("file.xml"), &buffer, &failure));
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string("abc\0", 4));
}

TEST(RuleSourceFileTest, FindDamagingZeroAllowsOnlyZerosAfterTheFirstZero) {
  struct Case {
    std::string text;
    size_t expected;  // text.size(): not damaged
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {std::string("abc\0", 4), 4},
      {std::string("abc\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20), 20},
      {std::string("\0abc", 4), 0},
      {std::string("ab\0c", 4), 2},
      {std::string("ab\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0x", 20), 2},
      {std::string("a\0\0b\0c", 6), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindDamagingZero(c.text.data(), c.text.size()), c.expected) << ::testing::PrintToString(c.text);
  }
}

// Line numbers as an editor shows them: LF, CR LF and a lone CR each end a
// line, blank lines count; the walk knows the number of the line it is at.
TEST(LineNumberTest, CountsLineEndsAsAnEditorDoes) {
  const std::string text = "a\nb\r\nc\rd\n\n\te\x01" "f\r\n";
  EXPECT_EQ(LineNumberAt(text.data(), 0), 1u);
  EXPECT_EQ(LineNumberAt(text.data(), text.find('b')), 2u);
  EXPECT_EQ(LineNumberAt(text.data(), text.find('c')), 3u);
  EXPECT_EQ(LineNumberAt(text.data(), text.find('d')), 4u);
  EXPECT_EQ(LineNumberAt(text.data(), text.find('e')), 6u);

  LineList lines;
  SplitLines(&lines, text.data(), text.size());
  EXPECT_EQ(lines.CurrentLineNumber(), 0u) << "no line walked yet";
  std::vector<std::pair<std::string, size_t>> seen;
  for (std::string_view line : lines) seen.emplace_back(std::string(line), lines.CurrentLineNumber());
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, size_t>("a", 1), std::pair<std::string, size_t>("b", 2),
                                std::pair<std::string, size_t>("c", 3), std::pair<std::string, size_t>("d", 4),
                                std::pair<std::string, size_t>("ef", 6)));
}

// The bytes before a forgotten offset are overwritten as a reader that
// frees them would leave them: the line numbers stay those of the text,
// whatever line ends lie in the blocks counted at once (CR LF across a
// block's end included).
TEST(LineNumberTest, StaysRightWhenTheBytesBehindTheWalkAreForgotten) {
  const std::vector<std::vector<const char*>> kEndSets = {{"\n", "\r\n", "\r", "\n\n", "\r\r\n"},
                                                          {"\n", "\n\n\n", "\n"}};
  for (const std::vector<const char*>& ends : kEndSets) {
    std::string text;
    for (size_t i = 0; text.size() < 20000; ++i) {
      text += std::string(1 + (i * 7) % 23, 'a' + static_cast<char>(i % 26));
      text += ends[(i * 5 + i / 3) % ends.size()];
    }
    const std::string original = text;
    for (size_t stride : {size_t{1}, size_t{3}, size_t{40}}) {
      text = original;
      LineList lines;
      SplitLines(&lines, text.data(), text.size() + 1);
      size_t walked = 0;
      for (std::string_view line : lines) {
        const size_t start = static_cast<size_t>(line.data() - text.data());
        if (++walked % stride == 0) {
          const size_t forget = start - (walked % 2) * std::min<size_t>(start, 5);
          lines.ForgetBefore(forget);
          std::fill(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(forget), 'z');
        }
        ASSERT_EQ(lines.CurrentLineNumber(), LineNumberAt(original.data(), start)) << stride << " " << start;
      }
    }
  }
}

std::vector<int> PausedLines(int32_t pauseMs, int32_t lineBudget, int lines) {
  LinePause pause(pauseMs, lineBudget);
  std::vector<int> paused;
  for (int i = 1; i <= lines; ++i) {
    if (pause.CountLine()) paused.push_back(i);
  }
  return paused;
}

TEST(LinePauseTest, PausesAfterEveryBudgetPlusOneLines) {
  EXPECT_THAT(PausedLines(0, 20, 63), ElementsAre(21, 42, 63));
  EXPECT_THAT(PausedLines(0, 0, 3), ElementsAre(1, 2, 3));
  EXPECT_THAT(PausedLines(-1, 0, 50), IsEmpty());
  EXPECT_THAT(PausedLines(1, 2, 7), ElementsAre(3, 6));
}

}  // namespace
}  // namespace vela
