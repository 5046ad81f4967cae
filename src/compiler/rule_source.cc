#include "compiler/rule_source.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "platform/file.h"
#include "platform/system.h"
#include "text/string_utilities.h"

namespace vela {

namespace {

struct KindMarker {
  std::string_view marker;
  SourceKind kind;
};

// Searched in this order; the safe list is recognised by its stem alone, so
// a folder named after it makes every file in it a safe list.
constexpr std::array<KindMarker, 10> kKindMarkers = {{
    {"resources.xml", SourceKind::kResources},
    {"identifiers.xml", SourceKind::kIdentifiers},
    {"indicators.xml", SourceKind::kIndicators},
    {"popularsites.xml", SourceKind::kPopularSites},
    {"safelist", SourceKind::kSafeList},
    {"searchservices.xml", SourceKind::kSearchServices},
    {"trusteddomains.xml", SourceKind::kTrustedDomains},
    {"webhostingsites.xml", SourceKind::kWebHostingSites},
    {"redirectors.xml", SourceKind::kRedirectors},
    {"urlanalysis.xml", SourceKind::kUrlAnalysis},
}};

}  // namespace

SourceKind SourceKindOf(std::string_view path) {
  const std::string lower = LowerAscii(path);
  for (const KindMarker& m : kKindMarkers) {
    if (lower.find(m.marker) != std::string::npos) return m.kind;
  }
  return SourceKind::kOther;
}

bool CheckRuleSourceFile(const std::string& directory, const std::string& fileName,
                         std::vector<std::string>* fileList) {
  const std::string path = platform::JoinPath(directory, fileName);
  if (!platform::Exists(path)) return false;
  fileList->push_back(path);
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<char>* buffer) {
  platform::File file;
  if (!file.Open(path, platform::OpenMode::kRead)) return false;
  uint64_t size = 0;
  // The size is a 32-bit quantity; all ones means failure.
  if (!file.Size(&size) || size >= 0xFFFFFFFFull) return false;
  try {
    buffer->assign(static_cast<size_t>(size) + 1, 0);
  } catch (const std::length_error&) {
    return false;
  }
  return file.ReadExact(buffer->data(), static_cast<size_t>(size));
}

void LineList::Clear() {
  base_ = nullptr;
  spans_.clear();
  copies_.clear();
}

void LineList::AppendView(size_t start, size_t length) {
  // A view that its span cannot express (beyond 4 GiB) becomes a copy.
  if (start > 0xFFFFFFFFu || length >= kCopied) {
    Append(std::string_view(base_ + start, length));
    return;
  }
  spans_.push_back(Span{static_cast<uint32_t>(start), static_cast<uint32_t>(length)});
}

void LineList::Append(std::string_view line) {
  if (copies_.size() >= kCopied) throw std::length_error("too many copied lines");
  spans_.push_back(Span{static_cast<uint32_t>(copies_.size()), kCopied});
  copies_.emplace_back(line);
}

namespace {

// The index of the first byte below 0x20 in text[i, size), or size.
size_t FindControlByte(const char* text, size_t i, size_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: a byte below 0x20 borrows in the subtraction
    // and has its top bit clear. Bytes above the first such byte may borrow
    // too, but the lowest marked byte is always the first control byte.
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    while (size - i >= 8) {
      uint64_t word;
      std::memcpy(&word, text + i, 8);
      const uint64_t marks = (word - kOnes * 0x20) & ~word & (kOnes * 0x80);
      if (marks != 0) return i + (std::countr_zero(marks) >> 3);
      i += 8;
    }
  }
  while (i < size && static_cast<unsigned char>(text[i]) >= 0x20) ++i;
  return i;
}

// The line being cut: usually one run of printable bytes, which stays a
// view; control bytes between two runs make it a copy.
class LineCutter {
 public:
  LineCutter(LineList* lines, const char* buffer) : lines_(lines), buffer_(buffer) {}

  void AddRun(size_t start, size_t length) {
    if (length == 0) return;
    if (runs_ == 0) {
      start_ = start;
      length_ = length;
    } else {
      if (runs_ == 1) joined_.assign(buffer_ + start_, length_);
      joined_.append(buffer_ + start, length);
    }
    ++runs_;
  }

  void EndLine() {
    if (runs_ == 1) {
      lines_->AppendView(start_, length_);
    } else if (runs_ > 1) {
      lines_->Append(joined_);
    }
    runs_ = 0;
  }

 private:
  LineList* lines_;
  const char* buffer_;
  size_t runs_ = 0;
  size_t start_ = 0;
  size_t length_ = 0;
  std::string joined_;
};

}  // namespace

void SplitLines(LineList* lines, const char* buffer, size_t size) {
  lines->Clear();
  if (buffer == nullptr) return;
  lines->SetBase(buffer);
  // One span per line end at most: reserving them spares the copies of a
  // growing array.
  lines->Reserve(static_cast<size_t>(std::count(buffer, buffer + size, '\n')) + 1);
  LineCutter cutter(lines, buffer);
  size_t i = 0;
  while (i < size) {
    const size_t end = FindControlByte(buffer, i, size);
    cutter.AddRun(i, end - i);
    if (end == size || buffer[end] == 0) break;
    if (buffer[end] == 0x0A || buffer[end] == 0x0D) cutter.EndLine();
    i = end + 1;
  }
  cutter.EndLine();
}

void ParseTagLine(std::string_view line, std::string* tag, std::string* value) {
  tag->clear();
  value->clear();
  const size_t open = line.find('<');
  const size_t close = line.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  tag->assign(line.substr(open, close - open + 1));
  for (char& c : *tag) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t next = line.find('<', close + 1);
  if (next != std::string_view::npos) value->assign(line.substr(close + 1, next - close - 1));
}

std::u16string ExtractQuotedValue(std::string_view line) {
  const size_t first = line.find('"');
  if (first == std::string_view::npos || first + 1 >= line.size()) return std::u16string();
  const size_t second = line.find('"', first + 1);
  if (second == std::string_view::npos) return std::u16string();
  return Utf8ToWide(line.substr(first + 1, second - first - 1));
}

bool LinePause::CountLine() {
  if (++count_ <= lineBudget_) return false;
  count_ = 0;
  if (pauseMs_ < 0) return false;
  platform::Sleep(static_cast<uint32_t>(pauseMs_));
  return true;
}

}  // namespace vela
