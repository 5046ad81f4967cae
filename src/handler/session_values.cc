#include "handler/session_values.h"

#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "handler/global_event_client.h"
#include "platform/system.h"
#include "trace/exception.h"
#include "trace/message_ids.h"
#include "trace/trace.h"
#include "vela/events.h"
#include "vela/session.h"

namespace vela {

namespace {

constexpr char16_t kSourceModule[] = u"VelaKupeHandler";

// The texts of the session-items value that name the items.
constexpr uint32_t kItemText2Key = 2;
constexpr uint32_t kItemText3Key = 3;

// Keys of the handler status container.
constexpr uint32_t kStatusComponentKey = 0;
constexpr uint32_t kStatusHandlerKey = 1;
constexpr uint32_t kStatusCodeKey = 2;
constexpr uint32_t kStatusErrorCodeKey = 4;
constexpr uint32_t kStatusResultKey = 5;

// The update list's value that holds the component list.
constexpr uint32_t kComponentListKey = 0;

// The definitions-version event: value 1 is the data, which holds the
// version text under 0 and the flag under 1.
constexpr uint32_t kVersionDataKey = 1;
constexpr uint32_t kVersionTextKey = 0;
constexpr uint32_t kVersionFlagKey = 1;

// ReportStatus.
constexpr uint16_t kTraceReportEnter = 83;
constexpr uint16_t kTraceReportNoEvent = 84;
constexpr uint16_t kTraceReportNotMarked = 85;    // (r)
constexpr uint16_t kTraceReportNoContainer = 86;
constexpr uint16_t kTraceReportNoName = 87;
constexpr uint16_t kTraceReportNameNotSet = 88;   // (text)
constexpr uint16_t kTraceReportNoHandler = 89;
constexpr uint16_t kTraceReportHandlerNotSet = 90;  // (text)
constexpr uint16_t kTraceReportStatusNotSet = 91;   // (status)
constexpr uint16_t kTraceReportCodeNotSet = 92;     // (code)
constexpr uint16_t kTraceReportResultNotSet = 93;   // (result)
constexpr uint16_t kTraceReportNotAttached = 94;
constexpr uint16_t kTraceReportLeave = 95;          // (rc)
// CaptureSessionProperties.
constexpr uint16_t kTraceCaptureEnter = 96;
constexpr uint16_t kTraceNoItems = 97;
constexpr uint16_t kTraceItemTextsNotRead = 98;
constexpr uint16_t kTraceItemText3 = 99;            // (text 3)
constexpr uint16_t kTraceItemText2 = 100;           // (text 2)
constexpr uint16_t kTraceNoCallback = 101;
constexpr uint16_t kTraceCallback = 102;
constexpr uint16_t kTraceNoSessionNumber = 103;
constexpr uint16_t kTraceSessionNumber = 104;
constexpr uint16_t kTraceCaptureLeave = 105;        // (r)
constexpr uint16_t kTraceCaptureException = 106;    // (message)
// MarkSessionItems.
constexpr uint16_t kTraceMarkEnter = 107;
constexpr uint16_t kTraceMarkNoCallback = 108;
constexpr uint16_t kTraceMarkText2Failed = 109;     // (result)
constexpr uint16_t kTraceMarkNoText2 = 110;
constexpr uint16_t kTraceMarkText3Failed = 111;     // (r)
constexpr uint16_t kTraceMarkNoText3 = 112;
constexpr uint16_t kTraceMarkLeave = 113;           // (r)
// NotifySessionItems.
constexpr uint16_t kTraceNotifyEnter = 161;
constexpr uint16_t kTraceNotifyNoEvent = 162;
constexpr uint16_t kTraceNotifyNoCallback = 163;
constexpr uint16_t kTraceNotifyText3Failed = 164;
constexpr uint16_t kTraceNotifyText2Failed = 165;
constexpr uint16_t kTraceNotifyLeave = 166;         // (r)
// RequestFullUpdate.
constexpr uint16_t kTraceRequestEnter = 180;
constexpr uint16_t kTraceRequestNoEvent = 181;
constexpr uint16_t kTraceNewUpdateList = 182;
constexpr uint16_t kTraceNoUpdateList = 183;
constexpr uint16_t kTraceNewComponentList = 184;
constexpr uint16_t kTraceNoComponentList = 185;
constexpr uint16_t kTraceListNotAContainer = 186;
constexpr uint16_t kTraceNameNotAdded = 187;
constexpr uint16_t kTraceNameAdded = 188;           // (name)
constexpr uint16_t kTraceListNotStored = 189;
constexpr uint16_t kTraceListStored = 190;
constexpr uint16_t kTraceUpdateListNotStored = 191;
constexpr uint16_t kTraceRequestLeave = 192;
// AnnounceDefinitionsVersion.
constexpr uint16_t kTraceAnnounceNoContainer = 193;
constexpr uint16_t kTraceAnnounceFlagNotSet = 194;  // (flag)
constexpr uint16_t kTraceAnnounceNotSent = 195;
constexpr uint16_t kTraceAnnounceTextNotSet = 196;  // (last system error)
constexpr uint16_t kTraceAnnounceDataNotSet = 197;  // (last system error)
constexpr uint16_t kTraceAnnounceNoClient = 198;    // (r)

const Guid& Id() { return trace::ids::kHandler; }

// The object at `key` of `bag` as a value container; empty when there is
// none (a null bag holds nothing).
RefPtr<IValueBag> GetContainer(IValueBag* bag, uint32_t key) {
  RefPtr<IValueBag> container;
  RefPtr<IUnknownBase> object;
  if (bag == nullptr || !bag->GetObject(key, object.Put()) || !object) return container;
  if (Failed(object->QueryInterface(kValueBagInterfaceId, container.PutVoid()))) container.Reset();
  return container;
}

// The text at `key` of `bag` through a buffer of kSessionTextChars.
bool ReadItemText(IValueBag* bag, uint32_t key, std::u16string* text) {
  char16_t buffer[kSessionTextChars] = {};
  if (!bag->GetString(key, buffer, kSessionTextChars)) return false;
  // The text's length is what the container wrote, up to its zero.
  buffer[kSessionTextChars - 1] = 0;
  *text = buffer;
  return true;
}

// The two item texts of the session, kept only when both were read, so
// that a failure leaves them to be read again at the next event.
Result CaptureItemTexts(HandlerState& state, IValueBag* event) {
  RefPtr<IValueBag> items = GetContainer(event, kSessionItemsKey);
  if (!items) {
    trace::Error(Id(), kTraceNoItems);
    return kEUnexpected;
  }
  std::u16string text2;
  std::u16string text3;
  if (!ReadItemText(items.get(), kItemText2Key, &text2) ||
      !ReadItemText(items.get(), kItemText3Key, &text3)) {
    trace::Error(Id(), kTraceItemTextsNotRead);
    return kEUnexpected;
  }
  state.sessionText2 = std::move(text2);
  state.sessionText3 = std::move(text3);
  trace::Info(Id(), kTraceItemText3, state.sessionText3);
  trace::Info(Id(), kTraceItemText2, state.sessionText2);
  return kOk;
}

// The session callback, then the session number, each on its own: a
// missing callback does not keep the number from being read.
Result CaptureCallbackAndNumber(HandlerState& state, IValueBag* event) {
  Result r = kOk;
  RefPtr<IUnknownBase> object;
  if (event != nullptr && event->GetObject(kSessionCallbackKey, object.Put()) && object &&
      Succeeded(object->QueryInterface(kSessionCallbackInterfaceId, state.sessionCallback.PutVoid())) &&
      state.sessionCallback) {
    trace::Info(Id(), kTraceCallback);
  } else {
    state.sessionCallback.Reset();
    trace::Error(Id(), kTraceNoCallback);
    r = kEUnexpected;
  }
  if (event != nullptr && event->GetNumber(kSessionNumberKey, &state.sessionNumber)) {
    trace::Info(Id(), kTraceSessionNumber);
  } else {
    trace::Error(Id(), kTraceNoSessionNumber);
    r = kEUnexpected;
  }
  return r;
}

// Marks one session item through the session callback.
Result MarkItem(HandlerState& state, const std::u16string& item) {
  return state.sessionCallback->SetItemCode(state.sessionNumber, item.c_str(), kSessionItemCode);
}

// A new text object stored under `key` of `bag`: false when it could not be
// made (`noObject` traced) or stored (`notStored` traced with the text).
bool StoreName(IValueBag* bag, uint32_t key, const char16_t* text, uint16_t noObject,
               uint16_t notStored) {
  RefPtr<ITextObject> name = CreateTextObject(text);
  if (!name) {
    trace::Error(Id(), noObject);
    return false;
  }
  if (!bag->SetObject(key, name.get())) {
    trace::Error(Id(), notStored, text);
    return false;
  }
  return true;
}

// Fills a new status container; 1 when a value could not be stored.
Result FillStatus(IValueBag* status, uint32_t statusCode, uint32_t errorCode, Result result) {
  Result rc = kOk;
  if (!StoreName(status, kStatusComponentKey, kComponentName, kTraceReportNoName,
                 kTraceReportNameNotSet)) {
    rc = kFalse;
  }
  if (!StoreName(status, kStatusHandlerKey, kHandlerStatusName, kTraceReportNoHandler,
                 kTraceReportHandlerNotSet)) {
    rc = kFalse;
  }
  if (statusCode != 0 && !status->SetNumber(kStatusCodeKey, statusCode)) {
    trace::Error(Id(), kTraceReportStatusNotSet, statusCode);
    rc = kFalse;
  }
  if (!status->SetNumber(kStatusErrorCodeKey, errorCode)) {
    trace::Error(Id(), kTraceReportCodeNotSet, errorCode);
    rc = kFalse;
  }
  if (result != 0 && !status->SetNumber(kStatusResultKey, static_cast<uint32_t>(result))) {
    trace::Error(Id(), kTraceReportResultNotSet, result);
    rc = kFalse;
  }
  return rc;
}

// The component list of `updateList` that the full download is asked in,
// a new one when it holds none; empty (and the handler error code set) on
// failure.
RefPtr<IValueBag> ComponentList(HandlerState& state, IValueBag* updateList) {
  if (updateList->HasValue(kComponentListKey)) {
    RefPtr<IValueBag> names = GetContainer(updateList, kComponentListKey);
    if (!names) {
      trace::Error(Id(), kTraceListNotAContainer);
      state.handlerErrorCode = kErrListNotAContainer;
    }
    return names;
  }
  trace::Info(Id(), kTraceNewComponentList);
  RefPtr<IValueBag> names = CreateValueBag();
  if (!names) {
    trace::Error(Id(), kTraceNoComponentList);
    state.handlerErrorCode = kErrNoComponentList;
  }
  return names;
}

// Fills the definitions-version event (`data` under value 1 of `event`) and
// sends it: the send's result, or `r`, the client's, when the event could
// not be filled.
Result SendVersionEvent(GlobalEventClient& client, IValueBag* event, IValueBag* data, uint32_t flag,
                        const std::u16string& text, Result r) {
  platform::SetLastError(0);  // a container that refuses a value sets none
  if (!event->SetObject(kVersionDataKey, data)) {
    trace::Error(Id(), kTraceAnnounceDataNotSet, platform::LastError());
    return r;
  }
  platform::SetLastError(0);
  if (!data->SetString(kVersionTextKey, text.c_str())) {
    trace::Error(Id(), kTraceAnnounceTextNotSet, platform::LastError());
    return r;
  }
  if (!data->SetFlag(kVersionFlagKey, flag)) trace::Error(Id(), kTraceAnnounceFlagNotSet, flag);
  r = client.Send(event);
  if (Failed(r)) trace::Error(Id(), kTraceAnnounceNotSent);
  return r;
}

}  // namespace

Result CaptureSessionProperties(HandlerState& state, int32_t code, IValueBag* event) {
  Result r = kOk;
  trace::ExceptionRecord record;
  const bool completed = trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic, [&] {
    trace::Info(Id(), kTraceCaptureEnter);
    if (state.sessionText2.empty() && state.sessionText3.empty()) {
      r = CaptureItemTexts(state, event);
    }
    if (!state.sessionCallback && code == kEventSessionStart) {
      const Result taken = CaptureCallbackAndNumber(state, event);
      if (Failed(taken)) r = taken;
    }
    trace::Info(Id(), kTraceCaptureLeave, r);
  });
  if (completed) return r;
  if (record.HasMessage()) trace::Error(Id(), kTraceCaptureException, record.MessageText());
  return kEOutOfMemory;
}

Result ReportStatus(HandlerState& state, IValueBag* event, uint32_t status, Result result,
                    bool markItems) {
  trace::Info(Id(), kTraceReportEnter);
  if (event == nullptr) {
    trace::Error(Id(), kTraceReportNoEvent);
    return kEInvalidArg;
  }
  if (markItems) {
    const Result marked = MarkSessionItems(state);
    if (Failed(marked)) {
      trace::Error(Id(), kTraceReportNotMarked, marked);
      return marked;
    }
  }
  RefPtr<IValueBag> container = CreateValueBag();
  if (!container) {
    trace::Error(Id(), kTraceReportNoContainer);
    return kEUnexpected;
  }
  Result rc = FillStatus(container.get(), status, state.handlerErrorCode, result);
  if (!event->SetObject(kHandlerStatusKey, container.get())) {
    trace::Error(Id(), kTraceReportNotAttached);
    rc = kEFail;
  }
  trace::Info(Id(), kTraceReportLeave, rc);
  return rc;
}

Result MarkSessionItems(HandlerState& state) {
  trace::Info(Id(), kTraceMarkEnter);
  Result r = kEUnexpected;
  if (!state.sessionCallback) {
    trace::Error(Id(), kTraceMarkNoCallback);
  } else {
    if (state.sessionText2.empty()) {
      trace::Error(Id(), kTraceMarkNoText2);
    } else {
      const Result marked = MarkItem(state, state.sessionText2);
      if (Failed(marked)) trace::Error(Id(), kTraceMarkText2Failed, marked);
    }
    if (state.sessionText3.empty()) {
      trace::Error(Id(), kTraceMarkNoText3);
    } else {
      r = MarkItem(state, state.sessionText3);
      if (Failed(r)) trace::Error(Id(), kTraceMarkText3Failed, r);
    }
  }
  trace::Info(Id(), kTraceMarkLeave, r);
  return r;
}

Result NotifySessionItems(HandlerState& state, IValueBag* event) {
  trace::Info(Id(), kTraceNotifyEnter);
  if (event == nullptr) {
    trace::Error(Id(), kTraceNotifyNoEvent);
    state.handlerErrorCode = kErrNotifyNoEvent;
    return kEInvalidArg;
  }
  Result r = kEUnexpected;
  if (!state.sessionCallback) {
    trace::Error(Id(), kTraceNotifyNoCallback);
    state.handlerErrorCode = kErrNotifyNoCallback;
  } else {
    if (Failed(state.sessionCallback->NotifyItem(state.sessionNumber, state.sessionText3.c_str()))) {
      trace::Error(Id(), kTraceNotifyText3Failed);
      state.handlerErrorCode = kErrNotifyText3;
    }
    r = state.sessionCallback->NotifyItem(state.sessionNumber, state.sessionText2.c_str());
    if (Failed(r)) {
      trace::Error(Id(), kTraceNotifyText2Failed);
      state.handlerErrorCode = kErrNotifyText2;
    }
  }
  trace::Info(Id(), kTraceNotifyLeave, r);
  return r;
}

Result RequestFullUpdate(HandlerState& state, IValueBag* event) {
  trace::Info(Id(), kTraceRequestEnter);
  if (event == nullptr) {
    trace::Error(Id(), kTraceRequestNoEvent);
    state.handlerErrorCode = kErrRequestNoEvent;
    return kEInvalidArg;
  }
  // The update list, a new one when the event has none.
  RefPtr<IValueBag> updateList = GetContainer(event, kUpdateListKey);
  if (!updateList) {
    trace::Info(Id(), kTraceNewUpdateList);
    updateList = CreateValueBag();
    if (!updateList) {
      trace::Error(Id(), kTraceNoUpdateList);
      state.handlerErrorCode = kErrNoUpdateList;
      return kEUnexpected;
    }
  }
  RefPtr<IValueBag> names = ComponentList(state, updateList.get());
  if (!names) return kEUnexpected;
  // The name goes after the last one, even when the list holds it already.
  const uint32_t next = names->GetCount();
  RefPtr<ITextObject> name = CreateTextObject(kComponentName);
  if (!name || !names->SetObject(next, name.get())) {
    trace::Error(Id(), kTraceNameNotAdded);
    state.handlerErrorCode = kErrNameNotAdded;
    return kEUnexpected;
  }
  trace::Info(Id(), kTraceNameAdded, kComponentName);
  if (!updateList->SetObject(kComponentListKey, names.get())) {
    trace::Error(Id(), kTraceListNotStored);
    state.handlerErrorCode = kErrListNotStored;
    return kEUnexpected;
  }
  trace::Info(Id(), kTraceListStored);
  if (!event->SetObject(kUpdateListKey, updateList.get())) {
    trace::Error(Id(), kTraceUpdateListNotStored);
    state.handlerErrorCode = kErrUpdateListNotStored;
  }
  trace::Info(Id(), kTraceRequestLeave);
  return kOk;
}

Result AnnounceDefinitionsVersion(uint32_t flag, const std::u16string& text) {
  GlobalEventClient client;
  const Result r = client.Create(kDefinitionsVersionEventId);
  if (Failed(r)) {
    trace::Error(Id(), kTraceAnnounceNoClient, r);
    return r;
  }
  RefPtr<IValueBag> event = CreateValueBag();
  RefPtr<IValueBag> data = CreateValueBag();
  if (!event || !data) {
    trace::Error(Id(), kTraceAnnounceNoContainer);
    return kEOutOfMemory;
  }
  return SendVersionEvent(client, event.get(), data.get(), flag, text, r);
}

}  // namespace vela
