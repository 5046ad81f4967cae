// Module-name objects: which loaded module goes by which name, for the
// error reports. A module registers its name at load and removes it at
// unload; one module may hold several objects.
#include <list>
#include <mutex>
#include <new>
#include <string>

#include "platform/module.h"
#include "platform/unicode.h"
#include "services.h"

namespace vela::bklib {

namespace {

struct ModuleName {
  void* module;
  std::string name;
};

// Plain statics without destructors: modules unregister at their own unload,
// which may come after this library's static destructors at process exit.
std::mutex& NamesMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::list<ModuleName>& Names() {
  static auto* names = new std::list<ModuleName>();
  return *names;
}

}  // namespace

ModuleNameHandle RegisterModuleName(const char16_t* name, const void* address) {
  if (name == nullptr || name[0] == 0 || address == nullptr) return nullptr;
  void* module = platform::ModuleHandleOf(address);
  if (module == nullptr) return nullptr;
  try {
    std::lock_guard<std::mutex> lock(NamesMutex());
    Names().push_back({module, platform::Utf16ToUtf8(name)});
    return &Names().back();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void UnregisterModuleName(ModuleNameHandle handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::mutex> lock(NamesMutex());
  Names().remove_if([handle](const ModuleName& entry) { return &entry == handle; });
}

std::string RegisteredModuleName(const void* address) {
  void* module = address == nullptr ? nullptr : platform::ModuleHandleOf(address);
  std::lock_guard<std::mutex> lock(NamesMutex());
  for (const ModuleName& entry : Names()) {
    if (entry.module == module) return entry.name;
  }
  return std::string();
}

}  // namespace vela::bklib
