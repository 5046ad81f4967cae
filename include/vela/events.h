// Global events: how one process of the product tells the others that
// something changed. Two component files offer them:
//
// - bkGEvt (global events): a provider whose event manager makes an event of
//   a type with two numbers and broadcasts it. The rule compiler announces a
//   new rules database this way (kConfigurationChangedEventId, numbers 1, 0).
// - bkGLog (global event client): a provider that hands out the channel of
//   one event type; the channel sends a value container as the event's data.
//   The handler announces a new definitions version this way
//   (kDefinitionsVersionEventId; data: value 1 is a container holding the
//   version text under 0 and a flag under 1).
//
// Every object comes with one reference for the caller. Results are
// framework codes: 0x00010000 on success, 0x80010203 for a null argument.
#ifndef VELA_EVENTS_H_
#define VELA_EVENTS_H_

#include <cstdint>

#include "vela/component.h"
#include "vela/value_bag.h"

namespace vela {

// bkGEvt: class and interface of the provider object.
inline constexpr Guid kGlobalEventProviderClassId = MakeGuid("9E28EDF3-392D-4EB6-B0D6-D0D99361105F");
inline constexpr Guid kGlobalEventProviderInterfaceId = MakeGuid("852D6D25-4C8D-485F-9D2B-9E578F2FB319");
// The rules database was replaced.
inline constexpr Guid kConfigurationChangedEventId = MakeGuid("CA3F2A90-5A72-403F-8037-74C460AFF1C3");

// bkGLog: class and interface of the provider object.
inline constexpr Guid kEventClientProviderClassId = MakeGuid("6D35FCA2-FCC1-493A-8B93-9754EA705570");
inline constexpr Guid kEventClientProviderInterfaceId = MakeGuid("0CCBE7DF-FCB7-4794-855D-472FBC63FBE1");
// The definitions switched to a new version.
inline constexpr Guid kDefinitionsVersionEventId = MakeGuid("27E24364-E5E4-406E-86DA-12EAD9A6217F");

// One event of bkGEvt: a type and two numbers.
class IGlobalEvent : public IUnknownBase {
 public:
  virtual Result GetType(Guid* type) = 0;
  virtual Result GetNumbers(uint32_t* first, uint32_t* second) = 0;

 protected:
  ~IGlobalEvent() = default;
};

class IGlobalEventManager : public IUnknownBase {
 public:
  // A new event of `type` carrying `first` and `second`.
  virtual Result CreateEvent(const Guid& type, uint32_t first, uint32_t second,
                             IGlobalEvent** out) = 0;
  // Delivers `event` to every process of the product (appends it to the
  // event journal); failure when the journal cannot be written.
  virtual Result Broadcast(IGlobalEvent* event) = 0;

 protected:
  ~IGlobalEventManager() = default;
};

class IGlobalEventProvider : public IUnknownBase {
 public:
  virtual Result GetEventManager(IGlobalEventManager** out) = 0;

 protected:
  ~IGlobalEventProvider() = default;
};

// The channel of one event type of bkGLog.
class IEventChannel : public IUnknownBase {
 public:
  // Sends `data` (its texts, numbers and nested containers) as one event.
  virtual Result Send(IValueBag* data) = 0;

 protected:
  ~IEventChannel() = default;
};

class IEventClientProvider : public IUnknownBase {
 public:
  // The channel of `eventType`.
  virtual Result GetChannel(const Guid& eventType, IEventChannel** out) = 0;
  // Whether events can be sent now (the journal can be reached).
  virtual Result IsReady(bool* ready) = 0;

 protected:
  ~IEventClientProvider() = default;
};

// The event journal: one JSON line per event in this file of the framework's
// state directory.
inline constexpr char kEventJournalName[] = "events.jsonl";

}  // namespace vela

#endif  // VELA_EVENTS_H_
