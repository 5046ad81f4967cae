// The event journal of the global-event stand-ins: every event is appended
// as one JSON line to events.jsonl in the framework's state directory, under
// an exclusive flock, so that the product's other processes can read or
// follow it. A line:
//
//   {"time":<seconds since the epoch>,"pid":<process>,"source":"bkGEvt",
//    "type":"{GUID}", ...the fields of the event...}
//
// Safe on any thread and in several processes at once.
#ifndef VELA_COMPONENTS_EVENTS_EVENT_JOURNAL_H_
#define VELA_COMPONENTS_EVENTS_EVENT_JOURNAL_H_

#include <string>

#include <nlohmann/json.hpp>

#include "vela/guid.h"
#include "vela/result.h"
#include "vela/value_bag.h"

namespace vela::events {

// StateDirectory()/events.jsonl; empty when there is no state directory.
std::string JournalPath();

// Appends the line of one event with `fields` (an object) merged in.
// 0x80010300 without a state directory, 0x8001FFFF when the journal cannot
// be written, 0x80010201 when memory runs out; 0x00010000 otherwise.
Result AppendEvent(const char* source, const Guid& type, const nlohmann::json& fields);

// The values of a container as a JSON object keyed by the decimal key: a
// number, a text (UTF-8), or a nested container (objects that are no
// container appear as null). Nested containers are followed `depth` levels.
nlohmann::json ValueBagToJson(IValueBag* bag, int depth = 4);

}  // namespace vela::events

#endif  // VELA_COMPONENTS_EVENTS_EVENT_JOURNAL_H_
