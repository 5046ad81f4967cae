/*
 * Creates the settings store from its component file; the caller's old object is released before
 * the attempt, so a failure leaves it gone.
 */
#include "component/settings_store.h"

#include "component/component_files.h"

namespace vela {

Result CreateSettingsStore(RefPtr<ISettingsStore>* store) {
  if (store == nullptr) return kFwInvalidArgument;
  return CreateFrameworkComponent(kSettingsStoreFile, kSettingsStoreClassId, kSettingsStoreInterfaceId,
                                  store->PutVoid());
}

}  // namespace vela
