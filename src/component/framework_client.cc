#include "component/framework_client.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "component/component_trace.h"
#include "component/framework_isolation.h"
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
  const FrameworkServices* bound = nullptr;  // the table of `library`
  std::atomic<const FrameworkServices*> services{nullptr};  // the table in use
  std::mutex loaderLock;  // guards the creation of the loader
  std::atomic<IFrameworkModuleLoader*> loader{nullptr};

  explicit Binding(bool atLibraryStart) {
    IsolationValues isolation;
    Bind(atLibraryStart ? &isolation : nullptr);
    services.store(bound);
    if (bound != nullptr) PassIsolation(isolation);
  }
  ~Binding() {
    if (IFrameworkModuleLoader* l = loader.exchange(nullptr)) l->Release();
    services.store(nullptr);
    bound = nullptr;
    library.Unload();
  }

  // With `isolation`, the lookup of an isolated installation comes first
  // and keeps what it read there. A library it loaded is bound or nothing:
  // the ordinary search does not stand in for a damaged silo framework.
  void Bind(IsolationValues* isolation) {
    std::string path = kFrameworkLibraryName;
    const bool isolated =
        isolation != nullptr && LoadIsolatedFramework(platform::ModulePathOf(&kModuleAnchor),
                                                      kFrameworkLibraryName, isolation, &library);
    if (!isolated && !LoadOrdinary(&path)) {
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
    bound = table;
  }

  // The copy already bound in the process (found by its library name),
  // else VELA_FRAMEWORK_DIR, else the directory of this module.
  bool LoadOrdinary(std::string* path) {
    if (library.Attach(kFrameworkLibraryName)) return true;
    auto dir = platform::GetEnv("VELA_FRAMEWORK_DIR");
    std::string folder =
        dir && !dir->empty() ? *dir : platform::DirName(platform::ModulePathOf(&kModuleAnchor));
    *path = platform::JoinPath(folder, kFrameworkLibraryName);
    return library.Load(*path);
  }

  // Tells the framework which silo it belongs to; a framework too old for
  // a service is not told.
  void PassIsolation(const IsolationValues& isolation) const {
    if (!isolation.siloId.empty() && VELA_FRAMEWORK_HAS(bound, SetSilo)) {
      bound->SetSilo(isolation.siloId.c_str());
    }
    if (isolation.registryHive.empty()) return;
    if (VELA_FRAMEWORK_HAS(bound, SetRegistryHive)) bound->SetRegistryHive(isolation.registryHive.c_str());
    if (VELA_FRAMEWORK_HAS(bound, SetRegistryView)) bound->SetRegistryView(isolation.registryView);
  }
};

// The first call decides how the binding is made.
Binding& GetBinding(bool atLibraryStart = false) {
  static Binding binding(atLibraryStart);
  return binding;
}

std::mutex deleteFaultLock;
std::function<bool(std::u16string_view)>* deleteFault = nullptr;  // guarded by deleteFaultLock

bool DeleteRefused(std::u16string_view path) {
  std::function<bool(std::u16string_view)> refuse;
  {
    std::lock_guard<std::mutex> lock(deleteFaultLock);
    if (deleteFault == nullptr) return false;
    refuse = *deleteFault;
  }
  return refuse(path);
}

// A zero-terminated copy of `text` for the framework, which takes C texts;
// false when `text` holds a zero (the framework would see less of it).
bool ToCText(std::u16string_view text, std::u16string* out) {
  if (text.find(u'\0') != std::u16string_view::npos) return false;
  out->assign(text);
  return true;
}

// Copies the text of `object`, taking over its reference; false for none.
bool TakeText(ITextObject* object, std::u16string* out) {
  RefPtr<ITextObject> held = RefPtr<ITextObject>::Adopt(object);
  if (!held) return false;
  out->assign(held->GetText(), held->GetLength());
  return true;
}

}  // namespace

bool BindFramework() { return Framework() != nullptr; }

bool BindFrameworkAtLibraryStart() {
  return GetBinding(/*atLibraryStart=*/true).services.load(std::memory_order_acquire) != nullptr;
}

const FrameworkServices* Framework() { return GetBinding().services.load(std::memory_order_acquire); }

const FrameworkServices* SetFrameworkForTesting(const FrameworkServices* services) {
  Binding& b = GetBinding();
  return b.services.exchange(services != nullptr ? services : b.bound);
}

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
  const FrameworkServices* services = Framework();
  if (held == nullptr && VELA_FRAMEWORK_HAS(services, GetModuleLoader)) {
    held = services->GetModuleLoader();
    b.loader.store(held, std::memory_order_release);
  }
  return held;
}

bool ExpandPathVariable(std::u16string_view text, std::u16string* out) {
  const FrameworkServices* services = Framework();
  if (out == nullptr || !VELA_FRAMEWORK_HAS(services, ExpandPathVariable)) return false;
  try {
    std::u16string c;
    return ToCText(text, &c) && TakeText(services->ExpandPathVariable(c.c_str()), out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool JoinPath(std::u16string_view dir, std::u16string_view name, std::u16string* out) {
  const FrameworkServices* services = Framework();
  if (out == nullptr || !VELA_FRAMEWORK_HAS(services, JoinPath)) return false;
  try {
    std::u16string d, n;
    return ToCText(dir, &d) && ToCText(name, &n) && TakeText(services->JoinPath(d.c_str(), n.c_str()), out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DerivePath(std::u16string_view path, std::u16string* out) {
  const FrameworkServices* services = Framework();
  if (out == nullptr || !VELA_FRAMEWORK_HAS(services, DerivePath)) return false;
  try {
    std::u16string c;
    return ToCText(path, &c) && TakeText(services->DerivePath(c.c_str()), out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DeleteFileForced(std::u16string_view path) {
  const FrameworkServices* services = Framework();
  if (!VELA_FRAMEWORK_HAS(services, DeleteFile)) return false;
  try {
    std::u16string c;
    if (!ToCText(path, &c) || DeleteRefused(path)) return false;
    return services->DeleteFile(c.c_str(), kDeleteForce);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

RefPtr<IValueBag> CreateValueBag() {
  const FrameworkServices* services = Framework();
  if (!VELA_FRAMEWORK_HAS(services, CreateValueBag)) return {};
  return RefPtr<IValueBag>::Adopt(services->CreateValueBag());
}

RefPtr<ITextObject> CreateTextObject(std::u16string_view text) {
  const FrameworkServices* services = Framework();
  if (!VELA_FRAMEWORK_HAS(services, CreateTextObject)) return {};
  try {
    std::u16string c;
    if (!ToCText(text, &c)) return {};
    return RefPtr<ITextObject>::Adopt(services->CreateTextObject(c.c_str()));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

FrameworkEvent::~FrameworkEvent() {
  WaitableHandle handle = handle_.exchange(nullptr);
  const FrameworkServices* services = Framework();
  if (handle != nullptr && VELA_FRAMEWORK_HAS(services, CloseEventObject)) services->CloseEventObject(handle);
}

bool FrameworkEvent::Create(const void* security, uint32_t manualReset, uint32_t initialState,
                            const char16_t* name, uint32_t flags, uint32_t access) {
  const FrameworkServices* services = Framework();
  if (IsCreated() || !VELA_FRAMEWORK_HAS(services, CreateEventObject) ||
      !VELA_FRAMEWORK_HAS(services, CloseEventObject)) {
    return false;
  }
  WaitableHandle made = services->CreateEventObject(security, manualReset, initialState, name, flags, access);
  if (made == nullptr) return false;
  WaitableHandle none = nullptr;
  if (!handle_.compare_exchange_strong(none, made)) {
    services->CloseEventObject(made);  // another thread made one first
    return false;
  }
  return true;
}

bool FrameworkEvent::Signal() {
  const FrameworkServices* services = Framework();
  WaitableHandle handle = handle_.load();
  return handle != nullptr && VELA_FRAMEWORK_HAS(services, SignalEventObject) &&
         services->SignalEventObject(handle);
}

bool FrameworkEvent::Reset() {
  const FrameworkServices* services = Framework();
  WaitableHandle handle = handle_.load();
  return handle != nullptr && VELA_FRAMEWORK_HAS(services, ResetEventObject) &&
         services->ResetEventObject(handle);
}

bool FrameworkEvent::Wait(uint32_t timeoutMs) {
  const FrameworkServices* services = Framework();
  WaitableHandle handle = handle_.load();
  return handle != nullptr && VELA_FRAMEWORK_HAS(services, WaitEventObject) &&
         services->WaitEventObject(handle, timeoutMs);
}

// The framework's handle is the address of the platform::Event it made. The
// framework library and this module come from the same build, so that Event
// has the layout and code this module knows and may be used directly.
platform::Event* FrameworkEvent::Handle() const { return static_cast<platform::Event*>(handle_.load()); }

bool ErrorReport::Submit(Result code, const void* address, uint32_t value1, uint32_t value2) {
  const FrameworkServices* services = Framework();
  return VELA_FRAMEWORK_HAS(services, SubmitErrorReport) &&
         services->SubmitErrorReport(code, address, value1, value2);
}

ModuleNameObject::ModuleNameObject(const char16_t* name, const void* address) {
  const FrameworkServices* services = Framework();
  if (VELA_FRAMEWORK_HAS(services, RegisterModuleName)) handle_ = services->RegisterModuleName(name, address);
}

ModuleNameObject::~ModuleNameObject() {
  const FrameworkServices* services = Framework();
  if (handle_ != nullptr && VELA_FRAMEWORK_HAS(services, UnregisterModuleName)) {
    services->UnregisterModuleName(handle_);
  }
}

void SetDeleteFaultForTesting(std::function<bool(std::u16string_view path)> refuse) {
  auto* hook = refuse ? new std::function<bool(std::u16string_view)>(std::move(refuse)) : nullptr;
  std::lock_guard<std::mutex> lock(deleteFaultLock);
  delete deleteFault;
  deleteFault = hook;
}

Result CreateObjectFromFile(IFrameworkModuleLoader* loader, const char16_t* path, const Guid& classId,
                            const Guid& iid, void** out) {
  if (loader == nullptr || path == nullptr || out == nullptr) return kFwInvalidArgument;
  return loader->CreateObjectFromFile(path, classId, iid, kLoaderFlags, out);
}

}  // namespace vela
