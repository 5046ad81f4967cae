// bkGLog: the global event client. The provider hands out the channel of an
// event type; a channel sends a value container as the event's data by
// appending it, with all its values, to the event journal.
#include <new>

#include <nlohmann/json.hpp>

#include "component/class_factory.h"
#include "component/component_object.h"
#include "event_journal.h"
#include "vela/events.h"
#include "vela/export.h"

namespace vela {

namespace {

class EventChannel final : public ComponentObject, public IEventChannel {
 public:
  explicit EventChannel(const Guid& type) : type_(type) {}

  Result QueryInterface(const Guid& iid, void** out) override {
    return AnswerInterface<IEventChannel>(this, iid, {kBaseInterfaceId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  Result Send(IValueBag* data) override {
    if (data == nullptr) return kFwInvalidArgument;
    try {
      return events::AppendEvent("bkGLog", type_, {{"data", events::ValueBagToJson(data)}});
    } catch (const std::bad_alloc&) {
      return kFwOutOfMemory;
    } catch (const std::exception&) {
      return kFwFailure;
    }
  }

 private:
  Guid type_;
};

class EventClientProvider final : public ComponentObject, public IEventClientProvider {
 public:
  Result QueryInterface(const Guid& iid, void** out) override {
    return AnswerInterface<IEventClientProvider>(this, iid, {kBaseInterfaceId, kEventClientProviderInterfaceId},
                                                 out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  Result GetChannel(const Guid& eventType, IEventChannel** out) override {
    if (out == nullptr) return kFwInvalidArgument;
    *out = nullptr;
    EventChannel* channel = new (std::nothrow) EventChannel(eventType);
    if (channel == nullptr) return kFwOutOfMemory;
    channel->AddRef();
    *out = channel;
    return kFwSuccess;
  }

  // Ready while the journal has a place to go.
  Result IsReady(bool* ready) override {
    if (ready == nullptr) return kFwInvalidArgument;
    try {
      *ready = !events::JournalPath().empty();
    } catch (const std::bad_alloc&) {
      *ready = false;
      return kFwOutOfMemory;
    }
    return kFwSuccess;
  }
};

}  // namespace

}  // namespace vela

VELA_EXPORT vela::Result GetFactory(const vela::Guid* classId, vela::IComponentFactory** out) {
  return vela::GetClassFactory<vela::ClassFactory<vela::EventClientProvider>>(
      vela::kEventClientProviderClassId, classId, out);
}

VELA_EXPORT uint32_t GetObjectCount() { return vela::LiveObjectCount(); }
