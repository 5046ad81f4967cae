// Creating the product's settings store object from its component file.
#ifndef VELA_COMPONENT_SETTINGS_STORE_H_
#define VELA_COMPONENT_SETTINGS_STORE_H_

#include "component/ref_ptr.h"
#include "vela/result.h"
#include "vela/settings.h"

namespace vela {

// A new settings store object in *store (what it held is released first):
// bkSet in the framework's installation directory, located by the
// fixed-buffer rule (no directory: 0x80010300; a path beyond 260
// characters: 0x80010303), created through the FrameworkModuleLoader with
// kSettingsStoreClassId, kSettingsStoreInterfaceId and flags 3. Otherwise the
// loader's result; *store may still be empty when that is not negative.
Result CreateSettingsStore(RefPtr<ISettingsStore>* store);

}  // namespace vela

#endif  // VELA_COMPONENT_SETTINGS_STORE_H_
