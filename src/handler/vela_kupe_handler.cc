#include "handler/vela_kupe_handler.h"

#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {
constexpr uint16_t kTraceInvokeEnter = 73;
constexpr uint16_t kTraceInvokeLeave = 74;
}  // namespace

Result VelaKupeHandler::QueryInterface(const Guid& iid, void** out) {
  if (iid == kHandlerAuxId) return AnswerInterface<IHandlerAux>(this, iid, {kHandlerAuxId}, out);
  return AnswerInterface<ISessionEventSink>(this, iid, {kBaseInterfaceId, kSessionEventSinkId}, out);
}

Result VelaKupeHandler::OnEvent(int32_t, IValueBag*) { return kENotImpl; }

Result VelaKupeHandler::Cancel() { return kENotImpl; }

Result VelaKupeHandler::Invoke() {
  trace::Info(trace::ids::kHandler, kTraceInvokeEnter);
  trace::Info(trace::ids::kHandler, kTraceInvokeLeave);
  return kOk;
}

}  // namespace vela
