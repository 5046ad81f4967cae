// The line layer of the rule-source readers against plain reference forms of
// their contracts: SplitLines and the LineList it fills, ParseTagLine,
// ExtractQuotedValue, the ASCII fast paths, the UTF-8 / UTF-16 conversions
// and DecodeTagValue (with and without a reused output string). Any
// difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/rule_source.h"
#include "platform/unicode.h"
#include "text/ascii.h"
#include "text/string_utilities.h"

namespace {

// Aborting is what makes the fuzzer stop and keep the input as a crash; the message tells which
// contract broke.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_lines: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Up to the first byte 0, CR and LF end a line, other bytes below 0x20 are
// dropped, and lines left empty are dropped.
std::vector<std::string> ReferenceLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\0') break;
    // CR and LF each end a line, and the empty line between them is dropped: "a\r\n\nb" gives "a"
    // and "b".
    if (c == '\n' || c == '\r') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      // The comparison is made unsigned because UTF-8 bytes from 0x80 up would be negative in a
      // signed char and get lost. A tab (0x09) is dropped without a split, so "a\tb" becomes "ab".
      line.push_back(c);
    }
  }
  // Keeps a last line that ends at the end of the text or at the byte 0 and not at a line break.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The tag keeps its brackets and is put in lower case; the value is the text up to the next '<'.
// "<Name>Foo</Name>" gives "<name>" and "Foo", while "<Name>Foo" gives the tag with an empty
// value.
void ReferenceTagLine(std::string_view line, std::string* tag, std::string* value) {
  tag->clear();
  value->clear();
  const size_t open = line.find('<');
  // This is the first '>' of the whole line, not the first after '<': "a>b<c>" has close 1 before
  // open 3 and so yields neither tag nor value.
  const size_t close = line.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  for (size_t i = open; i <= close; ++i) {
    char c = line[i];
    tag->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  const size_t next = line.find('<', close + 1);
  if (next != std::string_view::npos) *value = line.substr(close + 1, next - close - 1);
}

// Takes the text between the first two quotes, so a="1" b="2" gives 1. A missing quote and an
// empty pair both give an empty string.
std::u16string ReferenceQuoted(std::string_view line) {
  const size_t first = line.find('"');
  if (first == std::string_view::npos) return std::u16string();
  const size_t second = line.find('"', first + 1);
  if (second == std::string_view::npos) return std::u16string();
  return vela::Utf8ToWide(line.substr(first + 1, second - first - 1));
}

// Without a 0, find returns npos and substr keeps the whole view.
std::string_view UpToZero(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

std::u16string_view UpToZero(std::u16string_view text) {
  return text.substr(0, text.find(u'\0'));
}

// The tag-value decoder composed of its documented steps.
std::u16string ReferenceDecode(std::string_view text) {
  std::u16string value = vela::Utf8ToWide(text);
  std::u16string unescaped;
  // The unescaped text is taken only on success; otherwise the wide text goes on unchanged.
  // References are decoded last, so an '&' written as %26 is already in place for that step.
  if (vela::UnescapeUrl(value, &unescaped)) value = unescaped;
  vela::DecodeNumericRefs(&value);
  return value;
}

// The fast paths at every start offset up to 16, so that each alignment of
// a wide load is met.
void CheckAsciiPrefixes(std::string_view bytes, std::u16string_view units) {
  // The offset may equal the size, so the empty input is tried too: 3 bytes are tested at offsets
  // 0 to 3.
  for (size_t offset = 0; offset <= 16 && offset <= bytes.size(); ++offset) {
    const std::string_view in = bytes.substr(offset);
    for (bool escapes : {false, true}) {
      std::u16string out(in.size(), u'\0');
      const size_t n = vela::WidenAsciiPrefix(in.data(), in.size(), out.data(), escapes);
      size_t expected = 0;
      // Counts byte by byte how far the fast path may go. For "ab%20" the prefix is 2 with escapes
      // set, where '%' and '&' also stop it, and 5 without.
      while (expected < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[expected]);
        if (c == 0 || c > 0x7F || (escapes && (c == '%' || c == '&'))) break;
        ++expected;
      }
      Check(n == expected, "WidenAsciiPrefix stops at the wrong byte");
      for (size_t i = 0; i < n; ++i) {
        Check(out[i] == static_cast<unsigned char>(in[i]), "WidenAsciiPrefix copies wrongly");
      }
    }
  }
  for (size_t offset = 0; offset <= 16 && offset <= units.size(); ++offset) {
    const std::u16string_view in = units.substr(offset);
    for (bool fold : {false, true}) {
      std::string out(in.size(), '\0');
      // With fold set, ASCII capitals must come out in lower case: "Ab" followed by a unit above
      // 0x7F gives length 2 and "ab".
      const size_t n = vela::NarrowAsciiPrefix(in.data(), in.size(), out.data(), fold);
      size_t expected = 0;
      while (expected < in.size() && in[expected] != 0 && in[expected] <= 0x7F) ++expected;
      Check(n == expected, "NarrowAsciiPrefix stops at the wrong unit");
      for (size_t i = 0; i < n; ++i) {
        char16_t c = in[i];
        if (fold && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        Check(static_cast<unsigned char>(out[i]) == c, "NarrowAsciiPrefix copies wrongly");
      }
    }
  }
}

void CheckConversions(std::string_view bytes, std::u16string_view units) {
  const std::u16string wide = vela::Utf8ToWide(bytes);
  // The general conversion is handed only the text before the first 0, since Utf8ToWide is
  // expected to stop there by itself.
  Check(wide == vela::platform::Utf8ToUtf16(UpToZero(bytes)),
        "Utf8ToWide differs from the general conversion");
  // Old contents reveal an overload that appends to its output or leaves a tail of the former
  // text.
  std::u16string reusedWide = u"left over from before";
  vela::Utf8ToWide(bytes, &reusedWide);
  Check(reusedWide == wide, "Utf8ToWide into a reused string differs");

  const std::string narrow = vela::WideToUtf8(units);
  Check(narrow == vela::platform::Utf16ToUtf8(UpToZero(units)),
        "WideToUtf8 differs from the general conversion");
  std::string reusedNarrow = "left over from before";
  vela::WideToUtf8(units, &reusedNarrow);
  Check(reusedNarrow == narrow, "WideToUtf8 into a reused string differs");
}

void CheckDecode(std::string_view text) {
  const std::u16string decoded = vela::DecodeTagValue(text);
  Check(decoded == ReferenceDecode(text), "DecodeTagValue differs from its steps");
  std::u16string reused = u"left over from before";
  vela::DecodeTagValue(text, &reused);
  Check(reused == decoded, "DecodeTagValue into a reused string differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // An odd last byte is left out of the units: 5 bytes make 2 units. The byte checks still see it.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // Pairs are read low byte first, so 0x41 0x00 gives U+0041. Any 16-bit value can occur,
    // including surrogates without a partner.
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  CheckAsciiPrefixes(bytes, units);
  CheckConversions(bytes, units);

  // The lines, walked twice (the second walk meets the joined lines kept by
  // the first), against the reference.
  const std::vector<std::string> expected = ReferenceLines(bytes);
  vela::LineList lines;
  vela::SplitLines(&lines, bytes.data(), bytes.size());
  for (int walk = 0; walk < 2; ++walk) {
    size_t i = 0;
    for (std::string_view line : lines) {
      // Must come before expected[i] is read: Check aborts on failure, which keeps the index in
      // range.
      Check(i < expected.size(), "SplitLines gives too many lines");
      Check(line == expected[i], "SplitLines gives a wrong line");
      ++i;
    }
    Check(i == expected.size(), "SplitLines gives too few lines");
  }
  // The one-pass walk of lines, tags and values, over the same list.
  {
    vela::TagLineWalk walk(lines);
    std::string refTag, refValue;
    size_t i = 0;
    while (walk.Next()) {
      Check(i < expected.size(), "TagLineWalk gives too many lines");
      Check(walk.line() == expected[i], "TagLineWalk gives a wrong line");
      ReferenceTagLine(expected[i], &refTag, &refValue);
      Check(walk.tag() == refTag, "TagLineWalk gives a wrong tag");
      Check(walk.value() == refValue, "TagLineWalk gives a wrong value");
      ++i;
    }
    Check(i == expected.size(), "TagLineWalk gives too few lines");
  }
  Check(lines.size() == expected.size(), "LineList::size differs from the walk");
  Check(lines.empty() == expected.empty(), "LineList::empty differs from the walk");

  // The stale text shows whether a line without a tag clears both outputs; later lines meet what
  // the line before them left.
  std::string tag = "stale", value = "stale", refTag, refValue;
  for (const std::string& line : expected) {
    vela::ParseTagLine(line, &tag, &value);
    ReferenceTagLine(line, &refTag, &refValue);
    Check(tag == refTag, "ParseTagLine gives a wrong tag");
    Check(value == refValue, "ParseTagLine gives a wrong value");
    Check(vela::ExtractQuotedValue(line) == ReferenceQuoted(line),
          "ExtractQuotedValue gives a wrong value");
    CheckDecode(value);
  }
  // The whole input goes to the decoder as well, because the values above come from split lines
  // and so never hold a 0, a line break or another control byte.
  CheckDecode(bytes);
  return 0;
}
