// Dynamic modules on Win32: LoadLibraryExW with the altered search path, so
// that a component's own DLLs are found in its folder first.
#include <string>

#include "platform/module.h"
#include "platform/system.h"
#include "platform/win32/win32.h"

namespace vela::platform {

namespace {

// The system's text of `code`, for a failed load.
std::string MessageOf(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  std::string out = win32::Narrow(message);
  return out.empty() ? "error " + std::to_string(code) : out;
}

// The full path with "\" separators: the altered search path is defined
// for a full path only, and the loader takes no "/".
std::wstring FullPath(const std::string& path) {
  std::wstring wide = win32::Wide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) return wide;
  full.resize(got);
  return full;
}

std::string PathOfModule(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0) return std::string();
    if (got < buffer.size()) {
      buffer.resize(got);
      return win32::Narrow(buffer);
    }
    if (buffer.size() >= 32768) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

bool DynamicModule::Load(const std::string& path) {
  Unload();
  error_.clear();
  // No dialog box for a missing DLL: the failure comes back as an error.
  DWORD previousMode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE module = ::LoadLibraryExW(FullPath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD code = module == nullptr ? ::GetLastError() : 0;
  ::SetThreadErrorMode(previousMode, nullptr);
  if (module == nullptr) {
    SetLastError(win32::ErrnoOf(code));
    error_ = path + ": " + MessageOf(code);
    return false;
  }
  handle_ = module;
  return true;
}

bool DynamicModule::Attach(const std::string& name) {
  Unload();
  error_.clear();
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
    error_ = "not a library name: " + name;
    return false;
  }
  // Takes a reference to the module loaded under that file name; maps nothing.
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(0, win32::Wide(name).c_str(), &module)) {
    error_ = "no loaded module named " + name;
    return false;
  }
  handle_ = module;
  return true;
}

void DynamicModule::Unload() {
  if (handle_ != nullptr) {
    ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
  }
}

void* DynamicModule::Resolve(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string ProgramFilePath() { return PathOfModule(nullptr); }

std::string ModulePathOf(const void* address) {
  HMODULE module = static_cast<HMODULE>(ModuleHandleOf(address));
  return module == nullptr ? std::string() : PathOfModule(module);
}

void* ModuleHandleOf(const void* address) {
  // No address lies in a module (the system would name the program).
  if (address == nullptr) return nullptr;
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

}  // namespace vela::platform
