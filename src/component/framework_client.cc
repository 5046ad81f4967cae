#include "component/framework_client.h"

#include <atomic>
#include <mutex>
#include <string>

#include "component/component_trace.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/system.h"
#include "trace/trace.h"

namespace vela {

namespace {

namespace ct = component_trace;

// Any address inside this module names it.
const char kModuleAnchor = 0;

// The framework library, its table and the module loader taken from it. The
// loader is released before the library that holds its code is unloaded.
struct Binding {
  platform::DynamicModule library;
  const FrameworkServices* services = nullptr;
  std::mutex loaderLock;  // guards the creation of the loader
  std::atomic<IFrameworkModuleLoader*> loader{nullptr};

  Binding() { Bind(); }
  ~Binding() {
    if (IFrameworkModuleLoader* l = loader.exchange(nullptr)) l->Release();
    services = nullptr;
    library.Unload();
  }

  void Bind() {
    const std::string path = LibraryPath();
    if (!library.Load(path)) {
      trace::Error(ct::kComponentModel, ct::kFrameworkUnbound, path);
      return;
    }
    auto entry = reinterpret_cast<GetFrameworkServicesFunction>(library.Resolve(kGetFrameworkServicesExport));
    const FrameworkServices* table = entry != nullptr ? entry() : nullptr;
    if (table == nullptr || table->size < offsetof(FrameworkServices, GetInstallationDirectory)) {
      trace::Error(ct::kComponentModel, ct::kFrameworkUnbound, path);
      library.Unload();
      return;
    }
    services = table;
  }

  // VELA_FRAMEWORK_DIR, else the directory of this module.
  static std::string LibraryPath() {
    auto dir = platform::GetEnv("VELA_FRAMEWORK_DIR");
    std::string folder = dir && !dir->empty() ? *dir : platform::DirName(platform::ModulePathOf(&kModuleAnchor));
    return platform::JoinPath(folder, kFrameworkLibraryName);
  }
};

Binding& GetBinding() {
  static Binding binding;
  return binding;
}

}  // namespace

bool BindFramework() { return GetBinding().services != nullptr; }

const FrameworkServices* Framework() { return GetBinding().services; }

bool GetInstallationDirectory(char16_t* buffer, uint32_t* sizeBytes) {
  const FrameworkServices* services = Framework();
  if (buffer == nullptr || sizeBytes == nullptr || !VELA_FRAMEWORK_HAS(services, GetInstallationDirectory)) {
    return false;
  }
  return services->GetInstallationDirectory(buffer, sizeBytes);
}

IFrameworkModuleLoader* AcquireFrameworkModuleLoader() {
  Binding& b = GetBinding();
  if (IFrameworkModuleLoader* held = b.loader.load(std::memory_order_acquire)) return held;
  std::lock_guard<std::mutex> lock(b.loaderLock);
  IFrameworkModuleLoader* held = b.loader.load(std::memory_order_acquire);
  if (held == nullptr && VELA_FRAMEWORK_HAS(b.services, GetModuleLoader)) {
    held = b.services->GetModuleLoader();
    b.loader.store(held, std::memory_order_release);
  }
  return held;
}

Result CreateObjectFromFile(IFrameworkModuleLoader* loader, const char16_t* path, const Guid& classId,
                            const Guid& iid, void** out) {
  if (loader == nullptr || path == nullptr || out == nullptr) return kFwInvalidArgument;
  return loader->CreateObjectFromFile(path, classId, iid, kLoaderFlags, out);
}

}  // namespace vela
