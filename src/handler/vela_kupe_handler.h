// VelaKupeHandler: the object the update engine creates through the
// library's factory and calls with the events of each update session.
//
// Identity: one object with two interfaces, ISessionEventSink and
// IHandlerAux, sharing one reference count. QueryInterface (on either)
// accepts the all-zero identifier and kSessionEventSinkId (the sink) and
// kHandlerAuxId (the aux interface); anything else, the second base
// identifier included, stores null and gives 0x80010200.
//
// The handler owns the definitions of the component "WebProtectionDefs" on
// disk: it unpacks the package for the engine to update (event 12), lets the
// definitions library switch to the newest definitions, compiles and
// installs the rules database and packs the loose files again (event 10, or
// 15 when nothing was processed yet), and asks for a full download when the
// package or the database is damaged. Every event is offered to the
// form-data pre-filter first and is forwarded to the definitions library's
// session callback (SgKpCbk), loaded at construction.
//
// OnEvent runs on the engine's thread; Cancel may come from any thread while
// it runs. Traces: message identifier trace::ids::kHandler.
#ifndef VELA_HANDLER_VELA_KUPE_HANDLER_H_
#define VELA_HANDLER_VELA_KUPE_HANDLER_H_

#include <mutex>
#include <optional>
#include <string>

#include "component/component_module.h"
#include "component/component_object.h"
#include "component/ref_ptr.h"
#include "handler/handler_state.h"
#include "vela/session.h"
#include "vela/value_bag.h"

namespace vela {

struct SignaContext;

class VelaKupeHandler : public ComponentObject, public ISessionEventSink, public IHandlerAux {
 public:
  // Loads the definitions library's session callback (through the trust
  // verifier), expands "%WEBPROTECTIONDEFS%" and forms the package path.
  // Never fails: what is missing shows as a failure of the events.
  VelaKupeHandler();
  ~VelaKupeHandler() override;

  Result QueryInterface(const Guid& iid, void** out) override;
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  // One session event: 0 handled, 1 when event 12 could not stage the
  // definitions but the session items were notified, negative on failure
  // (with the handler status written into the event where one can be).
  Result OnEvent(int32_t code, IValueBag* event) override;
  // Sets the cancel flag, signals the stop event the compile watches and
  // passes the cancel on to the definitions library's callback.
  Result Cancel() override;

  // Two information traces; 0.
  Result Invoke() override;

  const HandlerState& state() const { return state_; }

 private:
  Result HandleEvent(int32_t code, IValueBag* event);
  // The steps of OnEvent. A step that ends the event gives its result; an
  // empty optional lets the event go on.
  std::optional<Result> CheckComponent(IValueBag* event);
  std::optional<Result> StageDefinitions(IValueBag* event);
  std::optional<Result> Forward(int32_t code, IValueBag* event);
  std::optional<Result> Process(int32_t code, IValueBag* event, std::u16string* versionText);
  std::optional<Result> UpdateDefinitions(SignaContext* context, int32_t code, IValueBag* event,
                                          std::u16string* versionText);
  Result End(const std::u16string& versionText);

  void Report(IValueBag* event, uint32_t status, uint32_t result, bool markItems);
  // The callback with a reference of the caller's own; empty once released.
  RefPtr<ISessionEventSink> SignaSink();
  void ReleaseSignaSink();

  HandlerState state_;
  TrustedComponentModule sinkModule_;
  // Guarded by sinkMutex_: Cancel reads it from another thread while event
  // 15 may release it.
  std::mutex sinkMutex_;
  RefPtr<ISessionEventSink> signaSessionSink_;
};

// The library-wide flag of a definitions change announced with flag 1 and
// still to be announced with flag 0. For tests.
bool DefinitionsChangedPending();
void SetDefinitionsChangedPending(bool pending);

}  // namespace vela

#endif  // VELA_HANDLER_VELA_KUPE_HANDLER_H_
