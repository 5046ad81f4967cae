// The library's one binding to the framework library bkLib.so.
//
// bkLib.so is found in VELA_FRAMEWORK_DIR when set, else beside the module
// this code is linked into, and bound once (at library start, or at the
// first call) through its export GetFrameworkServices. It stays loaded until
// this module unloads; the FrameworkModuleLoader, once obtained, is released
// just before. Every function is safe on any thread; when the framework
// cannot be bound each service fails.
#ifndef VELA_COMPONENT_FRAMEWORK_CLIENT_H_
#define VELA_COMPONENT_FRAMEWORK_CLIENT_H_

#include <cstdint>

#include "component/ref_ptr.h"
#include "vela/framework.h"

namespace vela {

// Binds bkLib.so if not yet done; true when bound.
bool BindFramework();
// The framework's table of services; null when not bound.
const FrameworkServices* Framework();

// The installation directory (see FrameworkServices); false when unbound.
bool GetInstallationDirectory(char16_t* buffer, uint32_t* sizeBytes);

// The process-wide FrameworkModuleLoader, obtained on first use under its
// lock with a second check inside; no reference added. May be null.
IFrameworkModuleLoader* AcquireFrameworkModuleLoader();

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
