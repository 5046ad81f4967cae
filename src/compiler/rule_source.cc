#include "compiler/rule_source.h"

#include <array>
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

void SplitLines(LineList* lines, const char* buffer, size_t size) {
  lines->Clear();
  if (buffer == nullptr) return;
  lines->Reserve(size);
  size_t i = 0;
  while (i < size) {
    // Copy the run of printable bytes (0x20 and up) in one piece.
    size_t end = i;
    while (end < size && static_cast<unsigned char>(buffer[end]) >= 0x20) ++end;
    lines->AppendBytes(buffer + i, end - i);
    if (end == size || buffer[end] == 0) break;
    if (buffer[end] == 0x0A || buffer[end] == 0x0D) {
      if (!lines->OpenLineEmpty()) lines->EndLine();
    }
    i = end + 1;
  }
  if (!lines->OpenLineEmpty()) lines->EndLine();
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
