// bkGEvt: the product's global events. The provider hands out an event
// manager; the manager makes events of a type with two numbers and
// broadcasts them by appending them to the event journal.
#include <new>

#include <nlohmann/json.hpp>

#include "component/class_factory.h"
#include "component/component_object.h"
#include "event_journal.h"
#include "vela/events.h"
#include "vela/export.h"

namespace vela {

namespace {

// Carries a type and two numbers fixed at construction; no method changes them, so every reader
// sees the same values for the object's whole life.
class GlobalEvent final : public ComponentObject, public IGlobalEvent {
 public:
  GlobalEvent(const Guid& type, uint32_t first, uint32_t second)
      : type_(type), first_(first), second_(second) {}

  Result QueryInterface(const Guid& iid, void** out) override {
    return AnswerInterface<IGlobalEvent>(this, iid, {kBaseInterfaceId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  Result GetType(Guid* type) override {
    if (type == nullptr) return kFwInvalidArgument;
    *type = type_;
    return kFwSuccess;
  }
  Result GetNumbers(uint32_t* first, uint32_t* second) override {
    // Both pointers are checked before either is written, so a call with one null leaves the
    // other's target untouched.
    if (first == nullptr || second == nullptr) return kFwInvalidArgument;
    *first = first_;
    *second = second_;
    return kFwSuccess;
  }

 private:
  Guid type_;
  uint32_t first_;
  uint32_t second_;
};

// Holds no state of its own: events go to the caller and broadcasts to the journal, so two
// managers can be used interchangeably.
class GlobalEventManager final : public ComponentObject, public IGlobalEventManager {
 public:
  Result QueryInterface(const Guid& iid, void** out) override {
    return AnswerInterface<IGlobalEventManager>(this, iid, {kBaseInterfaceId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  Result CreateEvent(const Guid& type, uint32_t first, uint32_t second,
                     IGlobalEvent** out) override {
    if (out == nullptr) return kFwInvalidArgument;
    *out = nullptr;
    GlobalEvent* event = new (std::nothrow) GlobalEvent(type, first, second);
    if (event == nullptr) return kFwOutOfMemory;
    // This reference belongs to the caller, who gives it up with Release.
    event->AddRef();
    *out = event;
    return kFwSuccess;
  }

  // Reads the event through its interface alone, so it need not be one made by CreateEvent. The
  // values are copied into locals and the pointer is not kept, so no reference is taken.
  Result Broadcast(IGlobalEvent* event) override {
    if (event == nullptr) return kFwInvalidArgument;
    Guid type{};
    uint32_t first = 0;
    uint32_t second = 0;
    Result r = event->GetType(&type);
    if (Succeeded(r)) r = event->GetNumbers(&first, &second);
    // A getter that fails ends the call with its own result, and nothing is appended.
    if (Failed(r)) return r;
    // With numbers 3 and 7 the payload is the JSON object {"numbers": [3, 7]}. Building it
    // allocates, hence the try around the whole call.
    try {
      return events::AppendEvent("bkGEvt", type, {{"numbers", {first, second}}});
    } catch (const std::bad_alloc&) {
      return kFwOutOfMemory;
    }
  }
};

class GlobalEventProvider final : public ComponentObject, public IGlobalEventProvider {
 public:
  Result QueryInterface(const Guid& iid, void** out) override {
    return AnswerInterface<IGlobalEventProvider>(
        this, iid, {kBaseInterfaceId, kGlobalEventProviderInterfaceId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  Result GetEventManager(IGlobalEventManager** out) override {
    if (out == nullptr) return kFwInvalidArgument;
    *out = nullptr;
    GlobalEventManager* manager = new (std::nothrow) GlobalEventManager();
    if (manager == nullptr) return kFwOutOfMemory;
    manager->AddRef();
    *out = manager;
    return kFwSuccess;
  }
};

}  // namespace

}  // namespace vela

// Only the provider is bound to a class id here; callers reach a manager through GetEventManager
// and an event through CreateEvent.
VELA_EXPORT vela::Result GetFactory(const vela::Guid* classId, vela::IComponentFactory** out) {
  return vela::GetClassFactory<vela::ClassFactory<vela::GlobalEventProvider>>(
      vela::kGlobalEventProviderClassId, classId, out);
}

VELA_EXPORT uint32_t GetObjectCount() { return vela::LiveObjectCount(); }
