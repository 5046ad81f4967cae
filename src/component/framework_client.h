// The library's one binding to the framework library bkLib.so.
//
// The ordinary search takes the bkLib.so already loaded in the process (by
// its library name), else the one in VELA_FRAMEWORK_DIR when set, else the
// one beside the module this code is linked into. At library start the
// framework of an isolated installation comes first (framework_isolation.h).
// bkLib.so is bound once (at library start, or at the first call) through
// its export GetFrameworkServices. It stays loaded until this module
// unloads; the FrameworkModuleLoader, once obtained, is released just
// before. Every function is safe on any thread; when the framework cannot
// be bound, or is too old to offer a service, that service fails.
#ifndef VELA_COMPONENT_FRAMEWORK_CLIENT_H_
#define VELA_COMPONENT_FRAMEWORK_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "component/ref_ptr.h"
#include "platform/sync.h"
#include "vela/framework.h"

namespace vela {

// Binds bkLib.so by the ordinary search if not yet done; true when bound.
bool BindFramework();
// The start-up step of the library, run at its load before anything else
// binds: bkLib.so from the root of the isolated installation found above
// this module when that lookup succeeds, else by the ordinary search; then
// the silo, registry hive and registry view that the lookup read (even when
// it failed later) are passed to the bound framework. Nothing of the lookup
// is traced or reported. Only the first binding call of a module binds, so
// after BindFramework() this is BindFramework(). True when bound.
bool BindFrameworkAtLibraryStart();
// The framework's table of services; null when not bound.
const FrameworkServices* Framework();

// The installation directory (see FrameworkServices); false when unbound.
bool GetInstallationDirectory(char16_t* buffer, uint32_t* sizeBytes);

// The process-wide FrameworkModuleLoader, obtained on first use under its
// lock with a second check inside; no reference added. May be null.
IFrameworkModuleLoader* AcquireFrameworkModuleLoader();

// --- Texts and paths (false, out untouched, when unbound, when the service
// fails, or when a text holds a zero character) ---

// `text` with its path variables ("%WEBPROTECTIONDEFS%", "%VelaDataDir%",
// "%APPDATA%") expanded.
bool ExpandPathVariable(std::u16string_view text, std::u16string* out);
// `name` joined to `dir` with one separator between (separators at the seam
// are not doubled); an empty part or a result beyond the platform's path
// limit fails.
bool JoinPath(std::u16string_view dir, std::u16string_view name, std::u16string* out);
// The path from which the backup of `path` is named (".bak" is appended).
bool DerivePath(std::u16string_view path, std::u16string* out);

// --- Files ---

// Deletes the file at `path` with kDeleteForce; true when it was deleted
// (false for a missing file, a directory, or an unbound framework).
bool DeleteFileForced(std::u16string_view path);

// --- Objects (empty when unbound or out of memory; a text holding a zero
// character gives none) ---

RefPtr<IValueBag> CreateValueBag();
RefPtr<ITextObject> CreateTextObject(std::u16string_view text);

// --- The framework's event object ---

// Constructed empty; Create makes the event. Closed on destruction. One
// thread creates and destroys it; Signal, Reset and Wait may come from any.
class FrameworkEvent {
 public:
  FrameworkEvent() = default;
  ~FrameworkEvent();
  FrameworkEvent(const FrameworkEvent&) = delete;
  FrameworkEvent& operator=(const FrameworkEvent&) = delete;

  // The six arguments of the framework's creation; all zero (as the handler
  // passes them) give an auto-reset event, not signalled. False when it
  // could not be made, and when an event was made already (that one is
  // kept, unchanged).
  bool Create(const void* security, uint32_t manualReset, uint32_t initialState, const char16_t* name,
              uint32_t flags, uint32_t access);
  bool IsCreated() const { return handle_.load() != nullptr; }
  // False when not created (or unbound).
  bool Signal();
  bool Reset();
  // True when signalled within `timeoutMs` (platform::kInfinite: no limit).
  bool Wait(uint32_t timeoutMs);
  // The waitable handle for the long operations of this build (null until
  // created); valid while this object lives.
  platform::Event* Handle() const;

 private:
  std::atomic<WaitableHandle> handle_{nullptr};
};

// --- The error report ---

// One report of a failure: constructed, submitted, destroyed.
class ErrorReport {
 public:
  ErrorReport() = default;
  // Records `code` as failed at `address` (an address in the reporting
  // code) with the fixed values; false when the framework could not store it.
  bool Submit(Result code, const void* address, uint32_t value1 = 0, uint32_t value2 = 0);
};

// --- The module-name object ---

// Names the module holding `address` as `name` while it lives (the library
// keeps one named "VelaKupeHandler" from load to unload). Does nothing when
// the framework is unbound or lacks the service.
class ModuleNameObject {
 public:
  ModuleNameObject(const char16_t* name, const void* address);
  ~ModuleNameObject();
  ModuleNameObject(const ModuleNameObject&) = delete;
  ModuleNameObject& operator=(const ModuleNameObject&) = delete;
  bool IsRegistered() const { return handle_ != nullptr; }

 private:
  ModuleNameHandle handle_ = nullptr;
};

// --- Test hooks ---

// While set, DeleteFileForced asks `refuse` first and fails, deleting
// nothing, for every path it returns true for (a file that cannot be
// deleted). An empty function removes the hook. Any thread may set it.
void SetDeleteFaultForTesting(std::function<bool(std::u16string_view path)> refuse);

// Makes every function above use `services` (which must outlive its use)
// instead of the bound table, binding first; null returns to the bound
// table. Returns the table used before. For tests of older frameworks.
const FrameworkServices* SetFrameworkForTesting(const FrameworkServices* services);

// Creates an object from the component file at `path` through `loader` with
// flags 3 into *out (which holds nothing). Null loader or path: 0x80010203.
Result CreateObjectFromFile(IFrameworkModuleLoader* loader, const char16_t* path,
                            const Guid& classId, const Guid& iid, void** out);

// The same into a holder, releasing what it held first.
template <typename T>
Result CreateObjectFromFile(IFrameworkModuleLoader* loader, const char16_t* path,
                            const Guid& classId, const Guid& iid, RefPtr<T>* out) {
  if (loader == nullptr || path == nullptr) return kFwInvalidArgument;
  return CreateObjectFromFile(loader, path, classId, iid, out->PutVoid());
}

}  // namespace vela

#endif  // VELA_COMPONENT_FRAMEWORK_CLIENT_H_
