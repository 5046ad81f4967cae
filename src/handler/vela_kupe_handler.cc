#include "handler/vela_kupe_handler.h"

#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {
constexpr uint16_t kTraceInvokeEnter = 73;
constexpr uint16_t kTraceInvokeLeave = 74;
}  // namespace

Result VelaKupeHandler::QueryInterface(const Guid& iid, void** out) {
  if (out == nullptr) return kFwInvalidArgument;
  if (iid == kBaseInterfaceId || iid == kSessionEventSinkId) {
    *out = static_cast<ISessionEventSink*>(this);
  } else if (iid == kHandlerAuxId) {
    *out = static_cast<IHandlerAux*>(this);
  } else {
    *out = nullptr;
    return kFwNoInterface;
  }
  AddRefObject();
  return kFwSuccess;
}

Result VelaKupeHandler::OnEvent(int32_t, IValueBag*) { return kENotImpl; }

Result VelaKupeHandler::Cancel() { return kENotImpl; }

Result VelaKupeHandler::Invoke() {
  trace::Info(trace::ids::kHandler, kTraceInvokeEnter);
  trace::Info(trace::ids::kHandler, kTraceInvokeLeave);
  return kOk;
}

}  // namespace vela
