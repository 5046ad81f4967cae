// The framework's process-wide module loader: loads component files once,
// creates objects through their GetFactory, and as an owner counts the locks
// that objects of other modules take on their module. The files it loaded
// stay loaded while it lives; a module it did not load (the library, loaded
// by the update engine) is unloaded by whoever loaded it, which waits for
// the module's GetObjectCount to reach 0: a lock holds no load reference, so
// the loader and a module that holds the loader never keep each other
// loaded. Thread-safe.
#ifndef VELA_BKLIB_MODULE_LOADER_H_
#define VELA_BKLIB_MODULE_LOADER_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/component_module.h"
#include "platform/module.h"
#include "vela/framework.h"

namespace vela::bklib {

class ModuleLoader final : public IFrameworkModuleLoader {
 public:
  // The one loader of the process, with one reference for the caller. It
  // lives while anyone holds it; the next call after its last Release makes
  // a new one.
  static ModuleLoader* Acquire();

  Result QueryInterface(const Guid& iid, void** out) override;
  uint64_t AddRef() override;
  uint64_t Release() override;
  // Counts one lock of the module; null handle: 0x80010203, unknown module:
  // 0x80010300.
  Result LockModule(ModuleHandle module) override;
  void UnlockModule(ModuleHandle module) override;
  // A missing file: 0x80010300, one without both exports: 0x80010302, else
  // the result of the file's factory. The flags are accepted as given.
  Result CreateObjectFromFile(const char16_t* path, const Guid& classId, const Guid& iid,
                              uint32_t flags, void** out) override;

 private:
  ModuleLoader() = default;
  ~ModuleLoader();
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  std::atomic<uint64_t> refCount_{0};
  std::mutex mutex_;
  std::map<std::u16string, std::unique_ptr<ComponentModule>> files_;
  std::map<ModuleHandle, uint32_t> locks_;
};

}  // namespace vela::bklib

#endif  // VELA_BKLIB_MODULE_LOADER_H_
