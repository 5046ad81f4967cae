#include "defs_catalog.h"

#include "platform/file.h"
#include "platform/system.h"

namespace vela::signa {

namespace {

constexpr std::string_view kDateKey = "date";
constexpr std::string_view kRevisionKey = "revision";
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// A decimal number of at most `maxDigits` digits and no sign.
bool ParseDigits(std::string_view text, size_t maxDigits, uint64_t* value) {
  if (text.empty() || text.size() > maxDigits) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

bool ParseDate(std::string_view text, uint32_t* date) {
  uint64_t v = 0;
  if (text.size() != 8 || !ParseDigits(text, 8, &v) || !IsCalendarDate(static_cast<uint32_t>(v))) return false;
  *date = static_cast<uint32_t>(v);
  return true;
}

bool ParseRevision(std::string_view text, uint32_t* revision) {
  uint64_t v = 0;
  if (!ParseDigits(text, 10, &v) || v > UINT32_MAX) return false;
  *revision = static_cast<uint32_t>(v);
  return true;
}

// The next line of `text` without its "\n" or "\r\n"; `text` moves past it.
std::string_view NextLine(std::string_view* text) {
  const size_t end = text->find('\n');
  std::string_view line = text->substr(0, end);
  text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

#ifdef _WIN32
// An owner is a security identifier on Windows, not a number: the catalog
// is authentic when it is a regular file itself, not a link to one.
bool IsAuthentic(const std::string& path) {
  return !platform::IsSymbolicLink(path) && platform::KindOfPath(path) == platform::PathKind::kRegularFile;
}
#else
bool IsAuthentic(const std::string& path) {
  platform::FileOwnership ownership;
  if (!platform::GetFileOwnership(path, &ownership)) return false;
  const bool ownerTrusted = ownership.ownerId == 0 || ownership.ownerId == platform::CurrentUserId();
  return ownership.regularFile && ownerTrusted && !ownership.writableByGroupOrOthers;
}
#endif

}  // namespace

bool IsCalendarDate(uint32_t date) {
  const uint32_t year = date / 10000;
  const uint32_t month = date / 100 % 100;
  const uint32_t day = date % 100;
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool ParseCatalog(std::string_view text, DefsVersion* version) {
  if (text.substr(0, kUtf8Mark.size()) == kUtf8Mark) text.remove_prefix(kUtf8Mark.size());
  bool haveDate = false;
  bool haveRevision = false;
  DefsVersion parsed;
  while (!text.empty()) {
    const std::string_view line = NextLine(&text);
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == kDateKey) {
      if (haveDate || !ParseDate(value, &parsed.date)) return false;
      haveDate = true;
    } else if (key == kRevisionKey) {
      if (haveRevision || !ParseRevision(value, &parsed.revision)) return false;
      haveRevision = true;
    }
  }
  if (!haveDate || !haveRevision) return false;
  *version = parsed;
  return true;
}

SignaResult ReadCatalog(const std::string& directory, bool authenticate, DefsVersion* version) {
  const std::string path = platform::JoinPath(directory, kSignaCatalogName);
  if (!platform::Exists(path)) return kSignaCatalogMissing;
  if (authenticate && !IsAuthentic(path)) return kSignaCatalogNotAuthentic;
  // Only a regular file is read: a device or a pipe could block or never end.
  if (!platform::IsRegularFile(path)) return kSignaCatalogMissing;
  uint64_t size = 0;
  if (!platform::FileSize(path, &size)) return kSignaCatalogMissing;
  if (size > kMaxCatalogBytes) return kSignaCatalogMalformed;
  std::string text;
  if (!platform::ReadWholeFile(path, &text).ok()) return kSignaCatalogMissing;
  // The file may have grown since it was measured.
  if (text.size() > kMaxCatalogBytes) return kSignaCatalogMalformed;
  return ParseCatalog(text, version) ? kSignaOk : kSignaCatalogMalformed;
}

}  // namespace vela::signa
