// The values the handler exchanges with the update engine through the
// session events and the session callback, and the announcement of a new
// definitions version to the product's other processes.
//
// Each operation works on the handler's shared state (the session texts, the
// callback, the session number and the handler error code) and runs on the
// thread of OnEvent. Events may be null; every value read from or written
// into an event is traced under the handler's message identifier.
#ifndef VELA_HANDLER_SESSION_VALUES_H_
#define VELA_HANDLER_SESSION_VALUES_H_

#include <cstdint>
#include <string>

#include "handler/handler_state.h"
#include "vela/result.h"
#include "vela/value_bag.h"

namespace vela {

// The item texts handed out by the engine are read into buffers of this
// many characters, the terminating zero included: a longer text is not read.
inline constexpr uint32_t kSessionTextChars = 260;
// The code every session item is marked with.
inline constexpr uint32_t kSessionItemCode = 500;
// The second name in the status container.
inline constexpr char16_t kHandlerStatusName[] = u"Vela KupeHandler";

// Takes the session's values from `event`: texts 2 and 3 of the session-items
// value while both session texts are empty (both are kept only when both
// were read), and, for code 11 while no callback is held, the session
// callback and the session number. A failing read does not stop the next.
// 0; 0x8000FFFF when a value could not be read (a null event has none);
// 0x8007000E when memory ran out.
Result CaptureSessionProperties(HandlerState& state, int32_t code, IValueBag* event);

// Attaches the handler status under key 901 of `event`: the names
// "WebProtectionDefs" and "Vela KupeHandler", `status` (when not 0), the
// handler error code and `result` (when not 0). With `markItems` the session
// items are marked first, and nothing is attached when that fails.
// 0 when attached whole; 1 when attached with a value missing; 0x80004005
// when it could not be attached; 0x80070057 for a null event; 0x8000FFFF when
// no container could be made; the marking's failure.
Result ReportStatus(HandlerState& state, IValueBag* event, uint32_t status, Result result,
                    bool markItems);

// Marks both session items with code 500 through the session callback.
// The result of marking text 3; 0x8000FFFF without a callback or text 3.
Result MarkSessionItems(HandlerState& state);

// Tells the engine about the session items, text 3 first, then text 2 (even
// empty ones). The result of the second notification; 0x80070057 for a null
// event, 0x8000FFFF without a callback. Sets the handler error code on each
// failure.
Result NotifySessionItems(HandlerState& state, IValueBag* event);

// Asks the engine to download "WebProtectionDefs" in full: appends the name
// to the component list (value 0 of the update list under key 124), making
// the lists as needed. 0, also when the update list could not be stored back
// (code 2018); 0x80070057 for a null event; 0x8000FFFF when a list could not
// be made or filled. Sets the handler error code on each failure.
Result RequestFullUpdate(HandlerState& state, IValueBag* event);

// Sends the global event of a new definitions version: `text` (the version)
// and `flag` (1 after a new rules database was installed). The result of
// the send; the failure of the event client's creation; 0x8007000E when no
// container could be made.
Result AnnounceDefinitionsVersion(uint32_t flag, const std::u16string& text);

}  // namespace vela

#endif  // VELA_HANDLER_SESSION_VALUES_H_
