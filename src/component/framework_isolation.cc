#include "component/framework_isolation.h"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "vela/framework.h"

namespace vela {

namespace {

constexpr uint64_t kMaxIsolationFileBytes = 0xFFFFFFFE;
constexpr char16_t kFrameworkKeySuffix[] = u"\\Brisk Core";
constexpr char16_t kFrameworkStem[] = u"bkLib";
// The registry value holds at most 520 bytes with its terminating zero.
constexpr size_t kMaxRootChars = 520 / sizeof(char16_t) - 1;

char16_t LowerAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// True when `text` begins with `prefix`, compared without regard to ASCII case.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

size_t Utf16Length(const std::string& utf8) { return platform::Utf8ToUtf16(utf8).size(); }

// --- The isolation file's text ---

// The whole file, or false when it cannot be had or has no usable size.
bool ReadIsolationBytes(const std::string& file, std::string* bytes) {
  platform::File f;
  uint64_t size = 0;
  if (file.empty() || !f.Open(file, platform::OpenMode::kRead).ok() || !f.Size(&size).ok()) return false;
  if (size == 0 || size > kMaxIsolationFileBytes) return false;
  bytes->assign(static_cast<size_t>(size), '\0');
  return f.ReadExact(bytes->data(), bytes->size()).ok();
}

// The file's text: UTF-16LE after an FF FE mark (an odd last byte is no
// character), else UTF-8. It ends at its first zero character, so text
// after binary bytes or in UTF-16 without a mark is never looked at.
std::u16string DecodeIsolationText(const std::string& bytes) {
  std::u16string text;
  if (bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    text.reserve((bytes.size() - 2) / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(
          static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    }
  } else {
    text = platform::Utf8ToUtf16(bytes);
  }
  const size_t zero = text.find(u'\0');
  if (zero != std::u16string::npos) text.resize(zero);
  return text;
}

// True when `line` (trimmed) is the header of the section "isolation".
bool IsIsolationHeader(std::u16string_view line) {
  if (line.empty() || line.front() != u'[') return false;
  line.remove_prefix(1);
  if (!line.empty() && line.back() == u']') {
    line.remove_suffix(1);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  }
  return StartsWithNoCase(line, kIsolationSection);
}

// The value of `key` in `text`; empty when there is none.
std::u16string_view FindValue(std::u16string_view text, std::u16string_view key) {
  bool inSection = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(u'\n', pos);
    if (end == std::u16string_view::npos) end = text.size();
    const std::u16string_view line = TrimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == u';' || line.front() == u'#') continue;
    if (!inSection) {
      inSection = IsIsolationHeader(line);
      continue;
    }
    if (!StartsWithNoCase(line, key)) continue;
    // The first line that matches decides, with or without a value.
    const size_t equals = line.find(u'=');
    if (equals == std::u16string_view::npos) return {};
    std::u16string_view value = line.substr(equals + 1);
    const size_t cr = value.find(u'\r');
    if (cr != std::u16string_view::npos) value = value.substr(0, cr);
    return TrimBlanks(value);
  }
  return {};
}

// --- Values ---

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

}  // namespace

bool IsSiloId(std::u16string_view s) {
  if (s.size() != 38 || s.front() != u'{' || s.back() != u'}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? s[i] != u'-' : !IsHexDigit(s[i])) return false;
  }
  return true;
}

namespace {

// The platform's view for a view of the product; false for a combination
// that names no single view.
bool ToPlatformView(uint32_t view, platform::RegistryView* out) {
  switch (view) {
    case kRegistryViewNative:
    case kRegistryView64Key:
      *out = platform::RegistryView::kNative;
      return true;
    case kRegistryView32Key:
      *out = platform::RegistryView::k32Bit;
      return true;
    default:
      return false;
  }
}

// The path of the framework library in `root` (by its own name, whatever
// spelling was asked for); false when the root is no absolute directory or
// the path would be too long.
bool FrameworkPathIn(const std::u16string& root, std::string* path) {
  const std::string libraryName = kFrameworkLibraryName;
  const std::string dir = platform::Utf16ToUtf8(root);
  // A root relative to the current directory would load whatever lies there.
  if (!platform::IsAbsolutePath(dir)) return false;
  if (root.size() + 2 + Utf16Length(libraryName) > kIsolationMaxPath) return false;
  *path = platform::JoinPath(dir, libraryName);
  return true;
}

// True when `libraryName` without directory and extension is "bkLib".
bool IsFrameworkLibrary(const std::string& libraryName) {
  std::string stem = platform::BaseName(libraryName);
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
  const std::u16string wide = platform::Utf8ToUtf16(stem);
  return wide.size() == std::char_traits<char16_t>::length(kFrameworkStem) &&
         StartsWithNoCase(wide, kFrameworkStem);
}

}  // namespace

size_t ReadIsolationValue(std::u16string_view key, std::u16string_view defaultValue, size_t capacity,
                          const std::string& file, std::u16string* out) {
  out->clear();
  if (capacity == 0) return 0;
  std::u16string_view value;
  std::u16string text;
  try {
    std::string bytes;
    if (!key.empty() && ReadIsolationBytes(file, &bytes)) {
      text = DecodeIsolationText(bytes);
      value = FindValue(text, key);
    }
  } catch (const std::bad_alloc&) {
    value = {};
  }
  if (value.empty()) value = defaultValue;
  out->assign(value.substr(0, capacity - 1));
  return out->size();
}

uint32_t FindIsolationFile(const std::string& libraryPath, std::string* file) {
  file->clear();
  if (libraryPath.empty()) return kIsolationFileNotFound;
  std::string path = libraryPath;
  if (!platform::IsAbsolutePath(path)) {
    const std::string cwd = platform::CurrentDirectory();
    if (cwd.empty()) return kIsolationFileNotFound;
    path = platform::JoinPath(cwd, path);
  }
  if (Utf16Length(path) > kIsolationMaxPath - 1) return kIsolationBufferTooSmall;
  // Upward from the library's own directory to the root, which has no
  // parent. (Paths here have no server part to stop at.)
  for (std::string dir = path;;) {
    const std::string parent = platform::DirName(dir);
    if (parent == dir) return kIsolationFileNotFound;
    dir = parent;
    const std::string candidate = platform::JoinPath(dir, kIsolationFileName);
    const size_t length = Utf16Length(candidate);
    if (length > kIsolationMaxPath) return kIsolationInternalError;
    if (!platform::Exists(candidate)) continue;
    if (length > kIsolationMaxPath - 1) return kIsolationBufferTooSmall;
    *file = candidate;
    return 0;
  }
}

uint32_t ReadSiloId(const std::string& file, std::u16string* siloId) {
  siloId->clear();
  if (file.empty()) return kIsolationInvalidParameter;
  std::u16string value;
  const size_t length = ReadIsolationValue(u"silo", u"", kSiloIdChars, file, &value);
  // A value that filled the buffer was cut short; it is no identifier.
  if (length == kSiloIdChars - 1) return kIsolationBufferTooSmall;
  if (!IsSiloId(value)) return kIsolationInvalidData;
  *siloId = std::move(value);
  return 0;
}

uint32_t ReadRegistryHive(const std::string& libraryPath, std::u16string* registryHive) {
  registryHive->clear();
  std::string file;
  if (const uint32_t found = FindIsolationFile(libraryPath, &file); found != 0) return found;
  std::u16string hive;
  if (ReadIsolationValue(u"reghive", kDefaultRegistryHive, kRegistryHiveChars, file, &hive) ==
      kRegistryHiveChars - 1) {
    return kIsolationBufferTooSmall;  // cut short: no key of the product's
  }
  platform::RegistryView view;
  if (!ToPlatformView(DetermineRegistryView(file), &view)) return kIsolationInvalidData;
  // A key that does not exist (yet) or may not be read is still the silo's
  // hive; one that cannot be looked at for any other reason is not.
  const platform::RegistryStatus opened = platform::OpenRegistryKey(view, hive);
  if (opened == platform::RegistryStatus::kOk || opened == platform::RegistryStatus::kNotFound ||
      opened == platform::RegistryStatus::kAccessDenied) {
    *registryHive = std::move(hive);
  }
  return registryHive->empty() ? kIsolationInvalidData : 0;
}

uint32_t DetermineRegistryView(const std::string& file) {
  std::u16string value;
  ReadIsolationValue(u"Native64", u"0", kNative64Chars, file, &value);
  return value == u"1" ? kRegistryViewNative : kRegistryView32Key;
}

bool ReadFrameworkRoot(const IsolationValues& values, std::u16string* root) {
  root->clear();
  platform::RegistryView view;
  if (values.siloId.empty() || values.registryHive.empty() || !ToPlatformView(values.registryView, &view)) {
    return false;
  }
  const std::u16string key = values.registryHive + u"\\" + values.siloId + kFrameworkKeySuffix;
  if (key.size() > kIsolationMaxPath - 1) return false;
  std::u16string value;
  if (platform::ReadRegistryString(view, key, kFrameworkRootValue, &value) != platform::RegistryStatus::kOk) {
    return false;
  }
  if (value.empty() || value.size() > kMaxRootChars) return false;
  *root = std::move(value);
  return true;
}

bool LoadIsolatedFramework(const std::string& libraryPath, const std::string& libraryName,
                           IsolationValues* values, platform::DynamicModule* module) {
  module->Unload();
  try {
    if (!IsFrameworkLibrary(libraryName)) return false;
    std::string file;
    if (FindIsolationFile(libraryPath, &file) != 0) return false;
    // The silo first: without one the hive is not read.
    if (ReadSiloId(file, &values->siloId) != 0 || ReadRegistryHive(libraryPath, &values->registryHive) != 0) {
      return false;
    }
    values->registryView = DetermineRegistryView(file);
    std::u16string root;
    std::string path;
    if (!ReadFrameworkRoot(*values, &root) || !FrameworkPathIn(root, &path)) return false;
    return module->Load(path);
  } catch (const std::bad_alloc&) {
    module->Unload();
    return false;
  }
}

}  // namespace vela
