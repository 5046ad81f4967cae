// The one export of the framework library: its table of services.
#include <cstring>
#include <string>

#include "module_loader.h"
#include "services.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "trace/trace.h"
#include "vela/export.h"
#include "vela/framework.h"

namespace vela::bklib {

namespace {

const char kModuleAnchor = 0;

// The provider of the framework's own trace points lives from load to unload.
struct TraceRegistration {
  TraceRegistration() { trace::RegisterProvider(); }
  ~TraceRegistration() { trace::UnregisterProvider(); }
} traceRegistration;

// VELA_FRAMEWORK_DIR when set, else the directory of this library. A
// framework with a silo was found through the registry, not through
// VELA_FRAMEWORK_DIR (which names the ordinary installation), so it is
// always installed where it lies.
std::u16string InstallationDirectory() {
  auto dir = platform::GetEnv("VELA_FRAMEWORK_DIR");
  if (dir && !dir->empty() && SiloId().empty()) return platform::Utf8ToUtf16(*dir);
  const std::string self = platform::ModulePathOf(&kModuleAnchor);
  if (self.empty()) return u"";
  return platform::Utf8ToUtf16(platform::DirName(self));
}

bool GetInstallationDirectory(char16_t* buffer, uint32_t* sizeBytes) {
  if (sizeBytes == nullptr) return false;
  const std::u16string dir = InstallationDirectory();
  if (dir.empty()) {
    *sizeBytes = 0;
    return false;
  }
  const uint64_t needed = (static_cast<uint64_t>(dir.size()) + 1) * sizeof(char16_t);
  if (needed > UINT32_MAX) return false;
  if (buffer == nullptr || *sizeBytes < needed) {
    *sizeBytes = static_cast<uint32_t>(needed);
    return false;
  }
  std::memcpy(buffer, dir.c_str(), static_cast<size_t>(needed));
  *sizeBytes = static_cast<uint32_t>(needed);
  return true;
}

IFrameworkModuleLoader* GetModuleLoader() { return ModuleLoader::Acquire(); }

const FrameworkServices kServices = {
    sizeof(FrameworkServices),
    kFrameworkServicesVersion,
    &GetInstallationDirectory,
    &GetModuleLoader,
    &ExpandPathVariable,
    &JoinPath,
    &DerivePath,
    &DeleteFile,
    &CreateEventObject,
    &SignalEventObject,
    &ResetEventObject,
    &WaitEventObject,
    &CloseEventObject,
    &CreateValueBag,
    &CreateTextObject,
    &SubmitErrorReport,
    &RegisterModuleName,
    &UnregisterModuleName,
    &SetSilo,
    &SetRegistryHive,
    &SetRegistryView,
};

}  // namespace

}  // namespace vela::bklib

VELA_EXPORT const vela::FrameworkServices* GetFrameworkServices() { return &vela::bklib::kServices; }
