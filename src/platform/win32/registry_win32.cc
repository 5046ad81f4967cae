// The machine's registry on Win32: keys under HKEY_LOCAL_MACHINE, read and
// written with the Reg calls in the 64-bit (native) or the 32-bit view
// (KEY_WOW64_64KEY, KEY_WOW64_32KEY). The system keeps the store, so there
// is no store file and no damaged store; keys and names are compared by the
// system, without regard to case. A value is a REG_SZ string; a value of
// another type reads as not found.
#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "platform/system.h"
#include "platform/win32/win32.h"

namespace vela::platform {

namespace {

constexpr char16_t kKeySeparator = u'\\';

bool ValidKey(std::u16string_view key) {
  if (key.empty() || key.front() == kKeySeparator || key.back() == kKeySeparator) return false;
  if (key.find(u'\0') != std::u16string_view::npos) return false;
  return key.find(u"\\\\") == std::u16string_view::npos;
}

bool ValidName(std::u16string_view name) { return name.find(u'\0') == std::u16string_view::npos; }

REGSAM ViewFlag(RegistryView view) { return view == RegistryView::kNative ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }

std::wstring WideOf(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

RegistryStatus StatusOf(LSTATUS code) {
  SetLastError(win32::ErrnoOf(static_cast<DWORD>(code)));
  switch (code) {
    case ERROR_SUCCESS: return RegistryStatus::kOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_UNSUPPORTED_TYPE:
      return RegistryStatus::kNotFound;
    case ERROR_ACCESS_DENIED: return RegistryStatus::kAccessDenied;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return RegistryStatus::kInvalidName;
    default: return RegistryStatus::kFailed;
  }
}

// An open key that closes itself.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::string RegistryDirectory() { return std::string(); }

// No file holds it; for messages, the root and the view.
std::string RegistryStorePath(RegistryView view) {
  return view == RegistryView::kNative ? "HKEY_LOCAL_MACHINE (64-bit view)" : "HKEY_LOCAL_MACHINE (32-bit view)";
}

RegistryStatus OpenRegistryKey(RegistryView view, std::u16string_view key) {
  if (!ValidKey(key)) return RegistryStatus::kInvalidName;
  Key k;
  return StatusOf(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, WideOf(key).c_str(), 0, KEY_READ | ViewFlag(view), k.out()));
}

RegistryStatus ReadRegistryString(RegistryView view, std::u16string_view key, std::u16string_view name,
                                  std::u16string* value) {
  if (value == nullptr || !ValidKey(key) || !ValidName(name)) return RegistryStatus::kInvalidName;
  try {
    Key k;
    LSTATUS code = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, WideOf(key).c_str(), 0, KEY_QUERY_VALUE | ViewFlag(view),
                                   k.out());
    if (code != ERROR_SUCCESS) return StatusOf(code);
    const std::wstring valueName = WideOf(name);
    std::wstring text(64, L'\0');
    for (;;) {
      DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      // RRF_RT_REG_SZ: another type fails; the text comes back terminated.
      code = ::RegGetValueW(k.get(), nullptr, valueName.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
      if (code == ERROR_MORE_DATA) {
        text.resize(bytes / sizeof(wchar_t) + 1);
        continue;
      }
      if (code != ERROR_SUCCESS) return StatusOf(code);
      size_t length = bytes / sizeof(wchar_t);
      if (length > 0 && text[length - 1] == L'\0') --length;
      value->assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
      return RegistryStatus::kOk;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ENOMEM);
    return RegistryStatus::kFailed;
  }
}

RegistryStatus WriteRegistryString(RegistryView view, std::u16string_view key, std::u16string_view name,
                                   std::u16string_view value) {
  if (!ValidKey(key) || !ValidName(name) || !ValidName(value)) return RegistryStatus::kInvalidName;
  try {
    Key k;
    LSTATUS code = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, WideOf(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE | ViewFlag(view), nullptr, k.out(), nullptr);
    if (code != ERROR_SUCCESS) return StatusOf(code);
    const std::wstring text = WideOf(value);
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    code = ::RegSetValueExW(k.get(), WideOf(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            bytes);
    return StatusOf(code);
  } catch (const std::bad_alloc&) {
    SetLastError(ENOMEM);
    return RegistryStatus::kFailed;
  }
}

}  // namespace vela::platform
