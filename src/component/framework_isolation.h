// The lookup of the framework library of an isolated installation ("silo").
//
// A product installed side by side with others keeps its framework in a
// directory of its own, which the registry records under a silo-specific
// key. The library's directory, or one above it, holds "isolate.ini":
//
//   [isolation]
//   silo={0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
//   reghive=Software\Morvane\Isolation
//   Native64=1
//
// and the registry value "BKRootX64" of the key
// <reghive>\<silo>\"Brisk Core" names the silo's framework directory.
//
// Nothing here traces or reports: the lookup runs at library load, before
// tracing is registered, and each failure only means that the ordinary
// search binds the framework. Results are the product's error numbers
// (kIsolation*). The functions keep no state; any thread may call them.
#ifndef VELA_COMPONENT_FRAMEWORK_ISOLATION_H_
#define VELA_COMPONENT_FRAMEWORK_ISOLATION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/module.h"

namespace vela {

// Error numbers of the lookup (0 is success).
inline constexpr uint32_t kIsolationFileNotFound = 2;
inline constexpr uint32_t kIsolationInvalidData = 13;
inline constexpr uint32_t kIsolationInvalidParameter = 87;
inline constexpr uint32_t kIsolationBufferTooSmall = 122;
inline constexpr uint32_t kIsolationInternalError = 1359;

// Registry views as the product names them: the native view, the 64-bit
// view (native here), the 32-bit view.
inline constexpr uint32_t kRegistryViewNative = 0;
inline constexpr uint32_t kRegistryView64Key = 0x100;
inline constexpr uint32_t kRegistryView32Key = 0x200;

inline constexpr char kIsolationFileName[] = "isolate.ini";
inline constexpr char16_t kIsolationSection[] = u"isolation";
inline constexpr char16_t kDefaultRegistryHive[] = u"Software\\Morvane\\Isolation";
inline constexpr char16_t kFrameworkRootValue[] = u"BKRootX64";

// Buffer sizes of the values, in characters with the terminating zero: a
// value fills at most one less.
inline constexpr size_t kSiloIdChars = 40;
inline constexpr size_t kRegistryHiveChars = 100;
inline constexpr size_t kNative64Chars = 2;
// The longest path of the lookup, in UTF-16 characters.
inline constexpr size_t kIsolationMaxPath = 260;

// What the lookup found, kept from the lookup to the start-up step.
struct IsolationValues {
  std::u16string siloId;        // empty, or a validated braced GUID
  std::u16string registryHive;  // empty, or the key of the silo keys
  uint32_t registryView = kRegistryView32Key;
};

// The value of `key` in the section "isolation" of the isolation file
// `file` (UTF-16LE after an FF FE mark, else UTF-8), or `defaultValue` when
// the file cannot be read whole, is empty or beyond 0xFFFFFFFE bytes, or
// holds no value for the key. Keys (and the section name) are compared
// without regard to ASCII case over the key's own length, so "siloX=" gives
// the value of "silo". *out holds at most `capacity` - 1 characters; the
// result is its length.
size_t ReadIsolationValue(std::u16string_view key, std::u16string_view defaultValue, size_t capacity,
                          const std::string& file, std::u16string* out);

// The first "isolate.ini" found in the directory of `libraryPath` (made
// absolute against the current directory) or one above it, into *file.
// 0, or kIsolationFileNotFound (also for an empty path),
// kIsolationBufferTooSmall (a path beyond kIsolationMaxPath - 1),
// kIsolationInternalError (a candidate beyond kIsolationMaxPath).
uint32_t FindIsolationFile(const std::string& libraryPath, std::string* file);

// True when `text` is a braced GUID of 38 characters
// ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"), the form of a silo's identifier.
bool IsSiloId(std::u16string_view text);

// The silo's identifier from the isolation file `file` into *siloId; it is
// cleared unless the result is 0. kIsolationInvalidParameter (no path),
// kIsolationBufferTooSmall (too long), kIsolationInvalidData (not a braced
// GUID of 38 characters).
uint32_t ReadSiloId(const std::string& file, std::u16string* siloId);

// The registry key of the silo keys from the isolation file above
// `libraryPath` into *registryHive. The key is checked in the registry view
// of the file: one that cannot be opened for a reason other than access
// denied or not found clears the value. 0 when *registryHive is not empty;
// else the failure of FindIsolationFile, kIsolationBufferTooSmall or
// kIsolationInvalidData (cleared).
uint32_t ReadRegistryHive(const std::string& libraryPath, std::u16string* registryHive);

// kRegistryViewNative when the file's "Native64" is exactly "1", else
// kRegistryView32Key.
uint32_t DetermineRegistryView(const std::string& file);

// The framework root directory of the silo: the string value "BKRootX64" of
// <registryHive>\<siloId>\"Brisk Core" in the view of `values`. False when
// the key, the value or the view is not as expected.
bool ReadFrameworkRoot(const IsolationValues& values, std::u16string* root);

// The whole lookup for the library at `libraryPath`: finds the isolation
// file, reads and stores the values in *values (the silo and the hive are
// kept as far as they were read even when a later step fails), reads the
// root and loads bkLib.so from it into *module; only a `libraryName` of
// the stem "bkLib" (in any case, with any extension) is looked up.
// True when the module was loaded; false leaves *module empty, and the
// caller binds by the ordinary search.
bool LoadIsolatedFramework(const std::string& libraryPath, const std::string& libraryName,
                           IsolationValues* values, platform::DynamicModule* module);

}  // namespace vela

#endif  // VELA_COMPONENT_FRAMEWORK_ISOLATION_H_
