#include "handler/signa_context.h"

#include <new>
#include <string>
#include <string_view>

#include "component/component_files.h"
#include "component/framework_client.h"
#include "component/result_map.h"
#include "datahandler/install_rules_database.h"
#include "trace/exception.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

namespace ids = trace::ids;

// Definitions context (ids::kDefsContext).
constexpr uint16_t kTraceOpenEnter = 10;
constexpr uint16_t kTraceOpenFailed = 11;         // (result)
constexpr uint16_t kTraceInitWindowsApp = 12;     // (component)
constexpr uint16_t kTraceOpened = 13;             // (component)
constexpr uint16_t kTraceFailureEnter = 14;
constexpr uint16_t kTraceFailureBrief = 15;
constexpr uint16_t kTraceFailureDetail = 16;      // (text)
constexpr uint16_t kTraceFailureLeave = 17;
// Result conversion (ids::kResultConversion).
constexpr uint16_t kTraceConverted = 10;          // (result)
// Handler (ids::kHandler).
constexpr uint16_t kTraceCompileEnter = 75;
constexpr uint16_t kTraceDataDir = 76;            // (dataDir)
constexpr uint16_t kTraceNoDataDir = 77;
constexpr uint16_t kTraceNoDataDirLeave = 78;
constexpr uint16_t kTraceNoCurrentDefsLeave = 79;
constexpr uint16_t kTraceInstallFailed = 80;      // (result)
constexpr uint16_t kTraceCompiled = 81;
constexpr uint16_t kTraceCompileException = 82;   // (message)

constexpr char16_t kSourceModule[] = u"VelaKupeHandler";
constexpr char16_t kInitBaseFailed[] = u" Signa->InitBase failed.";
constexpr char16_t kInitWindowsAppFailed[] = u" Signa->InitWindowsApp failed.";
constexpr char16_t kGetCurrentDefsFailed[] = u" Signa->GetCurrentDefs failed.";
constexpr char16_t kNotConverted[] = u"  SG result could not be converted to string.";

// "%X": upper-case hexadecimal without leading zeros.
std::u16string Hex(uint32_t value) {
  constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return digits;
}

// The text up to its first zero, at most `capacity` characters.
std::u16string_view BoundedText(const char16_t* buffer, size_t capacity) {
  size_t n = 0;
  while (n < capacity && buffer[n] != 0) ++n;
  return std::u16string_view(buffer, n);
}

// Cut to `limit` characters, never between the two halves of a pair.
void Truncate(std::u16string* text, size_t limit) {
  if (text->size() <= limit) return;
  size_t end = limit;
  if (end > 0 && (*text)[end - 1] >= 0xD800 && (*text)[end - 1] <= 0xDBFF) --end;
  text->resize(end);
}

// "%s dr = 0x%X. %s" with the library's text of the last result, or
// "%s dr = 0x%X.  SG result could not be converted to string."
std::u16string DetailedFailureText(SignaContext& context, const char16_t* text) {
  if (context.definitions) context.lastResult = context.definitions->GetLastResult();
  std::u16string detailed = text != nullptr ? std::u16string(text) : std::u16string();
  detailed += u" dr = 0x" + Hex(context.lastResult) + u".";
  char16_t resultText[kSignaResultTextChars] = {};
  if (context.definitions &&
      context.definitions->ResultToText(context.lastResult, resultText, kSignaResultTextChars)) {
    detailed += u" ";
    detailed += BoundedText(resultText, kSignaResultTextChars);
  } else {
    detailed += kNotConverted;
  }
  Truncate(&detailed, kSignaFailureTextChars);
  return detailed;
}

// The definitions library's file stays loaded for the handler's life (a later
// opening reuses it); each opening makes a new object of it.
Result LoadAndCreate(SignaContext& context) {
  Result r = kFwSuccess;
  if (!context.module.IsLoaded()) r = LoadComponentFile(&context.module, kSignaFile);
  if (Succeeded(r)) {
    r = context.module.CreateObject(kSignaClassId, kSignaClassId, context.definitions.PutVoid());
    if (Succeeded(r) && !context.definitions) r = kFwFailure;
  }
  return r;
}

// The steps of the compile that may run out of memory.
Result CompileSteps(HandlerState& state, SignaContext& context) {
  trace::Info(ids::kHandler, kTraceCompileEnter);
  std::u16string dataDir;
  if (!ExpandPathVariable(kDataDirVariable, &dataDir)) {
    state.handlerErrorCode = kErrNoDataDir;
    trace::Error(ids::kHandler, kTraceNoDataDir);
    trace::Info(ids::kHandler, kTraceNoDataDirLeave);
    return kEFail;
  }
  trace::Info(ids::kHandler, kTraceDataDir, dataDir);

  std::u16string buffer(kSignaDefsPathChars, u'\0');
  if (!context.definitions || !context.definitions->GetCurrentDefs(buffer.data(), kSignaDefsPathChars)) {
    state.handlerErrorCode = kErrGetCurrentDefs;
    LogSignaFailure(context, kGetCurrentDefsFailed);
    trace::Info(ids::kHandler, kTraceNoCurrentDefsLeave);
    return kEFail;
  }
  // A directory that fills the whole buffer has no zero and is taken whole.
  const std::u16string sourceDir(BoundedText(buffer.data(), kSignaDefsPathChars));

  const Result r = InstallRulesDatabase(state.stopEvent.Handle(), sourceDir, dataDir);
  if (Failed(r)) {
    trace::Error(ids::kHandler, kTraceInstallFailed, r);
    return r;
  }
  trace::Info(ids::kHandler, kTraceCompiled);
  return kOk;
}

}  // namespace

Result OpenSigna(SignaContext& context) {
  trace::Info(ids::kDefsContext, kTraceOpenEnter);
  const Result r = LoadAndCreate(context);
  if (Failed(r)) {
    trace::Error(ids::kDefsContext, kTraceOpenFailed, r);
    trace::Error(ids::kResultConversion, kTraceConverted, r);
    return FrameworkResultMap(r);
  }
  if (!context.definitions->InitBase(kComponentName)) {
    LogSignaFailure(context, kInitBaseFailed);
    return kEFail;
  }
  trace::Info(ids::kDefsContext, kTraceInitWindowsApp, kComponentName);
  if (!context.definitions->InitWindowsApp(kComponentName)) {
    LogSignaFailure(context, kInitWindowsAppFailed);
    return kEFail;
  }
  trace::Info(ids::kDefsContext, kTraceOpened, kComponentName);
  return kOk;
}

void LogSignaFailure(SignaContext& context, const char16_t* text) {
  trace::Info(ids::kDefsContext, kTraceFailureEnter);
  if (!context.detailFlag) {
    trace::Warning(ids::kDefsContext, kTraceFailureBrief);
    return;
  }
  std::u16string detailed;
  try {
    detailed = DetailedFailureText(context, text);
  } catch (const std::bad_alloc&) {
    // The text cannot be built; the failure is still traced, without it.
  }
  trace::Error(ids::kDefsContext, kTraceFailureDetail, detailed);
  trace::Info(ids::kDefsContext, kTraceFailureLeave);
}

Result CompileCurrentDefinitions(HandlerState& state, SignaContext& context) {
  trace::ExceptionRecord record;
  Result r = kEOutOfMemory;
  const bool completed = trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic,
                                                [&] { r = CompileSteps(state, context); });
  if (completed) return r;
  if (record.HasMessage()) trace::Error(ids::kHandler, kTraceCompileException, record.MessageText());
  return kEOutOfMemory;
}

}  // namespace vela
