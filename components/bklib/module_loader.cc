#include "module_loader.h"

#include "platform/file.h"
#include "platform/unicode.h"

namespace vela::bklib {

namespace {

// Plain statics without destructors: the loader is released by its holders,
// which may run at process exit after this library's own static destructors.
std::mutex instanceMutex;
ModuleLoader* instance = nullptr;

}  // namespace

ModuleLoader* ModuleLoader::Acquire() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  if (instance == nullptr) instance = new ModuleLoader();
  instance->AddRef();
  return instance;
}

ModuleLoader::~ModuleLoader() {
  // A file whose objects are still alive stays loaded: its code is in use.
  for (auto& [path, file] : files_) {
    if (file->ObjectCount() != 0) (void)file.release();
  }
}

Result ModuleLoader::QueryInterface(const Guid& iid, void** out) {
  if (out == nullptr) return kFwInvalidArgument;
  if (iid == kBaseInterfaceId || iid == kBaseInterfaceIdAlt || iid == kModuleLoaderInterfaceId) {
    *out = static_cast<IFrameworkModuleLoader*>(this);
    AddRef();
    return kFwSuccess;
  }
  *out = nullptr;
  return kFwNoInterface;
}

uint64_t ModuleLoader::AddRef() { return refCount_.fetch_add(1) + 1; }

uint64_t ModuleLoader::Release() {
  ModuleLoader* last = nullptr;
  uint64_t count;
  {
    std::lock_guard<std::mutex> lock(instanceMutex);
    count = refCount_.fetch_sub(1) - 1;
    if (count == 0) {
      if (instance == this) instance = nullptr;
      last = this;
    }
  }
  delete last;  // unloads the files nobody uses any more
  return count;
}

Result ModuleLoader::LockModule(ModuleHandle module) {
  if (module == nullptr) return kFwInvalidArgument;
  if (platform::ModulePathOf(module).empty()) return kFwNotFound;
  std::lock_guard<std::mutex> lock(mutex_);
  ++locks_[module];
  return kFwSuccess;
}

void ModuleLoader::UnlockModule(ModuleHandle module) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = locks_.find(module);
  if (it == locks_.end()) return;
  if (--it->second == 0) locks_.erase(it);
}

Result ModuleLoader::CreateObjectFromFile(const char16_t* path, const Guid& classId, const Guid& iid,
                                          uint32_t, void** out) {
  if (path == nullptr || out == nullptr) return kFwInvalidArgument;
  *out = nullptr;
  ComponentModule* file = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<ComponentModule>& slot = files_[path];
    if (!slot) slot = std::make_unique<ComponentModule>();
    Result r = slot->LoadModule(path);
    if (Failed(r)) {
      files_.erase(path);
      return r;
    }
    file = slot.get();
  }
  // A loaded file is never dropped while the loader lives, and the factory may
  // call back into the loader: create outside the lock.
  return file->CreateObject(classId, iid, out);
}

}  // namespace vela::bklib
