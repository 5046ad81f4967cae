#include "handler/vela_kupe_handler.h"

#include <atomic>
#include <cstdio>
#include <new>

#include "component/component_files.h"
#include "component/framework_client.h"
#include "datahandler/form_data.h"
#include "datahandler/remove_file.h"
#include "handler/handler_settings.h"
#include "handler/package.h"
#include "handler/session_values.h"
#include "handler/signa_context.h"
#include "platform/system.h"
#include "trace/exception.h"
#include "trace/message_ids.h"
#include "trace/trace.h"
#include "vela/signa.h"

namespace vela {

namespace {

const Guid& kId = trace::ids::kHandler;

// Message numbers of the handler's own traces (module kHandler).
constexpr uint16_t kConstructed = 25;         // information
constexpr uint16_t kNoSignaSink = 26;         // error (result)
constexpr uint16_t kNoDefsDirectory = 27;     // error (variable)
constexpr uint16_t kNoPackagePath = 28;       // error (package path, file name)
constexpr uint16_t kDestroyed = 29;           // information
constexpr uint16_t kEventStart = 30;          // information (code)
constexpr uint16_t kSinkMissing = 31;         // error
constexpr uint16_t kNoSessionValues = 32;     // error
constexpr uint16_t kAlreadyStaged = 33;       // information
constexpr uint16_t kFullUpdateNotRead = 34;   // error
constexpr uint16_t kFullUpdatePending = 35;   // information
constexpr uint16_t kPackageNotReady = 36;     // information (result)
constexpr uint16_t kNotifyFailed = 37;        // error (result)
constexpr uint16_t kNotified = 38;            // information
constexpr uint16_t kUnpacking = 39;           // information
constexpr uint16_t kUnpackFailed = 40;        // information (result)
constexpr uint16_t kNotifyAfterUnpackFailed = 41;  // error (result)
constexpr uint16_t kNotifiedAfterUnpack = 42; // information
constexpr uint16_t kUnpacked = 43;            // information
constexpr uint16_t kStagedCheckDatabase = 44; // information
constexpr uint16_t kRecovering = 45;          // information (package result)
constexpr uint16_t kPackageNotDeleted = 46;   // error
constexpr uint16_t kRequestingUpdate = 47;    // information
constexpr uint16_t kRequestFailed = 48;       // error
constexpr uint16_t kSettingFullUpdate = 49;   // information
constexpr uint16_t kFullUpdateNotSet = 50;    // error
constexpr uint16_t kForwarding = 51;          // information (code)
constexpr uint16_t kForwardFailed = 52;       // error (result)
constexpr uint16_t kNotForwarded = 53;        // information (code)
constexpr uint16_t kNothingStaged = 54;       // information
constexpr uint16_t kReleasingSink = 55;       // information
constexpr uint16_t kSinkReleased = 56;        // information
constexpr uint16_t kSinkKept = 57;            // warning
constexpr uint16_t kSignaNotOpened = 58;      // error (result)
constexpr uint16_t kNewer = 59;               // information ("true" or "false")
constexpr uint16_t kNoDefsDate = 60;          // warning (system error)
constexpr uint16_t kFullUpdateNotReread = 61; // error
constexpr uint16_t kCompileFailed = 62;       // error (handler error code, result)
constexpr uint16_t kFullUpdateNotCleared = 63;  // error (result)
constexpr uint16_t kPackFailed = 64;          // error (event name, result)
constexpr uint16_t kEventEnd = 65;            // information
constexpr uint16_t kCancelStart = 66;         // information
constexpr uint16_t kCancelFlagSet = 67;       // information
constexpr uint16_t kNoStopEvent = 68;         // warning
constexpr uint16_t kCancellingSink = 69;      // information
constexpr uint16_t kSinkCancelFailed = 70;    // error (result)
constexpr uint16_t kNoSinkToCancel = 71;      // information
constexpr uint16_t kCancelEnd = 72;           // information
constexpr uint16_t kInvokeEnter = 73;         // information
constexpr uint16_t kInvokeLeave = 74;         // information

constexpr char16_t kSourceModule[] = u"VelaKupeHandler";

// Status values of the handler status.
constexpr uint32_t kStatusFailed = 4;
constexpr uint32_t kStatusNotStaged = 7;

constexpr char16_t kAuthenticationCheckFailed[] = u"Signa->SetDoAuthenticationCheck failed.  Continuing.";
constexpr char16_t kUseNewestDefsFailed[] = u"Signa->UseNewestDefs failed.";

// Set by event 14, cleared once the version was announced with flag 0.
std::atomic<bool> definitionsChangedPending{false};

bool IsForwarded(int32_t code) {
  return code == kEventComponentSync || code == kEventSessionStart || code == kEventPreUpdate ||
         code == kEventPostUpdate || code == kEventPostSession;
}

const char* EventName(int32_t code) {
  return code == kEventPostSession ? "kupe::EventPostSession" : "kupe::EventComponentSync";
}

// "20171110.003" from year, month, day and revision.
std::u16string VersionText(uint16_t year, uint16_t month, uint16_t day, uint32_t revision) {
  char text[64];
  std::snprintf(text, sizeof text, "%hu%02hu%02hu.%03lu", year, month, day,
                static_cast<unsigned long>(revision));
  std::u16string wide;
  for (const char* p = text; *p != 0; ++p) wide.push_back(static_cast<char16_t>(*p));
  return wide;
}

}  // namespace

bool DefinitionsChangedPending() { return definitionsChangedPending.load(); }
void SetDefinitionsChangedPending(bool pending) { definitionsChangedPending.store(pending); }

VelaKupeHandler::VelaKupeHandler() {
  trace::Info(kId, kConstructed);
  Result r = sinkModule_.IsLoaded() ? kFwSuccess : LoadComponentFile(&sinkModule_, kSignaSessionSinkFile);
  if (Succeeded(r)) {
    r = sinkModule_.CreateObject(kSignaSessionSinkClassId, kSessionEventSinkId, signaSessionSink_.PutVoid());
  }
  if (Failed(r) || !signaSessionSink_) {
    trace::Error(kId, kNoSignaSink, r);
    signaSessionSink_.Reset();
  }
  if (!ExpandPathVariable(kDefsDirVariable, &state_.defsDirectory)) {
    trace::Error(kId, kNoDefsDirectory, kDefsDirVariable);
    state_.defsDirectory.clear();
  }
  if (!JoinPath(state_.defsDirectory, kPackageFileName, &state_.packagePath)) {
    state_.packagePath = state_.defsDirectory;
    trace::Error(kId, kNoPackagePath, state_.packagePath, kPackageFileName);
  }
}

VelaKupeHandler::~VelaKupeHandler() {
  trace::Info(kId, kDestroyed);
  ReleaseSignaSink();
  state_.settingsStore.Reset();
  state_.extractedNames.clear();
  // The callback's code lives in the module: the object goes first.
  sinkModule_.Unload();
  state_.sessionCallback.Reset();
}

Result VelaKupeHandler::QueryInterface(const Guid& iid, void** out) {
  if (iid == kHandlerAuxId) return AnswerInterface<IHandlerAux>(this, iid, {kHandlerAuxId}, out);
  return AnswerInterface<ISessionEventSink>(this, iid, {kBaseInterfaceId, kSessionEventSinkId}, out);
}

RefPtr<ISessionEventSink> VelaKupeHandler::SignaSink() {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  return signaSessionSink_;
}

void VelaKupeHandler::ReleaseSignaSink() {
  RefPtr<ISessionEventSink> released;
  {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    released = std::move(signaSessionSink_);
  }
}

void VelaKupeHandler::Report(IValueBag* event, uint32_t status, uint32_t result, bool markItems) {
  (void)ReportStatus(state_, event, status, static_cast<Result>(result), markItems);
}

// No exception reaches the engine: one that the steps do not stop
// themselves (memory running out mid-event) is reported and fails the event.
Result VelaKupeHandler::OnEvent(int32_t code, IValueBag* event) {
  Result r = kEOutOfMemory;
  trace::ExceptionRecord record;
  trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kDatabase, [&] { r = HandleEvent(code, event); });
  return r;
}

Result VelaKupeHandler::HandleEvent(int32_t code, IValueBag* event) {
  trace::Info(kId, kEventStart, code);
  // The form-data component's events are taken over by its pre-filter.
  bool handled = false;
  Result r = OnFormDataEvent(static_cast<uint32_t>(code), event, &handled);
  if (handled) return r;

  if (!SignaSink()) {
    trace::Error(kId, kSinkMissing);
    state_.handlerErrorCode = kErrNoSignaSink;
    Report(event, kStatusFailed, 0, true);
    return kEUnexpected;
  }
  // An auto-reset event, as the framework makes it with all arguments zero.
  if (!state_.stopEvent.IsCreated()) state_.stopEvent.Create(nullptr, 0, 0, nullptr, 0, 0);

  r = CaptureSessionProperties(state_, code, event);
  if (Failed(r)) {
    trace::Error(kId, kNoSessionValues);
    state_.handlerErrorCode = kErrSessionValues;
    Report(event, kStatusFailed, 0, true);
    return r;
  }

  std::optional<Result> ended;
  if (code == kEventComponentSync) ended = CheckComponent(event);
  if (code == kEventPreUpdate) ended = StageDefinitions(event);
  if (ended) return *ended;

  if ((ended = Forward(code, event))) return *ended;

  if (code == kEventPostUpdate) {
    state_.defsStaged = state_.defsStaged || state_.fullUpdateRequested;
    definitionsChangedPending.store(true);
  }

  std::u16string versionText;
  if (code != kEventComponentSync && code != kEventPostSession) return End(versionText);
  if (!state_.defsStaged) {
    trace::Info(kId, kNothingStaged);
    return End(versionText);
  }
  if ((ended = Process(code, event, &versionText))) return *ended;
  return End(versionText);
}

// Event 10: the package (unless the files are staged) and the rules database
// must be there; otherwise the package goes and a full download is asked for.
std::optional<Result> VelaKupeHandler::CheckComponent(IValueBag* event) {
  Result c = 0;
  if (state_.defsStaged) {
    trace::Info(kId, kStagedCheckDatabase);
  } else {
    c = CheckPackage(state_);
  }
  if (Succeeded(c) && Succeeded(CheckRulesDatabase())) return std::nullopt;

  trace::Info(kId, kRecovering, c);
  if (!RemoveFileIfPresent(state_.packagePath, kId)) {
    trace::Error(kId, kPackageNotDeleted);
    state_.handlerErrorCode = kErrPackageNotDeleted;
    Report(event, kStatusFailed, static_cast<uint32_t>(c), true);
    return kEUnexpected;
  }
  trace::Info(kId, kRequestingUpdate);
  Result r = RequestFullUpdate(state_, event);
  if (Failed(r)) {
    trace::Error(kId, kRequestFailed);
    Report(event, kStatusFailed, static_cast<uint32_t>(r), true);
    return kEUnexpected;
  }
  trace::Info(kId, kSettingFullUpdate);
  r = SetFullUpdateRequested(state_, true);
  if (Failed(r)) {
    trace::Error(kId, kFullUpdateNotSet);
    state_.handlerErrorCode = kErrFullUpdateNotSet;
    Report(event, kStatusFailed, static_cast<uint32_t>(r), true);
    return kEUnexpected;
  }
  return std::nullopt;
}

// Event 12: unpack the package for the engine, unless the files are staged
// already or a full download is pending. When the package is not ready the
// session items are notified and the event ends with 1, not forwarded.
std::optional<Result> VelaKupeHandler::StageDefinitions(IValueBag* event) {
  if (state_.defsStaged) {
    trace::Info(kId, kAlreadyStaged);
    return std::nullopt;
  }
  Result r = GetFullUpdateRequested(state_, &state_.fullUpdateRequested);
  if (Failed(r)) {
    trace::Error(kId, kFullUpdateNotRead);
    state_.handlerErrorCode = kErrFullUpdateNotRead;
    Report(event, kStatusFailed, 0, true);
    return r;
  }
  if (state_.fullUpdateRequested) {
    trace::Info(kId, kFullUpdatePending);
    return std::nullopt;
  }
  const Result c = CheckPackage(state_);
  if (Failed(c)) {
    trace::Info(kId, kPackageNotReady, c);
    const Result n = NotifySessionItems(state_, event);
    if (Failed(n)) {
      trace::Error(kId, kNotifyFailed, n);
      Report(event, kStatusFailed, static_cast<uint32_t>(n), true);
      return n;
    }
    trace::Info(kId, kNotified);
    Report(event, kStatusNotStaged, static_cast<uint32_t>(c), true);
    return kFalse;
  }
  trace::Info(kId, kUnpacking);
  const Result u = UnpackPackage(state_);
  if (Succeeded(u)) {
    trace::Info(kId, kUnpacked);
    state_.defsStaged = true;
    return std::nullopt;
  }
  trace::Info(kId, kUnpackFailed, u);
  const Result n = NotifySessionItems(state_, event);
  if (Failed(n)) {
    trace::Error(kId, kNotifyAfterUnpackFailed, n);
    Report(event, kStatusFailed, static_cast<uint32_t>(n), true);
    return n;
  }
  trace::Info(kId, kNotifiedAfterUnpack);
  Report(event, kStatusNotStaged, static_cast<uint32_t>(u), true);
  return kFalse;
}

// The definitions library's callback sees the session's events too; a
// failure there ends the event with its result and no status.
std::optional<Result> VelaKupeHandler::Forward(int32_t code, IValueBag* event) {
  if (!IsForwarded(code)) {
    trace::Info(kId, kNotForwarded, code);
    return std::nullopt;
  }
  trace::Info(kId, kForwarding, code);
  RefPtr<ISessionEventSink> sink = SignaSink();
  const Result r = sink ? sink->OnEvent(code, event) : kEUnexpected;
  if (Failed(r)) {
    trace::Error(kId, kForwardFailed, r);
    return r;
  }
  return std::nullopt;
}

// Processing of staged files: the newest definitions, the compile when they
// changed or a full download came, the flag cleared, the files packed.
std::optional<Result> VelaKupeHandler::Process(int32_t code, IValueBag* event, std::u16string* versionText) {
  if (code == kEventPostSession && SignaSink()) {
    trace::Info(kId, kReleasingSink);
    ReleaseSignaSink();
    trace::Info(kId, kSinkReleased);
  } else {
    trace::Warning(kId, kSinkKept);
  }
  SignaContext context;
  std::optional<Result> ended = UpdateDefinitions(&context, code, event, versionText);
  if (ended) return ended;

  Result r = SetFullUpdateRequested(state_, false);
  if (Failed(r)) {
    trace::Error(kId, kFullUpdateNotCleared, r);
    state_.handlerErrorCode = kErrFullUpdateNotCleared;
    Report(event, kStatusFailed, static_cast<uint32_t>(r), true);
    return kEUnexpected;
  }
  r = PackDefinitions(state_);
  if (Failed(r)) {
    trace::Error(kId, kPackFailed, EventName(code), r);
    Report(event, kStatusNotStaged, static_cast<uint32_t>(r), true);
    return r;
  }
  state_.defsStaged = false;
  return std::nullopt;
}

std::optional<Result> VelaKupeHandler::UpdateDefinitions(SignaContext* context, int32_t, IValueBag* event,
                                                         std::u16string* versionText) {
  Result r = OpenSigna(*context);
  if (Failed(r)) {
    trace::Error(kId, kSignaNotOpened, r);
    state_.handlerErrorCode = kErrSignaNotOpened;
    Report(event, kStatusFailed, static_cast<uint32_t>(r), true);
    return r;
  }
  ISignaDefinitions* signa = context->definitions.get();
  if (!signa->SetDoAuthenticationCheck(true)) {
    LogSignaFailure(*context, kAuthenticationCheckFailed);
    state_.handlerErrorCode = kErrAuthenticationCheck;
    Report(event, 0, static_cast<uint32_t>(kEUnexpected), false);
  }
  bool newer = false;
  if (!signa->UseNewestDefs(&newer)) {
    LogSignaFailure(*context, kUseNewestDefsFailed);
    state_.handlerErrorCode = kErrUseNewestDefs;
    Report(event, kStatusFailed, static_cast<uint32_t>(kEFail), true);
    return kEFail;
  }
  trace::Info(kId, kNewer, newer ? "true" : "false");
  // Switched: whatever fails from here on, the next processing compiles.
  if (newer) state_.compileOwed = true;
  uint16_t year = 0, month = 0, day = 0;
  uint32_t revision = 0;
  platform::SetLastError(0);  // what the definitions library left, if anything
  if (signa->GetDefsDate(&year, &month, &day, &revision)) {
    *versionText = VersionText(year, month, day, revision);
  } else {
    trace::Warning(kId, kNoDefsDate, platform::LastError());
  }
  r = GetFullUpdateRequested(state_, &state_.fullUpdateRequested);
  if (Failed(r)) {
    trace::Error(kId, kFullUpdateNotReread);
    state_.handlerErrorCode = kErrFullUpdateNotRead;
    Report(event, kStatusFailed, 0, true);
    return r;
  }
  if (!state_.compileOwed && !state_.fullUpdateRequested) return std::nullopt;
  r = CompileCurrentDefinitions(state_, *context);
  if (Failed(r)) {
    trace::Error(kId, kCompileFailed, state_.handlerErrorCode, r);
    Report(event, kStatusFailed, state_.handlerErrorCode, true);
    return kEUnexpected;
  }
  state_.compileOwed = false;
  (void)AnnounceDefinitionsVersion(1, *versionText);
  return std::nullopt;
}

// A change announced with flag 1 in an earlier event is announced once more
// with flag 0 by the first event that knows the version.
Result VelaKupeHandler::End(const std::u16string& versionText) {
  if (definitionsChangedPending.load() && !versionText.empty()) {
    (void)AnnounceDefinitionsVersion(0, versionText);
    definitionsChangedPending.store(false);
  }
  trace::Info(kId, kEventEnd);
  return kOk;
}

Result VelaKupeHandler::Cancel() {
  trace::Info(kId, kCancelStart);
  state_.cancelRequested.store(true);
  trace::Info(kId, kCancelFlagSet);
  if (state_.stopEvent.IsCreated()) {
    state_.stopEvent.Signal();
  } else {
    trace::Warning(kId, kNoStopEvent);
  }
  RefPtr<ISessionEventSink> sink = SignaSink();
  if (sink) {
    trace::Info(kId, kCancellingSink);
    const Result r = sink->Cancel();
    if (Failed(r)) {
      trace::Error(kId, kSinkCancelFailed, r);
      return r;
    }
  } else {
    trace::Info(kId, kNoSinkToCancel);
  }
  trace::Info(kId, kCancelEnd);
  return kOk;
}

Result VelaKupeHandler::Invoke() {
  trace::Info(kId, kInvokeEnter);
  trace::Info(kId, kInvokeLeave);
  return kOk;
}

}  // namespace vela
