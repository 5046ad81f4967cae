// What every registry backend shares.
#include "platform/registry.h"

namespace vela::platform {

// The switch has no default, so compilers that check enumerators can warn when a new status lacks
// a text; a value outside the enumeration reaches the last return.
const char* RegistryStatusText(RegistryStatus status) {
  switch (status) {
    case RegistryStatus::kOk: return "ok";
    case RegistryStatus::kNotFound: return "not found";
    case RegistryStatus::kAccessDenied: return "access denied";
    case RegistryStatus::kInvalidName: return "invalid key or value name";
    case RegistryStatus::kDamaged: return "the store file is damaged";
    case RegistryStatus::kFailed: return "the store could not be read or written";
  }
  return "unknown";
}

}  // namespace vela::platform
