// The handler's two flags in the product's settings store, under the key
// "Dynamic\Vela\Settings\WebProtection": "DefsZipInProgress" (a package
// transfer has started and not finished) and "FullUpdateRequested" (the
// definitions were found damaged and a full download was asked for). Both
// are 32-bit numbers, 1 or 0, and outlive the process; a value never
// written reads as false.
//
// The store is created on first use into state.settingsStore and kept
// there. Results: 0; 0x80004005 when the store cannot be created;
// 0x8000FFFF when opening the key, writing, saving or reading fails.
// Called from the thread of OnEvent only.
#ifndef VELA_HANDLER_HANDLER_SETTINGS_H_
#define VELA_HANDLER_HANDLER_SETTINGS_H_

#include "handler/handler_state.h"
#include "vela/result.h"

namespace vela {

inline constexpr char16_t kHandlerSettingsKey[] = u"Dynamic\\Vela\\Settings\\WebProtection";
inline constexpr char16_t kDefsZipInProgressName[] = u"DefsZipInProgress";
inline constexpr char16_t kFullUpdateRequestedName[] = u"FullUpdateRequested";

// Stores 1 for true or 0 for false under `name` and saves the key.
Result SetHandlerFlag(HandlerState& state, const char16_t* name, bool value);
// *value = whether the number under `name` is nonzero; false, with result
// 0, when there is none. *value is untouched on failure.
Result GetHandlerFlag(HandlerState& state, const char16_t* name, bool* value);

Result SetDefsZipInProgress(HandlerState& state, bool value);
Result SetFullUpdateRequested(HandlerState& state, bool value);
Result GetFullUpdateRequested(HandlerState& state, bool* value);

}  // namespace vela

#endif  // VELA_HANDLER_HANDLER_SETTINGS_H_
