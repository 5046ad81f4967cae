// The definitions library as one processing run of the handler uses it:
// the context that holds SignaDCD and its definitions object, the opening
// for "WebProtectionDefs", the failure text, and the compile of the current
// definitions into the rules database.
//
// A context lives for one run, on the handler's thread; SignaDCD and the
// trust verifier are loaded and unloaded with it. Traces: the definitions
// context (trace::ids::kDefsContext), the result conversion
// (trace::ids::kResultConversion) and, for the compile, the handler
// (trace::ids::kHandler).
#ifndef VELA_HANDLER_SIGNA_CONTEXT_H_
#define VELA_HANDLER_SIGNA_CONTEXT_H_

#include <cstdint>

#include "component/component_module.h"
#include "component/ref_ptr.h"
#include "handler/handler_state.h"
#include "vela/result.h"
#include "vela/signa.h"

namespace vela {

// The longest failure text LogSignaFailure traces, in characters.
inline constexpr size_t kSignaFailureTextChars = 512;

struct SignaContext {
  SignaContext() = default;
  // Releases the definitions object, then unloads the module (the trust
  // verifier's objects and both files).
  ~SignaContext() { definitions.Reset(); }
  SignaContext(const SignaContext&) = delete;
  SignaContext& operator=(const SignaContext&) = delete;

  // Created by OpenSigna.
  RefPtr<ISignaDefinitions> definitions;
  // The library's last result, fetched for a failure text.
  uint32_t lastResult = 0;
  // When true, failure texts carry the library's result and its text.
  // Nothing in the product sets it; a test or a diagnostic build may.
  bool detailFlag = false;
  // Holds SignaDCD.
  TrustedComponentModule module;
};

// Loads SignaDCD (when the module holds no file; trust verifier first),
// creates the definitions object and initialises it for "WebProtectionDefs"
// (InitBase, InitWindowsApp). 0 on success; a failure to load or create is
// returned converted by FrameworkResultMap (a missing file 0x80070003, one
// the verifier rejects 0x8007000B); a failing InitBase or InitWindowsApp
// gives 0x80004005 after LogSignaFailure.
Result OpenSigna(SignaContext& context);

// Traces the failure `text` (zero-terminated): a warning only, unless the
// detail flag is set; then the library's last result and its text are
// appended and the whole, at most kSignaFailureTextChars characters, is
// traced as an error.
void LogSignaFailure(SignaContext& context, const char16_t* text);

// Compiles the current definitions directory into the rules database of
// "%VelaDataDir%" and installs it (InstallRulesDatabase with the handle of
// state.stopEvent). 0 on success; "%VelaDataDir%" not expanded:
// handlerErrorCode 2033 and 0x80004005; GetCurrentDefs failing:
// handlerErrorCode 2044 and 0x80004005; a failed install: its negative
// result; out of memory or a result-code exception: 0x8007000E. Needs a
// context that OpenSigna opened.
Result CompileCurrentDefinitions(HandlerState& state, SignaContext& context);

}  // namespace vela

#endif  // VELA_HANDLER_SIGNA_CONTEXT_H_
