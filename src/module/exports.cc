// The library's two exports.
#include "component/component_object.h"
#include "module/handler_factory.h"
#include "vela/export.h"
#include "vela/session.h"

// A new HandlerFactory with one reference in *out. Null out or a class other
// than kHandlerClassId: 0x80010203, nothing written; no memory: 0x80010201.
VELA_EXPORT vela::Result GetFactory(const vela::Guid* classId, vela::IComponentFactory** out) {
  return vela::GetClassFactory<vela::HandlerFactory>(vela::kHandlerClassId, classId, out);
}

// The number of the library's objects alive; 0 when it may be unloaded.
VELA_EXPORT uint32_t GetObjectCount() { return vela::LiveObjectCount(); }
