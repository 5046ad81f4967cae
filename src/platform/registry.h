// The machine's registry: keys holding named string values under the
// local-machine root, as the product records where an isolated
// installation keeps its framework.
//
// A key is a path of names separated by "\" ("Software\Morvane\Isolation"),
// without empty names; keys and value names are compared without regard to
// ASCII case. A key exists when a value was written under it or under a key
// below it. The native and the 32-bit view are separate stores.
//
// Here each view is one file in RegistryDirectory(). A write replaces that
// file in one atomic step (temporary file, flush, rename) while holding the
// view's lock file, so writers in several processes never lose each other's
// values and a reader sees the store before or after a write, never between.
// A damaged store file reads as holding no keys; a write refuses to replace
// it (kDamaged), so what it held can still be looked at. Any thread may call.
#ifndef VELA_PLATFORM_REGISTRY_H_
#define VELA_PLATFORM_REGISTRY_H_

#include <string>
#include <string_view>

namespace vela::platform {

enum class RegistryView { kNative, k32Bit };

enum class RegistryStatus {
  kOk,
  kNotFound,      // no such key or value (also in a missing or damaged store)
  kAccessDenied,  // the store may not be read or written by this process
  kInvalidName,   // an empty key, an empty name inside it, or a zero character
  kDamaged,       // a write found the store damaged and left it alone
  kFailed,        // any other failure of the store (see LastError())
};

// VELA_REGISTRY_DIR when set, else "registry" in the state directory; empty
// when neither can be had. Nothing is created.
std::string RegistryDirectory();
// The store file of `view` in RegistryDirectory(); empty when that is.
std::string RegistryStorePath(RegistryView view);

// kOk when `key` exists in `view`.
RegistryStatus OpenRegistryKey(RegistryView view, std::u16string_view key);
// The string value `name` (empty for the key's default value) of `key`.
RegistryStatus ReadRegistryString(RegistryView view, std::u16string_view key, std::u16string_view name,
                                  std::u16string* value);
// Sets the value `name` of `key` to `value`, creating the key and the
// registry directory when missing.
RegistryStatus WriteRegistryString(RegistryView view, std::u16string_view key, std::u16string_view name,
                                   std::u16string_view value);

// A short text naming `status`, for messages.
const char* RegistryStatusText(RegistryStatus status);

}  // namespace vela::platform

#endif  // VELA_PLATFORM_REGISTRY_H_
