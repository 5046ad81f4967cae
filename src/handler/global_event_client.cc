#include "handler/global_event_client.h"

#include "component/component_files.h"
#include "component/framework_client.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

constexpr uint16_t kTraceNoProvider = 10;        // error (0x8007000E)
constexpr uint16_t kTraceNoChannel = 11;         // error (result)
constexpr uint16_t kTraceNotReady = 17;          // error
constexpr uint16_t kTraceSendNoChannel = 18;     // error
constexpr uint16_t kTraceReadyNoProvider = 22;   // error
constexpr uint16_t kTraceReadyFailed = 23;       // error (result)

const Guid& Id() { return trace::ids::kGlobalEventClient; }

// Files `code` with the framework's error reports, naming this function's
// code as the place of the failure.
void ReportFailure(Result code) {
  ErrorReport report;
  report.Submit(code, reinterpret_cast<const void*>(&ReportFailure));
}

}  // namespace

Result GlobalEventClient::Create(const Guid& eventType) {
  channel_.Reset();
  const Result made = CreateFrameworkComponent(kGlobalEventClientFile, kEventClientProviderClassId,
                                               kEventClientProviderInterfaceId, provider_.PutVoid());
  if (Failed(made) || !provider_) {
    trace::Error(Id(), kTraceNoProvider, kEOutOfMemory);
    // A provider missing after a successful creation has no code of its own.
    ReportFailure(Failed(made) ? made : kEOutOfMemory);
    provider_.Reset();
    return kEOutOfMemory;
  }
  const Result r = provider_->GetChannel(eventType, channel_.Put());
  if (Succeeded(r) && channel_) return r;
  trace::Error(Id(), kTraceNoChannel, r);
  ReportFailure(r);
  channel_.Reset();
  return Succeeded(r) ? kEOutOfMemory : r;
}

bool GlobalEventClient::IsReady() {
  if (!provider_) {
    trace::Error(Id(), kTraceReadyNoProvider);
    return false;
  }
  bool ready = false;
  const Result r = provider_->IsReady(&ready);
  if (Failed(r)) {
    trace::Error(Id(), kTraceReadyFailed, r);
    return false;
  }
  return ready;
}

Result GlobalEventClient::Send(IValueBag* data) {
  if (!IsReady()) {
    trace::Error(Id(), kTraceNotReady);
    return kEUnexpected;
  }
  if (!channel_) {
    trace::Error(Id(), kTraceSendNoChannel);
    return kEPointer;
  }
  return channel_->Send(data);
}

}  // namespace vela
