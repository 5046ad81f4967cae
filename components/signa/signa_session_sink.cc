// SgKpCbk: the definitions library's session callback. The product's update
// handler hands it every session event it forwards, and Cancel; the
// callback keeps a record of each call in the event journal (source
// "SgKpCbk", type kSignaSessionSinkClassId), so that a person or a test can
// see what was forwarded:
//
//   {..., "source":"SgKpCbk", "call":"OnEvent", "code":10, "values":{...}}
//   {..., "source":"SgKpCbk", "call":"Cancel"}
//
// "values" are the event's values as events::ValueBagToJson gives them. The
// record is for observers: a line that cannot be written does not fail the
// session, so both calls return 0.
#include <exception>

#include <nlohmann/json.hpp>

#include "component/class_factory.h"
#include "component/component_object.h"
#include "event_journal.h"
#include "vela/export.h"
#include "vela/session.h"
#include "vela/signa.h"

namespace vela {

namespace {

constexpr char kJournalSource[] = "SgKpCbk";

// Builds and appends one line; nothing leaves the module when that fails.
template <typename Fields>
void Record(Fields&& fields) {
  try {
    events::AppendEvent(kJournalSource, kSignaSessionSinkClassId, fields());
  } catch (const std::exception&) {
    // Not recorded; the call was received all the same.
  }
}

class SignaSessionSink final : public ComponentObject, public ISessionEventSink {
 public:
  Result QueryInterface(const Guid& iid, void** out) override {
    return AnswerInterface<ISessionEventSink>(this, iid, {kBaseInterfaceId, kSessionEventSinkId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  Result OnEvent(int32_t code, IValueBag* event) override {
    Record([&] {
      return nlohmann::json{{"call", "OnEvent"}, {"code", code}, {"values", events::ValueBagToJson(event)}};
    });
    return kOk;
  }

  Result Cancel() override {
    Record([] { return nlohmann::json{{"call", "Cancel"}}; });
    return kOk;
  }
};

}  // namespace

}  // namespace vela

VELA_EXPORT vela::Result GetFactory(const vela::Guid* classId, vela::IComponentFactory** out) {
  return vela::GetClassFactory<vela::ClassFactory<vela::SignaSessionSink>>(vela::kSignaSessionSinkClassId,
                                                                           classId, out);
}

VELA_EXPORT uint32_t GetObjectCount() { return vela::LiveObjectCount(); }
