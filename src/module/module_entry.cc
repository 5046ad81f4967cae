// Load and unload of the library. The framework library is bound before
// anything else (the start-up step: the framework of an isolated
// installation when one is found above this module, told its silo) and the
// framework's module-name object names this module "VelaKupeHandler"; then
// the trace provider is registered (information trace 10). At unload:
// information trace 11, the provider is unregistered, the module-name
// object goes, and afterwards the framework binding (loader released,
// bkLib unloaded).
#include <memory>

#include "component/framework_client.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

constexpr uint16_t kTraceLoaded = 10;
constexpr uint16_t kTraceUnloading = 11;

const char kModuleAnchor = 0;

struct ModuleEntry {
  ModuleEntry() {
    BindFrameworkAtLibraryStart();
    moduleName = std::make_unique<ModuleNameObject>(u"VelaKupeHandler", &kModuleAnchor);
    trace::RegisterProvider();
    trace::Info(trace::ids::kEntryPoint, kTraceLoaded);
  }
  ~ModuleEntry() {
    trace::Info(trace::ids::kEntryPoint, kTraceUnloading);
    trace::UnregisterProvider();
    moduleName.reset();
  }

  std::unique_ptr<ModuleNameObject> moduleName;
};

// Constructed at load; its destruction at unload is registered after that of
// the framework binding, so it runs first.
ModuleEntry entry;

}  // namespace

}  // namespace vela
