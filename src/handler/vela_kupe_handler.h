// VelaKupeHandler: the object the update engine creates through the
// library's factory and calls with the events of each update session.
//
// Identity: one object with two interfaces, ISessionEventSink and
// IHandlerAux, sharing one reference count. QueryInterface (on either)
// accepts the all-zero identifier and kSessionEventSinkId (the sink) and
// kHandlerAuxId (the aux interface); anything else, the second base
// identifier included, stores null and gives 0x80010200.
#ifndef VELA_HANDLER_VELA_KUPE_HANDLER_H_
#define VELA_HANDLER_VELA_KUPE_HANDLER_H_

#include "component/component_object.h"
#include "vela/session.h"

namespace vela {

class VelaKupeHandler : public ComponentObject, public ISessionEventSink, public IHandlerAux {
 public:
  VelaKupeHandler() = default;
  ~VelaKupeHandler() override = default;

  Result QueryInterface(const Guid& iid, void** out) override;
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  // Not built yet: 0x80004001.
  Result OnEvent(int32_t code, IValueBag* event) override;
  Result Cancel() override;

  // Two information traces; 0.
  Result Invoke() override;
};

}  // namespace vela

#endif  // VELA_HANDLER_VELA_KUPE_HANDLER_H_
