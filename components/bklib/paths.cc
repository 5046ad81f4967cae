// Path variables, joined and derived paths, and file deletion.
//
// A path variable "%NAME%" is the environment variable NAME of the process:
// the product's launcher sets WEBPROTECTIONDEFS, VelaDataDir and APPDATA.
// The framework's own variables say what it was told and where it keeps its
// state: VelaSiloId, VelaRegistryHive, VelaRegistryView, VelaStateDir.
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "services.h"

namespace vela::bklib {

namespace {

// The longest path the platform opens, in bytes of UTF-8 without the
// terminating zero (PATH_MAX less one).
constexpr size_t kMaxPathBytes = 4095;

// The value of the variable `name`; nothing when it is unset, empty, or
// `name` cannot be a variable's name.
std::optional<std::u16string> VariableValue(std::u16string_view name) {
  if (name.empty() || name.find(u'=') != std::u16string_view::npos) return std::nullopt;
  std::optional<std::string> value;
  if (name == u"VelaSiloId") {
    value = SiloId();
  } else if (name == u"VelaRegistryHive") {
    value = RegistryHive();
  } else if (name == u"VelaRegistryView") {
    value = RegistryViewText();
  } else if (name == u"VelaStateDir") {
    value = FrameworkStateDirectory();
  } else {
    value = platform::GetEnv(platform::Utf16ToUtf8(name));
  }
  if (!value || value->empty()) return std::nullopt;
  return platform::Utf8ToUtf16(*value);
}

// `text` with each "%NAME%" replaced; nothing when a variable has no value
// or a "%" has no partner.
std::optional<std::u16string> Expand(std::u16string_view text) {
  std::u16string out;
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find(u'%', pos);
    if (open == std::u16string_view::npos) break;
    const size_t close = text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) return std::nullopt;
    auto value = VariableValue(text.substr(open + 1, close - open - 1));
    if (!value) return std::nullopt;
    out.append(text.substr(pos, open - pos));
    out.append(*value);
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// A slash separates on Windows too.
bool IsSeparator(char16_t c) { return c == static_cast<char16_t>(platform::PathSeparator()) || c == u'/'; }

}  // namespace

ITextObject* ExpandPathVariable(const char16_t* text) {
  if (text == nullptr) return nullptr;
  try {
    auto expanded = Expand(text);
    return expanded ? NewTextObject(std::move(*expanded)) : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

ITextObject* JoinPath(const char16_t* dir, const char16_t* name) {
  if (dir == nullptr || name == nullptr) return nullptr;
  std::u16string_view d(dir);
  std::u16string_view n(name);
  if (d.empty() || n.empty()) return nullptr;
  // Separators at the seam collapse into the one put between; the root
  // directory itself stays "/".
  while (d.size() > 1 && IsSeparator(d.back())) d.remove_suffix(1);
  while (!n.empty() && IsSeparator(n.front())) n.remove_prefix(1);
  if (n.empty()) return nullptr;
  try {
    std::u16string joined(d);
    if (!IsSeparator(joined.back())) joined.push_back(static_cast<char16_t>(platform::PathSeparator()));
    joined.append(n);
    if (platform::Utf16ToUtf8(joined).size() > kMaxPathBytes) return nullptr;
    return NewTextObject(std::move(joined));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

ITextObject* DerivePath(const char16_t* path) {
  if (path == nullptr || *path == u'\0') return nullptr;
  return CreateTextObject(path);
}

bool DeleteFile(const char16_t* path, uint32_t flags) {
  if (path == nullptr || *path == u'\0') return false;
  try {
    const std::string narrow = platform::Utf16ToUtf8(path);
    if (!platform::IsRegularFile(narrow)) return false;
    // Unlinking needs no write access to the file itself here, so a forced
    // deletion leaves the mode alone rather than change it first (and leave
    // it changed when the deletion fails). Without the flag a read-only
    // file is refused, as Windows refuses it.
    if ((flags & kDeleteForce) == 0 && platform::IsReadOnly(narrow)) return false;
    return platform::DeleteFile(narrow).ok();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace vela::bklib
