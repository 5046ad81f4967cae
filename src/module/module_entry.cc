// Load and unload of the library. The framework library is bound before
// anything else; then the trace provider is registered (information trace
// 10). At unload: information trace 11, the provider is unregistered, and
// afterwards the framework binding goes (loader released, bkLib unloaded).
#include "component/framework_client.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

constexpr uint16_t kTraceLoaded = 10;
constexpr uint16_t kTraceUnloading = 11;

struct ModuleEntry {
  ModuleEntry() {
    BindFramework();
    trace::RegisterProvider();
    trace::Info(trace::ids::kEntryPoint, kTraceLoaded);
  }
  ~ModuleEntry() {
    trace::Info(trace::ids::kEntryPoint, kTraceUnloading);
    trace::UnregisterProvider();
  }
};

// Constructed at load; its destruction at unload is registered after that of
// the framework binding, so it runs first.
ModuleEntry entry;

}  // namespace

}  // namespace vela
