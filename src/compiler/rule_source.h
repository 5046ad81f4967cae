// Rule-source files, lines and the reading context shared by every element
// reader. A rule source is read whole, cut into lines, and each line is read
// as at most one element: "<tag>value</tag>", a bare tag such as "<td/>", or a
// tag with a quoted attribute. What a tag means is each reader's business.
//
// Free functions without state; a ReaderContext belongs to one load on one
// thread. Running out of memory is not caught here.
#ifndef VELA_COMPILER_RULE_SOURCE_H_
#define VELA_COMPILER_RULE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "dataobjects/netlocations.h"

namespace vela {

// Which rule source a path is; decides the element reader.
enum class SourceKind : int32_t {
  kOther = -1,  // any other file: every line is passed over
  kResources = 0,
  kIdentifiers = 1,
  kIndicators = 2,
  kPopularSites = 3,
  kSafeList = 4,
  kSearchServices = 5,
  kTrustedDomains = 6,
  kWebHostingSites = 7,
  kRedirectors = 8,
  kUrlAnalysis = 9,
};

// Searches the lower-cased path for "resources.xml", "identifiers.xml",
// "indicators.xml", "popularsites.xml", "safelist", "searchservices.xml",
// "trusteddomains.xml", "webhostingsites.xml", "redirectors.xml",
// "urlanalysis.xml" in this order; the first one found anywhere decides.
SourceKind SourceKindOf(std::string_view path);

// The lines of one file, as SplitLines cuts them: each non-empty, without
// control bytes. A line is a view into the buffer that SplitLines was given;
// only the rare line that loses control bytes from its middle is copied. The
// lines are therefore valid only while that buffer lives and is unchanged,
// and a file of many short lines costs eight bytes a line beyond its own size.
class LineList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const LineList* list, size_t index) : list_(list), index_(index) {}
    std::string_view operator*() const { return (*list_)[index_]; }
    const_iterator& operator++() { ++index_; return *this; }
    const_iterator operator++(int) { const_iterator t = *this; ++index_; return t; }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }

   private:
    const LineList* list_ = nullptr;
    size_t index_ = 0;
  };

  void Clear();
  bool empty() const { return spans_.empty(); }
  size_t size() const { return spans_.size(); }
  std::string_view operator[](size_t i) const {
    const Span& s = spans_[i];
    if (s.length != kCopied) return std::string_view(base_ + s.start, s.length);
    return copies_[s.start];
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, spans_.size()); }

  // Makes `base` the buffer that the views of AppendView refer to.
  void SetBase(const char* base) { base_ = base; }
  // Appends the line base[start, start + length).
  void AppendView(size_t start, size_t length);
  // Appends a copy of `line`.
  void Append(std::string_view line);
  void Reserve(size_t lines) { spans_.reserve(lines); }

 private:
  // A view into base_, or (length kCopied) the index of a copy.
  struct Span {
    uint32_t start;
    uint32_t length;
  };
  static constexpr uint32_t kCopied = 0xFFFFFFFF;

  const char* base_ = nullptr;
  std::vector<Span> spans_;
  std::vector<std::string> copies_;
};

// Made once per load and handed to every element reader in turn.
struct ReaderContext {
  LineList lines;  // the lines of the file being read
  // Filled by the net-location entry parser for each entry line; keeps its
  // contents from line to line and from file to file.
  NetLocationEntry workingEntry;
};

// directory + separator (unless it ends in one) + fileName; when that file
// exists the path is appended to *fileList. Returns whether it exists.
bool CheckRuleSourceFile(const std::string& directory, const std::string& fileName,
                         std::vector<std::string>* fileList);

// Reads the whole file into *buffer sized file size + 1, the last byte 0.
// False when the file cannot be opened, its size is 4 GiB or more, or the
// read delivers fewer bytes. No trace.
bool ReadWholeFile(const std::string& path, std::vector<char>* buffer);

// Replaces *lines with the lines of buffer[0, size), stopping at the first
// byte 0: CR and LF end a line, empty lines are dropped, other bytes below
// 0x20 (tab included) are dropped, every other byte is kept as it is. The
// lines view `buffer`, which must outlive their use.
void SplitLines(LineList* lines, const char* buffer, size_t size);

// tag = the text from the first "<" to the first ">" (both included), lower-
// cased, when that ">" lies after the "<"; value = the text between that ">"
// and the next "<", when there is one. Both empty otherwise. The out strings
// are reused, so a reader that keeps them across lines allocates rarely.
void ParseTagLine(std::string_view line, std::string* tag, std::string* value);

// The text between the first two double quotes of the line, from UTF-8
// (invalid sequences become U+FFFD, as in Utf8ToWide); empty when there are
// not two quotes or the conversion fails.
std::u16string ExtractQuotedValue(std::string_view line);

// The pause rule of the long readers: count each line handled; when the count
// exceeds lineBudget, sleep pauseMs (not at all when negative; 0 yields) and
// count from 0 again. With a budget of 20 a pause falls after the 21st line,
// the 42nd, and so on.
class LinePause {
 public:
  LinePause(int32_t pauseMs, int32_t lineBudget) : pauseMs_(pauseMs), lineBudget_(lineBudget) {}
  // Counts one line; returns true when it slept.
  bool CountLine();

 private:
  int32_t pauseMs_;
  int32_t lineBudget_;
  int64_t count_ = 0;
};

}  // namespace vela

#endif  // VELA_COMPILER_RULE_SOURCE_H_
