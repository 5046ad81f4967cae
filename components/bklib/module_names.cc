// Module-name objects: which loaded module goes by which name, for the
// error reports. A module registers its name at load and removes it at
// unload; one module may hold several objects.
#include <cstring>
#include <mutex>
#include <string>

#include "platform/module.h"
#include "platform/unicode.h"
#include "services.h"

namespace vela::bklib {

namespace {

constexpr size_t kSlots = 64;
constexpr size_t kNameBytes = 64;

// A fixed table without destructors: modules unregister at their own
// unload, which at process exit may come after this library's static
// destructors have run.
struct ModuleName {
  void* module;
  char name[kNameBytes];  // UTF-8, zero-terminated
};

std::mutex namesMutex;  // trivially destructible
ModuleName names[kSlots];

}  // namespace

ModuleNameHandle RegisterModuleName(const char16_t* name, const void* address) {
  if (name == nullptr || name[0] == 0 || address == nullptr) return nullptr;
  void* module = platform::ModuleHandleOf(address);
  if (module == nullptr) return nullptr;
  const std::string utf8 = platform::Utf16ToUtf8(name);
  if (utf8.size() >= kNameBytes) return nullptr;
  std::lock_guard<std::mutex> lock(namesMutex);
  for (ModuleName& slot : names) {
    if (slot.module != nullptr) continue;
    slot.module = module;
    std::memcpy(slot.name, utf8.c_str(), utf8.size() + 1);
    return &slot;
  }
  return nullptr;
}

void UnregisterModuleName(ModuleNameHandle handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::mutex> lock(namesMutex);
  for (ModuleName& slot : names) {
    if (&slot == handle) slot.module = nullptr;
  }
}

std::string RegisteredModuleName(const void* address) {
  void* module = address == nullptr ? nullptr : platform::ModuleHandleOf(address);
  if (module == nullptr) return std::string();
  std::lock_guard<std::mutex> lock(namesMutex);
  for (const ModuleName& slot : names) {
    if (slot.module == module) return slot.name;
  }
  return std::string();
}

}  // namespace vela::bklib
