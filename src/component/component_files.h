// Component files of the framework: they lie in its installation directory.
// Two ways to form a file's path (names keep their stem and take the
// platform's module suffix, VELA_MODULE_SUFFIX):
//
// - fixed buffer (bkSet, bkGLog, bkGEvt): the directory must fit 261
//   characters (else 0x80010300) and the whole path 260 (else 0x80010303);
//   the path then goes to the FrameworkModuleLoader;
// - growing buffer (SignaDCD, SgKpCbk, bkVrTrst): the buffer grows once to
//   the size the framework reports (a second failure: 0x8001FFFF; no memory:
//   0x80010201); the path then goes to LoadModule of a holder.
#ifndef VELA_COMPONENT_COMPONENT_FILES_H_
#define VELA_COMPONENT_COMPONENT_FILES_H_

#include <functional>
#include <string>

#include "component/component_module.h"
#include "vela/module_suffix.h"
#include "vela/result.h"

namespace vela {

inline constexpr char16_t kTrustVerifierFile[] = u"bkVrTrst" VELA_MODULE_SUFFIX;
inline constexpr char16_t kSettingsStoreFile[] = u"bkSet" VELA_MODULE_SUFFIX;
inline constexpr char16_t kGlobalEventsFile[] = u"bkGEvt" VELA_MODULE_SUFFIX;
inline constexpr char16_t kGlobalEventClientFile[] = u"bkGLog" VELA_MODULE_SUFFIX;
inline constexpr char16_t kSignaFile[] = u"SignaDCD" VELA_MODULE_SUFFIX;
inline constexpr char16_t kSignaSessionSinkFile[] = u"SgKpCbk" VELA_MODULE_SUFFIX;

// The installation-directory call: buffer and its in/out size in bytes.
using InstallationDirectoryFunction = std::function<bool(char16_t* buffer, uint32_t* sizeBytes)>;

// The path of `fileName` by the fixed-buffer rule.
Result LocateComponentFileFixed(const char16_t* fileName, std::u16string* path);
// The path of `fileName` by the growing-buffer rule.
Result LocateComponentFileGrowing(const char16_t* fileName, std::u16string* path);

// The same with another source of the directory (a failing one, in tests).
Result LocateComponentFileFixed(const InstallationDirectoryFunction& directory,
                                const char16_t* fileName, std::u16string* path);
Result LocateComponentFileGrowing(const InstallationDirectoryFunction& directory,
                                  const char16_t* fileName, std::u16string* path);

// Locates `fileName` (growing buffer) and loads it into `holder`.
Result LoadComponentFile(ComponentModule* holder, const char16_t* fileName);
// Locates `fileName` (fixed buffer) and creates an object from it through the
// FrameworkModuleLoader.
Result CreateFrameworkComponent(const char16_t* fileName, const Guid& classId, const Guid& iid,
                                void** out);

}  // namespace vela

#endif  // VELA_COMPONENT_COMPONENT_FILES_H_
